#!/usr/bin/env bash
# Starts zelc and a bare Boost.Beast server in turn, 20 times each, and
# prints the time from exec to the socket accepting a connection (min/
# median/max, and the median of the pairwise ratio), the time to the answer
# of a first request sent on that connection (the API's introspection list;
# zelc defers start-up work behind the accept, so both figures count), and
# the idle resident memory after that answer. Both are probed the same way.
# Usage: bench/startup.sh [path/to/zelc] [path/to/zelc_startup_bare]
#   (default: build-rel's; cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release
#    && ninja -C build-rel zelc zelc_startup_bare)
# Pin both to the same cores on a busy machine: taskset -c 4-7 bench/startup.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${1:-$PWD/build-rel/server/cmd/operator/zelc}
BARE=${2:-$(dirname "$BIN")/../../../bench/startup/zelc_startup_bare}
[[ -x $BIN ]] || { echo "build zelc first"; exit 1; }
[[ -x $BARE ]] || { echo "build zelc_startup_bare first"; exit 1; }
exec python3 - "$BIN" "$BARE" "$PWD/scripts/sandbox.sh" <<'PY'
import os, socket, statistics, subprocess, sys, tempfile, time
bin_, bare, sandbox = sys.argv[1], sys.argv[2], sys.argv[3]

BODY = (b'{"jsonrpc":"2.0","id":"1","method":"invoke","params":{"serviceId":'
        b'"com.tarvik.quarn.std.introspection.service","operationId":"list",'
        b'"input":{"STRUCTURE":{"operation-input":{}}},"ctx":{"appCtx":{}}}}')
REQUEST = (b"POST /lcm/api HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
           b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(BODY)) + BODY

def start(argv, sock, env):
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, env=env)
    while True:
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect(sock); break
        except OSError:
            s.close()
            if time.perf_counter() - t0 > 10: raise SystemExit(f"{argv[0]} did not come up")
            time.sleep(0.0002)
    took = time.perf_counter() - t0
    s.settimeout(10)
    s.sendall(REQUEST)
    answer = b""
    while chunk := s.recv(65536):
        answer += chunk
    s.close()
    answered = time.perf_counter() - t0
    if not answer.startswith(b"HTTP/1.1 200"):
        raise SystemExit(f"{argv[0]} answered {answer[:80]!r}")
    time.sleep(0.2)
    rss = 0
    for line in open(f"/proc/{p.pid}/status"):
        if line.startswith("VmRSS:"): rss = int(line.split()[1])
    p.stdin.close(); p.wait(timeout=10)
    return took, answered, rss

times = {"zelc": [], "bare": []}
answers = {"zelc": [], "bare": []}
rss = {"zelc": [], "bare": []}
for i in range(20):
    with tempfile.TemporaryDirectory() as root:
        subprocess.run([sandbox, root], check=True)
        sock = os.path.join(root, "var/lib/tarvik-zelc/operator/current/zelc.socket")
        t, a, r = start([bin_, "-logfile", os.path.join(root, "zelc.log")], sock, dict(os.environ, ZELC_ROOT=root))
        times["zelc"].append(t); answers["zelc"].append(a); rss["zelc"].append(r)
        bsock = os.path.join(root, "bare.socket")
        t, a, r = start([bare, bsock], bsock, dict(os.environ))
        times["bare"].append(t); answers["bare"].append(a); rss["bare"].append(r)
def mmm(v, scale):
    return f"{min(v)*scale:.1f}/{statistics.median(v)*scale:.1f}/{max(v)*scale:.1f}"
n = len(times["zelc"])
print(f"start to accepting, ms min/median/max over {n} starts each, in turn:")
print(f"  zelc        {mmm(times['zelc'], 1000)}")
print(f"  bare Beast  {mmm(times['bare'], 1000)}")
ratios = [a / b for a, b in zip(times["zelc"], times["bare"])]
print(f"  zelc / bare {mmm(ratios, 1)} (pair by pair)")
print(f"start to the first answer, ms:")
print(f"  zelc        {mmm(answers['zelc'], 1000)}")
print(f"  bare Beast  {mmm(answers['bare'], 1000)}")
ratios = [a / b for a, b in zip(answers["zelc"], answers["bare"])]
print(f"  zelc / bare {mmm(ratios, 1)} (pair by pair)")
print(f"idle resident memory, MB median: zelc {statistics.median(rss['zelc'])/1024:.1f}, bare Beast {statistics.median(rss['bare'])/1024:.1f}")
PY
