"""Alarms and the storage product's health answers.

The `alarms` control defines alarms ({"alarms": [{"id", "name"}]}, each an
"Alarm" managed object whose `info` is an `AlarmInfo` with that name) and
sets the `triggeredAlarmState` of inventory objects ({"triggered": [{"obj":
"Type:value" or "path", "states": [{"alarm": id, "status": "red"}]}]}; an
empty list unsets it). The `quall_health` control sets what
`QuallQueryKrClusterHealthSummary` answers: {"overallHealth",
"description"}, or {"empty": true} for a summary without fields."""

from ..inventory import ManagedObject
from ..registry import control
from ..tasks import now_text
from ..values import ArrayOf, Enum, MoRef, Obj, Typed
from .controls import _mo


@control("alarms")
def set_alarms(sim, args):
    with sim.lock:
        for a in args.get("alarms", []):
            ref = MoRef("Alarm", a["id"])
            info = Obj("AlarmInfo", name=a["name"], systemName=a.get("systemName"), description="",
                       enabled=True, key=a["id"], alarm=ref,
                       lastModifiedTime=Typed("xsd:dateTime", now_text()), lastModifiedUser="sim")
            sim.inv.add(ManagedObject(ref, {"info": info, "name": a["name"]}))
        made = []
        for t in args.get("triggered", []):
            mo = _mo(sim, t)
            states = [Obj("AlarmState", key="%s.%s" % (s["alarm"], mo.ref.value), entity=mo.ref,
                          alarm=MoRef("Alarm", s["alarm"]), overallStatus=Enum("ManagedEntityStatus", s["status"]),
                          time=Typed("xsd:dateTime", now_text()))
                      for s in t.get("states", [])]
            mo.set("triggeredAlarmState", ArrayOf("AlarmState", states) if states else None)
            made.append(str(mo.ref))
        sim.inv.touch()
        return made


@control("quall_health")
def set_quall_health(sim, args):
    with sim.lock:
        if args.get("empty"):
            sim.state["quall_health"] = {"empty": True}
        else:
            sim.state["quall_health"] = {"overallHealth": args.get("overallHealth", "green"),
                                         "description": args.get("description", "")}
        return sim.state["quall_health"]
