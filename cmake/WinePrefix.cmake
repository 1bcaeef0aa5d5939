# cmake -DPREFIX=... -DWINE=... -P WinePrefix.cmake
# Written last: Wine writes system.reg early, so a prefix whose making was cut
# short has one too and is made again.
set(complete ${PREFIX}/.prefix-complete)
# Its content names the settings below: a prefix made with older ones gets
# them again, without being made anew.
set(settings 3)
set(made FALSE)
if(EXISTS ${complete})
    file(READ ${complete} made_with)
    if(made_with STREQUAL settings)
        return()
    endif()
    set(made TRUE)
endif()
# Wine makes the prefix itself but not the folders above it.
get_filename_component(parent ${PREFIX} DIRECTORY)
file(MAKE_DIRECTORY ${parent})
# -DTEMPLATE=...: a finished prefix in which nothing runs. Copying it takes a
# second or two where Wine takes half a minute or more to make one, and the
# test run needs several.
if(DEFINED TEMPLATE AND NOT made)
    file(READ ${TEMPLATE}/.prefix-complete template_made_with)
    if(NOT template_made_with STREQUAL settings)
        message(FATAL_ERROR "the Wine prefix ${TEMPLATE} is not finished")
    endif()
    file(REMOVE_RECURSE ${PREFIX} ${PREFIX}.copy)
    # A full copy is 700 MB, nearly all of it Wine's own binaries, which Wine
    # only reads: those are shared with the template as hard links, so the
    # run's several prefixes fit on a nearly full disk. Every other file
    # (registry, ini, inf, anything without a binary's extension) is a copy
    # of its own, since Wine may rewrite it in place.
    execute_process(COMMAND sh -c [=[
        cp -a --link "$1" "$2" &&
        find "$2" -type f ! \( -iname '*.dll' -o -iname '*.exe' -o -iname '*.nls' -o -iname '*.sys' \
            -o -iname '*.drv' -o -iname '*.ocx' -o -iname '*.cpl' -o -iname '*.acm' -o -iname '*.tlb' \
            -o -iname '*.ds' -o -iname '*.com' -o -iname '*.ax' -o -iname '*.msstyles' \) \
            -exec sh -c 'for f; do cp -p "$f" "$f.own" && mv -f "$f.own" "$f" || exit 1; done' sh {} +
        ]=] sh ${TEMPLATE} ${PREFIX}.copy RESULT_VARIABLE rc)
    if(NOT rc STREQUAL "0")
        file(REMOVE_RECURSE ${PREFIX}.copy)
        message(FATAL_ERROR "could not copy the Wine prefix ${TEMPLATE} (${rc})")
    endif()
    file(RENAME ${PREFIX}.copy ${PREFIX})
    return()
endif()
set(ENV{WINEPREFIX} ${PREFIX})
set(ENV{WINEDEBUG} -all)
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
# The server is a program of its own, not one for Wine to start.
find_program(WINESERVER NAMES wineserver wineserver64 PATHS /usr/lib/wine /usr/lib/wine64 NO_CACHE REQUIRED)
# A half-made prefix keeps no processes running.
function(give_up why)
    execute_process(COMMAND ${WINESERVER} -k TIMEOUT 30 OUTPUT_QUIET ERROR_QUIET)
    message(FATAL_ERROR "could not create the Wine prefix ${PREFIX} (${why})")
endfunction()
# Bounded: a wineboot that hangs must not hold up the build or the run command.
if(NOT made)
    execute_process(COMMAND ${WINE} wineboot -i RESULT_VARIABLE rc TIMEOUT 240)
    if(NOT rc STREQUAL "0")
        give_up("wineboot: ${rc}")
    endif()
    execute_process(COMMAND ${WINESERVER} -w TIMEOUT 120)
endif()
# The fonts the window asks for are not in Wine; map them for the tests only.
foreach(pair "Segoe UI=DejaVu Sans" "Consolas=DejaVu Sans Mono")
    string(REPLACE "=" ";" kv "${pair}")
    list(GET kv 0 k)
    list(GET kv 1 v)
    execute_process(COMMAND ${WINE} reg add "HKCU\\Software\\Wine\\Fonts\\Replacements" /v "${k}" /t REG_SZ /d "${v}" /f
        OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)
endforeach()
# Direct3D draws on the calling thread. With Wine's own command-stream thread,
# that thread presenting the page and the window's thread showing a tooltip
# were seen to wait for each other in the X library for good (an X error in
# one while the other waited for a reply), on a loaded machine.
execute_process(COMMAND ${WINE} reg add "HKCU\\Software\\Wine\\Direct3D" /v csmt /t REG_DWORD /d 0 /f
    OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)
# The game-controller bus's SDL backend polls in a 1 ms sleep loop inside
# winedevice.exe for as long as the prefix's server runs: a tenth of a core for
# each prefix in use (several at once in the test run), taken from the tests'
# audio and window threads on a loaded machine. Nothing here needs a
# controller. The menu builder writes desktop menu entries at each session's
# start, which nothing needs either.
execute_process(COMMAND ${WINE} reg add "HKLM\\System\\CurrentControlSet\\Services\\winebus" /v "Enable SDL"
    /t REG_DWORD /d 0 /f OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)
execute_process(COMMAND ${WINE} reg add "HKCU\\Software\\Wine\\DllOverrides" /v winemenubuilder.exe /t REG_SZ /d "" /f
    OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)
execute_process(COMMAND ${WINESERVER} -w TIMEOUT 120)
if(NOT EXISTS ${PREFIX}/system.reg)
    give_up("no system.reg")
endif()
file(WRITE ${complete} ${settings})
