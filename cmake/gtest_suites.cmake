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
include_guard(GLOBAL)

set(ZELC_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/gtest_suites_add.cmake)

function(zelc_gtest_suites target)
  cmake_parse_arguments(G "" "WORKING_DIRECTORY" "ENVIRONMENT;ENVIRONMENT_MODIFICATION" ${ARGN})
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites)
  # Bracket arguments keep semicolons and quotes of the values as they are.
  string(CONCAT content
    "if(EXISTS [==[$<TARGET_FILE:${target}>]==])\n"
    "  if(NOT EXISTS [==[${base}.cmake]==] OR\n"
    "     NOT [==[${base}.cmake]==] IS_NEWER_THAN [==[$<TARGET_FILE:${target}>]==] OR\n"
    "     NOT [==[${base}.cmake]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR\n"
    "     NOT [==[${base}.cmake]==] IS_NEWER_THAN [==[${ZELC_GTEST_SUITES_SCRIPT}]==])\n"
    "    set(ZELC_SUITES_TARGET [==[${target}]==])\n"
    "    set(ZELC_SUITES_EXE [==[$<TARGET_FILE:${target}>]==])\n"
    "    set(ZELC_SUITES_DIR [==[${G_WORKING_DIRECTORY}]==])\n"
    "    set(ZELC_SUITES_ENV [==[${G_ENVIRONMENT}]==])\n"
    "    set(ZELC_SUITES_ENVMOD [==[${G_ENVIRONMENT_MODIFICATION}]==])\n"
    "    set(ZELC_SUITES_OUT [==[${base}.cmake]==])\n"
    "    include([==[${ZELC_GTEST_SUITES_SCRIPT}]==])\n"
    "  endif()\n"
    "  include([==[${base}.cmake]==])\n"
    "else()\n"
    "  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\n"
    "endif()\n")
  file(GENERATE OUTPUT ${base}_include.cmake CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()
