#!/usr/bin/env python3
"""Writes the C++ records, their type descriptions and the registry table
from a record definition file.

Definition file, one item a line ('#' starts a comment):

  enum NAME value value ...          a named string type with its values
  array SUFFIX [ELEMTYPE [ELEMNAME]] the list wrapper "ArrayOf" + SUFFIX
  record NAME [: BASE, BASE2]        a record; each BASE is embedded
    MEMBER TYPE ["tag"]              a member; default tag: lowerCamel name
    MEMBER? TYPE                     the same with ",omitempty"
    embed TYPE                       an embedded member that is not a base
    private MEMBER TYPE              a member the codec does not see
    decl C++ declaration             copied into the record as it stands
  extern NAME CXXTYPE                a type declared by hand elsewhere
  include "header.h"                 included by the generated header
  alias "name" NAME                  one more registry name for NAME

TYPE: string bool byte int16 int32 int64 uint8 uint16 uint32 uint64 float32
float64 time any bytes xml.Name xml.Attr, a NAME, []TYPE (list), *TYPE
(optional), ^NAME (polymorphic base type of record NAME). Members of type
any, ^NAME and lists of them carry ",typeattr".

Usage: gen_types.py DEF --namespace kalto::types --package types
       --header OUT.h --source OUT.cpp [--source OUT2.cpp ...] --include-as PATH [--registry]

With several --source files the type descriptions are split among them in
definition order, in parts of about equal size, so that they compile in
parallel; the first file also holds the enumerations and the registry.
"""

import argparse
import re
import sys

BASIC = {
    "string": "std::string",
    "bool": "bool",
    "byte": "int8_t",
    "int16": "int16_t",
    "int32": "int32_t",
    "int64": "int64_t",
    "uint8": "uint8_t",
    "uint16": "uint16_t",
    "uint32": "uint32_t",
    "uint64": "uint64_t",
    "float32": "float",
    "float64": "double",
    "time": "::kalto::xml::Time",
    "any": "::kalto::xml::Any",
    "bytes": "std::vector<uint8_t>",
    "xml.Name": "::kalto::xml::Name",
    "xml.Attr": "::kalto::xml::Attr",
    "int": "::kalto::xml::Int",
    "uint": "::kalto::xml::Uint",
    "uintptr": "::kalto::xml::Uintptr",
}

ARRAY_ELEM = {  # ArrayOf suffixes of the basic types: element type and name
    "String": ("string", "string"),
    "Int": ("int32", "int"),
    "Long": ("int64", "long"),
    "Short": ("int16", "short"),
    "Byte": ("byte", "byte"),
    "Boolean": ("bool", "boolean"),
    "Double": ("float64", "double"),
    "Float": ("float32", "float"),
    "DateTime": ("time", "dateTime"),
    "AnyType": ("any", "anyType"),
}


class DefError(Exception):
    pass


class Member:
    def __init__(self, name, typ, tag, embedded=False, exported=True):
        self.name, self.typ, self.tag = name, typ, tag
        self.embedded, self.exported = embedded, exported


class Record:
    def __init__(self, name, bases, line):
        self.name, self.bases, self.line = name, bases, line
        self.members = []  # in declaration order, bases first
        self.decls = []


def lower_first(s):
    return s[:1].lower() + s[1:]


def split_type(t):
    """Returns (kind, inner): kind one of list, opt, poly, plain."""
    if t.startswith("[]"):
        return "list", t[2:]
    if t.startswith("*"):
        return "opt", t[1:]
    if t.startswith("^"):
        return "poly", t[1:]
    return "plain", t


def is_typed(t):
    kind, inner = split_type(t)
    if kind == "list":
        return is_typed(inner)
    return kind == "poly" or (kind == "plain" and inner == "any")


def parse(path):
    enums, arrays, records, externs, includes, aliases = {}, [], {}, {}, [], []
    order = []
    cur = None
    with open(path, encoding="utf-8") as f:
        for no, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].rstrip() if not raw.lstrip().startswith("decl ") else raw.rstrip()
            if not line.strip():
                continue
            indented = line[0] in " \t"
            words = line.split()
            where = f"{path}:{no}"
            if not indented:
                cur = None
                kw = words[0]
                if kw == "enum":
                    if len(words) < 2:
                        raise DefError(f"{where}: enum without a name")
                    enums[words[1]] = words[2:]
                    order.append(("enum", words[1]))
                elif kw == "array":
                    suffix = words[1]
                    if len(words) >= 3:
                        elem = words[2]
                        ename = words[3] if len(words) >= 4 else elem.lstrip("^")
                    elif suffix in ARRAY_ELEM:
                        elem, ename = ARRAY_ELEM[suffix]
                    else:
                        elem, ename = suffix, suffix
                    arrays.append((suffix, elem, ename, where))
                elif kw == "record":
                    m = re.match(r"record\s+(\w+)\s*(?::\s*(.*))?$", line)
                    if not m:
                        raise DefError(f"{where}: bad record line")
                    bases = [b.strip() for b in (m.group(2) or "").split(",") if b.strip()]
                    cur = Record(m.group(1), bases, where)
                    for b in bases:
                        cur.members.append(Member(b, b, "", embedded=True))
                    if cur.name in records:
                        raise DefError(f"{where}: record {cur.name} declared twice")
                    records[cur.name] = cur
                    order.append(("record", cur.name))
                elif kw == "extern":
                    externs[words[1]] = " ".join(words[2:])
                elif kw == "include":
                    includes.append(words[1].strip('"'))
                elif kw == "alias":
                    aliases.append((words[1].strip('"'), words[2]))
                else:
                    raise DefError(f"{where}: unknown item {kw}")
                continue
            if cur is None:
                raise DefError(f"{where}: member outside a record")
            s = line.strip()
            if s.startswith("decl "):
                cur.decls.append(s[5:])
                continue
            if s.startswith("embed "):
                typ = s[6:].strip()
                cur.members.append(Member(typ.lstrip("*"), typ, "", embedded=True))
                continue
            m = re.match(r'(embed\s+|private\s+)?(\w+)(\?)?(?:\s+(\S+))?(?:\s+"(.*)")?\s*$', s)
            if not m:
                raise DefError(f"{where}: bad member line")
            mod, name, opt, typ, tag = m.groups()
            mod = (mod or "").strip()
            if mod == "embed":
                cur.members.append(Member(name.lstrip("*") if typ is None else name, typ or name, tag or "",
                                          embedded=True))
                continue
            if typ is None:
                raise DefError(f"{where}: member {name} without a type")
            if tag is None and name == "XMLName":
                tag = ""
            if tag is None:
                tag = lower_first(name) + (",omitempty" if opt else "")
                if is_typed(typ):
                    tag += ",typeattr"
            cur.members.append(Member(name, typ, tag, exported=(mod != "private")))
    for suffix, elem, ename, where in arrays:
        name = "ArrayOf" + suffix
        r = Record(name, [], where)
        member = "".join(w[:1].upper() + w[1:] for w in re.split(r"[^A-Za-z0-9]", ename) if w)
        tag = ename + ",omitempty" + (",typeattr" if is_typed(elem) else "")
        r.members.append(Member(member, "[]" + elem, tag))
        records[name] = r
        order.append(("record", name))
    return enums, records, externs, includes, aliases, order


class Gen:
    def __init__(self, args, enums, records, externs, includes, aliases, order):
        self.a = args
        self.enums, self.records, self.externs = enums, records, externs
        self.includes, self.aliases, self.order = includes, aliases, order
        self.ns = args.namespace

    def known(self, name):
        return name in self.enums or name in self.records or name in self.externs

    def cxx(self, t):
        kind, inner = split_type(t)
        if kind == "list":
            if inner == "bool":
                return "std::vector<::kalto::xml::Bool>"
            return f"std::vector<{self.cxx(inner)}>"
        if kind == "opt":
            if inner in self.records:
                return f"::kalto::xml::Box<{self.cxx(inner)}>"
            return f"std::optional<{self.cxx(inner)}>"
        if kind == "poly":
            if inner not in self.records:
                raise DefError(f"^{inner}: not a record")
            return f"::kalto::xml::Poly<{self.cxx(inner)}>"
        if t in BASIC:
            return BASIC[t]
        if t in self.externs:
            return self.externs[t]
        if t in self.enums or t in self.records:
            return f"::{self.ns}::{t}"
        raise DefError(f"unknown type {t}")

    def deps(self, r):
        """Names that must be complete before record r."""
        out = []
        for m in r.members:
            kind, inner = split_type(m.typ)
            if kind == "plain" and inner in self.records:
                out.append(inner)
            if kind == "opt" and inner in self.enums:
                out.append(inner)
        return out

    def soft_deps(self, r):
        """Records held through lists or optional references: declared first
        where no cycle forbids it, so that every compiler sees them complete."""
        out = []
        for m in r.members:
            t = m.typ
            while True:
                kind, inner = split_type(t)
                if kind in ("list", "opt") and inner in self.records:
                    out.append(inner)
                if kind == "plain" or kind == "poly":
                    break
                t = inner
        return out

    def sorted_records(self):
        done, out, busy = set(), [], set()

        def visit(n, trail):
            if n in done:
                return
            if n in busy:
                raise DefError("records contain each other by value: " + " -> ".join(trail + [n]))
            busy.add(n)
            for d in self.deps(self.records[n]):
                visit(d, trail + [n])
            for d in self.soft_deps(self.records[n]):
                if d not in busy:
                    visit(d, trail + [n])
            busy.discard(n)
            done.add(n)
            out.append(n)

        for kind, n in self.order:
            if kind == "record":
                visit(n, [])
        return out

    def extended(self):
        """Every record that another record embeds."""
        bases = set()
        for r in self.records.values():
            for m in r.members:
                if m.embedded:
                    kind, inner = split_type(m.typ)
                    if inner in self.records:
                        bases.add(inner)
        for r in self.records.values():
            for m in r.members:
                t = m.typ
                while True:
                    kind, inner = split_type(t)
                    if kind == "poly":
                        bases.add(inner)
                    if kind == "plain":
                        break
                    t = inner
        return bases

    @staticmethod
    def ident(s):
        s = re.sub(r"[^A-Za-z0-9_]", "_", s)
        return s[:1].upper() + s[1:]

    def header(self):
        o = []
        o.append("// Generated from " + self.a.defname + " by gen_types.py; do not edit.")
        o.append("#pragma once\n")
        o.append("#include <cstdint>\n#include <optional>\n#include <span>\n#include <string>\n#include <string_view>\n#include <vector>\n")
        o.append('#include "kaltolib/zyvo25/xml/name.h"\n#include "kaltolib/zyvo25/xml/type.h"')
        for inc in self.includes:
            o.append(f'#include "{inc}"')
        o.append(f"\nnamespace {self.ns} {{\n")
        for n in self.records:
            o.append(f"struct {n};")
        o.append("")
        for kind, n in self.order:
            if kind != "enum":
                continue
            o.append(f"struct {n} : std::string {{")
            o.append("  using std::string::string;")
            o.append(f"  {n}() = default;")
            o.append(f"  {n}(std::string s) : std::string(std::move(s)) {{}}")
            o.append("};")
            # Defined once, in the first source: an inline constant would be
            # built by the start-up code of every unit that includes this header.
            for v in self.enums[n]:
                o.append(f"extern const {n} {n}{self.ident(v)};")
            o.append("")
        for n in self.sorted_records():
            r = self.records[n]
            bases = [m for m in r.members if m.embedded and split_type(m.typ)[0] == "plain"
                     and m.typ in self.records]
            head = f"struct {n}"
            if bases:
                head += " : " + ", ".join(f"::{self.ns}::{b.typ}" for b in bases)
            o.append(head + " {")
            for m in r.members:
                if m in bases:
                    continue
                o.append(f"  {self.cxx(m.typ)} {m.name}{{}};")
            for d in r.decls:
                o.append(f"  {d}")
            o.append("};\n")
        o.append(f"}}  // namespace {self.ns}\n")
        o.append("namespace kalto::xml {")
        for n in list(self.enums) + list(self.records):
            o.append(f"template <>\nstruct TypeTraits<::{self.ns}::{n}> {{\n  static const Type* Get();\n}};")
        o.append("}  // namespace kalto::xml")
        if self.a.registry:
            o.append(f"\nnamespace {self.ns} {{")
            o.append("struct RegistryEntry {\n  std::string_view name;\n  const ::kalto::xml::Type* (*type)();\n};")
            o.append("// Every registered name, in registration order.")
            o.append("std::span<const RegistryEntry> GeneratedRegistry();")
            o.append(f"}}  // namespace {self.ns}")
        return "\n".join(o) + "\n"

    def parts(self, count):
        """The records in definition order, cut into count runs of about
        equal weight (a record weighs its members)."""
        names = list(self.records)
        weight = [len(self.records[n].members) + 2 for n in names]
        total = sum(weight)
        out, cur, acc = [], [], 0
        for n, w in zip(names, weight):
            cur.append(n)
            acc += w
            if len(out) < count - 1 and acc * count >= total * (len(out) + 1):
                out.append(cur)
                cur = []
        out.append(cur)
        while len(out) < count:
            out.append([])
        return out

    def source(self, records, first):
        o = []
        o.append("// Generated from " + self.a.defname + " by gen_types.py; do not edit.")
        o.append(f'#include "{self.a.include_as}"\n')
        o.append("#include <span>\n")
        if first and any(self.enums.values()):
            o.append(f"namespace {self.ns} {{\n")
            for n, values in self.enums.items():
                for v in values:
                    o.append(f'const {n} {n}{self.ident(v)}{{"{v}"}};')
            o.append(f"\n}}  // namespace {self.ns}\n")
        o.append("namespace kalto::xml {\n")
        pkg = self.a.package
        for n in (self.enums if first else []):
            full = f"::{self.ns}::{n}"
            o.append(f"const Type* TypeTraits<{full}>::Get() {{")
            o.append(f'  static const Type t = NamedStringType<{full}>("{n}", "{pkg}.{n}");')
            o.append("  return &t;\n}\n")
        for n in records:
            r = self.records[n]
            full = f"::{self.ns}::{n}"
            o.append(f"const Type* TypeTraits<{full}>::Get() {{")
            if r.members:
                o.append("  static const Member members[] = {")
                for m in r.members:
                    ct = self.cxx(m.typ)
                    kind = split_type(m.typ)[0]
                    if m.embedded and kind == "plain" and m.typ in self.records:
                        addr = (f"[](void* p) -> void* {{ return static_cast<{ct}*>(static_cast<{full}*>(p)); }}")
                    else:
                        addr = f"[](void* p) -> void* {{ return &static_cast<{full}*>(p)->{m.name}; }}"
                    tag = m.tag.replace("\\", "\\\\").replace('"', '\\"')
                    emb = "true" if m.embedded else "false"
                    exp = "true" if m.exported else "false"
                    o.append(f'      {{"{m.name}", &TypeOf<{ct}>, "{tag}", {addr}, {emb}, {exp}}},')
                o.append("  };")
                o.append(f'  static const Type t = RecordType<{full}>("{n}", "{pkg}.{n}", members);')
            else:
                o.append(f'  static const Type t = RecordType<{full}>("{n}", "{pkg}.{n}", {{}});')
            o.append("  return &t;\n}\n")
        o.append("}  // namespace kalto::xml\n")
        if self.a.registry and first:
            o.append(f"namespace {self.ns} {{\n")
            o.append("std::span<const RegistryEntry> GeneratedRegistry() {")
            o.append("  static const RegistryEntry entries[] = {")
            for kind, n in self.order:
                o.append(f'      {{"{n}", &::kalto::xml::TypeOf<::{self.ns}::{n}>}},')
            for n in sorted(self.extended()):
                o.append(f'      {{"Base{n}", &::kalto::xml::TypeOf<::{self.ns}::{n}>}},')
            for alias, n in self.aliases:
                if not self.known(n):
                    raise DefError(f"alias {alias}: unknown type {n}")
                o.append(f'      {{"{alias}", &::kalto::xml::TypeOf<{self.cxx(n)}>}},')
            o.append("  };")
            o.append("  return entries;\n}\n")
            o.append(f"}}  // namespace {self.ns}")
        return "\n".join(o) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("definition")
    ap.add_argument("--namespace", required=True)
    ap.add_argument("--package", required=True)
    ap.add_argument("--header", required=True)
    ap.add_argument("--source", required=True, action="append")
    ap.add_argument("--include-as", required=True)
    ap.add_argument("--registry", action="store_true")
    a = ap.parse_args()
    a.defname = a.definition.rsplit("/", 1)[-1]
    try:
        g = Gen(a, *parse(a.definition))
        for r in g.records.values():
            for m in r.members:
                g.cxx(m.typ)
        h = g.header()
        srcs = [g.source(part, i == 0) for i, part in enumerate(g.parts(len(a.source)))]
    except DefError as e:
        print(f"gen_types.py: {e}", file=sys.stderr)
        return 1
    for path, text in [(a.header, h)] + list(zip(a.source, srcs)):
        try:
            with open(path, encoding="utf-8") as f:
                if f.read() == text:
                    continue
        except OSError:
            pass
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
