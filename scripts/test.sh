#!/usr/bin/env bash
# Sets up, builds and runs every test of both targets:
# native under ASan+UBSan and under TSan (with the real-peer tests), a short
# bounded run of every fuzz target, and Windows under Wine; and checks that
# every header and every batched source compiles alone.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${VELMORA_SKIP_SETUP:-0}" = 1 ] || bash scripts/setup.sh
JOBS=$(nproc)
LOGS=build/test-logs
mkdir -p "$LOGS"
rm -f "$LOGS"/*.built
passed=0
failed=0
times=()
failures=()

# Starts "$@" in the background in a session of its own at nice $1 ($! is its
# process id and its group's): where the kernel groups by session, the session
# is a scheduling group of its own, and the group's share, not only the
# process's, is set, or a group of low-priority processes takes as much of the
# cores as the run's own group.
start_in_group() {
    setsid bash -c 'echo "$0" >/proc/self/autogroup 2>/dev/null; exec nice -n "$0" "$@"' "$@" &
}
# A group's share from outside it: any of its processes stands for the group.
set_group_nice() { { echo "$2" >/proc/"$1"/autogroup; } 2>/dev/null || true; }

# The builds, one after another in the order their tests run, beside the tests
# of those before: the tests wait on timers, peers, Wine and the window for
# much of their time, and a build takes the cores they leave idle. Each build leaves
# LOGS/PRESET.built with its status and time once it ends.
build_presets() {
    local preset t0 rc
    for preset in "$@"; do
        t0=$(date +%s)
        rc=0
        { cmake --preset "$preset" && cmake --build --preset "$preset" -j "$JOBS"; } \
            >"$LOGS/$preset-build.txt" 2>&1 || rc=$?
        echo "$rc $(($(date +%s) - t0))" >"$LOGS/$preset.built"
    done
}
export -f build_presets
export JOBS LOGS

# Waits for PRESET's build; false when it failed (its output's end is printed).
wait_built() {
    local preset=$1 rc seconds
    until [ -f "$LOGS/$preset.built" ]; do
        # Builds that were ended from outside leave no status.
        jobs -rp | grep -qx "$builds_pid" || { [ -f "$LOGS/$preset.built" ] || echo "1 0" >"$LOGS/$preset.built"; break; }
        sleep 2
    done
    read -r rc seconds <"$LOGS/$preset.built"
    build_seconds=$seconds
    if [ "$rc" != 0 ]; then
        echo "=== $preset: the build failed"
        tail -n 60 "$LOGS/$preset-build.txt" | tee "$LOGS/$preset.failures"
        failures+=("$LOGS/$preset.failures")
        failed=$((failed + 1))
        times+=("$preset: build failed after $seconds s")
        return 1
    fi
}

# A stage's failures in few lines: the executables, the test cases, then the
# first lines of each failure without the log lines printed around it.
summarize_failures() {
    local log=$1
    grep -E '^[[:space:]]*[0-9]+ - .* \((Failed|Timeout|Exception|SEGFAULT|Subprocess aborted|Not Run)\)' "$log" | sort -u
    grep -E '^\[  FAILED  \] [A-Za-z_]' "$log" | sed -E 's/ \([0-9]+ ms\)$//' | sort -u
    awk '/: Failure$|^FAILED |Sanitizer|runtime error:/ { n = 6; print "--"; print; next }
         n > 0 { if ($0 ~ /^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] / || $0 ~ /^\[ /) { n = 0; next } print; n-- }' "$log" |
        head -n 80
}

# preset, and how many tests run at once for each core.
run_tests() {
    local preset=$1 per_core=$2 t1 t2
    echo "=== $preset"
    t1=$(date +%s)
    local rc=0
    ctest --preset "$preset" -j "$((JOBS * per_core))" --timeout 900 -LE bench 2>&1 | tee "$LOGS/$preset.txt" || rc=$?
    t2=$(date +%s)
    local line total bad
    line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$LOGS/$preset.txt" | tail -n 1 || true)
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    if [ -z "$line" ]; then total=0; bad=1; fi
    passed=$((passed + total - bad))
    failed=$((failed + bad))
    if [ "$rc" != 0 ]; then
        echo "stage $preset failed"
        # What failed again, for the end of the output, where a long run's
        # reader looks first (and often sees only the last screens).
        summarize_failures "$LOGS/$preset.txt" >"$LOGS/$preset.failures" || true
        failures+=("$LOGS/$preset.failures")
    fi
    times+=("$preset: build $build_seconds s (beside the tests before it), tests $((t2 - t1)) s")
}

# A full disk fails tests far from its cause: the free space goes with the times.
disk_free() { df -Pk . | awk 'NR == 2 { printf "%.1f GB", $4 / 1048576 }'; }
disk_at_start=$(disk_free)
run_t0=$(date +%s)

# Every header, and every source the builds compile in batches, compiled
# alone (in a batch or beside precompiled headers a missing include goes
# unseen until the batches move). It runs beside the stages in the lowest
# group: it takes what the builds and tests leave of the cores.
echo "=== includes (beside the other stages)"
includes_t0=$(date +%s)
start_in_group 19 python3 scripts/check_includes.py >"$LOGS/includes.txt" 2>&1
includes_pid=$!
# Windows first: its tests take longest, and the native builds take the cores
# its tests leave idle. The ASan build also holds the fuzz targets (libFuzzer
# coverage in the libraries).
echo "=== builds (windows, linux-asan, linux-tsan, one after another; output in $LOGS)"
start_in_group 0 bash -c 'build_presets windows linux-asan linux-tsan'
builds_pid=$!
trap 'for p in "$includes_pid" "$builds_pid"; do kill -- -"$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done' EXIT

# Under Wine, three person tests beside the engine's tests starved its audio
# threads, and its recording tests judge every sample: one test a core, and
# the builds beside them take only what the tests leave idle.
if wait_built windows; then
    set_group_nice "$builds_pid" 19
    run_tests windows 1
    set_group_nice "$builds_pid" 0
fi
# The native tests mostly wait on timers and peers: two at once for each core.
# The TSan build beside them takes only what they leave idle: at an equal
# share it slowed their threads on a loaded machine.
if wait_built linux-asan; then
    set_group_nice "$builds_pid" 19
    run_tests linux-asan 2
    echo "=== fuzz"
    t0=$(date +%s)
    # Each target runs for a fixed time: the build beside it would halve its runs.
    if VELMORA_FUZZ_BUILD=build/linux-asan bash scripts/fuzz.sh "${VELMORA_FUZZ_SECONDS:-10}"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
    fi
    set_group_nice "$builds_pid" 0
    times+=("fuzz: $(($(date +%s) - t0)) s")
fi
if wait_built linux-tsan; then
    run_tests linux-tsan 2
fi
wait "$builds_pid" || true

includes_rc=0
wait "$includes_pid" || includes_rc=$?
trap - EXIT
tail -n 2 "$LOGS/includes.txt"
if [ "$includes_rc" = 0 ]; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
    echo "stage includes failed"
    grep -v '^\(native\|windows\): ' "$LOGS/includes.txt" | head -n 60 >"$LOGS/includes.failures" || true
    failures+=("$LOGS/includes.failures")
fi
times+=("includes: $(($(date +%s) - includes_t0)) s beside the other stages")

for f in "${failures[@]}"; do
    echo "=== what failed: $f"
    cat "$f"
done
times+=("whole run: $(($(date +%s) - run_t0)) s")
times+=("disk free: $disk_at_start at the start, $(disk_free) at the end")
printf '%s\n' "${times[@]}"
echo "test executables: $passed passed, $failed failed"
[ "$failed" = 0 ]
