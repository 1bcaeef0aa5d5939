# cmake -DPREFIX=... -P WinePrefixEnd.cmake
# Ends every process of a Wine prefix and waits for its server: a test that
# ctest stopped at its timeout leaves the program and Wine's own processes.
set(ENV{WINEPREFIX} ${PREFIX})
find_program(WINESERVER NAMES wineserver wineserver64 PATHS /usr/lib/wine /usr/lib/wine64 NO_CACHE REQUIRED)
execute_process(COMMAND ${WINESERVER} -k OUTPUT_QUIET ERROR_QUIET TIMEOUT 30)
execute_process(COMMAND ${WINESERVER} -w TIMEOUT 60)
