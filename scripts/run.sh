#!/usr/bin/env bash
# Builds the Windows program and starts it. On Windows run the built
# build/windows/desktop/VelmoraPhone.exe directly. On Linux it runs under Wine
# with a prefix of its own in the build folder: on your display when $DISPLAY
# is set, otherwise on a virtual display, where screenshots are written and
# their paths printed. Ctrl+C closes the phone as Exit in its tray menu does;
# every process of its prefix, and a sound server this script started, ends
# with it. The phone's own output goes to a log in the run folder.
#   VELMORA_SKIP_SETUP=1  no package check (scripts/setup.sh)
#   VELMORA_SKIP_BUILD=1  runs the program as last built
#   VELMORA_RUN_DIR=DIR   the Wine prefix (DIR/wineprefix), sound server and
#                         logs go there instead of build/windows/run
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${VELMORA_SKIP_SETUP:-0}" != 1 ]; then
    echo "Checking the packages the build needs (scripts/setup.sh)..."
    bash scripts/setup.sh
fi
exe=build/windows/desktop/VelmoraPhone.exe
closer=build/windows/desktop/VelmoraClose.exe
if [ "${VELMORA_SKIP_BUILD:-0}" != 1 ]; then
    echo "Building Velmora Phone for Windows ($exe) with the MinGW-w64 cross compiler."
    [ -f "$exe" ] || echo "The first build compiles the whole phone and takes several minutes; later ones only rebuild what changed."
    cmake --preset windows >/dev/null
    cmake --build --preset windows -j "$(nproc)" --target velmora_phone velmora_close
fi
case "$(uname -s)" in
MINGW* | MSYS* | CYGWIN*) exec "$exe" ;;
esac

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
run=${VELMORA_RUN_DIR:-$PWD/build/windows/run}
mkdir -p "$run"
run=$(cd "$run" && pwd)
sound=$run/sound
phone_log=$run/phone.log
export WINEPREFIX=$run/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
own_sound=0

# The phone's processes of this prefix (Wine names a process after its
# program, cut to 15 characters); not Wine's own helpers, which outlive a
# phone by seconds.
phone_pids() {
    local proc name
    for proc in /proc/[0-9]*; do
        name=
        { read -r name <"$proc/comm"; } 2>/dev/null || continue
        [ "$name" = VelmoraPhone.ex ] || continue
        { tr '\0' '\n' <"$proc/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && echo "${proc#/proc/}"
    done
    return 0
}
# A phone from an earlier run must not lose its prefix or its sound server
# when this run ends: a second start only brings it to the front.
if [ -n "$(phone_pids)" ]; then
    echo "Velmora Phone runs already from an earlier run of this command; it comes to the front."
    [ -z "${DISPLAY:-}" ] || exec "$wine" "$exe"
    exit 0
fi

# Closes the phone as Exit in its tray menu does, so that a call in progress
# is hung up, the line un-registered and the settings saved; what has not
# ended after 30 s ends with the prefix.
close_phone() {
    [ -n "$(phone_pids)" ] || return 0
    echo "Closing Velmora Phone (it hangs up, un-registers and saves, as Exit in its tray menu does)..."
    timeout 30 "$wine" "$closer" </dev/null >/dev/null 2>&1 || return 0
    for _ in $(seq 150); do
        [ -n "$(phone_pids)" ] || return 0
        sleep 0.2
    done
    echo "Velmora Phone did not close within 30 s: ending it." >&2
}

finish() {
    # A second Ctrl+C, a closed terminal or a failing step must not cut the
    # clean-up short. The sound server goes first, as it is what would run on
    # until the machine restarts; the phone only loses its audio device.
    trap '' INT TERM HUP
    set +e
    if [ "$own_sound" = 1 ]; then
        bash scripts/sound-server.sh stop "$sound" || true
    fi
    close_phone
    # Wine's helper programs of the prefix (services, plugplay, ...) outlive
    # the phone unless their server is told to end them, also when the
    # prefix was never finished.
    if [ -d "$WINEPREFIX" ]; then
        timeout 30 "$wineserver" -k >/dev/null 2>&1 || true
        timeout 60 "$wineserver" -w >/dev/null 2>&1 || true
    fi
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

if [ ! -e "$WINEPREFIX/.prefix-complete" ]; then
    echo "Preparing the Wine prefix $WINEPREFIX (once; about a minute)..."
fi
# The prefix maps the fonts the window asks for ("Segoe UI", "Consolas").
if ! cmake -DPREFIX="$WINEPREFIX" -DWINE="$wine" -P cmake/WinePrefix.cmake >"$run/wineprefix.log" 2>&1; then
    cat "$run/wineprefix.log" >&2
    exit 1
fi

if [ -n "${DISPLAY:-}" ]; then
    # Calls need audio devices, which Wine has only while a sound server
    # runs: the user's own when there is one, else one of ours for this run.
    if ! pactl info >/dev/null 2>&1; then
        echo "No sound server is running: starting one for the phone (scripts/sound-server.sh); it stops with"
        echo "the phone. It has no loudspeaker and a silent microphone: in a call you hear nothing, and the far"
        echo "end hears silence."
        # Ours before it starts: a signal during its start still stops it.
        own_sound=1
        if bash scripts/sound-server.sh start "$sound" --silent-microphone >/dev/null; then
            export PULSE_SERVER=unix:$sound/runtime/pulse/native
        else
            echo "The sound server did not start: the phone has no audio device, and calls carry no sound." >&2
        fi
    fi
    echo "Starting Velmora Phone on $DISPLAY; close it with Exit in its tray menu, in the advanced dialog or with Ctrl+C here."
    echo "Its log (SIP messages, errors): $phone_log"
    # A session of its own, for it and the Wine processes it starts: Ctrl+C
    # and a closed terminal reach only this script, which closes the phone as
    # Exit does, while Wine would end the phone at once. Waited for in the
    # background, so that a signal to this script closes the phone at once
    # instead of after the phone.
    setsid "$wine" "$exe" </dev/null >"$phone_log" 2>&1 &
    status=0
    wait $! || status=$?
    exit $status
fi
# No display: a virtual one and screenshots of what a new user sees; then
# everything stops.
echo "No display (\$DISPLAY is empty): starting the phone on a virtual display to take screenshots."
python3 desktop/tests/person/phone_person.py startup --exe "$exe" --work "$run" --prefix "$WINEPREFIX"
