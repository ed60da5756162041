#!/usr/bin/env bash
# Logins under load through the real zelc, each run in a sandbox root of its
# own: 1,100 session creates by one user then another user's login; 200
# wrong-password guessers beside an introspection caller (its p50/p99);
# 16, 50 and 200 guessers beside root's right password every 0.5 s (how many
# of root's logins succeed); ten users' 110 creates each then root's login.
# Usage: bench/auth.sh [sessions|guessers|rootlogins|tenusers|all] [guessers] [seconds]
#   (rootlogins takes a list of guesser counts, "16,50,200" by default, and
#   20 s for each)
#   ZELC_AUTH_CHECK=sh stands a shell script in for the PAM check (the Python
#   stand-in takes 100-300 ms a run, as the appliance's Python script may).
#   ZELC_BIN (default build/'s zelc) and ZELC_AUTH_LOAD choose the programs;
#   with ZELC_OLD_BIN also set, each part runs on that zelc first, then on
#   ZELC_BIN, in the same run. A release zelc gives the figures the service would:
#   cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo && ninja -C build-demo zelc
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${ZELC_BIN:-$PWD/build/server/cmd/operator/zelc}
LOAD=${ZELC_AUTH_LOAD:-$PWD/build/bench/auth/zelc_auth_load}
for b in "$BIN" "$LOAD" ${ZELC_OLD_BIN:+"$ZELC_OLD_BIN"}; do [[ -x $b ]] || { echo "build $b first"; exit 1; }; done
MODE=${1:-all}
if [[ $MODE == rootlogins ]]; then COUNT=${2:-16,50,200}; SECS=${3:-20}; else COUNT=${2:-200}; SECS=${3:-10}; fi
# Its own network namespace: nothing the service does at start reaches the
# machine's network; the sockets are unix sockets.
run() { unshare --net "$LOAD" "$1" "$PWD/scripts/sandbox.sh" "$MODE" "$COUNT" "$SECS"; }
if [[ -n ${ZELC_OLD_BIN:-} ]]; then
  echo "== $ZELC_OLD_BIN"
  run "$ZELC_OLD_BIN"
  echo "== $BIN"
fi
run "$BIN"
