"""What the depot registration talks to:

- the server's trusted root chains: POST
  /api/korvane/certificate-management/korvane/trusted-root-chains, for a
  live API session only (header "tarvik-api-session-id", else 401);
  answered 201 with a new chain identifier, or with the status that the
  `trusted_root_chains` control sets (`status`); DELETE
  .../trusted-root-chains/<id> removes a chain (204, 404 for an unknown
  one); the control with `live: true` answers the identifiers still held;
- the reverse proxy's local configuration interface (plain HTTP in the
  service; any listener here): GET
  /edgeproxy/rest/edgeproxy/config/clusters/all answers 200 with the header
  "ETag" of the current configuration version, and PUT
  /edgeproxy/rest/edgeproxy/config/json/preld.json stores the document when
  its "If-Match" equals that version (then 200 and a new version), else
  412. The `edgeproxy` control sets `etag` (the version; "" sends no ETag
  header), `get_status` and `put_status` (answer with that status instead).

Each control returns the requests its routes saw: method, path, headers
(list of [name, value] as sent) and the body as sent; `clear: true` forgets
them. The edgeproxy control also returns the stored document (`stored`).
"""

import itertools

from ..registry import control, http_route

MAX_RECORDED = 200
CHAINS_PATH = "/api/korvane/certificate-management/korvane/trusted-root-chains"
CLUSTERS_PATH = "/edgeproxy/rest/edgeproxy/config/clusters/all"
LISTENER_PATH = "/edgeproxy/rest/edgeproxy/config/json/preld.json"


def _state(sim):
    return sim.ext("depot", lambda: {
        "chains": {"status": 201, "requests": [], "ids": itertools.count(1)},
        "edgeproxy": {"etag": "\"v1\"", "get_status": 200, "put_status": None, "stored": None,
                      "versions": itertools.count(2), "requests": []},
    })


def _record(lst, handler, path, body):
    lst.append({"method": handler.command, "path": path,
                "headers": [[k, v] for k, v in handler.headers.items()],
                "body": body.decode("utf-8", "replace")})
    del lst[:-MAX_RECORDED]


@control("trusted_root_chains")
def trusted_root_chains(sim, args):
    with sim.lock:
        st = _state(sim)["chains"]
        if "status" in args:
            st["status"] = int(args["status"])
        if args.get("clear"):
            st["requests"] = []
        if args.get("live"):
            return list(st.get("live", []))
        return list(st["requests"])


@control("edgeproxy")
def edgeproxy(sim, args):
    with sim.lock:
        st = _state(sim)["edgeproxy"]
        for k in ("etag", "get_status", "put_status"):
            if k in args:
                st[k] = args[k]
        if args.get("clear"):
            st["requests"] = []
        return {"requests": list(st["requests"]), "stored": st["stored"], "etag": st["etag"]}


@http_route("POST", CHAINS_PATH)
def add_chain(sim, handler, path, body):
    from .identity import SESSION_HEADER, _state as identity_state
    with sim.lock:
        st = _state(sim)["chains"]
        _record(st["requests"], handler, path, body)
        sid = handler.headers.get(SESSION_HEADER)
        live = bool(sid) and sid in identity_state(sim)["sessions"]
        status = st["status"]
        chain_id = "chain-%d" % next(st["ids"])
    if not live:
        handler._send(401, b'{"error_type":"UNAUTHENTICATED"}', "application/json")
        return
    if status == 201:
        with sim.lock:
            _state(sim)["chains"].setdefault("live", []).append(chain_id)
    handler._json(status, chain_id if status == 201 else {"error_type": "ERROR"})


@http_route("DELETE", CHAINS_PATH + "/")
def remove_chain(sim, handler, path, body):
    from .identity import SESSION_HEADER, _state as identity_state
    chain_id = path[len(CHAINS_PATH) + 1:]
    with sim.lock:
        st = _state(sim)["chains"]
        _record(st["requests"], handler, path, body)
        sid = handler.headers.get(SESSION_HEADER)
        live = bool(sid) and sid in identity_state(sim)["sessions"]
        chains = st.setdefault("live", [])
        known = chain_id in chains
        if live and known:
            chains.remove(chain_id)
    if not live:
        handler._send(401, b'{"error_type":"UNAUTHENTICATED"}', "application/json")
        return
    handler._send(204 if known else 404, b"", "application/json")


@http_route("GET", CLUSTERS_PATH)
def clusters(sim, handler, path, body):
    with sim.lock:
        st = _state(sim)["edgeproxy"]
        _record(st["requests"], handler, path, body)
        etag, status = st["etag"], int(st["get_status"])
    headers = [("ETag", etag)] if etag else []
    handler._send(status, b'{"clusters":[]}', "application/json", headers)


@http_route("PUT", LISTENER_PATH)
def listener(sim, handler, path, body):
    with sim.lock:
        st = _state(sim)["edgeproxy"]
        _record(st["requests"], handler, path, body)
        if st["put_status"] is not None:
            status = int(st["put_status"])
        elif handler.headers.get("If-Match", "") != st["etag"] or not st["etag"]:
            status = 412
        else:
            status = 200
            st["stored"] = body.decode("utf-8", "replace")
            st["etag"] = "\"v%d\"" % next(st["versions"])
    handler._send(status, b"", "application/json")
