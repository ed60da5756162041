"""A stand-in of the appliance's sidecar proxy on a unix socket.

Requests name the remote in their path: "/<mode>/http1/<host>/<port>[/<sha256
thumbprint>]/<path>"; a path without an "external-" mode is one of the
appliance's own endpoint and goes to the simulator as it is (one appliance's
sidecar sends its paths below "/lcm/" to that appliance's service instead). The stand-in checks the trust rule against the
simulator's own certificate, records what it saw, and hands the request to
the simulator with the remote path. A request to a lab appliance's address
goes to that appliance over TLS in the lan instead, the rule checked against
the certificate it presents. A rule that
fails is answered 526 with the certificate as PEM, as the sidecar does.

- "external-cert": the header "x-tarvik-server-tls-cert" must hold the
  certificate's DER in standard Base64;
- "external-tp": the thumbprint segment must be the certificate's SHA-256
  or SHA-1 thumbprint (hex in either case, colons ignored);
- "external-ca", "external-os": the simulator's certificate counts as trusted
  unless the "sidecar" control says otherwise.
"""

import base64
import hashlib
import os
import socket
import socketserver
import ssl
import threading

from .registry import control

CERT_HEADER = "x-tarvik-server-tls-cert"
MAX_SEEN = 10000


def _state(sim):
    return sim.ext("sidecar", lambda: {"seen": [], "ca_trusted": True})


MAX_ANSWER = 64 << 20
CLONE_NEWNET = 0x40000000


def _trusted(mode, der, header, given_tp, ca):
    """Whether the rule of the mode admits the certificate (DER); None for a
    mode the sidecar does not know."""
    if mode == "external-cert":
        return header == base64.b64encode(der).decode()
    if mode == "external-tp":
        return given_tp in (hashlib.sha256(der).hexdigest(), hashlib.sha1(der).hexdigest())
    if mode in ("external-ca", "external-os"):
        return ca
    return None


def _lab_addresses(sim):
    """The lab appliances' addresses: requests to them go to the appliance."""
    from .services import lab
    with sim.lock:
        apps = list(lab._state(sim)["vms"].values())
    return {a.get(k) for a in apps for k in ("ipv4", "ipv6") if a.get(k)}


def _lan_socket(sim, family):
    """A socket of the lan's network namespace (made there, used from here)."""
    import ctypes
    netns = sim.opts.get("lan_netns")
    if not netns:
        raise OSError("no lan")
    libc = ctypes.CDLL(None, use_errno=True)
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
    target = os.open(netns, os.O_RDONLY | os.O_CLOEXEC)
    try:
        if libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns %s" % netns)
        try:
            return socket.socket(family, socket.SOCK_STREAM)
        finally:
            if libc.setns(own, CLONE_NEWNET) != 0:
                os._exit(70)  # never serve from the wrong namespace
    finally:
        os.close(own)
        os.close(target)


def _forward(handler, sim, mode, host, port, given_tp, header, path, ca):
    """The request to a lab appliance over TLS in the lan; the trust rule is
    checked against the certificate the appliance presents. Answers with
    the appliance's own answer, or 526 with its certificate, or 502."""
    n = int(handler.headers.get("Content-Length") or 0)
    body = handler.rfile.read(n) if n > 0 else b""
    handler.close_connection = True
    try:
        raw = _lan_socket(sim, socket.AF_INET6 if ":" in host else socket.AF_INET)
        raw.settimeout(60)
        raw.connect((host, int(port)))
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        conn = ctx.wrap_socket(raw)
    except (OSError, ValueError) as e:
        handler._send(502, ("sidecar: %s:%s: %s" % (host, port, e)).encode(), "text/plain")
        return
    with conn:
        der = conn.getpeercert(binary_form=True)
        if not _trusted(mode, der, header, given_tp, ca):
            handler._send(526, ssl.DER_cert_to_PEM_cert(der).encode(), "text/plain")
            return
        lines = ["%s %s HTTP/1.1" % (handler.command, path), "Host: %s:%s" % (host, port)]
        for k, v in handler.headers.items():
            if k.lower() not in ("host", "connection", "content-length", CERT_HEADER):
                lines.append("%s: %s" % (k, v))
        lines += ["Content-Length: %d" % len(body), "Connection: close", "", ""]
        try:
            conn.sendall("\r\n".join(lines).encode("latin-1") + body)
            answer = b""
            while len(answer) <= MAX_ANSWER:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                answer += chunk
        except OSError as e:
            handler._send(502, ("sidecar: %s:%s: %s" % (host, port, e)).encode(), "text/plain")
            return
    handler.wfile.write(answer[:MAX_ANSWER])


def _to_service(handler, service, path):
    """The request to the appliance's own service on its unix socket, as the
    appliance's reverse proxy hands it on; the service's answer, or 502."""
    n = int(handler.headers.get("Content-Length") or 0)
    body = handler.rfile.read(n) if n > 0 else b""
    handler.close_connection = True
    lines = ["%s %s HTTP/1.1" % (handler.command, path), "Host: localhost"]
    for k, v in handler.headers.items():
        if k.lower() not in ("host", "connection", "content-length"):
            lines.append("%s: %s" % (k, v))
    lines += ["Content-Length: %d" % len(body), "Connection: close", "", ""]
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
            conn.settimeout(60)
            conn.connect(service)
            conn.sendall("\r\n".join(lines).encode("latin-1") + body)
            answer = b""
            while len(answer) <= MAX_ANSWER:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                answer += chunk
    except OSError as e:
        handler._send(502, ("sidecar: the appliance's service: %s" % e).encode(), "text/plain")
        return
    handler.wfile.write(answer[:MAX_ANSWER])


def start(sim, path, handler_base, server_base, service=None):
    """Listens on the unix socket at path (made afresh, mode 0600). With a
    service socket it is one appliance's sidecar: the appliance's own paths
    below "/lcm/" go to that service."""
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(sim.tls_cert) as f:
        pem = f.read()
    # Leases hand out the SHA-1 thumbprint, which a client passes on: both
    # thumbprints count.
    der = ssl.PEM_cert_to_DER_cert(pem)

    class SidecarHandler(handler_base):
        disable_nagle_algorithm = False  # no TCP on a unix socket

        def _dispatch(self):
            seg = self.path.split("?", 1)[0].split("/")
            # A path of no remote is the appliance's own endpoint, which the
            # simulator plays in the lab ("/sts/...", "/sdk").
            if len(seg) < 2 or not seg[1].startswith("external-"):
                with self.sim.lock:
                    st = _state(self.sim)
                    st["seen"].append({"method": self.command, "mode": "local", "host": "", "port": "",
                                       "path": self.path.split("?", 1)[0], "thumbprint": None,
                                       "cert_header": self.headers.get(CERT_HEADER)})
                    del st["seen"][:-MAX_SEEN]
                if service and self.path.startswith("/lcm/"):
                    _to_service(self, service, self.path)
                    return
                handler_base._dispatch(self)
                return
            # "", mode, "http1", host, port, [thumbprint], rest...
            if len(seg) < 5 or seg[2] != "http1":
                self._send(400, b"not a sidecar URL", "text/plain")
                return
            mode, host, port = seg[1], seg[3], seg[4]
            rest = seg[5:]
            given_tp = None
            if mode == "external-tp":
                if not rest:
                    self._send(400, b"no thumbprint", "text/plain")
                    return
                given_tp, rest = rest[0].replace(":", "").lower(), rest[1:]
            header = self.headers.get(CERT_HEADER)
            st = _state(self.sim)
            entry = {"method": self.command, "mode": mode, "host": host, "port": port,
                     "path": "/" + "/".join(rest), "thumbprint": given_tp, "cert_header": header}
            with self.sim.lock:
                st["seen"].append(entry)
                del st["seen"][:-MAX_SEEN]
                ca = st["ca_trusted"]
            if mode in ("external-cert", "external-tp", "external-ca", "external-os") and \
                    host.strip("[]") in _lab_addresses(self.sim):
                # A lab appliance answers for itself, with its own certificate.
                query = self.path.split("?", 1)[1] if "?" in self.path else ""
                remote = "/" + "/".join(rest) + ("?" + query if query else "")
                _forward(self, self.sim, mode, host.strip("[]"), port, given_tp, header, remote, ca)
                return
            ok = _trusted(mode, der, header, given_tp, ca)
            if ok is None:
                self._send(400, b"unknown sidecar mode", "text/plain")
                return
            if not ok:
                # The body goes unread: the connection ends with the answer.
                self.close_connection = True
                self._send(526, pem.encode(), "text/plain")
                return
            query = self.path.split("?", 1)[1] if "?" in self.path else ""
            self.path = "/" + "/".join(rest) + ("?" + query if query else "")
            handler_base._dispatch(self)

        do_POST = _dispatch
        do_GET = _dispatch
        do_PUT = _dispatch
        do_DELETE = _dispatch
        do_HEAD = _dispatch

    class UnixServer(server_base):
        address_family = socket.AF_UNIX

        def server_bind(self):
            socketserver.TCPServer.server_bind(self)
            os.chmod(path, 0o600)

        def get_request(self):
            req, _ = self.socket.accept()
            return req, ("sidecar", 0)

    srv = UnixServer(path, SidecarHandler, sim)
    srv.scheme = "http"
    threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
    return srv


@control("sidecar")
def sidecar(sim, args):
    """The requests the sidecar stand-in saw ({"clear": true} forgets them);
    {"ca_trusted": false} makes the "external-ca" and "external-os" rules
    fail."""
    st = _state(sim)
    with sim.lock:
        if "ca_trusted" in args:
            st["ca_trusted"] = bool(args["ca_trusted"])
        seen = list(st["seen"])
        if args.get("clear"):
            st["seen"].clear()
    return seen
