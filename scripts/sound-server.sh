#!/usr/bin/env bash
# Starts or stops the sound server the Windows audio tests run against under
# Wine: PulseAudio with one null sink (whose monitor is the capture endpoint),
# reachable only through a Unix socket in a private runtime folder. A reader
# of the monitor keeps the null sink running in 10 ms blocks: an idle null
# sink renders 2 s blocks, so a capture stream would otherwise see its first
# data 2 s late, which no real endpoint does.
#   sound-server.sh start FOLDER [--silent-microphone]
#                                  waits until the socket answers; exit 1 if it never does.
#                                  --silent-microphone: a source that records silence is the
#                                  capture endpoint instead of the monitor, so that a far end
#                                  does not hear back what it sent
#   sound-server.sh stop FOLDER    ends the server started there, by its process id
set -euo pipefail
action=${1:?start or stop}
folder=${2:?folder}
silent=0
case ${3:-} in
"") ;;
--silent-microphone) silent=1 ;;
*) echo "unknown option: $3" >&2; exit 2 ;;
esac
runtime=$folder/runtime
pidfile=$folder/server.pid
readerpid=$folder/reader.pid

# Whether a process runs; one that has ended but is not yet reaped by its
# parent does not.
running() {
    local state
    state=$(sed -E 's/.*\) (.).*/\1/' /proc/"$1"/stat 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

# Ends the process whose id the file holds, when it is still the named
# program: with the given signal, then with SIGKILL after 5 s.
stop_process() {
    local file=$1 program=$2 signal=$3 pid
    [ -f "$file" ] || return 0
    pid=$(cat "$file")
    rm -f "$file"
    if [ -n "$pid" ] && [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = "$program" ]; then
        kill -"$signal" "$pid" 2>/dev/null || true
        for _ in $(seq 50); do
            running "$pid" || return 0
            sleep 0.1
        done
        kill -9 "$pid" 2>/dev/null || true
    fi
}

stop_server() {
    # The reader keeps nothing worth a clean exit; the server shuts down in order.
    stop_process "$readerpid" parec KILL
    stop_process "$pidfile" pulseaudio TERM
}

# A signal while starting: whatever has started so far stops, also a program
# started just before its id was written down.
interrupted() {
    if [ -n "${!:-}" ]; then
        if [ ! -f "$pidfile" ]; then
            echo "$!" >"$pidfile"
        elif [ ! -f "$readerpid" ]; then
            echo "$!" >"$readerpid"
        fi
    fi
    stop_server
    exit 1
}

case $action in
start)
    trap interrupted INT TERM HUP
    programs=(pulseaudio parec)
    [ "$silent" = 0 ] || programs+=(pactl)
    for program in "${programs[@]}"; do
        command -v $program >/dev/null || { echo "$program is not installed" >&2; exit 1; }
    done
    stop_server
    rm -rf "$runtime" "$folder/home"
    mkdir -p "$runtime" "$folder/home"
    chmod 700 "$runtime" "$folder/home"
    # Detached, with every stream redirected, so that the test that starts it
    # can end while the server runs on.
    modules=(--load="module-native-protocol-unix auth-anonymous=1" --load=module-null-sink)
    [ "$silent" = 0 ] || modules+=(--load="module-null-source source_name=silence")
    XDG_RUNTIME_DIR=$runtime HOME=$folder/home setsid pulseaudio --daemonize=no --exit-idle-time=-1 \
        --realtime=no --high-priority=no --use-pid-file=no -n "${modules[@]}" \
        </dev/null >"$folder/server.log" 2>&1 &
    echo $! >"$pidfile"
    for _ in $(seq 100); do
        if [ -S "$runtime/pulse/native" ]; then
            # The server answers once every module is loaded.
            if [ "$silent" = 1 ] && ! PULSE_SERVER=unix:$runtime/pulse/native HOME=$folder/home \
                timeout 20 pactl set-default-source silence </dev/null >&2; then
                echo "the silent source could not be made the default" >&2
                stop_server
                exit 1
            fi
            PULSE_SERVER=unix:$runtime/pulse/native HOME=$folder/home setsid parec -d null.monitor --raw \
                --latency-msec=10 </dev/null >/dev/null 2>"$folder/reader.log" &
            echo $! >"$readerpid"
            echo "sound server $(cat "$pidfile") at unix:$runtime/pulse/native"
            exit 0
        fi
        running "$(cat "$pidfile")" || break
        sleep 0.1
    done
    echo "sound server did not come up:" >&2
    cat "$folder/server.log" >&2 || true
    stop_server
    exit 1
    ;;
stop)
    stop_server
    ;;
*)
    echo "usage: $0 start|stop FOLDER" >&2
    exit 2
    ;;
esac
