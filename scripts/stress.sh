#!/usr/bin/env bash
# Runs a build's whole suite many times, several tests at once and in random
# order, to find the tests that fail by chance before they strike a CI run.
# Prints every test that failed, each with its output, and the run's figures.
#
#   scripts/stress.sh [-b BUILD] [-n N] [-j J] [-R REGEX] [-E REGEX] [-c CPUS] [-s LABBUILD] [-t SECONDS]
#
#   -b BUILD     the configured and built folder whose CTest tests run (default: build)
#   -n N         runs of each test; a test that fails is not run again (default: 5)
#   -j J         tests at once (default: 8)
#   -R REGEX     only the tests this regex matches (ctest -R): a suite mended, again
#   -E REGEX     leave out the tests this regex matches (ctest -E), e.g. '^zelc_lab_test\.'
#   -c CPUS      run the tests on these cores only (taskset -c), e.g. 0-1: a small
#                machine, loaded
#   -s LABBUILD  beside the tests, run the lab's sample soak in a loop
#                (tests/lab/lab soak --sample, root) with that release build,
#                until the tests end; each soak's result is printed with the rest
#   -t SECONDS   a test's time limit (default: 600)
# The run's log and each failure's output are kept in BUILD/Testing/stress-<time>/.
# Exit status: 0 when every run of every test and every soak passed.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build N=5 J=8 ONLY='' EXCLUDE='' CPUS='' LAB='' TIMEOUT=600
usage() { sed -n '5,18p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while getopts 'b:n:j:R:E:c:s:t:h' o; do
  case $o in
    b) BUILD=$OPTARG ;;
    n) N=$OPTARG ;;
    j) J=$OPTARG ;;
    R) ONLY=$OPTARG ;;
    E) EXCLUDE=$OPTARG ;;
    c) CPUS=$OPTARG ;;
    s) LAB=$OPTARG ;;
    t) TIMEOUT=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[[ $# -eq 0 ]] || usage
for v in "$N" "$J" "$TIMEOUT"; do
  [[ $v =~ ^[1-9][0-9]*$ ]] || { echo "stress.sh: '$v' is not a positive number" >&2; exit 2; }
done
BUILD=$(cd "$BUILD" 2>/dev/null && pwd) || { echo "stress.sh: no folder $BUILD" >&2; exit 2; }
[[ -f $BUILD/CTestTestfile.cmake ]] || { echo "stress.sh: $BUILD is no configured build" >&2; exit 2; }
if [[ -n $LAB ]]; then
  LAB=$(cd "$LAB" 2>/dev/null && pwd) || { echo "stress.sh: no lab build $LAB" >&2; exit 2; }
  [[ $(id -u) -eq 0 ]] || { echo "stress.sh: the soak (-s) runs as root" >&2; exit 2; }
fi

OUT=$BUILD/Testing/stress-$(date -u +%Y%m%dT%H%M%SZ)
mkdir -p "$OUT"
# shellcheck source=scripts/sanitizer-env.sh
source "$ROOT/scripts/sanitizer-env.sh"

# The soak loop: one sample soak after another until the tests end (the flag
# file goes), each one's output kept apart.
soak_pid=
stop_soak() {
  if [[ -n $soak_pid ]]; then
    rm -f "$OUT/soak.run"
    # The soak under way is left to end by itself: killed, it would leave its
    # namespaces to its watchdog; its result still counts.
    wait "$soak_pid" || true
    soak_pid=
  fi
}
trap stop_soak EXIT
if [[ -n $LAB ]]; then
  touch "$OUT/soak.run"
  (
    i=0
    while [[ -f $OUT/soak.run ]]; do
      i=$((i + 1))
      rc=0
      ZELC_BUILD_DIR=$LAB "$ROOT/tests/lab/lab" soak --sample >"$OUT/soak-$i.log" 2>&1 </dev/null || rc=$?
      echo "$i $rc" >>"$OUT/soaks"
    done
  ) &
  soak_pid=$!
fi

args=(--test-dir "$BUILD" --repeat "until-fail:$N" --schedule-random -j "$J"
  --timeout "$TIMEOUT" --output-on-failure)
[[ -z $ONLY ]] || args+=(-R "$ONLY")
[[ -z $EXCLUDE ]] || args+=(-E "$EXCLUDE")
pin=()
[[ -z $CPUS ]] || pin=(taskset -c "$CPUS")
count=$(ctest --test-dir "$BUILD" -N ${ONLY:+-R "$ONLY"} ${EXCLUDE:+-E "$EXCLUDE"} | sed -nE 's/^Total Tests: ([0-9]+)/\1/p')
echo "stress.sh: $count tests of $BUILD, each up to $N times, -j $J${CPUS:+ on cores $CPUS}${LAB:+, a soak beside}; log in $OUT"
t0=$(date +%s)
status=0
"${pin[@]}" ctest "${args[@]}" </dev/null >"$OUT/ctest.log" 2>&1 || status=$?
t1=$(date +%s)
stop_soak

# Each run's result line ("Test #k: name ... Passed", the last run of a test
# with "i/n " before it), then (on a failure, from --output-on-failure) its
# output up to the next test's start or result: one file per failure.
awk -v out="$OUT" '
  function flush() { if (f != "") { close(f); f = "" } }
  /^ *Start +[0-9]+: / { flush(); next }
  /^ *([0-9]+\/[0-9]+ )?Test +#[0-9]+: / {
    flush(); runs++
    if ($0 ~ / Passed +[0-9.]+ sec/) next
    name = $0; sub(/^ *([0-9]+\/[0-9]+ )?Test +#[0-9]+: /, "", name); sub(/ .*/, "", name)
    fails++; f = sprintf("%s/fail-%03d-%s.log", out, fails, name)
    print $0 > f; next
  }
  /^[0-9]+% tests passed/ || /^The following tests FAILED:/ || /^Total Test time/ { flush(); next }
  f != "" { print $0 > f }
  END { flush(); printf "%d %d\n", runs, fails > (out "/counts") }
' "$OUT/ctest.log"
read -r runs fails <"$OUT/counts"

for f in "$OUT"/fail-*.log; do
  [[ -e $f ]] || break
  echo "==== $(basename "$f" .log)"
  cat "$f"
done
soak_note=
if [[ -n $LAB ]]; then
  soaks=0 soak_fails=0
  while read -r i rc; do
    soaks=$((soaks + 1))
    if [[ $rc != 0 ]]; then
      soak_fails=$((soak_fails + 1))
      echo "==== soak $i failed (status $rc): $OUT/soak-$i.log"
      tail -40 "$OUT/soak-$i.log"
    fi
  done < <(cat "$OUT/soaks" 2>/dev/null || true)
  soak_note=", soaks beside: $soaks ($soak_fails failed)"
  [[ $soak_fails -eq 0 ]] || status=1
fi
# ctest's own summary: which tests failed, by name.
sed -n '/^[0-9]*% tests passed/,$p' "$OUT/ctest.log"
echo "stress.sh: $count tests, $runs runs, $fails failed, $((t1 - t0)) s at -j $J${CPUS:+ on cores $CPUS}$soak_note"
if [[ $fails -ne 0 && $status -eq 0 ]]; then status=1; fi
exit $status
