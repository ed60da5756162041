"""The appliance analytics service's CEIP state and its interoperability
data app, beside the analytics sink of appliance_mgmt.

- GET /analytics/ceip/api/state: {"value": {"ceip_enabled": bool}}, or the
  status the `dataapp` control's "ceip_status" names.
- POST /analytics/ph/api/dataapp/send: the request of a report; answers the
  statuses of "send" in turn (the last repeating; default 201).
- GET /analytics/ph/api/v1/results: the answers of "results" in turn (the
  last repeating): {"status": 200, "content": value} (the value written as
  the JSON text of the first result's "content"), {"status": 200} (an empty
  "results" list), or any other status. Default: an empty list.

Every request is recorded with its query, headers and body (a gzip body
inflated, "gzip" telling so, "length" its size on the wire).
"""

import gzip
import json
from urllib.parse import parse_qs, urlsplit

from ..registry import control, http_route

MAX_RECORDED = 200


def _state(sim):
    return sim.ext("analytics_dataapp", lambda: {
        "ceip": True, "ceip_status": 200, "send": [], "results": [], "requests": []})


def _record(sim, handler, path, body):
    gz = handler.headers.get("Content-Encoding", "").lower() == "gzip"
    try:
        text = (gzip.decompress(body) if gz else body).decode("utf-8", "replace")
    except OSError:
        text = None
    query = {k: v[0] for k, v in parse_qs(urlsplit(handler.path).query, keep_blank_values=True).items()}
    st = _state(sim)
    st["requests"].append({"method": handler.command, "path": path, "query": query,
                           "headers": {k.lower(): v for k, v in handler.headers.items()},
                           "body": text, "gzip": gz, "length": len(body)})
    del st["requests"][:-MAX_RECORDED]
    return st


def _next(answers):
    return answers.pop(0) if len(answers) > 1 else (answers[0] if answers else None)


@http_route("GET", "/analytics/ceip/api/state")
def ceip_state(sim, handler, path, body):
    with sim.lock:
        st = _state(sim)
        status, on = st["ceip_status"], st["ceip"]
    if status != 200:
        handler._send(status, b"analytics service unavailable", "text/plain")
        return
    handler._json(200, {"value": {"ceip_enabled": on}})


@http_route("POST", "/analytics/ph/api/dataapp/send")
def dataapp_send(sim, handler, path, body):
    with sim.lock:
        st = _record(sim, handler, path, body)
        status = _next(st["send"])
    handler._send(201 if status is None else int(status), b"", "application/json")


@http_route("GET", "/analytics/ph/api/v1/results")
def dataapp_results(sim, handler, path, body):
    with sim.lock:
        st = _record(sim, handler, path, body)
        a = _next(st["results"]) or {"status": 200}
    status = int(a.get("status", 200))
    if status != 200:
        handler._send(status, b"", "application/json")
        return
    if "content" in a:
        c = a["content"]
        results = [{"content": c if isinstance(c, str) else json.dumps(c)}]
    else:
        results = []
    handler._json(200, {"results": results})


@control("dataapp")
def dataapp(sim, args):
    """{"ceip": bool, "ceip_status": int, "send": [status], "results":
    [answer], "clear": true}; returns the requests the data app saw."""
    with sim.lock:
        st = _state(sim)
        if "ceip" in args:
            st["ceip"] = bool(args["ceip"])
        if "ceip_status" in args:
            st["ceip_status"] = int(args["ceip_status"])
        if "send" in args:
            if not isinstance(args["send"], list) or not all(isinstance(s, int) for s in args["send"]):
                raise ValueError("send must be a list of statuses")
            st["send"] = list(args["send"])
        if "results" in args:
            if not isinstance(args["results"], list) or not all(isinstance(a, dict) for a in args["results"]):
                raise ValueError("results must be a list of objects")
            st["results"] = [dict(a) for a in args["results"]]
        if args.get("clear"):
            st["requests"] = []
        return list(st["requests"])
