#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and the threaded libraries' tests with
# ThreadSanitizer, and runs every test of both builds through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${ZELC_BUILD_DIR:-$ROOT/build}
TSAN_BUILD=${ZELC_TSAN_BUILD_DIR:-$ROOT/build-tsan}

./scripts/deps.sh

# The compiler: ZELC_CXX (or CMAKE_CXX_COMPILER, and ZELC_CC or
# CMAKE_C_COMPILER) if set, else CXX/CC as CMake reads them, else clang 19 when
# it is installed (it compiles the sanitizer build in about half the CPU time
# of gcc 12), else the system's default. A build folder that is already
# configured keeps its compiler unless one is named.
compiler=()
cxx=${ZELC_CXX:-${CMAKE_CXX_COMPILER:-}}
cc=${ZELC_CC:-${CMAKE_C_COMPILER:-}}
if [[ -n $cxx ]]; then
  compiler=(-DCMAKE_CXX_COMPILER="$cxx")
  if [[ -n $cc ]]; then compiler+=(-DCMAKE_C_COMPILER="$cc"); fi
elif [[ -z ${CXX:-} && ! -f $BUILD/CMakeCache.txt ]] && command -v clang++-19 >/dev/null &&
  command -v clang-19 >/dev/null; then
  compiler=(-DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19)
fi

JOBS=$(nproc)
t0=$(date +%s)
cmake -S "$ROOT" -B "$BUILD" -G Ninja "${compiler[@]}" -DZELC_SANITIZE=ON -DZELC_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$BUILD" -j "$JOBS"
# ThreadSanitizer excludes the other sanitizers, so its build has a folder of
# its own; it builds only the test programs of the libraries that run threads
# of their own (ZELC_TSAN_TESTS in cmake/zelc.cmake), with clang.
tsan_cxx=${ZELC_TSAN_CXX:-clang++-19}
tsan_cc=${ZELC_TSAN_CC:-clang-19}
if ! command -v "$tsan_cxx" >/dev/null || ! command -v "$tsan_cc" >/dev/null; then
  echo "test.sh: the ThreadSanitizer build needs clang ($tsan_cxx, $tsan_cc; scripts/deps.sh installs clang 19)" >&2
  exit 1
fi
tt0=$(date +%s)
cmake -S "$ROOT" -B "$TSAN_BUILD" -G Ninja -DCMAKE_CXX_COMPILER="$tsan_cxx" -DCMAKE_C_COMPILER="$tsan_cc" \
  -DZELC_TSAN=ON -DZELC_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$TSAN_BUILD" -j "$JOBS"
t1=$(date +%s)
# CPU time of everything this script ran so far (the build, mostly); `times`
# must run in this shell, a subshell would see only its own children.
times >"$BUILD/.cpu-times"
read -r cu cs < <(tr '\n' ' ' <"$BUILD/.cpu-times" | sed -E 's/([0-9]+)m([0-9.]+)s/\1 \2/g' |
  awk '{ printf "%.1f %.1f\n", $5 * 60 + $6, $7 * 60 + $8 }')
# shellcheck source=scripts/sanitizer-env.sh
source "$ROOT/scripts/sanitizer-env.sh"
status=0
# Two tests per core: the tests wait on processes, servers, networks and
# their peers' timers as much as they compute, and one per core left the
# cores idle about a quarter of the run (docs/development.md has the figures).
ctest --test-dir "$BUILD" --output-on-failure -j "$((JOBS * 2))" --timeout 600 || status=$?
t2=$(date +%s)
# Its programs stop at the first race they report, with a failing status
# (tests/tsan/options.cpp; TSAN_OPTIONS may add flags).
ctest --test-dir "$TSAN_BUILD" --output-on-failure -j "$((JOBS * 2))" --timeout 600 || status=$?
t3=$(date +%s)
echo "tsan: build $((t1 - tt0)) s, tests $((t3 - t2)) s"
echo "build: $((t1 - t0)) s, tests: $((t3 - t1)) s, build cpu: $cu s user, $cs s sys"
exit $status
