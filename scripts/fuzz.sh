#!/usr/bin/env bash
# Runs every fuzz target for the given number of seconds (default 10), as many at once as there are
# cores; fails on any finding. A long run: bash scripts/fuzz.sh 3600
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-10}
JOBS=${VELMORA_FUZZ_JOBS:-$(nproc)}
# The targets of this build folder: the fuzz preset for long runs, or the
# ASan build, which the test run builds them in.
BUILD=${VELMORA_FUZZ_BUILD:-build/fuzz}
mkdir -p "$BUILD/artifacts"
# Each target that finds something leaves a mark here: the exit statuses of
# background jobs are not kept reliably once `wait -n` has taken them.
FOUND=$BUILD/fuzz-found
rm -rf "$FOUND"
mkdir -p "$FOUND"

run_one() {
    local f=$1 name exe corpus seeds
    name=$(basename "$f" .cpp)
    exe=$BUILD/$name
    corpus=$BUILD/corpus/$name
    mkdir -p "$corpus"
    seeds=$(dirname "$f")/corpus/$name
    local args=("$corpus")
    [ -d "$seeds" ] && args+=("$seeds")
    if "$exe" -max_total_time="$SECONDS_EACH" -artifact_prefix="$BUILD/artifacts/" "${args[@]}" \
            >"$BUILD/$name.log" 2>&1; then
        echo "--- $name ($SECONDS_EACH s): $(tail -n 1 "$BUILD/$name.log")"
    else
        echo "--- $name ($SECONDS_EACH s)"
        tail -n 40 "$BUILD/$name.log"
        echo "$name: finding, see $BUILD/artifacts/"
        touch "$FOUND/$name"
    fi
}

for f in */fuzz/*.cpp; do
    [ -e "$f" ] || continue
    while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
    run_one "$f" &
done
wait
[ -z "$(ls -A "$FOUND")" ]
