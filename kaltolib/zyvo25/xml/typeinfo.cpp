/*
 * Builds, for each described record type, a table that maps XML names to members, and supplies the
 * type lookups and error values that go with it. GetTypeInfo returns the table cached on the type
 * or has BuildTypeInfo make it: StructFieldInfo parses one member's tag, AddFieldInfo settles
 * clashes between members, and IndexFields fills the lookup slots once the list is final. Fields
 * of embedded records are merged into the outer table, each carrying an index path that
 * FieldInfo::Value later walks to reach the member's address. The finished table is published
 * through an atomic pointer on the type, so threads may race to build it and still share one
 * result.
 */
#include "kaltolib/zyvo25/xml/typeinfo.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kalto::xml {

namespace {

// Keeps empty pieces and returns at least one element: "a,,b" gives "a", "", "b", and empty input
// gives one empty string. Callers rely on this when they read the first or last element unchecked.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::string Join(const std::vector<std::string>& v, size_t from, std::string_view sep) {
  std::string out;
  for (size_t i = from; i < v.size(); ++i) {
    if (i > from) out += sep;
    out += v[i];
  }
  return out;
}

// Parses a tag of the form "namespace path,flag,flag". For example, "urn:x a>b,omitempty" yields
// namespace "urn:x", parents {"a"}, name "b", and the element and omitempty flags. Unknown flag
// words are ignored, while contradictory ones fail with an error naming the member and the type.
zelc::Result<FieldInfo> StructFieldInfo(const Type* typ, const Member& m, int pos) {
  FieldInfo f;
  // A path of one step, relative to the type itself. BuildTypeInfo puts further steps in front
  // when the field is pulled up out of an embedded record.
  f.idx = {pos};
  f.type = m.type();
  f.memberName = m.name;
  f.tag = m.tag;
  std::string_view tag = m.tag;
  if (size_t sp = tag.find(' '); sp != std::string_view::npos) {
    f.xmlns = std::string(tag.substr(0, sp));
    tag = tag.substr(sp + 1);
  }
  std::vector<std::string> tokens = Split(tag, ',');
  std::string namePart;
  if (tokens.size() == 1) {
    f.flags = fElement;
    namePart = std::string(tag);
  } else {
    namePart = tokens[0];
    for (size_t i = 1; i < tokens.size(); ++i) {
      const std::string& w = tokens[i];
      if (w == "attr") f.flags |= fAttr;
      else if (w == "cdata") f.flags |= fCDATA;
      else if (w == "chardata") f.flags |= fCharData;
      else if (w == "innerxml") f.flags |= fInnerXML;
      else if (w == "comment") f.flags |= fComment;
      else if (w == "any") f.flags |= fAny;
      else if (w == "omitempty") f.flags |= fOmitEmpty;
      else if (w == "typeattr") f.flags |= fTypeAttr;
    }
    bool valid = true;
    uint32_t mode = f.flags & fMode;
    // At most one mode may be given, except that any and attr combine. No mode means an element.
    // Of the explicit modes, attr alone may carry a name, and none of them may sit on XMLName.
    switch (mode) {
      case 0:
        f.flags |= fElement;
        break;
      case fAttr:
      case fCDATA:
      case fCharData:
      case fInnerXML:
      case fComment:
      case fAny:
      case fAny | fAttr:
        if (m.name == "XMLName" || (!namePart.empty() && mode != fAttr)) valid = false;
        break;
      default:
        valid = false;
    }
    // Runs after the switch so that the switch sees the bare flag. A plain any field thus also
    // counts as an element, while any with attr does not.
    if ((f.flags & fMode) == fAny) f.flags |= fElement;
    if ((f.flags & fOmitEmpty) != 0 && (f.flags & (fElement | fAttr)) == 0) valid = false;
    if (!valid) {
      return zelc::Fail(fmt::format("xml: invalid tag in field {} of type {}: {}", m.name, typ->printed, Quote(m.tag)));
    }
  }
  if (!f.xmlns.empty() && namePart.empty()) {
    return zelc::Fail(
        fmt::format("xml: namespace without name in field {} of type {}: {}", m.name, typ->printed, Quote(m.tag)));
  }
  // Returning here, before any call to LookupXMLName, keeps the two functions from recursing
  // without end, since LookupXMLName parses the XMLName member through this function.
  if (m.name == "XMLName") {
    f.name = namePart;
    return f;
  }
  // With no name in the tag, the name declared by the field type's own XMLName wins over the
  // member name. No namespace from the tag is lost, because a namespace without a name has already
  // failed above.
  if (namePart.empty()) {
    if (auto xn = LookupXMLName(f.type)) {
      f.xmlns = xn->xmlns;
      f.name = xn->name;
    } else {
      f.name = std::string(m.name);
    }
    return f;
  }
  // "a>b>c" becomes parents {"a", "b"} and name "c". A leading '>' stands for the member's own
  // name, so ">b" on member M gives parents {"M"} and name "b".
  std::vector<std::string> parents = Split(namePart, '>');
  if (parents[0].empty()) parents[0] = std::string(m.name);
  if (parents.back().empty()) {
    return zelc::Fail(fmt::format("xml: trailing '>' in field {} of type {}", m.name, typ->printed));
  }
  f.name = parents.back();
  if (parents.size() > 1) {
    if ((f.flags & fElement) == 0) {
      return zelc::Fail(fmt::format("xml: {} chain not valid with {} flag", namePart, Join(tokens, 1, ",")));
    }
    parents.pop_back();
    f.parents = std::move(parents);
  }
  if ((f.flags & fElement) != 0) {
    // The tag and the field type's XMLName must agree on the local name; their namespaces are not
    // compared here.
    if (auto xn = LookupXMLName(f.type); xn && xn->name != f.name) {
      return zelc::Fail(fmt::format("xml: name {} in tag of {}.{} conflicts with name {} in {}.XMLName",
                                    Quote(f.name), typ->printed, m.name, Quote(xn->name), f.type->printed));
    }
  }
  return f;
}

// Adds a field unless its XML path collides with one already listed. The length of idx is the
// embedding depth, and the shallower field wins: a deeper newcomer is dropped silently, deeper old
// fields are removed, and equal depth is an error.
zelc::Status AddFieldInfo(const Type* typ, TypeInfo& tinfo, FieldInfo newf) {
  std::vector<size_t> conflicts;
  for (size_t i = 0; i < tinfo.fields.size(); ++i) {
    const FieldInfo& oldf = tinfo.fields[i];
    // Fields of different modes can share a name, so an attribute and an element both called "id"
    // coexist.
    if ((oldf.flags & fMode) != (newf.flags & fMode)) continue;
    if (!oldf.xmlns.empty() && !newf.xmlns.empty() && oldf.xmlns != newf.xmlns) continue;
    size_t minl = std::min(newf.parents.size(), oldf.parents.size());
    bool same = true;
    for (size_t p = 0; p < minl; ++p) {
      if (oldf.parents[p] != newf.parents[p]) {
        same = false;
        break;
      }
    }
    if (!same) continue;
    // Paths of unequal length clash when the shorter one ends at an element the longer one passes
    // through. A field "a>b" clashes with a field "a", but "a>b" and "a>c" do not clash.
    if (oldf.parents.size() > newf.parents.size()) {
      if (oldf.parents[newf.parents.size()] == newf.name) conflicts.push_back(i);
    } else if (oldf.parents.size() < newf.parents.size()) {
      if (newf.parents[oldf.parents.size()] == oldf.name) conflicts.push_back(i);
    } else if (newf.name == oldf.name && newf.xmlns == oldf.xmlns) {
      conflicts.push_back(i);
    }
  }
  if (conflicts.empty()) {
    tinfo.fields.push_back(std::move(newf));
    return zelc::Ok();
  }
  // This check must cover the whole conflict list before anything is erased, because one shallower
  // field is enough to discard the new one.
  for (size_t i : conflicts) {
    if (tinfo.fields[i].idx.size() < newf.idx.size()) return zelc::Ok();
  }
  for (size_t i : conflicts) {
    const FieldInfo& oldf = tinfo.fields[i];
    if (oldf.idx.size() == newf.idx.size()) {
      TagPathError e{typ, std::string(oldf.memberName), std::string(oldf.tag), std::string(newf.memberName),
                     std::string(newf.tag)};
      std::string text = fmt::format("{} field {} with tag {} conflicts with field {} with tag {}", typ->printed,
                                     Quote(e.Field1), Quote(e.Tag1), Quote(e.Field2), Quote(e.Tag2));
      return zelc::Fail(zelc::Error(std::move(text)).WithPayload(std::move(e)));
    }
  }
  // All remaining conflicts lie deeper than the new field. Erasing from the highest index down
  // keeps the smaller indexes still to be used valid.
  for (size_t c = conflicts.size(); c-- > 0;) tinfo.fields.erase(tinfo.fields.begin() + conflicts[c]);
  tinfo.fields.push_back(std::move(newf));
  return zelc::Ok();
}

// Shared result for non-records and for types marked isName. It is returned without being stored
// on the type, and as a static it must not be freed.
const TypeInfo kEmptyInfo;

}  // namespace

// Applies just to a name taken by exactly one field, and leaves the table alone otherwise. Call it
// after the last Add, since Add rebuilds the slots and would wipe what is set here.
void LocalIndex::SetDirect(std::string_view local, uint32_t field, const Type* t, void* (*addr)(void*),
                           bool holdsTag) {
  for (Entry& e : slots_) {
    if (e.count == 1 && fields_[e.begin] == field && std::string_view(e.name, e.size) == local) {
      e.type = t;
      e.addr = addr;
      e.holdsTag = holdsTag;
    }
  }
}

// Several fields may share a local name, as "a>b" and "a>c" both do under "a"; they are kept in
// the order added. Entries point at the name's characters instead of copying them, so that text
// must stay in place while the table is in use.
void LocalIndex::Add(std::string_view local, uint32_t field) {
  auto named = std::find_if(names_.begin(), names_.end(), [&](const auto& e) { return e.first == local; });
  if (named != names_.end()) {
    named->second.push_back(field);
  } else {
    names_.push_back({local, {field}});
  }
  // Made anew from the names: a type's table is built once.
  size_t n = 8;
  while (n < 2 * names_.size()) n *= 2;
  // The slot count is a power of two, so masking with n - 1 replaces a modulo, and at least twice
  // the number of names: 4 names use 8 slots, 5 use 16. The spare slots guarantee that probing
  // ends at an empty one.
  slots_.assign(n, Entry{});
  fields_.clear();
  for (const auto& [name, fields] : names_) {
    const uint64_t head = Head(name);
    size_t i = Hash(head, name.size()) & (n - 1);
    while (slots_[i].count != 0) i = (i + 1) & (n - 1);
    Entry& e = slots_[i];
    e.head = head;
    e.name = name.data();
    e.size = static_cast<uint32_t>(name.size());
    // Fields of one name lie side by side in fields_, so begin and count are enough to find them
    // all.
    e.begin = static_cast<uint32_t>(fields_.size());
    e.count = static_cast<uint32_t>(fields.size());
    fields_.insert(fields_.end(), fields.begin(), fields.end());
  }
}

namespace {

// Stores positions within tinfo.fields, so it must run after the last AddFieldInfo, which may
// erase or append entries.
void IndexFields(const Type* typ, TypeInfo& tinfo) {
  // A negative slot means unset. The first field of a kind keeps the slot, and later ones are
  // passed over without an error.
  auto first = [](int& slot, size_t i) {
    if (slot < 0) slot = static_cast<int>(i);
  };
  for (size_t i = 0; i < tinfo.fields.size(); ++i) {
    FieldInfo& f = tinfo.fields[i];
    f.holdsTag = NeedsStartTag(f.type);
    switch (f.flags & fMode) {
      case fAttr: tinfo.attrFields.push_back(static_cast<uint32_t>(i)); break;
      case fAny | fAttr: first(tinfo.anyAttrField, i); break;
      case fCDATA:
      case fCharData: first(tinfo.charDataField, i); break;
      case fComment: first(tinfo.commentField, i); break;
      case fAny:
      case fAny | fElement: first(tinfo.anyField, i); break;
      case fInnerXML: first(tinfo.innerXMLField, i); break;
      default: break;
    }
    if ((f.flags & fElement) != 0) {
      // A nested field is filed under the outermost element of its path, since that is the child
      // met first: "a>b>c" goes under "a".
      std::string_view local = f.parents.empty() ? std::string_view(f.name) : std::string_view(f.parents[0]);
      tinfo.byLocal.Add(local, static_cast<uint32_t>(i));
    }
  }
  // A child that only a member of the record itself takes is read through
  // the index alone.
  for (size_t i = 0; i < tinfo.fields.size(); ++i) {
    const FieldInfo& f = tinfo.fields[i];
    // Fields with a parent chain, a namespace or a path through an embedded record need more than
    // a local name match and one address step, so they get no direct entry.
    if ((f.flags & fElement) == 0 || !f.parents.empty() || !f.xmlns.empty() || f.idx.size() != 1) continue;
    tinfo.byLocal.SetDirect(f.name, static_cast<uint32_t>(i), f.type, typ->members[static_cast<size_t>(f.idx[0])].addr,
                            f.holdsTag);
  }
}

// Errors are returned without being cached, so a type with a bad tag is parsed again on the next
// request.
zelc::Result<const TypeInfo*> BuildTypeInfo(const Type* typ) {
  if (typ->kind != Kind::Record || typ->isName) return &kEmptyInfo;
  auto tinfo = std::make_unique<TypeInfo>();
  for (size_t i = 0; i < typ->members.size(); ++i) {
    const Member& m = typ->members[i];
    if ((!m.exported && !m.embedded) || m.tag == "-") continue;
    if (m.embedded) {
      const Type* t = m.type();
      // An embedded optional record contributes its fields like a plain one. An embedded member of
      // another kind falls through and is treated as an ordinary field.
      if (t->kind == Kind::Optional) t = t->elem();
      if (t->kind == Kind::Record) {
        auto inner = GetTypeInfo(t);
        if (!inner) return zelc::Fail(inner.error());
        // The first embedded record that has an XMLName supplies it, but the type's own XMLName
        // prevails in either member order: if seen earlier it blocks this line, if seen later it
        // overwrites the value.
        if (!tinfo->xmlname) tinfo->xmlname = (*inner)->xmlname;
        // Works on a copy because the inner table is shared. A field with path {2} inside embedded
        // member 0 becomes {0, 2}, and that added length is what AddFieldInfo compares as depth.
        for (FieldInfo f : (*inner)->fields) {
          f.idx.insert(f.idx.begin(), static_cast<int>(i));
          if (auto st = AddFieldInfo(typ, *tinfo, std::move(f)); !st) return zelc::Fail(st.error());
        }
        continue;
      }
    }
    auto f = StructFieldInfo(typ, m, static_cast<int>(i));
    if (!f) return zelc::Fail(f.error());
    if (m.name == "XMLName") {
      tinfo->xmlname = std::move(*f);
      continue;
    }
    if (auto st = AddFieldInfo(typ, *tinfo, std::move(*f)); !st) return zelc::Fail(st.error());
  }
  IndexFields(typ, *tinfo);
  const TypeInfo* fresh = tinfo.get();
  const TypeInfo* expected = nullptr;
  // The first thread to finish publishes its table. A later one finds the winner's pointer in
  // expected and returns it, while its own copy is freed by the unique_ptr.
  if (typ->info.p.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    tinfo.release();  // kept for the life of the process
    return fresh;
  }
  return expected;
}

}  // namespace

zelc::Result<const TypeInfo*> GetTypeInfo(const Type* t) {
  // The acquire load pairs with the release in BuildTypeInfo's exchange, so a pointer seen here
  // leads to a fully built table.
  if (const TypeInfo* ti = t->info.p.load(std::memory_order_acquire)) return ti;
  if (t->kind != Kind::Record || t->isName) return &kEmptyInfo;
  return BuildTypeInfo(t);
}

// Looks through optionals and lists to the innermost element type, checking for hooks at each
// level. An optional list of Poly values therefore gives true, and a record without hooks gives
// false.
bool NeedsStartTag(const Type* t) {
  // Records read their tag's name and attributes before anything else,
  // values of the basic kinds not at all; a hook gets the tag to keep.
  while (true) {
    if (t->hooks != nullptr) return true;
    switch (t->kind) {
      case Kind::Optional:
      case Kind::List:
        t = t->elem();
        continue;
      case Kind::Poly:
        return true;
      default:
        return false;
    }
  }
}

// Examines the type's direct members, not those of embedded records. A missing XMLName, an empty
// name and a malformed tag all give nullopt, so a bad tag is not reported from here.
std::optional<FieldInfo> LookupXMLName(const Type* t) {
  while (t->kind == Kind::Optional) t = t->elem();
  if (t->kind != Kind::Record) return std::nullopt;
  for (size_t i = 0; i < t->members.size(); ++i) {
    const Member& m = t->members[i];
    if (m.name != "XMLName") continue;
    auto f = StructFieldInfo(t, m, static_cast<int>(i));
    if (f && !f->name.empty()) return std::move(*f);
    break;
  }
  return std::nullopt;
}

// Follows idx from the record at v to the member's address. With init false, an empty optional
// record on the way gives nullptr; with init true it is filled in first. The final member is
// returned as it is, even if it is itself an empty optional.
void* FieldInfo::Value(const Type* t, void* v, bool init) const {
  for (size_t i = 0; i < idx.size(); ++i) {
    if (i > 0 && t->kind == Kind::Optional && t->elem()->kind == Kind::Record) {
      void* p = t->get(v);
      if (p == nullptr) {
        if (!init) return nullptr;
        p = t->ensure(v);
      }
      v = p;
      t = t->elem();
    }
    const Member& m = t->members[idx[i]];
    v = m.addr(v);
    t = m.type();
  }
  return v;
}

// Not fully reversible through BasicTypeByName: Int and Int64 both give "xsd:long", which maps
// back to int64_t, and byte arrays come back as byte vectors. Named string types and records other
// than times give their own name.
std::string_view TypeToString(const Type* t) {
  switch (t->kind) {
    case Kind::Bool: return "xsd:boolean";
    case Kind::Int8: return "xsd:byte";
    case Kind::Int16: return "xsd:short";
    case Kind::Int32: return "xsd:int";
    case Kind::Int64:
    case Kind::Int: return "xsd:long";
    case Kind::Uint8: return "xsd:unsignedByte";
    case Kind::Uint16: return "xsd:unsignedShort";
    case Kind::Uint32: return "xsd:unsignedInt";
    case Kind::Uint64:
    case Kind::Uint: return "xsd:unsignedLong";
    case Kind::Float32: return "xsd:float";
    case Kind::Float64: return "xsd:double";
    case Kind::Array:
    case Kind::List:
      if (t->elem()->kind == Kind::Uint8) return "xsd:base64Binary";
      break;
    case Kind::String:
      return t->name == "string" ? std::string_view("xsd:string") : t->name;
    case Kind::Record:
      if (t->isTime) return "xsd:dateTime";
      return t->name;
    default:
      break;
  }
  // A record declaration that lets such a value reach a type attribute is a
  // defect of the declarations, not of data; the writer reports it as an
  // error rather than ending the process.
  return {};
}

// Matching is exact and case-sensitive. Names without the "xsd:" prefix, and unknown names with
// it, give nullptr.
const Type* BasicTypeByName(std::string_view name) {
  if (name.size() < 5 || name.substr(0, 4) != "xsd:") return nullptr;
  static const std::unordered_map<std::string_view, const Type*> table = {
      {"xsd:boolean", TypeOf<bool>()},
      {"xsd:byte", TypeOf<int8_t>()},
      {"xsd:short", TypeOf<int16_t>()},
      {"xsd:int", TypeOf<int32_t>()},
      {"xsd:long", TypeOf<int64_t>()},
      {"xsd:unsignedByte", TypeOf<uint8_t>()},
      {"xsd:unsignedShort", TypeOf<uint16_t>()},
      {"xsd:unsignedInt", TypeOf<uint32_t>()},
      {"xsd:unsignedLong", TypeOf<uint64_t>()},
      {"xsd:float", TypeOf<float>()},
      {"xsd:double", TypeOf<double>()},
      {"xsd:string", TypeOf<std::string>()},
      {"xsd:dateTime", TypeOf<Time>()},
      {"xsd:base64Binary", TypeOf<std::vector<uint8_t>>()},
  };
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------

bool Type::IsByteList() const { return kind == Kind::List && elem()->kind == Kind::Uint8; }
bool Type::IsByteArray() const { return kind == Kind::Array && elem()->kind == Kind::Uint8; }

// A type extends itself. The search goes depth first through directly embedded records; unlike
// BuildTypeInfo, it does not look inside embedded optionals.
bool Extends(const Type* t, const Type* base) {
  if (t == base) return true;
  if (t->kind != Kind::Record) return false;
  for (const Member& m : t->members) {
    if (m.embedded && m.type()->kind == Kind::Record && Extends(m.type(), base)) return true;
  }
  return false;
}

// Uses the same test as Extends, so it descends just into a branch known to contain base and takes
// the first such member. The result points into the object at v and owns nothing; it is nullptr if
// t does not extend base.
void* Upcast(const Type* t, void* v, const Type* base) {
  if (t == base) return v;
  for (const Member& m : t->members) {
    if (m.embedded && m.type()->kind == Kind::Record && Extends(m.type(), base)) {
      return Upcast(m.type(), m.addr(v), base);
    }
  }
  return nullptr;
}

namespace detail {
// The returned view stays valid for the life of the process: the set is not freed, its elements
// are not erased, and an unordered_set keeps elements in place when it rehashes. The lock allows
// calls from several threads.
std::string_view Intern(std::string s) {
  static std::mutex mu;
  static std::unordered_set<std::string>* set = new std::unordered_set<std::string>();
  std::lock_guard<std::mutex> lock(mu);
  return *set->insert(std::move(s)).first;
}
}  // namespace detail

const Type* TypeTraits<Name>::Get() {
  static const Member members[] = {
      {"Space", &TypeOf<std::string>, "", [](void* p) -> void* { return &static_cast<Name*>(p)->Space; }},
      {"Local", &TypeOf<std::string>, "", [](void* p) -> void* { return &static_cast<Name*>(p)->Local; }},
  };
  static const Type t = [] {
    Type x = RecordType<Name>("Name", "xml.Name", members);
    // Makes GetTypeInfo return the empty table, so Space and Local are not mapped as child
    // elements.
    x.isName = true;
    return x;
  }();
  return &t;
}

const Type* TypeTraits<Attr>::Get() {
  static const Member members[] = {
      {"Name", &TypeOf<Name>, "", [](void* p) -> void* { return &static_cast<Attr*>(p)->Name; }},
      {"Value", &TypeOf<std::string>, "", [](void* p) -> void* { return &static_cast<Attr*>(p)->Value; }},
  };
  static const Type t = [] {
    Type x = RecordType<Attr>("Attr", "xml.Attr", members);
    x.isAttr = true;
    return x;
  }();
  return &t;
}

zelc::Error MakeSyntaxError(std::string msg, int line) {
  // The text must be formatted before msg is moved into the payload on the next line.
  std::string text = fmt::format("XML syntax error on line {}: {}", line, msg);
  return zelc::Error(std::move(text)).WithPayload(SyntaxError{std::move(msg), line});
}

zelc::Error MakeUnmarshalError(std::string msg) {
  std::string text = msg;
  return zelc::Error(std::move(text)).WithPayload(UnmarshalError{std::move(msg)});
}

zelc::Error MakeUnsupportedTypeError(const Type* t) {
  return zelc::Error(fmt::format("xml: unsupported type: {}", t->printed)).WithPayload(UnsupportedTypeError{t});
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    // Without the cast, bytes from 0x80 up could be negative and be taken for control characters.
    // As unsigned values they pass through unchanged, which keeps UTF-8 text readable, while a
    // byte such as 0x01 becomes \x01.
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace kalto::xml
