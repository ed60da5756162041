"""Cluster placement (PlaceVm), and the API and its companion services below a path prefix."""

from ..registry import ENDPOINTS, METHODS, Method, control, endpoint, on_start, soap_method
from ..soapxml import SoapFault
from ..tasks import now_text
from ..values import Obj, Typed


def _placement(sim):
    # The outcome of the next PlaceVm calls set by the control: None, or
    # {"hosts": [...]} limiting the candidates, or {"empty": true}.
    return sim.ext("placement_next", dict)


@soap_method("PlaceVm")
def place_vm(call):
    with call.sim.lock:
        cl = call.inv.must(call.this)
        if cl.type != "ClusterComputeResource":
            raise SoapFault("InvalidArgument", "%s is not a cluster" % cl.ref, {"invalidProperty": "_this"})
        spec = call.arg("placementSpec")
        if spec is None:
            raise SoapFault("InvalidArgument", "PlaceVm without placementSpec", {"invalidProperty": "placementSpec"})
        wanted = [n.moref() for n in spec.children("hosts")]
        nxt = _placement(call.sim)
        fault = None
        if nxt.get("drsFault"):
            from .planning import drs_fault
            fault = drs_fault(nxt["drsFault"])
        if nxt.get("empty"):
            return Obj("PlacementResult", drsFault=fault)
        hosts = [call.inv.find(r) for r in cl.props["host"].items]
        cands = []
        for h in hosts:
            if h is None or (wanted and h.ref not in wanted):
                continue
            rt = h.props.get("runtime")
            if rt is None or rt["connectionState"].value != "connected" or rt["powerState"].value != "poweredOn":
                continue
            cands.append(h)
        if not cands:
            raise SoapFault("InvalidState", "no host of %s can take the VM" % cl.name)
        h = cands[0]
        dss = h.props["datastore"].items
        relocate = Obj("VirtualMachineRelocateSpec", datastore=dss[0] if dss else None,
                       pool=cl.props.get("resourcePool"), host=h.ref)
        action = Obj("PlacementAction", type="PlacementAction", targetHost=h.ref, relocateSpec=relocate)
        rec = Obj("ClusterRecommendation", key="1", type="V1", time=Typed("xsd:dateTime", now_text()), rating=5,
                  reason="xvmotionPlacement", reasonText="Storage and host placement", action=[action],
                  target=cl.ref)
        return Obj("PlacementResult", recommendations=[rec], drsFault=fault)


@control("placement")
def placement(sim, args):
    """The next PlaceVm answers: {"empty": true} gives no recommendation;
    "drsFault" (see planning.drs_fault) adds DRS faults;
    {} goes back to picking the first usable host."""
    with sim.lock:
        d = _placement(sim)
        d.clear()
        d.update(args)
        return d


# The companion services also answer below the path prefix "/prefixed", as
# behind a proxy that serves the API at "/prefixed/sdk".
PREFIX = "/prefixed"


@on_start
def _prefixed_endpoints(sim):
    for name in ("sdk", "vexo", "quall"):
        path, ns = ENDPOINTS[name]
        if (name + "_prefixed") in ENDPOINTS:
            continue
        endpoint(name + "_prefixed", PREFIX + path, ns)
        for (ep, method), m in list(METHODS.items()):
            if ep == name:
                METHODS[(name + "_prefixed", method)] = Method(method, name + "_prefixed", m.fn, m.auth,
                                                               m.typed_result)
