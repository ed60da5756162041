"""The in-memory inventory: managed objects with typed properties and links."""

import itertools
import threading
import uuid as uuidlib

from .registry import is_a
from .soapxml import SoapFault
from .values import ArrayOf, Enum, Long, MoRef, Obj, get_path

# Properties that hold an entity's children, by container type.
CHILD_PROPS = [
    ("Folder", ["childEntity"]),
    ("Datacenter", ["vmFolder", "hostFolder", "datastoreFolder", "networkFolder"]),
    ("ComputeResource", ["host", "resourcePool"]),
    ("VirtualApp", ["resourcePool", "vm"]),
    ("ResourcePool", ["resourcePool"]),
    ("DistributedVirtualSwitch", ["portgroup"]),
]


class ManagedObject:
    __slots__ = ("ref", "props", "dynamic", "missing", "session")

    def __init__(self, ref, props=None, session=None):
        self.ref = ref
        self.props = props if props is not None else {}
        self.dynamic = {}   # property name -> function(obj) -> value
        self.missing = {}   # property path -> SoapFault to report as missing
        self.session = session  # owning session key for session objects

    @property
    def type(self):
        return self.ref.type

    @property
    def name(self):
        return self.props.get("name")

    def get(self, path):
        """The value at a dotted property path, or None when unset."""
        steps = path.split(".")
        top = steps[0]
        if top in self.dynamic:
            v = self.dynamic[top](self)
        else:
            v = self.props.get(top)
        return get_path(v, steps[1:]) if len(steps) > 1 else v

    def all_paths(self):
        names = list(self.props.keys())
        for n in self.dynamic:
            if n not in self.props:
                names.append(n)
        return names

    def set(self, path, value):
        steps = path.split(".")
        if len(steps) == 1:
            if value is None:
                self.props.pop(path, None)
            else:
                self.props[path] = value
            return
        cur = self.props.get(steps[0])
        if not isinstance(cur, Obj):
            raise SoapFault("InvalidProperty", "no record at %s" % steps[0], {"name": path})
        for s in steps[1:-1]:
            nxt = cur.fields.get(s)
            if not isinstance(nxt, Obj):
                raise SoapFault("InvalidProperty", "no record at %s" % s, {"name": path})
            cur = nxt
        if value is None:
            cur.fields.pop(steps[-1], None)
        else:
            cur.fields[steps[-1]] = value


def _refs(v):
    if v is None:
        return []
    if isinstance(v, MoRef):
        return [v]
    if isinstance(v, ArrayOf):
        return [x for x in v.items if isinstance(x, MoRef)]
    if isinstance(v, list):
        return [x for x in v if isinstance(x, MoRef)]
    return []


class Inventory:
    def __init__(self):
        self.lock = threading.RLock()
        self.changed = threading.Condition(self.lock)
        self.generation = 0
        self.objects = {}
        self._ids = itertools.count(100)
        self.root = None

    # -- change notification --
    def touch(self):
        """Call with the lock held after any change the collector may see."""
        self.generation += 1
        self.changed.notify_all()

    def new_id(self, prefix):
        return ("%s%d" if "-" in prefix else "%s-%d") % (prefix, next(self._ids))

    def add(self, mo):
        with self.lock:
            key = (mo.ref.type, mo.ref.value)
            self.objects[key] = mo
            self.touch()
        return mo

    def find(self, ref):
        if ref is None:
            return None
        return self.objects.get((ref.type, ref.value))

    def must(self, ref):
        mo = self.find(ref)
        if mo is None:
            raise SoapFault("ManagedObjectNotFound", "The object '%s' has already been deleted or has not been completely created" % ref,
                            {"obj": ref})
        return mo

    def remove(self, ref):
        with self.lock:
            mo = self.objects.pop((ref.type, ref.value), None)
            if mo is None:
                return None
            parent = self.find(mo.props.get("parent"))
            if parent is not None:
                for _, names in CHILD_PROPS:
                    for n in names:
                        self._unlink(parent, n, ref)
            for other in self.objects.values():
                for n in ("vm", "host", "datastore", "network", "resourcePool"):
                    v = other.props.get(n)
                    if isinstance(v, ArrayOf):
                        v.items = [x for x in v.items
                                   if x != ref and not (isinstance(x, Obj) and x.get("key") == ref)]
            self.touch()
            return mo

    @staticmethod
    def _unlink(parent, prop, ref):
        v = parent.props.get(prop)
        if isinstance(v, ArrayOf) and ref in v.items:
            v.items.remove(ref)
        elif v == ref:
            parent.props.pop(prop, None)

    # -- structure --
    def children(self, mo):
        out = []
        for t, names in CHILD_PROPS:
            if is_a(mo.type, t):
                for n in names:
                    out.extend(_refs(mo.props.get(n)))
                break
        return out

    def descendants(self, mo, types=None, recursive=True):
        """Entities below a container, in depth-first order (the container not included)."""
        out = []
        seen = set()
        stack = list(reversed(self.children(mo)))
        while stack:
            ref = stack.pop()
            if ref in seen:
                continue
            seen.add(ref)
            child = self.find(ref)
            if child is None:
                continue
            if not types or any(is_a(child.type, t) for t in types):
                out.append(ref)
            if recursive:
                stack.extend(reversed(self.children(child)))
        return out

    def child_by_name(self, mo, name):
        for ref in self.children(mo):
            c = self.find(ref)
            if c is not None and c.name == name:
                return c
        return None

    def path_of(self, mo):
        names = []
        cur = mo
        guard = 0
        while cur is not None and cur.props.get("parent") is not None and guard < 256:
            names.append(_escape_name(cur.name or ""))
            cur = self.find(cur.props.get("parent"))
            guard += 1
        return "/" + "/".join(reversed(names))

    def by_path(self, path):
        cur = self.find(self.root)
        for part in [p for p in path.strip().split("/") if p]:
            if cur is None:
                return None
            cur = self.child_by_name(cur, _unescape_name(part))
        return cur

    def of_type(self, type_):
        return [mo for mo in self.objects.values() if is_a(mo.type, type_)]


def _escape_name(n):
    return n.replace("%", "%25").replace("/", "%2f")


def _unescape_name(n):
    return n.replace("%2f", "/").replace("%2F", "/").replace("%25", "%")


# ---- building objects ----

_ID_PREFIX = {
    "Folder": "group-f", "StoragePod": "group-p", "Datacenter": "datacenter",
    "ClusterComputeResource": "domain-c", "ComputeResource": "domain-s", "HostSystem": "host",
    "ResourcePool": "resgroup", "VirtualApp": "resgroup-v", "Datastore": "datastore",
    "Network": "network", "OpaqueNetwork": "network-o", "DistributedVirtualPortgroup": "dvportgroup",
    "DistributedVirtualSwitch": "dvs", "TarvikDistributedVirtualSwitch": "dvs", "VirtualMachine": "vm",
}


def status(v="green"):
    return Enum("ManagedEntityStatus", v)


def _arr(prop_holder, name):
    v = prop_holder.props.get(name)
    if not isinstance(v, ArrayOf):
        v = ArrayOf("ManagedObjectReference")
        prop_holder.props[name] = v
    return v


def defaults(inv, type_, ref, name, spec):
    """The default properties of a new entity of a type."""
    p = {"name": name, "overallStatus": status(), "configStatus": status(),
         "alarmActionsEnabled": True}
    if is_a(type_, "Folder"):
        p["childType"] = ArrayOf("string", spec.get("childType", ["Folder"]))
        p["childEntity"] = ArrayOf("ManagedObjectReference")
    elif type_ == "Datacenter":
        p["datastore"] = ArrayOf("ManagedObjectReference")
        p["network"] = ArrayOf("ManagedObjectReference")
    elif is_a(type_, "ComputeResource"):
        p["host"] = ArrayOf("ManagedObjectReference")
        p["datastore"] = ArrayOf("ManagedObjectReference")
        p["network"] = ArrayOf("ManagedObjectReference")
        p["summary"] = Obj("ClusterComputeResourceSummary" if type_ == "ClusterComputeResource" else "ComputeResourceSummary",
                           totalCpu=48000, totalMemory=Long(274877906944), numCpuCores=24, numCpuThreads=48,
                           effectiveCpu=40000, effectiveMemory=Long(250000), numHosts=0, numEffectiveHosts=0,
                           overallStatus=status())
        if type_ == "ClusterComputeResource":
            p["configurationEx"] = Obj("ClusterConfigInfoEx",
                                       dasConfig=Obj("ClusterDasConfigInfo", enabled=False),
                                       drsConfig=Obj("ClusterDrsConfigInfo", enabled=True,
                                                     defaultVmBehavior=Enum("DrsBehavior", "fullyAutomated")))
    elif type_ == "HostSystem":
        hw_uuid = spec.get("uuid") or str(uuidlib.uuid5(uuidlib.NAMESPACE_URL, "host:" + ref.value))
        runtime = Obj("HostRuntimeInfo",
                      connectionState=Enum("HostSystemConnectionState", spec.get("connectionState", "connected")),
                      powerState=Enum("HostSystemPowerState", spec.get("powerState", "poweredOn")),
                      inMaintenanceMode=False)
        p["runtime"] = runtime
        p["summary"] = Obj("HostListSummary", host=ref,
                           hardware=Obj("HostHardwareSummary", vendor="Sim", model="Sim Host", uuid=hw_uuid,
                                        memorySize=Long(spec.get("memorySize", 137438953472)),
                                        cpuMhz=spec.get("cpuMhz", 2400), numCpuCores=spec.get("numCpuCores", 12),
                                        numCpuThreads=spec.get("numCpuThreads", 24)),
                           runtime=runtime,
                           config=Obj("HostConfigSummary", name=name, port=443,
                                      product=Obj("AboutInfo", name="Nodri", version=spec.get("version", "9.1.0"),
                                                  **({"patchLevel": spec["patchLevel"]} if "patchLevel" in spec else {}),
                                                  build="1", apiType="HostAgent", apiVersion="9.1.0.0")),
                           overallStatus=status())
        # Its advanced settings: an option manager of its own, answering the
        # spec's "options" ({key: value in the JSON form}).
        opt_ref = MoRef("OptionManager", "EsxHostAdvSettings-" + ref.value)
        inv.add(ManagedObject(opt_ref, {"hostOptions": dict(spec.get("options", {}))}))
        p["configManager"] = Obj("HostConfigManager", advancedOption=opt_ref)
        # The host's configuration: its product version and lockdown mode.
        p["config"] = Obj("HostConfigInfo",
                          product=Obj("AboutInfo", name="Nodri", version=spec.get("version", "9.1.0"), build="1",
                                      apiType="HostAgent", apiVersion="9.1.0.0"),
                          lockdownMode=Enum("HostLockdownMode", spec.get("lockdownMode", "lockdownDisabled")))
        # Its standard port groups: "portgroups" as given, else one per
        # standard network the host is attached to (attach_host).
        if "portgroups" in spec:
            p["config"]["network"] = Obj("HostNetworkInfo",
                                         portgroup=[host_portgroup(**pg) for pg in spec["portgroups"]])
        p["vm"] = ArrayOf("ManagedObjectReference")
        p["datastore"] = ArrayOf("ManagedObjectReference")
        p["network"] = ArrayOf("ManagedObjectReference")
    elif is_a(type_, "ResourcePool"):
        p["resourcePool"] = ArrayOf("ManagedObjectReference")
        p["vm"] = ArrayOf("ManagedObjectReference")
        p["owner"] = None
        # Allocation and usage: "cpu" and "memory" in the spec give
        # reservation, expandable and limit (MHz or MB), "usage" the quick
        # statistics overallCpuUsage and hostMemoryUsage.
        def alloc(a):
            return Obj("ResourceAllocationInfo", reservation=Long(a.get("reservation", 0)),
                       expandableReservation=a.get("expandable", True), limit=Long(a.get("limit", -1)),
                       shares=Obj("SharesInfo", shares=4000, level=Enum("SharesLevel", "normal")))
        u = spec.get("usage", {})
        p["summary"] = Obj("ResourcePoolSummary", name=name,
                           config=Obj("ResourceConfigSpec", cpuAllocation=alloc(spec.get("cpu", {})),
                                      memoryAllocation=alloc(spec.get("memory", {}))),
                           quickStats=Obj("ResourcePoolQuickStats", overallCpuUsage=Long(u.get("cpu", 0)),
                                          hostMemoryUsage=Long(u.get("memory", 0))))
    elif type_ == "Datastore":
        cap = Long(spec.get("capacity", 4398046511104))
        free = Long(spec.get("freeSpace", 2199023255552))
        p["summary"] = Obj("DatastoreSummary", datastore=ref, name=name, url="ds:///vmfs/volumes/%s/" % ref.value,
                           capacity=cap, freeSpace=free, accessible=True, multipleHostAccess=True,
                           type=spec.get("fsType", "VMFS"))
        p["info"] = Obj("VmfsDatastoreInfo", name=name, url="ds:///vmfs/volumes/%s/" % ref.value,
                        freeSpace=free, maxFileSize=Long(68719476736))
        p["host"] = ArrayOf("DatastoreHostMount")
        p["vm"] = ArrayOf("ManagedObjectReference")
    elif is_a(type_, "Network"):
        if type_ == "OpaqueNetwork":
            p["summary"] = Obj("OpaqueNetworkSummary", network=ref, name=name, accessible=True,
                               opaqueNetworkId=spec.get("opaqueNetworkId", ref.value),
                               opaqueNetworkType=spec.get("opaqueNetworkType", "nsx.LogicalSwitch"))
        else:
            p["summary"] = Obj("NetworkSummary", network=ref, name=name, accessible=True)
        p["host"] = ArrayOf("ManagedObjectReference")
        p["vm"] = ArrayOf("ManagedObjectReference")
        if type_ == "DistributedVirtualPortgroup":
            p["key"] = ref.value
            # The default port setting's MAC management policy: "macChanges"
            # and "forgedTransmits" (true unless given; null leaves one out).
            mac = Obj("DVSMacManagementPolicy", inherited=False, allowPromiscuous=False,
                      macChanges=spec.get("macChanges", True), forgedTransmits=spec.get("forgedTransmits", True))
            p["config"] = Obj("DVPortgroupConfigInfo", key=ref.value, name=name, numPorts=8,
                              defaultPortConfig=Obj("TarvikDVSPortSetting", macManagementPolicy=mac),
                              type="earlyBinding", backingType=spec.get("backingType", "standard"),
                              logicalSwitchUuid=spec.get("logicalSwitchUuid"), segmentId=spec.get("segmentId"))
    elif is_a(type_, "DistributedVirtualSwitch"):
        p["uuid"] = spec.get("uuid") or str(uuidlib.uuid5(uuidlib.NAMESPACE_URL, "dvs:" + ref.value))
        p["portgroup"] = ArrayOf("ManagedObjectReference")
        p["summary"] = Obj("DVSSummary", name=name, uuid=p["uuid"], numPorts=64)
    elif type_ == "VirtualMachine":
        bios = spec.get("uuid") or str(uuidlib.uuid5(uuidlib.NAMESPACE_URL, "vm:" + ref.value))
        inst = spec.get("instanceUuid") or str(uuidlib.uuid5(uuidlib.NAMESPACE_URL, "vmi:" + ref.value))
        power = spec.get("powerState", "poweredOff")
        runtime = Obj("VirtualMachineRuntimeInfo",
                      connectionState=Enum("VirtualMachineConnectionState", "connected"),
                      powerState=Enum("VirtualMachinePowerState", power))
        p["runtime"] = runtime
        p["config"] = Obj("VirtualMachineConfigInfo", name=name, uuid=bios, instanceUuid=inst,
                          guestId=spec.get("guestId", "otherLinux64Guest"), template=False,
                          hardware=Obj("VirtualHardware", numCPU=spec.get("numCPU", 2),
                                       memoryMB=spec.get("memoryMB", 4096),
                                       device=ArrayOf("VirtualDevice")))
        p["summary"] = Obj("VirtualMachineSummary", vm=ref, runtime=runtime,
                           config=Obj("VirtualMachineConfigSummary", name=name, template=False,
                                      uuid=bios, instanceUuid=inst, numCpu=spec.get("numCPU", 2),
                                      memorySizeMB=spec.get("memoryMB", 4096)),
                           overallStatus=status())
        p["guest"] = Obj("GuestInfo", toolsRunningStatus="guestToolsNotRunning",
                         ipAddress=spec.get("ipAddress"), hostName=spec.get("hostName"))
        p["datastore"] = ArrayOf("ManagedObjectReference")
        p["network"] = ArrayOf("ManagedObjectReference")
    return p


def create_entity(inv, type_, name, parent_ref, spec=None, value=None):
    """Creates an entity below a container and links it both ways."""
    spec = spec or {}
    with inv.lock:
        parent = inv.find(parent_ref) if parent_ref is not None else None
        if parent_ref is not None and parent is None:
            raise SoapFault("ManagedObjectNotFound", "parent %s not found" % parent_ref, {"obj": parent_ref})
        if value is None:
            value = inv.new_id(_ID_PREFIX.get(type_, type_.lower()))
            while inv.find(MoRef(type_, value)) is not None:
                value = inv.new_id(_ID_PREFIX.get(type_, type_.lower()))
        ref = MoRef(type_, value)
        if inv.find(ref) is not None:
            raise SoapFault("DuplicateName", "object %s exists" % ref, {"name": name})
        mo = ManagedObject(ref, defaults(inv, type_, ref, name, spec))
        mo.props["parent"] = parent_ref
        if parent_ref is None:
            mo.props.pop("parent")
        inv.add(mo)
        if parent is not None:
            _link_child(inv, parent, mo)
        if type_ == "Datacenter":
            for prop, fname, kinds in (("vmFolder", "vm", ["Folder", "VirtualMachine", "VirtualApp"]),
                                       ("hostFolder", "host", ["Folder", "ComputeResource"]),
                                       ("datastoreFolder", "datastore", ["Folder", "Datastore", "StoragePod"]),
                                       ("networkFolder", "network", ["Folder", "Network", "DistributedVirtualSwitch"])):
                f = create_entity(inv, "Folder", fname, ref, {"childType": kinds, "_dcprop": prop})
                mo.props[prop] = f.ref
        if is_a(type_, "ComputeResource") and spec.get("rootPool", True):
            rp = create_entity(inv, "ResourcePool", "Resources", ref)
            mo.props["resourcePool"] = rp.ref
        for k, v in (spec.get("props") or {}).items():
            mo.set(k, v)
        inv.touch()
        return mo


def _link_child(inv, parent, mo):
    ct = mo.type
    if is_a(parent.type, "Folder"):
        _arr(parent, "childEntity").items.append(mo.ref)
    elif parent.type == "Datacenter":
        pass  # the datacenter's folders are set by the caller
    elif is_a(parent.type, "ComputeResource"):
        if ct == "HostSystem":
            _arr(parent, "host").items.append(mo.ref)
            s = parent.props.get("summary")
            if isinstance(s, Obj):
                s["numHosts"] = len(parent.props["host"].items)
                s["numEffectiveHosts"] = s["numHosts"]
        elif is_a(ct, "ResourcePool"):
            parent.props["resourcePool"] = mo.ref
            mo.props["owner"] = parent.ref
    elif is_a(parent.type, "ResourcePool"):
        if is_a(ct, "ResourcePool"):
            _arr(parent, "resourcePool").items.append(mo.ref)
            mo.props["owner"] = parent.props.get("owner")
        elif ct == "VirtualMachine":
            _arr(parent, "vm").items.append(mo.ref)
    elif is_a(parent.type, "DistributedVirtualSwitch"):
        _arr(parent, "portgroup").items.append(mo.ref)


def datacenter_of(inv, mo):
    cur = mo
    guard = 0
    while cur is not None and guard < 256:
        if cur.type == "Datacenter":
            return cur
        cur = inv.find(cur.props.get("parent"))
        guard += 1
    return None


def place_vm(inv, vm, pool=None, host=None, datastores=(), networks=()):
    """Links a virtual machine to its pool, host, datastores and networks."""
    with inv.lock:
        if pool is not None:
            _arr(pool, "vm").items.append(vm.ref)
            vm.props["resourcePool"] = pool.ref
        if host is not None:
            _arr(host, "vm").items.append(vm.ref)
            vm.props["runtime"]["host"] = host.ref
        for ds in datastores:
            _arr(vm, "datastore").items.append(ds.ref)
            _arr(ds, "vm").items.append(vm.ref)
        for net in networks:
            _arr(vm, "network").items.append(net.ref)
            _arr(net, "vm").items.append(vm.ref)
        inv.touch()


def host_portgroup(name, macChanges=True, forgedTransmits=True):
    """A standard port group of a host; its computed security policy leaves
    out a value given as None."""
    sec = Obj("HostNetworkSecurityPolicy", allowPromiscuous=False, macChanges=macChanges,
              forgedTransmits=forgedTransmits)
    return Obj("HostPortGroup", key="key-vim.host.PortGroup-" + name,
               spec=Obj("HostPortGroupSpec", name=name, vlanId=0, vswitchName="vSwitch0",
                        policy=Obj("HostNetworkPolicy")),
               computedPolicy=Obj("HostNetworkPolicy", security=sec))


def attach_host(inv, host, datastores=(), networks=()):
    with inv.lock:
        owner = inv.find(host.props.get("parent"))
        cfg = host.props.get("config")
        if isinstance(cfg, Obj) and cfg.get("network") is None:
            cfg["network"] = Obj("HostNetworkInfo", portgroup=[
                host_portgroup(n.props.get("name")) for n in networks if n.type == "Network"])
        for ds in datastores:
            _arr(host, "datastore").items.append(ds.ref)
            if not isinstance(ds.props.get("host"), ArrayOf):
                ds.props["host"] = ArrayOf("DatastoreHostMount")
            ds.props["host"].items.append(
                Obj("DatastoreHostMount", key=host.ref,
                    mountInfo=Obj("HostMountInfo", accessMode="readWrite", mounted=True, accessible=True)))
            if owner is not None and is_a(owner.type, "ComputeResource") and ds.ref not in _arr(owner, "datastore").items:
                _arr(owner, "datastore").items.append(ds.ref)
        for net in networks:
            _arr(host, "network").items.append(net.ref)
            _arr(net, "host").items.append(host.ref)
            if owner is not None and is_a(owner.type, "ComputeResource") and net.ref not in _arr(owner, "network").items:
                _arr(owner, "network").items.append(net.ref)
        inv.touch()
