#!/bin/bash
# Disk upload through an import lease against curl --data-binary to the same
# device URL, in a release build of its own that is removed afterwards. Runs
# each size given (MiB; default 102 and 1023, ten times apart: curl's
# --data-binary refuses to load a file of 1 GiB or more).
#   bench/kaltolib/lease_upload.sh [rounds (5) [MiB ...]]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build-rel"
rounds=${1:-5}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(102 1023)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j"${JOBS:-4}" kaltolib_lease_upload_bench >/dev/null
for mib in "${sizes[@]}"; do
  ZELC_SOURCE_DIR="$root" "$build/bench/kaltolib/kaltolib_lease_upload_bench" "$mib" "$rounds"
done
[ -n "${KEEP_BUILD:-}" ] || rm -rf "$build"
