# Build conventions shared by every module of the tree.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
# Each module exports only what it marks QV_EXPORT, and keeps its own copy of static helpers.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
# Every library and program compiles its files in batches, each batch one compilation unit: the
# headers they share are parsed once a batch rather than once a file. A file that cannot share a
# unit is marked SKIP_UNITY_BUILD_INCLUSION where it is listed. QV_UNITY_BUILD=OFF compiles file by
# file (which also shows a file that compiles only thanks to a neighbour's includes). Batches of 24
# cost a seventh less compiler time than batches of 8 and still give eight cores enough units.
option(QV_UNITY_BUILD "Compile the files of each target in batches" ON)
set(QV_UNITY_BATCH 24 CACHE STRING "Files compiled together in one batch")
set(CMAKE_UNITY_BUILD ${QV_UNITY_BUILD})
set(CMAKE_UNITY_BUILD_BATCH_SIZE ${QV_UNITY_BATCH})

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

# ccache keys paths below the source tree as relative ones and leaves the build directory out of
# the key, so that a fresh clone anywhere on the machine hits what any other tree of the project
# compiled (debug information then names the directory of the first build). The precompiled
# header of the tests is cached too (the sloppiness its use asks for). The normal, address and
# thread trees together outgrow ccache's default of 5 GB, and a full cache evicts one tree while
# another builds.
find_program(QV_CCACHE ccache)
if(QV_CCACHE)
  set(QV_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
    CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
    CCACHE_NOHASHDIR=1
    CCACHE_MAXSIZE=25G
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    ${QV_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${QV_COMPILER_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QV_COMPILER_LAUNCHER})
endif()

# Every product library lands in one directory: the package's library directory, the only place
# modules are loaded from by name. Programs land next to it in bin/.
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
# Besides the tree's library directory, programs and libraries look for libraries in lib/ beside
# their own folder ($ORIGIN/../lib is lib/ itself for a library), so that a copy of bin/ and lib/
# runs where the build tree cannot be reached: the tests that run programs as another account
# stage them so (tests/support/QvChildProcess.h).
set(CMAKE_BUILD_RPATH "\$ORIGIN/../lib")

add_compile_options(-Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
option(QV_WERROR "Treat warnings as errors" ON)
if(QV_WERROR)
  add_compile_options(-Werror)
endif()
# g++ 12 at -O3 (the Release build) reports a false overlap (-Wrestrict) inside std::string's
# insert, reached from "literal" + std::string wherever that is inlined; fixed in g++ 13.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CONFIG:Release>>:-Wno-restrict>)
endif()
# Sanitizer builds: QV_SANITIZE=address or thread (undefined is added to address). scripts/test.sh
# builds them with clang, which compiles unoptimised code in half the time of g++.
set(QV_SANITIZE "" CACHE STRING "Sanitizer build: address or thread")
if(QV_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(QV_ADDRESS_SANITIZER)  # for code the sanitizer changes: hooks, annotations, skips
elseif(QV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(QV_THREAD_SANITIZER)  # the same for this sanitizer
endif()
if(QV_SANITIZE)
  # The libraries at -O1 (test code stays at -O0, see qv_test_code): the simulated boards run
  # register by register, and unoptimised instrumented code ran the flash and whole-image updates
  # five times slower, past their time-outs.
  add_compile_options(-O1)
  # Debug information only as much as a sanitizer's report needs to name each frame's function,
  # file and line: line tables are a fraction of full information to compile and link. The
  # diagnostics library's frame tests, which read arguments, ask for full information themselves.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-gline-tables-only)
  else()
    add_compile_options(-g1)
  endif()
endif()
if(QV_SANITIZE AND CMAKE_C_COMPILER_ID STREQUAL "Clang")
  # clang links the C++ parts of its sanitizer runtimes (operator new, the dynamic-type checks)
  # into C++ programs only; C programs load the C++ libraries of the tree and need them as well.
  add_link_options("$<$<LINK_LANGUAGE:C>:-fsanitize-link-c++-runtime;-lstdc++>")
endif()
# lld links the tree's libraries and test programs in a fraction of the CPU time of the default
# linker (setup.sh installs it); it writes a build id, as the default linker does, only when asked,
# and the diagnostics library finds separate debug information by it.
find_program(QV_LLD ld.lld)
if(QV_LLD)
  add_link_options(-fuse-ld=lld LINKER:--build-id)
endif()
if(NOT QV_SANITIZE)
  # A shared library names every library it needs (sanitizer runtimes resolve theirs at load time).
  add_link_options(LINKER:--no-undefined)
endif()

enable_testing()
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(Threads REQUIRED)
set(QV_FRESH_ROOT ${CMAKE_SOURCE_DIR}/tests/support/fresh-root.sh)
# How many cases of a suite one test process runs (cmake/QvTestBatches.cmake). One, the default,
# names every case in CTest; scripts/test.sh runs them in batches, which start far fewer processes.
set(QV_TESTS_PER_PROCESS 1 CACHE STRING "Test cases of one suite run in one process")
if(NOT QV_TESTS_PER_PROCESS MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "QV_TESTS_PER_PROCESS is '${QV_TESTS_PER_PROCESS}': a count of cases, 1 or more")
endif()

# Test code is compiled without optimisation: it is mostly expanded assertion macros, and the code
# under test comes from the libraries, built as configured. Every test target includes one
# precompiled header of GoogleTest and GoogleMock, made once (QvTestPrecompiled); a header is only
# taken by code compiled as it was, so test programs are position-independent code as the Qt
# tests must be, rather than position-independent executables.
# Their debug information is line tables (-g1): a failure's stack names function, file and line,
# and full information for test code cost a fifth of its compile time. The diagnostics library's
# frame tests, which read arguments, ask for full information themselves.
set(QV_TEST_CODE_OPTIONS -O0 -fPIC -g1)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND QV_TEST_CODE_OPTIONS "SHELL:-Xclang -fno-pch-timestamp")  # so that ccache keeps it
endif()
function(qv_test_code target)
  if(NOT TARGET QvTestPrecompiled)
    add_library(QvTestPrecompiled OBJECT ${CMAKE_SOURCE_DIR}/cmake/QvTestPrecompiled.cpp)
    target_link_libraries(QvTestPrecompiled PRIVATE GTest::gtest GTest::gmock)
    target_compile_options(QvTestPrecompiled PRIVATE ${QV_TEST_CODE_OPTIONS})
    target_precompile_headers(QvTestPrecompiled PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_compile_options(${target} PRIVATE ${QV_TEST_CODE_OPTIONS})
  target_precompile_headers(${target} REUSE_FROM QvTestPrecompiled)
  # C sources (tests that a header compiles as C) take no C++ header, and are compiled alone (a
  # batch of C files would look for a C precompiled header, which there is none of).
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\.c$")
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES
        SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()


# qv_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [FILTER gtest-filter] [NOT_IN_ADDRESS_RUN]
#              [SWEEPS gtest-pattern ...] [UNTHREADED gtest-pattern ...])
# One test executable; each test case runs in its own fresh QV_ROOT (fresh-root.sh makes the
# process's before it starts, tests/support/QvTestMain.cpp one for each case after the first), as
# its own CTest test or, with QV_TESTS_PER_PROCESS, in a batch of its suite's cases.
# NOT_IN_ADDRESS_RUN leaves a suite out of the AddressSanitizer run where other suites of that run
# cover the code it reaches. SWEEPS names
# the suite's sweeps of a board model's arithmetic (a case per rate, width, variant or EEPROM): they
# run in the normal tree only. Each case takes the code paths that the suite's other tests take in
# the sanitizer trees, where instrumentation finds a fault by its path, not by its value, and a
# sweep ran twenty times slower. UNTHREADED names the cases of a suite of the thread run that send
# their requests while nothing runs beside them (a table's cells of an idle system): no thread meets
# another there, and they run in the normal and address trees only.
function(qv_add_gtest name)
  cmake_parse_arguments(T "NOT_IN_ADDRESS_RUN" "TIMEOUT;FILTER" "SOURCES;LIBS;LABELS;SWEEPS;UNTHREADED" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE QvTestMain GTest::gtest GTest::gmock ${T_LIBS})
  qv_test_code(${name})
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${QV_FRESH_ROOT})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(QV_SANITIZE)
    # Instrumented code runs several times slower: a sanitizer tree gives each test thrice its time.
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
  endif()
  set(environment)
  if(QV_SANITIZE STREQUAL "thread")
    set(environment "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/QvThreadSanitizer.supp")
  elseif(QV_SANITIZE STREQUAL "address")
    set(environment "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/QvLeakSanitizer.supp")
  endif()
  # Parameterised tests are named by their instantiation, without their parameter's value.
  # FILTER: only the tests of this gtest filter are registered (a program that links test sources
  # whose own tests run elsewhere).
  set(left_out)
  if(QV_SANITIZE)
    list(APPEND left_out ${T_SWEEPS})
  endif()
  if(QV_SANITIZE STREQUAL "thread")
    list(APPEND left_out ${T_UNTHREADED})
  endif()
  if(left_out)
    list(JOIN left_out ":" patterns)
    if(NOT T_FILTER)
      set(T_FILTER "*")
    endif()
    if(T_FILTER MATCHES "-")
      string(APPEND T_FILTER ":${patterns}")
    else()
      string(APPEND T_FILTER "-${patterns}")
    endif()
  endif()
  # The sanitizer runs: AddressSanitizer with UndefinedBehaviorSanitizer takes every suite but the
  # crash reports (label `crash`: they install signal handlers of their own) and those marked
  # NOT_IN_ADDRESS_RUN, ThreadSanitizer the suites that run threads (label `threads`). Their tests
  # carry the label of the run (`asan`, `tsan`), and a sanitizer tree builds exactly the suites of
  # its run.
  set(labels ${T_LABELS})
  if(NOT "crash" IN_LIST T_LABELS AND NOT T_NOT_IN_ADDRESS_RUN)
    list(APPEND labels asan)
  endif()
  if("threads" IN_LIST T_LABELS)
    list(APPEND labels tsan)
  endif()
  if((QV_SANITIZE STREQUAL "address" AND "asan" IN_LIST labels) OR
     (QV_SANITIZE STREQUAL "thread" AND "tsan" IN_LIST labels))
    set_property(GLOBAL APPEND PROPERTY QV_SANITIZE_TARGETS ${name})
  endif()
  # The cases are listed and registered when CTest starts (cmake/QvTestBatches.cmake).
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake)
  string(CONCAT registration
    "set(QV_NAME [==[${name}]==])\n"
    "set(QV_EXECUTABLE [==[$<TARGET_FILE:${name}>]==])\n"
    "set(QV_EXECUTOR [==[${QV_FRESH_ROOT}]==])\n"
    "set(QV_WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
    "set(QV_FILTER [==[${T_FILTER}]==])\n"
    "set(QV_BATCH ${QV_TESTS_PER_PROCESS})\n"
    "set(QV_TIMEOUT ${T_TIMEOUT})\n"
    "set(QV_ENVIRONMENT [==[${environment}]==])\n"
    "set(QV_LABELS [==[${labels}]==])\n"
    "set(QV_LIST_FILE [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_cases.txt]==])\n"
    "include([==[${CMAKE_SOURCE_DIR}/cmake/QvTestBatches.cmake]==])\n"
    "qv_register_batches()\n")
  file(GENERATE OUTPUT ${include_file} CONTENT "${registration}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# Target sanitize-tests: the suites the sanitizer of this tree runs (see qv_add_gtest), and what
# they need.
function(qv_add_sanitize_target)
  get_property(targets GLOBAL PROPERTY QV_SANITIZE_TARGETS)
  add_custom_target(sanitize-tests)
  if(targets)
    add_dependencies(sanitize-tests ${targets})
  endif()
endfunction()

# qv_add_benchmark(<name> SOURCES ... [LIBS ...]): built when Google Benchmark is present, never
# run as a test.
function(qv_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE benchmark::benchmark ${B_LIBS})
endfunction()
