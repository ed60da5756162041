#!/bin/bash
# Sets up the comparison of a whole OVA deployment with a plain upload of the
# same disk: a simulator (left running, --lifetime bounds it), an OVA of one
# disk of MiB mebibytes in a temporary folder, and a ready lease whose device
# URL the plain upload uses. Prints the two commands to time against each
# other (interleaved, whole process: peak memory and wall time) and the
# command that ends the set-up, then stays with the simulator (its parent)
# until then; the folder is removed when it ends.
#   bench/vm/deploy_bench.sh BUILD_DIR [MiB (1024)] > commands.txt &
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
mib=${2:-1024}
dir=$(mktemp -d /tmp/zelc-deploy-bench-XXXXXX)
trap 'rm -rf "$dir"' EXIT
python3 "$root/tests/sim/korvane_sim.py" --no-stdin-watch --lifetime 1800 --info-file "$dir/info.json" \
  </dev/null >"$dir/sim.out" 2>"$dir/sim.err" &
echo $! >"$dir/sim.pid"
for _ in $(seq 100); do [ -s "$dir/info.json" ] && break; sleep 0.1; done
field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$dir/info.json" "$1"; }
host=$(field host); port=$(field https_port); http=$(field http_url)
field cert_pem >"$dir/cert.pem"
head -c $((mib << 20)) /dev/urandom >"$dir/disk1.vmdk"
cat >"$dir/bench.ovf" <<OVF
<?xml version="1.0"?>
<Envelope xmlns="http://schemas.dmtf.org/ovf/envelope/1" xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1">
  <References><File ovf:href="disk1.vmdk" ovf:id="file1" ovf:size="$((mib << 20))"/></References>
  <DiskSection><Info>disk</Info><Disk ovf:diskId="d1" ovf:fileRef="file1" ovf:capacity="$mib"/></DiskSection>
  <VirtualSystem ovf:id="bench"><Name>bench</Name></VirtualSystem>
</Envelope>
OVF
tar -cf "$dir/bench.ova" -C "$dir" bench.ovf disk1.vmdk
ctl() { curl -sf -X POST --data "$2" "$http/_sim/$1"; }
ctl lease '{"devices": [{"importKey": "/bench/VirtualLsiLogicController0:0", "targetId": "disk-0.kvd"}]}' >/dev/null
# A lease of its own, left ready, for the plain upload.
hport=${http##*:}
lease=$(python3 - "$root/tests/sim" "$host" "$hport" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from simclient import Client
c = Client(sys.argv[2], int(sys.argv[3]))
c.login("administrator@tarvik.local", "Sim-Admin-1!")
body = c.call("ImportVApp", '<_this type="ResourcePool">resgroup-23</_this><spec xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:type="VirtualMachineImportSpec"><configSpec><name>plain</name></configSpec></spec>')
import time
print([e for e in body.iter() if e.tag.endswith("returnval")][0].text)
time.sleep(0.2)
PY
)
echo "ours:  $build/bench/vm/zelc_vm_deploy_bench $host $port $dir/cert.pem $dir/bench.ova"
echo "plain: curl -gsk -o /dev/null -T $dir/disk1.vmdk https://$host:$port/nuvk/$lease/disk-0.kvd"
echo "stop:  kill $(cat "$dir/sim.pid")"
wait
