"""Guest operations: the file and process managers of the guest operations
manager. Files live in memory per VM; programs "run" at once and end with the
exit code the `guest` control sets."""

import itertools

from . import lab
from ..inventory import ManagedObject
from ..registry import control, on_start, soap_method
from ..soapxml import SoapFault
from ..tasks import now_text
from ..values import Long, MoRef, Obj, Typed

FILE_MANAGER = MoRef("GuestFileManager", "guestOperationsFileManager")
PROCESS_MANAGER = MoRef("GuestProcessManager", "guestOperationsProcessManager")
_pids = itertools.count(1000)


def _state(sim):
    # urlHost: "*" (default), "host" (the VM's host by name) or any text;
    # exitCode of the next programs; files by (vm, path); processes by vm.
    return sim.ext("guest", lambda: {"urlHost": "*", "exitCode": 0, "files": {}, "procs": {}})


@on_start
def _managers(sim):
    inv = sim.inv
    with inv.lock:
        gom = inv.find(MoRef("GuestOperationsManager", "guestOperationsManager"))
        if gom is None:
            return
        gom.props["fileManager"] = FILE_MANAGER
        gom.props["processManager"] = PROCESS_MANAGER
        for ref in (FILE_MANAGER, PROCESS_MANAGER):
            if inv.find(ref) is None:
                inv.add(ManagedObject(ref, {}))


def _vm(call):
    vm = call.inv.must(call.body.child_moref("vm"))
    if vm.type != "VirtualMachine":
        raise SoapFault("InvalidArgument", "%s is not a virtual machine" % vm.ref, {"invalidProperty": "vm"})
    if call.arg("auth") is None:
        raise SoapFault("InvalidArgument", "no guest authentication", {"invalidProperty": "auth"})
    return vm


def _url(call, vm, path, token=None):
    st = _state(call.sim)
    host = st["urlHost"]
    if host == "host":
        h = call.inv.find(vm.get("runtime.host"))
        host = h.name if h is not None else "*"
    return "https://%s/guestFile?id=%s&token=%s" % (host, vm.ref.value, token or path.replace("/", "%2F"))


def _lab_vm(call):
    """The lab appliance behind the call's VM, or None; checked as _vm does."""
    with call.sim.lock:
        vm = _vm(call)
        return vm, lab.appliance_of(call.sim, vm.ref)


@soap_method("InitiateFileTransferFromGuest")
def from_guest(call):
    path = call.body.child_text("guestFilePath", "")
    vm, app = _lab_vm(call)
    if app is not None:
        st = lab.call(call.sim, {"op": "stat", "name": app["name"], "path": path})
        token = lab.new_ticket(call.sim, vm.ref, path, "from")
        return Obj("FileTransferInformation",
                   attributes=Obj("GuestPosixFileAttributes", permissions=Long(st["mode"])),
                   size=Long(st["size"]), url=_url(call, vm, path, token))
    with call.sim.lock:
        vm = _vm(call)
        data = _state(call.sim)["files"].get((vm.ref.value, path))
        if data is None:
            raise SoapFault("FileNotFound", "File %s was not found" % path, {"file": path})
        return Obj("FileTransferInformation", attributes=Obj("GuestPosixFileAttributes", permissions=Long(0o644)),
                   size=Long(len(data)), url=_url(call, vm, path))


@soap_method("InitiateFileTransferToGuest")
def to_guest(call):
    path = call.body.child_text("guestFilePath", "")
    vm, app = _lab_vm(call)
    if app is not None:
        overwrite = bool(call.body.child_bool("overwrite"))
        # Checked now, so the caller hears of a clash before it sends.
        lab.call(call.sim, {"op": "check_put", "name": app["name"], "path": path, "overwrite": overwrite})
        return _url(call, vm, path, lab.new_ticket(call.sim, vm.ref, path, "to", overwrite))
    with call.sim.lock:
        vm = _vm(call)
        files = _state(call.sim)["files"]
        if (vm.ref.value, path) in files and not call.body.child_bool("overwrite"):
            raise SoapFault("FileAlreadyExists", "File %s already exists" % path, {"file": path})
        files[(vm.ref.value, path)] = b""
        return _url(call, vm, path)


@soap_method("DeleteFileInGuest")
def delete_file(call):
    path = call.body.child_text("filePath", "")
    vm, app = _lab_vm(call)
    if app is not None:
        lab.call(call.sim, {"op": "delete", "name": app["name"], "path": path})
        return None
    with call.sim.lock:
        vm = _vm(call)
        if _state(call.sim)["files"].pop((vm.ref.value, path), None) is None:
            raise SoapFault("FileNotFound", "File %s was not found" % path, {"file": path})


@soap_method("StartProgramInGuest")
def start_program(call):
    spec = call.arg("spec")
    vm, app = _lab_vm(call)
    if app is not None:
        if spec is None or not spec.child_text("programPath"):
            raise SoapFault("InvalidArgument", "no program", {"invalidProperty": "spec.programPath"})
        env = [n.text for n in spec.children("envVariables")]
        pid = lab.call(call.sim, {"op": "run", "name": app["name"], "program": spec.child_text("programPath"),
                                  "arguments": spec.child_text("arguments", "") or "",
                                  "cwd": spec.child_text("workingDirectory", "") or "", "env": env})
        return Long(pid)
    with call.sim.lock:
        vm = _vm(call)
        if spec is None or not spec.child_text("programPath"):
            raise SoapFault("InvalidArgument", "no program", {"invalidProperty": "spec.programPath"})
        st = _state(call.sim)
        pid = next(_pids)
        now = Typed("xsd:dateTime", now_text())
        st["procs"].setdefault(vm.ref.value, []).append(
            Obj("GuestProcessInfo", name=spec.child_text("programPath"), pid=Long(pid), owner="root",
                cmdLine="%s %s" % (spec.child_text("programPath"), spec.child_text("arguments", "")),
                startTime=now, endTime=now, exitCode=st["exitCode"]))
        return Long(pid)


@soap_method("ListProcessesInGuest")
def list_processes(call):
    try:
        pids = {int(n.text.strip()) for n in call.args("pids")}
    except ValueError:
        raise SoapFault("InvalidArgument", "a process ID is not a number", {"invalidProperty": "pids"})
    vm, app = _lab_vm(call)
    if app is not None:
        procs = lab.call(call.sim, {"op": "procs", "name": app["name"], "pids": sorted(pids)})
        return [lab.guest_process(p) for p in procs] or None
    with call.sim.lock:
        vm = _vm(call)
        procs = _state(call.sim)["procs"].get(vm.ref.value, [])
        return [p for p in procs if not pids or p["pid"].value in pids] or None


@control("guest")
def guest(sim, args):
    """Guest answers: {"urlHost": "*" | "host" | text, "exitCode": n,
    "files": {"vm-42:/path": "content"}}; returns the file paths held."""
    with sim.lock:
        st = _state(sim)
        for k in ("urlHost", "exitCode"):
            if k in args:
                st[k] = args[k]
        for k, v in (args.get("files") or {}).items():
            vm, _, path = k.partition(":")
            st["files"][(vm, path)] = v.encode()
        return sorted("%s:%s" % k for k in st["files"])
