#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${ZELC_BUILD_DIR:-$ROOT/build}

./scripts/deps.sh

JOBS=$(nproc)
t0=$(date +%s)
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DZELC_SANITIZE=ON -DZELC_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$BUILD" -j "$JOBS"
t1=$(date +%s)
# CPU time of everything this script ran so far (the build, mostly); `times`
# must run in this shell, a subshell would see only its own children.
times >"$BUILD/.cpu-times"
read -r cu cs < <(tr '\n' ' ' <"$BUILD/.cpu-times" | sed -E 's/([0-9]+)m([0-9.]+)s/\1 \2/g' |
  awk '{ printf "%.1f %.1f\n", $5 * 60 + $6, $7 * 60 + $8 }')
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 600 || status=$?
t2=$(date +%s)
echo "build: $((t1 - t0)) s, tests: $((t2 - t1)) s, build cpu: $cu s user, $cs s sys"
exit $status
