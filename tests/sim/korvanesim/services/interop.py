"""Sources of the compatibility bundle: the appliance's local depot and the
online versioning service.

- GET /depot/<path>: the depot's files (plain HTTP in the appliance, any
  port here). The `depot` control sets the answer: `status` (default 204),
  `body`, `redirect` (a Location answered once with 302 before the answer),
  `redirects` (a count of 302s back to the same URL before the answer).
- POST /api/auth/v1/tokens: the versioning service's token request;
  GET /v1/products/bundles/type/<name>?format=json: its bundle. The `bexim`
  control sets `token_status` (default 200), `token_body` (default
  {"access_token": "sim-bexim-token"}), `bundle_status` (default 204),
  `bundle_body`, `redirect` (a Location answered once with 302 for the
  bundle; the target, any path below /v1/, answers the bundle), `redirects`
  (as the depot's).
Both controls return the requests seen: method, path, query, headers (a
list of [name, value] as sent), body; `clear: true` forgets them. Either
takes `bundle`, the name of a bundle of the simulator's own in `fixtures/`
(such as "compatibility_bundle.json"): it is then answered with 200, its
metadata's timestamp the time of each answer (a bundle just published).
"""

import json
import os
import time
from urllib.parse import urlsplit

from ..registry import control, http_route

MAX_RECORDED = 200


def _state(sim):
    return sim.ext("interop_sources", lambda: {
        "depot": {"status": 204, "body": "", "redirect": None, "redirects": 0, "requests": []},
        "bexim": {"token_status": 200, "token_body": json.dumps({"access_token": "sim-bexim-token"}),
                  "bundle_status": 204, "bundle_body": "", "redirect": None, "redirects": 0, "requests": []},
    })


def _record(lst, handler, path, body):
    lst.append({"method": handler.command, "path": path, "query": urlsplit(handler.path).query,
                "headers": [[k, v] for k, v in handler.headers.items()],
                "body": body.decode("utf-8", "replace")})
    del lst[:-MAX_RECORDED]


FIXTURES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "fixtures")


def _bundle(name):
    """One of the simulator's own bundles, read and checked as JSON."""
    if not isinstance(name, str) or os.path.basename(name) != name or not name.endswith(".json"):
        raise ValueError("bundle: the name of a .json file in fixtures/")
    with open(os.path.join(FIXTURES, name)) as f:
        doc = json.load(f)
    if not isinstance(doc, dict) or not isinstance(doc.get("metadata"), dict):
        raise ValueError("bundle: %s is not a compatibility bundle" % name)
    return doc


def _body(st):
    """The answer's body: a bundle of the simulator's own with this moment's
    timestamp, or the text that was set."""
    if st.get("bundle_doc") is not None:
        doc = dict(st["bundle_doc"])
        doc["metadata"] = dict(doc["metadata"], timestamp=int(time.time() * 1000))
        return json.dumps(doc)
    return st.get("body", st.get("bundle_body"))


def _configure(st, args, keys, status_key, body_key):
    if "bundle" in args:
        st["bundle_doc"] = _bundle(args["bundle"])
        st[status_key] = 200
    if body_key in args:
        st["bundle_doc"] = None
    for k in keys:
        if k in args:
            st[k] = args[k]
    if args.get("clear"):
        st["requests"] = []
    return list(st["requests"])


@control("depot")
def depot(sim, args):
    with sim.lock:
        return _configure(_state(sim)["depot"], args, ("status", "body", "redirect", "redirects"), "status", "body")


@control("bexim")
def bexim(sim, args):
    with sim.lock:
        return _configure(_state(sim)["bexim"], args,
                          ("token_status", "token_body", "bundle_status", "bundle_body", "redirect", "redirects"),
                          "bundle_status", "bundle_body")


def _next_redirect(st, handler, scheme):
    """The Location of this answer: the one-time `redirect`, else the same
    URL while `redirects` lasts."""
    redirect, st["redirect"] = st["redirect"], None
    if not redirect and int(st.get("redirects") or 0) > 0:
        st["redirects"] = int(st["redirects"]) - 1
        redirect = "%s://%s%s" % (scheme, handler.headers.get("Host", "localhost"), handler.path)
    return redirect


def _answer(handler, status, body, redirect):
    if redirect:
        handler._send(302, b"", "text/plain", headers=[("Location", redirect)])
    else:
        handler._send(int(status), str(body or "").encode(), "application/json")


@http_route("GET", "/depot/")
def depot_file(sim, handler, path, body):
    with sim.lock:
        st = _state(sim)["depot"]
        _record(st["requests"], handler, path, body)
        redirect = _next_redirect(st, handler, "http")
        status, text = st["status"], _body(st)
    _answer(handler, status, text, redirect)


@http_route("POST", "/api/auth/v1/tokens")
def bexim_token(sim, handler, path, body):
    with sim.lock:
        st = _state(sim)["bexim"]
        _record(st["requests"], handler, path, body)
        status, text = st["token_status"], st["token_body"]
    handler._send(int(status), str(text or "").encode(), "application/json")


@http_route("GET", "/v1/")
def bexim_bundle(sim, handler, path, body):
    with sim.lock:
        st = _state(sim)["bexim"]
        _record(st["requests"], handler, path, body)
        redirect = _next_redirect(st, handler, "https")
        status, text = st["bundle_status"], _body(st)
    _answer(handler, status, text, redirect)

