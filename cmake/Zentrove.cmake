# Project-wide CMake functions. Every library, executable, test binary and
# benchmark of the project is declared through these, so that project-wide
# additions (warnings, the core start-up object, test discovery) happen in one
# place. The sanitizer and frame-pointer flags are set for every target in the
# top CMakeLists.txt.

include_guard(GLOBAL)
include(CMakeParseArguments)
include(GoogleTest)
include(${CMAKE_CURRENT_LIST_DIR}/AppBundle.cmake)

# Every program and test binary exports its symbols (-rdynamic), so that the
# crash report and the stack walks can name the program's own frames: the
# loader's symbol lookup sees only the dynamic symbol table.
function(_zn_export_symbols target)
    set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
endfunction()

# Compile options for the project's own targets (third-party code never gets -Werror).
add_library(zn_options INTERFACE)
target_compile_options(zn_options INTERFACE -Wall -Wextra -Wno-unused-parameter)
if(ZN_WARNINGS_AS_ERRORS)
    target_compile_options(zn_options INTERFACE -Werror)
endif()
target_include_directories(zn_options INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(zn_options INTERFACE Threads::Threads)

# zn_library(<name> [DEPS <targets...>] [PRIVATE_DEPS <targets...>] [SOURCES <extra...>]
#            [EXCLUDE <file names...>])
# A static library from every .cpp of the calling folder (and its internal/ folder)
# but those named under EXCLUDE (which another target of the folder builds).
# DEPS are the libraries whose types its headers use (PUBLIC); PRIVATE_DEPS are
# those only its sources call. Static libraries still pass both on to the link.
function(zn_library name)
    cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS;SOURCES;EXCLUDE" ${ARGN})
    file(GLOB srcs CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
         ${CMAKE_CURRENT_SOURCE_DIR}/internal/*.cpp)
    foreach(excluded ${A_EXCLUDE})
        list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
    endforeach()
    if(NOT srcs AND NOT A_SOURCES)
        return()  # a folder whose code has not landed yet
    endif()
    add_library(${name} STATIC ${srcs} ${A_SOURCES})
    target_link_libraries(${name} PUBLIC zn_options ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# Programs and tests that need the whole core start-up (the "Main" thread
# record, the module registrations and the archive and streaming statics) say
# so with STARTUP; the start-up object then goes into them, and nowhere else.
function(_zn_link_startup target)
    target_link_libraries(${target} PRIVATE zn_startup)
endfunction()

# zn_add_executable(<name> SOURCES <...> [LIBS <...>] [OUTPUT_DIR <dir>] [STARTUP])
function(zn_add_executable name)
    cmake_parse_arguments(A "STARTUP" "OUTPUT_DIR" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    _zn_export_symbols(${name})
    target_link_libraries(${name} PRIVATE zn_options ${A_LIBS})
    if(A_OUTPUT_DIR)
        set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${A_OUTPUT_DIR})
    endif()
    if(A_STARTUP)
        _zn_link_startup(${name})
    endif()
endfunction()

# zn_add_test(<name> SOURCES <...> [LIBS <...>] [LABELS <...>] [STARTUP] [TIMEOUT <s>])
# One GoogleTest binary; its tests are discovered into CTest with the labels given
# (and, with TIMEOUT, a limit of that many seconds on each test).
# Every test gets NO_PROXY for loopback so that no proxy setting reaches a test peer.
# With STARTUP the binary holds the core start-up, and its main refuses to run
# when the start-up did not happen.
function(zn_add_test name)
    cmake_parse_arguments(A "STARTUP" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    _zn_export_symbols(${name})
    if(A_STARTUP)
        target_link_libraries(${name} PRIVATE zn_options ${A_LIBS} zn_test_main_startup GTest::gmock)
        _zn_link_startup(${name})
    else()
        target_link_libraries(${name} PRIVATE zn_options ${A_LIBS} zn_test_main GTest::gmock)
    endif()
    # One label per binary ("threads", "x11" or "unit"): list-valued properties do not survive
    # test discovery. NO_PROXY comes from the test presets and the shared test main.
    set(label unit)
    if(A_LABELS)
        list(GET A_LABELS 0 label)
    endif()
    target_compile_definitions(${name} PRIVATE ZN_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
    set(limit)
    if(A_TIMEOUT)
        set(limit TIMEOUT ${A_TIMEOUT})
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES LABELS ${label} ${limit})
endfunction()

# zn_folder_tests(<lib> [LIBS <...>] [STARTUP <test file names...>] [TIMEOUT <s>])
# One test binary per tests/*_test.cpp of the calling folder, linked with <lib>.
# Files named *_threads_test.cpp carry the label "threads" (the tsan run selects it),
# those named *_x11_test.cpp the label "x11" (they open windows on a private X server).
# The files named under STARTUP (without .cpp) get the core start-up.
function(zn_folder_tests lib)
    cmake_parse_arguments(A "" "TIMEOUT" "LIBS;STARTUP" ${ARGN})
    if(NOT TARGET ${lib})
        return()
    endif()
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    foreach(t ${tests})
        get_filename_component(base ${t} NAME_WE)
        set(labels)
        if(base MATCHES "_threads_test$")
            set(labels threads)
        elseif(base MATCHES "_x11_test$")
            set(labels x11)
        endif()
        set(startup)
        if(base IN_LIST A_STARTUP)
            set(startup STARTUP)
        endif()
        set(limit)
        if(A_TIMEOUT)
            set(limit TIMEOUT ${A_TIMEOUT})
        endif()
        zn_add_test(${lib}_${base} SOURCES ${t} LIBS ${lib} ${A_LIBS} LABELS ${labels} ${startup} ${limit})
    endforeach()
endfunction()

# zn_add_bench(<name> SOURCES <...> [LIBS <...>] [STARTUP])
# A Google Benchmark binary in <build>/bench; scripts/bench runs them. Never a CTest test.
function(zn_add_bench name)
    cmake_parse_arguments(A "STARTUP" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    _zn_export_symbols(${name})
    target_link_libraries(${name} PRIVATE zn_options ${A_LIBS} benchmark::benchmark)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
    if(A_STARTUP)
        _zn_link_startup(${name})
    endif()
endfunction()

# The fuzz preset's one build target: every fuzz target joins it, and its build
# preset builds nothing else.
set(ZN_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs as a test")
set(ZN_FUZZ_INPUT_TIMEOUT 2 CACHE STRING "Seconds one fuzz input may take before it counts as a hang")
if(ZN_SANITIZER STREQUAL "fuzz")
    add_custom_target(fuzz)
endif()

# zn_add_fuzz_target(<name> SOURCES <...> [LIBS <...>])
# A libFuzzer program in <build>/fuzz, built only in the fuzz preset (elsewhere
# nothing is declared). Its seeds are the files of seeds/<name>/ beside the
# sources. It is one CTest test, labelled "fuzz": a run of ZN_FUZZ_SECONDS
# over the seeds and what earlier runs added (kept in <build>/fuzz/corpus/<name>,
# never in the tree). A crash, a sanitizer report, a leak or an input slower
# than ZN_FUZZ_INPUT_TIMEOUT fails it, and the input is saved in
# <build>/fuzz/artifacts as <name>-crash-..., -leak-..., -timeout-...
function(zn_add_fuzz_target name)
    if(NOT ZN_SANITIZER STREQUAL "fuzz")
        return()
    endif()
    cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    _zn_export_symbols(${name})
    target_link_libraries(${name} PRIVATE zn_options ${A_LIBS})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(fuzz ${name})
    set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/seeds/${name})
    set(corpus ${CMAKE_BINARY_DIR}/fuzz/corpus/${name})
    set(artifacts ${CMAKE_BINARY_DIR}/fuzz/artifacts)
    file(MAKE_DIRECTORY ${corpus} ${artifacts})
    add_test(NAME ${name}
             COMMAND ${name} -max_total_time=${ZN_FUZZ_SECONDS} -timeout=${ZN_FUZZ_INPUT_TIMEOUT}
                     -print_final_stats=1 -artifact_prefix=${artifacts}/${name}- ${corpus} ${seeds})
    set_tests_properties(${name} PROPERTIES LABELS fuzz)
endfunction()
