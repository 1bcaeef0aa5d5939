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
passed=0
failed=0

# preset, and how many tests run at once for each core.
run_stage() {
    local preset=$1 per_core=$2 t0 t1 t2
    echo "=== $preset"
    t0=$(date +%s)
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$JOBS"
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
        # The failing lines again, for the end of the output, where a long
        # run's reader looks first.
        grep -E -A6 ': Failure$|^\[  FAILED  \] [^0-9]|Sanitizer|runtime error:|\*\*\*(Failed|Timeout|Exception)' \
            "$LOGS/$preset.txt" | head -n 60 >"$LOGS/$preset.failures" || true
        failures+=("$LOGS/$preset.failures")
    fi
    times+=("$preset: build $((t1 - t0)) s, tests $((t2 - t1)) s")
}

times=()
failures=()
# A full disk fails tests far from its cause: the free space goes with the times.
disk_free() { df -Pk . | awk 'NR == 2 { printf "%.1f GB", $4 / 1048576 }'; }
disk_at_start=$(disk_free)

# Every header, and every source the builds compile in batches, compiled
# alone (in a batch or beside precompiled headers a missing include goes
# unseen until the batches move). It runs beside
# the stages at the lowest priority: the tests mostly wait on timers and
# peers, and it takes the cores they leave idle. Its own session is a
# scheduling group of its own where the kernel groups by session, and the
# group's share, not only the process's, is lowered to the least, or it takes
# half of the cores from the builds.
echo "=== includes (beside the other stages)"
includes_t0=$(date +%s)
setsid sh -c 'echo 19 >/proc/self/autogroup 2>/dev/null; exec nice -n 19 python3 scripts/check_includes.py' \
    >"$LOGS/includes.txt" 2>&1 &
includes_pid=$!
trap 'kill -- -"$includes_pid" 2>/dev/null || kill "$includes_pid" 2>/dev/null || true' EXIT
# The ASan build also holds the fuzz targets (libFuzzer coverage in the libraries).
# The native tests mostly wait on timers and peers: two at once for each
# core. Under Wine, three person tests beside the engine's tests starved its
# audio threads, and its recording tests judge every sample: one a core.
run_stage linux-asan 2

echo "=== fuzz"
t0=$(date +%s)
if VELMORA_FUZZ_BUILD=build/linux-asan bash scripts/fuzz.sh "${VELMORA_FUZZ_SECONDS:-10}"; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
fi
times+=("fuzz: $(($(date +%s) - t0)) s")

run_stage linux-tsan 2
run_stage windows 1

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
times+=("disk free: $disk_at_start at the start, $(disk_free) at the end")
printf '%s\n' "${times[@]}"
echo "test executables: $passed passed, $failed failed"
[ "$failed" = 0 ]
