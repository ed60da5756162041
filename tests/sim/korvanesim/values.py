"""Typed values of the managed-object API as the simulator holds and writes them.

Python's own bool, int, float and str stand for xsd:boolean, xsd:int, xsd:double
and xsd:string. Everything else carries its API type name explicitly, because
the client reads polymorphic values by the type attribute alone.
"""

import copy


class MoRef:
    __slots__ = ("type", "value")

    def __init__(self, type_, value):
        self.type = type_
        self.value = value

    def __eq__(self, other):
        return isinstance(other, MoRef) and self.type == other.type and self.value == other.value

    def __hash__(self):
        return hash((self.type, self.value))

    def __repr__(self):
        return "MoRef(%s:%s)" % (self.type, self.value)

    def __str__(self):
        return "%s:%s" % (self.type, self.value)

    @staticmethod
    def parse(text):
        t, sep, v = text.partition(":")
        if not sep:
            raise ValueError("not a reference text: %r" % text)
        return MoRef(t, v)


class Typed:
    """A basic value with an explicit type name: "xsd:long", an enumeration, ..."""

    __slots__ = ("type", "value")

    def __init__(self, type_, value):
        self.type = type_
        self.value = value

    def __eq__(self, other):
        return isinstance(other, Typed) and self.type == other.type and self.value == other.value

    def __repr__(self):
        return "Typed(%s, %r)" % (self.type, self.value)


def Enum(type_, value):
    return Typed(type_, value)


def Long(value):
    return Typed("xsd:long", int(value))


class ArrayOf:
    """A list that travels as a polymorphic value ("ArrayOfString", ...)."""

    __slots__ = ("elem", "items")

    def __init__(self, elem, items=None):
        self.elem = elem
        self.items = list(items or [])

    @property
    def type(self):
        return "ArrayOf" + self.elem[0].upper() + self.elem[1:]

    def __eq__(self, other):
        return isinstance(other, ArrayOf) and self.elem == other.elem and self.items == other.items

    def __repr__(self):
        return "ArrayOf(%s, %r)" % (self.elem, self.items)


class Obj:
    """A data object: its API type name and its fields in the API's order."""

    __slots__ = ("type", "fields")

    def __init__(self, type_, fields=None, **kw):
        self.type = type_
        self.fields = {}
        if fields:
            for k, v in (fields.items() if isinstance(fields, dict) else fields):
                self.fields[k] = v
        for k, v in kw.items():
            self.fields[k] = v

    def get(self, name, default=None):
        return self.fields.get(name, default)

    def set(self, name, value):
        self.fields[name] = value

    def __getitem__(self, name):
        return self.fields[name]

    def __setitem__(self, name, value):
        self.fields[name] = value

    def __contains__(self, name):
        return name in self.fields

    def __eq__(self, other):
        return isinstance(other, Obj) and self.type == other.type and self.fields == other.fields

    def __repr__(self):
        return "Obj(%s, %r)" % (self.type, self.fields)


def deep_copy(v):
    return copy.deepcopy(v)


def get_path(value, path):
    """Walks a dotted property path below a value; None when a step is absent."""
    for step in path:
        if isinstance(value, Obj):
            value = value.fields.get(step)
        else:
            return None
        if value is None:
            return None
    return value


# ---- JSON form used by fixtures and the control endpoint ----

def from_json(j):
    """Turns the JSON form into a typed value.

    {"_ref": "Type:value"}                 -> MoRef
    {"_type": "xsd:long", "_value": 5}     -> Typed (basic types and enumerations)
    {"_type": "ArrayOfX", "_items": [...]} -> ArrayOf
    {"_type": "Record", "field": ...}      -> Obj, fields in the given order
    lists, strings, booleans, numbers      -> themselves
    """
    if isinstance(j, dict):
        if "_ref" in j:
            return MoRef.parse(j["_ref"])
        t = j.get("_type")
        if t is None:
            raise ValueError("object without _type or _ref: %r" % (j,))
        if "_value" in j:
            v = j["_value"]
            if t in ("xsd:long", "xsd:int", "xsd:short", "xsd:byte"):
                v = int(v)
            return Typed(t, v)
        if "_items" in j:
            if not t.startswith("ArrayOf"):
                raise ValueError("_items needs an ArrayOf type: %r" % t)
            elem = t[len("ArrayOf"):]
            if elem in ("String", "Int", "Long", "Boolean", "Short", "Byte", "Double", "Float", "AnyType"):
                elem = elem[0].lower() + elem[1:]
            return ArrayOf(elem, [from_json(x) for x in j["_items"]])
        return Obj(t, [(k, from_json(v)) for k, v in j.items() if k != "_type"])
    if isinstance(j, list):
        return [from_json(x) for x in j]
    return j


def to_json(v):
    if isinstance(v, MoRef):
        return {"_ref": str(v)}
    if isinstance(v, Typed):
        return {"_type": v.type, "_value": v.value}
    if isinstance(v, ArrayOf):
        return {"_type": v.type, "_items": [to_json(x) for x in v.items]}
    if isinstance(v, Obj):
        d = {"_type": v.type}
        for k, x in v.fields.items():
            if x is not None:
                d[k] = to_json(x)
        return d
    if isinstance(v, list):
        return [to_json(x) for x in v]
    return v
