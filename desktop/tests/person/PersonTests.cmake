# Tests of the program as a person uses it (label `desktop`): the program under
# Wine on a virtual X display, driven with xdotool, read back with tesseract,
# against kamailio and sipp on loopback. They share one Wine prefix of their
# own and run one at a time.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(person_dir ${CMAKE_BINARY_DIR}/person)

add_test(NAME desktop_person_prefix
    COMMAND ${CMAKE_COMMAND} -DPREFIX=${person_dir}/wineprefix -DWINE=${WINE_PROGRAM}
            -P ${PROJECT_SOURCE_DIR}/cmake/WinePrefix.cmake)
set_tests_properties(desktop_person_prefix PROPERTIES FIXTURES_SETUP desktop_person TIMEOUT 300
    LABELS desktop)

# One test per scenario of a driver script, each on a display of its own from
# first_display on.
function(velmora_person_tests script first_display)
    set(display ${first_display})
    foreach(scenario ${ARGN})
        add_test(NAME desktop_person_${scenario}
            COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/person/${script} ${scenario}
                    --exe $<TARGET_FILE:velmora_phone> --work ${person_dir}/${scenario}
                    --prefix ${person_dir}/wineprefix --display ${display})
        set_tests_properties(desktop_person_${scenario} PROPERTIES LABELS desktop TIMEOUT 300
            FIXTURES_REQUIRED desktop_person RESOURCE_LOCK desktop_person)
        math(EXPR display "${display} + 1")
    endforeach()
endfunction()

# The window tests of one form page, on the paint tests' display and prefix.
function(velmora_form_window_tests name filter)
    add_test(NAME ${name} COMMAND desktop_tests)
    set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS desktop
        FIXTURES_REQUIRED "wine_prefix;desktop_view_display" RESOURCE_LOCK desktop_view_display
        ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/view-wineprefix;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=;DISPLAY=:71;GTEST_FILTER=${filter}")
endfunction()

# run_stop drives scripts/run.sh with its run folder on the tests' prefix.
velmora_person_tests(phone_person.py 81 first_run dial transfer incoming second_start tray_exit dpi window run_stop)
# The book page and the dialogs.
velmora_person_tests(book_person.py 91 book_contacts book_recent book_files advanced)

velmora_form_window_tests(desktop_window_tests "AccountPageTest.*")
velmora_form_window_tests(desktop_book_window_tests "BookPageTest.*")
