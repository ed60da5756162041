"""The JSON binding of the managed-object API.

POST /sdk/<namespace>/<version>/<type>/<value>/<method> with the request
record as JSON (type members "_typeName", basic values in polymorphic slots as
{"_typeName": ..., "_value": ...}). The call runs the same method as its SOAP
form; the answer is the result as JSON (204 without one) or, for a fault, HTTP
500 with the fault record and "faultstring". The session travels in the header
"tarvik-api-session-id", which Login sets on its answer.
"""

import json
import time
import xml.etree.ElementTree as ET
from urllib.parse import unquote

from .. import registry
from ..registry import http_route
from ..soapxml import XSI_TYPE, Node, SoapFault, _poly_field
from ..values import ArrayOf, MoRef, Obj, Typed, from_json

SESSION_HEADER = "tarvik-api-session-id"
MAX_DEPTH = 64

_BASIC = {"int": "xsd:int", "long": "xsd:long", "short": "xsd:short", "byte": "xsd:byte", "boolean": "xsd:boolean",
          "float": "xsd:float", "double": "xsd:double", "string": "xsd:string", "dateTime": "xsd:dateTime",
          "binary": "xsd:base64Binary"}


def _text(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    return str(v)


def _to_xml(parent, name, v, depth=0):
    """Adds the request member `name` holding JSON value `v` as XML elements."""
    if depth > MAX_DEPTH:
        raise SoapFault("InvalidRequest", "request nests too deeply")
    if v is None:
        return
    if isinstance(v, list):
        for item in v:
            _to_xml(parent, name, item, depth + 1)
        return
    el = ET.SubElement(parent, name)
    if not isinstance(v, dict):
        el.text = _text(v)
        return
    t = v.get("_typeName")
    if t == "ManagedObjectReference" or (t is None and set(v) <= {"type", "value", "serverGuid"} and "type" in v):
        el.set("type", str(v.get("type", "")))
        el.text = str(v.get("value", ""))
        if t:
            el.set(XSI_TYPE, t)
        return
    if "_value" in v and t is not None:
        el.set(XSI_TYPE, _BASIC.get(t, t))
        inner = v["_value"]
        if isinstance(inner, list):
            parent.remove(el)
            wrapped = ET.SubElement(parent, name)
            wrapped.set(XSI_TYPE, t if t.startswith("ArrayOf") else "ArrayOfAnyType")
            for item in inner:
                _to_xml(wrapped, "item", item, depth + 1)
            return
        el.text = _text(inner)
        return
    if t is not None:
        el.set(XSI_TYPE, t)
    for k, x in v.items():
        if k != "_typeName":
            _to_xml(el, k, x, depth + 1)


_TYPED = {"xsd:int": "int", "xsd:long": "long", "xsd:short": "short", "xsd:byte": "byte", "xsd:boolean": "boolean",
          "xsd:double": "double", "xsd:float": "float", "xsd:string": "string", "xsd:dateTime": "dateTime"}


def _to_json(v, poly):
    """A simulator value as JSON; `poly`: it stands in a polymorphic slot."""
    if isinstance(v, MoRef):
        return {"_typeName": "ManagedObjectReference", "type": v.type, "value": v.value}
    if isinstance(v, Obj):
        d = {"_typeName": v.type}
        for k, x in v.fields.items():
            if x is not None:
                d[k] = _to_json(x, _poly_field(k))
        return d
    if isinstance(v, ArrayOf):
        items = [_to_json(x, v.elem == "anyType") for x in v.items]
        return {"_typeName": v.type, "_value": items} if poly else items
    if isinstance(v, list):
        return [_to_json(x, poly) for x in v]
    if isinstance(v, Typed):
        if not poly:
            return v.value
        return {"_typeName": _TYPED.get(v.type, v.type), "_value": v.value}
    if poly and not isinstance(v, dict):
        name = "boolean" if isinstance(v, bool) else "int" if isinstance(v, int) else \
            "double" if isinstance(v, float) else "string"
        return {"_typeName": name, "_value": v}
    return v


def _send_json(handler, status, value, headers=()):
    body = b"" if value is None else (json.dumps(value, separators=(",", ":")) + "\n").encode()
    handler.send_response(status)
    if status != 204:
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(len(body)))
    for k, v in headers:
        handler.send_header(k, v)
    handler.end_headers()
    if status != 204:
        handler.wfile.write(body)


def _fault_json(f):
    d = {"_typeName": f.type} if f.type else {}
    for k, x in f.fields:
        if x is not None:
            d[k] = _to_json(x, _poly_field(k))
    d["faultstring"] = f.message or f.type or f.code
    return d


@http_route("POST", "/sdk/")
def json_call(sim, handler, path, data):
    from ..server import Call, _current
    parts = [unquote(p) for p in path[len("/sdk/"):].split("/")]
    if len(parts) != 5 or not all(parts):
        _send_json(handler, 404, {"faultstring": "no such JSON API path"})
        return
    ns, version, mtype, mvalue, method = parts
    entry = {"path": path, "endpoint": "sdk-json", "method": method, "contentType": handler.headers.get("Content-Type"),
             "userAgent": handler.headers.get("User-Agent"), "session": handler.headers.get(SESSION_HEADER),
             "body": data.decode("utf-8", "replace"), "time": time.time()}
    sim.record(entry)
    try:
        req = json.loads(data) if data.strip() else None
    except ValueError as e:
        _send_json(handler, 500, _fault_json(SoapFault("InvalidRequest", "request is not JSON: %s" % e)))
        return
    status, out, headers = 200, None, []
    try:
        if not isinstance(req, dict):
            raise SoapFault("InvalidRequest", "the request body is not a JSON object")
        el = ET.Element(method)
        this = ET.SubElement(el, "_this", {"type": mtype})
        this.text = mvalue
        for k, v in req.items():
            if k != "_typeName":
                _to_xml(el, k, v)
        inj = sim._take(sim.faults, method, "sdk")
        if inj:
            raise SoapFault(inj.get("fault"), inj.get("message", ""),
                            [(k, from_json(v)) for k, v in (inj.get("fields") or {}).items()],
                            code=inj.get("code", "ServerFaultCode"))
        m = registry.METHODS.get(("sdk", method))
        session = None
        key = handler.headers.get(SESSION_HEADER)
        if key:
            with sim.lock:
                session = sim.sessions.get(key)
        call = Call(sim, method, "sdk", "urn:" + ns, None, Node(el), session, handler, path)
        if m is None:
            raise SoapFault("MethodNotFound", "Unable to resolve method %s" % method,
                            [("receiver", call.this), ("method", method)])
        if m.auth and session is None:
            raise SoapFault("NotAuthenticated", "The session is not authenticated.",
                            [("object", call.this), ("privilegeId", "System.View")])
        _current.call = call
        try:
            result = m.fn(call)
            with sim.lock:
                out = None if result is None else _to_json(result, True)
        finally:
            _current.call = None
        if call.new_session is not None:
            headers.append((SESSION_HEADER, call.new_session.key))
        if out is None:
            status = 204
    except SoapFault as f:
        status, out = 500, _fault_json(f)
    _send_json(handler, status, out, headers)
