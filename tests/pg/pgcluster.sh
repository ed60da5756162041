#!/usr/bin/env bash
# Throwaway PostgreSQL 15 cluster for the tests.
#
#   pgcluster.sh start STATE [WATCH_PID]   start a cluster, write its settings to STATE
#   pgcluster.sh stop STATE                stop it and remove everything it wrote
#   pgcluster.sh start-run DIR             start with STATE = DIR/cluster-<caller's parent>.env,
#   pgcluster.sh stop-run DIR              as CTest's fixture does: one cluster per ctest
#                                          process, so concurrent runs never share one
#
# The cluster lives in a fresh folder under /tmp (short enough for a unix
# socket path), listens on a unix socket only and runs as the "postgres" user
# when started by root. A watchdog stops it when WATCH_PID (default: the
# caller) is gone or after ZELC_PG_MAX_SECONDS (default 3600), so an
# interrupted test run never leaves a cluster behind.
#
# STATE is a shell-style file of KEY=VALUE lines: ZELC_PG_DIR, ZELC_PG_SOCKET,
# ZELC_PG_PORT, ZELC_PG_USER, ODBCSYSINI, ODBCINI, ZELC_PG_DSN.
set -euo pipefail

PGBIN=${ZELC_PG_BIN:-/usr/lib/postgresql/15/bin}
PORT=5432
DSN=zelc_pg

die() { echo "pgcluster: $*" >&2; exit 1; }

as_pg() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

find_driver() {
  local d
  for d in /usr/lib/x86_64-linux-gnu/odbc /usr/lib/aarch64-linux-gnu/odbc /usr/lib/odbc /usr/lib64 /usr/lib; do
    if [[ -f $d/psqlodbcw.so ]]; then echo "$d/psqlodbcw.so"; return; fi
  done
  d=$(find /usr/lib /usr/lib64 -name psqlodbcw.so -print -quit 2>/dev/null || true)
  [[ -n $d ]] || die "psqlodbcw.so not found (package odbc-postgresql)"
  echo "$d"
}

read_state() {
  local state=$1
  ZELC_PG_DIR="" WATCHDOG_PID=""
  [[ -f $state ]] || return 1
  ZELC_PG_DIR=$(sed -n 's/^ZELC_PG_DIR=//p' "$state")
  WATCHDOG_PID=$(sed -n 's/^ZELC_PG_WATCHDOG=//p' "$state")
  return 0
}

# Stops the cluster in DIR (if running) and removes DIR.
stop_dir() {
  local dir=$1
  [[ -n $dir && -d $dir ]] || return 0
  # Only folders this script made are removed.
  [[ -f $dir/.zelc-pg ]] || die "refusing to remove $dir: not a test cluster"
  if [[ -f $dir/data/postmaster.pid ]]; then
    as_pg "$PGBIN/pg_ctl" -D "$dir/data" -m immediate -w -t 20 stop >/dev/null 2>&1 || true
    local pid
    pid=$(head -1 "$dir/data/postmaster.pid" 2>/dev/null || true)
    if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then kill -9 "$pid" 2>/dev/null || true; fi
  fi
  rm -rf "$dir"
}

cmd_stop() {
  local state=$1
  read_state "$state" || return 0
  if [[ -n $WATCHDOG_PID ]] && kill -0 "$WATCHDOG_PID" 2>/dev/null; then
    kill "$WATCHDOG_PID" 2>/dev/null || true
  fi
  stop_dir "$ZELC_PG_DIR"
  rm -f "$state"
}

cmd_start() {
  local state=$1 watch=${2:-$PPID}
  [[ -x $PGBIN/initdb ]] || die "PostgreSQL binaries not found in $PGBIN"
  # A cluster left by an interrupted run is stopped first.
  cmd_stop "$state"
  mkdir -p "$(dirname "$state")"

  local driver dir
  driver=$(find_driver)
  dir=$(mktemp -d /tmp/zelcpg.XXXXXX)
  touch "$dir/.zelc-pg"
  mkdir "$dir/data" "$dir/sock"
  if [[ $(id -u) -eq 0 ]]; then
    chown postgres: "$dir/data" "$dir/sock"
    chmod 755 "$dir"
  fi

  if ! as_pg "$PGBIN/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 \
      --locale=C --no-sync >"$dir/initdb.log" 2>&1; then
    cat "$dir/initdb.log" >&2
    stop_dir "$dir"
    die "initdb failed"
  fi
  cat >>"$dir/data/postgresql.conf" <<EOF
listen_addresses = ''
unix_socket_directories = '$dir/sock'
port = $PORT
max_connections = 300
shared_buffers = 32MB
fsync = off
synchronous_commit = off
full_page_writes = off
max_prepared_transactions = 20
log_min_messages = warning
log_min_error_statement = panic
EOF
  touch "$dir/server.log"
  [[ $(id -u) -ne 0 ]] || chown postgres: "$dir/server.log"
  if ! as_pg "$PGBIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null; then
    cat "$dir/server.log" >&2
    stop_dir "$dir"
    die "postgres did not start"
  fi

  cat >"$dir/odbcinst.ini" <<EOF
[PostgreSQL]
Description = PostgreSQL ODBC driver (Unicode)
Driver = $driver
Threading = 0
EOF
  # Options stated explicitly so tests do not depend on the driver's defaults:
  # protocol 7.4 with server-side prepare, no cursor emulation (whole results
  # fetched), booleans as bits, text as varchar, bytea as binary, and one
  # statement per execution left to the server.
  cat >"$dir/odbc.ini" <<EOF
[$DSN]
Description = zelc test cluster
Driver = PostgreSQL
Servername = $dir/sock
Port = $PORT
Database = postgres
Username = postgres
Password =
SSLmode = disable
Protocol = 7.4
UseServerSidePrepare = 1
UseDeclareFetch = 0
BoolsAsChar = 0
TextAsLongVarchar = 0
UnknownsAsLongVarchar = 0
MaxVarcharSize = 65535
ByteaAsLongVarBinary = 1
LFConversion = 0
Ksqo = 0
EOF

  # Watchdog in its own session, detached from the caller's output so the
  # caller (a CTest setup test) can finish.
  setsid bash -c '
    dir=$1 watch=$2 max=$3 pgbin=$4 state=$5
    end=$(( $(date +%s) + max ))
    while kill -0 "$watch" 2>/dev/null && [[ -f $dir/data/postmaster.pid ]] && (( $(date +%s) < end )); do
      sleep 1
    done
    if [[ -f $dir/.zelc-pg ]]; then
      if [[ $(id -u) -eq 0 ]]; then
        runuser -u postgres -- "$pgbin/pg_ctl" -D "$dir/data" -m immediate -w -t 20 stop
      else
        "$pgbin/pg_ctl" -D "$dir/data" -m immediate -w -t 20 stop
      fi
      rm -rf "$dir"
      if [[ -f $state ]] && grep -qx "ZELC_PG_DIR=$dir" "$state"; then rm -f "$state"; fi
    fi
  ' zelc-pg-watchdog "$dir" "$watch" "${ZELC_PG_MAX_SECONDS:-3600}" "$PGBIN" "$state" \
    </dev/null >/dev/null 2>&1 &
  local wd=$!

  local tmp="$state.tmp.$$"
  cat >"$tmp" <<EOF
ZELC_PG_DIR=$dir
ZELC_PG_SOCKET=$dir/sock
ZELC_PG_PORT=$PORT
ZELC_PG_USER=postgres
ZELC_PG_DSN=$DSN
ODBCSYSINI=$dir
ODBCINI=$dir/odbc.ini
ZELC_PG_WATCHDOG=$wd
EOF
  mv "$tmp" "$state"
  echo "PostgreSQL test cluster in $dir (socket $dir/sock)"
}

case ${1:-} in
  start-run) [[ $# -ge 2 ]] || die "usage: $0 start-run DIR"; cmd_start "$2/cluster-$PPID.env" "$PPID" ;;
  stop-run) [[ $# -ge 2 ]] || die "usage: $0 stop-run DIR"; cmd_stop "$2/cluster-$PPID.env" ;;
  start) [[ $# -ge 2 ]] || die "usage: $0 start STATE [WATCH_PID]"; cmd_start "$2" "${3:-$PPID}" ;;
  stop) [[ $# -ge 2 ]] || die "usage: $0 stop STATE"; cmd_stop "$2" ;;
  *) die "usage: $0 start|stop STATE" ;;
esac
