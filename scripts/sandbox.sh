#!/usr/bin/env bash
# Lays out, under the folder ROOT, the appliance files zelc reads at start
# and the files of its installed release (metadata, message bundles, web
# client), so that `ZELC_ROOT=ROOT zelc -logfile ...` runs without touching
# the machine's /etc, /var or /storage.
# Usage: scripts/sandbox.sh ROOT
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
ROOT=${1:?usage: sandbox.sh ROOT}
put() { mkdir -p "$(dirname "$ROOT$1")"; cat > "$ROOT$1"; }

put /etc/tarvik-zelc/zelc_db/zelc.properties <<'EOT'
username=zelcuser
EOT
# The key the service encrypts its stored secrets with; one per sandbox.
if [[ ! -s $ROOT/etc/tarvik-zelc/zelc_db/encrypt.txt ]]; then
  (umask 077 && head -c 32 /dev/urandom | base64 | put /etc/tarvik-zelc/zelc_db/encrypt.txt)
fi
put /storage/db/zpostgres/pg_hba.conf <<'EOT'
local   KRDB   zelcuser   peer map=zelc
EOT
# The edge proxy's folders: its maintenance answers, its endpoints.
mkdir -p "$ROOT/etc/tarvik-edgeproxy/maintenance"
put /etc/tarvik-edgeproxy/endpoints.conf.d/zelc-proxy.conf <<'EOT'
{"name": "zelc", "prefix": "/lcm", "socket": "/var/lib/tarvik-zelc/operator/current/zelc.socket"}
EOT
put /etc/tarvik-edgeproxy/config.xml <<'EOT'
<config><proxy><httpPort>80</httpPort><httpsPort>443</httpsPort></proxy></config>
EOT
put /etc/tarvik/systemname_info.json <<'EOT'
{"PNID": "appliance.sandbox.local"}
EOT
CUR=/var/lib/tarvik-zelc/operator/current
put $CUR/zelc_version_info.yaml <<'EOT'
VERSION: 9.0.1
BUILDNUMBER: "1"
CHANGESET: sandbox
EOT
put $CUR/zelc_config.yaml <<'EOT'
timeouts:
  default:
    rsync-timeout: 60s
    vm-power-on-timeout: 15m
EOT
# What the release supports and expects of the appliance.
put $CUR/min_supported_host_inventory.yaml <<'EOT'
MIN_HOST_VERSION: "7.0.3"
EOT
put $CUR/min_supported_host_deployment.yaml <<'EOT'
MIN_HOST_VERSION: "7.0.3"
EOT
put $CUR/yult_constants.yaml <<'EOT'
HOST_LIMIT: 2500
DATASTORE_LIMIT: 2500
EOT
put $CUR/rpm-validation-allowed-list.json <<'EOT'
[]
EOT
# The services that start on the new appliance while the replication goes on.
put $CUR/prestart_services.conf <<'EOT'
envoy
EOT
# The release's deployment sizes (CPUs, memory in MiB, disks in GiB).
put $CUR/layout.json <<'EOT'
{"tiny": {"cpu": 2, "memory": 14336, "disk-root": "50", "disk-seat": "25"},
 "small": {"cpu": 4, "memory": 21504, "disk-root": "50", "disk-seat": "50"}}
EOT
# The source appliance as the size checks measure it: its release's size
# table and its memory (14 GiB: "tiny" on up to two CPUs).
put /usr/lib/tarvik/pqy_upgrade_runner/config/deployment-size-layout.json <$ROOT$CUR/layout.json
put /proc/meminfo <<'EOT'
MemTotal:       14680064 kB
EOT
put $CUR/report_generator.conf <<EOT
dir_path=$ROOT/storage/lifecycle/zelc/reports
url_context=/lcm-reports
max_report_num=10
precheck_prefix=precheck_report_
software_interop_prefix=interop_report_
csv_extn=csv
EOT
put /etc/sysconfig/proxy <<'EOT'
PROXY_ENABLED="no"
EOT
# The payload stage's record goes into /var/tarvik-zelc.
mkdir -p "$ROOT/storage/lifecycle/zelc/reports" "$ROOT/storage/lifecycle/zelc/current" "$ROOT$CUR/quarn/metadata" "$ROOT$CUR/htdocs/webapp" \
  "$ROOT/var/tarvik-zelc"
cp "$SRC"/server/cmd/operator/metadata/*.json "$ROOT$CUR/quarn/metadata/"
cp -r "$SRC"/server/localization/locale "$ROOT$CUR/"
cp "$SRC"/server/cmd/operator/productWhitelist.json "$ROOT$CUR/"
put $CUR/htdocs/webapp/index.html <<'EOT'
<!doctype html><title>zelc</title><p>Lifecycle manager web-client plug-in.</p>
EOT
# The appliance's programs: copies, so that they resolve wherever the root
# is seen from (a lab appliance has its own /tmp, which hides a checkout
# there).
while read -r name path; do
  case "$name" in '' | '#'*) continue ;; esac
  install -D -m 0755 "$SRC/tests/fakes/bin/$name" "$ROOT$path"
done < "$SRC/tests/fakes/standins.list"
