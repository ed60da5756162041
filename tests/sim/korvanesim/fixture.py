"""Loads the fixture description (JSON) into the inventory.

Entities are listed parents first; each names its parent by inventory path.
See README.md for the keys.
"""

from .inventory import attach_host, create_entity, datacenter_of, place_vm, _arr
from .registry import is_a
from .values import from_json


class FixtureError(Exception):
    pass


def _resolve(inv, path, what):
    mo = inv.by_path(path)
    if mo is None:
        raise FixtureError("%s: no object at inventory path %r" % (what, path))
    return mo


def add_entities(inv, entries):
    """Creates the entities of a fixture list; returns the created objects."""
    made = []
    for n, e in enumerate(entries):
        where = "entity %d (%s)" % (n, e.get("name", "?"))
        try:
            type_ = e["type"]
            name = e["name"]
        except KeyError as k:
            raise FixtureError("%s: missing key %s" % (where, k))
        count = int(e.get("count", 0))
        names = [name.format(i=i) for i in range(count)] if count else [name]
        parent = _resolve(inv, e.get("parent", "/"), where)
        spec = {k: v for k, v in e.items() if k not in ("type", "name", "parent", "count", "id", "props")}
        if "props" in e:
            spec["props"] = {k: from_json(v) for k, v in e["props"].items()}
        pool = _resolve(inv, e["pool"], where) if e.get("pool") else None
        host = _resolve(inv, e["host"], where) if e.get("host") else None
        dss = [_resolve(inv, p, where) for p in e.get("datastores", [])]
        nets = [_resolve(inv, p, where) for p in e.get("networks", [])]
        dvs = _resolve(inv, e["dvs"], where) if e.get("dvs") else None
        for i, nm in enumerate(names):
            value = e.get("id")
            if value and count:
                value = value.format(i=i)
            mo = create_entity(inv, type_, nm, parent.ref, spec, value)
            dc = datacenter_of(inv, mo)
            if dc is not None and type_ == "Datastore":
                _arr(dc, "datastore").items.append(mo.ref)
            if dc is not None and is_a(type_, "Network"):
                _arr(dc, "network").items.append(mo.ref)
            if type_ == "VirtualMachine":
                place_vm(inv, mo, pool, host, dss, nets)
            elif type_ == "HostSystem":
                attach_host(inv, mo, dss, nets)
            if dvs is not None:
                _arr(dvs, "portgroup").items.append(mo.ref)
                cfg = mo.props.get("config")
                if cfg is not None:
                    cfg["distributedVirtualSwitch"] = dvs.ref
            made.append(mo)
    with inv.lock:
        inv.touch()
    return made
