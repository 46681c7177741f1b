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

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

find_program(QV_CCACHE ccache)
if(QV_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${QV_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QV_CCACHE})
endif()

# Every product library lands in one directory: the package's library directory, the only place
# modules are loaded from by name. Programs land next to it in bin/.
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

add_compile_options(-Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
option(QV_WERROR "Treat warnings as errors" ON)
if(QV_WERROR)
  add_compile_options(-Werror)
endif()
# Sanitizer builds: QV_SANITIZE=address or thread (undefined is added to address).
set(QV_SANITIZE "" CACHE STRING "Sanitizer build: address or thread")
if(QV_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(NOT QV_SANITIZE)
  # A shared library names every library it needs (sanitizer runtimes resolve theirs at load time).
  add_link_options(LINKER:--no-undefined)
endif()

enable_testing()
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(Threads REQUIRED)
include(GoogleTest)
set(QV_FRESH_ROOT ${CMAKE_SOURCE_DIR}/tests/support/fresh-root.sh)

# qv_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s])
# One test executable; each test case runs as its own CTest test in its own fresh QV_ROOT, made by
# tests/support/fresh-root.sh before the process starts.
function(qv_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE QvTestMain GTest::gtest GTest::gmock ${T_LIBS})
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${QV_FRESH_ROOT})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Parameterised tests are named by their instantiation, without their parameter's value.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    PROPERTIES TIMEOUT ${T_TIMEOUT})
  # Labels are set after discovery: a list of them would not pass through PROPERTIES whole.
  set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_script}
    "foreach(test IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${T_LABELS}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
  if("sanitize" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY QV_SANITIZE_TARGETS ${name})
  endif()
endfunction()

# The sanitizer trees build only the tests labelled `sanitize` (target sanitize-tests).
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
