"""Test controls, reached as POST /_sim/<name> with a JSON object (GET works for reads)."""

import itertools

from ..fixture import add_entities
from ..registry import ON_START, control
from ..soapxml import SoapFault
from ..values import MoRef, from_json, to_json


def _ref(args, key="obj"):
    v = args.get(key)
    if isinstance(v, dict) and "_ref" in v:
        v = v["_ref"]
    if not isinstance(v, str):
        raise ValueError("%s must be a reference text Type:value" % key)
    return MoRef.parse(v)


def _mo(sim, args, key="obj"):
    if "path" in args and key not in args:
        mo = sim.inv.by_path(args["path"])
        if mo is None:
            raise KeyError("no object at %r" % args["path"])
        return mo
    ref = _ref(args, key)
    mo = sim.inv.find(ref)
    if mo is None:
        raise KeyError("no object %s" % ref)
    return mo


def _count(args):
    c = int(args.get("count", 1))
    if c < 0:
        raise ValueError("count must be 0 (always) or more")
    return c


@control("info")
def info(sim, args):
    return {k: v for k, v in sim.info.items()}


@control("fault")
def inject_fault(sim, args):
    """Answers the next `count` calls of `method` ("*": any) with a SOAP fault:
    {"method", "fault": API fault type or null, "message", "fields": {JSON values},
     "code": faultcode (default "ServerFaultCode"), "status": HTTP status (500),
     "endpoint": "sdk"|"lookup"|..., "count": 1 (0: until cleared),
     "skip": matching calls to let pass first (0)}"""
    if "method" not in args:
        raise ValueError("fault needs a method")
    for k, v in (args.get("fields") or {}).items():
        from_json(v)
    with sim.lock:
        sim.faults.append(dict(args, count=_count(args)))
    return len(sim.faults)


@control("delay")
def inject_delay(sim, args):
    """Delays the next `count` calls of `method` by `ms` milliseconds."""
    if "method" not in args:
        raise ValueError("delay needs a method")
    with sim.lock:
        sim.delays.append(dict(args, ms=int(args.get("ms", 0)), count=_count(args)))
    return len(sim.delays)


@control("http_status")
def inject_http_status(sim, args):
    """Answers the next `count` requests to `path` (a trailing "*" matches a
    prefix) with a bare HTTP `status` and optional `body`."""
    if "path" not in args or "status" not in args:
        raise ValueError("http_status needs path and status")
    with sim.lock:
        sim.http_faults.append(dict(args, count=_count(args)))
    return len(sim.http_faults)


@control("clear")
def clear(sim, args):
    """Drops injected faults, delays and HTTP statuses."""
    with sim.lock:
        sim.faults.clear()
        sim.delays.clear()
        sim.http_faults.clear()
    return True


@control("requests")
def requests(sim, args):
    """Recorded requests after seq `since` (default 0), filtered by `method`;
    {"clear": true} empties the record."""
    since = int(args.get("since", 0))
    method = args.get("method")
    with sim.lock:
        out = [r for r in sim.requests if r["seq"] > since and (method is None or r["method"] == method)]
        if args.get("clear") in (True, "true", "1"):
            sim.requests.clear()
    return out


@control("property")
def set_property(sim, args):
    """Sets a property: {"obj": "Type:value" or "path": inventory path,
    "name": dotted property path, "value": JSON value (null unsets)}."""
    with sim.lock:
        mo = _mo(sim, args)
        mo.set(args["name"], from_json(args.get("value")))
        sim.inv.touch()
        return str(mo.ref)


@control("get")
def get_property(sim, args):
    with sim.lock:
        mo = _mo(sim, args)
        return to_json(mo.get(args["name"]))


@control("missing")
def set_missing(sim, args):
    """Reports a property of an object as missing with a fault:
    {"obj", "name", "fault": type, "message", "fields"}; "fault": null clears."""
    with sim.lock:
        mo = _mo(sim, args)
        if args.get("fault") is None:
            mo.missing.pop(args["name"], None)
        else:
            mo.missing[args["name"]] = SoapFault(args["fault"], args.get("message", ""),
                                                 [(k, from_json(v)) for k, v in (args.get("fields") or {}).items()])
        sim.inv.touch()
        return True


@control("entities")
def add(sim, args):
    """Adds entities, as the fixture's "entities" list: {"entities": [...]}."""
    made = add_entities(sim.inv, args.get("entities", []))
    return [str(m.ref) for m in made[:100]] + (["..."] if len(made) > 100 else [])


@control("remove")
def remove(sim, args):
    """Removes an object (and its links): {"obj"} or {"path"}."""
    with sim.lock:
        mo = _mo(sim, args)
        sim.inv.remove(mo.ref)
        return str(mo.ref)


@control("lookup")
def lookup(sim, args):
    """The reference at an inventory path: {"path"}."""
    with sim.lock:
        mo = sim.inv.by_path(args.get("path", "/"))
        return None if mo is None else str(mo.ref)


@control("task_schedule")
def task_schedule(sim, args):
    """Schedule of the next `count` tasks of `method` ("*": any), or of the
    existing `task`: {"steps": [{"state", "progress", "after_ms", "hold",
    "fault": {"type", "message", "fields"}, "result"}]}."""
    steps = args.get("steps")
    if args.get("task"):
        sim.tasks.set_steps(args["task"], steps)
        return args["task"]
    if not args.get("method"):
        raise ValueError("task_schedule needs method or task")
    sim.tasks.schedule_next(args["method"], steps, _count(args))
    return True


@control("task_advance")
def task_advance(sim, args):
    """Lets a task held by a step with "hold" go on: {"task": "task-12"}."""
    sim.tasks.advance(args["task"])
    return True


@control("tasks")
def tasks(sim, args):
    with sim.lock:
        return {k: to_json(t.info) for k, t in sim.tasks.tasks.items()}


@control("sessions")
def sessions(sim, args):
    """Lists sessions; {"expire": true} ends them all (the next call of a
    client then gets NotAuthenticated), {"expire": key} ends one."""
    with sim.lock:
        exp = args.get("expire")
        if exp is True or exp == "true":
            for k in list(sim.sessions):
                sim.end_session(k)
        elif isinstance(exp, str) and exp:
            sim.end_session(exp)
        return [{"key": s.key, "user": s.user, "calls": s.call_count, "token": s.token}
                for s in sim.sessions.values()]


@control("users")
def users(sim, args):
    """Adds or changes a user: {"name", "password", "passwordExpired": bool}."""
    with sim.lock:
        if "name" in args:
            sim.users[args["name"]] = {k: v for k, v in args.items()}
        return sorted(sim.users)


@control("reset")
def reset(sim, args):
    """Back to the fixture's state: inventory, users, sessions, tasks, service
    state, injections and the request record."""
    with sim.lock:
        inv = sim.inv
        inv.objects.clear()
        inv.root = None
        inv._ids = itertools.count(100)  # the same generated ids as at start
        sim.sessions.clear()
        sim.state.clear()
        sim.faults.clear()
        sim.delays.clear()
        sim.http_faults.clear()
        sim.requests.clear()
        sim.page_limit = 0
        sim.tasks.tasks.clear()
        sim.tasks.next_schedule.clear()
        sim.tasks._heap.clear()
        sim.users = {u["name"]: dict(u) for u in sim.fixture.get("users", [])}
        for fn in ON_START:
            fn(sim)
        add_entities(inv, sim.fixture.get("entities", []))
        inv.touch()
    return True
