"""The simulator process: HTTP(S) listeners, sessions, test controls."""

import hashlib
import http.server
import importlib
import json
import os
import pkgutil
import secrets
import select
import shutil
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from http.cookies import SimpleCookie
from urllib.parse import parse_qs, urlsplit

from . import registry, services
from .fixture import FixtureError, add_entities
from .inventory import Inventory, ManagedObject
from .soapxml import BadRequest, SoapFault, fault_response, parse_envelope, response
from .tasks import TaskEngine
from .values import MoRef, from_json

COOKIE = "tarvik_soap_session"
MAX_RECORDED = 50000


def thumbprint(der, algo):
    d = hashlib.new(algo, der).hexdigest().upper()
    return ":".join(d[i:i + 2] for i in range(0, len(d), 2))


_current = threading.local()


def current_call():
    """The SOAP call being handled on this thread, or None."""
    return getattr(_current, "call", None)


class Session:
    def __init__(self, key, user, user_agent="", ip="127.0.0.1", token=None):
        self.key = key
        self.user = user
        self.login_time = time.time()
        self.last_active = self.login_time
        self.call_count = 0
        self.user_agent = user_agent
        self.ip = ip
        self.token = token
        self.locale = "en_US"


class Call:
    """One SOAP call as a method sees it."""

    def __init__(self, sim, method, endpoint, ns, header, body, session, handler, http_path):
        self.sim = sim
        self.method = method
        self.endpoint = endpoint
        self.ns = ns
        self.header = header
        self.body = body
        self.session = session
        self.handler = handler
        self.http_path = http_path
        self.new_session = None   # set by Login: the cookie to hand out
        self.end_session = False  # set by Logout
        self.http_status = 200

    @property
    def this(self):
        n = self.body.child("_this")
        return None if n is None else n.moref()

    def arg(self, name):
        return self.body.child(name)

    def args(self, name):
        return self.body.children(name)

    @property
    def inv(self):
        return self.sim.inv

    def client_gone(self):
        """Whether the caller closed its connection (a long wait then stops
        without consuming updates that a later call needs)."""
        if self.handler is None:
            return False
        try:
            r, _, _ = select.select([self.handler.connection], [], [], 0)
        except (OSError, ValueError):
            return True
        return bool(r)

    def session_key(self):
        if self.session is None:
            raise SoapFault("NotAuthenticated", "The session is not authenticated.",
                            [("object", self.this), ("privilegeId", "System.View")])
        return self.session.key


class Sim:
    def __init__(self, opts):
        self.opts = opts
        self.stopping = False
        self.inv = Inventory()
        self.lock = self.inv.lock
        self.sessions = {}
        self.users = {}
        self.faults = []         # injected faults, in order
        self.delays = []
        self.http_faults = []
        self.requests = []
        self.seq = 0
        self.state = {}          # per-service state, by name
        self.page_limit = 0      # cap of objects per retrieval page, 0 = none
        self.secure_cookies = opts.get("secure_cookies", "https")
        self.tmp = tempfile.mkdtemp(prefix="korvanesim-")
        self.info = {}
        self.servers = []
        self.fixture = {}
        self.tasks = TaskEngine(self)
        self.stopped = threading.Event()  # wakes the main loop at once

    # ---- state of services ----
    def ext(self, name, factory):
        with self.lock:
            v = self.state.get(name)
            if v is None:
                v = factory()
                self.state[name] = v
            return v

    # ---- sessions ----
    def new_session(self, user, call, token=None):
        key = secrets.token_hex(16)
        ua = call.handler.headers.get("User-Agent", "") if call.handler is not None else ""
        s = Session(key, user, ua, token=token)
        with self.lock:
            self.sessions[key] = s
        call.new_session = s
        call.session = s
        return s

    def end_session(self, key):
        with self.lock:
            s = self.sessions.pop(key, None)
            for name, v in list(self.state.items()):
                if isinstance(v, dict):
                    for k in [k for k in v if isinstance(k, tuple) and k and k[0] == key]:
                        del v[k]
            for mo in [m for m in self.inv.objects.values() if m.session == key]:
                self.inv.remove(mo.ref)
            return s

    def check_user(self, name, password):
        u = self.users.get(name)
        return u is not None and u.get("password") == password

    # ---- injected behaviour ----
    def _take(self, lst, method, endpoint):
        with self.lock:
            for i, f in enumerate(lst):
                if f.get("method", "*") not in ("*", method):
                    continue
                if f.get("endpoint") not in (None, endpoint):
                    continue
                if f.get("skip", 0) > 0:
                    # The first matching calls pass untouched.
                    f["skip"] -= 1
                    return None
                c = f.get("count", 1)
                if c > 0:
                    f["count"] = c - 1
                    if c == 1:
                        lst.pop(i)
                return f
        return None

    def record(self, entry):
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            self.requests.append(entry)
            if len(self.requests) > MAX_RECORDED:
                del self.requests[:len(self.requests) - MAX_RECORDED]

    # ---- the SOAP call ----
    def soap(self, handler, endpoint, http_path, data):
        ns_default = registry.ENDPOINTS[endpoint][1]
        entry = {"path": http_path, "endpoint": endpoint, "method": None,
                 "soapAction": handler.headers.get("SOAPAction"),
                 "contentType": handler.headers.get("Content-Type"),
                 "userAgent": handler.headers.get("User-Agent"),
                 "cookie": handler.headers.get("Cookie"),
                 "authorization": handler.headers.get("Authorization"),
                 "body": data.decode("utf-8", "replace"), "time": time.time()}
        try:
            _, header, body = parse_envelope(data)
        except BadRequest as e:
            self.record(entry)
            f = SoapFault(None, str(e), code="ClientFaultCode")
            return 500, fault_response(f, ns_default), None, None
        name = body.name
        if name.endswith("RequestType"):
            name = name[:-len("RequestType")]
        ns = body.ns or ns_default
        entry["method"] = name
        if header is not None:
            op = header.child("operationID")
            entry["operationID"] = None if op is None else op.text
            entry["hasSecurity"] = header.child("Security") is not None
        self.record(entry)

        delay = self._take(self.delays, name, endpoint)
        if delay:
            time.sleep(delay.get("ms", 0) / 1000.0)
        inj = self._take(self.faults, name, endpoint)
        if inj:
            f = SoapFault(inj.get("fault"), inj.get("message", ""),
                          [(k, from_json(v)) for k, v in (inj.get("fields") or {}).items()],
                          code=inj.get("code", "ServerFaultCode"), http_status=inj.get("status", 500))
            return f.http_status, fault_response(f, ns), None, None

        m = registry.METHODS.get((endpoint, name))
        session = self._session_of(handler, header)
        call = Call(self, name, endpoint, ns, header, body, session, handler, http_path)
        try:
            if m is None:
                raise SoapFault("MethodNotFound", "Unable to resolve method %s" % name,
                                [("receiver", call.this), ("method", name)])
            if m.auth and session is None:
                raise SoapFault("NotAuthenticated", "The session is not authenticated.",
                                [("object", call.this), ("privilegeId", "System.View")])
            if session is not None:
                with self.lock:
                    session.call_count += 1
                    session.last_active = time.time()
            _current.call = call
            try:
                result = m.fn(call)
                with self.lock:
                    out = response(name, ns, result, m.typed_result)
            finally:
                _current.call = None
            status = call.http_status
        except SoapFault as f:
            out = fault_response(f, ns)
            status = f.http_status
        set_cookie = None
        if call.new_session is not None:
            set_cookie = call.new_session.key
        return status, out, set_cookie, call

    def _session_of(self, handler, header):
        keys = []
        raw = handler.headers.get_all("Cookie") or []
        for c in raw:
            try:
                sc = SimpleCookie()
                sc.load(c)
                if COOKIE in sc:
                    keys.append(sc[COOKIE].value.strip('"'))
            except Exception:
                for part in c.split(";"):
                    k, _, v = part.strip().partition("=")
                    if k == COOKIE:
                        keys.append(v.strip('"'))
        if header is not None:
            hc = header.child("krSessionCookie")
            if hc is not None and hc.text.strip():
                keys.append(hc.text.strip().strip('"'))
        with self.lock:
            for k in keys:
                s = self.sessions.get(k)
                if s is not None:
                    return s
        return None

    # ---- controls ----
    def control(self, name, args):
        fn = registry.CONTROLS.get(name)
        if fn is None:
            raise KeyError("unknown control %r" % name)
        return fn(self, args)

    # ---- start and stop ----
    def load(self, fixture):
        with self.lock:
            for u in fixture.get("users", []):
                self.users[u["name"]] = dict(u)
            self.fixture = fixture
            for fn in registry.ON_START:
                fn(self)
            add_entities(self.inv, fixture.get("entities", []))

    def stop(self):
        self.stopping = True
        self.stopped.set()
        with self.lock:
            self.inv.changed.notify_all()
        for s in self.servers:
            threading.Thread(target=s.shutdown, daemon=True).start()
        shutil.rmtree(self.tmp, ignore_errors=True)


# ---- HTTP ----

class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, addr, handler, sim, tls_ctx=None):
        self.sim = sim
        self.tls_ctx = tls_ctx
        self.scheme = "https" if tls_ctx else "http"
        super().__init__(addr, handler)

    def server_bind(self):
        # http.server names the bound address with socket.getfqdn, and an
        # address missing from /etc/hosts (127.0.0.11, ...) sends that reverse
        # lookup to the machine's name server: the address is the name here.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def finish_request(self, request, client_address):
        if self.tls_ctx is not None:
            # The handshake runs on the connection's own thread, so a slow
            # or failing client never holds up the accept loop.
            try:
                request.settimeout(30)
                request = self.tls_ctx.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (ssl.SSLError, OSError):
                try:
                    request.close()
                except OSError:
                    pass
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        if self.sim.opts.get("verbose"):
            super().handle_error(request, client_address)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KorvaneSim/1.0"
    # Headers and body go out in two writes; without this every answer waits
    # for the client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        if self.server.sim.opts.get("verbose"):
            sys.stderr.write("sim: %s\n" % (fmt % args))

    @property
    def sim(self):
        return self.server.sim

    def body_chunks(self, size=1 << 20):
        """The request body piece by piece (plain or chunked)."""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                line = self.rfile.readline(1024)
                n = int(line.split(b";")[0].strip() or b"0", 16)
                if n == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    return
                while n > 0:
                    b = self.rfile.read(min(n, size))
                    if not b:
                        raise OSError("body ended early")
                    n -= len(b)
                    yield b
                self.rfile.readline(1024)
        n = int(self.headers.get("Content-Length") or 0)
        while n > 0:
            b = self.rfile.read(min(n, size))
            if not b:
                raise OSError("body ended early")
            n -= len(b)
            yield b

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                line = self.rfile.readline()
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
            return b"".join(chunks)
        return self.rfile.read(n) if n > 0 else b""

    def _send(self, status, body, ctype="text/xml; charset=utf-8", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _json(self, status, value):
        self._send(status, json.dumps(value).encode(), "application/json")

    def _http_fault(self, path):
        f = None
        with self.sim.lock:
            for i, h in enumerate(self.sim.http_faults):
                if path == h["path"] or (h["path"].endswith("*") and path.startswith(h["path"][:-1])):
                    f = h
                    c = h.get("count", 1)
                    if c > 0:
                        h["count"] = c - 1
                        if c == 1:
                            self.sim.http_faults.pop(i)
                    break
        if f is None:
            return False
        self._send(int(f.get("status", 500)), f.get("body", "").encode(), "text/plain")
        return True

    def _dispatch(self):
        url = urlsplit(self.path)
        path = url.path
        # The appliance's local proxy hands "/external-<mode>/http1/<host>/
        # <port>/<path>" to that remote, which the simulator plays.
        seg = path.split("/")
        if len(seg) >= 5 and seg[1].startswith("external-") and seg[2] == "http1":
            self.path = "/" + "/".join(seg[5:]) + ("?" + url.query if url.query else "")
            url = urlsplit(self.path)
            path = url.path
        for m, prefix, fn in registry.STREAM_ROUTES:
            if m == self.command and path.startswith(prefix):
                # The body stays unread on an injected answer or a failure:
                # the connection ends with the answer. After a whole upload
                # it stays as the client asked ("Connection: close" or not).
                asked = self.close_connection
                self.close_connection = True
                if self._http_fault(path):
                    return
                try:
                    fn(self.sim, self, path)
                    self.close_connection = asked
                except Exception as e:
                    self._send(500, ("simulator error: %s" % e).encode(), "text/plain")
                return
        try:
            data = self._body()
        except (ValueError, OSError):
            self._send(400, b"bad request body", "text/plain")
            return
        if path.startswith("/_sim/"):
            self._control(path[len("/_sim/"):], url.query, data)
            return
        if self._http_fault(path):
            return
        auth = self.headers.get("Authorization", "")
        if auth.startswith("SIGN "):
            from .services import sts
            why = sts.verify_sign(self.sim, self, path, data, auth)
            if why is not None:
                self._send(401, ("invalid SIGN authorization: %s" % why).encode(), "text/plain")
                return
        if self.command == "POST":
            for ep, (p, _) in registry.ENDPOINTS.items():
                if path == p or (p.endswith("/") and path.startswith(p)):
                    self._soap(ep, path, data)
                    return
        # The longest matching prefix serves ("/api/ui/..." is not "/api").
        best = None
        for m, prefix, fn in registry.ROUTES:
            if m == self.command and path.startswith(prefix) and (best is None or len(prefix) > len(best[0])):
                best = (prefix, fn)
        if best is not None:
            try:
                best[1](self.sim, self, path, data)
            except Exception as e:
                self._send(500, ("simulator error: %s" % e).encode(), "text/plain")
            return
        self._send(404, b"not found", "text/plain")

    def _soap(self, endpoint, path, data):
        try:
            status, out, set_cookie, call = self.sim.soap(self, endpoint, path, data)
        except Exception as e:
            traceback.print_exc(file=sys.stderr)
            f = SoapFault("SystemError", "simulator error: %s" % e)
            status, out, set_cookie, call = 500, fault_response(f), None, None
        headers = []
        if set_cookie is not None:
            secure = self.sim.secure_cookies == "always" or (
                self.sim.secure_cookies == "https" and self.server.scheme == "https")
            headers.append(("Set-Cookie", "%s=%s; Path=/; HttpOnly%s" % (COOKIE, set_cookie, "; Secure" if secure else "")))
        self._send(status, out, headers=headers)

    def _control(self, name, query, data):
        try:
            args = json.loads(data) if data.strip() else {}
            if not isinstance(args, dict):
                raise ValueError("a control takes a JSON object")
            for k, v in parse_qs(query).items():
                args.setdefault(k, v[0])
            result = self.sim.control(name.strip("/"), args)
            self._json(200, {"ok": True, "result": result})
        except (KeyError, ValueError, TypeError, FixtureError, SoapFault) as e:
            self._json(400, {"ok": False, "error": "%s: %s" % (type(e).__name__, e)})
        except Exception as e:
            traceback.print_exc(file=sys.stderr)
            self._json(500, {"ok": False, "error": "simulator error: %s: %s" % (type(e).__name__, e)})

    do_POST = _dispatch
    do_GET = _dispatch
    do_PUT = _dispatch
    do_DELETE = _dispatch
    do_HEAD = _dispatch


# ---- start-up helpers ----

KEYS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "keys")


def _openssl_key_cert(tmp, stem, cn, san):
    # The RSA keys are fixed test keys (making a 2048-bit key cost about
    # 0.3 s of CPU, twice at every start); the certificate is made fresh, so
    # its serial and thumbprints are new at each start.
    key = os.path.join(KEYS, stem + ".key")
    cert = os.path.join(tmp, stem + ".crt")
    cmd = ["openssl", "req", "-x509", "-new", "-key", key, "-out", cert,
           "-days", "30", "-subj", "/CN=" + cn]
    if san:
        cmd += ["-addext", "subjectAltName=" + san]
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return p, key, cert


def load_services():
    for m in pkgutil.iter_modules(services.__path__):
        importlib.import_module("%s.%s" % (services.__name__, m.name))


def _die_with_parent():
    """Asks for SIGTERM when the parent ends; returns the parent it saw
    first, so a parent that ended before the request is still noticed."""
    parent = os.getppid()
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, 15)  # PR_SET_PDEATHSIG, SIGTERM
    except Exception:
        pass
    return parent


def watch_parent(sim, use_stdin, parent):
    def poll():
        while not sim.stopping:
            if os.getppid() != parent:
                shutil.rmtree(sim.tmp, ignore_errors=True)
                os._exit(0)
            time.sleep(0.5)
    threading.Thread(target=poll, daemon=True, name="sim-parent").start()
    if use_stdin:
        def read():
            try:
                while sys.stdin.buffer.read(4096):
                    pass
            except (OSError, ValueError):
                pass
            sim.stop()
        threading.Thread(target=read, daemon=True, name="sim-stdin").start()


def _lan_address(h):
    """Addresses of the lab's lan: the documentation ranges only."""
    import ipaddress
    try:
        a = ipaddress.ip_address(h)
    except ValueError:
        return False
    return any(a in ipaddress.ip_network(n) for n in ("192.0.2.0/24", "2001:db8::/32"))


def _lan_servers(sim, netns, hosts, ctx):
    """Listeners on HTTPS 443 and HTTP 80 at the lan addresses, made inside
    the lan's network namespace (a socket stays in the namespace it was made
    in); the process itself stays in its own."""
    import ctypes
    CLONE_NEWNET = 0x40000000
    libc = ctypes.CDLL(None, use_errno=True)
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
    target = os.open(netns, os.O_RDONLY | os.O_CLOEXEC)
    urls = []
    try:
        if libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns %s" % netns)
        try:
            for h in hosts:
                fam = socket.AF_INET6 if ":" in h else socket.AF_INET

                class S(Server):
                    address_family = fam
                sim.servers.append(S((h, 443), Handler, sim, ctx))
                sim.servers.append(S((h, 80), Handler, sim))
                hp = "[%s]" % h if ":" in h else h
                urls += ["https://%s" % hp, "http://%s" % hp]
        finally:
            if libc.setns(own, CLONE_NEWNET) != 0:
                os._exit(70)  # never serve from the wrong namespace
    finally:
        os.close(own)
        os.close(target)
    return urls


def run(opts):
    # Before anything else: a parent that reads the start line and ends
    # must not leave the simulator behind.
    parent = _die_with_parent()
    load_services()
    host = opts.get("host", "127.0.0.1")
    ip = socket.getaddrinfo(host, 0)[0][4][0]
    if not (ip.startswith("127.") or ip == "::1"):
        raise SystemExit("sim: refusing to listen on %s: loopback only" % host)
    lan = opts.get("lan_hosts") or []
    for h in lan:
        if not _lan_address(h):
            raise SystemExit("sim: refusing to listen on %s in the lan: documentation addresses only" % h)
    if lan and not opts.get("lan_netns"):
        raise SystemExit("sim: --lan-host needs --lan-netns")
    sim = Sim(opts)
    san = "DNS:localhost,IP:127.0.0.1,IP:::1" + "".join(",IP:" + h for h in lan)
    jobs = [_openssl_key_cert(sim.tmp, "tls", "localhost", san),
            _openssl_key_cert(sim.tmp, "sts", "korvane-sim-sts", None)]
    try:
        with open(opts["fixture"]) as f:
            fixture = json.load(f)
        sim.load(fixture)
    except (OSError, ValueError, KeyError, FixtureError, SoapFault) as e:
        for p, _, _ in jobs:
            p.wait()
        sim.stop()
        raise SystemExit("sim: cannot load fixture %s: %s" % (opts["fixture"], e))
    for p, _, _ in jobs:
        if p.wait() != 0:
            sim.stop()
            raise SystemExit("sim: openssl failed: %s" % p.stderr.read().decode(errors="replace"))
    _, tls_key, tls_cert = jobs[0]
    _, sts_key, sts_cert = jobs[1]
    sim.tls_cert, sim.tls_key, sim.sts_cert, sim.sts_key = tls_cert, tls_key, sts_cert, sts_key
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(tls_cert, tls_key)
    family = socket.AF_INET6 if ":" in ip else socket.AF_INET

    class S(Server):
        address_family = family

    https = S((ip, int(opts.get("https_port", 0))), Handler, sim, ctx)
    plain = S((ip, int(opts.get("http_port", 0))), Handler, sim)
    sim.servers = [https, plain]
    lan_urls = []
    if lan:
        try:
            lan_urls = _lan_servers(sim, opts["lan_netns"], lan, ctx)
        except OSError as e:
            sim.stop()
            raise SystemExit("sim: cannot listen in the lan: %s" % e)
    with open(tls_cert) as f:
        pem = f.read()
    with open(sts_cert) as f:
        sts_pem = f.read()
    der = ssl.PEM_cert_to_DER_cert(pem)
    hostpart = "[%s]" % ip if ":" in ip else ip
    sim.info = {
        "host": ip, "https_port": https.server_address[1], "http_port": plain.server_address[1],
        "https_url": "https://%s:%d" % (hostpart, https.server_address[1]),
        "http_url": "http://%s:%d" % (hostpart, plain.server_address[1]),
        "thumbprint_sha1": thumbprint(der, "sha1"), "thumbprint_sha256": thumbprint(der, "sha256"),
        "cert_pem": pem, "sts_cert_pem": sts_pem, "pid": os.getpid(),
    }
    if lan_urls:
        sim.info["lan_urls"] = lan_urls
    if opts.get("sidecar_socket"):
        from . import sidecar
        try:
            sim.servers.append(sidecar.start(sim, opts["sidecar_socket"], Handler, Server))
        except OSError as e:
            sim.stop()
            raise SystemExit("sim: cannot listen on the sidecar socket: %s" % e)
        sim.info["sidecar_socket"] = opts["sidecar_socket"]
    for spec in opts.get("appliance_sidecars") or []:
        from . import sidecar
        path, sep, service = spec.partition("=")
        if not sep or not path or not service:
            sim.stop()
            raise SystemExit("sim: --appliance-sidecar wants PATH=SERVICE_SOCKET, not %r" % spec)
        try:
            sim.servers.append(sidecar.start(sim, path, Handler, Server, service))
        except OSError as e:
            sim.stop()
            raise SystemExit("sim: cannot listen on the sidecar socket %s: %s" % (path, e))
    for s in sim.servers:
        if getattr(s, "address_family", None) == socket.AF_UNIX:
            continue  # the sidecar serves already
        threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
    line = json.dumps(sim.info)
    if opts.get("info_file"):
        tmpf = opts["info_file"] + ".tmp"
        with open(tmpf, "w") as f:
            f.write(line + "\n")
        os.replace(tmpf, opts["info_file"])
    sys.stdout.write(line + "\n")
    sys.stdout.flush()
    watch_parent(sim, opts.get("stdin_watch", True), parent)
    import signal
    done = sim.stopped

    def on_signal(signum, frame):
        done.set()
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    lifetime = float(opts.get("lifetime") or 0)
    start = time.monotonic()
    while not sim.stopping and not done.is_set():
        done.wait(0.2)
        if lifetime and time.monotonic() - start > lifetime:
            break
    sim.stop()
    return 0


# Re-exported for services.
__all__ = ["Sim", "Call", "Session", "ManagedObject", "MoRef", "run", "COOKIE"]
