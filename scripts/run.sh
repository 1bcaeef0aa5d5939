#!/usr/bin/env bash
# Builds the Windows program and starts it. On Windows run the built
# build/windows/desktop/VelmoraPhone.exe directly. On Linux it runs under Wine
# with a prefix of its own in the build folder: on your display when $DISPLAY
# is set, otherwise on a virtual display, where a screenshot is written after
# start-up and its path printed.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${VELMORA_SKIP_SETUP:-0}" = 1 ] || bash scripts/setup.sh
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)" --target velmora_phone
exe=build/windows/desktop/VelmoraPhone.exe
case "$(uname -s)" in
MINGW* | MSYS* | CYGWIN*) exec "$exe" ;;
esac

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
run=build/windows/run
mkdir -p "$run"
if [ -n "${DISPLAY:-}" ]; then
    export WINEPREFIX=$PWD/$run/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    # The prefix maps the fonts the window asks for ("Segoe UI", "Consolas").
    cmake -DPREFIX="$WINEPREFIX" -DWINE="$wine" -P cmake/WinePrefix.cmake
    echo "Starting Velmora Phone on $DISPLAY"
    exec "$wine" "$exe"
fi
# No display: a virtual one, a screenshot after start-up, then everything stops.
display=91
while [ -e /tmp/.X11-unix/X$display ]; do display=$((display + 1)); done
python3 desktop/tests/person/phone_person.py startup --exe "$exe" --work "$run" --display "$display"
