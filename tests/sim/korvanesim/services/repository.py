"""Folders of files the simulator serves, as an update repository that the
appliance reaches through its sidecar: the `repository` control maps a path
prefix (the remote's own path, e.g. "/kr-rid-9/") to a folder. GET and HEAD of a path that no other route serves answer the file
below the longest matching prefix, and 404 otherwise; nothing outside the
folder is served.
"""

import os

from ..registry import control, http_route


def _state(sim):
    return sim.ext("repository", dict)


def _serve(sim, handler, path, body):
    with sim.lock:
        roots = dict(_state(sim))
    for prefix in sorted(roots, key=len, reverse=True):
        if not path.startswith(prefix):
            continue
        base = os.path.realpath(roots[prefix])
        full = os.path.realpath(os.path.join(base, path[len(prefix):]))
        if full.startswith(base + os.sep) and os.path.isfile(full):
            with open(full, "rb") as f:
                handler._send(200, f.read(), "application/octet-stream")
            return
        break
    handler._send(404, b"not found", "text/plain")


http_route("GET", "/")(_serve)
http_route("HEAD", "/")(_serve)


@control("repository")
def repository(sim, args):
    """{"prefix": "/p/", "root": "/abs/folder"} serves the folder below the
    prefix ({"root": null} stops); returns the map."""
    prefix = args["prefix"]
    if not prefix.startswith("/") or not prefix.endswith("/"):
        raise ValueError("prefix must begin and end with /")
    with sim.lock:
        st = _state(sim)
        if args.get("root") is None:
            st.pop(prefix, None)
        else:
            st[prefix] = str(args["root"])
        return dict(st)
