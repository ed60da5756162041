# Build conventions shared by every module.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Relative paths in the cache key let a fresh clone elsewhere reuse it.
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

add_compile_options(-Wall -Wextra -Wpedantic)
# Records are written with designated initializers that leave fields at their
# defaults on purpose; gcc 12 warns about every such field.
add_compile_options(-Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 calls its own deprecated std::get_temporary_buffer inside
  # std::stable_sort, and clang reports that at every caller.
  add_compile_options(-Wno-deprecated-declarations)
  # Without the headers' times in it, the tests' precompiled header is the same
  # file in every fresh clone, so ccache can reuse what was compiled with it.
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
endif()

# Each module's files compiled in batches: the headers they share (the
# standard library, Asio, nlohmann, fmt) are parsed and their templates
# instantiated once per batch instead of once per file. About twice as fast
# on a cold build; ZELC_UNITY=OFF compiles file by file.
option(ZELC_UNITY "Compile each module's files in batches (unity build)" ON)
set(CMAKE_UNITY_BUILD ${ZELC_UNITY})
set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)

# lld links the sanitizer executables about three times as fast as ld.bfd.
find_program(ZELC_LLD ld.lld)
if(ZELC_LLD AND NOT ZELC_FUZZ)
  add_link_options(-fuse-ld=lld)
endif()

# Thin archives: a static library only names its object files instead of
# copying them, which saves writing every object twice.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()
if(ZELC_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Position-dependent executables: each test program links most of the tree,
  # and under the sanitizers its dynamic relocations alone were a third of its
  # size (gigabytes per build, and link time).
  add_link_options($<$<LINK_LANGUAGE:CXX>:-no-pie>)
  # UBSan's null and alignment checks are left out: they were about a third of
  # each file's compile time and half its object size, AddressSanitizer still
  # reports every null dereference, and x86-64 loads do not fault on
  # alignment.
  add_compile_options(-fno-sanitize=null,alignment)
  # Unoptimised: every check stays, and the sanitizer build compiles in about
  # half the time of -O1 (-Og saves a little less). Tests wait for events, not
  # for times, so they do not need the speed.
  set(ZELC_SANITIZE_OPT "-O0" CACHE STRING "Optimisation level of the sanitizer build")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "${ZELC_SANITIZE_OPT} -g1" CACHE STRING "" FORCE)
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)

# zelc_discover_modules(root...): add every directory below the roots that
# holds a CMakeLists.txt.
# Benchmark programs (folders named "bench") run no test; the test script
# leaves them out of its sanitizer build, where they are only compile time.
option(ZELC_BENCH "Build the benchmark programs" ON)

function(zelc_discover_modules)
  set(dirs)
  foreach(root IN LISTS ARGN)
    if(EXISTS ${CMAKE_SOURCE_DIR}/${root})
      file(GLOB_RECURSE lists CONFIGURE_DEPENDS
           ${CMAKE_SOURCE_DIR}/${root}/CMakeLists.txt)
      foreach(f IN LISTS lists)
        get_filename_component(d ${f} DIRECTORY)
        list(APPEND dirs ${d})
      endforeach()
    endif()
  endforeach()
  list(SORT dirs)
  foreach(d IN LISTS dirs)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${d})
    if(NOT ZELC_BENCH AND "/${rel}/" MATCHES "/bench/")
      continue()
    endif()
    add_subdirectory(${d} ${CMAKE_BINARY_DIR}/${rel})
  endforeach()
endfunction()

# zelc_module(NAME lib DEPS a b ... [TEST_DEPS x y ...] [EXCLUDE ...] [UNITY_ALONE ...])
# One static library from the folder's *.cpp (tests excluded) and, when the
# folder has *_test.cpp files, one GoogleTest executable "<lib>_test"
# registered with CTest. Files named under UNITY_ALONE stay out of the unity
# batches (their file-local names clash with another file's).
function(zelc_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;TEST_DEPS;EXCLUDE;UNITY_ALONE" ${ARGN})
  foreach(x IN LISTS M_UNITY_ALONE)
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${x} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(REMOVE_ITEM srcs ${tests} "")
  foreach(x IN LISTS M_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  if(srcs)
    add_library(${M_NAME} STATIC ${srcs})
    target_include_directories(${M_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
  else()
    add_library(${M_NAME} INTERFACE)
    target_include_directories(${M_NAME} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${M_NAME} INTERFACE ${M_DEPS})
  endif()
  if(ZELC_TESTS AND tests)
    add_executable(${M_NAME}_test ${tests})
    if(TARGET zelc_test_pch)
      target_precompile_headers(${M_NAME}_test REUSE_FROM zelc_test_pch)
    endif()
    target_link_libraries(${M_NAME}_test PRIVATE ${M_NAME} ${M_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${M_NAME}_test DISCOVERY_MODE PRE_TEST
                         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                         PROPERTIES ENVIRONMENT "ZELC_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                                    ENVIRONMENT_MODIFICATION "ZELC_BINARY_DIR=set:${CMAKE_BINARY_DIR}")
  endif()
endfunction()

# Third-party libraries, found once for the whole tree. Modules link the
# targets below and nothing else of these packages.
pkg_check_modules(fmt REQUIRED IMPORTED_TARGET GLOBAL fmt)
pkg_check_modules(spdlog REQUIRED IMPORTED_TARGET GLOBAL spdlog)
pkg_check_modules(yamlcpp REQUIRED IMPORTED_TARGET GLOBAL yaml-cpp)
pkg_check_modules(libxml2 REQUIRED IMPORTED_TARGET GLOBAL libxml-2.0)
pkg_check_modules(xmlsec1 IMPORTED_TARGET GLOBAL xmlsec1-openssl)
pkg_check_modules(libcurl REQUIRED IMPORTED_TARGET GLOBAL libcurl)
pkg_check_modules(openssl REQUIRED IMPORTED_TARGET GLOBAL openssl)
pkg_check_modules(libpq REQUIRED IMPORTED_TARGET GLOBAL libpq)
pkg_check_modules(odbc REQUIRED IMPORTED_TARGET GLOBAL odbc)
pkg_check_modules(re2 REQUIRED IMPORTED_TARGET GLOBAL re2)
# re2's package adds -pthread to the compile flags too; glibc needs it only
# when linking. Left in, every target using re2 defined _REENTRANT and could
# not use the tests' precompiled header, which is built without it.
get_target_property(re2_copts PkgConfig::re2 INTERFACE_COMPILE_OPTIONS)
if(re2_copts)
  list(REMOVE_ITEM re2_copts -pthread)
  set_target_properties(PkgConfig::re2 PROPERTIES INTERFACE_COMPILE_OPTIONS "${re2_copts}")
endif()
pkg_check_modules(zlib REQUIRED IMPORTED_TARGET GLOBAL zlib)
pkg_check_modules(libarchive REQUIRED IMPORTED_TARGET GLOBAL libarchive)
pkg_check_modules(uuid REQUIRED IMPORTED_TARGET GLOBAL uuid)
pkg_check_modules(icuuc REQUIRED IMPORTED_TARGET GLOBAL icu-uc)
pkg_check_modules(jwt IMPORTED_TARGET GLOBAL libjwt)
find_package(Boost 1.74 REQUIRED COMPONENTS system regex)
find_package(nlohmann_json 3 REQUIRED)
find_package(benchmark QUIET)

# Fuzz targets (libFuzzer, clang only; scripts/fuzz.sh builds and runs them).
# With -DZELC_FUZZ=ON every translation unit gets the coverage hooks, and
#   zelc_fuzz(NAME <target> SOURCES a_fuzz.cc ... DEPS <libs> CORPUS <dir> [ARGS ...])
# adds an executable linked with libFuzzer and lists it, its seed corpus (a
# folder below the calling CMakeLists.txt) and its extra libFuzzer flags in
# <build>/fuzz-targets.tsv. Without ZELC_FUZZ the call does nothing.
option(ZELC_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
if(ZELC_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZELC_FUZZ needs clang (for example -DCMAKE_CXX_COMPILER=clang++-19)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

function(zelc_fuzz)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;DEPS;ARGS" ${ARGN})
  if(NOT ZELC_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_DEPS})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set(corpus "")
  if(F_CORPUS)
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${F_CORPUS})
  endif()
  list(JOIN F_ARGS " " args)
  set_property(GLOBAL APPEND PROPERTY ZELC_FUZZ_LINES
               "${F_NAME}\t$<TARGET_FILE:${F_NAME}>\t${corpus}\t${args}\n")
endfunction()

# Called once after every module is added.
function(zelc_write_fuzz_manifest)
  if(ZELC_FUZZ)
    get_property(lines GLOBAL PROPERTY ZELC_FUZZ_LINES)
    list(JOIN lines "" content)
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.tsv CONTENT "${content}")
  endif()
endfunction()

# One precompiled header for every test executable: GoogleTest and the
# standard headers that nearly every test includes. Parsing GoogleTest alone
# was a sizeable part of each test file's compile time. Built once and reused
# by all tests, so it must see the same flags as they do: it is declared here,
# after the build-wide options.
option(ZELC_PCH "Precompile the headers the tests share" ON)
if(ZELC_TESTS AND ZELC_PCH)
  set(pch_src ${CMAKE_BINARY_DIR}/zelc_test_pch.cpp)
  if(NOT EXISTS ${pch_src})
    file(WRITE ${pch_src} "// The translation unit that builds the tests' precompiled header.\n")
  endif()
  add_library(zelc_test_pch OBJECT ${pch_src})
  target_link_libraries(zelc_test_pch PRIVATE GTest::gmock GTest::gtest nlohmann_json::nlohmann_json)
  target_precompile_headers(zelc_test_pch PRIVATE
    <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp>
    <algorithm> <atomic> <chrono> <cstdint> <filesystem> <fstream> <functional> <map> <memory>
    <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <utility> <vector>)
endif()
