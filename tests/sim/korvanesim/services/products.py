"""REST interfaces of the products around the server that the
interoperability discovery asks:

- the network product's manager: GET
  /policy/api/v1/infra/sites/default/enforcement-points/alb-endpoint and
  PUT /policy/api/v1/infra/alb-auth-token, answered as the `cadrix_manager`
  control sets (`enforcement_point`, `token`: {`status`, `body`}; 404
  until set);
- the load balancer's controller: GET /api/cluster/version, as
  `ulmar_controller` sets it (`status`, `body`; 404 until set);
- the server's resource-model query: POST
  /api/pqy/data/resource-model?action=query, for a live API session only
  (header "tarvik-api-session-id", else 401); the model named in the
  request's "resource_models" is answered as `resource_models` sets it:
  `models`: {model: {"status", "body"}} where a body given as an object is
  written with its members in the given order (default: 200 with no items).

Every answer may carry "hold_ms": it is sent only after that wait.

Each control returns the requests its routes saw: method, path, query,
headers (list of [name, value] as sent) and the body as sent; `clear: true`
forgets them.
"""

import json
import time
from urllib.parse import urlsplit

from ..registry import control, http_route

MAX_RECORDED = 200
EP_PATH = "/policy/api/v1/infra/sites/default/enforcement-points/alb-endpoint"
TOKEN_PATH = "/policy/api/v1/infra/alb-auth-token"
VERSION_PATH = "/api/cluster/version"
QUERY_PATH = "/api/pqy/data/resource-model"


def _state(sim):
    return sim.ext("product_endpoints", lambda: {
        "cadrix": {"enforcement_point": {"status": 404, "body": ""}, "token": {"status": 404, "body": ""},
                   "requests": []},
        "ulmar": {"status": 404, "body": "", "hold_ms": 0, "requests": []},
        "models": {"models": {}, "requests": []},
    })


def _record(lst, handler, path, body):
    lst.append({"method": handler.command, "path": path, "query": urlsplit(handler.path).query,
                "headers": [[k, v] for k, v in handler.headers.items()],
                "body": body.decode("utf-8", "replace")})
    del lst[:-MAX_RECORDED]


def _text(body):
    return body if isinstance(body, str) else json.dumps(body)


def _answer(handler, answer):
    # "hold_ms": the answer waits (a product that is slow to answer).
    time.sleep(min(float(answer.get("hold_ms", 0)), 60000) / 1000.0)
    handler._send(int(answer.get("status", 200)), _text(answer.get("body", "")).encode(), "application/json")


@control("cadrix_manager")
def cadrix_manager(sim, args):
    with sim.lock:
        st = _state(sim)["cadrix"]
        for k in ("enforcement_point", "token"):
            if k in args:
                st[k] = args[k]
        if args.get("clear"):
            st["requests"] = []
        return list(st["requests"])


@control("ulmar_controller")
def ulmar_controller(sim, args):
    with sim.lock:
        st = _state(sim)["ulmar"]
        for k in ("status", "body", "hold_ms"):
            if k in args:
                st[k] = args[k]
        if args.get("clear"):
            st["requests"] = []
        return list(st["requests"])


@control("resource_models")
def resource_models(sim, args):
    with sim.lock:
        st = _state(sim)["models"]
        if "models" in args:
            st["models"] = dict(args["models"] or {})
        if args.get("clear"):
            st["requests"] = []
        return list(st["requests"])


@http_route("GET", EP_PATH)
def enforcement_point(sim, handler, path, body):
    with sim.lock:
        st = _state(sim)["cadrix"]
        _record(st["requests"], handler, path, body)
        answer = dict(st["enforcement_point"])
    _answer(handler, answer)


@http_route("PUT", TOKEN_PATH)
def alb_token(sim, handler, path, body):
    with sim.lock:
        st = _state(sim)["cadrix"]
        _record(st["requests"], handler, path, body)
        answer = dict(st["token"])
    _answer(handler, answer)


@http_route("GET", VERSION_PATH)
def ulmar_version(sim, handler, path, body):
    with sim.lock:
        st = _state(sim)["ulmar"]
        _record(st["requests"], handler, path, body)
        answer = {"status": st["status"], "body": st["body"], "hold_ms": st["hold_ms"]}
    _answer(handler, answer)


@http_route("POST", QUERY_PATH)
def resource_model_query(sim, handler, path, body):
    from .identity import SESSION_HEADER, _state as identity_state
    with sim.lock:
        st = _state(sim)["models"]
        _record(st["requests"], handler, path, body)
        sid = handler.headers.get(SESSION_HEADER)
        live = bool(sid) and sid in identity_state(sim)["sessions"]
        models = dict(st["models"])
    if not live:
        handler._send(401, b'{"error_type":"UNAUTHENTICATED"}', "application/json")
        return
    try:
        asked = json.loads(body.decode("utf-8"))["resource_models"][0]
    except (ValueError, KeyError, IndexError, TypeError):
        handler._send(400, b'{"error_type":"INVALID_ARGUMENT"}', "application/json")
        return
    _answer(handler, models.get(asked, {"status": 200, "body": {"properties": [], "items": []}}))
