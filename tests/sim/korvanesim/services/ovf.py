"""OVF manager: CreateImportSpec turns a descriptor into a VM import spec.

The descriptor is read with xml.etree (no external entities). The spec's VM
takes the parameters' entity name, else the virtual system's name or id;
every disk's file becomes a file item; networks of the descriptor without a
mapping give a warning each, and a mapping to a network that does not exist
an error. A pool or datastore that does not exist is a fault."""

import xml.etree.ElementTree as ET

from ..registry import is_a, soap_method
from ..soapxml import SoapFault, local
from ..values import Long, MoRef, Obj


def _kids(el, name):
    return [c for c in el if isinstance(c.tag, str) and local(c.tag) == name]


def _kid(el, name):
    k = _kids(el, name) if el is not None else []
    return k[0] if k else None


def _attr(el, name):
    for k, v in el.attrib.items():
        if local(k) == name:
            return v
    return None


def _fault(type_, message, **fields):
    return Obj("LocalizedMethodFault", fault=Obj(type_, fields), localizedMessage=message)


@soap_method("CreateImportSpec")
def create_import_spec(call):
    text = call.body.child_text("ovfDescriptor", "")
    cisp = call.arg("cisp")
    if cisp is None:
        raise SoapFault("InvalidArgument", "CreateImportSpec without cisp", {"invalidProperty": "cisp"})
    try:
        env = ET.fromstring(text)
    except ET.ParseError as e:
        raise SoapFault("InvalidArgument", "the OVF descriptor is not well-formed: %s" % e,
                        {"invalidProperty": "ovfDescriptor"})
    inv = call.inv
    with call.sim.lock:
        pool = inv.must(call.body.child_moref("resourcePool"))
        if not is_a(pool.type, "ResourcePool"):
            raise SoapFault("InvalidArgument", "%s is not a resource pool" % pool.ref,
                            {"invalidProperty": "resourcePool"})
        ds = inv.must(call.body.child_moref("datastore"))
        if ds.type != "Datastore":
            raise SoapFault("InvalidArgument", "%s is not a datastore" % ds.ref, {"invalidProperty": "datastore"})
        mapped = {}
        errors = []
        for m in cisp.children("networkMapping"):
            ref = m.child_moref("network")
            if ref is None or inv.find(ref) is None:
                errors.append(_fault("InvalidArgument", "network of mapping %s not found" % m.child_text("name", ""),
                                     invalidProperty="networkMapping"))
            mapped[m.child_text("name", "")] = ref
    name = cisp.child_text("entityName", "")
    vs = _kid(env, "VirtualSystem")
    if not name and vs is not None:
        vs_name = _kid(vs, "Name")
        name = (vs_name.text if vs_name is not None else None) or _attr(vs, "id") or ""
    refs = _kid(env, "References")
    files = {_attr(f, "id"): f for f in _kids(refs, "File")} if refs is not None else {}
    items = []
    disks = _kid(env, "DiskSection")
    for i, d in enumerate(_kids(disks, "Disk") if disks is not None else []):
        f = files.get(_attr(d, "fileRef"))
        if f is None:
            continue
        size = _attr(f, "size")
        items.append(Obj("OvfFileItem", deviceId="/%s/VirtualLsiLogicController0:%d" % (name, i),
                         path=_attr(f, "href"), size=Long(int(size)) if size else None, cimType=17, create=False))
    warnings = []
    net = _kid(env, "NetworkSection")
    for n in (_kids(net, "Network") if net is not None else []):
        if _attr(n, "name") not in mapped:
            warnings.append(_fault("InvalidArgument", "network %s has no mapping" % _attr(n, "name"),
                                   invalidProperty="networkMapping"))
    spec = Obj("VirtualMachineImportSpec", configSpec=Obj("VirtualMachineConfigSpec", name=name), resPoolEntity=pool.ref)
    return Obj("OvfCreateImportSpecResult", importSpec=spec, fileItem=items, warning=warnings, error=errors)
