"""The property collector: object and traversal specs, paging, update waiting."""

import itertools
import secrets
import time

from ..inventory import ManagedObject
from ..registry import control, is_a, soap_method
from ..soapxml import SoapFault, value_text
from ..values import ArrayOf, MoRef, Obj

DEFAULT = "propertyCollector"
_ids = itertools.count(1)


class Sel:
    __slots__ = ("name", "type", "path", "skip", "selects")

    def __init__(self, name, type_, path, skip, selects):
        self.name = name
        self.type = type_
        self.path = path
        self.skip = skip
        self.selects = selects


class Spec:
    def __init__(self, props, objects, report_missing):
        self.props = props        # list of (type, all, [paths])
        self.objects = objects    # list of (ref, skip, [Sel])
        self.report_missing = report_missing
        self.named = {}

        def collect(sels):
            for s in sels:
                if s.type is not None:
                    if s.name and s.name not in self.named:
                        self.named[s.name] = s
                    collect(s.selects)
        for _, _, sels in objects:
            collect(sels)


def parse_sel(n):
    sels = [parse_sel(c) for c in n.children("selectSet")]
    t = n.xsi_type or ""
    is_trav = t.endswith("TraversalSpec") or n.child("path") is not None
    if is_trav:
        if n.child("type") is None or n.child("path") is None:
            raise SoapFault("InvalidArgument", "TraversalSpec needs type and path", {"invalidProperty": "selectSet"})
        return Sel(n.child_text("name") or None, n.child_text("type").strip(), n.child_text("path").strip(),
                   n.child_bool("skip"), sels)
    return Sel(n.child_text("name") or None, None, None, False, sels)


def parse_spec(n):
    props = []
    for p in n.children("propSet"):
        paths = [c.text.strip() for c in p.children("pathSet")]
        props.append((p.child_text("type", "").strip(), p.child_bool("all"), paths))
    objects = []
    for o in n.children("objectSet"):
        ref = o.child_moref("obj")
        if ref is None:
            raise SoapFault("InvalidArgument", "ObjectSpec without obj", {"invalidProperty": "obj"})
        objects.append((ref, o.child_bool("skip"), [parse_sel(c) for c in o.children("selectSet")]))
    return Spec(props, objects, n.child_bool("reportMissingObjectsInResults"))


def _refs(v):
    if isinstance(v, MoRef):
        return [v]
    if isinstance(v, ArrayOf):
        return [x for x in v.items if isinstance(x, MoRef)]
    if isinstance(v, list):
        return [x for x in v if isinstance(x, MoRef)]
    return []


def select(inv, spec):
    """The objects a filter spec reaches, in order, and the start objects that do not exist."""
    out = {}
    missing = []
    visited = set()

    def walk(mo, sels):
        for s in sels:
            ts = s if s.type is not None else spec.named.get(s.name)
            if ts is None:
                raise SoapFault("InvalidArgument", "no traversal spec named %r" % s.name,
                                {"invalidProperty": "selectSet"})
            key = (mo.ref, id(ts))
            if key in visited:
                continue
            visited.add(key)
            if not is_a(mo.type, ts.type):
                continue
            for ref in _refs(mo.get(ts.path)):
                child = inv.find(ref)
                if child is None:
                    continue
                if not ts.skip:
                    out.setdefault(ref, child)
                walk(child, ts.selects)

    for ref, skip, sels in spec.objects:
        mo = inv.find(ref)
        if mo is None:
            missing.append(ref)
            continue
        if not skip:
            out.setdefault(ref, mo)
        walk(mo, sels)
    return out, missing


def paths_for(mo, spec):
    matching = [p for p in spec.props if is_a(mo.type, p[0])]
    if not matching:
        return None
    paths = []
    seen = set()
    if any(p[1] for p in matching):
        cand = mo.all_paths() + [x for p in matching for x in p[2]]
    else:
        cand = [x for p in matching for x in p[2]]
    for x in cand:
        if x not in seen:
            seen.add(x)
            paths.append(x)
    return paths


def object_state(mo, paths):
    """(values, missing) of one object: path -> value, path -> SoapFault."""
    vals = {}
    miss = {}
    for p in paths:
        if p in mo.missing:
            miss[p] = mo.missing[p]
            continue
        v = mo.get(p)
        if v is not None:
            vals[p] = v
    return vals, miss


def missing_prop(path, f):
    return Obj("MissingProperty", path=path, fault=f.localized())


def not_found(ref):
    return SoapFault("ManagedObjectNotFound", "The object '%s' has already been deleted or has not been completely created" % ref,
                     {"obj": ref})


def retrieve(inv, specs):
    contents = []
    for spec in specs:
        objs, missing = select(inv, spec)
        if missing:
            if not spec.report_missing:
                raise not_found(missing[0])
            for ref in missing:
                contents.append(Obj("ObjectContent", obj=ref,
                                    missingSet=[missing_prop("", not_found(ref))]))
        for ref, mo in objs.items():
            paths = paths_for(mo, spec)
            if paths is None:
                continue
            vals, miss = object_state(mo, paths)
            contents.append(Obj("ObjectContent", obj=ref,
                                propSet=[Obj("DynamicProperty", name=k, val=v) for k, v in vals.items()] or None,
                                missingSet=[missing_prop(k, f) for k, f in miss.items()] or None))
    return contents


# ---- per-session collector state ----

class FilterState:
    def __init__(self, ref, spec, partial):
        self.ref = ref
        self.spec = spec
        self.partial = partial
        self.snapshot = None


class CollectorState:
    def __init__(self):
        self.filters = {}
        self.version = 0
        self.cancel_gen = 0
        self.tokens = {}


def _states(sim):
    return sim.ext("collector", dict)


def collector_state(call, ref=None):
    ref = ref or call.this
    key = call.session_key()
    if ref is None or ref.type != "PropertyCollector":
        raise SoapFault("InvalidArgument", "not a property collector: %s" % ref, {"invalidProperty": "_this"})
    if ref.value != DEFAULT:
        mo = call.inv.find(ref)
        if mo is None or mo.session != key:
            raise not_found(ref)
    st = _states(call.sim)
    cs = st.get((key, ref.value))
    if cs is None:
        cs = st[(key, ref.value)] = CollectorState()
    return cs


def page(call, cs, contents, limit):
    if not contents:
        return None
    if limit and len(contents) > limit:
        token = secrets.token_hex(8)
        cs.tokens[token] = (contents[limit:], limit)
        return Obj("RetrieveResult", token=token, objects=contents[:limit])
    return Obj("RetrieveResult", objects=contents)


def _limit(call, requested):
    lim = requested or 0
    if call.sim.page_limit:
        lim = min(lim, call.sim.page_limit) if lim else call.sim.page_limit
    return lim


@soap_method("RetrievePropertiesEx")
def retrieve_properties_ex(call):
    with call.sim.lock:
        cs = collector_state(call)
        specs = [parse_spec(n) for n in call.args("specSet")]
        opts = call.arg("options")
        maxobj = opts.child_int("maxObjects", 0) if opts is not None else 0
        if maxobj < 0:
            raise SoapFault("InvalidArgument", "maxObjects must not be negative", {"invalidProperty": "maxObjects"})
        return page(call, cs, retrieve(call.inv, specs), _limit(call, maxobj))


@soap_method("ContinueRetrievePropertiesEx")
def continue_retrieve_properties_ex(call):
    with call.sim.lock:
        cs = collector_state(call)
        token = call.body.child_text("token", "").strip()
        entry = cs.tokens.pop(token, None)
        if entry is None:
            raise SoapFault("InvalidArgument", "unknown or finished retrieval token", {"invalidProperty": "token"})
        rest, limit = entry
        if len(rest) > limit:
            cs.tokens[token] = (rest[limit:], limit)
            return Obj("RetrieveResult", token=token, objects=rest[:limit])
        return Obj("RetrieveResult", objects=rest)


@soap_method("CancelRetrievePropertiesEx")
def cancel_retrieve_properties_ex(call):
    with call.sim.lock:
        cs = collector_state(call)
        if cs.tokens.pop(call.body.child_text("token", "").strip(), None) is None:
            raise SoapFault("InvalidArgument", "unknown retrieval token", {"invalidProperty": "token"})


@soap_method("RetrieveProperties")
def retrieve_properties(call):
    with call.sim.lock:
        collector_state(call)
        return retrieve(call.inv, [parse_spec(n) for n in call.args("specSet")]) or None


@soap_method("CreatePropertyCollector")
def create_property_collector(call):
    with call.sim.lock:
        key = call.session_key()
        collector_state(call)
        ref = MoRef("PropertyCollector", "session[%s]pc-%d" % (key[:8], next(_ids)))
        call.inv.add(ManagedObject(ref, {"filter": ArrayOf("ManagedObjectReference")}, session=key))
        return ref


@soap_method("DestroyPropertyCollector")
def destroy_property_collector(call):
    with call.sim.lock:
        cs = collector_state(call)
        key = call.session_key()
        for f in list(cs.filters.values()):
            call.inv.remove(f.ref)
        _states(call.sim).pop((key, call.this.value), None)
        if call.this.value != DEFAULT:
            call.inv.remove(call.this)
        call.inv.touch()


@soap_method("CreateFilter")
def create_filter(call):
    with call.sim.lock:
        cs = collector_state(call)
        key = call.session_key()
        spec_n = call.arg("spec")
        if spec_n is None:
            raise SoapFault("InvalidArgument", "CreateFilter without spec", {"invalidProperty": "spec"})
        spec = parse_spec(spec_n)
        _, missing = select(call.inv, spec)
        if missing and not spec.report_missing:
            raise not_found(missing[0])
        ref = MoRef("PropertyFilter", "session[%s]filter-%d" % (key[:8], next(_ids)))
        mo = ManagedObject(ref, {"partialUpdates": call.body.child_bool("partialUpdates")}, session=key)
        mo.props["collector"] = call.this
        call.inv.add(mo)
        cs.filters[ref.value] = FilterState(ref, spec, call.body.child_bool("partialUpdates"))
        return ref


@soap_method("DestroyPropertyFilter")
def destroy_property_filter(call):
    with call.sim.lock:
        key = call.session_key()
        ref = call.this
        mo = call.inv.find(ref)
        if mo is None or mo.session != key:
            raise not_found(ref)
        for (k, _), cs in _states(call.sim).items():
            if k == key:
                cs.filters.pop(ref.value, None)
        call.inv.remove(ref)


# ---- updates ----

def _filter_now(inv, f):
    objs, missing = select(inv, f.spec)
    cur = {}
    for ref, mo in objs.items():
        paths = paths_for(mo, f.spec)
        if paths is None:
            continue
        vals, miss = object_state(mo, paths)
        cur[ref] = ({k: (value_text(v), v) for k, v in vals.items()},
                    {k: (value_text(x.as_obj()), x) for k, x in miss.items()})
    return cur, set(missing)


def _diff(f, cur, cur_missing, room):
    """Object updates of one filter since its snapshot, at most `room` of them
    (None: no limit). Moves the snapshot past what it reports."""
    old, old_missing = f.snapshot if f.snapshot is not None else ({}, set())
    ups = []
    done = {}
    for ref, (vals, miss) in cur.items():
        if room is not None and len(ups) >= room:
            break
        if ref not in old:
            ups.append(Obj("ObjectUpdate", kind="enter", obj=ref,
                           changeSet=[Obj("PropertyChange", name=k, op="assign", val=v) for k, (_, v) in vals.items()] or None,
                           missingSet=[missing_prop(k, x) for k, (_, x) in miss.items()] or None))
            done[ref] = (vals, miss)
            continue
        ovals, omiss = old[ref]
        changes = []
        for k, (t, v) in vals.items():
            if k not in ovals or ovals[k][0] != t:
                changes.append(Obj("PropertyChange", name=k, op="assign", val=v))
        for k in ovals:
            if k not in vals and k not in miss:
                changes.append(Obj("PropertyChange", name=k, op="assign"))
        newmiss = [missing_prop(k, x) for k, (t, x) in miss.items() if k not in omiss or omiss[k][0] != t]
        if changes or newmiss:
            ups.append(Obj("ObjectUpdate", kind="modify", obj=ref, changeSet=changes or None,
                           missingSet=newmiss or None))
        done[ref] = (vals, miss)
    truncated = room is not None and len(ups) >= room and len(done) < len(cur)
    leaving = [r for r in old if r not in cur]
    for ref in leaving:
        if room is not None and len(ups) >= room:
            truncated = True
            break
        ups.append(Obj("ObjectUpdate", kind="leave", obj=ref))
        done[ref] = None
    new_missing = [r for r in cur_missing if r not in old_missing]
    snap = dict(old)
    for ref, st in done.items():
        if st is None:
            snap.pop(ref, None)
        else:
            snap[ref] = st
    if not truncated:
        snap = {r: s for r, s in snap.items() if r in cur}
    f.snapshot = (snap, set(cur_missing))
    fu = None
    if ups or new_missing:
        fu = Obj("PropertyFilterUpdate", filter=f.ref, objectSet=ups or None,
                 missingSet=[Obj("MissingObject", obj=r, fault=not_found(r).localized()) for r in new_missing] or None)
    return fu, len(ups), truncated


def wait_updates(call, version, max_wait, max_updates):
    sim = call.sim
    inv = call.inv
    with sim.lock:
        cs = collector_state(call)
        if not version:
            for f in cs.filters.values():
                f.snapshot = None
        elif version != str(cs.version):
            raise SoapFault("InvalidCollectorVersion", "The version %s is not the collector's current version" % version)
        gen = cs.cancel_gen
        deadline = None if max_wait is None else time.monotonic() + max_wait
        first = True
        while True:
            if not first and call.client_gone():
                raise SoapFault("RequestCanceled", "The caller went away.")
            first = False
            fus = []
            room = max_updates if max_updates else None
            truncated = False
            for f in list(cs.filters.values()):
                cur, cur_missing = _filter_now(inv, f)
                fu, n, tr = _diff(f, cur, cur_missing, room)
                if fu is not None:
                    fus.append(fu)
                if room is not None:
                    room = max(0, room - n)
                truncated = truncated or tr
            if fus:
                cs.version += 1
                return Obj("UpdateSet", version=str(cs.version), filterSet=fus,
                           truncated=True if truncated else None)
            if cs.cancel_gen != gen or sim.stopping:
                raise SoapFault("RequestCanceled", "The request was canceled.")
            if call.session is not None and call.session.key not in sim.sessions:
                raise SoapFault("NotAuthenticated", "The session is not authenticated.",
                                [("object", call.this), ("privilegeId", "System.View")])
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                _blocked_wait(sim, inv, min(left, 1.0))
            else:
                _blocked_wait(sim, inv, 1.0)


def _blocked_wait(sim, inv, seconds):
    # Counted while blocked, so a test can act once a wait is really waiting;
    # with the inventory's generation it last looked at, so that a test knows
    # its client has taken in every change up to now.
    w = sim.ext("collector_waits", lambda: {"n": 0, "at": {}})
    w["n"] += 1
    token = object()
    w["at"][id(token)] = inv.generation
    try:
        inv.changed.wait(seconds)
    finally:
        w["n"] -= 1
        w["at"].pop(id(token), None)


@soap_method("WaitForUpdatesEx")
def wait_for_updates_ex(call):
    opts = call.arg("options")
    max_wait = max_updates = None
    if opts is not None:
        max_wait = opts.child_int("maxWaitSeconds")
        max_updates = opts.child_int("maxObjectUpdates") or None
    return wait_updates(call, call.body.child_text("version", "").strip(), max_wait, max_updates)


@soap_method("WaitForUpdates")
def wait_for_updates(call):
    return wait_updates(call, call.body.child_text("version", "").strip(), None, None)


@soap_method("CheckForUpdates")
def check_for_updates(call):
    return wait_updates(call, call.body.child_text("version", "").strip(), 0, None)


@soap_method("CancelWaitForUpdates")
def cancel_wait_for_updates(call):
    with call.sim.lock:
        cs = collector_state(call)
        cs.cancel_gen += 1
        call.inv.changed.notify_all()


@control("waiting")
def waiting(sim, args):
    """How many update waits are blocked right now; {"current": true}: of
    them, those that found nothing new in the inventory as it is now (their
    clients have taken in every change so far)."""
    with sim.lock:
        w = sim.ext("collector_waits", lambda: {"n": 0, "at": {}})
        if args.get("current") in (True, "true", "1"):
            return sum(1 for g in w["at"].values() if g == sim.inv.generation)
        return w["n"]


@control("page_limit")
def set_page_limit(sim, args):
    """{"limit": N}: at most N objects per retrieval page (0: no cap)."""
    sim.page_limit = int(args.get("limit", 0))
    return sim.page_limit
