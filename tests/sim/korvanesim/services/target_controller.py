"""A staged target's upgrade controller: JSON-RPC "get" of
"com.tarvik.korvane.lcm.deployment.ZOR_upgrade_controller" at "/lcm/api" on
the simulator's HTTPS port. The `target_controller` control sets how many
calls fail first (HTTP 503) and the `is_healthy` flag of the answers
({"failures": N, "healthy": bool}); it returns the calls seen so far, each
with its time (seconds) and whether the request named the given `user`.
Once the `lcm_proxy` control names a socket, "/lcm/api" is the reverse
proxy's route to it instead (services/pending_updates.py).

"check$task" of "com.tarvik.korvane.lcm.deployment.migration_upgrade" at the
same route answers the task identifier that the `migration_check` control
sets ({"task": id}; default "check-1:com.tarvik...migration_upgrade"), and
keeps each such request whole as it came (the control returns them, the
last 20; {"clear": true} forgets them). Any other call there is answered as
a server without that operation answers it: the standard error
"operation_not_found" (an appliance's own API reached here by mistake sees
that, not the controller's record)."""

import json
import time

from ..registry import control, http_route

IFACE = "com.tarvik.korvane.lcm.deployment.ZOR_upgrade_controller"
MIGRATION = "com.tarvik.korvane.lcm.deployment.migration_upgrade"
MAX_KEPT = 20


def _state(sim):
    return sim.ext("target_controller", lambda: {"failures": 0, "healthy": True, "user": "", "calls": []})


def _checks(sim):
    return sim.ext("migration_check", lambda: {"task": "check-1:" + MIGRATION, "requests": []})


def _check_task(sim, handler, req):
    with sim.lock:
        st = _checks(sim)
        st["requests"] = (st["requests"] + [req])[-MAX_KEPT:]
        task = st["task"]
    handler._json(200, {"jsonrpc": "2.0", "id": req.get("id"), "result": {"output": task}})


@http_route("POST", "/lcm/api")
def controller(sim, handler, path, body):
    from . import pending_updates
    if pending_updates.proxied(sim):
        pending_updates.forward(sim, handler, path, body)
        return
    text = body.decode("utf-8", "replace") if isinstance(body, bytes) else str(body)
    try:
        req = json.loads(text)
    except ValueError:
        req = {}
    params = req.get("params") if isinstance(req, dict) else None
    if isinstance(params, dict) and params.get("serviceId") == MIGRATION and params.get("operationId") == "check$task":
        _check_task(sim, handler, req)
        return
    if not isinstance(params, dict) or params.get("serviceId") != IFACE or params.get("operationId") != "get":
        _not_found(handler, req, params)
        return
    with sim.lock:
        st = _state(sim)
        st["calls"].append({"time": time.time(), "named_user": bool(st["user"]) and st["user"] in text})
        failing = len(st["calls"]) <= st["failures"]
        healthy = st["healthy"]
    if failing:
        handler._send(503, b"not yet", "text/plain")
        return
    info = {"STRUCTURE": {IFACE + ".info": {"is_healthy": healthy, "is_target": True}}}
    handler._json(200, {"jsonrpc": "2.0", "id": req.get("id"), "result": {"output": info}})


def _not_found(handler, req, params):
    service = params.get("serviceId") if isinstance(params, dict) else None
    operation = params.get("operationId") if isinstance(params, dict) else None
    message = {"STRUCTURE": {"com.tarvik.quarn.std.localizable_message": {
        "id": "quarn.rpc.operation_not_found",
        "default_message": "Operation %s of service %s not found" % (operation, service),
        "args": [str(operation), str(service)],
        "params": {"OPTIONAL": None}, "localized": {"OPTIONAL": None}}}}
    error = {"ERROR": {"com.tarvik.quarn.std.errors.operation_not_found": {
        "messages": [message], "data": {"OPTIONAL": None}, "error_type": {"OPTIONAL": "OPERATION_NOT_FOUND"}}}}
    handler._json(200, {"jsonrpc": "2.0", "id": req.get("id") if isinstance(req, dict) else None,
                        "result": {"error": error}})


@control("target_controller")
def set_target_controller(sim, args):
    with sim.lock:
        st = _state(sim)
        for k in ("failures", "healthy", "user"):
            if k in args:
                st[k] = args[k]
        if args.get("clear"):
            st["calls"] = []
        return list(st["calls"])


@control("migration_check")
def set_migration_check(sim, args):
    with sim.lock:
        st = _checks(sim)
        if isinstance(args.get("task"), str):
            st["task"] = args["task"]
        if args.get("clear"):
            st["requests"] = []
        return list(st["requests"])
