# cmake -DPREFIX=... -DWINE=... -DPERSIST=seconds -P WinePrefixServe.cmake
# Starts the prefix's server and Wine's own processes (services, devices, the
# desktop) before the tests that share the prefix. Those processes take the
# standard handles of the program that starts them and live as long as the
# server: started by a test, they would keep its output open, and the test its
# place in the parallel run, until the last test of the prefix ended. Here they
# get no handle of the run's. The server stays PERSIST seconds after its last
# program, so a gap between tests does not end them; the cleanup ends it.
set(ENV{WINEPREFIX} ${PREFIX})
set(ENV{WINEDEBUG} -all)
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
# As the tests have it: no display, and no sound server started on demand.
unset(ENV{DISPLAY})
get_filename_component(build ${PREFIX} DIRECTORY)
set(ENV{PULSE_SERVER} unix:${build}/no-sound-server)
find_program(WINESERVER NAMES wineserver wineserver64 PATHS /usr/lib/wine /usr/lib/wine64 NO_CACHE REQUIRED)
execute_process(COMMAND ${WINESERVER} -p${PERSIST} INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null
    RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc STREQUAL "0")
    message(FATAL_ERROR "could not start the Wine server of ${PREFIX} (${rc})")
endif()
execute_process(COMMAND ${WINE} cmd /c exit INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null
    RESULT_VARIABLE rc TIMEOUT 120)
if(NOT rc STREQUAL "0")
    execute_process(COMMAND ${WINESERVER} -k TIMEOUT 30 OUTPUT_QUIET ERROR_QUIET)
    message(FATAL_ERROR "could not start Wine's own processes in ${PREFIX} (${rc})")
endif()
