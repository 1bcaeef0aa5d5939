# Windows test executables run under Wine in a prefix that belongs to this
# build folder; the prefix is made once, before the first test needs it.
find_program(WINE_PROGRAM NAMES wine64 wine PATHS /usr/lib/wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_PROGRAM} CACHE FILEPATH "" FORCE)
# Every prefix of the run is a copy of one that Wine makes once and nothing runs in.
set(WINE_TEMPLATE ${CMAKE_BINARY_DIR}/wineprefix-template)
add_test(NAME wine_prefix_template
    COMMAND ${CMAKE_COMMAND} -DPREFIX=${WINE_TEMPLATE} -DWINE=${WINE_PROGRAM}
            -P ${PROJECT_SOURCE_DIR}/cmake/WinePrefix.cmake)
set_tests_properties(wine_prefix_template PROPERTIES FIXTURES_SETUP wine_template TIMEOUT 300)
add_test(NAME wine_prefix_setup
    COMMAND ${CMAKE_COMMAND} -DPREFIX=${CMAKE_BINARY_DIR}/wineprefix -DTEMPLATE=${WINE_TEMPLATE}
            -DWINE=${WINE_PROGRAM} -P ${PROJECT_SOURCE_DIR}/cmake/WinePrefix.cmake)
set_tests_properties(wine_prefix_setup PROPERTIES FIXTURES_SETUP wine_prefix_made FIXTURES_REQUIRED wine_template
    TIMEOUT 300)
# The tests of the prefix run beside each other: its server and Wine's own
# processes run from before the first to after the last (see the script).
add_test(NAME wine_prefix_serve
    COMMAND ${CMAKE_COMMAND} -DPREFIX=${CMAKE_BINARY_DIR}/wineprefix -DWINE=${WINE_PROGRAM} -DPERSIST=300
            -P ${PROJECT_SOURCE_DIR}/cmake/WinePrefixServe.cmake)
set_tests_properties(wine_prefix_serve PROPERTIES FIXTURES_SETUP wine_prefix FIXTURES_REQUIRED wine_prefix_made
    TIMEOUT 300)
add_test(NAME wine_prefix_end
    COMMAND ${CMAKE_COMMAND} -DPREFIX=${CMAKE_BINARY_DIR}/wineprefix -P ${PROJECT_SOURCE_DIR}/cmake/WinePrefixEnd.cmake)
set_tests_properties(wine_prefix_end PROPERTIES FIXTURES_CLEANUP wine_prefix TIMEOUT 120)
