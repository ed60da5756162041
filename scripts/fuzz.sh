#!/usr/bin/env bash
# Builds every fuzz target with clang-19 (ASan+UBSan at -O1, for speed, and
# libFuzzer) and runs each for the given number of seconds from its seed
# corpus.
#
#   scripts/fuzz.sh [seconds]      (default 60)
# Environment: ZELC_FUZZ_BUILD_DIR (default build-fuzz), ZELC_FUZZ_JOBS
# (default nproc), ZELC_FUZZ_ONLY (a regular expression on target names).
#
# Targets declared with zelc_fuzz() are listed in <build>/fuzz-targets.tsv with
# their corpus and flags. Targets that a folder still declares itself behind an
# option named *_FUZZ are found too: the option is switched on, the target is
# any *_fuzz executable, and its corpus is corpus/<word of its name> beside it.
# New inputs go to a scratch folder, never into the corpus in the tree; a
# finding is kept under <build>/findings and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECONDS_EACH=${1:-60}
[[ $SECONDS_EACH =~ ^[0-9]+$ && $SECONDS_EACH -gt 0 && $SECONDS_EACH -le 86400 ]] ||
  { echo "usage: $0 [seconds 1..86400]" >&2; exit 2; }
BUILD=${ZELC_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
JOBS=${ZELC_FUZZ_JOBS:-$(nproc)}
ONLY=${ZELC_FUZZ_ONLY:-.}

command -v clang++-19 >/dev/null || { echo "clang-19 is missing: run scripts/deps.sh" >&2; exit 2; }

# Options of folders that declare their fuzz targets themselves.
legacy=()
while read -r opt; do
  [[ $opt == ZELC_FUZZ ]] || legacy+=("-D$opt=ON")
done < <(git ls-files -z -- '*CMakeLists.txt' | xargs -0 grep -hoE 'option\([A-Z0-9_]+_FUZZ\b' |
         sed 's/option(//' | sort -u)

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELC_SANITIZE=ON -DZELC_SANITIZE_OPT=-O1 -DZELC_TESTS=OFF -DZELC_FUZZ=ON \
  "${legacy[@]}" >/dev/null

# name <tab> binary <tab> corpus <tab> flags
declare -A bin corpus flags
while IFS=$'\t' read -r n b c f; do
  [[ -n $n ]] || continue
  bin[$n]=$b corpus[$n]=$c flags[$n]=$f
done <"$BUILD/fuzz-targets.tsv"
while read -r n; do
  [[ -n ${bin[$n]:-} ]] && continue
  # build.ninja names the target's link step.
  out=$(grep -hoE "^build [^:]*/$n: " "$BUILD/build.ninja" | head -1 | sed -E 's/^build (.*): $/\1/')
  [[ -n $out ]] || { echo "fuzz: cannot find the binary of $n" >&2; exit 2; }
  src=$ROOT/$(dirname "$out")
  c=""
  stem=${n%_fuzz}
  IFS=_ read -ra words <<<"$stem"
  for w in "$stem" "${words[@]}"; do
    if [[ -d $src/corpus/$w ]]; then c=$src/corpus/$w; break; fi
  done
  [[ -z $c && -d $src/corpus ]] && c=$src/corpus
  bin[$n]=$BUILD/$out corpus[$n]=$c flags[$n]=""
done < <(ninja -C "$BUILD" -t targets all | sed -nE 's/^([A-Za-z0-9_]+_fuzz): phony$/\1/p' | grep -v '^cmake_' | sort -u)

names=()
for n in "${!bin[@]}"; do [[ $n =~ $ONLY ]] && names+=("$n"); done
((${#names[@]})) || { echo "fuzz: no fuzz target found" >&2; exit 2; }
IFS=$'\n' names=($(sort <<<"${names[*]}")); unset IFS

echo "fuzz: building ${names[*]}"
ninja -C "$BUILD" -j "$JOBS" "${names[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$BUILD/findings"
failed=()
for n in "${names[@]}"; do
  scratch=$(mktemp -d "$BUILD/scratch-$n.XXXXXX")
  seeds=()
  if [[ -n ${corpus[$n]} ]]; then seeds=("${corpus[$n]}"); fi
  echo "fuzz: $n for ${SECONDS_EACH}s from ${corpus[$n]:-an empty corpus}"
  # shellcheck disable=SC2086 # flags are words
  if "${bin[$n]}" -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
       -artifact_prefix="$BUILD/findings/$n-" ${flags[$n]} "$scratch" "${seeds[@]}" \
       >"$BUILD/findings/$n.log" 2>&1; then
    grep -E '^stat::number_of_executed_units' "$BUILD/findings/$n.log" | sed "s/^/  /" || true
  else
    failed+=("$n")
    echo "fuzz: $n found a fault, see $BUILD/findings/$n.log"
    tail -30 "$BUILD/findings/$n.log"
  fi
  rm -rf "$scratch"
done

if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]}"
  exit 1
fi
echo "fuzz: ${#names[@]} targets ran ${SECONDS_EACH}s each without a finding"
