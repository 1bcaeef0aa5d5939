#!/usr/bin/env bash
# Runs every fuzz target for the given number of seconds (default 10).
# A long run: bash scripts/fuzz.sh 3600
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-10}
found=0
for f in */fuzz/*.cpp; do
    [ -e "$f" ] || continue
    name=$(basename "$f" .cpp)
    exe=build/fuzz/$name
    corpus=build/fuzz/corpus/$name
    mkdir -p "$corpus"
    seeds=$(dirname "$f")/corpus/$name
    [ -d "$seeds" ] || seeds=""
    echo "--- $name ($SECONDS_EACH s)"
    "$exe" -max_total_time="$SECONDS_EACH" -print_final_stats=0 "$corpus" $seeds 2>&1 | tail -n 3
    found=1
done
[ "$found" = 1 ] || echo "no fuzz targets"
