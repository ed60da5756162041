#!/usr/bin/env bash
# Starts zelc 20 times and prints the median time from exec to the socket
# accepting a connection, and the idle resident memory after start.
# Usage: bench/startup.sh [path/to/zelc]   (default: build-demo's)
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${1:-$PWD/build-demo/server/cmd/operator/zelc}
[[ -x $BIN ]] || { echo "build zelc first (scripts/demo.sh builds build-demo)"; exit 1; }
exec python3 - "$BIN" "$PWD/scripts/sandbox.sh" <<'PY'
import os, socket, statistics, subprocess, sys, tempfile, time
bin_, sandbox = sys.argv[1], sys.argv[2]
times, rss = [], []
for i in range(20):
    with tempfile.TemporaryDirectory() as root:
        subprocess.run([sandbox, root], check=True)
        sock = os.path.join(root, "var/lib/tarvik-zelc/operator/current/zelc.socket")
        env = dict(os.environ, ZELC_ROOT=root)
        t0 = time.perf_counter()
        p = subprocess.Popen([bin_, "-logfile", os.path.join(root, "zelc.log")], stdin=subprocess.PIPE, env=env)
        while True:
            try:
                s = socket.socket(socket.AF_UNIX); s.connect(sock); s.close(); break
            except OSError:
                if time.perf_counter() - t0 > 10: raise SystemExit("zelc did not come up")
                time.sleep(0.0005)
        times.append(time.perf_counter() - t0)
        time.sleep(0.2)
        for line in open(f"/proc/{p.pid}/status"):
            if line.startswith("VmRSS:"): rss.append(int(line.split()[1]))
        p.stdin.close(); p.wait(timeout=10)
print(f"ready: median {statistics.median(times)*1000:.1f} ms over {len(times)} starts")
print(f"idle resident memory: median {statistics.median(rss)/1024:.1f} MB")
PY
