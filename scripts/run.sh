#!/usr/bin/env bash
# Builds the Windows program and starts it. On Windows run the built
# build/windows/desktop/VelmoraPhone.exe directly. On Linux it runs under Wine
# with a prefix of its own in the build folder: on your display when $DISPLAY
# is set, otherwise on a virtual display, where screenshots are written and
# their paths printed. Every process of that prefix, and a sound server this
# script started, ends with it.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${VELMORA_SKIP_SETUP:-0}" != 1 ]; then
    echo "Checking the packages the build needs (scripts/setup.sh)..."
    bash scripts/setup.sh
fi
exe=build/windows/desktop/VelmoraPhone.exe
echo "Building Velmora Phone for Windows ($exe) with the MinGW-w64 cross compiler."
[ -f "$exe" ] || echo "The first build compiles the whole phone and takes several minutes; later ones only rebuild what changed."
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)" --target velmora_phone
case "$(uname -s)" in
MINGW* | MSYS* | CYGWIN*) exec "$exe" ;;
esac

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
run=$PWD/build/windows/run
sound=$run/sound
mkdir -p "$run"
export WINEPREFIX=$run/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
own_sound=0

# Whether a process of the prefix runs already: a phone from an earlier run,
# which must not lose its prefix or its sound server when this run ends.
prefix_in_use() {
    local environ
    for environ in /proc/[0-9]*/environ; do
        [ "$environ" != "/proc/$$/environ" ] || continue
        { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -xF "WINEPREFIX=$WINEPREFIX" >/dev/null && return 0
    done
    return 1
}
if prefix_in_use; then
    echo "Velmora Phone runs already from an earlier run of this command; it comes to the front."
    [ -z "${DISPLAY:-}" ] || exec "$wine" "$exe"
    exit 0
fi

finish() {
    # Wine's helper programs of the prefix (services, plugplay, ...) outlive
    # the phone unless their server is told to end them.
    if [ -e "$WINEPREFIX/system.reg" ]; then
        "$wineserver" -k >/dev/null 2>&1 || true
        timeout 60 "$wineserver" -w >/dev/null 2>&1 || true
    fi
    if [ "$own_sound" = 1 ]; then
        bash scripts/sound-server.sh stop "$sound" || true
    fi
}
trap finish EXIT
trap 'exit 130' INT TERM

if [ ! -e "$WINEPREFIX/system.reg" ]; then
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
        echo "No sound server is running: starting one for the phone (scripts/sound-server.sh); it stops with the phone."
        if bash scripts/sound-server.sh start "$sound" >/dev/null; then
            own_sound=1
            export PULSE_SERVER=unix:$sound/runtime/pulse/native
        else
            echo "The sound server did not start: calls will have no audio." >&2
        fi
    fi
    echo "Starting Velmora Phone on $DISPLAY; close it with Exit in its tray menu or the advanced dialog."
    # Waited for in the background, so that a signal to this script ends
    # the phone's prefix at once instead of after the phone.
    "$wine" "$exe" &
    status=0
    wait $! || status=$?
    exit $status
fi
# No display: a virtual one and screenshots of what a new user sees; then
# everything stops.
display=191
while [ -e /tmp/.X11-unix/X$display ]; do display=$((display + 1)); done
echo "No display (\$DISPLAY is empty): starting the phone on a virtual display :$display to take screenshots."
python3 desktop/tests/person/phone_person.py startup --exe "$exe" --work "$run" --display "$display" \
    --prefix "$WINEPREFIX"
