#!/usr/bin/env bash
# Writes cmake/test_costs.txt, the seconds of the longest test suites, from the
# times CTest recorded in a build folder (Testing/Temporary/CTestCostData.txt):
#
#   scripts/test-costs.sh [build folder] [least seconds, default 2]
#
# Run it after a whole `ctest -j2` in a folder that had no times before (a
# cold run, as CI's), so that the figures are one run's. A fresh build folder
# starts the suites named there longest first (cmake/gtest_suites.cmake).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
MIN=${2:-2}
data=$BUILD/Testing/Temporary/CTestCostData.txt
[[ -f $data ]] || { echo "no $data: run ctest in $BUILD first" >&2; exit 1; }
out=cmake/test_costs.txt
{
  echo "# Seconds of the longest test suites in one cold \`ctest -j2\` of the sanitizer"
  echo "# build (scripts/test-costs.sh writes it); a fresh build folder starts them"
  echo "# longest first (cmake/gtest_suites.cmake)."
  # Only the suite tests (<program>.<Suite>) the folder still has: the file
  # also keeps times of tests that were renamed or removed.
  ctest --test-dir "$BUILD" -N | sed -nE 's/^ *Test +#[0-9]+: ([^ ]+)$/\1/p' |
    awk -v min="$MIN" 'NR == FNR { if ($0 == "---") done = 1; else if (!done) cost[$1] = $3; next }
                       $1 ~ /^[A-Za-z0-9_]+_test\./ && ($1 in cost) && cost[$1] >= min { printf "%s %.1f\n", $1, cost[$1] }' "$data" - |
    sort -k2,2 -n -r -s
} >"$out.tmp"
mv "$out.tmp" "$out"
echo "$out: $(grep -vc '^#' "$out") suites"
