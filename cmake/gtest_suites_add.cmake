# Run by ctest (through the include file zelc_gtest_suites writes): lists the
# executable's suites and writes the add_test calls to ZELC_SUITES_OUT.
execute_process(COMMAND "${ZELC_SUITES_EXE}" --gtest_list_tests
                WORKING_DIRECTORY "${ZELC_SUITES_DIR}"
                TIMEOUT 60
                RESULT_VARIABLE rc OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${ZELC_SUITES_EXE} --gtest_list_tests failed (${rc}):\n${listing}\n${errors}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  # A suite line starts in the first column and ends with a dot, maybe
  # followed by "  # TypeParam = ..."; test lines are indented.
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( .*)?$")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES suites)

set(out "")
set(names "")
foreach(suite IN LISTS suites)
  set(name "${ZELC_SUITES_TARGET}.${suite}")
  string(APPEND out "add_test([==[${name}]==] [==[${ZELC_SUITES_EXE}]==] [==[--gtest_filter=${suite}.*]==])\n")
  # No skip pattern: CTest reports a test whose output matches one as
  # skipped whatever its exit status, and a suite's output can hold a
  # skipped case beside a failed one.
  string(APPEND out "set_tests_properties([==[${name}]==] PROPERTIES"
         " WORKING_DIRECTORY [==[${ZELC_SUITES_DIR}]==]")
  if(ZELC_SUITES_ENV)
    string(APPEND out " ENVIRONMENT [==[${ZELC_SUITES_ENV}]==]")
  endif()
  if(ZELC_SUITES_ENVMOD)
    string(APPEND out " ENVIRONMENT_MODIFICATION [==[${ZELC_SUITES_ENVMOD}]==]")
  endif()
  if(suite MATCHES "^DISABLED_|/DISABLED_")
    string(APPEND out " DISABLED TRUE")
  endif()
  string(APPEND out ")\n")
  list(APPEND names "${name}")
endforeach()
string(APPEND out "set([==[${ZELC_SUITES_TARGET}_TESTS]==] [==[${names}]==])\n")
file(WRITE "${ZELC_SUITES_OUT}" "${out}")
