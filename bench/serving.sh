#!/usr/bin/env bash
# JSON-RPC calls per second through the real zelc, started in a sandbox
# root, beside a bare Boost.Beast server answering the same bytes (the body
# zelc gave for the same request), at 1, 16 and 64 keep-alive clients of a
# load generator in its own process. Rounds interleave the two servers (the
# order alternating); prints min/median/max of calls/s and p99 per side and
# of the pairwise ratio of calls/s.
# Usage: bench/serving.sh [rounds] [milliseconds per run]
#   (build-rel: cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELC_SANITIZE=OFF
#    && ninja -C build-rel zelc zelc_startup_bare zelc_serving_loadgen)
# Pin the servers and the generator apart on a busy machine, e.g.
#   taskset -c 0-3 bench/serving.sh (the generator then shares those cores).
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${ZELC_BIN:-$PWD/build-rel/server/cmd/operator/zelc}
BARE=${ZELC_BARE:-$PWD/build-rel/bench/startup/zelc_startup_bare}
GEN=${ZELC_LOADGEN:-$PWD/build-rel/bench/serving/zelc_serving_loadgen}
for b in "$BIN" "$BARE" "$GEN"; do [[ -x $b ]] || { echo "build $b first"; exit 1; }; done
# Its own network namespace: nothing the service does at start reaches the
# machine's network; the sockets are unix sockets.
exec unshare --net python3 - "$BIN" "$BARE" "$GEN" "$PWD/scripts/sandbox.sh" "${1:-5}" "${2:-2000}" <<'PY'
import os, socket, statistics, subprocess, sys, tempfile, time
bin_, bare, gen, sandbox, rounds, ms = sys.argv[1:7]
rounds, ms = int(rounds), int(ms)

BODY = (b'{"jsonrpc":"2.0","id":"1","method":"invoke","params":{"serviceId":'
        b'"com.tarvik.quarn.std.introspection.service","operationId":"list",'
        b'"input":{"STRUCTURE":{"operation-input":{}}},"ctx":{"appCtx":{}}}}')
REQUEST = (b"POST /lcm/api HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
           b"Content-Length: %d\r\n\r\n" % len(BODY)) + BODY

def wait_socket(path, p):
    t0 = time.perf_counter()
    while True:
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect(path); s.close(); return
        except OSError:
            s.close()
            if p.poll() is not None or time.perf_counter() - t0 > 30: raise SystemExit("server did not come up")
            time.sleep(0.005)

def answer_body(path):
    s = socket.socket(socket.AF_UNIX); s.settimeout(30); s.connect(path)
    s.sendall(REQUEST.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n", 1))
    data = b""
    while chunk := s.recv(65536): data += chunk
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"): raise SystemExit(f"zelc answered {data[:120]!r}")
    return body

def load(path, req, clients):
    out = subprocess.run([gen, path, req, str(clients), str(ms)], check=True, capture_output=True, text=True).stdout.split()
    v = dict(zip(out[::2], out[1::2]))
    return float(v["calls/s"]), float(v["p99_us"])

with tempfile.TemporaryDirectory() as root:
    subprocess.run([sandbox, root], check=True, stdout=subprocess.DEVNULL)
    zsock = os.path.join(root, "var/lib/tarvik-zelc/operator/current/zelc.socket")
    z = subprocess.Popen([bin_, "-logfile", os.path.join(root, "zelc.log")], stdin=subprocess.PIPE,
                         env=dict(os.environ, ZELC_ROOT=root))
    wait_socket(zsock, z)
    body = answer_body(zsock)
    bodyfile, req = os.path.join(root, "body.json"), os.path.join(root, "request.http")
    open(bodyfile, "wb").write(body); open(req, "wb").write(REQUEST)
    bsock = os.path.join(root, "bare.socket")
    b = subprocess.Popen([bare, bsock, bodyfile], stdin=subprocess.PIPE)
    wait_socket(bsock, b)
    res = {}
    try:
        for clients in (1, 16, 64):
            for side, path in (("zelc", zsock), ("bare", bsock)): load(path, req, clients)  # warm
            for r in range(rounds):
                order = (("zelc", zsock), ("bare", bsock)) if r % 2 == 0 else (("bare", bsock), ("zelc", zsock))
                got = {}
                for side, path in order: got[side] = load(path, req, clients)
                res.setdefault(clients, []).append(got)
    finally:
        z.stdin.close(); b.stdin.close(); z.wait(timeout=30); b.wait(timeout=30)
def mmm(v, f="{:.0f}"):
    return "/".join(f.format(x) for x in (min(v), statistics.median(v), max(v)))
print(f"JSON-RPC introspection list, {len(body)}-byte answer, {rounds} rounds of {ms} ms, min/median/max:")
for clients, rs in res.items():
    zc, bc = [g["zelc"][0] for g in rs], [g["bare"][0] for g in rs]
    zp, bp = [g["zelc"][1] for g in rs], [g["bare"][1] for g in rs]
    ratio = [a / c for a, c in zip(zc, bc)]
    print(f"{clients:3d} clients: zelc {mmm(zc)} calls/s (p99 {mmm(zp)} us), bare Beast {mmm(bc)} calls/s "
          f"(p99 {mmm(bp)} us), zelc/bare {mmm(ratio, '{:.2f}')}")
PY
