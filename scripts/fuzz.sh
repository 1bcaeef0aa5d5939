#!/usr/bin/env bash
# Runs every fuzz target for the given number of seconds (default 10); fails on any finding.
# A long run: bash scripts/fuzz.sh 3600
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-10}
status=0
for f in */fuzz/*.cpp; do
    [ -e "$f" ] || continue
    name=$(basename "$f" .cpp)
    exe=build/fuzz/$name
    corpus=build/fuzz/corpus/$name
    mkdir -p "$corpus" build/fuzz/artifacts
    seeds=$(dirname "$f")/corpus/$name
    args=("$corpus")
    [ -d "$seeds" ] && args+=("$seeds")
    echo "--- $name ($SECONDS_EACH s)"
    if ! "$exe" -max_total_time="$SECONDS_EACH" -artifact_prefix=build/fuzz/artifacts/ "${args[@]}" \
            >"build/fuzz/$name.log" 2>&1; then
        tail -n 40 "build/fuzz/$name.log"
        echo "$name: finding, see build/fuzz/artifacts/"
        status=1
    else
        tail -n 1 "build/fuzz/$name.log"
    fi
done
exit $status
