# One folder = one static library. Sources are picked up by pattern so that a
# new file needs no edit here; the platform half of a pair is chosen by suffix.
set_property(GLOBAL PROPERTY VELMORA_BENCH_SOURCES "")
set_property(GLOBAL PROPERTY VELMORA_LIBRARIES "")
# Sixteen rather than eight: each unit emits GoogleTest's inline code once; a
# tenth less compiler time in each build.
set(VELMORA_TEST_BATCH 16 CACHE STRING "Test sources compiled together in one unit")
# Library sources compile in batches too: each source of ours is small, and
# most of a unit's time went to the inline and template code of the standard
# library that every unit emitted again (the Windows libraries take 44% less
# compiler time). Sources of one library therefore keep their file-local
# names apart.
set(VELMORA_LIBRARY_BATCH 8 CACHE STRING "Library sources compiled together in one unit")

function(velmora_library_options target)
    if(VELMORA_LIBRARY_BATCH GREATER 1)
        set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELMORA_LIBRARY_BATCH})
    endif()
endfunction()
# The sources of a layer parse the same standard and layer headers: parse them
# once a target instead of once a source (the user agent's library builds in
# half the time).
option(VELMORA_PCH "Precompile the headers each layer's sources share" ON)
set(VELMORA_PCH_STD <algorithm> <atomic> <chrono> <cstdint> <functional> <map> <memory> <mutex>
    <optional> <string> <string_view> <utility> <vector>)

function(velmora_precompile target)
    if(VELMORA_PCH)
        target_precompile_headers(${target} PRIVATE ${VELMORA_PCH_STD} ${ARGN})
    endif()
endfunction()

function(velmora_platform_filter out)
    set(files ${ARGN})
    if(WIN32)
        list(FILTER files EXCLUDE REGEX "_posix\\.cpp$")
    else()
        list(FILTER files EXCLUDE REGEX "_win\\.cpp$")
    endif()
    set(${out} ${files} PARENT_SCOPE)
endfunction()

function(velmora_module name)
    # PCH: the layer's own headers that most of its sources include.
    cmake_parse_arguments(M "" "TEST_SHARDS;PEER_SHARDS" "DEPS;SUBDIRS;TSAN_SKIP;PCH" ${ARGN})
    set(dir ${PROJECT_SOURCE_DIR}/${name})
    file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
    # A library that groups its files by concern keeps them in sub-folders.
    foreach(sub ${M_SUBDIRS})
        file(GLOB sub_srcs CONFIGURE_DEPENDS ${dir}/${sub}/*.cpp)
        list(APPEND srcs ${sub_srcs})
    endforeach()
    velmora_platform_filter(srcs ${srcs})
    if(srcs)
        add_library(${name} STATIC ${srcs})
        velmora_precompile(${name} ${M_PCH})
        velmora_library_options(${name})
        set(scope PUBLIC)
    else()
        add_library(${name} INTERFACE)
        set(scope INTERFACE)
    endif()
    target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} ${scope} ${M_DEPS} Threads::Threads)
    if(VELMORA_FUZZ AND srcs)
        # Coverage for libFuzzer in the libraries only: the test programs
        # link the same objects, and the sanitizer runtime has the hooks.
        target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
    if(WIN32)
        target_link_libraries(${name} ${scope} ws2_32 iphlpapi bcrypt winmm)
    endif()
    set_property(GLOBAL APPEND PROPERTY VELMORA_LIBRARIES ${name})

    if(VELMORA_TESTS)
        # Portable tests: both builds, natively and under Wine.
        file(GLOB tests CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
        velmora_platform_filter(tests ${tests})
        # The ThreadSanitizer build gets only the tests that run threads; the
        # single-threaded ones (parsers, codecs, crypto) are covered by the
        # other builds and would only cost CI time here.
        if(VELMORA_SANITIZE STREQUAL "thread")
            foreach(skip ${M_TSAN_SKIP})
                list(FILTER tests EXCLUDE REGEX "/${skip}\\.cpp$")
            endforeach()
        endif()
        if(tests)
            add_executable(${name}_tests ${tests})
            target_link_libraries(${name}_tests PRIVATE ${name} GTest::gmock GTest::gtest_main)
            target_include_directories(${name}_tests PRIVATE ${dir}/tests)
            velmora_precompile(${name}_tests <gtest/gtest.h> ${M_PCH})
            velmora_add_test(${name}_tests SHARDS ${M_TEST_SHARDS})
        endif()
        # Tests against real peers (sipp, dnsmasq, coturn): native only.
        file(GLOB peer_tests CONFIGURE_DEPENDS ${dir}/tests/peer/*.cpp)
        if(peer_tests AND NOT WIN32)
            add_executable(${name}_peer_tests ${peer_tests})
            target_link_libraries(${name}_peer_tests PRIVATE ${name} GTest::gmock GTest::gtest_main)
            target_include_directories(${name}_peer_tests PRIVATE ${dir}/tests)
            velmora_precompile(${name}_peer_tests <gtest/gtest.h> ${M_PCH})
            target_compile_definitions(${name}_peer_tests PRIVATE
                VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
            velmora_test_code_options(${name}_peer_tests)
            # Each peer runs on ports found free and is stopped by its pid, so
            # the programs run beside the others. The longest go first: they
            # mostly wait on the peers' timers.
            if(M_PEER_SHARDS GREATER 1)
                math(EXPR last "${M_PEER_SHARDS} - 1")
                set(peer_names "")
                foreach(i RANGE ${last})
                    add_test(NAME ${name}_peer_tests_${i} COMMAND ${name}_peer_tests)
                    set_tests_properties(${name}_peer_tests_${i} PROPERTIES
                        ENVIRONMENT "GTEST_TOTAL_SHARDS=${M_PEER_SHARDS};GTEST_SHARD_INDEX=${i}")
                    list(APPEND peer_names ${name}_peer_tests_${i})
                endforeach()
            else()
                add_test(NAME ${name}_peer_tests COMMAND ${name}_peer_tests)
                set(peer_names ${name}_peer_tests)
            endif()
            set_tests_properties(${peer_names} PROPERTIES LABELS peer TIMEOUT 600 COST 200)
        endif()
    endif()

    file(GLOB bench CONFIGURE_DEPENDS ${dir}/bench/*.cpp)
    if(bench)
        set_property(GLOBAL APPEND PROPERTY VELMORA_BENCH_SOURCES ${bench})
    endif()

    if(VELMORA_FUZZ)
        file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/fuzz/*.cpp)
        foreach(f ${fuzzers})
            get_filename_component(fname ${f} NAME_WE)
            add_executable(${fname} ${f})
            target_link_libraries(${fname} PRIVATE ${name})
            target_link_options(${fname} PRIVATE -fsanitize=fuzzer)
            if(NOT TARGET fuzzers)
                add_custom_target(fuzzers)
            endif()
            add_dependencies(fuzzers ${fname})
        endforeach()
    endif()
endfunction()

# Test code only drives the libraries, which keep the preset's level: it is
# compiled for build time rather than run time (with mingw a quarter less
# time than -O1, a fifth less under ThreadSanitizer).
function(velmora_test_code_options target)
    # Test sources compile in batches: each batch parses GoogleTest and the
    # large project headers once and emits their inline code once.
    if(VELMORA_TEST_BATCH GREATER 1)
        set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELMORA_TEST_BATCH})
    endif()
    if(CMAKE_BUILD_TYPE STREQUAL "Release" OR VELMORA_SANITIZE STREQUAL "thread")
        target_compile_options(${target} PRIVATE -O0)
    endif()
endfunction()

# SHARDS n: the program runs as n tests, each with its share of the cases
# (GoogleTest's sharding). A program that mostly waits on its timers holds a
# place of the parallel run for minutes while using little of a core.
function(velmora_add_test target)
    cmake_parse_arguments(T "" "SHARDS" "" ${ARGN})
    velmora_test_code_options(${target})
    set(env "")
    if(CMAKE_CROSSCOMPILING AND WIN32)
        # Nothing of the caller's session: not its display, where the window
        # tests of runs beside each other would fight over the focus (they
        # have a display of their own, see desktop/), nor its sound server,
        # or one started on demand that would outlive the run (the audio
        # tests have one of their own, see SoundServerTests.cmake).
        set(env "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=;PULSE_SERVER=unix:${CMAKE_BINARY_DIR}/no-sound-server")
    endif()
    if(T_SHARDS GREATER 1)
        math(EXPR last "${T_SHARDS} - 1")
        set(names "")
        foreach(i RANGE ${last})
            list(APPEND names ${target}_${i})
            add_test(NAME ${target}_${i} COMMAND ${target})
            set_tests_properties(${target}_${i} PROPERTIES
                ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i}")
        endforeach()
    else()
        set(names ${target})
        add_test(NAME ${target} COMMAND ${target})
        if(env)
            set_tests_properties(${target} PROPERTIES ENVIRONMENT "${env}")
        endif()
    endif()
    set_tests_properties(${names} PROPERTIES TIMEOUT 900)
    if(CMAKE_CROSSCOMPILING AND WIN32)
        set_tests_properties(${names} PROPERTIES FIXTURES_REQUIRED wine_prefix
            ENVIRONMENT_MODIFICATION DISPLAY=unset:)
    endif()
endfunction()

# All benchmarks of all folders in one program.
function(velmora_bench_target)
    get_property(srcs GLOBAL PROPERTY VELMORA_BENCH_SOURCES)
    get_property(libs GLOBAL PROPERTY VELMORA_LIBRARIES)
    if(srcs)
        add_executable(velmora_bench ${srcs})
        target_link_libraries(velmora_bench PRIVATE ${libs} benchmark::benchmark_main)
    endif()
endfunction()
