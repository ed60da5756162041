#include "kaltolib/zyvo25/mo/mo.h"

#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <shared_mutex>

#include "kaltolib/zyvo25/xml/value.h"

namespace kalto::mo {

namespace {

// Nesting of records that a table descends into; deeper paths are not
// properties of the API.
constexpr int kMaxTableDepth = 12;

const std::unordered_map<std::string_view, const xml::Type*>& Registry() {
  static const auto* m = [] {
    auto* r = new std::unordered_map<std::string_view, const xml::Type*>();
    for (const RegistryEntry& e : GeneratedRegistry()) {
      if (e.name.starts_with("Base")) continue;  // the polymorphic-base aliases
      (*r)[e.name] = e.type();
    }
    return r;
  }();
  return *m;
}

const xml::Type* RefType() { return xml::TypeOf<types::ManagedObjectReference>(); }

// The record a polymorphic slot's base names; faults are never descended.
const xml::Type* BaseType(const xml::Type* slot) {
  if (slot->polyBase != nullptr) {
    const xml::Type* b = slot->polyBase();
    if (b->name == "MethodFault") return nullptr;
    return b;
  }
  std::string_view n = slot->name;
  if (n.starts_with("Base")) n.remove_prefix(4);
  if (n == "MethodFault") return nullptr;
  auto [t, ok] = types::Lookup(n);
  return ok ? t : nullptr;
}

std::string_view BuildName(const xml::Member& m) {
  std::string_view tag = m.tag;
  tag = tag.substr(0, tag.find(','));
  if (size_t sp = tag.rfind(' '); sp != std::string_view::npos) tag = tag.substr(sp + 1);
  return tag;
}

void Build(TypeInfo& ti, const xml::Type* t, const std::string& prefix, const Location& loc, int depth) {
  if (t->kind == xml::Kind::Optional) t = t->elem();
  if (t->kind != xml::Kind::Record || depth > kMaxTableDepth) return;
  for (size_t i = 0; i < t->members.size(); ++i) {
    const xml::Member& m = t->members[i];
    if (!m.exported) continue;
    Location here = loc;
    here.push_back({t, static_cast<uint32_t>(i)});
    const xml::Type* ft = m.type();
    if (m.embedded) {
      Build(ti, ft, prefix, here, depth);
      continue;
    }
    if (m.name == "Self" && ft == RefType()) {
      ti.self = here;
      continue;
    }
    std::string_view tok = BuildName(m);
    if (tok.empty()) continue;
    std::string name = prefix.empty() ? std::string(tok) : prefix + "." + std::string(tok);
    ti.props[name] = here;
    if (ft->kind == xml::Kind::Optional) ft = ft->elem();
    if (ft->kind == xml::Kind::List || ft == RefType()) continue;
    if (ft->kind == xml::Kind::Record) {
      Build(ti, ft, name, here, depth + 1);
    } else if (ft->kind == xml::Kind::Poly) {
      if (const xml::Type* bt = BaseType(ft)) Build(ti, bt, name, here, depth + 1);
    }
  }
}

void Reset(const xml::Type* t, void* f) {
  void* tmp = t->make();
  t->moveAssign(f, tmp);
  t->destroy(tmp);
}

void* Copy(const xml::Type* p, void* vp, bool move) {
  if (!move) return p->clone(vp);
  void* n = p->make();
  p->moveAssign(n, vp);
  return n;
}

bool Satisfies(const xml::Type* slot, const xml::Type* p) {
  if (slot->polyBase == nullptr) return true;
  return p->kind == xml::Kind::Record && xml::Extends(p, slot->polyBase());
}

bool IsNumeric(const xml::Type* t) { return t->IsInt() || t->IsUint() || t->IsFloat(); }

void Convert(const xml::Type* t, void* f, const xml::Type* p, const void* vp) {
  namespace d = xml::detail;
  if (t->IsInt()) {
    d::SetInt(t, f, p->IsInt() ? d::GetInt(p, vp) : p->IsUint() ? static_cast<int64_t>(d::GetUint(p, vp))
                                                                   : static_cast<int64_t>(d::GetFloat(p, vp)));
  } else if (t->IsUint()) {
    d::SetUint(t, f, p->IsUint() ? d::GetUint(p, vp) : p->IsInt() ? static_cast<uint64_t>(d::GetInt(p, vp))
                                                                    : static_cast<uint64_t>(d::GetFloat(p, vp)));
  } else {
    double x = p->IsFloat() ? d::GetFloat(p, vp) : p->IsInt() ? static_cast<double>(d::GetInt(p, vp))
                                                               : static_cast<double>(d::GetUint(p, vp));
    if (t->kind == xml::Kind::Float32) {
      *static_cast<float*>(f) = static_cast<float>(x);
    } else {
      *static_cast<double*>(f) = x;
    }
  }
}

zelc::Error NotAssignable(const xml::Type* p, const xml::Type* t) {
  return zelc::Error(fmt::format("cannot assign a value of type {} to a field of type {}", p->printed, t->printed));
}

// Moves v (a holder of type ht) to the record type rec at the next step.
void* Normalize(const xml::Type*& ht, void* v, const xml::Type* rec) {
  if (ht == rec) return v;
  if (ht->kind == xml::Kind::Optional) {
    v = ht->ensure(v);
    ht = ht->elem();
  }
  if (ht->kind == xml::Kind::Poly) {
    xml::Any* a = ht->any(v);
    if (a->Empty()) a->Adopt(rec, rec->make(), ht->polyBase != nullptr);
    ht = a->ConcreteType();
    v = a->Ptr();
  }
  if (ht == rec) return v;
  if (ht->kind == xml::Kind::Record && xml::Extends(ht, rec)) {
    v = xml::Upcast(ht, v, rec);
    ht = rec;
    return v;
  }
  return nullptr;
}

zelc::Status AssignField(const xml::Type* t, void* f, const xml::Type* p, void* vp, bool move, std::string_view item);

zelc::Status AppendElement(const xml::Type* t, void* f, const xml::Type* p, void* vp, bool move, std::string_view item) {
  const xml::Type* e = t->elem();
  if (item.empty()) {
    if (e->kind == xml::Kind::Poly) {
      if (!Satisfies(e, p)) return zelc::Fail(NotAssignable(p, t));
      void* slot = t->append(f);
      e->any(slot)->Adopt(p, Copy(p, vp, move), e->polyBase != nullptr);
      return zelc::Ok();
    }
    if (e == p) {
      void* slot = t->append(f);
      if (move) {
        e->moveAssign(slot, vp);
      } else {
        e->assign(slot, vp);
      }
      return zelc::Ok();
    }
    if ((e->kind == xml::Kind::String && p->kind == xml::Kind::String) || (IsNumeric(e) && IsNumeric(p))) {
      void* slot = t->append(f);
      return AssignField(e, slot, p, vp, move, {});
    }
    return zelc::Fail(NotAssignable(p, t));
  }
  const xml::Type* er = e->kind == xml::Kind::Poly ? BaseType(e) : e;
  if (er == nullptr || er->kind != xml::Kind::Record) return zelc::Fail(NotAssignable(p, t));
  void* elem = er->make();
  TypeInfo ti = NewTypeInfo(er);
  if (auto it = ti.props.find(std::string(item)); it != ti.props.end()) {
    xml::Any holder;
    holder.Adopt(p, Copy(p, vp, move), false);
    if (auto st = AssignValue(elem, er, it->second, &holder, true, {}); !st) {
      er->destroy(elem);
      return st;
    }
  }
  void* slot = t->append(f);
  if (e->kind == xml::Kind::Poly) {
    e->any(slot)->Adopt(er, elem, true);
  } else {
    e->moveAssign(slot, elem);
    er->destroy(elem);
  }
  return zelc::Ok();
}

zelc::Status AssignField(const xml::Type* t, void* f, const xml::Type* p, void* vp, bool move, std::string_view item) {
  if (p == nullptr || vp == nullptr) {
    Reset(t, f);
    return zelc::Ok();
  }
  if (t->kind == xml::Kind::Optional) {
    if (t->get(f) != nullptr) Reset(t, f);  // an optional field always receives a fresh instance
    f = t->ensure(f);
    t = t->elem();
  }
  if (t->kind == xml::Kind::List && p->kind != xml::Kind::List) {
    if (p->kind == xml::Kind::Optional) {
      vp = p->get(vp);
      p = p->elem();
      if (vp == nullptr) {
        Reset(t, f);
        return zelc::Ok();
      }
    }
    if (p->kind == xml::Kind::Record && p->name.starts_with("ArrayOf")) {
      std::string_view field = p->name.substr(7);
      for (const xml::Member& m : p->members) {
        if (m.name == field) {
          vp = m.addr(vp);
          p = m.type();
          break;
        }
      }
    }
  }
  if (t->kind == xml::Kind::Poly) {
    if (p->kind == xml::Kind::Optional) {
      vp = p->get(vp);
      p = p->elem();
      if (vp == nullptr) {
        Reset(t, f);
        return zelc::Ok();
      }
    }
    if (!Satisfies(t, p)) return zelc::Fail(NotAssignable(p, t));
    t->any(f)->Adopt(p, Copy(p, vp, move), t->polyBase != nullptr);
    return zelc::Ok();
  }
  if (t->kind == xml::Kind::Record && p->kind == xml::Kind::Optional) {
    vp = p->get(vp);
    p = p->elem();
    if (vp == nullptr) {
      Reset(t, f);
      return zelc::Ok();
    }
  }
  if (p == t) {
    if (move) {
      t->moveAssign(f, vp);
    } else {
      t->assign(f, vp);
    }
    return zelc::Ok();
  }
  if (t->kind == xml::Kind::String && p->kind == xml::Kind::String) {
    *t->str(f) = *p->str(vp);
    return zelc::Ok();
  }
  if (IsNumeric(t) && IsNumeric(p)) {
    Convert(t, f, p, vp);
    return zelc::Ok();
  }
  if (t->kind == xml::Kind::Bool && p->kind == xml::Kind::Bool) {
    *static_cast<bool*>(f) = *static_cast<const bool*>(vp);
    return zelc::Ok();
  }
  if (t->kind == xml::Kind::List) return AppendElement(t, f, p, vp, move, item);
  return zelc::Fail(NotAssignable(p, t));
}

// Missing properties the server reports for objects that lack them by
// design; the type name is compared exactly.
bool IgnoredMissing(std::string_view type, std::string_view path) {
  return (type == "ResourcePool" && path == "resourceConfigSpecDetailed") ||
         (type == "VirtualMachine" && (path == "environmentBrowser" || path == "alarmActionsEnabled"));
}

zelc::Status CheckMissing(const types::ObjectContent& c) {
  for (const types::MissingProperty& mp : c.MissingSet) {
    if (IgnoredMissing(c.Obj.Type, mp.Path)) continue;
    return zelc::Fail(soap::WrapZyvoFault(mp.Fault.Fault));
  }
  return zelc::Ok();
}

zelc::Result<xml::Any> ContentToType(types::ObjectContent& c, bool move) {
  if (auto st = CheckMissing(c); !st) return zelc::Fail(st.error());
  const TypeInfo* ti = TypeInfoForType(c.Obj.Type);
  if (ti == nullptr) return zelc::Fail(fmt::format("unknown type: {}", c.Obj.Type));
  zelc::Status st;
  xml::Any rec = ti->LoadFromObjectContent(c, move, &st);
  if (!st) return zelc::Fail(st.error());
  return rec;
}

// The part of rec (of its concrete type) that has type want, or nullptr.
void* PartOf(xml::Any& rec, const xml::Type* want) {
  const xml::Type* t = rec.ConcreteType();
  if (t == want) return rec.Ptr();
  if (t->kind == xml::Kind::Record && xml::Extends(t, want)) return xml::Upcast(t, rec.Ptr(), want);
  return nullptr;
}

}  // namespace

const xml::Type* TypeByName(std::string_view name) {
  const auto& r = Registry();
  auto it = r.find(name);
  return it == r.end() ? nullptr : it->second;
}

std::vector<std::string_view> Names() {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : Registry()) out.push_back(k);
  return out;
}

bool Field::FromString(std::string_view name) {
  Key = std::monostate{};
  Item.clear();
  size_t lb = name.find('[');
  Path = std::string(name.substr(0, lb));
  if (lb == std::string_view::npos) return true;
  std::string_view rest = name.substr(lb + 1);
  size_t rb = rest.find(']');
  if (rb == std::string_view::npos) return false;
  std::string_view key = rest.substr(0, rb);
  std::string_view unq = key;
  while (!unq.empty() && unq.front() == '"') unq.remove_prefix(1);
  while (!unq.empty() && unq.back() == '"') unq.remove_suffix(1);
  if (unq.size() == key.size()) {
    std::string_view s = key;
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
      neg = s.front() == '-';
      s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() > 1 && s[0] == '0') {
      base = 8;
      s.remove_prefix(1);
    }
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return false;
    if (neg) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    Key = static_cast<int32_t>(v);
  } else {
    Key = std::string(unq);
  }
  std::string_view after = rest.substr(rb + 1);
  if (after.empty()) return true;
  if (after.front() != '.') return false;
  Item = std::string(after.substr(1));
  return true;
}

TypeInfo NewTypeInfo(const xml::Type* t) {
  TypeInfo ti;
  if (t->kind == xml::Kind::Optional) t = t->elem();
  ti.typ = t;
  Build(ti, t, "", {}, 0);
  return ti;
}

const TypeInfo* TypeInfoForType(std::string_view name) {
  static std::shared_mutex mu;
  static auto* cache = new std::unordered_map<std::string, std::unique_ptr<TypeInfo>, PathHash, std::equal_to<>>();
  {
    std::shared_lock l(mu);
    if (auto it = cache->find(name); it != cache->end()) return it->second.get();
  }
  const xml::Type* t = TypeByName(name);
  if (t == nullptr) return nullptr;
  auto ti = std::make_unique<TypeInfo>(NewTypeInfo(t));
  std::unique_lock l(mu);
  auto& slot = (*cache)[std::string(name)];
  if (!slot) slot = std::move(ti);  // entries are never replaced: callers keep their pointers
  return slot.get();
}

zelc::Status AssignValue(void* rec, const xml::Type* recType, const Location& loc, xml::Any* value, bool move,
                         std::string_view item) {
  if (loc.empty()) return zelc::Fail("empty field location");
  const xml::Type* ht = recType;
  void* v = rec;
  for (size_t k = 0; k < loc.size(); ++k) {
    const Step& s = loc[k];
    v = Normalize(ht, v, s.rec);
    if (v == nullptr) return zelc::Fail(fmt::format("cannot reach a field of {}", s.rec->printed));
    const xml::Member& m = s.rec->members[s.index];
    void* f = m.addr(v);
    const xml::Type* ft = m.type();
    if (k + 1 == loc.size()) {
      const xml::Type* p = value != nullptr ? value->ConcreteType() : nullptr;
      void* vp = value != nullptr ? value->Ptr() : nullptr;
      return AssignField(ft, f, p, vp, move, item);
    }
    v = f;
    ht = ft;
  }
  return zelc::Ok();
}

zelc::Status TypeInfo::Fill(void* rec, types::ObjectContent& c, bool move) const {
  if (!self.empty()) {
    // Self lies in the record or its extended parts: no slot to fill on the way.
    const xml::Type* ht = typ;
    void* v = rec;
    for (size_t k = 0; k < self.size() && v != nullptr; ++k) {
      v = Normalize(ht, v, self[k].rec);
      if (v == nullptr) break;
      const xml::Member& m = self[k].rec->members[self[k].index];
      v = m.addr(v);
      ht = m.type();
    }
    if (v == nullptr || ht != RefType()) return zelc::Fail(fmt::format("cannot set the Self of {}", typ->printed));
    *static_cast<types::ManagedObjectReference*>(v) = c.Obj;
  }
  Field f;
  for (types::DynamicProperty& p : c.PropSet) {
    std::string_view path = p.Name;
    std::string_view item;
    if (path.find('[') != std::string_view::npos) {
      (void)f.FromString(p.Name);
      path = f.Path;
      item = f.Item;
    }
    auto it = props.find(path);
    if (it == props.end()) continue;
    if (auto s = AssignValue(rec, typ, it->second, &p.Val, move, item); !s) {
      return zelc::Fail(zelc::Error::Wrap(s.error(), fmt::format("{} property {:?}", c.Obj.Type, p.Name)));
    }
  }
  return zelc::Ok();
}

xml::Any TypeInfo::LoadFromObjectContent(types::ObjectContent& c, bool move, zelc::Status* st) const {
  xml::Any rec;
  rec.Adopt(typ, typ->make(), true);
  *st = Fill(rec.Ptr(), c, move);
  return rec;
}

zelc::Result<xml::Any> ObjectContentToType(const types::ObjectContent& c) {
  types::ObjectContent copy = c;
  return ContentToType(copy, true);
}

zelc::Result<xml::Any> ObjectContentToType(types::ObjectContent&& c) { return ContentToType(c, true); }

zelc::Status LoadObjectContent(std::vector<types::ObjectContent>& contents, bool move, const xml::Type* dstType,
                               void* dst) {
  auto convert = [&](types::ObjectContent& c) -> zelc::Result<xml::Any> {
    if (move) return ContentToType(c, true);
    return ObjectContentToType(static_cast<const types::ObjectContent&>(c));
  };
  if (dstType->kind == xml::Kind::List) {
    const xml::Type* e = dstType->elem();
    // Records are large (a VirtualMachine is kilobytes): growing the list
    // item by item would move every record several times.
    if (dstType->reserve != nullptr) dstType->reserve(dst, dstType->len(dst) + contents.size());
    for (types::ObjectContent& c : contents) {
      // The usual case, a record of the element type itself, is filled in place.
      if (const TypeInfo* ti = TypeInfoForType(c.Obj.Type); ti != nullptr && ti->typ == e) {
        if (auto st = CheckMissing(c); !st) return st;
        void* slot = dstType->append(dst);
        zelc::Status st = move ? ti->Fill(slot, c, true) : [&] {
          types::ObjectContent copy = c;
          return ti->Fill(slot, copy, true);
        }();
        if (!st) {
          dstType->popBack(dst);
          return st;
        }
        continue;
      }
      auto rec = convert(c);
      if (!rec) return zelc::Fail(rec.error());
      if (e == xml::TypeOf<xml::Any>()) {
        void* slot = dstType->append(dst);
        *static_cast<xml::Any*>(slot) = std::move(*rec);
        continue;
      }
      void* part = PartOf(*rec, e);
      if (part == nullptr) {
        return zelc::Fail(fmt::format("a {} does not go into a list of {}", rec->ConcreteType()->printed, e->printed));
      }
      void* slot = dstType->append(dst);
      e->moveAssign(slot, part);
    }
    return zelc::Ok();
  }
  if (dstType->kind == xml::Kind::Record || dstType == xml::TypeOf<xml::Any>()) {
    if (contents.empty()) return zelc::Ok();
    if (contents.size() > 1) return zelc::Fail(fmt::format("more than 1 result: {}", contents.size()));
    auto rec = convert(contents[0]);
    if (!rec) return zelc::Fail(rec.error());
    if (dstType == xml::TypeOf<xml::Any>()) {
      *static_cast<xml::Any*>(dst) = std::move(*rec);
      return zelc::Ok();
    }
    void* part = PartOf(*rec, dstType);
    if (part == nullptr) {
      return zelc::Fail(fmt::format("a {} does not go into a {}", rec->ConcreteType()->printed, dstType->printed));
    }
    dstType->moveAssign(dst, part);
    return zelc::Ok();
  }
  return zelc::Fail(fmt::format("unexpected type {}", dstType->printed));
}

std::optional<xml::Any> Value(const types::ManagedObjectReference& ref) {
  const xml::Type* t = TypeByName(ref.Type);
  if (t == nullptr) return std::nullopt;
  xml::Any rec;
  rec.Adopt(t, t->make(), true);
  ManagedEntity* e = Entity(rec);
  if (e == nullptr) return std::nullopt;
  e->Self = ref;
  return rec;
}

const ManagedEntity* GetManagedEntity(const xml::Any& rec) {
  const xml::Type* t = rec.ConcreteType();
  const xml::Type* me = xml::TypeOf<ManagedEntity>();
  if (t == nullptr || t->kind != xml::Kind::Record || !xml::Extends(t, me)) return nullptr;
  return static_cast<const ManagedEntity*>(xml::Upcast(t, const_cast<void*>(rec.Ptr()), me));
}

ManagedEntity* Entity(xml::Any& rec) {
  const xml::Type* t = rec.ConcreteType();
  if (t == nullptr || t == xml::TypeOf<TransitGateway>()) return nullptr;
  return const_cast<ManagedEntity*>(GetManagedEntity(rec));
}

types::ManagedObjectReference Reference(const xml::Any& rec) {
  const xml::Type* t = rec.ConcreteType();
  if (t == nullptr) return {};
  const xml::Type* emo = xml::TypeOf<ExtensibleManagedObject>();
  if (t->kind == xml::Kind::Record && xml::Extends(t, emo)) {
    return static_cast<const ExtensibleManagedObject*>(xml::Upcast(t, const_cast<void*>(rec.Ptr()), emo))->Self;
  }
  const TypeInfo* ti = TypeInfoForType(t->name);
  if (ti == nullptr || ti->self.size() != 1) return {};
  const xml::Member& m = t->members[ti->self[0].index];
  return *static_cast<const types::ManagedObjectReference*>(m.addr(const_cast<void*>(rec.Ptr())));
}

}  // namespace kalto::mo
