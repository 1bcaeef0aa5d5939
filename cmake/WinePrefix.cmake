# cmake -DPREFIX=... -DWINE=... -P WinePrefix.cmake
# Written last: Wine writes system.reg early, so a prefix whose making was cut
# short has one too and is made again.
set(complete ${PREFIX}/.prefix-complete)
if(EXISTS ${complete})
    return()
endif()
# Wine makes the prefix itself but not the folders above it.
get_filename_component(parent ${PREFIX} DIRECTORY)
file(MAKE_DIRECTORY ${parent})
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
execute_process(COMMAND ${WINE} wineboot -i RESULT_VARIABLE rc TIMEOUT 240)
if(NOT rc STREQUAL "0")
    give_up("wineboot: ${rc}")
endif()
execute_process(COMMAND ${WINESERVER} -w TIMEOUT 120)
# The fonts the window asks for are not in Wine; map them for the tests only.
foreach(pair "Segoe UI=DejaVu Sans" "Consolas=DejaVu Sans Mono")
    string(REPLACE "=" ";" kv "${pair}")
    list(GET kv 0 k)
    list(GET kv 1 v)
    execute_process(COMMAND ${WINE} reg add "HKCU\\Software\\Wine\\Fonts\\Replacements" /v "${k}" /t REG_SZ /d "${v}" /f
        OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)
endforeach()
execute_process(COMMAND ${WINESERVER} -w TIMEOUT 120)
if(NOT EXISTS ${PREFIX}/system.reg)
    give_up("no system.reg")
endif()
file(TOUCH ${complete})
