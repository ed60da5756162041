"""Server facts: the `service_content_omit` control leaves the named fields
(for example "extensionManager") out of the service content, as a server
without that feature does."""

from ..registry import control


@control("service_content_omit")
def service_content_omit(sim, args):
    """{"fields": ["extensionManager", ...]}; the omitted fields."""
    with sim.lock:
        omit = sim.ext("service_content_omit", set)
        if "fields" in args:
            omit.clear()
            omit.update(args["fields"] or [])
        return sorted(omit)


@control("about")
def about_fields(sim, args):
    """{"set": {field: text or null}}: fields of the service content's
    "about" over the fixture's (null drops an override, such as "name" for
    the product name); returns the overrides."""
    with sim.lock:
        over = sim.ext("about_overrides", dict)
        for k, v in (args.get("set") or {}).items():
            if v is None:
                over.pop(k, None)
            else:
                over[k] = v
        return dict(over)


# ---- the usage-data programme, the topology nodes and the advanced options ----

from . import identity  # noqa: E402

CEIP_IFACE = "com.tarvik.korvane.system_config.ceip"
NODES_IFACE = "com.tarvik.korvane.topology.nodes"


def _facts(sim):
    return sim.ext("server_facts", lambda: {"ceip": True, "ceip_sets": [], "nodes": {}})


def _ceip(sim, handler, rid, op, inp):
    with sim.lock:
        st = _facts(sim)
        if op == "get":
            out = st["ceip"]
        elif op == "set" and isinstance(inp, dict) and isinstance(inp.get("value"), bool):
            st["ceip"] = inp["value"]
            st["ceip_sets"].append(inp["value"])
            out = None
        else:
            out = "bad"
    if out == "bad":
        identity._rpc_error(handler, rid, "invalid_argument", "value is required")
        return
    handler._json(200, {"jsonrpc": "2.0", "id": rid, "result": {"output": out}})


def _nodes(sim, handler, rid, op, inp):
    node = inp.get("node") if isinstance(inp, dict) else None
    if op != "get" or not isinstance(node, str):
        identity._rpc_error(handler, rid, "invalid_argument", "node is required")
        return
    with sim.lock:
        n = _facts(sim)["nodes"].get(node)
    if n is None:
        identity._rpc_error(handler, rid, "not_found", "no node %s" % node)
        return
    # A field the node's description leaves out is absent; the default type
    # is an embedded server, which has replication partners.
    info = {"domain": n.get("domain", "tarvik.local"), "type": n.get("type", "KRSA_EMBEDDED"),
            "replication_partners": {"OPTIONAL": list(n["replication_partners"])
                                     if isinstance(n.get("replication_partners"), list) else None},
            "client_affinity": {"OPTIONAL": n.get("client_affinity")}}
    handler._json(200, {"jsonrpc": "2.0", "id": rid,
                        "result": {"output": {"STRUCTURE": {NODES_IFACE + ".info": info}}}})


identity.RPC_HANDLERS[CEIP_IFACE] = _ceip
identity.RPC_HANDLERS[NODES_IFACE] = _nodes


@control("server_facts")
def server_facts(sim, args):
    """{"ceip": bool, "nodes": {name: {"type": text (default "KRSA_EMBEDDED"),
    "replication_partners": [...] or absent, "client_affinity": name or absent}}};
    the state, with "ceip_sets": every value a client set."""
    with sim.lock:
        st = _facts(sim)
        if "ceip" in args:
            st["ceip"] = bool(args["ceip"])
        if "nodes" in args:
            st["nodes"] = dict(args["nodes"] or {})
        return {"ceip": st["ceip"], "ceip_sets": list(st["ceip_sets"]), "nodes": st["nodes"]}


@control("options")
def options(sim, args):
    """{"set": {key: text or null}}: the server's advanced options that
    QueryOptions answers (null removes one); returns them."""
    with sim.lock:
        opts = server_options(sim)
        for k, v in (args.get("set") or {}).items():
            if v is None:
                opts.pop(k, None)
            else:
                opts[k] = v
        return dict(opts)


def server_options(sim):
    return sim.ext("server_options", lambda: dict(sim.fixture.get(
        "options", {"config.vpxd.sso.default.url": "https://localhost/sts", "VirtualCenter.FQDN": "korvane.sim.local"})))
