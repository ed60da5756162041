#!/usr/bin/env bash
# Times schemup against psql on the same statements: a fixture of the 37
# scripts of one release step holding 20,000 statements in all, run once by
# `schemup -b 800` and once by `psql -f`, each on a fresh database of a
# throwaway cluster. Prints both times and the ratio.
#
#   schemup/bench/compare_psql.sh [path/to/schemup]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SCHEMUP=${1:-$ROOT/build/schemup/schemup}
SCHEMUP=$(realpath "$SCHEMUP")
[[ -x $SCHEMUP ]] || { echo "schemup not built: $SCHEMUP" >&2; exit 1; }
TOTAL=${BENCH_STATEMENTS:-20000}

WORK=$(mktemp -d /tmp/schemup-bench.XXXXXX)
STATE=$WORK/cluster.env
cleanup() { "$ROOT/tests/pg/pgcluster.sh" stop "$STATE" || true; rm -rf "$WORK"; }
trap cleanup EXIT
"$ROOT/tests/pg/pgcluster.sh" start "$STATE" $$ >/dev/null
set -a; . "$STATE"; set +a
PSQL=(psql -X -q -v ON_ERROR_STOP=1 -h "$ZELC_PG_SOCKET" -p "$ZELC_PG_PORT" -U "$ZELC_PG_USER")

SCHEMA="CREATE TABLE yult_table (name text); CREATE TABLE yult_index_column (name text);
CREATE TABLE yult_schema_hash (h text); CREATE TABLE bench (id int, v text);"
fresh() {
  "${PSQL[@]}" -d postgres -c "SET client_min_messages = warning" -c "DROP DATABASE IF EXISTS $1" \
    -c "CREATE DATABASE $1"
  "${PSQL[@]}" -d "$1" -c "$SCHEMA"
}

# The fixture: the step's catalogue with the statements spread over it.
DIR=$WORK/step/Upgrade-v2017-to-v2018/postgresql
mkdir -p "$DIR"
ALL=$WORK/all.sql
: >"$ALL"
python3 - "$DIR" "$ALL" "$TOTAL" <<'PY'
import sys
d, all_path, total = sys.argv[1], sys.argv[2], int(sys.argv[3])
procs = ["stats_rollup1", "stats_rollup2", "stats_rollup3", "purge_stat2", "purge_stat3", "purge_usage_stats",
         "l_stats_rollup1", "l_stats_rollup2", "l_stats_rollup3", "l_purge_stat2", "l_purge_stat3"]
catalogue = (["block:upgrade", "cmds:KRDB_views"] + ["proc:%s_proc" % p for p in procs] +
             ["batch:job_schedule1", "batch:job_schedule2", "batch:job_schedule3", "proc:cleanup_events",
              "batch:job_cleanup_events", "proc:upsert_last_event_proc"] +
             ["proc:calc_topn%d_proc" % i for i in range(1, 5)] + ["proc:clear_topn%d_proc" % i for i in range(1, 5)] +
             ["proc:rule_topn%d_proc" % i for i in range(1, 5)] +
             ["batch:job_topn_past_%s" % p for p in ("day", "month", "week", "year")] +
             ["proc:process_performance_data", "batch:job_dbm_performance_data"])
assert len(catalogue) == 37
n_proc = sum(1 for c in catalogue if c.startswith("proc"))
n_batch = sum(1 for c in catalogue if c.startswith("batch"))
per_proc = 40
block_n = total // 2
cmds_n = total - block_n - n_proc * per_proc - n_batch
out_all = open(all_path, "w")
k = 0
def insert():
    global k
    k += 1
    return "INSERT INTO bench VALUES (%d, 'row %d')" % (k, k)
for entry in catalogue:
    kind, stem = entry.split(":")
    with open("%s/%s_PostgreSQL.sql" % (d, stem), "w") as f:
        if kind == "block":
            for _ in range(block_n):
                s = insert()
                f.write(s + "\n/\n"); out_all.write(s + ";\n")
        elif kind == "cmds":
            for _ in range(cmds_n):
                s = insert()
                f.write(s + ";\n"); out_all.write(s + ";\n")
        elif kind == "proc":
            for i in range(per_proc):
                s = ("CREATE OR REPLACE FUNCTION %s_%d() RETURNS int\nLANGUAGE plpgsql AS $$\nBEGIN\n"
                     "  RETURN %d;\nEND $$" % (stem, i, i))
                f.write(s + ";\n"); out_all.write(s + ";\n")
        else:
            s = "DO $$\nBEGIN\n  PERFORM count(*) FROM bench;\nEND $$"
            f.write(s + ";\n"); out_all.write(s + ";\n")
PY
printf '#!/bin/sh\nexit 0\n' >"$WORK/step/rowmend"
chmod +x "$WORK/step/rowmend"
sed -n "/^\[$ZELC_PG_DSN\]/,/^\[/p" "$ODBCINI" | sed -e "s/^\[$ZELC_PG_DSN\]/[bench]/" \
  -e "s/^Database.*/Database = via_schemup/" ${BENCH_ODBC_SED:+-e "$BENCH_ODBC_SED"} >"$WORK/odbc.ini"

now() { date +%s.%N; }
ROUNDS=${BENCH_ROUNDS:-3}
best_s="" best_p=""
for ((round = 1; round <= ROUNDS; round++)); do
  fresh via_schemup
  fresh via_psql
  t0=$(now)
  (cd "$WORK/step" && ODBCINI=$WORK/odbc.ini ${BENCH_WRAP:-} "$SCHEMUP" -b 800 -t postgresql -d "$(printf bench | base64)" \
    -u "$(printf '%s' "$ZELC_PG_USER" | base64)" -y >"$WORK/schemup.out" 2>"$WORK/schemup.err") || {
    echo "schemup failed:" >&2; tail -20 "$WORK/schemup.err" >&2; exit 1; }
  t1=$(now)
  "${PSQL[@]}" -d via_psql -f "$ALL" >/dev/null
  t2=$(now)
  rows_s=$("${PSQL[@]}" -d via_schemup -Atc "SELECT count(*) FROM bench")
  rows_p=$("${PSQL[@]}" -d via_psql -Atc "SELECT count(*) FROM bench")
  [[ $rows_s == "$rows_p" ]] || { echo "row counts differ: schemup $rows_s, psql $rows_p" >&2; exit 1; }
  s=$(python3 -c "print($t1 - $t0)")
  p=$(python3 -c "print($t2 - $t1)")
  printf 'round %d: schemup %.2f s, psql %.2f s\n' "$round" "$s" "$p"
  best_s=$(python3 -c "print(min(x for x in ($s, ${best_s:-$s})))")
  best_p=$(python3 -c "print(min(x for x in ($p, ${best_p:-$p})))")
done
python3 - "$best_s" "$best_p" "$TOTAL" <<'PY'
import sys
s, p, n = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
print("statements: %d (best of the rounds)" % n)
print("schemup: %.2f s" % s)
print("psql -f: %.2f s" % p)
print("ratio:   %.2f (goal: at most 1.5)" % (s / p))
PY
