# Registers a test program's cases with CTest when CTest starts (the include file qv_add_gtest
# writes runs it), in batches: the cases of one suite, up to QV_BATCH of them in order, run in one
# process and count as one CTest test. A process of the sanitizer trees costs about a quarter of a
# second to start and end whatever it runs (its runtime, the leak check at exit). Each case still
# gets a fresh root of its own (tests/support/QvTestMain.cpp). A batch of one case is named as the
# case, one of more "<program>:<suite>.*", with "#k" when the suite takes several batches.
#
# Input variables: QV_NAME (the program's target), QV_EXECUTABLE, QV_EXECUTOR (fresh-root.sh),
# QV_WORKING_DIR, QV_FILTER, QV_BATCH, QV_TIMEOUT (per case), QV_ENVIRONMENT, QV_LABELS,
# QV_LIST_FILE (the program's list of cases, made again when the program is newer).

function(qv_register_batches)
  if(NOT EXISTS "${QV_EXECUTABLE}")
    add_test("${QV_NAME}_NOT_BUILT" "${QV_NAME}_NOT_BUILT")
    return()
  endif()
  if(NOT EXISTS "${QV_LIST_FILE}" OR NOT "${QV_LIST_FILE}" IS_NEWER_THAN "${QV_EXECUTABLE}")
    set(filter)
    if(QV_FILTER)
      set(filter "--gtest_filter=${QV_FILTER}")
    endif()
    execute_process(COMMAND "${QV_EXECUTOR}" "${QV_EXECUTABLE}" --gtest_list_tests ${filter}
      WORKING_DIRECTORY "${QV_WORKING_DIR}" TIMEOUT 120
      OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${QV_EXECUTABLE} --gtest_list_tests failed (${status}):\n${listing}${errors}")
    endif()
    file(WRITE "${QV_LIST_FILE}" "${listing}")
  endif()
  # Parameter comments go first: their text may hold brackets or semicolons, which a list would
  # not keep apart. Names hold neither.
  file(READ "${QV_LIST_FILE}" listing)
  string(REGEX REPLACE " *#[^\n]*" "" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")

  # The cases by suite, in the program's order: "<suite>." lines, then the suite's cases indented.
  set(suites)
  set(suite)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set(cases_${suite})
    elseif(line MATCHES "^  ([^ ]+)$" AND suite)
      list(APPEND cases_${suite} "${suite}.${CMAKE_MATCH_1}")
    endif()
  endforeach()

  foreach(suite IN LISTS suites)
    list(LENGTH cases_${suite} count)
    math(EXPR batches "(${count} + ${QV_BATCH} - 1) / ${QV_BATCH}")
    set(batch 0)
    while(batch LESS batches)
      math(EXPR first "${batch} * ${QV_BATCH}")
      list(SUBLIST cases_${suite} ${first} ${QV_BATCH} cases)
      list(LENGTH cases size)
      math(EXPR batch "${batch} + 1")
      if(size EQUAL 1)
        set(name "${cases}")
      elseif(batches EQUAL 1)
        set(name "${QV_NAME}:${suite}.*")
      else()
        set(name "${QV_NAME}:${suite}.*#${batch}")
      endif()
      list(JOIN cases ":" filter)
      add_test("${name}" "${QV_EXECUTOR}" "${QV_EXECUTABLE}" "--gtest_filter=${filter}")
      math(EXPR timeout "${QV_TIMEOUT} * ${size}")
      set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "${QV_WORKING_DIR}" TIMEOUT ${timeout}
        LABELS "${QV_LABELS}")
      if(QV_ENVIRONMENT)
        set_tests_properties("${name}" PROPERTIES ENVIRONMENT "${QV_ENVIRONMENT}")
      endif()
      # A case that skips is shown as not run when it runs alone; in a batch that would hide the
      # others' results, and scripts/test.sh lists skipped cases from the output either way.
      if(size EQUAL 1)
        set_tests_properties("${name}" PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
      endif()
    endwhile()
  endforeach()
endfunction()
