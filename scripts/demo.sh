#!/usr/bin/env bash
# The service's main job on this machine, as root: installs what is needed,
# builds zelc and the lab, and runs the lab's whole upgrade (tests/lab/lab
# upgrade): a source appliance and the managed-server simulator come up in
# network namespaces of their own, the upgrade is set, checked and applied
# over the source's API, its progress is printed as it comes, then the
# checks and the figures, and the lab is taken down again.
#
#   ./scripts/demo.sh             the upgrade in the lab
#   ./scripts/demo.sh --size GB   the same with a source of about GB of
#                                 database and half as much of files
#   ./scripts/demo.sh --sandbox   zelc alone in a sandbox root, until Ctrl-C
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT_DIR=$PWD
BUILD=${ZELC_DEMO_BUILD_DIR:-$ROOT_DIR/build-demo}

size=()
case "$#:${1:-}" in
  0:|1:--sandbox) ;;
  2:--size) size=(--size "$2") ;;
  *) echo "usage: $0 [--size GB | --sandbox]" >&2; exit 2 ;;
esac

./scripts/deps.sh
if [[ ${1:-} != --sandbox ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "the lab makes network namespaces: run this as root" >&2; exit 1; }
  cmake -S "$ROOT_DIR" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELC_TESTS=ON -DZELC_BENCH=OFF >/dev/null
  ninja -C "$BUILD" zelc zelc_lab_cmd
  ZELC_BUILD_DIR=$BUILD exec tests/lab/lab upgrade "${size[@]}"
fi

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
