"""The web client's SAML-token endpoint: POST
"/api/ui/session/sso/local-domain/saml-token" with the plug-in session in
the header "tarvik-api-session-id". The web client issues a holder-of-key
token for its user, pushes it, gzip-compressed and Base64-encoded, to the
session hook on the unix socket the control names in a request signed with
the token's key, and answers 204 once the hook answered 204 (else 502).

Control `webclient`: `socket` (the hook's unix socket), `user` (default
"administrator@tarvik.local"), `answer` (the status given after the push,
default 204), `push` (false: answer without pushing), `clear`; returns the
calls seen: [{`session`, `hook_status`, `hook_body`}].
"""

import base64
import gzip
import hashlib
import http.client
import json
import os
import secrets
import socket
import subprocess
import time

from ..registry import control, http_route
from . import sts

PATH = "/api/ui/session/sso/local-domain/saml-token"
HOOK = "/lcm-ui/rest/saml-hook"


def _state(sim):
    return sim.ext("webclient", lambda: {"socket": "", "user": "administrator@tarvik.local", "answer": 204,
                                         "push": True, "calls": []})


class _UnixConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout):
        super().__init__("localhost", timeout=timeout)
        self._path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self._path)


def _key(sim):
    """The web client's own key and certificate, made once."""
    key, crt = os.path.join(sim.tmp, "webclient.key"), os.path.join(sim.tmp, "webclient.crt")
    if not os.path.exists(crt):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=h5",
                        "-keyout", key, "-out", crt], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    with open(crt) as f:
        return key, sts._cert_b64(f.read())


def _hok_token(sim, user):
    key, cert_b64 = _key(sim)
    now = time.time()
    groups = ["%s\\Users" % sim.fixture.get("ssoDomain", "tarvik.local"),
              "%s\\Administrators" % sim.fixture.get("ssoDomain", "tarvik.local")]
    aid, text = sts.make_assertion(sim, user, cert_b64, now, now + 300, False, False, groups)
    with sim.lock:
        sts._tokens(sim)[aid] = {"subject": user, "expires": now + 300, "cert": cert_b64, "hok": True,
                                 "groups": groups}
    return key, text


def _push(sim, st, session):
    key, assertion = _hok_token(sim, st["user"])
    packed = base64.b64encode(gzip.compress(assertion.encode())).decode()
    body = json.dumps({"token": packed, "tarvik_api_session_id": session}, separators=(",", ":")).encode()
    digest = hashlib.sha256(body).digest()
    nonce = "%d:%s" % (int(time.time() * 1000), secrets.token_hex(8))
    signed = ("%s\nPOST\n%s\nlocalhost\n443\n" % (nonce, HOOK)).encode() + digest + b"\n"
    sig = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key], input=signed, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, check=True).stdout
    auth = 'SIGN token="%s", nonce="%s", bodyhash="%s", signature_alg="RSA-SHA256", signature="%s"' % (
        packed, nonce, base64.b64encode(digest).decode(), base64.b64encode(sig).decode())
    conn = _UnixConnection(st["socket"], 60)
    try:
        conn.request("POST", HOOK, body=body, headers={"Host": "localhost", "Content-Type": "application/json",
                                                       "Authorization": auth})
        r = conn.getresponse()
        return r.status, r.read().decode("utf-8", "replace")
    except OSError as e:
        return 0, str(e)
    finally:
        conn.close()


@http_route("POST", PATH)
def saml_token(sim, handler, path, body):
    st = _state(sim)
    session = handler.headers.get("tarvik-api-session-id", "")
    call = {"session": session}
    status = st["answer"]
    if st["push"] and st["socket"]:
        call["hook_status"], call["hook_body"] = _push(sim, st, session)
        if call["hook_status"] != 204:
            status = 502
    with sim.lock:
        st["calls"].append(call)
    handler._send(status, b"", "application/json")


@control("webclient")
def webclient(sim, args):
    st = _state(sim)
    with sim.lock:
        for k in ("socket", "user", "answer", "push"):
            if k in args:
                st[k] = args[k]
        if args.get("clear"):
            st["calls"] = []
        return list(st["calls"])
