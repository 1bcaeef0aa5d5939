#!/usr/bin/env bash
# Builds the Release benchmark program and prints its figures.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${VELMORA_SKIP_SETUP:-0}" = 1 ] || bash scripts/setup.sh
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release -j "$(nproc)"
./build/linux-release/velmora_bench "$@"
