#!/usr/bin/env bash
# A virtual X display for the window tests under Wine, started before them and
# stopped by its process id after them.
#   xvfb.sh start DIR DISPLAY_NUMBER | xvfb.sh stop DIR
set -euo pipefail
action=$1 dir=$2
mkdir -p "$dir"
case "$action" in
start)
    display=$3
    if [ -e "/tmp/.X11-unix/X$display" ]; then
        echo "display :$display is taken" >&2
        exit 1
    fi
    setsid Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 </dev/null &
    echo $! >"$dir/xvfb.pid"
    for _ in $(seq 150); do
        [ -e "/tmp/.X11-unix/X$display" ] && exit 0
        sleep 0.1
    done
    echo "Xvfb :$display did not come up" >&2
    exit 1
    ;;
stop)
    [ -f "$dir/xvfb.pid" ] || exit 0
    pid=$(cat "$dir/xvfb.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/xvfb.pid"
    ;;
esac
