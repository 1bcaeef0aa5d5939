# The book page and the dialogs as a person uses them, and their window tests.
# They share the desktop tests' Wine prefix and run one at a time with them.
set(book_display 91)
foreach(scenario book_contacts book_recent book_files advanced)
    add_test(NAME desktop_person_${scenario}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/person/book_person.py ${scenario}
                --exe $<TARGET_FILE:velmora_phone> --work ${person_dir}/${scenario}
                --prefix ${person_dir}/wineprefix --display ${book_display})
    set_tests_properties(desktop_person_${scenario} PROPERTIES LABELS desktop TIMEOUT 300
        FIXTURES_REQUIRED desktop_person RESOURCE_LOCK desktop_person)
    math(EXPR book_display "${book_display} + 1")
endforeach()

add_test(NAME desktop_book_window_tests COMMAND desktop_tests)
set_tests_properties(desktop_book_window_tests PROPERTIES TIMEOUT 300 LABELS desktop
    FIXTURES_REQUIRED "wine_prefix;desktop_view_display" RESOURCE_LOCK desktop_view_display
    ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/view-wineprefix;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=;DISPLAY=:71;GTEST_FILTER=BookPageTest.*")
