"""The link to the lab (tests/lab): VMs whose guest is a lab appliance.

The lab calls the `lab` control with the path of its unix socket and the VMs
that stand for its running appliances. From then on an imported OVA is laid
out by the lab as a new appliance, power on and off start and stop the
appliance's processes, and the guest operations on such a VM act inside the
appliance's root and network namespace. Each request to the lab is one JSON
line on a new connection, answered by one JSON line."""

import base64
import json
import os
import secrets
import socket
import threading
import time

from ..registry import control, http_route
from ..soapxml import SoapFault
from ..values import Enum, MoRef, Obj

# Bounds of one answer of the lab and of one guest file moved through it.
MAX_ANSWER = 96 << 20
MAX_GUEST_FILE = 64 << 20
TICKET_SECONDS = 600
MAX_TICKETS = 1024


def _state(sim):
    # socket: the lab's unix socket; vms: VM id -> appliance record
    # {name, ipv4, ipv6, hostName, mac}; tickets: guest file transfers.
    return sim.ext("lab", lambda: {"socket": None, "vms": {}, "tickets": {}})


def linked(sim):
    return _state(sim)["socket"] is not None


def appliance_of(sim, vm_ref):
    """The lab appliance record of a VM, or None when it is not a lab VM."""
    with sim.lock:
        return _state(sim)["vms"].get(vm_ref.value) if vm_ref is not None else None


def call(sim, request, timeout=180):
    """One request to the lab; its answer's "result", or a SoapFault."""
    path = _state(sim)["socket"]
    if path is None:
        raise SoapFault("SystemError", "no lab is linked to the simulator")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect(path)
        s.sendall(json.dumps(request).encode() + b"\n")
        buf = bytearray()
        while not buf.endswith(b"\n"):
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            buf += chunk
            if len(buf) > MAX_ANSWER:
                raise SoapFault("SystemError", "the lab's answer is too large")
    except OSError as e:
        raise SoapFault("SystemError", "the lab did not answer: %s" % e)
    finally:
        s.close()
    try:
        answer = json.loads(buf)
    except ValueError:
        raise SoapFault("SystemError", "the lab's answer is not JSON")
    if not isinstance(answer, dict):
        raise SoapFault("SystemError", "the lab's answer is not an object")
    if not answer.get("ok"):
        err = answer.get("error") or "the lab refused the request"
        kind = answer.get("fault") or "SystemError"
        fields = {"file": request.get("path")} if kind in ("FileNotFound", "FileAlreadyExists") else {}
        raise SoapFault(kind, str(err), fields)
    return answer.get("result")


def set_guest(sim, vm, app, running):
    """The guest information of a lab VM: its addresses while it runs."""
    with sim.lock:
        g = vm.props.get("guest")
        if not isinstance(g, Obj):
            g = vm.props["guest"] = Obj("GuestInfo")
        if running:
            g["toolsRunningStatus"] = "guestToolsRunning"
            g["guestState"] = "running"
            g["ipAddress"] = app["ipv4"]
            g["hostName"] = app["hostName"]
            g["net"] = [Obj("GuestNicInfo", network="VM Network", ipAddress=[app["ipv4"], app["ipv6"]],
                            macAddress=app.get("mac"), connected=True, deviceConfigId=4000)]
        else:
            g["toolsRunningStatus"] = "guestToolsNotRunning"
            g["guestState"] = "notRunning"
            g.fields.pop("ipAddress", None)
            g.fields.pop("net", None)
        sim.inv.touch()


def bind(sim, vm, app, running):
    with sim.lock:
        _state(sim)["vms"][vm.ref.value] = dict(app)
        vm.set("runtime.powerState", Enum("VirtualMachinePowerState", "poweredOn" if running else "poweredOff"))
        summary = vm.props.get("summary")
        if isinstance(summary, Obj) and isinstance(summary.get("runtime"), Obj):
            summary["runtime"]["powerState"] = vm.get("runtime.powerState")
    set_guest(sim, vm, app, running)


def deploy(sim, vm, payload_path):
    """Asks the lab to lay out a new appliance from an imported payload and
    makes the VM its stand-in (powered off)."""
    # The VM's BIOS UUID goes with it: the appliance finds its own VM by it.
    with sim.lock:
        config = vm.props.get("config")
        uuid = config.get("uuid") if isinstance(config, Obj) else None
    app = call(sim, {"op": "deploy", "vm": vm.ref.value, "uuid": uuid or "", "payload": payload_path})
    if not isinstance(app, dict) or not all(isinstance(app.get(k), str) for k in ("name", "ipv4", "ipv6")):
        raise SoapFault("SystemError", "the lab's deploy answer lacks the appliance")
    app.setdefault("hostName", app["name"])
    bind(sim, vm, app, False)
    return app


def power(sim, vm_ref, on):
    app = appliance_of(sim, vm_ref)
    call(sim, {"op": "power", "name": app["name"], "on": bool(on)})


def destroy(sim, vm_ref, app):
    """Asks the lab to remove a destroyed VM's appliance; the VM stands for
    it no more."""
    call(sim, {"op": "destroy", "name": app["name"]})
    with sim.lock:
        _state(sim)["vms"].pop(vm_ref.value, None)


def new_ticket(sim, vm_ref, path, direction, overwrite=False):
    """A one-use, unguessable ticket for a guest file transfer URL: the URL
    grants exactly that file, once, for a while."""
    now = time.monotonic()
    with sim.lock:
        t = _state(sim)["tickets"]
        for k in [k for k, v in t.items() if v["expires"] < now]:
            del t[k]
        if len(t) >= MAX_TICKETS:
            del t[next(iter(t))]
        key = secrets.token_urlsafe(24)
        t[key] = {"vm": vm_ref.value, "path": path, "direction": direction, "overwrite": overwrite,
                  "expires": now + TICKET_SECONDS}
        return key


def take_ticket(sim, key, direction):
    with sim.lock:
        t = _state(sim)["tickets"]
        v = t.get(key)
        if v is None or v["direction"] != direction or v["expires"] < time.monotonic():
            return None
        del t[key]
        return v


def _ticket_of(handler):
    from urllib.parse import parse_qs, urlsplit
    q = parse_qs(urlsplit(handler.path).query)
    return (q.get("token") or [""])[0]


def guest_file_get(sim, handler, path, body):
    v = take_ticket(sim, _ticket_of(handler), "from")
    if v is None:
        handler._send(404, b"no such transfer", "text/plain")
        return
    app = _state(sim)["vms"].get(v["vm"])
    try:
        r = call(sim, {"op": "get", "name": app["name"], "path": v["path"], "max": MAX_GUEST_FILE})
        data = base64.b64decode(r["data"])
    except (SoapFault, KeyError, TypeError, ValueError) as e:
        handler._send(500, ("guest file: %s" % e).encode(), "text/plain")
        return
    handler._send(200, data, "application/octet-stream")


def guest_file_put(sim, handler, path, body):
    v = take_ticket(sim, _ticket_of(handler), "to")
    if v is None:
        handler._send(404, b"no such transfer", "text/plain")
        return
    if len(body) > MAX_GUEST_FILE:
        handler._send(413, b"guest file too large", "text/plain")
        return
    app = _state(sim)["vms"].get(v["vm"])
    try:
        call(sim, {"op": "put", "name": app["name"], "path": v["path"], "overwrite": v["overwrite"],
                   "data": base64.b64encode(body).decode()})
    except SoapFault as e:
        handler._send(500, ("guest file: %s" % e).encode(), "text/plain")
        return
    handler._send(200, b"", "text/plain")


http_route("GET", "/guestFile")(guest_file_get)
http_route("PUT", "/guestFile")(guest_file_put)


@control("lab")
def lab_control(sim, args):
    """Links the lab: {"socket": path of its unix socket, "vms": [{"path":
    inventory path of a VM, "name", "ipv4", "ipv6", "hostName", "mac"}]}: the
    VMs whose guests are the lab's running appliances. Returns the VM ids."""
    sock = args.get("socket")
    if not isinstance(sock, str) or not os.path.isabs(sock):
        raise ValueError("socket must be an absolute path")
    vms = args.get("vms") or []
    if not isinstance(vms, list):
        raise ValueError("vms must be a list")
    out = []
    with sim.lock:
        _state(sim)["socket"] = sock
        for v in vms:
            if not isinstance(v, dict) or not all(isinstance(v.get(k), str) for k in ("path", "name", "ipv4", "ipv6")):
                raise ValueError("each VM needs path, name, ipv4 and ipv6")
            vm = sim.inv.by_path(v["path"])
            if vm is None or vm.type != "VirtualMachine":
                raise ValueError("no VM at %s" % v["path"])
            app = {k: v.get(k) for k in ("name", "ipv4", "ipv6", "hostName", "mac")}
            app["hostName"] = app["hostName"] or app["name"]
            bind(sim, vm, app, True)
            out.append(vm.ref.value)
    return out


@control("guest_shutdown")
def guest_shutdown(sim, args):
    """{"vm": inventory path or id of a lab VM}: its guest shuts itself down
    (what "poweroff" inside the appliance does). Answers at once; the lab
    then stops the appliance's processes, its caller among them, and the VM
    is powered off."""
    ident = args.get("vm")
    if not isinstance(ident, str):
        raise ValueError("vm must be a text")
    with sim.lock:
        vm = sim.inv.by_path(ident) if ident.startswith("/") else sim.inv.find(MoRef("VirtualMachine", ident))
        if vm is None or vm.type != "VirtualMachine":
            raise ValueError("no VM %s" % ident)
        app = _state(sim)["vms"].get(vm.ref.value)
    if app is None:
        raise ValueError("%s is not a lab VM" % ident)

    def down():
        try:
            call(sim, {"op": "power", "name": app["name"], "on": False})
        except SoapFault:
            return
        with sim.lock:
            vm.set("runtime.powerState", Enum("VirtualMachinePowerState", "poweredOff"))
            summary = vm.props.get("summary")
            if isinstance(summary, Obj) and isinstance(summary.get("runtime"), Obj):
                summary["runtime"]["powerState"] = vm.get("runtime.powerState")
        set_guest(sim, vm, app, False)

    threading.Thread(target=down, name="guest-shutdown", daemon=True).start()
    return None


def guest_process(p):
    """A lab process record as the API's GuestProcessInfo."""
    from ..tasks import now_text
    from ..values import Long, Typed
    return Obj("GuestProcessInfo", name=p["name"], pid=Long(p["pid"]), owner="root", cmdLine=p["cmdLine"],
               startTime=Typed("xsd:dateTime", now_text(p["start"])),
               endTime=Typed("xsd:dateTime", now_text(p["end"])) if p.get("end") is not None else None,
               exitCode=p.get("exitCode"))

