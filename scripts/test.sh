#!/usr/bin/env bash
# Sets up, builds and runs every test of both targets:
# native under ASan+UBSan and under TSan, real-peer tests, Windows under Wine,
# and a short bounded run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${VELMORA_SKIP_SETUP:-0}" = 1 ] || bash scripts/setup.sh
JOBS=$(nproc)

for preset in linux-asan linux-tsan windows; do
    echo "=== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$JOBS"
    ctest --preset "$preset" -j "$JOBS" --timeout 900
done

echo "=== fuzz"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$JOBS"
bash scripts/fuzz.sh "${VELMORA_FUZZ_SECONDS:-10}"
echo "all test stages passed"
