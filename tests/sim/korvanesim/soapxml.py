"""SOAP 1.1 reading and writing on the standard library's XML parser.

Requests are read structurally (local names, namespaces ignored); answers are
written as text, so 10,000 objects cost no element tree.
"""

import re
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape as _esc

from .values import ArrayOf, MoRef, Obj, Typed

SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"
XSI = "http://www.w3.org/2001/XMLSchema-instance"
XSD = "http://www.w3.org/2001/XMLSchema"
XSI_TYPE = "{%s}type" % XSI


class SoapFault(Exception):
    """A fault answer. `type` is the API fault type of the detail, or None."""

    def __init__(self, type_, message="", fields=None, code="ServerFaultCode", http_status=500):
        super().__init__(message or type_ or code)
        self.type = type_
        self.message = message
        self.fields = list(fields.items()) if isinstance(fields, dict) else list(fields or [])
        self.code = code
        self.http_status = http_status

    def as_obj(self):
        return Obj(self.type, self.fields)

    def localized(self):
        return Obj("LocalizedMethodFault", fault=self.as_obj(), localizedMessage=self.message or None)


class BadRequest(Exception):
    pass


def local(tag):
    return tag.rsplit("}", 1)[-1] if isinstance(tag, str) else ""


def ns_of(tag):
    return tag[1:].split("}", 1)[0] if isinstance(tag, str) and tag.startswith("{") else ""


class Node:
    """Read access to one request element by local names."""

    __slots__ = ("el",)

    def __init__(self, el):
        self.el = el

    @property
    def name(self):
        return local(self.el.tag)

    @property
    def ns(self):
        return ns_of(self.el.tag)

    @property
    def text(self):
        return self.el.text or ""

    @property
    def xsi_type(self):
        t = self.el.get(XSI_TYPE)
        if t is None:
            t = self.el.get("xsi:type")
        return t

    def attr(self, name, default=None):
        for k, v in self.el.attrib.items():
            if local(k) == name and k != XSI_TYPE:
                return v
        return default

    def kids(self):
        return [Node(c) for c in self.el if isinstance(c.tag, str)]

    def children(self, name):
        return [Node(c) for c in self.el if local(c.tag) == name]

    def child(self, name):
        for c in self.el:
            if local(c.tag) == name:
                return Node(c)
        return None

    def child_text(self, name, default=None):
        c = self.child(name)
        return default if c is None else c.text

    def child_bool(self, name, default=False):
        c = self.child(name)
        if c is None:
            return default
        return c.text.strip() in ("true", "1")

    def child_int(self, name, default=None):
        c = self.child(name)
        if c is None or not c.text.strip():
            return default
        try:
            return int(c.text.strip())
        except ValueError:
            raise SoapFault("InvalidRequest", "element %s is not an integer" % name)

    def moref(self):
        t = self.attr("type")
        if t is None:
            raise SoapFault("InvalidRequest", "element %s is not a managed-object reference" % self.name)
        return MoRef(t, self.text.strip())

    def child_moref(self, name):
        c = self.child(name)
        return None if c is None else c.moref()

    def value(self):
        """The element as a typed value, guessed from its type attribute and shape."""
        t = self.xsi_type
        kids = self.kids()
        if t and t.startswith("ArrayOf"):
            elem = t[len("ArrayOf"):]
            if elem in ("String", "Int", "Long", "Boolean", "Short", "Byte", "Double", "Float", "AnyType"):
                elem = elem[0].lower() + elem[1:]
            return ArrayOf(elem, [k.value() for k in kids])
        if not kids:
            if self.attr("type") is not None and (t in (None, "ManagedObjectReference")):
                return MoRef(self.attr("type"), self.text.strip())
            return basic(t, self.text)
        fields = []
        seen = {}
        for k in kids:
            v = k.value()
            if k.name in seen:
                prev = fields[seen[k.name]][1]
                if isinstance(prev, list):
                    prev.append(v)
                else:
                    fields[seen[k.name]] = (k.name, [prev, v])
            else:
                seen[k.name] = len(fields)
                fields.append((k.name, v))
        return Obj(t or self.name, fields)


def basic(t, text):
    if t in ("xsd:int", "xsd:short", "xsd:byte"):
        return int(text.strip())
    if t == "xsd:long":
        return Typed("xsd:long", int(text.strip()))
    if t == "xsd:boolean":
        return text.strip() in ("true", "1")
    if t in ("xsd:double", "xsd:float"):
        return float(text.strip())
    if t in (None, "", "xsd:string"):
        return text
    return Typed(t, text)


_UNBOUND = re.compile(rb"<([A-Za-z_][\w.-]*:)?Envelope\b")


def parse_envelope(data):
    """Returns (root, header Node or None, body's first element Node)."""
    try:
        root = ET.fromstring(data)
    except ET.ParseError as e:
        # A writer that names xsi:type without declaring the prefix still
        # gets read: declare the usual prefixes on the root and try again.
        if "unbound prefix" not in str(e):
            raise BadRequest("request is not well-formed XML: %s" % e)
        fixed = _UNBOUND.sub(
            lambda m: m.group(0) + (' xmlns:xsi="%s" xmlns:xsd="%s"' % (XSI, XSD)).encode(), data, count=1)
        try:
            root = ET.fromstring(fixed)
        except ET.ParseError as e2:
            raise BadRequest("request is not well-formed XML: %s" % e2)
    if local(root.tag) != "Envelope":
        raise BadRequest("request root is %s, not a SOAP envelope" % local(root.tag))
    header = body = None
    for c in root:
        if local(c.tag) == "Header":
            header = Node(c)
        elif local(c.tag) == "Body":
            body = c
    if body is None:
        raise BadRequest("SOAP envelope without a Body")
    first = None
    for c in body:
        if isinstance(c.tag, str):
            first = Node(c)
            break
    if first is None:
        raise BadRequest("SOAP Body is empty")
    return root, header, first


# ---- writing ----

def esc(s):
    return _esc(s, {'"': "&quot;"})


def _fmt_float(f):
    r = repr(float(f))
    return r.replace("inf", "INF")


def write(out, name, v, typed=False):
    """Appends the element `name` holding `v`. `typed`: a polymorphic slot,
    so basic values and references carry the type attribute too (records
    always carry it)."""
    if v is None:
        return
    if isinstance(v, list):
        # A Repeated list stays repeated elements even in a field whose name
        # is polymorphic elsewhere ("fault" of ClusterDrsFaultsFaultsByVm).
        if typed and v and not isinstance(v, Repeated):
            # A list in a polymorphic slot travels as its ArrayOf record.
            write(out, name, ArrayOf(_elem_name(v[0]), v), True)
            return
        for item in v:
            write(out, name, item, typed)
        return
    if isinstance(v, MoRef):
        if typed:
            out.append('<%s type="%s" xsi:type="ManagedObjectReference">%s</%s>'
                       % (name, esc(v.type), esc(v.value), name))
        else:
            out.append('<%s type="%s">%s</%s>' % (name, esc(v.type), esc(v.value), name))
        return
    if isinstance(v, Obj):
        out.append('<%s xsi:type="%s">' % (name, esc(v.type)))
        for k, x in v.fields.items():
            write(out, k, x, _poly_field(k))
        out.append("</%s>" % name)
        return
    if isinstance(v, ArrayOf):
        if not typed:
            # A list field of a record: one element per item, named as the field.
            for item in v.items:
                write(out, name, item, v.elem == "anyType")
            return
        out.append('<%s xsi:type="%s">' % (name, v.type))
        for item in v.items:
            write(out, v.elem, item, v.elem == "anyType")
        out.append("</%s>" % name)
        return
    if isinstance(v, bool):
        t, s = "xsd:boolean", "true" if v else "false"
    elif isinstance(v, int):
        t, s = "xsd:int", str(v)
    elif isinstance(v, float):
        t, s = "xsd:double", _fmt_float(v)
    elif isinstance(v, Typed):
        t = v.type
        if isinstance(v.value, bool):
            s = "true" if v.value else "false"
        elif isinstance(v.value, float):
            s = _fmt_float(v.value)
        else:
            s = str(v.value)
    else:
        t, s = "xsd:string", str(v)
    if typed:
        out.append('<%s xsi:type="%s">%s</%s>' % (name, t, esc(s), name))
    else:
        out.append("<%s>%s</%s>" % (name, esc(s), name))


def _elem_name(x):
    if isinstance(x, MoRef):
        return "ManagedObjectReference"
    if isinstance(x, Obj):
        return x.type
    if isinstance(x, bool):
        return "boolean"
    if isinstance(x, int):
        return "int"
    if isinstance(x, float):
        return "double"
    if isinstance(x, Typed):
        return x.type[4:] if x.type.startswith("xsd:") else x.type
    return "string"


# Fields whose declared type is polymorphic in the API's records.
_POLY = {"val", "fault", "result", "value", "defaultValue", "setting"}


class Repeated(list):
    """A list field written as repeated elements, whatever its name."""


def _poly_field(name):
    return name in _POLY


ENV_OPEN = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<soapenv:Envelope xmlns:soapenv="%s" xmlns:xsd="%s" xmlns:xsi="%s"><soapenv:Body>'
            % (SOAP_ENV, XSD, XSI))
ENV_CLOSE = "</soapenv:Body></soapenv:Envelope>"


class RawBody:
    """A complete body element, written as it is."""

    def __init__(self, text):
        self.text = text


def response(method, ns, result, typed_result=False):
    if isinstance(result, RawBody):
        return (ENV_OPEN + result.text + ENV_CLOSE).encode("utf-8")
    out = [ENV_OPEN, '<%sResponse xmlns="%s">' % (method, esc(ns))]
    write(out, "returnval", result, typed_result)
    out.append("</%sResponse>" % method)
    out.append(ENV_CLOSE)
    return "".join(out).encode("utf-8")


def fault_response(f, ns="urn:zyvo25"):
    decl = ""
    if f.code.startswith("ns0:"):
        decl = ' xmlns:ns0="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"'
    out = [ENV_OPEN, "<soapenv:Fault%s><faultcode>%s</faultcode><faultstring>%s</faultstring>"
           % (decl, esc(f.code), esc(f.message or f.type or ""))]
    if f.type:
        out.append("<detail>")
        out.append('<%sFault xmlns="%s" xsi:type="%s">' % (f.type, esc(ns), esc(f.type)))
        for k, x in f.fields:
            write(out, k, x, _poly_field(k))
        out.append("</%sFault>" % f.type)
        out.append("</detail>")
    out.append("</soapenv:Fault>")
    out.append(ENV_CLOSE)
    return "".join(out).encode("utf-8")


def value_text(v):
    """A stable text of a value, for comparing property states."""
    out = []
    write(out, "v", v, True)
    return "".join(out)
