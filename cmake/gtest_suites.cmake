# Registers a GoogleTest executable with CTest as one test per test suite:
#
#   zelc_gtest_suites(<target> WORKING_DIRECTORY <dir> [ENVIRONMENT <k=v>...]
#                     [ENVIRONMENT_MODIFICATION <op>...])
#
# Each CTest test runs the executable with --gtest_filter=<Suite>.* and is
# named "<target>.<Suite>" (suite names repeat across executables). A test
# process under the sanitizers costs 0.1-0.5 s to start and end (the loader,
# the sanitizer runtime, LeakSanitizer's pass at exit) and a suite's shared
# set-up runs once per process, so one process per suite instead of one per
# test case cuts most of that while the suites still run apart and in
# parallel. Suites are listed when ctest runs (like gtest_discover_tests'
# PRE_TEST mode), cached until the executable changes. After the listing,
# ${<target>_TESTS} holds the registered names, for scripts included later
# (tests/pg/testpg.cmake).
#
# Suites named in cmake/test_costs.txt get its seconds as their COST: a build
# folder that has no CTest times of its own yet (a fresh clone, as in CI) then
# starts the longest suites first instead of in the order of the tree, so that
# none starts near the end and runs alone after the others have finished.
# Later runs of the same folder use the times CTest records itself.
include_guard(GLOBAL)

set(ZELC_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/gtest_suites_add.cmake)
set(ZELC_GTEST_SUITES_COSTS ${CMAKE_CURRENT_LIST_DIR}/test_costs.txt)

# ctest reads the folders one after the other, so listing each program in its
# folder's script would list them one at a time (0.2-0.5 s each under the
# sanitizers, about 180 programs) before the first test starts. A script
# that ctest runs first instead lists every program whose listing is out of
# date, one per core (cmake/gtest_suites_list.sh), and the folders' scripts
# read those listings.
function(zelc_gtest_suites_listings)
  get_property(entries GLOBAL PROPERTY ZELC_GTEST_SUITES_LISTINGS)
  list(JOIN entries "\n" content)
  set(manifest ${CMAKE_BINARY_DIR}/gtest_suites_listings.txt)
  file(GENERATE OUTPUT ${manifest} CONTENT "${content}\n")
  set(script ${CMAKE_BINARY_DIR}/gtest_suites_listings.cmake)
  file(WRITE ${script}
       "set(ZELC_LISTINGS [==[${manifest}]==])\n"
       "set(ZELC_LIST_HELPER [==[${ZELC_GTEST_SUITES_LIST_SH}]==])\n"
       "include([==[${ZELC_GTEST_SUITES_LIST_ALL}]==])\n")
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
set(ZELC_GTEST_SUITES_LIST_SH ${CMAKE_CURRENT_LIST_DIR}/gtest_suites_list.sh)
set(ZELC_GTEST_SUITES_LIST_ALL ${CMAKE_CURRENT_LIST_DIR}/gtest_suites_list_all.cmake)
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zelc_gtest_suites_listings)

function(zelc_gtest_suites target)
  cmake_parse_arguments(G "" "WORKING_DIRECTORY" "ENVIRONMENT;ENVIRONMENT_MODIFICATION" ${ARGN})
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites)
  set_property(GLOBAL APPEND PROPERTY ZELC_GTEST_SUITES_LISTINGS
               "$<TARGET_FILE:${target}>\t${G_WORKING_DIRECTORY}\t${base}.list")
  # Bracket arguments keep semicolons and quotes of the values as they are.
  string(CONCAT content
    "if(EXISTS [==[$<TARGET_FILE:${target}>]==])\n"
    "  if(NOT EXISTS [==[${base}.cmake]==] OR\n"
    "     NOT [==[${base}.cmake]==] IS_NEWER_THAN [==[$<TARGET_FILE:${target}>]==] OR\n"
    "     NOT [==[${base}.cmake]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR\n"
    "     NOT [==[${base}.cmake]==] IS_NEWER_THAN [==[${ZELC_GTEST_SUITES_SCRIPT}]==] OR\n"
    "     NOT [==[${base}.cmake]==] IS_NEWER_THAN [==[${ZELC_GTEST_SUITES_COSTS}]==])\n"
    "    set(ZELC_SUITES_TARGET [==[${target}]==])\n"
    "    set(ZELC_SUITES_EXE [==[$<TARGET_FILE:${target}>]==])\n"
    "    set(ZELC_SUITES_DIR [==[${G_WORKING_DIRECTORY}]==])\n"
    "    set(ZELC_SUITES_ENV [==[${G_ENVIRONMENT}]==])\n"
    "    set(ZELC_SUITES_ENVMOD [==[${G_ENVIRONMENT_MODIFICATION}]==])\n"
    "    set(ZELC_SUITES_OUT [==[${base}.cmake]==])\n"
    "    set(ZELC_SUITES_COSTS [==[${ZELC_GTEST_SUITES_COSTS}]==])\n"
    "    set(ZELC_SUITES_LIST [==[${base}.list]==])\n"
    "    include([==[${ZELC_GTEST_SUITES_SCRIPT}]==])\n"
    "  endif()\n"
    "  include([==[${base}.cmake]==])\n"
    "else()\n"
    "  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\n"
    "endif()\n")
  file(GENERATE OUTPUT ${base}_include.cmake CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()
