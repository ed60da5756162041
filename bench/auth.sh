#!/usr/bin/env bash
# Logins under load through the real zelc, each run in a sandbox root of its
# own: 1,100 session creates by one user then another user's login, and 200
# wrong-password guessers beside an introspection caller (its p50/p99).
# Usage: bench/auth.sh [sessions|guessers|all] [guessers] [seconds]
#   ZELC_BIN (default build/'s zelc) and ZELC_AUTH_LOAD choose the programs;
#   a release zelc gives the figures the service would:
#   cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo && ninja -C build-demo zelc
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${ZELC_BIN:-$PWD/build/server/cmd/operator/zelc}
LOAD=${ZELC_AUTH_LOAD:-$PWD/build/bench/auth/zelc_auth_load}
for b in "$BIN" "$LOAD"; do [[ -x $b ]] || { echo "build $b first"; exit 1; }; done
# Its own network namespace: nothing the service does at start reaches the
# machine's network; the sockets are unix sockets.
exec unshare --net "$LOAD" "$BIN" "$PWD/scripts/sandbox.sh" "${1:-all}" "${2:-200}" "${3:-10}"
