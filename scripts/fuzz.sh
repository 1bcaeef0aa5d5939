#!/usr/bin/env bash
# Runs every fuzz target for the given number of seconds (default 10), as many at once as there are
# cores; fails on any finding. A long run: bash scripts/fuzz.sh 3600
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-10}
JOBS=${VELMORA_FUZZ_JOBS:-$(nproc)}
mkdir -p build/fuzz/artifacts

run_one() {
    local f=$1 name exe corpus seeds
    name=$(basename "$f" .cpp)
    exe=build/fuzz/$name
    corpus=build/fuzz/corpus/$name
    mkdir -p "$corpus"
    seeds=$(dirname "$f")/corpus/$name
    local args=("$corpus")
    [ -d "$seeds" ] && args+=("$seeds")
    if "$exe" -max_total_time="$SECONDS_EACH" -artifact_prefix=build/fuzz/artifacts/ "${args[@]}" \
            >"build/fuzz/$name.log" 2>&1; then
        echo "--- $name ($SECONDS_EACH s): $(tail -n 1 "build/fuzz/$name.log")"
    else
        echo "--- $name ($SECONDS_EACH s)"
        tail -n 40 "build/fuzz/$name.log"
        echo "$name: finding, see build/fuzz/artifacts/"
        return 1
    fi
}

status=0
pids=()
for f in */fuzz/*.cpp; do
    [ -e "$f" ] || continue
    while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || status=1; done
    run_one "$f" &
    pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
