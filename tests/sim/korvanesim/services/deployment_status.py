"""A new appliance's management interface as the deployment wait reads it:
GET /rest/korvane/deployment (on the simulator's HTTPS port, so its
certificate is what the guest's loopback fetch finds) answers the next
state of the list that the `deployment_states` control set, the last one
repeating, after Basic authentication with the control's user and password
(401 otherwise). A state "HANG" answers nothing for a minute, then an empty
body; "HTTP 503" answers that status."""

import base64
import json
import time

from ..registry import control, http_route


def _state(sim):
    return sim.ext("deployment_status", lambda: {"states": [], "user": "root", "password": "", "served": []})


@http_route("GET", "/rest/korvane/deployment")
def deployment(sim, handler, path, body):
    st = _state(sim)
    want = "Basic " + base64.b64encode(("%s:%s" % (st["user"], st["password"])).encode()).decode()
    if handler.headers.get("Authorization", "") != want:
        handler._send(401, b'{"error":"unauthorized"}', "application/json")
        return
    with sim.lock:
        state = st["states"].pop(0) if len(st["states"]) > 1 else (st["states"][0] if st["states"] else "")
        st["served"].append(state)
    if state == "HANG":
        time.sleep(60)
        handler._send(200, b"", "application/json")
        return
    if state.startswith("HTTP "):
        handler._send(int(state[5:]), b"", "application/json")
        return
    handler._send(200, json.dumps({"state": state, "status": "sim"}).encode(), "application/json")


@control("deployment_states")
def deployment_states(sim, args):
    """{"states": [...], "user", "password"} sets the answers; returns the
    states served so far."""
    with sim.lock:
        st = _state(sim)
        if "states" in args:
            if not isinstance(args["states"], list) or not all(isinstance(s, str) for s in args["states"]):
                raise ValueError("states must be a list of texts")
            st["states"] = list(args["states"])
        for k in ("user", "password"):
            if k in args:
                st[k] = str(args[k])
        return list(st["served"])
