"""OVF import: ImportVApp, its lease, and the disk upload endpoint."""

import hashlib
import os
import threading

from . import lab

from ..inventory import ManagedObject, create_entity, datacenter_of, place_vm
from ..registry import control, http_route, is_a, soap_method, stream_route
from ..soapxml import SoapFault
from ..values import Enum, Long, MoRef, Obj, from_json

DEFAULT_DEVICES = [{"importKey": "/korvane-appliance/VirtualLsiLogicController0:0", "targetId": "disk-0.kvd",
                    "fileSize": 0, "capacityKB": 2048}]


def _conf(sim):
    return sim.ext("lease", lambda: {"devices": list(DEFAULT_DEVICES), "next": [], "uploads": []})


def _state(v):
    return Enum("HttpNuvkLeaseState", v)


@soap_method("ImportVApp")
def import_vapp(call):
    sim = call.sim
    inv = call.inv
    spec = call.arg("spec")
    if spec is None:
        raise SoapFault("InvalidArgument", "ImportVApp without spec", {"invalidProperty": "spec"})
    with sim.lock:
        pool = inv.must(call.this)
        if not is_a(pool.type, "ResourcePool"):
            raise SoapFault("InvalidArgument", "%s is not a resource pool" % pool.ref, {"invalidProperty": "_this"})
        folder_ref = call.body.child_moref("folder")
        host_ref = call.body.child_moref("host")
        folder = inv.must(folder_ref) if folder_ref is not None else None
        host = inv.must(host_ref) if host_ref is not None else None
        if folder is None:
            dc = datacenter_of(inv, pool)
            folder = inv.find(dc.props["vmFolder"]) if dc is not None else None
        if folder is None:
            raise SoapFault("InvalidArgument", "no folder for the imported VM", {"invalidProperty": "folder"})
        cfg = spec.child("configSpec")
        name = (cfg.child_text("name") if cfg is not None else None) or "imported-vm"
        if inv.child_by_name(folder, name) is not None:
            raise SoapFault("DuplicateName", "The name '%s' already exists." % name, {"name": name, "object": folder.ref})
        vm = create_entity(inv, "VirtualMachine", name, folder.ref)
        place_vm(inv, vm, pool, host)
        conf = _conf(sim)
        plan = conf["next"].pop(0) if conf["next"] else {}
        ref = MoRef("HttpNuvkLease", inv.new_id("session[%s]lease" % call.session_key()[:8]))
        lease = ManagedObject(ref, {"state": _state("initializing"), "initializeProgress": 0,
                                    "transferProgress": 0, "mode": "pushOrGet"})
        lease.props["_vm"] = None
        inv.add(lease)
        devices = plan.get("devices", conf["devices"])
        # The default disk is the imported VM's own, keyed as its import spec
        # names the file item ("/<VM name>/VirtualLsiLogicController0:N").
        default = devices is conf["devices"] and conf["devices"] == DEFAULT_DEVICES
        base = "https://%s/nuvk/%s/" % (plan.get("host", "*"), ref.value)
        urls = []
        total_kb = 0
        for i, d in enumerate(devices):
            total_kb += int(d.get("capacityKB", 0))
            key = "/%s/VirtualLsiLogicController0:%d" % (name, i) if default else d["importKey"]
            urls.append(Obj("HttpNuvkLeaseDeviceUrl", key="/%s/%d" % (name, i), importKey=key,
                            url=base + d.get("targetId", "disk-%d.kvd" % i), sslThumbprint=sim.info.get("thumbprint_sha1"),
                            disk=True, targetId=d.get("targetId"), datastoreKey="datastore-11",
                            fileSize=Long(d["fileSize"]) if d.get("fileSize") else None))
        info = Obj("HttpNuvkLeaseInfo", lease=ref, entity=vm.ref, deviceUrl=urls,
                   totalDiskCapacityInKB=Long(total_kb), leaseTimeout=300)
        lease.props.pop("_vm")
        outcome = plan.get("state", "ready")
        fault = plan.get("fault")

        def become_ready():
            with sim.lock:
                if inv.find(ref) is None:
                    return
                if outcome == "ready":
                    lease.props["info"] = info
                    lease.props["initializeProgress"] = 100
                elif fault:
                    sf = SoapFault(fault.get("type", "SystemError"), fault.get("message", ""),
                                   [(k, from_json(v)) for k, v in (fault.get("fields") or {}).items()])
                    lease.props["error"] = sf.localized()
                lease.props["state"] = _state(outcome)
                inv.touch()
        threading.Timer(plan.get("after_ms", 20) / 1000.0, become_ready).start()
        return ref


def _lease(call):
    mo = call.inv.must(call.this)
    if mo.type != "HttpNuvkLease":
        raise SoapFault("InvalidArgument", "%s is not a lease" % mo.ref, {"invalidProperty": "_this"})
    return mo


@soap_method("HttpNuvkLeaseProgress")
def lease_progress(call):
    with call.sim.lock:
        mo = _lease(call)
        p = call.body.child_int("percent", 0)
        if p < 0 or p > 100:
            raise SoapFault("InvalidArgument", "percent out of range", {"invalidProperty": "percent"})
        mo.props["transferProgress"] = p
        call.inv.touch()


@soap_method("HttpNuvkLeaseComplete")
def lease_complete(call):
    with call.sim.lock:
        mo = _lease(call)
        if mo.props["state"].value != "ready":
            raise SoapFault("InvalidState", "the lease is %s" % mo.props["state"].value)
    if lab.linked(call.sim):
        _lab_deploy(call.sim, mo)
    with call.sim.lock:
        if mo.props["state"].value != "ready":
            raise SoapFault("InvalidState", "the lease is %s" % mo.props["state"].value)
        mo.props["state"] = _state("done")
        mo.props["transferProgress"] = 100
        call.inv.touch()


def _lab_deploy(sim, lease):
    """The imported VM's guest: the lab lays out a new appliance from the
    uploaded disk (the release payload), outside the lock: it takes seconds."""
    prefix = "/nuvk/%s/" % lease.ref.value
    with sim.lock:
        info = lease.props.get("info")
        vm = sim.inv.find(info["entity"]) if info is not None else None
        blobs = _conf(sim).get("blobs", {})
        disks = [b for p, b in blobs.items() if p.startswith(prefix)]
        spooled = [f for p, f in _conf(sim).get("spooled", {}).items() if p.startswith(prefix)]
    if vm is None:
        raise SoapFault("InvalidState", "the imported VM is gone")
    if spooled:
        lab.deploy(sim, vm, max(spooled, key=os.path.getsize))
        return
    if not disks:
        raise SoapFault("InvalidState", "no disk of the lease was uploaded")
    path = os.path.join(sim.tmp, "%s.payload" % lease.ref.value)
    with open(path, "wb") as f:
        f.write(max(disks, key=len))
    try:
        lab.deploy(sim, vm, path)
    finally:
        os.unlink(path)


@soap_method("HttpNuvkLeaseAbort")
def lease_abort(call):
    with call.sim.lock:
        mo = _lease(call)
        if mo.props["state"].value in ("done", "error"):
            raise SoapFault("InvalidState", "the lease is %s" % mo.props["state"].value)
        f = call.arg("fault")
        mo.props["error"] = f.value() if f is not None else SoapFault("RequestCanceled", "The import was aborted.").localized()
        mo.props["state"] = _state("error")
        info = mo.props.get("info")
        if info is not None:
            call.inv.remove(info["entity"])
        call.inv.touch()


def _upload(sim, handler, path):
    """Counted and hashed as it arrives; the bytes are kept (for reading
    back) only while the upload fits the store."""
    parts = path[len("/nuvk/"):].split("/", 1)
    with sim.lock:
        lease = sim.inv.find(MoRef("HttpNuvkLease", parts[0]))
        ready = lease is not None and lease.props["state"].value == "ready"
    if not ready:
        for _ in handler.body_chunks():
            pass
        handler._send(404, b"no such lease", "text/plain")
        return
    h = hashlib.sha256()
    n = 0
    kept = []
    # A lab's disk is its release payload, larger than the store holds: it
    # goes to a file the lab deploys from.
    spool = None
    if lab.linked(sim):
        spool = os.path.join(sim.tmp, "upload-%s.disk" % hashlib.sha256(path.encode()).hexdigest()[:16])
        kept = None
    out = open(spool, "wb") if spool else None
    try:
        for b in handler.body_chunks():
            h.update(b)
            n += len(b)
            if out is not None:
                out.write(b)
            if kept is not None:
                kept.append(b)
                if n > MAX_STORED_UPLOAD:
                    kept = None
    finally:
        if out is not None:
            out.close()
    entry = {"lease": parts[0], "file": parts[1] if len(parts) > 1 else "", "method": handler.command,
             "bytes": n, "sha256": h.hexdigest(),
             "contentType": handler.headers.get("Content-Type"), "overwrite": handler.headers.get("Overwrite")}
    with sim.lock:
        conf = _conf(sim)
        conf["uploads"].append(entry)
        # Kept so that a test can read the upload back; the store is bounded.
        blobs = conf.setdefault("blobs", {})
        blobs.pop(path, None)
        if spool:
            conf.setdefault("spooled", {})[path] = spool
        if kept is not None:
            blobs[path] = b"".join(kept)
            while sum(len(b) for b in blobs.values()) > MAX_STORED_TOTAL:
                blobs.pop(next(iter(blobs)))
    handler._send(201 if handler.command == "PUT" else 200, b"", "text/plain")


def _download(sim, handler, path, body):
    with sim.lock:
        data = _conf(sim).get("blobs", {}).get(path)
    if data is None:
        handler._send(404, b"not found", "text/plain")
        return
    handler._send(200, data, "application/octet-stream")


MAX_STORED_UPLOAD = 256 << 20
MAX_STORED_TOTAL = 512 << 20

stream_route("PUT", "/nuvk/")(_upload)
stream_route("POST", "/nuvk/")(_upload)
http_route("GET", "/nuvk/")(_download)
http_route("HEAD", "/nuvk/")(_download)


@control("lease")
def lease_control(sim, args):
    """{"devices": [{"importKey", "targetId", "fileSize", "capacityKB"}]} sets the
    device list of later leases; {"next": {"state": "error", "fault": {...},
    "after_ms", "host", "devices"}} plans the next lease; returns the uploads."""
    with sim.lock:
        conf = _conf(sim)
        if "devices" in args:
            for d in args["devices"]:
                if "importKey" not in d:
                    raise ValueError("device without importKey")
            conf["devices"] = list(args["devices"])
        if "next" in args:
            conf["next"].append(dict(args["next"]))
        return list(conf["uploads"])
