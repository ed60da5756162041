# Run by ctest before it reads the test folders (gtest_suites.cmake): lists,
# one per core, every suite program whose listing is missing or older than
# the program, for the folders' scripts to read.
file(STRINGS "${ZELC_LISTINGS}" entries)
set(stale "")
foreach(entry IN LISTS entries)
  string(REPLACE "\t" ";" fields "${entry}")
  list(GET fields 0 exe)
  list(GET fields 2 out)
  if(EXISTS "${exe}" AND (NOT EXISTS "${out}" OR NOT "${out}" IS_NEWER_THAN "${exe}"))
    string(APPEND stale "${entry}\n")
  endif()
endforeach()
if(NOT stale STREQUAL "")
  file(WRITE "${ZELC_LISTINGS}.stale" "${stale}")
  execute_process(COMMAND sh "${ZELC_LIST_HELPER}" "${ZELC_LISTINGS}.stale")
endif()
