#!/usr/bin/env bash
# Runs a build's whole suite many times, several tests at once and in random
# order, to find the tests that fail by chance before they strike a CI run.
# Prints every test that failed, each with its output, and the run's figures.
#
#   scripts/stress.sh [-b BUILD] [-B BUILD2] [-n N] [-j J] [-R REGEX] [-E REGEX] [-c CPUS] [-l] [-s LABBUILD] [-t SECONDS]
#
#   -b BUILD     the configured and built folder whose CTest tests run (default: build)
#   -B BUILD2    a second build folder whose suite runs at the same time as
#                BUILD's, with the same options: two CI jobs on one machine
#   -n N         runs of each test; a test that fails is not run again (default: 5)
#   -j J         tests at once, in each suite (default: 8)
#   -R REGEX     only the tests this regex matches (ctest -R): a suite mended, again
#   -E REGEX     leave out the tests this regex matches (ctest -E), e.g. '^zelc_lab_test\.'
#   -c CPUS      run the tests on these cores only (taskset -c), e.g. 0-1: a small
#                machine, loaded
#   -l           a load of its own beside the tests: two busy loops per core
#                the tests run on (those of -c, else this script's), pinned
#                there, until the tests end
#   -s LABBUILD  beside the tests, run the lab's sample soak in a loop
#                (tests/lab/lab soak --sample, root) with that release build,
#                until the tests end; each soak's result is printed with the rest
#   -t SECONDS   a test's time limit (default: 600)
# The run's log and each failure's output are kept in BUILD/Testing/stress-<time>/
# (and BUILD2's in BUILD2/Testing/stress-<time>/). Each suite ends with the
# line "stress.sh: BUILD: T tests, N runs, M failed, S s ...".
# Exit status: 0 when every run of every test of each suite and every soak
# passed; 1 when one failed; 2 for a wrong call.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build BUILD2='' N=5 J=8 ONLY='' EXCLUDE='' CPUS='' LOAD=0 LAB='' TIMEOUT=600
usage() { sed -n '5,28p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while getopts 'b:B:n:j:R:E:c:ls:t:h' o; do
  case $o in
    b) BUILD=$OPTARG ;;
    B) BUILD2=$OPTARG ;;
    n) N=$OPTARG ;;
    j) J=$OPTARG ;;
    R) ONLY=$OPTARG ;;
    E) EXCLUDE=$OPTARG ;;
    c) CPUS=$OPTARG ;;
    l) LOAD=1 ;;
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
builds=()
for b in "$BUILD" ${BUILD2:+"$BUILD2"}; do
  d=$(cd "$b" 2>/dev/null && pwd) || { echo "stress.sh: no folder $b" >&2; exit 2; }
  [[ -f $d/CTestTestfile.cmake ]] || { echo "stress.sh: $d is no configured build" >&2; exit 2; }
  builds+=("$d")
done
if [[ ${#builds[@]} -eq 2 && ${builds[0]} == "${builds[1]}" ]]; then
  echo "stress.sh: -b and -B name the same folder" >&2
  exit 2
fi
if [[ -n $LAB ]]; then
  LAB=$(cd "$LAB" 2>/dev/null && pwd) || { echo "stress.sh: no lab build $LAB" >&2; exit 2; }
  [[ $(id -u) -eq 0 ]] || { echo "stress.sh: the soak (-s) runs as root" >&2; exit 2; }
fi
pin=()
if [[ -n $CPUS ]]; then
  pin=(taskset -c "$CPUS")
  "${pin[@]}" true 2>/dev/null || { echo "stress.sh: no cores $CPUS" >&2; exit 2; }
fi

stamp=$(date -u +%Y%m%dT%H%M%SZ)
outs=()
for b in "${builds[@]}"; do
  outs+=("$b/Testing/stress-$stamp")
  mkdir -p "${outs[-1]}"
done
OUT=${outs[0]}
# shellcheck source=scripts/sanitizer-env.sh
source "$ROOT/scripts/sanitizer-env.sh"

# What runs beside or as the tests, ended on every way out: the suites'
# ctest runs (each the leader of its own process group, so its tests go
# with it), the busy loops, and the soak loop.
suite_pids=() load_pids=() soak_pid=
# shellcheck disable=SC2317  # the stop_ functions and cleanup run from the traps
stop_suites() {
  local p
  for p in "${suite_pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || true; done
  suite_pids=()
}
stop_load() {
  if [[ ${#load_pids[@]} -gt 0 ]]; then
    kill "${load_pids[@]}" 2>/dev/null || true
    wait "${load_pids[@]}" 2>/dev/null || true
    load_pids=()
  fi
}
stop_soak() {
  if [[ -n $soak_pid ]]; then
    rm -f "$OUT/soak.run"
    # The soak under way is left to end by itself: killed, it would leave its
    # namespaces to its watchdog; its result still counts.
    wait "$soak_pid" || true
    soak_pid=
  fi
}
# shellcheck disable=SC2317
cleanup() {
  stop_suites
  stop_load
  stop_soak
}
trap cleanup EXIT
# A signal ends the runs; the EXIT trap then cleans up.
trap 'echo "stress.sh: interrupted" >&2; exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

if [[ $LOAD -eq 1 ]]; then
  # nproc counts the cores this process may run on: those of -c when pinned.
  cores=$("${pin[@]}" nproc)
  loops=$((cores * 2))
  for ((i = 0; i < loops; i++)); do
    # Each loop also ends when this script is gone, however it ended.
    # shellcheck disable=SC2016  # expanded by the loop's own shell
    "${pin[@]}" bash -c 'while kill -0 "$1" 2>/dev/null; do for ((k = 0; k < 200000; k++)); do :; done; done' \
      stress-load "$$" </dev/null >/dev/null 2>&1 &
    load_pids+=($!)
  done
  printf '%s\n' "${load_pids[@]}" >"$OUT/load.pids"
fi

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

filter=()
[[ -z $ONLY ]] || filter+=(-R "$ONLY")
[[ -z $EXCLUDE ]] || filter+=(-E "$EXCLUDE")
beside=${LAB:+, a soak beside}
[[ $LOAD -eq 0 ]] || beside+=", $loops busy loops beside"
[[ ${#builds[@]} -eq 1 ]] || beside+=", two suites at once"
for k in "${!builds[@]}"; do
  b=${builds[k]} o=${outs[k]}
  ctest --test-dir "$b" -N "${filter[@]}" | sed -nE 's/^Total Tests: ([0-9]+)/\1/p' >"$o/count"
  echo "stress.sh: $(cat "$o/count") tests of $b, each up to $N times, -j $J${CPUS:+ on cores $CPUS}$beside; log in $o"
done

# Each suite's ctest in a process group of its own (setsid: a background job
# of this script is no group leader, so it keeps its pid), its time and
# status in its folder.
# shellcheck disable=SC2016  # expanded by the suite's own shell
for k in "${!builds[@]}"; do
  b=${builds[k]} o=${outs[k]}
  setsid bash -c '
    o=$1; shift
    t0=$(date +%s); rc=0
    "$@" </dev/null >"$o/ctest.log" 2>&1 || rc=$?
    echo "$rc $(( $(date +%s) - t0 ))" >"$o/status"
  ' stress-suite "$o" "${pin[@]}" ctest --test-dir "$b" --repeat "until-fail:$N" --schedule-random -j "$J" \
    --timeout "$TIMEOUT" --output-on-failure "${filter[@]}" &
  suite_pids+=($!)
done
for p in "${suite_pids[@]}"; do wait "$p" || true; done
suite_pids=()
stop_load
stop_soak

# One suite's report: each failed run with its output, ctest's own summary,
# then the counts. Each run's result line ("Test #k: name ... Passed", the
# last run of a test with "i/n " before it), then (on a failure, from
# --output-on-failure) its output up to the next test's start or result: one
# file per failure.
status=0
report() {
  local b=$1 o=$2 rc secs runs fails f
  read -r rc secs <"$o/status" 2>/dev/null || { rc=1 secs=0; echo "==== $b: ctest left no status" >&2; }
  awk -v out="$o" '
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
  ' "$o/ctest.log"
  read -r runs fails <"$o/counts"
  for f in "$o"/fail-*.log; do
    [[ -e $f ]] || break
    echo "==== $b: $(basename "$f" .log)"
    cat "$f"
  done
  # ctest's own summary: which tests failed, by name.
  sed -n '/^[0-9]*% tests passed/,$p' "$o/ctest.log"
  echo "stress.sh: $b: $(cat "$o/count") tests, $runs runs, $fails failed, $secs s at -j $J${CPUS:+ on cores $CPUS}$beside"
  if [[ $fails -ne 0 || $rc -ne 0 ]]; then status=1; fi
}
for k in "${!builds[@]}"; do report "${builds[k]}" "${outs[k]}"; done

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
  echo "stress.sh: soaks beside: $soaks ($soak_fails failed)"
  [[ $soak_fails -eq 0 ]] || status=1
fi
exit $status
