"""What a VM reconfiguration and a cluster reconfiguration change beyond the
hardware sizes of vm.py, and the guest address a VM reports after power-on.

ReconfigVM_Task: the name, CPU and memory reservations, extraConfig (an empty
value removes the key), and network adapters added with a generated MAC
address (keys kept as sent) (both standard and distributed port
backings are kept as sent) or removed by key. ReconfigureComputeResource_Task
in modify mode: rule and group changes ("add", "edit" by rule key or group
name, "remove"). Power-on: the address planned with the `guest_ip` control
is reported as guest.ipAddress, the IPv6 one first and the IPv4 one
`after_ms` later."""

import itertools
import threading

from ..registry import control
from ..values import ArrayOf, Long, MoRef, Obj

_macs = itertools.count(0x10)


def _list(v):
    if v is None:
        return []
    if isinstance(v, ArrayOf):
        return list(v.items)
    return v if isinstance(v, list) else [v]


def _text(v):
    return v.value if hasattr(v, "value") and not isinstance(v, (Obj, MoRef)) else v


def _int(v):
    v = _text(v)
    try:
        return int(v)
    except (TypeError, ValueError):
        return None


def _is_nic(dev):
    return dev.type in ("VirtualVmxnet", "VirtualVmxnet2", "VirtualVmxnet3", "VirtualE1000", "VirtualE1000e",
                        "VirtualPCNet32", "VirtualSriovEthernetCard", "VirtualEthernetCard")


def apply_vm(vm, value):
    """Applies the parts of a VirtualMachineConfigSpec this module owns; runs
    under the simulator's lock when the task succeeds."""
    cfg = vm.props.get("config")
    if not isinstance(value, Obj) or not isinstance(cfg, Obj):
        return
    name = value.get("name")
    if isinstance(name, str) and name:
        vm.props["name"] = name
        cfg["name"] = name
        summary = vm.props.get("summary")
        if isinstance(summary, Obj) and isinstance(summary.get("config"), Obj):
            summary["config"]["name"] = name
    for field in ("cpuAllocation", "memoryAllocation"):
        alloc = value.get(field)
        if isinstance(alloc, Obj) and alloc.get("reservation") is not None:
            cur = cfg.get(field)
            if not isinstance(cur, Obj):
                cur = cfg[field] = Obj("ResourceAllocationInfo")
            cur["reservation"] = Long(_int(alloc.get("reservation")) or 0)
    extra = _list(value.get("extraConfig"))
    if extra:
        opts = cfg.get("extraConfig")
        if not isinstance(opts, ArrayOf):
            opts = cfg["extraConfig"] = ArrayOf("OptionValue")
        for o in extra:
            if not isinstance(o, Obj):
                continue
            key, val = o.get("key"), _text(o.get("value"))
            opts.items = [x for x in opts.items if x.get("key") != key]
            if val not in (None, ""):
                opts.items.append(Obj("OptionValue", key=key, value=val))
    hw = cfg.get("hardware")
    devs = hw.get("device") if isinstance(hw, Obj) else None
    if not isinstance(devs, ArrayOf):
        return
    for ch in _list(value.get("deviceChange")):
        dev = ch.get("device") if isinstance(ch, Obj) else None
        if not isinstance(dev, Obj) or not _is_nic(dev):
            continue
        op = _text(ch.get("operation"))
        if op == "add":
            if _text(dev.get("addressType")) == "generated" and not dev.get("macAddress"):
                n = next(_macs)
                dev["macAddress"] = "00:50:56:%02x:%02x:%02x" % (0x80 | ((n >> 16) & 0x3f), (n >> 8) & 255, n & 255)
                dev["addressType"] = "assigned"
            devs.items.append(dev)
        elif op == "remove":
            devs.items = [d for d in devs.items if str(_int(d.get("key"))) != str(_int(dev.get("key")))]


def taken_by_vm(value):
    """Whether vm.py should leave a device change to this module."""
    return isinstance(value, Obj) and value.type and _is_nic(value)


def _configuration(cr):
    c = cr.props.get("configurationEx")
    if not isinstance(c, Obj):
        c = cr.props["configurationEx"] = Obj("ClusterConfigInfoEx", rule=[], group=[])
    for k in ("rule", "group"):
        c.fields[k] = _list(c.get(k))
    return c


def apply_cluster(cr, spec, modify):
    """Rule and group changes of a cluster configuration spec."""
    if not isinstance(spec, Obj):
        return
    c = _configuration(cr)
    if not modify:
        c["rule"], c["group"] = [], []
    for field, store, ident in (("rulesSpec", "rule", "key"), ("groupSpec", "group", "name")):
        for ch in _list(spec.get(field)):
            if not isinstance(ch, Obj):
                continue
            op, info = _text(ch.get("operation")), ch.get("info")
            items = c[store]
            if op == "remove":
                rk = str(_text(ch.get("removeKey")))
                c[store] = [x for x in items if str(_text(x.get(ident))) != rk]
            elif isinstance(info, Obj):
                same = [i for i, x in enumerate(items) if str(_text(x.get(ident))) == str(_text(info.get(ident)))]
                if op == "edit" and same:
                    items[same[0]] = info
                elif op == "add":
                    items.append(info)


def _plan(sim):
    return sim.ext("guest_ip", lambda: {})


def powered_on(sim, vm):
    """Reports the planned guest address of a VM that was just powered on."""
    plan = _plan(sim).get(vm.ref.value)
    if not plan:
        return
    if plan.get("ipv6"):
        vm.set("guest.ipAddress", plan["ipv6"])
    sim.inv.touch()

    def later():
        with sim.lock:
            if sim.inv.find(vm.ref) is not None and plan.get("ipv4"):
                vm.set("guest.ipAddress", plan["ipv4"])
                sim.inv.touch()
    threading.Timer(plan.get("after_ms", 200) / 1000.0, later).start()


@control("guest_ip")
def guest_ip(sim, args):
    """{"vm": "vm-41", "ipv6": text, "ipv4": text, "after_ms": n}: the guest
    address the VM reports after its next power-on."""
    vm = args.get("vm")
    if not isinstance(vm, str):
        raise ValueError("vm must be a VM id")
    with sim.lock:
        _plan(sim)[vm] = {k: args.get(k) for k in ("ipv4", "ipv6", "after_ms") if args.get(k) is not None}
        return _plan(sim)[vm]


@control("guestinfo")
def guestinfo(sim, args):
    """{"vm": inventory path or id, "key": text}: the VM's extraConfig value
    of the key, or null (what the guest tools inside the VM would read)."""
    ident, key = args.get("vm"), args.get("key")
    if not isinstance(ident, str) or not isinstance(key, str):
        raise ValueError("vm and key must be texts")
    with sim.lock:
        vm = sim.inv.by_path(ident) if ident.startswith("/") else sim.inv.find(MoRef("VirtualMachine", ident))
        if vm is None:
            raise ValueError("no VM %s" % ident)
        for o in _list(vm.get("config.extraConfig")):
            if isinstance(o, Obj) and o.get("key") == key:
                return _text(o.get("value"))
    return None


_NIC_CLASSES = ("VirtualVmxnet", "VirtualVmxnet2", "VirtualVmxnet3", "VirtualE1000", "VirtualE1000e",
                "VirtualPCNet32", "VirtualSriovEthernetCard")


def _nic(sim, key, spec):
    cls = spec.get("class", "VirtualVmxnet3")
    if cls not in _NIC_CLASSES:
        raise ValueError("unknown network adapter class %s" % cls)
    backing = None
    net_path = spec.get("network")
    if net_path:
        net = sim.inv.by_path(net_path)
        if net is None:
            raise ValueError("no network %s" % net_path)
        if net.ref.type == "DistributedVirtualPortgroup":
            backing = Obj("VirtualEthernetCardDistributedVirtualPortBackingInfo",
                          port=Obj("DistributedVirtualSwitchPortConnection", switchUuid="sim", portgroupKey=net.ref.value))
        else:
            backing = Obj("VirtualEthernetCardNetworkBackingInfo", deviceName=net.props.get("name"), network=net.ref)
    label = "Network adapter %d" % (key - 3999)
    return Obj(cls, key=key, deviceInfo=Obj("Description", label=label, summary=spec.get("network") or ""),
               backing=backing, addressType="assigned", macAddress=spec.get("mac", "00:50:56:00:00:%02x" % (key & 255)))


@control("vm_nics")
def vm_nics(sim, args):
    """{"vm": inventory path or id, "nics": [{"class", "mac", "network"}]}:
    replaces the VM's network adapters (keys 4000 on, labels "Network
    adapter N"), each of the device class given ("VirtualVmxnet3" unless
    given), backed by the network at the path when one is given; the other
    devices stay. Returns the adapters' classes in order."""
    ident, nics = args.get("vm"), args.get("nics")
    if not isinstance(ident, str) or not isinstance(nics, list):
        raise ValueError("vm must be a text and nics a list")
    with sim.lock:
        vm = sim.inv.by_path(ident) if ident.startswith("/") else sim.inv.find(MoRef("VirtualMachine", ident))
        if vm is None:
            raise ValueError("no VM %s" % ident)
        devs = vm.get("config.hardware.device")
        if not isinstance(devs, ArrayOf):
            raise ValueError("VM %s has no device list" % ident)
        made = [_nic(sim, 4000 + i, spec) for i, spec in enumerate(nics)]
        devs.items = [d for d in devs.items if not _is_nic(d)] + made
        sim.inv.touch()
        return [d.type for d in made]
