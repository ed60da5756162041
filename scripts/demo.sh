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
put() { mkdir -p "$(dirname "$SANDBOX$1")"; cat > "$SANDBOX$1"; }

# The appliance files the service reads at start.
put /etc/tarvik-zelc/zelc_db/zelc.properties <<'EOT'
username=zelcuser
EOT
put /storage/db/zpostgres/pg_hba.conf <<'EOT'
local   KRDB   zelcuser   peer map=zelc
EOT
put /etc/tarvik-edgeproxy/config.xml <<'EOT'
<config><proxy><httpPort>80</httpPort><httpsPort>443</httpsPort></proxy></config>
EOT
put /var/lib/tarvik-zelc/operator/current/zelc_version_info.yaml <<'EOT'
VERSION: 9.0.1
BUILDNUMBER: "1"
CHANGESET: demo
EOT
put /var/lib/tarvik-zelc/operator/current/zelc_config.yaml <<'EOT'
timeouts:
  default:
    rsync-timeout: 60s
    vm-power-on-timeout: 15m
EOT

SOCKET=$SANDBOX/var/lib/tarvik-zelc/operator/current/zelc.socket
LOG=$SANDBOX/zelc.log
cat <<EOT
zelc sandbox root: $SANDBOX
socket:            $SOCKET
log:               $LOG
try:               curl --unix-socket $SOCKET http://localhost/anything
stop:              Ctrl-C
EOT

# Standard input stays open for as long as the service should run.
ZELC_ROOT=$SANDBOX exec "$BUILD/server/cmd/operator/zelc" -logfile "$LOG" < <(exec sleep infinity)
