# Project-wide CMake functions. Every library, executable, test binary and
# benchmark of the project is declared through these, so that project-wide
# additions (warnings, sanitizers, the core start-up object) happen in one place.

include_guard(GLOBAL)
include(CMakeParseArguments)
include(GoogleTest)
include(${CMAKE_CURRENT_LIST_DIR}/AppBundle.cmake)

# Compile options for the project's own targets (third-party code never gets -Werror).
add_library(zn_options INTERFACE)
target_compile_options(zn_options INTERFACE -Wall -Wextra -Wno-unused-parameter)
if(ZN_WARNINGS_AS_ERRORS)
    target_compile_options(zn_options INTERFACE -Werror)
endif()
target_include_directories(zn_options INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(zn_options INTERFACE Threads::Threads)

# Libraries of the core link each other: the core's folders call into one another
# (time <-> threads <-> error state), which static libraries allow as a cycle.
define_property(GLOBAL PROPERTY ZN_CORE_LIBS BRIEF_DOCS "core libraries" FULL_DOCS "core libraries")
define_property(GLOBAL PROPERTY ZN_LINKED_TARGETS BRIEF_DOCS "exes and tests" FULL_DOCS "exes and tests")

# zn_library(<name> [CORE] [DEPS <targets...>] [SOURCES <extra...>])
# A static library from every .cpp of the calling folder (and its internal/ folder).
function(zn_library name)
    cmake_parse_arguments(A "CORE" "" "DEPS;SOURCES" ${ARGN})
    file(GLOB srcs CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
         ${CMAKE_CURRENT_SOURCE_DIR}/internal/*.cpp)
    if(NOT srcs AND NOT A_SOURCES)
        return()  # a folder whose code has not landed yet
    endif()
    add_library(${name} STATIC ${srcs} ${A_SOURCES})
    target_link_libraries(${name} PUBLIC zn_options ${A_DEPS})
    if(A_CORE)
        set_property(GLOBAL APPEND PROPERTY ZN_CORE_LIBS ${name})
    endif()
endfunction()

function(_zn_register_linked target)
    set_property(GLOBAL APPEND PROPERTY ZN_LINKED_TARGETS ${target})
endfunction()

# zn_add_executable(<name> SOURCES <...> [LIBS <...>] [OUTPUT_DIR <dir>])
function(zn_add_executable name)
    cmake_parse_arguments(A "" "OUTPUT_DIR" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE zn_options ${A_LIBS})
    if(A_OUTPUT_DIR)
        set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${A_OUTPUT_DIR})
    endif()
    _zn_register_linked(${name})
endfunction()

# zn_add_test(<name> SOURCES <...> [LIBS <...>] [LABELS <...>])
# One GoogleTest binary; its tests are discovered into CTest with the labels given.
# Every test gets NO_PROXY for loopback so that no proxy setting reaches a test peer.
function(zn_add_test name)
    cmake_parse_arguments(A "" "" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE zn_options ${A_LIBS} zn_test_main GTest::gmock)
    _zn_register_linked(${name})
    # One label per binary ("threads" or "unit"): list-valued properties do not survive
    # test discovery. NO_PROXY comes from the test presets and the shared test main.
    set(label unit)
    if(A_LABELS)
        list(GET A_LABELS 0 label)
    endif()
    target_compile_definitions(${name} PRIVATE ZN_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES LABELS ${label})
endfunction()

# zn_folder_tests(<lib> [LIBS <...>])
# One test binary per tests/*_test.cpp of the calling folder, linked with <lib>.
# Files named *_threads_test.cpp carry the label "threads" (the tsan run selects it).
function(zn_folder_tests lib)
    cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
    if(NOT TARGET ${lib})
        return()
    endif()
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    foreach(t ${tests})
        get_filename_component(base ${t} NAME_WE)
        set(labels)
        if(base MATCHES "_threads_test$")
            set(labels threads)
        endif()
        zn_add_test(${lib}_${base} SOURCES ${t} LIBS ${lib} ${A_LIBS} LABELS ${labels})
    endforeach()
endfunction()

# zn_add_bench(<name> SOURCES <...> [LIBS <...>])
# A Google Benchmark binary in <build>/bench; scripts/bench runs them. Never a CTest test.
function(zn_add_bench name)
    cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE zn_options ${A_LIBS} benchmark::benchmark)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
    _zn_register_linked(${name})
endfunction()

# Called once at the end of the top-level CMakeLists.
function(zn_finalize)
    get_property(core GLOBAL PROPERTY ZN_CORE_LIBS)
    foreach(lib ${core})
        set(others ${core})
        list(REMOVE_ITEM others ${lib})
        if(others)
            target_link_libraries(${lib} PUBLIC ${others})
        endif()
        # The cycle is walked more than twice when a late pass pulls in a unit
        # that needs one from an earlier library (threads -> time -> strings).
        set_property(TARGET ${lib} PROPERTY LINK_INTERFACE_MULTIPLICITY 4)
    endforeach()
    # The core start-up object (when present) goes into every executable and test binary.
    if(TARGET zn_startup)
        get_property(linked GLOBAL PROPERTY ZN_LINKED_TARGETS)
        foreach(t ${linked})
            target_link_libraries(${t} PRIVATE zn_startup)
        endforeach()
    endif()
endfunction()
