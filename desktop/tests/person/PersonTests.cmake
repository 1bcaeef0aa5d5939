# Tests of the program as a person uses it (label `desktop`): the program under
# Wine on a virtual X display, driven with xdotool, read back with tesseract,
# against kamailio and sipp on loopback. They share one Wine prefix of their
# own and run one at a time.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(person_dir ${CMAKE_BINARY_DIR}/person)
set(person_script ${CMAKE_CURRENT_SOURCE_DIR}/tests/person/phone_person.py)

add_test(NAME desktop_person_prefix
    COMMAND ${CMAKE_COMMAND} -DPREFIX=${person_dir}/wineprefix -DWINE=${WINE_PROGRAM}
            -P ${PROJECT_SOURCE_DIR}/cmake/WinePrefix.cmake)
set_tests_properties(desktop_person_prefix PROPERTIES FIXTURES_SETUP desktop_person TIMEOUT 300
    LABELS desktop)

set(display 81)
foreach(scenario first_run dial transfer incoming second_start tray_exit dpi)
    add_test(NAME desktop_person_${scenario}
        COMMAND ${Python3_EXECUTABLE} ${person_script} ${scenario} --exe $<TARGET_FILE:velmora_phone>
                --work ${person_dir}/${scenario} --prefix ${person_dir}/wineprefix --display ${display})
    set_tests_properties(desktop_person_${scenario} PROPERTIES LABELS desktop TIMEOUT 300
        FIXTURES_REQUIRED desktop_person RESOURCE_LOCK desktop_person)
    math(EXPR display "${display} + 1")
endforeach()

# The account page's window tests share the paint tests' display.
add_test(NAME desktop_window_tests COMMAND desktop_tests)
set_tests_properties(desktop_window_tests PROPERTIES TIMEOUT 300 LABELS desktop
    FIXTURES_REQUIRED "wine_prefix;desktop_view_display" RESOURCE_LOCK desktop_view_display
    ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/view-wineprefix;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=;DISPLAY=:71;GTEST_FILTER=AccountPageTest.*")
include(${CMAKE_CURRENT_LIST_DIR}/BookTests.cmake)
