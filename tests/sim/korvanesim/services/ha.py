"""The hypervisor hosts' HA agents: SOAP at "/kavd" in "urn:internalcsi",
each on a loopback address of its own (the host's name), with the
simulator's certificate.

    POST /_sim/kavd_hosts {"hosts": [{"address": "127.0.0.11", "port": 0,
                           "user": "root", "password": "pw", "raise": "now"}]}
        -> [{"address": "127.0.0.11", "port": N}]
    POST /_sim/kavd_config {"config": "<version>3</version>..."}   the children of the configuration
    POST /_sim/kavd_raise {"address": ..., "raise": "now" | "never" | "polls", "polls": n}
    GET  /_sim/kavd_state  -> {"config": [c14n of each child], "versions": {...}, "calls": [...]}

"raise": how an agent's configVersion follows a written configuration:
at once, after n RetrieveClusterInfo polls, or never.
"""

import threading
import xml.etree.ElementTree as ET

from ..registry import control, endpoint, soap_method
from ..soapxml import RawBody, SoapFault, esc

NS = "urn:internalcsi"
XSI = "http://www.w3.org/2001/XMLSchema-instance"
XSD = "http://www.w3.org/2001/XMLSchema"

endpoint("kavd", "/kavd", NS)


class Agents:
    def __init__(self):
        self.lock = threading.Lock()
        self.hosts = {}      # address -> dict(user, password, raise, polls, version, pending)
        self.config = []     # ET elements, the configuration's children as last written
        self.calls = []


def _agents(sim):
    return sim.ext("kavd", Agents)


def _c14n(el):
    return ET.canonicalize(ET.tostring(el, encoding="unicode"))


def _host(call):
    a = _agents(call.sim)
    addr = call.handler.server.server_address[0] if call.handler is not None else None
    h = a.hosts.get(addr)
    if h is None:
        raise SoapFault("MethodNotFound", "no HA agent on this address")
    return a, addr, h


def _record(call, addr, extra=None):
    a = _agents(call.sim)
    e = {"host": addr, "method": call.method,
         "soapAction": call.handler.headers.get("SOAPAction") if call.handler is not None else None}
    e.update(extra or {})
    with a.lock:
        a.calls.append(e)


def _empty(name):
    return RawBody('<%s xmlns="%s"/>' % (name, NS))


@soap_method("KavdServiceLogin", endpoint="kavd", auth=False)
def login(call):
    a, addr, h = _host(call)
    user = call.arg("username")
    pw = call.arg("password")
    port = call.arg("nulvdPort")
    _record(call, addr, {"username": user.text if user is not None else None,
                         "nulvdPort": port.text if port is not None else None})
    if user is None or pw is None or user.text != h["user"] or pw.text != h["password"]:
        raise SoapFault("InvalidLogin", "Cannot complete login due to an incorrect user name or password.")
    call.sim.new_session(user.text, call)
    return _empty("LoginResponse")


@soap_method("KavdServiceLogout", endpoint="kavd")
def logout(call):
    _, addr, _ = _host(call)
    _record(call, addr)
    call.sim.end_session(call.session.key)
    return _empty("LogoutResponse")


@soap_method("GetClusterConfigInfoEx", endpoint="kavd")
def get_config(call):
    a, addr, _ = _host(call)
    _record(call, addr)
    with a.lock:
        inner = "".join(ET.tostring(c, encoding="unicode") for c in a.config)
    return RawBody('<GetClusterConfigInfoExResponse xmlns="%s"><returnval>%s</returnval>'
                   '</GetClusterConfigInfoExResponse>' % (NS, inner))


@soap_method("SetClusterConfig", endpoint="kavd")
def set_config(call):
    a, addr, _ = _host(call)
    cfg = call.arg("config")
    if cfg is None:
        raise SoapFault("InvalidArgument", "config is missing", [("invalidProperty", "config")])
    _record(call, addr, {"config": [_c14n(c) for c in cfg.el]})
    with a.lock:
        a.config = [c for c in cfg.el]
        for h in a.hosts.values():
            h["pending"] = h.get("polls", 0) if h["raise"] == "polls" else None
            if h["raise"] == "now":
                h["version"] += 1
    return _empty("SetClusterConfigResponse")


@soap_method("RetrieveClusterInfo", endpoint="kavd")
def retrieve_info(call):
    a, addr, h = _host(call)
    _record(call, addr)
    with a.lock:
        if h["raise"] == "polls" and h.get("pending") is not None:
            if h["pending"] <= 0:
                h["version"] += 1
                h["pending"] = None
            else:
                h["pending"] -= 1
        v = h["version"]
    return RawBody('<RetrieveClusterInfoResponse xmlns="%s"><returnval><clusterState>running</clusterState>'
                   '<masterId>host-1</masterId><hostListVersion>1</hostListVersion><configVersion>%d</configVersion>'
                   '<vmMetadataVersion>1</vmMetadataVersion><faultDomainId>fd</faultDomainId></returnval>'
                   '</RetrieveClusterInfoResponse>' % (NS, v))


@control("kavd_hosts")
def kavd_hosts(sim, args):
    import socket
    import ssl
    from ..server import Handler, Server
    a = _agents(sim)
    out = []
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sim.tls_cert, sim.tls_key)
    for h in args.get("hosts", []):
        addr = h["address"]
        if not (addr.startswith("127.") or addr == "::1"):
            raise ValueError("kavd agents listen on loopback only")
        fam = socket.AF_INET6 if ":" in addr else socket.AF_INET

        class S(Server):
            address_family = fam
        srv = S((addr, int(h.get("port", 0))), Handler, sim, ctx)
        sim.servers.append(srv)
        threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
        with a.lock:
            a.hosts[addr] = {"user": h.get("user", "root"), "password": h.get("password", ""),
                             "raise": h.get("raise", "now"), "polls": int(h.get("polls", 0)),
                             "version": int(h.get("version", 1)), "pending": None}
        out.append({"address": addr, "port": srv.server_address[1]})
    return out


@control("kavd_config")
def kavd_config(sim, args):
    a = _agents(sim)
    root = ET.fromstring('<returnval xmlns="%s" xmlns:xsi="%s" xmlns:xsd="%s">%s</returnval>'
                         % (NS, XSI, XSD, args.get("config", "")))
    with a.lock:
        a.config = [c for c in root]
    return None


@control("kavd_raise")
def kavd_raise(sim, args):
    a = _agents(sim)
    with a.lock:
        h = a.hosts[args["address"]]
        h["raise"] = args.get("raise", "now")
        h["polls"] = int(args.get("polls", 0))
    return None


@control("kavd_state")
def kavd_state(sim, args):
    a = _agents(sim)
    with a.lock:
        return {"config": [_c14n(c) for c in a.config],
                "versions": {k: v["version"] for k, v in a.hosts.items()},
                "calls": list(a.calls)}


# ---- the managed server's preemptible pairs of a cluster ----

def _pairs(sim):
    a = _agents(sim)
    if not hasattr(a, "pairs"):
        a.pairs = {}     # cluster value -> [dict(id, monitored, preemptible)]
        a.next_id = 1
    return a


def _ref_xml(name, text, type_, guid):
    g = ' serverGuid="%s"' % esc(guid) if guid else ""
    return '<%s type="%s"%s>%s</%s>' % (name, esc(type_), g, esc(text), name)


@soap_method("RetrievePreemptibleVmPairInfo")
def retrieve_pairs(call):
    a = _pairs(call.sim)
    cluster = call.arg("_this")
    _record(call, "sdk", {"cluster": cluster.text if cluster is not None else None})
    out = []
    with a.lock:
        for p in a.pairs.get(cluster.text if cluster is not None else "", []):
            out.append("<returnval><id>%d</id>%s%s</returnval>" % (
                p["id"], _ref_xml("monitoredVm", *p["monitored"]), _ref_xml("preemptibleVm", *p["preemptible"])))
    return RawBody('<RetrievePreemptibleVmPairInfoResponse xmlns="urn:zyvo25">%s'
                   '</RetrievePreemptibleVmPairInfoResponse>' % "".join(out))


def _node_ref(n):
    if n is None:
        return ("", "", "")
    return (n.text, n.attr("type", ""), n.attr("serverGuid", ""))


@soap_method("ApplyPreemptibleVmPairSpec")
def apply_pairs(call):
    a = _pairs(call.sim)
    cluster = call.arg("_this")
    key = cluster.text if cluster is not None else ""
    specs = call.args("spec")
    recorded = []
    with a.lock:
        lst = a.pairs.setdefault(key, [])
        for sp in specs:
            op = sp.child_text("operation", "")
            info = sp.child("info")
            mon = _node_ref(info.child("monitoredVm") if info is not None else None)
            pre = _node_ref(info.child("preemptibleVm") if info is not None else None)
            rk = sp.child_text("removeKey")
            recorded.append({"operation": op, "removeKey": rk, "monitored": mon[0], "preemptible": pre[0]})
            if op == "add":
                lst.append({"id": a.next_id, "monitored": mon, "preemptible": pre})
                a.next_id += 1
            elif op == "remove":
                lst[:] = [p for p in lst if str(p["id"]) != (rk or "").strip()]
            else:
                raise SoapFault("InvalidArgument", "unknown operation %s" % op, [("invalidProperty", "operation")])
        for h in a.hosts.values():
            h["pending"] = h.get("polls", 0) if h["raise"] == "polls" else None
            if h["raise"] == "now":
                h["version"] += 1
    _record(call, "sdk", {"cluster": key, "specs": recorded})
    return RawBody('<ApplyPreemptibleVmPairInfoResponse xmlns="urn:zyvo25"/>')


@control("kavd_pairs")
def kavd_pairs(sim, args):
    a = _pairs(sim)
    with a.lock:
        return {k: [{"id": p["id"], "monitored": p["monitored"][0], "preemptible": p["preemptible"][0]} for p in v]
                for k, v in a.pairs.items()}
