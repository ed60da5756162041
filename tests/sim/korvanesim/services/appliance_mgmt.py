"""The appliance management's update state, update history and backup jobs,
and the appliance's analytics sink.

- GET /rest/appliance/update: the update state. The `appliance_update`
  control scripts the answers ({"answers": [{"status": 200, "body": text}]},
  served in turn, the last repeating; default 200 {"state": "UP_TO_DATE"});
  a "SIGN" header has been checked by the server before. Every request is
  recorded with its authorization scheme.
- JSON-RPC on POST /api: "com.tarvik.appliance.update.history_internal"
  "set" files the record under its version (a version filed before answers
  "already_exists"), recorded as the path "/appliance/update/history/<version>"
  with the plain record; "com.tarvik.appliance.recovery.backup.job.details"
  "list" answers the jobs of the `backup_jobs` control.
- POST /analytics/telemetry/ph/api/hyper/send*: the analytics sink. The
  `analytics` control sets its mode: "up" (200, the record kept), "down"
  (503) or "drop" (the connection closed without an answer).
"""

import json
from urllib.parse import urlsplit

from . import identity
from ..registry import control, http_route

HISTORY_IFACE = "com.tarvik.appliance.update.history_internal"
BACKUP_IFACE = "com.tarvik.appliance.recovery.backup.job.details"
DETAILS = BACKUP_IFACE + ".info"
MAX_RECORDED = 1000
# Optional fields of a job's details record.
OPTIONAL_FIELDS = ("duration", "size", "progress", "build", "fast_backup", "parent", "target", "error",
                   "start_time", "end_time", "user")


def _state(sim):
    return sim.ext("appliance_mgmt", lambda: {
        "answers": [], "status_requests": [], "history": [], "history_fail": None,
        "jobs": {}, "jobs_fail": False, "analytics_mode": "up", "analytics": []})


def _keep(lst, entry):
    lst.append(entry)
    del lst[:-MAX_RECORDED]


@http_route("GET", "/rest/appliance/update")
def update_state(sim, handler, path, body):
    auth = handler.headers.get("Authorization", "")
    with sim.lock:
        st = _state(sim)
        _keep(st["status_requests"], {"path": path, "auth": auth.split(" ", 1)[0] if auth else ""})
        answers = st["answers"]
        a = answers.pop(0) if len(answers) > 1 else (answers[0] if answers else None)
    if a is None:
        handler._send(200, b'{"state":"UP_TO_DATE"}', "application/json")
        return
    handler._send(int(a.get("status", 200)), str(a.get("body", "")).encode(), "application/json")


@control("appliance_update")
def appliance_update(sim, args):
    """{"answers": [{"status", "body"}]} sets the answers of the update
    endpoint; returns the requests it served."""
    with sim.lock:
        st = _state(sim)
        if "answers" in args:
            answers = args["answers"]
            if not isinstance(answers, list) or not all(isinstance(a, dict) for a in answers):
                raise ValueError("answers must be a list of objects")
            st["answers"] = [dict(a) for a in answers]
        return list(st["status_requests"])


def _history(sim, handler, rid, op, inp):
    version = inp.get("version") if isinstance(inp, dict) else None
    info = inp.get("info") if isinstance(inp, dict) else None
    if op != "set":
        identity._rpc_error(handler, rid, "operation_not_found", "no such operation")
        return
    if not isinstance(version, str) or not isinstance(info, dict):
        identity._rpc_error(handler, rid, "invalid_argument", "version and info are required")
        return
    with sim.lock:
        st = _state(sim)
        fail = st["history_fail"]
        known = any(h["version"] == version for h in st["history"])
        if not fail and not known:
            _keep(st["history"], {"path": "/appliance/update/history/" + version, "version": version,
                                  "info": info, "auth": handler.headers.get("Authorization", "").split(" ", 1)[0]})
    if fail:
        identity._rpc_error(handler, rid, fail, "history not written")
    elif known:
        identity._rpc_error(handler, rid, "already_exists", "version %s is already in the history" % version)
    else:
        # The record comes back as it was sent.
        typed = getattr(handler, "rpc_input", None)
        try:
            out = typed["STRUCTURE"]["operation-input"]["info"]
        except (KeyError, TypeError):
            out = None
        handler._json(200, {"jsonrpc": "2.0", "id": rid, "result": {"output": out}})


@control("appliance_history")
def appliance_history(sim, args):
    """{"fail": standard error name or null, "clear": true}; returns the
    filed records in order."""
    with sim.lock:
        st = _state(sim)
        if "fail" in args:
            st["history_fail"] = args["fail"] or None
        if args.get("clear"):
            st["history"] = []
        return list(st["history"])


def _message(text):
    return {"STRUCTURE": {"com.tarvik.quarn.std.localizable_message": {
        "args": [], "default_message": text, "id": "sim.backup.message"}}}


def _job(plain):
    """A job's details record in its wire form from a plain description;
    required fields the description leaves out get a default."""
    out = {
        "location": plain.get("location", "sftp://backup.sim.local/korvane"),
        "location_user": plain.get("location_user", "backup"),
        "type": plain.get("type", "SCHEDULED"),
        "messages": [_message(m) for m in plain.get("messages", [])],
        "description": _message(plain.get("description", "backup job")),
        "service": plain.get("service", "com.tarvik.appliance.recovery"),
        "operation": plain.get("operation", "backup"),
        "status": plain.get("status", "SUCCEEDED"),
        "cancelable": bool(plain.get("cancelable", False)),
    }
    for f in OPTIONAL_FIELDS:
        v = plain.get(f)
        if f == "progress" and isinstance(v, dict):
            v = {"STRUCTURE": {"com.tarvik.pqy.task.progress": {
                "total": int(v.get("total", 100)), "completed": int(v.get("completed", 100)),
                "message": _message(v.get("message", "done"))}}}
        out[f] = {"OPTIONAL": v}
    return {"STRUCTURE": {DETAILS: out}}


def _backup(sim, handler, rid, op, inp):
    if op != "list":
        identity._rpc_error(handler, rid, "operation_not_found", "no such operation")
        return
    with sim.lock:
        st = _state(sim)
        fail = st["jobs_fail"]
        jobs = dict(st["jobs"])
    if fail:
        identity._rpc_error(handler, rid, "error", "backup jobs not available")
        return
    entries = [{"STRUCTURE": {"map-entry": {"key": k, "value": _job(v)}}} for k, v in sorted(jobs.items())]
    handler._json(200, {"jsonrpc": "2.0", "id": rid, "result": {"output": entries}})


@control("backup_jobs")
def backup_jobs(sim, args):
    """{"jobs": {id: plain details}, "fail": bool}; returns the jobs."""
    with sim.lock:
        st = _state(sim)
        if "jobs" in args:
            if not isinstance(args["jobs"], dict) or not all(isinstance(v, dict) for v in args["jobs"].values()):
                raise ValueError("jobs must map identifiers to objects")
            st["jobs"] = dict(args["jobs"])
        if "fail" in args:
            st["jobs_fail"] = bool(args["fail"])
        return dict(st["jobs"])


identity.RPC_HANDLERS[HISTORY_IFACE] = _history
identity.RPC_HANDLERS[BACKUP_IFACE] = _backup


@http_route("POST", "/analytics/telemetry/ph/api/hyper/send")
def analytics_send(sim, handler, path, body):
    with sim.lock:
        st = _state(sim)
        mode = st["analytics_mode"]
        _keep(st["analytics"], {"path": path, "query": urlsplit(handler.path).query, "mode": mode,
                                "contentType": handler.headers.get("Content-Type"),
                                "body": body.decode("utf-8", "replace")})
    if mode == "drop":
        handler.close_connection = True
        return
    if mode == "down":
        handler._send(503, b"analytics service unavailable", "text/plain")
        return
    handler._send(200, b"", "application/json")


@control("analytics")
def analytics(sim, args):
    """{"mode": "up" | "down" | "drop", "clear": true}; returns every post
    the sink saw (with the mode it answered in)."""
    with sim.lock:
        st = _state(sim)
        if "mode" in args:
            if args["mode"] not in ("up", "down", "drop"):
                raise ValueError("mode must be up, down or drop")
            st["analytics_mode"] = args["mode"]
        if args.get("clear"):
            st["analytics"] = []
        return list(st["analytics"])
