"""Methods that start server tasks, and a few manager calls."""

import threading

from . import lab, vmconfig
from ..registry import control, soap_method
from ..soapxml import SoapFault
from ..tasks import DEFAULT_STEPS
from ..values import ArrayOf, Enum, Obj


def _power(call, state, allowed_from):
    with call.sim.lock:
        vm = call.inv.must(call.this)
        if vm.type != "VirtualMachine":
            raise SoapFault("InvalidArgument", "%s is not a virtual machine" % vm.ref, {"invalidProperty": "_this"})
        app = lab.appliance_of(call.sim, vm.ref)

    def done():
        cur = vm.get("runtime.powerState")
        if cur is not None and cur.value not in allowed_from:
            raise SoapFault("InvalidPowerState", "The attempted operation cannot be performed in the current state (%s)." % cur.value,
                            {"requestedState": Enum("VirtualMachinePowerState", state),
                             "existingState": cur})
        vm.set("runtime.powerState", Enum("VirtualMachinePowerState", state))
        if app is None and state == "poweredOn":
            vmconfig.powered_on(call.sim, vm)
        if app is not None:
            lab.set_guest(call.sim, vm, app, state == "poweredOn")
        return None
    if app is None:
        return call.sim.tasks.start(call, call.method, vm.ref, done)
    return _lab_power(call, vm, state, allowed_from, done)


def _lab_power(call, vm, state, allowed_from, done):
    """A lab VM's power task holds at running while the lab starts or stops
    the appliance's processes; it fails with the lab's reason."""
    sim = call.sim
    with sim.lock:
        ref = sim.tasks.start(call, call.method, vm.ref, done)
        t = sim.tasks.tasks[ref.value]
        cur = vm.get("runtime.powerState")
        if t.steps != DEFAULT_STEPS or (cur is not None and cur.value not in allowed_from):
            return ref  # a schedule the test chose, or a task that fails anyway
        sim.tasks.set_steps(ref.value, [{"state": "running", "progress": 0, "hold": True}, {"state": "success"}])

    def work():
        try:
            lab.power(sim, vm.ref, state == "poweredOn")
        except SoapFault as f:
            sim.tasks.set_steps(ref.value, [{"state": "error", "fault": {"type": f.type or "SystemError",
                                                                         "message": f.message}}])
            return
        # Let go only once the task holds, or the release would be lost.
        with sim.lock:
            while not t.held and t.pos < len(t.steps):
                sim.inv.changed.wait(0.05)
        sim.tasks.advance(ref.value)
    threading.Thread(target=work, daemon=True, name="sim-lab-power").start()
    return ref


@soap_method("PowerOnVM_Task")
def power_on(call):
    return _power(call, "poweredOn", ("poweredOff", "suspended"))


@soap_method("PowerOffVM_Task")
def power_off(call):
    return _power(call, "poweredOff", ("poweredOn", "suspended"))


@soap_method("Destroy_Task")
def destroy(call):
    with call.sim.lock:
        mo = call.inv.must(call.this)
    # A lab VM's appliance goes with it (its processes, root and namespace).
    from . import lab
    app = lab.appliance_of(call.sim, mo.ref)

    def done():
        if app is not None:
            lab.destroy(call.sim, mo.ref, app)
        call.inv.remove(mo.ref)
    return call.sim.tasks.start(call, call.method, mo.ref, done)


@soap_method("ReconfigVM_Task")
def reconfig_vm(call):
    with call.sim.lock:
        vm = call.inv.must(call.this)
    spec = call.arg("spec")
    if spec is None:
        raise SoapFault("InvalidArgument", "ReconfigVM_Task without spec", {"invalidProperty": "spec"})
    value = spec.value()

    def done():
        cfg = vm.props.get("config")
        hw = cfg.get("hardware") if isinstance(cfg, Obj) else None
        if isinstance(value, Obj) and hw is not None:
            if "numCPUs" in value:
                hw["numCPU"] = value["numCPUs"]
            if "memoryMB" in value:
                hw["memoryMB"] = value["memoryMB"]
            changes = value.get("deviceChange")
            changes = changes if isinstance(changes, list) else ([changes] if changes is not None else [])
            devs = hw.get("device")
            if not isinstance(devs, ArrayOf):
                devs = hw["device"] = ArrayOf("VirtualDevice")
            for ch in changes:
                if not isinstance(ch, Obj) or not isinstance(ch.get("device"), Obj):
                    continue
                op = ch.get("operation")
                op = op.value if hasattr(op, "value") else op
                if op in ("add", "remove") and vmconfig.taken_by_vm(ch.get("device")):
                    continue
                dev = ch["device"]
                if op == "add":
                    devs.items.append(dev)
                elif op == "remove":
                    devs.items = [d for d in devs.items if str(d.get("key")) != str(dev.get("key"))]
                elif op == "edit":
                    devs.items = [dev if str(d.get("key")) == str(dev.get("key")) else d for d in devs.items]
        vmconfig.apply_vm(vm, value)
    return call.sim.tasks.start(call, call.method, vm.ref, done)


@soap_method("ReconfigureComputeResource_Task")
def reconfigure_compute_resource(call):
    with call.sim.lock:
        cr = call.inv.must(call.this)
    spec = call.arg("spec")
    value = spec.value() if spec is not None else None
    modify = call.body.child_bool("modify")

    def done():
        vmconfig.apply_cluster(cr, value, bool(modify))
    return call.sim.tasks.start(call, call.method, cr.ref, done)


@soap_method("CancelTask")
def cancel_task(call):
    try:
        call.sim.tasks.cancel(call.this.value)
    except KeyError:
        raise SoapFault("ManagedObjectNotFound", "no task %s" % call.this, {"obj": call.this})


@soap_method("FindExtension")
def find_extension(call):
    key = call.body.child_text("extensionKey", "")
    with call.sim.lock:
        em = call.inv.find(call.this)
        for e in em.props["extensionList"].items:
            if e.get("key") == key:
                return e
    return None


def _extension_arg(call):
    n = call.arg("extension")
    if n is None:
        raise SoapFault("InvalidArgument", "no extension given", {"invalidProperty": "extension"})
    v = n.value()
    if not isinstance(v, Obj) or not v.get("key"):
        raise SoapFault("InvalidArgument", "extension without key", {"invalidProperty": "extension.key"})
    v.type = "Extension"
    return v


@soap_method("RegisterExtension")
def register_extension(call):
    ext = _extension_arg(call)
    with call.sim.lock:
        em = call.inv.find(call.this)
        lst = em.props["extensionList"].items
        if any(e.get("key") == ext["key"] for e in lst):
            raise SoapFault("InvalidArgument", "extension %s is already registered" % ext["key"],
                            {"invalidProperty": "extension.key"})
        lst.append(ext)
        call.inv.touch()


@soap_method("UpdateExtension")
def update_extension(call):
    ext = _extension_arg(call)
    with call.sim.lock:
        em = call.inv.find(call.this)
        lst = em.props["extensionList"].items
        for i, e in enumerate(lst):
            if e.get("key") == ext["key"]:
                lst[i] = ext
                call.inv.touch()
                return None
        raise SoapFault("NotFound", "extension %s is not registered" % ext["key"])


@soap_method("UnregisterExtension")
def unregister_extension(call):
    key = call.body.child_text("extensionKey", "")
    with call.sim.lock:
        em = call.inv.find(call.this)
        lst = em.props["extensionList"].items
        keep = [e for e in lst if e.get("key") != key]
        if len(keep) == len(lst):
            raise SoapFault("NotFound", "extension %s is not registered" % key)
        em.props["extensionList"].items = keep
        call.inv.touch()


@soap_method("QueryOptions")
def query_options(call):
    name = call.body.child_text("name", "") or ""
    from .facts import server_options
    from ..values import from_json
    with call.sim.lock:
        mo = call.inv.find(call.this) if call.this is not None and call.this.type == "OptionManager" else None
        if mo is not None and "hostOptions" in mo.props:
            # A host's advanced settings.
            opts = {k: from_json(v) for k, v in mo.props["hostOptions"].items()}
        else:
            opts = dict(server_options(call.sim))
    out = [Obj("OptionValue", key=k, value=v) for k, v in opts.items()
           if not name or k == name or (name.endswith(".") and k.startswith(name))]
    if name and not out:
        raise SoapFault("InvalidName", "no option %s" % name, {"name": name})
    return out or None


def _denied(sim):
    return sim.ext("denied_privileges", set)


@soap_method("HasUserPrivilegeOnEntities")
def has_user_privilege_on_entities(call):
    user = call.body.child_text("userName", "")
    privs = [n.text.strip() for n in call.args("privId")]
    out = []
    with call.sim.lock:
        denied = _denied(call.sim)
        for n in call.args("entities"):
            ent = call.inv.must(n.moref())
            out.append(Obj("EntityPrivilege", entity=ent.ref,
                           privAvailability=[Obj("PrivilegeAvailability", privId=p,
                                                 isGranted=(user, p) not in denied and ("*", p) not in denied)
                                             for p in privs] or None))
    return out or None


@control("privileges")
def privileges(sim, args):
    """Denies (or grants again) privileges to users: {"user": name or "*",
    "deny": [privilege ids], "grant": [privilege ids]}."""
    user = args.get("user", "*")
    with sim.lock:
        d = _denied(sim)
        for p in args.get("deny", []):
            d.add((user, p))
        for p in args.get("grant", []):
            d.discard((user, p))
        return sorted("%s:%s" % x for x in d)
