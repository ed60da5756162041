"""REST identity services: API sessions, token exchange, service-account passwords.

- POST /rest/com/tarvik/pqy/session: a new API session for the caller of a
  valid "Authorization: SIGN" header (checked before any handler) or of HTTP
  Basic credentials of a fixture user; answers {"value": session id}. With the
  query "~action=delete" it ends the session named by the
  "tarvik-api-session-id" header (401 when that session is unknown).
- POST /rest/korvane/tokenservice/token-exchange: needs a live API session
  (401 without one); the body {"spec": {...}} of an RFC 8693 exchange of a
  SAML assertion this instance issued, for an id_token; answers
  {"value": {"access_token": JWT, ...}}. A token that is expired, unknown or
  absent answers 500; a malformed request 400. The JWT is RS256, signed by the
  token service's key.
- POST /rest/_sim/whoami: any session-protected call: {"value": {"user", "session"}}.
- GET /openidconnect/jwks/<domain>: the key set (the token service's
  certificate under "sim-sts" unless the "oidc" control set another, with
  the status it set); GET /openidconnect/<domain lowered>/.well-known/
  openid-configuration: {"issuer": ...}, the issuer the exchanged JWTs name.
- POST /api: JSON-RPC 2.0 "invoke" of "com.tarvik.korvane.svcaccountmgmt.password":
  "change" (the old password must be the account's; a new one is made, set
  and returned, and the account's password no longer counts as expired),
  "reset" (a new password without the old one), "status" (VALID, or INVALID
  while the password counts as expired, and "valid_upto" from the user's
  "validUpto") and "expire" (the administrator's password in "admin_password";
  the account's password then counts as expired). Also, standing in for the
  appliance management, "com.tarvik.appliance.update.policy" "get" and "set"
  of an in-memory update policy.

Controls: `oidc` (key set, its status and the issuer), `appliance_policy` (the stored update policy, password included),
`rest_sessions` ({"expire": true} ends every API session, or a
session id), `rest_requests` (recorded calls of these services: path, query,
auth scheme, session header, body; {"clear": true} empties the record).
"""

import base64
import gzip
import json
import re
import secrets
import subprocess
import time
from urllib.parse import urlsplit

from ..registry import control, http_route

SESSION_HEADER = "tarvik-api-session-id"
MAX_RECORDED = 1000
PASSWORD_IFACE = "com.tarvik.korvane.svcaccountmgmt.password"
POLICY_IFACE = "com.tarvik.appliance.update.policy"
GRANT = "urn:ietf:params:oauth:grant-type:token-exchange"
ID_TOKEN = "urn:ietf:params:oauth:token-type:id_token"
SAML2 = "urn:ietf:params:oauth:token-type:saml2"


def _state(sim):
    return sim.ext("rest_identity", lambda: {"sessions": {}, "requests": []})


def _record(sim, handler, path, body):
    auth = handler.headers.get("Authorization", "")
    entry = {"path": path, "query": urlsplit(handler.path).query, "method": handler.command,
             "auth": auth.split(" ", 1)[0] if auth else "",
             "session": handler.headers.get(SESSION_HEADER),
             "contentType": handler.headers.get("Content-Type"),
             "accept": handler.headers.get("Accept"),
             "body": body.decode("utf-8", "replace"), "time": time.time()}
    with sim.lock:
        st = _state(sim)
        st["requests"].append(entry)
        del st["requests"][:-MAX_RECORDED]


def _tokens(sim):
    return sim.ext("sts_tokens", dict)


def _sign_subject(sim, auth):
    """The subject of an already verified SIGN header's token."""
    m = re.search(r'token="([^"]*)"', auth)
    if not m:
        return None
    try:
        assertion = gzip.decompress(base64.b64decode(m.group(1), validate=True)).decode()
    except Exception:
        return None
    a = re.search(r'<saml2:Assertion[^>]*\sID="([^"]+)"', assertion)
    with sim.lock:
        t = _tokens(sim).get(a.group(1)) if a else None
    return None if t is None else t["subject"]


def _session_user(sim, handler):
    sid = handler.headers.get(SESSION_HEADER)
    with sim.lock:
        return _state(sim)["sessions"].get(sid) if sid else None


@http_route("POST", "/rest/com/tarvik/pqy/session")
def session(sim, handler, path, body):
    _record(sim, handler, path, body)
    query = urlsplit(handler.path).query
    if query == "~action=delete":
        sid = handler.headers.get(SESSION_HEADER)
        with sim.lock:
            gone = _state(sim)["sessions"].pop(sid, None) if sid else None
        if gone is None:
            handler._send(401, b'{"error_type":"UNAUTHENTICATED"}', "application/json")
            return
        handler._send(200, b"", "application/json")
        return
    auth = handler.headers.get("Authorization", "")
    user = None
    if auth.startswith("SIGN "):
        user = _sign_subject(sim, auth)
    elif auth.startswith("Basic "):
        try:
            name, _, password = base64.b64decode(auth[6:].strip(), validate=True).decode().partition(":")
        except Exception:
            name, password = None, None
        if name is not None and sim.check_user(name, password):
            user = name
    if user is None:
        handler._send(401, b'{"error_type":"UNAUTHENTICATED"}', "application/json")
        return
    sid = secrets.token_hex(16)
    with sim.lock:
        _state(sim)["sessions"][sid] = {"user": user, "created": time.time()}
    handler._json(200, {"value": sid})


def _b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


ISSUER = "https://localhost/sim/tes"
KID = "sim-sts"


def _oidc(sim):
    """What the domain publishes: the key set (None: the token service's own
    certificate under KID), the key set's HTTP status and the issuer."""
    return sim.ext("oidc", lambda: {"keys": None, "status": 200, "issuer": ISSUER})


def _sts_cert_b64(sim):
    with open(sim.sts_cert) as f:
        pem = f.read()
    return "".join(l for l in pem.splitlines() if l and not l.startswith("-----"))


def _jwt(sim, claims):
    head = _b64url(json.dumps({"alg": "RS256", "typ": "JWT", "kid": KID}).encode())
    payload = _b64url(json.dumps(claims).encode())
    signing = ("%s.%s" % (head, payload)).encode()
    p = subprocess.run(["openssl", "dgst", "-sha256", "-sign", sim.sts_key], input=signing,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if p.returncode != 0:
        raise RuntimeError("jwt signing failed")
    return "%s.%s" % (signing.decode(), _b64url(p.stdout))


@http_route("POST", "/rest/korvane/tokenservice/token-exchange")
def token_exchange(sim, handler, path, body):
    _record(sim, handler, path, body)
    if _session_user(sim, handler) is None:
        handler._send(401, b'{"error_type":"UNAUTHENTICATED"}', "application/json")
        return
    try:
        spec = json.loads(body)["spec"]
        ok = (isinstance(spec, dict) and spec.get("grant_type") == GRANT
              and spec.get("requested_token_type") == ID_TOKEN and spec.get("subject_token_type") == SAML2
              and isinstance(spec.get("audience"), str) and spec["audience"])
    except (ValueError, KeyError, TypeError):
        ok = False
    if not ok:
        handler._send(400, b'{"error_type":"INVALID_ARGUMENT"}', "application/json")
        return
    try:
        assertion = base64.b64decode(spec.get("subject_token", ""), validate=True).decode()
    except Exception:
        assertion = ""
    a = re.search(r'<saml2:Assertion[^>]*\sID="([^"]+)"', assertion)
    with sim.lock:
        t = _tokens(sim).get(a.group(1)) if a else None
    if t is None or t["expires"] <= time.time():
        handler._send(500, b'{"error_type":"ERROR","messages":["invalid subject token"]}', "application/json")
        return
    now = int(time.time())
    with sim.lock:
        issuer = _oidc(sim)["issuer"]
    jwt = _jwt(sim, {"sub": t["subject"], "aud": spec["audience"], "iss": issuer,
                     "iat": now, "exp": now + 600, "jti": secrets.token_hex(8),
                     "group_names": t.get("groups", [])})
    handler._json(200, {"value": {"access_token": jwt, "token_type": "Bearer", "expires_in": 600,
                                  "issued_token_type": ID_TOKEN}})


@http_route("POST", "/rest/_sim/whoami")
def whoami(sim, handler, path, body):
    _record(sim, handler, path, body)
    s = _session_user(sim, handler)
    if s is None:
        handler._send(401, b'{"error_type":"UNAUTHENTICATED"}', "application/json")
        return
    handler._json(200, {"value": {"user": s["user"], "session": handler.headers.get(SESSION_HEADER)}})


def _find(v, key, depth=0):
    """The value of the first member named key in a typed JSON value."""
    if depth > 32:
        return None
    if isinstance(v, dict):
        if key in v:
            return v[key]
        for x in v.values():
            r = _find(x, key, depth + 1)
            if r is not None:
                return r
    elif isinstance(v, list):
        for x in v:
            r = _find(x, key, depth + 1)
            if r is not None:
                return r
    return None


def _rpc_error(handler, rid, name, text):
    err = {"ERROR": {"com.tarvik.quarn.std.errors." + name: {
        "messages": [{"STRUCTURE": {"com.tarvik.quarn.std.localizable_message": {
            "args": [], "default_message": text, "id": "sim.password." + name}}}],
        "data": {"OPTIONAL": None}, "error_type": {"OPTIONAL": name.upper()}}}}
    handler._json(200, {"jsonrpc": "2.0", "id": rid, "result": {"error": err}})


def _plain(v, depth=0):
    """A typed JSON value without its OPTIONAL, SECRET and STRUCTURE wrappers."""
    if depth > 32:
        return None
    if isinstance(v, dict):
        if len(v) == 1 and ("OPTIONAL" in v or "SECRET" in v):
            return _plain(next(iter(v.values())), depth + 1)
        if len(v) == 1 and "STRUCTURE" in v and isinstance(v["STRUCTURE"], dict) and len(v["STRUCTURE"]) == 1:
            return _plain(next(iter(v["STRUCTURE"].values())), depth + 1)
        return {k: _plain(x, depth + 1) for k, x in v.items()}
    if isinstance(v, list):
        return [_plain(x, depth + 1) for x in v]
    return v


def _account(sim, name):
    """The user record of a service account name (with or without its domain)."""
    domain = sim.fixture.get("ssoDomain", "tarvik.local")
    if not isinstance(name, str):
        return None
    return sim.users.get(name if name in sim.users else "%s@%s" % (name, domain))


def _new_password(u):
    new = "Sim-" + secrets.token_urlsafe(12) + "-1a!"
    u["password"] = new
    u["passwordExpired"] = False
    return {"STRUCTURE": {PASSWORD_IFACE + ".output_spec": {"new_password": {"SECRET": new}}}}


def _password(sim, handler, rid, op, spec):
    """change, reset, status and expire of the service-account password interface."""
    if not isinstance(spec, dict) or not isinstance(spec.get("account_name"), str):
        _rpc_error(handler, rid, "invalid_argument", "account_name is required")
        return
    domain = sim.fixture.get("ssoDomain", "tarvik.local")
    with sim.lock:
        u = _account(sim, spec["account_name"])
        if op == "change":
            if u is None or not isinstance(spec.get("old_password"), str) or u.get("password") != spec["old_password"]:
                out = None
            else:
                out = _new_password(u)
        elif op == "reset":
            out = None if u is None else _new_password(u)
        elif op == "status":
            out = None if u is None else {"STRUCTURE": {PASSWORD_IFACE + ".result_spec": {
                "status": "INVALID" if u.get("passwordExpired") else "VALID",
                "valid_upto": int(u.get("validUpto", 4102444800))}}}
        else:
            admin = sim.users.get("administrator@" + domain)
            if u is None or admin is None or admin.get("password") != spec.get("admin_password"):
                out = None
            else:
                u["passwordExpired"] = True
                out = "void"
    if out is None:
        if u is None:
            _rpc_error(handler, rid, "not_found", "no such account")
        else:
            _rpc_error(handler, rid, "unauthorized", "the account name or the password is wrong")
        return
    handler._json(200, {"jsonrpc": "2.0", "id": rid, "result": {"output": None if out == "void" else out}})


def _policy_state(sim):
    return sim.ext("appliance_policy", lambda: {
        "custom_URL": None, "default_URL": "https://updates.sim.example/appliance", "username": None,
        "password": None, "check_schedule": [], "auto_stage": False, "auto_update": False,
        "manual_control": True, "certificate_check": True})


def _policy(sim, handler, rid, op, inp):
    """get and set of the appliance update policy (a stand-in of the appliance management)."""
    with sim.lock:
        st = _policy_state(sim)
        if op == "get":
            info = {"custom_URL": {"OPTIONAL": st["custom_URL"]}, "default_URL": st["default_URL"],
                    "username": {"OPTIONAL": st["username"]},
                    "check_schedule": [{"STRUCTURE": {POLICY_IFACE + ".time": t}} for t in st["check_schedule"]],
                    "auto_stage": st["auto_stage"], "auto_update": st["auto_update"],
                    "manual_control": st["manual_control"], "certificate_check": st["certificate_check"]}
            out = {"STRUCTURE": {POLICY_IFACE + ".info": info}}
        else:
            cfg = inp.get("policy") if isinstance(inp, dict) else None
            if not isinstance(cfg, dict) or not isinstance(cfg.get("auto_stage"), bool):
                out = "bad"
            else:
                for k in ("custom_URL", "username", "password", "check_schedule", "auto_stage"):
                    st[k] = cfg.get(k)
                if isinstance(cfg.get("certificate_check"), bool):
                    st["certificate_check"] = cfg["certificate_check"]
                st["check_schedule"] = st["check_schedule"] or []
                out = None
    if out == "bad":
        _rpc_error(handler, rid, "invalid_argument", "policy is required")
        return
    handler._json(200, {"jsonrpc": "2.0", "id": rid, "result": {"output": out}})


# Further JSON-RPC interfaces of other service modules: name -> handler
# (sim, handler, request id, operation, plain input).
RPC_HANDLERS = {}


@http_route("POST", "/api")
def api(sim, handler, path, body):
    _record(sim, handler, path, body)
    try:
        req = json.loads(body)
        params = req["params"]
        rid = req.get("id")
    except (ValueError, KeyError, TypeError):
        handler._send(400, b"bad JSON-RPC request", "text/plain")
        return
    service, op = params.get("serviceId"), params.get("operationId")
    inp = _plain(params.get("input"))
    handler.rpc_input = params.get("input")  # the typed form, for handlers that answer it back
    if service == PASSWORD_IFACE and op in ("change", "reset", "status", "expire"):
        _password(sim, handler, rid, op, inp.get(op + "_spec") if isinstance(inp, dict) else None)
    elif service == POLICY_IFACE and op in ("get", "set"):
        _policy(sim, handler, rid, op, inp)
    elif service in RPC_HANDLERS:
        RPC_HANDLERS[service](sim, handler, rid, op, inp)
    else:
        _rpc_error(handler, rid, "operation_not_found", "no such operation")


@control("appliance_policy")
def appliance_policy(sim, args):
    """The stored update policy, the password included."""
    with sim.lock:
        return dict(_policy_state(sim))


@control("rest_sessions")
def rest_sessions(sim, args):
    expire = args.get("expire")
    with sim.lock:
        sessions = _state(sim)["sessions"]
        if expire is True:
            sessions.clear()
        elif isinstance(expire, str):
            sessions.pop(expire, None)
        return {k: v["user"] for k, v in sessions.items()}


@control("rest_requests")
def rest_requests(sim, args):
    with sim.lock:
        st = _state(sim)
        out = list(st["requests"])
        if args.get("clear"):
            st["requests"] = []
    return out


@http_route("GET", "/openidconnect/")
def openid_connect(sim, handler, path, body):
    """GET /openidconnect/jwks/<domain> (the domain as the fixture names it):
    the key set; GET /openidconnect/<domain in lower case>/.well-known/
    openid-configuration: the discovery document with the issuer."""
    _record(sim, handler, path, body)
    domain = sim.fixture.get("ssoDomain", "tarvik.local")
    with sim.lock:
        o = dict(_oidc(sim))
    if path == "/openidconnect/jwks/" + domain:
        keys = o["keys"] if o["keys"] is not None else [{"kid": KID, "kty": "RSA", "use": "sig",
                                                         "x5c": [_sts_cert_b64(sim)]}]
        handler._json(o["status"], {"keys": keys})
        return
    if path == "/openidconnect/%s/.well-known/openid-configuration" % domain.lower():
        handler._json(200, {"issuer": o["issuer"], "jwks_uri": "https://localhost/openidconnect/jwks/" + domain})
        return
    handler._send(404, b'{"error_type":"NOT_FOUND"}', "application/json")


@control("oidc")
def oidc(sim, args):
    """The published key set and issuer: {"keys": [JWKS keys] or null (the
    token service's own certificate), "status": HTTP status of the key set,
    "issuer": text, "kid_cert": true (answer the token service's certificate
    in Base64, for building key sets)}; returns the settings."""
    with sim.lock:
        o = _oidc(sim)
        for k in ("keys", "status", "issuer"):
            if k in args:
                o[k] = args[k]
        out = dict(o)
    if args.get("kid_cert"):
        out["cert"] = _sts_cert_b64(sim)
    return out
