"""The appliance management's health interfaces: "get" of
"com.tarvik.appliance.health.system", ".storage" and ".mem" answers the level
set by the `appliance_health` control (default "green"), or an error for an
interface named in its "fail" list."""

from . import identity
from ..registry import control

IFACES = {"system": "com.tarvik.appliance.health.system", "storage": "com.tarvik.appliance.health.storage",
          "memory": "com.tarvik.appliance.health.mem"}


def _state(sim):
    return sim.ext("appliance_health", lambda: {"levels": {}, "fail": []})


def _handler(area):
    def handle(sim, handler, rid, op, inp):
        with sim.lock:
            st = _state(sim)
            level = st["levels"].get(area, "green")
            failing = area in st["fail"]
        if op != "get":
            identity._rpc_error(handler, rid, "operation_not_found", "no such operation")
        elif failing:
            identity._rpc_error(handler, rid, "error", "health of %s not available" % area)
        else:
            handler._json(200, {"jsonrpc": "2.0", "id": rid, "result": {"output": level}})
    return handle


for _area, _iface in IFACES.items():
    identity.RPC_HANDLERS[_iface] = _handler(_area)


@control("appliance_health")
def appliance_health(sim, args):
    """{"levels": {"system": "orange", ...}, "fail": ["storage", ...]}; the
    stored state."""
    with sim.lock:
        st = _state(sim)
        if "levels" in args:
            st["levels"] = dict(args["levels"] or {})
        if "fail" in args:
            st["fail"] = list(args["fail"] or [])
        return {"levels": dict(st["levels"]), "fail": list(st["fail"])}
