"""Deployment planning: registered extensions set by a control, the
datastore default-policy interface "com.tarvik.korvane.datastore.default_policy"
(JSON-RPC "get"), storage policies with sub-profiles, and the faults of the
next placement answers.

Controls:
- `extensions`: `extensions`: [{`key`, `version`, `server`: [{`url`, `thumbprint`, `certificate`}]}]
  replaces the registered extensions (their server entries in order).
- `datastore_policies`: `policies`: {datastore id: policy id or null} replaces the default policies.
- `vexo_profiles`: `profiles`: [{`uniqueId`, `name`, `subProfiles`: [{`name`, `capabilities`:
  [{`namespace`, `id`, `properties`: [{`id`, `value`}]}]}]}] replaces the storage policies
  (a property value that is a whole number travels as xsd:int).
"""

from ..registry import control
from ..soapxml import Repeated
from ..tasks import now_text
from ..values import ArrayOf, MoRef, Obj, Typed
from . import identity

DEFAULT_POLICY_IFACE = "com.tarvik.korvane.datastore.default_policy"


@control("extensions")
def extensions(sim, args):
    with sim.lock:
        em = sim.inv.find(MoRef("ExtensionManager", "ExtensionManager"))
        items = []
        for e in args.get("extensions", []):
            desc = Obj("Description", label=e["key"], summary=e["key"])
            fields = {"description": desc, "key": e["key"], "version": e.get("version", "")}
            servers = [Obj("ExtensionServerInfo", url=s.get("url", ""), description=desc, company="", type="",
                           serverThumbprint=s.get("thumbprint", ""), serverCertificate=s.get("certificate", ""))
                       for s in e.get("server", [])]
            if servers:
                fields["server"] = servers
            fields["lastHeartbeatTime"] = Typed("xsd:dateTime", now_text())
            items.append(Obj("Extension", **fields))
        em.props["extensionList"] = ArrayOf("Extension", items)
        sim.inv.touch()
        return len(items)


def _policies(sim):
    return sim.ext("datastore_policies", dict)


@control("datastore_policies")
def datastore_policies(sim, args):
    with sim.lock:
        d = _policies(sim)
        d.clear()
        d.update(args.get("policies", {}))
        return d


def _default_policy(sim, handler, rid, op, inp):
    ds = inp.get("datastore") if isinstance(inp, dict) else None
    if op != "get" or not isinstance(ds, str):
        identity._rpc_error(handler, rid, "invalid_argument", "datastore is required")
        return
    with sim.lock:
        pols = _policies(sim)
        if ds not in pols:
            identity._rpc_error(handler, rid, "not_found", "no datastore %s" % ds)
            return
        out = pols[ds]
    handler._json(200, {"jsonrpc": "2.0", "id": rid, "result": {"output": out}})


identity.RPC_HANDLERS[DEFAULT_POLICY_IFACE] = _default_policy


@control("vexo_profiles")
def vexo_profiles(sim, args):
    with sim.lock:
        sim.ext("vexo_profiles", dict)["profiles"] = list(args.get("profiles", []))
        return len(args.get("profiles", []))


def profiles_of(sim):
    """The storage policies: those of the control, else the fixture's."""
    p = sim.ext("vexo_profiles", dict).get("profiles")
    return p if p is not None else sim.fixture.get("vexo", {}).get("profiles", [])


def _value(v):
    if isinstance(v, bool):
        return Typed("xsd:boolean", "true" if v else "false")
    if isinstance(v, int):
        return Typed("xsd:int", str(v))
    return Typed("xsd:string", str(v))


def constraints_of(p):
    """The sub-profile constraints of a policy, or None."""
    subs = p.get("subProfiles")
    if subs is None:
        return None
    out = []
    for s in subs:
        caps = []
        for c in s.get("capabilities", []):
            props = [Obj("VexoCapabilityPropertyInstance", id=x["id"], value=_value(x.get("value")))
                     for x in c.get("properties", [])]
            caps.append(Obj("VexoCapabilityInstance",
                            id=Obj("VexoCapabilityMetadataUniqueId", namespace=c.get("namespace", "QUALL"),
                                   id=c["id"]),
                            constraint=[Obj("VexoCapabilityConstraintInstance", propertyInstance=props)]))
        out.append(Obj("VexoCapabilitySubProfile", name=s.get("name", "sub"), capability=caps))
    return Obj("VexoCapabilitySubProfileConstraints", subProfiles=out)


def drs_fault(spec):
    """The DRS faults of a placement answer from the control's description:
    {"reason": ..., "faultsByVm": [{"vm": "VirtualMachine:vm-1", "faults": ["text", ...]}]}."""
    by = []
    for f in spec.get("faultsByVm", []):
        faults = Repeated(Obj("LocalizedMethodFault", fault=Obj("InsufficientResourcesFault", faultMessage=None),
                      localizedMessage=m) for m in f.get("faults", []))
        vm = f.get("vm")
        by.append(Obj("ClusterDrsFaultsFaultsByVm",
                      vm=MoRef(*vm.split(":", 1)) if vm else None, fault=faults))
    return Obj("ClusterDrsFaults", reason=spec.get("reason", "xvmotionPlacement"), faultsByVm=by)
