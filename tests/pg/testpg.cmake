# Lets a module's GoogleTest executable use the PostgreSQL test cluster:
#
#   zelc_module(NAME zelc_foo DEPS ... TEST_DEPS zelc_testpg)
#   include(${CMAKE_SOURCE_DIR}/tests/pg/testpg.cmake)
#   zelc_pg_tests(zelc_foo_test)
#
# Every test discovered in the executable then requires the CTest fixture
# "zelc_pg", whose setup starts one cluster for the whole ctest run and whose
# cleanup stops it. Call it after zelc_module, in the same CMakeLists.txt.
include_guard(GLOBAL)

function(zelc_pg_tests target)
  # Tests are discovered when ctest runs, so the property is set by a script
  # that ctest includes right after the discovery script of the target.
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_pg_fixture.cmake)
  file(WRITE ${script}
"if(DEFINED ${target}_TESTS AND NOT \"\${${target}_TESTS}\" STREQUAL \"\")
  set_tests_properties(\${${target}_TESTS} PROPERTIES FIXTURES_REQUIRED zelc_pg)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
