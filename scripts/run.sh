#!/usr/bin/env bash
# Sets up and builds both targets (the phone itself comes with the user agent and the window).
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${VELMORA_SKIP_SETUP:-0}" = 1 ] || bash scripts/setup.sh
for preset in linux-release windows; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$(nproc)"
done
