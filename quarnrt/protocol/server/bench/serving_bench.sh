#!/bin/sh
# Builds the serving benchmark without sanitizers and runs it.
#   quarnrt/protocol/server/bench/serving_bench.sh [build dir] [milliseconds per run] [rounds]
set -e
root=$(cd "$(dirname "$0")/../../../.." && pwd)
build=${1:-$root/build-rel}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELC_SANITIZE=OFF >/dev/null
ninja -C "$build" quarnrt_serving_bench
"$build/quarnrt/protocol/server/bench/quarnrt_serving_bench" "${2:-2000}" "${3:-5}"
