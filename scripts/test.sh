#!/usr/bin/env bash
# Sets up, builds and runs every test of both targets:
# native under ASan+UBSan and under TSan (with the real-peer tests), Windows under
# Wine, and a short bounded run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${VELMORA_SKIP_SETUP:-0}" = 1 ] || bash scripts/setup.sh
JOBS=$(nproc)
LOGS=build/test-logs
mkdir -p "$LOGS"
passed=0
failed=0

run_stage() {
    local preset=$1
    echo "=== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$JOBS"
    local rc=0
    ctest --preset "$preset" -j "$JOBS" --timeout 900 -LE bench 2>&1 | tee "$LOGS/$preset.txt" || rc=$?
    local line total bad
    line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$LOGS/$preset.txt" | tail -n 1 || true)
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    if [ -z "$line" ]; then total=0; bad=1; fi
    passed=$((passed + total - bad))
    failed=$((failed + bad))
    [ "$rc" = 0 ] || echo "stage $preset failed"
}

run_stage linux-asan
run_stage linux-tsan
run_stage windows

echo "=== fuzz"
cmake --preset fuzz >/dev/null
# Only the fuzz targets and the libraries they link.
cmake --build --preset fuzz -j "$JOBS" --target fuzzers
if bash scripts/fuzz.sh "${VELMORA_FUZZ_SECONDS:-10}"; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
fi

echo "test executables: $passed passed, $failed failed"
[ "$failed" = 0 ]
