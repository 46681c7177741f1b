# The registration of a program's cases in batches (cmake/QvTestBatches.cmake), on a listing in
# GoogleTest's form: every case lands in exactly one batch of its own suite, a batch of one case is
# named as the case and alone shown as skipped when it skips, a parameter's comment with brackets
# and semicolons takes no case with it, and a batch's time limit is its cases'. A program rebuilt
# after its list is listed again, through the executor and with its filter.
# Run as: cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch dir> -P TestBatchesTest.cmake

# CTest's commands, noted instead of carried out.
function(add_test name executor executable filter)
  set_property(GLOBAL APPEND PROPERTY batch_names "${name}")
  string(REPLACE "--gtest_filter=" "" filter "${filter}")
  set_property(GLOBAL PROPERTY "filter ${name}" "${filter}")
endfunction()
function(set_tests_properties name)
  cmake_parse_arguments(P "" "TIMEOUT;SKIP_REGULAR_EXPRESSION;WORKING_DIRECTORY;ENVIRONMENT" "LABELS" ${ARGN})
  if(P_TIMEOUT)
    set_property(GLOBAL PROPERTY "timeout ${name}" "${P_TIMEOUT}")
  endif()
  if(P_SKIP_REGULAR_EXPRESSION)
    set_property(GLOBAL PROPERTY "skips ${name}" ON)
  endif()
endfunction()

function(expect what actual expected)
  if(NOT "${actual}" STREQUAL "${expected}")
    message(SEND_ERROR "${what}: '${actual}', expected '${expected}'")
  endif()
endfunction()

file(MAKE_DIRECTORY "${WORK_DIR}")
set(QV_EXECUTABLE "${WORK_DIR}/program")
file(WRITE "${QV_EXECUTABLE}" "")
set(QV_LIST_FILE "${WORK_DIR}/program_cases.txt")
file(WRITE "${QV_LIST_FILE}" [=[
Plain.
  First
  Second
Rates/Sweep.  # TypeParam = std::array<int, 2>
  Case/0  # GetParam() = [1; 2]
  Case/1  # GetParam() = (";", "]")
  Case/2
Long.
  C1
  C2
  C3
  C4
  C5
  C6
  C7
  C8
  C9
  C10
Single.
  Only
]=])
set(QV_NAME program)
set(QV_EXECUTOR fresh-root.sh)
set(QV_WORKING_DIR "${WORK_DIR}")
set(QV_BATCH 4)
set(QV_TIMEOUT 30)
set(QV_ENVIRONMENT)
set(QV_LABELS "common;asan")
include("${SOURCE_DIR}/cmake/QvTestBatches.cmake")
qv_register_batches()

get_property(names GLOBAL PROPERTY batch_names)
expect("batches" "${names}"
  "program:Plain.*;program:Rates/Sweep.*;program:Long.*#1;program:Long.*#2;program:Long.*#3;Single.Only")
set(cases)
foreach(name IN LISTS names)
  get_property(filter GLOBAL PROPERTY "filter ${name}")
  string(REPLACE ":" ";" batch "${filter}")
  list(LENGTH batch size)
  math(EXPR timeout "30 * ${size}")
  get_property(actual GLOBAL PROPERTY "timeout ${name}")
  expect("time limit of ${name}" "${actual}" "${timeout}")
  get_property(skips GLOBAL PROPERTY "skips ${name}")
  if(size EQUAL 1)
    expect("${name} shown as skipped when it skips" "${skips}" "ON")
  else()
    expect("${name} shown as skipped when one case skips" "${skips}" "")
  endif()
  list(APPEND cases ${batch})
endforeach()
expect("cases" "${cases}"
  "Plain.First;Plain.Second;Rates/Sweep.Case/0;Rates/Sweep.Case/1;Rates/Sweep.Case/2;Long.C1;Long.C2;Long.C3;Long.C4;Long.C5;Long.C6;Long.C7;Long.C8;Long.C9;Long.C10;Single.Only")

# The program rebuilt: newer than its list, which is stale. The program is a script that lists
# other cases and notes how it was called.
set_property(GLOBAL PROPERTY batch_names "")
file(REMOVE "${WORK_DIR}/called.txt")
execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 0.01)  # a later time stamp however coarse
file(WRITE "${QV_EXECUTABLE}" [=[
echo "$*" > "$(dirname "$0")/called.txt"
printf 'Rebuilt.\n  One\n  Two\n'
]=])
set(QV_EXECUTOR sh)
set(QV_FILTER "Rebuilt.*")
qv_register_batches()
get_property(names GLOBAL PROPERTY batch_names)
expect("batches of the rebuilt program" "${names}" "program:Rebuilt.*")
get_property(filter GLOBAL PROPERTY "filter program:Rebuilt.*")
expect("cases of the rebuilt program" "${filter}" "Rebuilt.One:Rebuilt.Two")
file(READ "${WORK_DIR}/called.txt" called)
expect("the listing's call" "${called}" "--gtest_list_tests --gtest_filter=Rebuilt.*\n")
