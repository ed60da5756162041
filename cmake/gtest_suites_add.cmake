# Run by ctest (through the include file zelc_gtest_suites writes): lists the
# executable's suites and writes the add_test calls to ZELC_SUITES_OUT.
# The listing gtest_suites_list.sh made, if it is newer than the program;
# otherwise (it failed, or ctest was given another way in) the program is
# listed here, and a failure reported.
if(EXISTS "${ZELC_SUITES_LIST}" AND "${ZELC_SUITES_LIST}" IS_NEWER_THAN "${ZELC_SUITES_EXE}")
  file(READ "${ZELC_SUITES_LIST}" listing)
else()
  # Without LeakSanitizer's pass at exit (about 0.1 s of each listing); the
  # tests themselves keep the options they were given.
  if(DEFINED ENV{ASAN_OPTIONS})
    set(asan_options "$ENV{ASAN_OPTIONS}")
    set(ENV{ASAN_OPTIONS} "${asan_options}:detect_leaks=0")
  else()
    unset(asan_options)
    set(ENV{ASAN_OPTIONS} "detect_leaks=0")
  endif()
  execute_process(COMMAND "${ZELC_SUITES_EXE}" --gtest_list_tests
                  WORKING_DIRECTORY "${ZELC_SUITES_DIR}"
                  TIMEOUT 60
                  RESULT_VARIABLE rc OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
  if(DEFINED asan_options)
    set(ENV{ASAN_OPTIONS} "${asan_options}")
  else()
    unset(ENV{ASAN_OPTIONS})
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ZELC_SUITES_EXE} --gtest_list_tests failed (${rc}):\n${listing}\n${errors}")
  endif()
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

# The measured seconds of this executable's suites ("<test> <seconds>" lines).
file(STRINGS "${ZELC_SUITES_COSTS}" cost_lines REGEX "^${ZELC_SUITES_TARGET}\\.")
foreach(line IN LISTS cost_lines)
  if(line MATCHES "^([^ ]+) +([0-9]+(\\.[0-9]+)?)$")
    set("cost_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
  endif()
endforeach()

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
  if(DEFINED "cost_${name}")
    string(APPEND out " COST ${cost_${name}}")
  endif()
  if(suite MATCHES "^DISABLED_|/DISABLED_")
    string(APPEND out " DISABLED TRUE")
  endif()
  string(APPEND out ")\n")
  list(APPEND names "${name}")
endforeach()
string(APPEND out "set([==[${ZELC_SUITES_TARGET}_TESTS]==] [==[${names}]==])\n")
file(WRITE "${ZELC_SUITES_OUT}" "${out}")
