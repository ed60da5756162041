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
  # A suite whose every test skipped (or that has none to run) shows as
  # skipped, not as passed; one skipped test among passing ones does not.
  string(APPEND out "set_tests_properties([==[${name}]==] PROPERTIES"
         " WORKING_DIRECTORY [==[${ZELC_SUITES_DIR}]==]"
         " SKIP_REGULAR_EXPRESSION [==[\\[  PASSED  \\] 0 tests\\.]==]")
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
