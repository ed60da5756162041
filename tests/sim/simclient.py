"""A small standard-library client of the simulator, for Python test scripts.

    with SimProcess() as sim:
        c = sim.client()                  # HTTPS, certificate pinned by the start line
        c.login("administrator@tarvik.local", "Sim-Admin-1!")
        content = c.call("RetrieveServiceContent", '<_this type="ServiceInstance">ServiceInstance</_this>')
"""

import http.client
import json
import os
import ssl
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))
SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"
XSI = "http://www.w3.org/2001/XMLSchema-instance"


def local(tag):
    return tag.rsplit("}", 1)[-1]


def find(el, *names):
    """The first descendant path of local names, or None."""
    cur = el
    for n in names:
        nxt = None
        for c in cur:
            if local(c.tag) == n:
                nxt = c
                break
        if nxt is None:
            return None
        cur = nxt
    return cur


def find_all(el, name):
    return [c for c in el if local(c.tag) == name]


def xsi_type(el):
    return el.get("{%s}type" % XSI)


class Fault(Exception):
    def __init__(self, status, code, string, detail_type, detail):
        super().__init__("%s: %s (%s)" % (code, string, detail_type))
        self.status = status
        self.code = code
        self.string = string
        self.detail_type = detail_type
        self.detail = detail


def ref(type_, value, name="_this"):
    return '<%s type="%s">%s</%s>' % (name, escape(type_), escape(value), name)


class Client:
    def __init__(self, host, port, tls_ctx=None, path="/sdk", ns="urn:zyvo25"):
        self.host = host
        self.port = port
        self.tls = tls_ctx
        self.path = path
        self.ns = ns
        self.cookie = None
        self.conn = None
        self.last_headers = None

    def _conn(self):
        if self.conn is None:
            if self.tls is not None:
                self.conn = http.client.HTTPSConnection(self.host, self.port, context=self.tls, timeout=60)
            else:
                self.conn = http.client.HTTPConnection(self.host, self.port, timeout=60)
        return self.conn

    def request(self, method, path, body=b"", headers=None):
        h = dict(headers or {})
        if self.cookie:
            h["Cookie"] = "tarvik_soap_session=" + self.cookie
        for attempt in range(2):
            c = self._conn()
            try:
                c.request(method, path, body=body, headers=h)
                r = c.getresponse()
                data = r.read()
                break
            except (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError):
                self.close()
                if attempt:
                    raise
        self.last_headers = r.headers
        for v in r.headers.get_all("Set-Cookie") or []:
            k, _, rest = v.partition("=")
            if k.strip() == "tarvik_soap_session":
                self.cookie = rest.split(";")[0]
        return r.status, data

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def __del__(self):
        self.close()

    def envelope(self, method, inner, header=""):
        hdr = "<Header>%s</Header>" % header if header else ""
        return ('<?xml version="1.0" encoding="UTF-8"?>\n<Envelope xmlns="%s" xmlns:xsi="%s">%s<Body>'
                '<%s xmlns="%s">%s</%s></Body></Envelope>' % (SOAP_ENV, XSI, hdr, method, self.ns, inner, method))

    def call_raw(self, method, inner, header="", path=None, action=None):
        body = self.envelope(method, inner, header).encode()
        st, data = self.request("POST", path or self.path, body, {
            "Content-Type": 'text/xml; charset="utf-8"', "SOAPAction": action or "urn:zyvo25/9.1.0.0"})
        return st, data

    def call(self, method, inner, header="", path=None, action=None):
        """The response element (<MethodResponse>) or a raised Fault."""
        st, data = self.call_raw(method, inner, header, path, action)
        root = ET.fromstring(data)
        body = find(root, "Body")
        first = list(body)[0]
        if local(first.tag) == "Fault":
            det = find(first, "detail")
            d = list(det)[0] if det is not None and len(det) else None
            raise Fault(st, find(first, "faultcode").text, (find(first, "faultstring").text or ""),
                        xsi_type(d) if d is not None else None, d)
        if st != 200:
            raise RuntimeError("status %d without fault" % st)
        return first

    def login(self, user, password):
        return self.call("Login", ref("SessionManager", "SessionManager") +
                         "<userName>%s</userName><password>%s</password><locale>en_US</locale>"
                         % (escape(user), escape(password)))


class SimProcess:
    """Starts the simulator for a test and stops it again."""

    def __init__(self, fixture=None, extra_args=()):
        self.fixture = fixture
        self.extra = list(extra_args)
        self.proc = None
        self.info = None
        self.tmp = None

    def __enter__(self):
        args = [sys.executable, os.path.join(HERE, "korvane_sim.py")] + self.extra
        if self.fixture:
            args += ["--fixture", self.fixture]
        self.started_at = time.monotonic()
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait(10)
            raise RuntimeError("simulator did not start (exit %s)" % self.proc.returncode)
        self.start_seconds = time.monotonic() - self.started_at
        self.info = json.loads(line)
        self.tmp = tempfile.mkdtemp(prefix="simclient-")
        self.ca = os.path.join(self.tmp, "sim.pem")
        with open(self.ca, "w") as f:
            f.write(self.info["cert_pem"])
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc is not None:
            self.proc.stdout.close()
        if self.tmp:
            import shutil
            shutil.rmtree(self.tmp, ignore_errors=True)
            self.tmp = None

    def tls_context(self):
        ctx = ssl.create_default_context(cafile=self.ca)
        return ctx

    def client(self, tls=True, path="/sdk", ns="urn:zyvo25"):
        if tls:
            return Client(self.info["host"], self.info["https_port"], self.tls_context(), path, ns)
        return Client(self.info["host"], self.info["http_port"], None, path, ns)

    def control(self, name, args=None):
        c = http.client.HTTPConnection(self.info["host"], self.info["http_port"], timeout=30)
        try:
            c.request("POST", "/_sim/" + name, body=json.dumps(args or {}).encode(),
                      headers={"Content-Type": "application/json"})
            r = c.getresponse()
            out = json.loads(r.read())
        finally:
            c.close()
        if not out.get("ok"):
            raise RuntimeError("control %s failed: %s" % (name, out.get("error")))
        return out["result"]
