#!/usr/bin/env bash
# A virtual X display for the window tests under Wine, started before them and
# stopped by its process id after them. Xvfb takes the first display number
# nobody listens on (-displayfd), so that runs of other build folders on the
# same machine, or anyone's own X server, never share or block it.
#   xvfb.sh start DIR         starts it; its number goes to DIR/display
#   xvfb.sh on DIR COMMAND... runs COMMAND on the display started in DIR
#   xvfb.sh stop DIR          ends the Xvfb started in DIR
set -euo pipefail
action=${1:?start, on or stop}
dir=${2:?folder}
pidfile=$dir/xvfb.pid
numberfile=$dir/display

running() {
    local state
    state=$(sed -E 's/.*\) (.).*/\1/' /proc/"$1"/stat 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

stop_server() {
    [ -f "$pidfile" ] || return 0
    local pid
    pid=$(cat "$pidfile")
    rm -f "$pidfile" "$numberfile"
    # A reused id belongs to someone else's program.
    [ -n "$pid" ] && [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = Xvfb ] || return 0
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
        running "$pid" || return 0
        sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
}

case $action in
start)
    mkdir -p "$dir"
    stop_server
    # Xvfb writes the number once it accepts clients.
    setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$numberfile.new" \
        </dev/null >"$dir/xvfb.log" 2>&1 &
    echo $! >"$pidfile"
    for _ in $(seq 150); do
        if grep -qE '^[0-9]+$' "$numberfile.new" 2>/dev/null; then
            mv "$numberfile.new" "$numberfile"
            echo "Xvfb $(cat "$pidfile") on :$(cat "$numberfile")"
            exit 0
        fi
        running "$(cat "$pidfile")" || break
        sleep 0.1
    done
    echo "Xvfb did not come up:" >&2
    cat "$dir/xvfb.log" >&2 || true
    rm -f "$numberfile.new"
    stop_server
    exit 1
    ;;
on)
    shift 2
    number=$(cat "$numberfile" 2>/dev/null) || { echo "no display was started in $dir" >&2; exit 1; }
    DISPLAY=:$number exec "$@"
    ;;
stop)
    stop_server
    ;;
*)
    echo "usage: $0 start|on|stop DIR" >&2
    exit 2
    ;;
esac
