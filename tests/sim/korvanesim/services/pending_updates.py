"""The appliance management's pending updates, and the reverse proxy's
route to the lifecycle manager.

- JSON-RPC on POST /api: "com.tarvik.appliance.update.pending" "list"
  answers a "com.tarvik.appliance.update.summary" for each entry of the
  `appliance_pending` control's list (default none): a version text, or
  {"version", and any summary field as it goes on the wire}; "precheck"
  answers the precheck result it sets: {"errors": [...], "warnings": [...],
  "info": [...]} lists of {"id", "message", "resolution"} (absent lists
  stay absent; no list at all: no issues), "questions": [{"data_item",
  "type", and optional "allowed_values", "regexp", "default_answer"}], or
  {"precheck_error": text or {"name": standard error name, "ids": [message
  identifiers]}}, which fails the call with that error. Every call is
  recorded ({"op"}, and the "version" and "component" of a precheck). With
  {"hold": true} a precheck is recorded and then waits (at most 60 s) until
  {"hold": false}.
- POST and GET below /lcm/: handed to the unix socket that the `lcm_proxy`
  control names ({"socket": path}), headers and body as they came, and the
  answer returned as it is; 502 when no socket is set or it does not answer.
"""

import http.client
import socket
import threading
import time

from . import identity
from ..registry import control, http_route

PENDING_IFACE = "com.tarvik.appliance.update.pending"
MAX_RECORDED = 1000
MAX_ANSWER = 16 << 20


def _state(sim):
    return sim.ext("appliance_pending", lambda: {"list": [], "precheck": {}, "calls": [], "socket": "",
                                                 "hold": False, "released": threading.Condition(sim.lock)})


def _message(mid, text):
    return {"STRUCTURE": {"com.tarvik.quarn.std.localizable_message": {
        "args": [], "default_message": text, "id": mid}}}


def _notification(n):
    res = n.get("resolution")
    return {"STRUCTURE": {"com.tarvik.appliance.notification": {
        "id": n.get("id", "sim.pending.issue"),
        "time": {"OPTIONAL": n.get("time")},
        "message": _message(n.get("id", "sim.pending.issue"), n.get("message", "")),
        "resolution": {"OPTIONAL": _message(n.get("id", "sim.pending.issue") + ".resolution", res)
                       if res is not None else None}}}}


def _summary(entry):
    """A summary on the wire: defaults for a version text, the given fields
    over them for an object."""
    v = entry if isinstance(entry, str) else str(entry.get("version", ""))
    out = {"version": v, "name": "Update " + v, "description": _message("sim.pending.update", "update " + v),
           "priority": "HIGH", "severity": "MODERATE", "update_type": "UPDATE",
           "upgrade_type": {"OPTIONAL": None}, "release_type": {"OPTIONAL": None},
           "payload_type": {"OPTIONAL": None}, "critical": {"OPTIONAL": None},
           "release_date": "2026-01-01T00:00:00.000Z", "quick_patch": {"OPTIONAL": None},
           "reboot_required": True, "size": 1024}
    if isinstance(entry, dict):
        out.update({k: val for k, val in entry.items() if k != "version"})
    return out


def _question(q):
    return {"STRUCTURE": {PENDING_IFACE + ".question": {
        "data_item": str(q.get("data_item", "sim.item")),
        "text": _message("sim.pending.question", "question"),
        "description": _message("sim.pending.question.description", "description"),
        "type": str(q.get("type", "PLAIN_TEXT")),
        "allowed_values": {"OPTIONAL": q.get("allowed_values")},
        "regexp": {"OPTIONAL": q.get("regexp")},
        "default_answer": {"OPTIONAL": q.get("default_answer")}}}}


def _error(handler, rid, name, ids):
    """A standard error whose messages carry the given identifiers."""
    err = {"ERROR": {"com.tarvik.quarn.std.errors." + name: {
        "messages": [_message(i, i) for i in ids],
        "data": {"OPTIONAL": None}, "error_type": {"OPTIONAL": name.upper()}}}}
    handler._json(200, {"jsonrpc": "2.0", "id": rid, "result": {"error": err}})


def _pending(sim, handler, rid, op, inp):
    with sim.lock:
        st = _state(sim)
        call = {"op": op}
        if op == "precheck" and isinstance(inp, dict):
            call["version"] = inp.get("version")
            call["component"] = inp.get("component")
        if len(st["calls"]) < MAX_RECORDED:
            st["calls"].append(call)
        if op == "precheck":
            st["released"].wait_for(lambda: not st["hold"], timeout=60)
        listed = list(st["list"])
        pre = dict(st["precheck"])
    if op == "list":
        out = [{"STRUCTURE": {"com.tarvik.appliance.update.summary": _summary(v)}} for v in listed]
        handler._json(200, {"jsonrpc": "2.0", "id": rid, "result": {"output": out}})
    elif op == "precheck":
        err = pre.get("precheck_error")
        if isinstance(err, dict):
            _error(handler, rid, str(err.get("name", "error")), [str(i) for i in err.get("ids", [])])
            return
        if err:
            identity._rpc_error(handler, rid, "error", err)
            return
        issues = None
        if any(k in pre for k in ("errors", "warnings", "info")):
            issues = {"STRUCTURE": {"com.tarvik.appliance.notifications": {
                k: {"OPTIONAL": [_notification(n) for n in pre[k]] if k in pre else None}
                for k in ("info", "warnings", "errors")}}}
        out = {"STRUCTURE": {PENDING_IFACE + ".precheck_result": {
            "check_time": time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime()),
            "estimated_time_to_install": {"OPTIONAL": 30},
            "estimated_time_to_rollback": {"OPTIONAL": None},
            "reboot_required": False,
            "issues": {"OPTIONAL": issues},
            "questions": [_question(q) for q in pre.get("questions", []) if isinstance(q, dict)]}}}
        handler._json(200, {"jsonrpc": "2.0", "id": rid, "result": {"output": out}})
    else:
        identity._rpc_error(handler, rid, "operation_not_found", "no such operation")


identity.RPC_HANDLERS[PENDING_IFACE] = _pending


@control("appliance_pending")
def appliance_pending(sim, args):
    """{"list": [versions], "precheck": {...}, "clear": true}; returns the recorded calls."""
    with sim.lock:
        st = _state(sim)
        if isinstance(args.get("list"), list):
            st["list"] = [v if isinstance(v, dict) else str(v) for v in args["list"]]
        if isinstance(args.get("precheck"), dict):
            st["precheck"] = args["precheck"]
        if args.get("clear"):
            st["calls"] = []
        if isinstance(args.get("hold"), bool):
            st["hold"] = args["hold"]
            st["released"].notify_all()
        return list(st["calls"])


class _UnixConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout):
        super().__init__("localhost", timeout=timeout)
        self._path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self._path)


def proxied(sim):
    with sim.lock:
        return bool(_state(sim)["socket"])


def forward(sim, handler, path, body):
    with sim.lock:
        sock = _state(sim)["socket"]
    if not sock:
        handler._send(502, b"no route", "text/plain")
        return
    conn = _UnixConnection(sock, 60)
    try:
        headers = {k: v for k, v in handler.headers.items() if k.lower() not in ("content-length", "connection")}
        conn.request(handler.command, handler.path, body=body if handler.command == "POST" else None, headers=headers)
        r = conn.getresponse()
        data = r.read(MAX_ANSWER)
        ctype = r.getheader("Content-Type", "application/json")
        handler._send(r.status, data, ctype)
    except OSError as e:
        handler._send(502, ("lifecycle manager unreachable: %s" % e).encode(), "text/plain")
    finally:
        conn.close()


@http_route("POST", "/lcm/")
def lcm_post(sim, handler, path, body):
    forward(sim, handler, path, body)


@http_route("GET", "/lcm/")
def lcm_get(sim, handler, path, body):
    forward(sim, handler, path, body)


@control("lcm_proxy")
def lcm_proxy(sim, args):
    """{"socket": the lifecycle manager's unix socket}."""
    with sim.lock:
        st = _state(sim)
        if isinstance(args.get("socket"), str):
            st["socket"] = args["socket"]
        return {"socket": st["socket"]}
