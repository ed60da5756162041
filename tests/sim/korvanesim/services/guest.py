"""Guest operations: the file and process managers of the guest operations
manager. Each VM has a file space of its own, a folder in the simulator's
temporary folder (guest path P is <folder>/P); transfers go through one-use
tickets at /guestFile. A program runs as `/bin/sh -c "<program> <arguments>"`
with the argument string exactly as sent, in the VM's folder, with every
" /tmp/" of the command line pointing into the VM's own /tmp; the `guest`
control's exitCode, when set, replaces the real exit status."""

import itertools
import os
import secrets
import shlex
import subprocess
import time

from . import lab
from ..inventory import ManagedObject
from .. import registry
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
    return sim.ext("guest", lambda: {"urlHost": "*", "exitCode": None, "procs": {}, "tickets": {}})


MAX_GUEST_FILE = 64 << 20
PROGRAM_SECONDS = 120


def _root(sim, vm_ref):
    """The VM's file space."""
    d = os.path.join(sim.tmp, "guest", vm_ref.value)
    os.makedirs(os.path.join(d, "tmp"), exist_ok=True)
    return d


def _local(sim, vm_ref, path):
    if not path.startswith("/") or "\x00" in path:
        raise SoapFault("InvalidArgument", "guest path %r is not absolute" % path, {"invalidProperty": "guestFilePath"})
    root = _root(sim, vm_ref)
    full = os.path.normpath(os.path.join(root, path.lstrip("/")))
    if full != root and not full.startswith(root + os.sep):
        raise SoapFault("InvalidArgument", "guest path %r leaves the guest" % path, {"invalidProperty": "guestFilePath"})
    return full


def _ticket(sim, vm_ref, path, kind, overwrite=False):
    st = _state(sim)
    now = time.time()
    for k in [k for k, v in st["tickets"].items() if v["until"] < now]:
        st["tickets"].pop(k)
    token = "sim-" + secrets.token_urlsafe(16)
    st["tickets"][token] = {"vm": vm_ref, "path": path, "kind": kind, "overwrite": overwrite, "until": now + 600}
    return token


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
        full = _local(call.sim, vm.ref, path)
        if not os.path.isfile(full):
            raise SoapFault("FileNotFound", "File %s was not found" % path, {"file": path})
        st = os.stat(full)
        return Obj("FileTransferInformation",
                   attributes=Obj("GuestPosixFileAttributes", permissions=Long(st.st_mode & 0o7777)),
                   size=Long(st.st_size), url=_url(call, vm, path, _ticket(call.sim, vm.ref, path, "from")))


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
        overwrite = bool(call.body.child_bool("overwrite"))
        full = _local(call.sim, vm.ref, path)
        if os.path.exists(full) and not overwrite:
            raise SoapFault("FileAlreadyExists", "File %s already exists" % path, {"file": path})
        # The file exists, empty, from the initiation on; the transfer fills it.
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if not os.path.exists(full):
            open(full, "wb").close()
        return _url(call, vm, path, _ticket(call.sim, vm.ref, path, "to", True))


@soap_method("DeleteFileInGuest")
def delete_file(call):
    path = call.body.child_text("filePath", "")
    vm, app = _lab_vm(call)
    if app is not None:
        lab.call(call.sim, {"op": "delete", "name": app["name"], "path": path})
        return None
    with call.sim.lock:
        vm = _vm(call)
        full = _local(call.sim, vm.ref, path)
        if not os.path.isfile(full):
            raise SoapFault("FileNotFound", "File %s was not found" % path, {"file": path})
        os.unlink(full)


def _standin(sim, vm_ref, program):
    """A program placed in the VM's file space (a shell script, by the
    "guest" control's files) runs in place of the machine's own."""
    if not program.startswith("/"):
        return None
    try:
        local = _local(sim, vm_ref, program)
    except SoapFault:
        return None
    return "/bin/sh %s" % shlex.quote(local) if os.path.isfile(local) else None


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
        root = _root(call.sim, vm.ref)
        program = spec.child_text("programPath")
        arguments = spec.child_text("arguments", "") or ""
        pid = next(_pids)
        info = Obj("GuestProcessInfo", name=program, pid=Long(pid), owner="root",
                   cmdLine="%s %s" % (program, arguments), startTime=Typed("xsd:dateTime", now_text()),
                   endTime=None, exitCode=None)
        st["procs"].setdefault(vm.ref.value, []).append(info)
        forced = st["exitCode"]
        standin = _standin(call.sim, vm.ref, program)
    line = "%s %s" % (standin or program, arguments.replace(" /tmp/", " %s/tmp/" % root))

    # Run to its end before the answer, outside the lock, so a listing right
    # after the start sees the exit status.
    try:
        code = subprocess.run(["/bin/sh", "-c", line], cwd=root, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=PROGRAM_SECONDS).returncode
    except subprocess.TimeoutExpired:
        code = 124
    with call.sim.lock:
        info["exitCode"] = forced if forced is not None else code
        info["endTime"] = Typed("xsd:dateTime", now_text())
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
    """Guest answers: {"urlHost": "*" | "host" | text, "exitCode": n (null:
    the program's own), "files": {"vm-42:/path": "content"}}; returns the
    folder of each VM's file space given in "roots" (a list of VM ids)."""
    with sim.lock:
        st = _state(sim)
        for k in ("urlHost", "exitCode"):
            if k in args:
                st[k] = args[k]
        for k, v in (args.get("files") or {}).items():
            vm, _, path = k.partition(":")
            full = _local(sim, MoRef("VirtualMachine", vm), path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(v.encode())
        return {vm: _root(sim, MoRef("VirtualMachine", vm)) for vm in (args.get("roots") or [])}


def _take(sim, handler, kind):
    from urllib.parse import parse_qs, urlsplit
    token = (parse_qs(urlsplit(handler.path).query).get("token") or [""])[0]
    with sim.lock:
        t = _state(sim)["tickets"].get(token)
        if t is None or t["kind"] != kind or t["until"] < time.time():
            return token, None
        _state(sim)["tickets"].pop(token)
        return token, t


def _file_get(sim, handler, path, body):
    token, t = _take(sim, handler, "from")
    if t is None:
        if token.startswith("sim-"):
            handler._send(404, b"no such transfer", "text/plain")
        else:
            lab.guest_file_get(sim, handler, path, body)
        return
    try:
        with open(_local(sim, t["vm"], t["path"]), "rb") as f:
            data = f.read(MAX_GUEST_FILE + 1)
    except OSError as e:
        handler._send(404, ("guest file: %s" % e).encode(), "text/plain")
        return
    if len(data) > MAX_GUEST_FILE:
        handler._send(413, b"guest file too large", "text/plain")
        return
    handler._send(200, data, "application/octet-stream")


def _file_put(sim, handler, path, body):
    token, t = _take(sim, handler, "to")
    if t is None:
        if token.startswith("sim-"):
            handler._send(404, b"no such transfer", "text/plain")
        else:
            lab.guest_file_put(sim, handler, path, body)
        return
    if len(body) > MAX_GUEST_FILE:
        handler._send(413, b"guest file too large", "text/plain")
        return
    full = _local(sim, t["vm"], t["path"])
    if os.path.exists(full) and not t["overwrite"]:
        handler._send(409, b"guest file exists", "text/plain")
        return
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(body)
    handler._send(200, b"", "text/plain")


# Ahead of the lab's routes (lab.py is imported first, by this module):
# tickets of the lab pass through to it.
registry.ROUTES.insert(0, ("GET", "/guestFile", _file_get))
registry.ROUTES.insert(0, ("PUT", "/guestFile", _file_put))
