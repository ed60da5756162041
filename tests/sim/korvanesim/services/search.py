"""Search index and container views."""

import itertools

from ..inventory import ManagedObject
from ..registry import is_a, soap_method
from ..soapxml import SoapFault
from ..values import ArrayOf, MoRef

_views = itertools.count(1)


@soap_method("FindByInventoryPath")
def find_by_inventory_path(call):
    path = call.body.child_text("inventoryPath", "")
    with call.sim.lock:
        mo = call.inv.by_path(path)
        return None if mo is None else mo.ref


def _uuid_matches(inv, call, single):
    uuid = (call.body.child_text("uuid", "") or "").strip().lower()
    vm_search = call.body.child_bool("vmSearch")
    inst = call.body.child_bool("instanceUuid")
    dc = call.body.child_moref("datacenter")
    with call.sim.lock:
        scope = None
        if dc is not None:
            dcmo = inv.must(dc)
            scope = set(inv.descendants(dcmo))
        out = []
        for mo in inv.objects.values():
            if scope is not None and mo.ref not in scope:
                continue
            if vm_search and mo.type == "VirtualMachine":
                v = mo.get("config.instanceUuid" if inst else "config.uuid")
            elif not vm_search and mo.type == "HostSystem":
                v = mo.get("summary.hardware.uuid")
            else:
                continue
            if isinstance(v, str) and v.lower() == uuid:
                out.append(mo.ref)
                if single:
                    break
        return out


@soap_method("FindByUuid")
def find_by_uuid(call):
    r = _uuid_matches(call.inv, call, True)
    return r[0] if r else None


@soap_method("FindAllByUuid")
def find_all_by_uuid(call):
    return _uuid_matches(call.inv, call, False) or None


@soap_method("FindChild")
def find_child(call):
    with call.sim.lock:
        ent = call.inv.must(call.body.child_moref("entity"))
        c = call.inv.child_by_name(ent, call.body.child_text("name", ""))
        return None if c is None else c.ref


def _by_guest(call, path):
    want = (call.body.child_text("ip") or call.body.child_text("dnsName") or "").strip()
    vm_search = call.body.child_bool("vmSearch")
    with call.sim.lock:
        for mo in call.inv.objects.values():
            if vm_search and mo.type == "VirtualMachine" and mo.get(path) == want:
                return mo.ref
            if not vm_search and mo.type == "HostSystem" and mo.name == want:
                return mo.ref
    return None


@soap_method("FindByIp")
def find_by_ip(call):
    return _by_guest(call, "guest.ipAddress")


@soap_method("FindByDnsName")
def find_by_dns_name(call):
    return _by_guest(call, "guest.hostName")


@soap_method("CreateContainerView")
def create_container_view(call):
    key = call.session_key()
    with call.sim.lock:
        container = call.inv.must(call.body.child_moref("container"))
        types = [n.text.strip() for n in call.args("type")]
        recursive = call.body.child_bool("recursive")
        ref = MoRef("ContainerView", "session[%s]view-%d" % (key[:8], next(_views)))
        mo = ManagedObject(ref, {"container": container.ref, "type": ArrayOf("string", types),
                                 "recursive": recursive}, session=key)
        inv = call.inv

        def view(_mo):
            c = inv.find(container.ref)
            if c is None:
                return ArrayOf("ManagedObjectReference")
            return ArrayOf("ManagedObjectReference", inv.descendants(c, types, recursive))
        mo.dynamic["view"] = view
        inv.add(mo)
        return ref


@soap_method("DestroyView")
def destroy_view(call):
    with call.sim.lock:
        mo = call.inv.must(call.this)
        if not is_a(mo.type, "View") or mo.session != call.session_key():
            raise SoapFault("ManagedObjectNotFound", "no view %s" % call.this, {"obj": call.this})
        call.inv.remove(mo.ref)
