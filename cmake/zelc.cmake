# Build conventions shared by every module.

# The compilers and the linker run with glibc's malloc on transparent huge
# pages (where the kernel offers them on request): clang's and lld's heaps
# then take far fewer TLB misses, and a unit compiled in about a fifth less
# CPU, into the same object. The tests do not run with it.
set(ZELC_TOOL_ENV GLIBC_TUNABLES=glibc.malloc.hugetlb=1)
# The environment is set by env(1), not `cmake -E env`: cmake took 32-71 ms
# of CPU to start, env 6-9 ms, at each of the build's 900-odd compiles and links.
find_program(ZELC_ENV env)
if(ZELC_ENV)
  set(zelc_env ${ZELC_ENV})
else()
  set(zelc_env ${CMAKE_COMMAND} -E env)
endif()
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Relative paths in the cache key let a fresh clone elsewhere reuse it.
  set(CMAKE_CXX_COMPILER_LAUNCHER ${zelc_env} ${ZELC_TOOL_ENV}
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
else()
  set(CMAKE_CXX_COMPILER_LAUNCHER ${zelc_env} ${ZELC_TOOL_ENV})
endif()
set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
set(CMAKE_CXX_LINKER_LAUNCHER ${zelc_env} ${ZELC_TOOL_ENV})
set(CMAKE_C_LINKER_LAUNCHER ${CMAKE_CXX_LINKER_LAUNCHER})

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

add_compile_options(-Wall -Wextra -Wpedantic)
# Records are written with designated initializers that leave fields at their
# defaults on purpose; gcc 12 warns about every such field.
add_compile_options(-Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # gcc 12 reports std::string's own inlined copies at -O2 (its bugs 105329, 105651; fixed in 13).
  add_compile_options(-Wno-restrict -Wno-stringop-overflow)
  # Likewise its -O2 flow analysis inside std::string's move and the destructors of
  # aggregate-initialised tables of cases: out of bounds or maybe uninitialized.
  add_compile_options(-Wno-array-bounds -Wno-maybe-uninitialized)
endif()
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
  # One thread per link: a parallel build already runs a job per core, and
  # lld's own threads only added CPU (all programs linked at -j2 on two cores
  # took about a fifth less CPU so, into the same files).
  add_link_options(-Wl,--threads=1)
endif()

# Thin archives: a static library only names its object files instead of
# copying them, which saves writing every object twice.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
  # ar q already writes the symbol index; ranlib only wrote it again.
  set(CMAKE_${lang}_ARCHIVE_FINISH "")
endforeach()
# lld reads the symbols of every member itself and needs no index, so with it
# an archive is made by one light process, binutils' ar without the index,
# instead of three (CMake's removal, llvm-ar and llvm-ranlib, the last two
# spending 0.2 s of CPU each just to load LLVM).
find_program(ZELC_GNU_AR NAMES ar)
if(ZELC_LLD AND NOT ZELC_FUZZ AND ZELC_GNU_AR)
  foreach(lang C CXX)
    set(CMAKE_${lang}_CREATE_STATIC_LIBRARY "rm -f <TARGET> && ${ZELC_GNU_AR} qcST <TARGET> <LINK_FLAGS> <OBJECTS>")
  endforeach()
endif()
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

# ThreadSanitizer: a build of its own (scripts/test.sh uses build-tsan) of
# only the libraries that run threads of their own, with their tests. The
# other tests run no thread of the code they test, or only the ones these
# libraries start, and under TSan they would cost the whole tree's compile
# again. Every module is configured all the same, out of the default target;
# the test executables named here are the default target and the only tests
# CTest knows in that folder. -DZELC_TSAN_TESTS="a_test;b_test" builds and
# runs only those.
if(NOT DEFINED CACHE{ZELC_TSAN_TESTS})
  set(ZELC_TSAN_TESTS
      zelc_base_test            # Context's cancellation, Channel
      zelc_http_test            # event loops, handler threads, timers, the byte budget
      zelc_pkglogger_test       # the log file's rotation and compressor thread
      zelc_logger_test          # the burst limit's atomic counters, the process logger replaced
      quarnlib_tasks_test       # the task manager and its timers
      zelc_workflow_engine_test # the engine's event thread and its callers
      zelc_workflow_controller_test # events sent to the engine from threads of their own
      zelc_workflow_socket_test # the controller socket's I/O thread and workers
      zelc_quarnauth_store_test # the password checks, the session store's timer
      quarnrt_security_test     # the key fetcher thread of the token checks
      zelc_quarn_test           # the API's task pool
      zelc_ssolib_test          # the SSO library's initialisation in the background
      zelc_kaltoclient_test     # the managed-object client pool's reaper
      kaltolib_nuvk_test        # the lease's progress reporter
      zelc_dns_test             # lookups given up on while their threads run
      zelc_coordination_test    # the waits' asker thread
      zelc_filereplication_test # the replicator's watcher and rsync tasks
      zelc_upgrade_zor_test     # the upgrade executor's loop and its states' threads
      zelc_upgrade_zor_stateexecutors_test # the backup's database and file copies side by side
      zelc_zor_upgrade_transport_test # the SSH transport's receiver, heartbeat and send watcher
      zelc_network_test         # the network change notifications' tasks
      quarnrt_client_test       # the JSON-RPC client's reader and decoder thread per stream
      zelc_operatorctl_test     # the operator control's signal watcher, command runs and restarts
      zelc_depot_test           # the services manager's clearing tasks
      kaltolib_progress_test    # the transfer reader's relay thread
      kaltolib_xml_test         # the decoder's pool of large-stack threads
      zelc_workflow_statedb_test # the file store's syncs in the background
      zelc_dbreplication_test   # the base backup's progress watcher
      lib_fennix_test           # the thread pool and the delayed-call thread
      lib_vdb_test              # scripts' work queues on fennix's thread pool
      zelc_operator_test        # the service's start-up: its servers, the auth thread, the upgrade's preparation
      zelc_zor_upgrade_test     # the upgrade controller's watcher and the store's opening
      zelc_upgradeprecheck_test # the prechecks run side by side
      zelc_updateprovider_test  # the reboot markings' workers
      zelc_quarnimpl_deployment_test # the deployment tasks' pool
      zelc_zelctask_test        # the report tasks' pool
  )
endif()
if(ZELC_TSAN)
  if(ZELC_SANITIZE)
    message(FATAL_ERROR "ZELC_TSAN and ZELC_SANITIZE exclude each other: build them in two folders")
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZELC_TSAN needs clang (for example -DCMAKE_CXX_COMPILER=clang++-19)")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # -O1, as clang's TSan documentation advises: unoptimised, its check at
  # every load and store slows the tests far more.
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1" CACHE STRING "" FORCE)
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1" CACHE STRING "" FORCE)
  add_library(zelc_tsan_options OBJECT ${CMAKE_SOURCE_DIR}/tests/tsan/options.cpp)
  set_target_properties(zelc_tsan_options PROPERTIES UNITY_BUILD OFF)
  find_program(ZELC_LLVM_SYMBOLIZER NAMES llvm-symbolizer-19 llvm-symbolizer)
  if(ZELC_LLVM_SYMBOLIZER)
    target_compile_definitions(zelc_tsan_options PRIVATE ZELC_TSAN_SYMBOLIZER="${ZELC_LLVM_SYMBOLIZER}")
  endif()
endif()

# Whether a module's test executable is built and registered with CTest.
function(_zelc_test_wanted target out)
  if(NOT ZELC_TSAN OR target IN_LIST ZELC_TSAN_TESTS)
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()

# Called once after every module is added: the TSan build's default target.
function(zelc_tsan_target)
  if(NOT ZELC_TSAN)
    return()
  endif()
  add_custom_target(zelc_tsan_tests ALL)
  foreach(t IN LISTS ZELC_TSAN_TESTS)
    if(NOT TARGET ${t})
      message(FATAL_ERROR "ZELC_TSAN_TESTS names ${t}, which is no test executable")
    endif()
    add_dependencies(zelc_tsan_tests ${t})
  endforeach()
  # The precompiled headers are built for the users that need them.
  foreach(kind LIB TEST)
    get_property(tiers GLOBAL PROPERTY ZELC_PCH_TIERS_${kind})
    if(tiers)
      set_target_properties(${tiers} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endforeach()
endfunction()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)
include(${CMAKE_CURRENT_LIST_DIR}/gtest_suites.cmake)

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
    if(ZELC_TSAN)
      add_subdirectory(${d} ${CMAKE_BINARY_DIR}/${rel} EXCLUDE_FROM_ALL)
    else()
      add_subdirectory(${d} ${CMAKE_BINARY_DIR}/${rel})
    endif()
  endforeach()
endfunction()

# zelc_module(NAME lib DEPS a b ... [TEST_DEPS x y ...] [EXCLUDE ...] [UNITY_ALONE ...])
# One static library from the folder's *.cpp (tests excluded) and, when the
# folder has *_test.cpp files, one GoogleTest executable "<lib>_test"
# registered with CTest, one CTest test per test suite (cmake/gtest_suites.cmake);
# with TESTS_PER_CASE, one per test case, for tests that cannot share a process.
# Files named under UNITY_ALONE stay out of the unity batches (their file-local
# names clash with another file's).
function(zelc_module)
  cmake_parse_arguments(M "TESTS_PER_CASE" "NAME" "DEPS;TEST_DEPS;EXCLUDE;UNITY_ALONE" ${ARGN})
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
    set_property(GLOBAL APPEND PROPERTY ZELC_PCH_USERS_LIB ${M_NAME})
    target_include_directories(${M_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
  else()
    add_library(${M_NAME} INTERFACE)
    target_include_directories(${M_NAME} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${M_NAME} INTERFACE ${M_DEPS})
  endif()
  _zelc_test_wanted(${M_NAME}_test wanted)
  if(ZELC_TESTS AND tests AND NOT wanted)
    # Still declared, for the folder's own settings of it, but neither
    # built nor run.
    add_executable(${M_NAME}_test EXCLUDE_FROM_ALL ${tests})
    target_link_libraries(${M_NAME}_test PRIVATE ${M_NAME} ${M_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
  elseif(ZELC_TESTS AND tests)
    add_executable(${M_NAME}_test ${tests})
    set_property(GLOBAL APPEND PROPERTY ZELC_PCH_USERS_TEST ${M_NAME}_test)
    target_link_libraries(${M_NAME}_test PRIVATE ${M_NAME} ${M_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    if(ZELC_TSAN)
      target_link_libraries(${M_NAME}_test PRIVATE zelc_tsan_options)
    endif()
    if(M_TESTS_PER_CASE)
      gtest_discover_tests(${M_NAME}_test DISCOVERY_MODE PRE_TEST
                           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                           PROPERTIES ENVIRONMENT "ZELC_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                                      ENVIRONMENT_MODIFICATION "ZELC_BINARY_DIR=set:${CMAKE_BINARY_DIR}")
    else()
      zelc_gtest_suites(${M_NAME}_test WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                        ENVIRONMENT "ZELC_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                        ENVIRONMENT_MODIFICATION "ZELC_BINARY_DIR=set:${CMAKE_BINARY_DIR}")
    endif()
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
pkg_check_modules(ldap REQUIRED IMPORTED_TARGET GLOBAL ldap)
find_package(Boost 1.74 REQUIRED COMPONENTS system regex)
find_package(nlohmann_json 3 REQUIRED)
find_package(benchmark QUIET)
# Python runs the code generators (standard library only), found once for the
# whole tree. The system's interpreter first: a version manager's shim first
# on the PATH costs seconds at every start under load, at each generator run
# and at each of the runs the search itself makes.
find_program(ZELC_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT ZELC_PYTHON3)
  find_program(ZELC_PYTHON3 python3 REQUIRED)
endif()
# The generators' commands name Python3::Interpreter: an imported target of
# the interpreter found above, not FindPython3, whose search ran the
# interpreter again and again (2.8 s of a 21 s configure).
if(NOT TARGET Python3::Interpreter)
  add_executable(Python3::Interpreter IMPORTED GLOBAL)
  set_target_properties(Python3::Interpreter PROPERTIES IMPORTED_LOCATION ${ZELC_PYTHON3})
endif()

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

# Precompiled headers. Each library and each test executable reuses one of a
# few shared headers (REUSE_FROM): the standard library, GoogleTest for the
# tests, and the project's most included headers, chiefly the generated
# managed-object records, the costliest single header of the tree (a sixth of
# the header time of the heaviest library batch). A target gets the richest header whose libraries
# it already links, so no file sees headers of a library it does not use;
# files include what they use all the same (ZELC_PCH=OFF checks that).
#
# Each header is built once and must see the same flags as its users: the
# headers are declared here, after the build-wide options, and link only the
# libraries whose headers they hold. A user may define more macros than its
# header was built with (clang accepts that); none of the headers below reads
# them. Under gcc only the tests' first header is used, as before: the wider
# headers were measured with clang, which reads their declarations on demand.
option(ZELC_PCH "Precompile the headers the libraries and tests share" ON)

# zelc_pch(NAME <target> [TESTS] [INSTANTIATE] NEEDS <libs...> [INCLUDED <regex>] [LINKS <libs...>]
#          HEADERS <headers...>)
# Declares one shared header. Its users are the libraries (or, with TESTS,
# the test executables) that link every library in NEEDS and, with INCLUDED,
# one of whose files includes a header matching the regex, directly or
# through the project's headers; of several such headers of a kind the one
# declared last is used, so a later header names at least the libraries of
# each earlier one it should win over. INCLUDED is for headers that define
# inline variables with a constructor: clang emits those in every file that
# sees them, so a file that did not include them would compile more.
# INSTANTIATE instantiates, once in the header, the templates that the
# header's own inline functions use; without it every file that uses the
# header instantiates them again at its end, whether it calls them or not (an
# empty file with the quarnrt header took 3.4 s, 0.4 s with them instantiated).
# LINKS are libraries every user of the header then links: those that define
# what the header declares extern.
function(zelc_pch)
  cmake_parse_arguments(P "TESTS;INSTANTIATE" "NAME;INCLUDED" "NEEDS;LINKS;HEADERS" ${ARGN})
  set(src ${CMAKE_BINARY_DIR}/${P_NAME}.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// The translation unit that builds the precompiled header ${P_NAME}.\n")
  endif()
  add_library(${P_NAME} OBJECT ${src})
  # Instantiated in the header, the templates are the same functions: a whole
  # build's objects define and reference the same symbols with and without
  # it, and functions differ only where clang gives a call inside a noexcept
  # function a landing pad to std::terminate because it does not yet know
  # that the callee cannot throw (and in stack layout and label numbers). For
  # the libraries' headers with the generated records but without quarnrt and
  # the standard-only one it did not pay (measured), so they go without.
  set_target_properties(${P_NAME} PROPERTIES UNITY_BUILD OFF PCH_INSTANTIATE_TEMPLATES ${P_INSTANTIATE})
  target_link_libraries(${P_NAME} PRIVATE ${P_NEEDS})
  if(P_TESTS)
    target_link_libraries(${P_NAME} PRIVATE GTest::gmock GTest::gtest nlohmann_json::nlohmann_json)
    set_property(GLOBAL APPEND PROPERTY ZELC_PCH_TIERS_TEST ${P_NAME})
  else()
    set_property(GLOBAL APPEND PROPERTY ZELC_PCH_TIERS_LIB ${P_NAME})
  endif()
  set_property(TARGET ${P_NAME} PROPERTY ZELC_PCH_NEEDS ${P_NEEDS})
  set_property(TARGET ${P_NAME} PROPERTY ZELC_PCH_INCLUDED "${P_INCLUDED}")
  set_property(TARGET ${P_NAME} PROPERTY ZELC_PCH_LINKS "${P_LINKS}")
  target_precompile_headers(${P_NAME} PRIVATE ${P_HEADERS})
endfunction()

# The project headers a file includes, as written and as found from the
# file's folder or the source root ("-" where neither has it), read once per
# file: each precompiled header with an INCLUDED regex asks again.
function(_zelc_file_includes file out_names out_paths)
  get_property(known GLOBAL PROPERTY "ZELC_INCN_${file}" SET)
  if(known)
    get_property(n GLOBAL PROPERTY "ZELC_INCN_${file}")
    get_property(p GLOBAL PROPERTY "ZELC_INCP_${file}")
    set(${out_names} "${n}" PARENT_SCOPE)
    set(${out_paths} "${p}" PARENT_SCOPE)
    return()
  endif()
  set(n)
  set(p)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  get_filename_component(dir ${file} DIRECTORY)
  foreach(l IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" h "${l}")
    set(found "-")
    foreach(d ${dir} ${CMAKE_SOURCE_DIR})
      if(EXISTS ${d}/${h} AND NOT IS_DIRECTORY ${d}/${h})
        set(found ${d}/${h})
        break()
      endif()
    endforeach()
    list(APPEND n "${h}")
    list(APPEND p "${found}")
  endforeach()
  set_property(GLOBAL PROPERTY "ZELC_INCN_${file}" "${n}")
  set_property(GLOBAL PROPERTY "ZELC_INCP_${file}" "${p}")
  set(${out_names} "${n}" PARENT_SCOPE)
  set(${out_paths} "${p}" PARENT_SCOPE)
endfunction()

# Whether a file includes a header matching a regex, directly or through the
# project's own headers (found from the file's folder or the source root).
function(_zelc_includes file regex out)
  set(key "ZELC_PCH_INC_${regex}_${file}")
  get_property(known GLOBAL PROPERTY "${key}" SET)
  if(known)
    get_property(r GLOBAL PROPERTY "${key}")
    set(${out} ${r} PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL PROPERTY "${key}" OFF)
  set(r OFF)
  _zelc_file_includes(${file} names paths)
  foreach(h f IN ZIP_LISTS names paths)
    if(h MATCHES "${regex}")
      set(r ON)
      break()
    endif()
    if(NOT f STREQUAL "-")
      _zelc_includes(${f} "${regex}" sub)
      if(sub)
        set(r ON)
        break()
      endif()
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY "${key}" ${r})
  set(${out} ${r} PARENT_SCOPE)
endfunction()

# Which of the libraries the precompiled headers need a library passes on to
# its users, directly or through other libraries, kept once per library.
# (Merging each of the 400 targets' whole link closure took 5 s of the
# configure, asking per header and library 4 s: a header only asks whether
# a target links the few libraries it needs.)
function(_zelc_lib_needs lib needs out)
  get_property(known GLOBAL PROPERTY "ZELC_RNEEDS_${lib}" SET)
  if(known)
    get_property(r GLOBAL PROPERTY "ZELC_RNEEDS_${lib}")
    set(${out} "${r}" PARENT_SCOPE)
    return()
  endif()
  # Empty while it is walked, so that a cycle of libraries ends.
  set_property(GLOBAL PROPERTY "ZELC_RNEEDS_${lib}" "")
  get_target_property(links ${lib} INTERFACE_LINK_LIBRARIES)
  _zelc_links_needs("${links}" "${needs}" r)
  set_property(GLOBAL PROPERTY "ZELC_RNEEDS_${lib}" "${r}")
  set(${out} "${r}" PARENT_SCOPE)
endfunction()

# Which of the needed libraries a list of links reaches.
function(_zelc_links_needs links needs out)
  set(r)
  foreach(l IN LISTS links)
    if(TARGET ${l})
      if(l IN_LIST needs)
        list(APPEND r ${l})
      endif()
      _zelc_lib_needs(${l} "${needs}" sub)
      list(APPEND r ${sub})
    endif()
  endforeach()
  if(r)
    list(REMOVE_DUPLICATES r)
  endif()
  set(${out} "${r}" PARENT_SCOPE)
endfunction()

# Called once after every module is added: gives each library and test
# executable its precompiled header.
function(zelc_apply_pch)
  foreach(kind LIB TEST)
    get_property(tiers GLOBAL PROPERTY ZELC_PCH_TIERS_${kind})
    get_property(users GLOBAL PROPERTY ZELC_PCH_USERS_${kind})
    if(NOT tiers)
      continue()
    endif()
    set(all_needs)
    foreach(p IN LISTS tiers)
      get_target_property(needs ${p} ZELC_PCH_NEEDS)
      if(needs)
        list(APPEND all_needs ${needs})
      endif()
    endforeach()
    foreach(t IN LISTS users)
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(links ${t} INTERFACE_LINK_LIBRARIES)
      else()
        get_target_property(links ${t} LINK_LIBRARIES)
      endif()
      _zelc_links_needs("${links}" "${all_needs}" reached)
      set(best "")
      foreach(p IN LISTS tiers)
        get_target_property(needs ${p} ZELC_PCH_NEEDS)
        if(NOT needs)
          set(needs)
        endif()
        set(ok ON)
        foreach(n IN LISTS needs)
          if(NOT n IN_LIST reached)
            set(ok OFF)
            break()
          endif()
        endforeach()
        get_target_property(included ${p} ZELC_PCH_INCLUDED)
        if(ok AND included)
          set(ok OFF)
          get_target_property(srcs ${t} SOURCES)
          get_target_property(dir ${t} SOURCE_DIR)
          foreach(f IN LISTS srcs)
            if(NOT IS_ABSOLUTE ${f})
              set(f ${dir}/${f})
            endif()
            if(EXISTS ${f})
              _zelc_includes(${f} "${included}" ok)
              if(ok)
                break()
              endif()
            endif()
          endforeach()
        endif()
        if(ok)
          set(best ${p})
        endif()
      endforeach()
      if(best)
        target_precompile_headers(${t} REUSE_FROM ${best})
        get_target_property(links ${best} ZELC_PCH_LINKS)
        if(links)
          target_link_libraries(${t} PRIVATE ${links})
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()

if(ZELC_PCH)
  if(ZELC_TESTS)
    # The tests' first header: GoogleTest, nlohmann's JSON and the standard
    # headers nearly every test includes (parsing GoogleTest alone was a
    # sizeable part of each test file's compile time).
    zelc_pch(NAME zelc_test_pch TESTS INSTANTIATE NEEDS HEADERS
      <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp>
      <algorithm> <atomic> <chrono> <cstdint> <filesystem> <fstream> <functional> <map> <memory>
      <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <utility> <vector>)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(zelc_pch_std
      <algorithm> <any> <array> <atomic> <chrono> <concepts> <condition_variable> <cstddef> <cstdint>
      <deque> <expected> <filesystem> <fstream> <functional> <initializer_list> <map> <memory> <mutex>
      <optional> <set> <source_location> <span> <sstream> <stop_token> <string> <string_view> <thread>
      <type_traits> <typeinfo> <unordered_map> <utility> <variant> <vector>)
    set(zelc_pch_src ${CMAKE_SOURCE_DIR})
    # Not <fmt/format.h>: its formatters for standard types would change
    # which formatter a file that includes only <fmt/core.h> uses.
    set(zelc_pch_base <fmt/core.h> ${zelc_pch_src}/base/error.h ${zelc_pch_src}/base/result.h ${zelc_pch_src}/base/context.h
      ${zelc_pch_src}/base/channel.h)
    # nlohmann's JSON through base/json/json.h: its value type, parser and
    # writer are compiled once in zelc_json, which every user of these
    # headers links (LINKS), instead of again in each file that uses them.
    set(zelc_pch_json ${zelc_pch_src}/base/json/json.h)
    set(zelc_pch_quarn ${zelc_pch_json} ${zelc_pch_src}/quarnrt/log/logger.h ${zelc_pch_src}/quarnrt/l10n/error.h
      ${zelc_pch_src}/quarnrt/data/data_value.h ${zelc_pch_src}/quarnrt/data/data_definition.h ${zelc_pch_src}/quarnrt/bindings/uri.h
      ${zelc_pch_src}/quarnrt/bindings/native.h ${zelc_pch_src}/quarnrt/bindings/binding_type.h
      ${zelc_pch_src}/quarnrt/bindings/type_converter.h ${zelc_pch_src}/quarnrt/bindings/localizable_message.h
      ${zelc_pch_src}/quarnrt/core/execution_context.h ${zelc_pch_src}/quarnrt/core/method.h)
    # The generated records, included by a quarter of the library files; their
    # enumeration values are inline variables with a constructor, so only
    # targets whose files include them get them (mo_gen.h includes them too).
    set(zelc_pch_kalto_inc "kaltolib/zyvo25/(types/types(_gen)?|mo/mo_gen)\\.h$")
    set(zelc_pch_kalto ${zelc_pch_src}/kaltolib/zyvo25/xml/name.h ${zelc_pch_src}/kaltolib/zyvo25/xml/type.h
      ${CMAKE_BINARY_DIR}/gen/kaltolib/zyvo25/types/types_gen.h)
    # The SOAP client with its progress, cookie and decoder headers: the
    # costliest header left outside these, parsed by 108 units (all but three
    # of those given the records), which compiled a tenth faster with it here.
    # Only targets one of whose files includes it get it; the records come
    # with it.
    set(zelc_pch_soap_inc "kaltolib/zyvo25/soap/client\\.h$")
    set(zelc_pch_soap ${zelc_pch_kalto} ${zelc_pch_src}/kaltolib/zyvo25/soap/client.h)
    set(zelc_pch_base_needs zelc_base PkgConfig::fmt)
    zelc_pch(NAME zelc_lib_pch NEEDS HEADERS ${zelc_pch_std})
    zelc_pch(NAME zelc_lib_base_pch INSTANTIATE NEEDS ${zelc_pch_base_needs} HEADERS ${zelc_pch_std} ${zelc_pch_base})
    zelc_pch(NAME zelc_lib_quarn_pch INSTANTIATE NEEDS ${zelc_pch_base_needs} quarnrt_core LINKS zelc_json HEADERS ${zelc_pch_std} ${zelc_pch_base} ${zelc_pch_quarn})
    zelc_pch(NAME zelc_lib_kalto_pch NEEDS ${zelc_pch_base_needs} kaltolib_types INCLUDED ${zelc_pch_kalto_inc} HEADERS ${zelc_pch_std} ${zelc_pch_base} ${zelc_pch_kalto})
    zelc_pch(NAME zelc_lib_kalto_soap_pch NEEDS ${zelc_pch_base_needs} kaltolib_types kaltolib_soap
             INCLUDED ${zelc_pch_soap_inc} HEADERS ${zelc_pch_std} ${zelc_pch_base} ${zelc_pch_soap})
    # Every user of the quarnrt and records header also included the SOAP
    # client, so this one holds it too (one header fewer to build). It holds
    # the quarnrt headers, so it instantiates their templates like the
    # quarnrt header (an empty file: 2.1-2.6 s without, 0.2 s with).
    zelc_pch(NAME zelc_lib_kalto_quarn_pch INSTANTIATE NEEDS ${zelc_pch_base_needs} quarnrt_core kaltolib_types kaltolib_soap
             INCLUDED ${zelc_pch_soap_inc} LINKS zelc_json
             HEADERS ${zelc_pch_std} ${zelc_pch_base} ${zelc_pch_quarn} ${zelc_pch_soap})
    if(ZELC_TESTS)
      set(zelc_pch_gtest <gmock/gmock.h> <gtest/gtest.h> ${zelc_pch_json})
      zelc_pch(NAME zelc_test_base_pch TESTS INSTANTIATE NEEDS ${zelc_pch_base_needs} LINKS zelc_json HEADERS ${zelc_pch_gtest} ${zelc_pch_std} ${zelc_pch_base})
      zelc_pch(NAME zelc_test_quarn_pch TESTS INSTANTIATE NEEDS ${zelc_pch_base_needs} quarnrt_core LINKS zelc_json HEADERS ${zelc_pch_gtest} ${zelc_pch_std} ${zelc_pch_base} ${zelc_pch_quarn})
      zelc_pch(NAME zelc_test_kalto_pch TESTS INSTANTIATE NEEDS ${zelc_pch_base_needs} kaltolib_types INCLUDED ${zelc_pch_kalto_inc}
               LINKS zelc_json
               HEADERS ${zelc_pch_gtest} ${zelc_pch_std} ${zelc_pch_base} ${zelc_pch_kalto})
      zelc_pch(NAME zelc_test_kalto_soap_pch TESTS INSTANTIATE NEEDS ${zelc_pch_base_needs} kaltolib_types kaltolib_soap
               INCLUDED ${zelc_pch_soap_inc} LINKS zelc_json
               HEADERS ${zelc_pch_gtest} ${zelc_pch_std} ${zelc_pch_base} ${zelc_pch_soap})
      zelc_pch(NAME zelc_test_kalto_quarn_pch TESTS INSTANTIATE NEEDS ${zelc_pch_base_needs} quarnrt_core kaltolib_types kaltolib_soap
               INCLUDED ${zelc_pch_soap_inc} LINKS zelc_json
               HEADERS ${zelc_pch_gtest} ${zelc_pch_std} ${zelc_pch_base} ${zelc_pch_quarn} ${zelc_pch_soap})
    endif()
  endif()
endif()
