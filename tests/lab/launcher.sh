#!/usr/bin/env bash
# Plays an appliance's service manager for one zelc: its standard input is a
# pipe the launcher holds (closing it is the stop request), HUP restarts it,
# TERM stops it and ends the launcher. A restart while the hand-over flag
# exists starts the new instance before the old one is asked to stop, as an
# upgrade of the service does. An instance that dies (a signal, or a
# failure status) is started again after a second, at most five times in
# ten seconds, as the service manager's restart on failure does by
# default; one that ends with status 0 stays ended until a restart is
# requested.
# Usage: launcher.sh ZELC LOGFILE   (ZELC_ROOT set by the caller)
set -u
# A signal ignored when bash starts cannot be trapped (nohup ignores HUP),
# and a restart request would be lost: start again with HUP at its default,
# or refuse.
hup_ignored() {
  local ign
  ign=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)
  [ -n "$ign" ] && (( 0x$ign & 1 ))
}
if hup_ignored; then
  if [ -z "${ZELC_LAUNCHER_HUP_RESET:-}" ]; then
    ZELC_LAUNCHER_HUP_RESET=1 exec env --default-signal=HUP "$BASH" "$0" "$@"
  fi
  echo "launcher: SIGHUP is ignored (started under nohup?): restarts would be lost" >&2
  exit 1
fi
unset ZELC_LAUNCHER_HUP_RESET
ZELC=${1:?usage: launcher.sh ZELC LOGFILE}
LOG=${2:?usage: launcher.sh ZELC LOGFILE}
RUN=$ZELC_ROOT/run/lab
FLAG=$ZELC_ROOT/var/lib/tarvik-zelc/operator/operator_upgrade.flag
mkdir -p "$RUN"
pid=; feed=; n=0

start() {
  n=$((n + 1))
  local fifo=$RUN/zelc.stdin.$n
  rm -f "$fifo" && mkfifo -m 600 "$fifo" || return 1
  "$ZELC" -logfile "$LOG" < "$fifo" >> "$RUN/zelc.out" 2>&1 &
  pid=$!
  exec {feed}> "$fifo"
  rm -f "$fifo"
  echo "$pid" > "$RUN/zelc.pid"
  # The service's pid file as the service manager keeps it: the peer script
  # signals the running instance through it.
  mkdir -p "$ZELC_ROOT/var/run/tarvik-zelc" && echo "$pid" > "$ZELC_ROOT/var/run/tarvik-zelc/zelc.pid"
}

# Closes the instance's input, waits up to 30 s, then kills it.
stop() {
  local p=$1 f=$2 i
  [ -n "$p" ] || return 0
  exec {f}>&-
  for i in $(seq 300); do
    kill -0 "$p" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$p" 2>/dev/null
  wait "$p" 2>/dev/null
}

restart() {
  local oldpid=$pid oldfeed=$feed
  if [ -e "$FLAG" ]; then
    start; stop "$oldpid" "$oldfeed"
  else
    stop "$oldpid" "$oldfeed"; start
  fi
}

quit() { stop "$pid" "$feed"; rm -f "$RUN/zelc.pid" "$ZELC_ROOT/var/run/tarvik-zelc/zelc.pid"; exit 0; }

trap restart HUP
trap quit TERM INT
start || exit 1
echo $$ > "$RUN/launcher.pid"
# The wait on the instance returns when it ends (with its status) and on
# each trapped signal (the instance then still runs, or was replaced).
restarts=()
while :; do
  if [ -z "$pid" ]; then
    sleep 0.2 & wait $!
    continue
  fi
  p=$pid
  wait "$p"; rc=$?
  [ "$p" = "$pid" ] || continue
  kill -0 "$p" 2>/dev/null && continue
  now=$(date +%s)
  recent=()
  for t in "${restarts[@]}"; do [ $((now - t)) -lt 10 ] && recent+=("$t"); done
  restarts=("${recent[@]}")
  if [ "$rc" -ne 0 ] && [ "${#restarts[@]}" -lt 5 ]; then
    echo "launcher: zelc $p ended with status $rc; starting it again" >&2
    restarts+=("$now")
    sleep 1 & wait $!
    [ "$p" = "$pid" ] || continue
    exec {feed}>&-
    pid=
    start || exit 1
  elif [ "$rc" -ne 0 ]; then
    echo "launcher: zelc $p ended with status $rc; not started again (five restarts within ten seconds)" >&2
    pid=
  else
    echo "launcher: zelc $p ended with status 0" >&2
    pid=
  fi
done
