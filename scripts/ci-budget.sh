#!/usr/bin/env bash
# Measures what a cold CI run costs on a two-core machine: makes a clean clone
# of a commit, builds and tests it exactly as .ci/run does with ccache off and
# the run pinned to two cores, then prints wall minutes for the build and the
# tests, CPU minutes of the whole run and the ten slowest translation units.
#
#   scripts/ci-budget.sh [commit]          (default: HEAD)
# Environment: CI_BUDGET_CPUS (default 0,1), CI_BUDGET_DIR (default: a fresh
# folder under /var/tmp, removed afterwards unless CI_BUDGET_KEEP=1), CI_BUDGET_OUT
# (where the run log and .ninja_log are kept).
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
REV=${1:-HEAD}
CPUS=${CI_BUDGET_CPUS:-0,1}
# A CI checkout is readable by every user; the appliances run programs as
# their own users, which a folder of mode 0700 (mktemp's) would shut out.
WORK=${CI_BUDGET_DIR:-$(mktemp -d /var/tmp/ci-budget.XXXXXX)}
chmod 755 "$WORK"
cleanup() { if [[ ${CI_BUDGET_KEEP:-0} != 1 ]]; then rm -rf "$WORK"; fi; }
trap cleanup EXIT

commit=$(git -C "$SRC" rev-parse --verify "$REV^{commit}")
git clone -q --no-local "$SRC" "$WORK/src"
git -C "$WORK/src" checkout -q --detach "$commit"
cd "$WORK/src"
echo "ci-budget: commit $(git log -1 --format='%h %s' | cut -c1-72), cpus $CPUS"

log=$WORK/run.log
status=0
# ccache off: the figure is what a machine without a warm cache pays.
CCACHE_DISABLE=1 CI=true /usr/bin/time -f '%e %U %S' -o "$WORK/time" \
  taskset -c "$CPUS" bash .ci/run </dev/null >"$log" 2>&1 || status=$?
read -r wall user sys < <(tail -1 "$WORK/time")

line=$(grep -E '^build: [0-9]+ s' "$log" | tail -1 || true)
build_s=$(sed -nE 's/^build: ([0-9]+) s.*/\1/p' <<<"$line")
test_s=$(sed -nE 's/.*tests: ([0-9]+) s.*/\1/p' <<<"$line")
build_cpu=$(sed -nE 's/.*build cpu: ([0-9.]+) s user, ([0-9.]+) s sys.*/\1 \2/p' <<<"$line")
# One summary per build's tests (the sanitizer build's, then ThreadSanitizer's).
summary=$(grep -E '^[0-9]+% tests passed' "$log" | paste -sd ';' - | sed 's/;/; /g' || true)
tsan=$(grep -E '^tsan: build [0-9]+ s' "$log" | tail -1 || true)

min() { awk -v s="$1" 'BEGIN { printf "%.1f", s / 60 }'; }
echo "result: exit $status; ${summary:-no ctest summary}"
echo "wall: total $(min "$wall") min, build $(min "${build_s:-0}") min, tests $(min "${test_s:-0}") min"
if [[ -n $tsan ]]; then
  tb=$(sed -nE 's/^tsan: build ([0-9]+) s.*/\1/p' <<<"$tsan")
  tt=$(sed -nE 's/.*tests ([0-9]+) s.*/\1/p' <<<"$tsan")
  echo "  of which ThreadSanitizer: build $(min "${tb:-0}") min, tests $(min "${tt:-0}") min"
fi
echo "cpu (whole run): user $(min "$user") min, sys $(min "$sys") min"
if [[ -n $build_cpu ]]; then
  read -r bu bs <<<"$build_cpu"
  echo "cpu (build): user $(min "$bu") min, sys $(min "$bs") min"
fi
echo "slowest translation units (s, wall under -j2):"
# .ninja_log v5: start end mtime output hash, times in ms. (No `head`: under
# pipefail its early close failed the pipeline and skipped the copy below.)
awk -F'\t' '!/^#/ && $4 ~ /\.o$/ { d[$4] = ($2 - $1) / 1000 }
  END { for (o in d) printf "%8.1f  %s\n", d[o], o }' build/.ninja_log |
  sort -rn | sed -n 1,10p | sed -E 's#CMakeFiles/[^/]+\.dir/##'
out=${CI_BUDGET_OUT:-/tmp/ci-budget-${commit:0:10}}
mkdir -p "$out" && cp "$log" build/.ninja_log "$out/" 2>/dev/null || true
if [[ -f build-tsan/.ninja_log ]]; then cp build-tsan/.ninja_log "$out/ninja_log-tsan" 2>/dev/null || true; fi
echo "run log and .ninja_log kept in $out"
if [[ $status -ne 0 ]]; then
  echo "--- last lines of the run ---"
  tail -40 "$log"
fi
exit $status
