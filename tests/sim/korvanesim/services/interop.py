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
list of [name, value] as sent), body; `clear: true` forgets them.
"""

import json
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


def _configure(st, args, keys):
    for k in keys:
        if k in args:
            st[k] = args[k]
    if args.get("clear"):
        st["requests"] = []
    return list(st["requests"])


@control("depot")
def depot(sim, args):
    with sim.lock:
        return _configure(_state(sim)["depot"], args, ("status", "body", "redirect", "redirects"))


@control("bexim")
def bexim(sim, args):
    with sim.lock:
        return _configure(_state(sim)["bexim"], args,
                          ("token_status", "token_body", "bundle_status", "bundle_body", "redirect", "redirects"))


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
        status, text = st["status"], st["body"]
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
        status, text = st["bundle_status"], st["bundle_body"]
    _answer(handler, status, text, redirect)
