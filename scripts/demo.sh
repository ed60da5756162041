#!/usr/bin/env bash
# Installs what is needed, builds zelc and runs it in a sandbox root under a
# temporary folder (nothing touches the machine's /etc, /var or /storage).
# Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT_DIR=$PWD
BUILD=${ZELC_DEMO_BUILD_DIR:-$ROOT_DIR/build-demo}

./scripts/deps.sh
cmake -S "$ROOT_DIR" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELC_TESTS=OFF >/dev/null
ninja -C "$BUILD" zelc

SANDBOX=$(mktemp -d /tmp/zelc-demo-XXXXXX)
./scripts/sandbox.sh "$SANDBOX"

SOCKET=$SANDBOX/var/lib/tarvik-zelc/operator/current/zelc.socket
LOG=$SANDBOX/zelc.log
cat <<EOT
zelc sandbox root: $SANDBOX
socket:            $SOCKET
log:               $LOG
try:               curl --unix-socket $SOCKET http://localhost/lcm-ui/
                   curl --unix-socket $SOCKET -H 'Content-Type: application/json' http://localhost/lcm/api \\
                     -d '{"jsonrpc":"2.0","id":"1","method":"invoke","params":{"serviceId":"com.tarvik.quarn.std.introspection.service","operationId":"list","input":{"STRUCTURE":{"operation-input":{}}},"ctx":{"appCtx":{}}}}'
stop:              Ctrl-C
EOT

# Standard input stays open for as long as the service should run.
ZELC_ROOT=$SANDBOX exec "$BUILD/server/cmd/operator/zelc" -logfile "$LOG" < <(exec sleep infinity)
