#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "kaltolib/zyvo25/json/internal.h"

namespace kalto::xml {
const Type* TypeTraits<json::Number>::Get() {
  static const Type t = NamedStringType<json::Number>("Number", "json.Number");
  return &t;
}
}  // namespace kalto::xml

namespace kalto::json {

namespace {

using xml::TypeOf;

// The element types whose lists and text-keyed maps the reader can make
// from a name: types cannot be made at run time, so these are prepared.
template <class... T>
struct Composites {
  static void Fill(std::unordered_map<const xml::Type*, const xml::Type*>& lists,
                   std::unordered_map<const xml::Type*, const xml::Type*>& maps) {
    ((lists[TypeOf<T>()] = TypeOf<std::vector<T>>(), maps[TypeOf<T>()] = TypeOf<std::map<std::string, T>>()), ...);
    // Boolean lists hold xml::Bool items.
    lists[TypeOf<bool>()] = TypeOf<std::vector<xml::Bool>>();
    maps[TypeOf<bool>()] = TypeOf<std::map<std::string, bool>>();
  }
};
using Prepared = Composites<int8_t, int16_t, int32_t, int64_t, xml::Int, uint8_t, uint16_t, uint32_t, uint64_t,
                            xml::Uint, xml::Uintptr, float, double, std::string, xml::Time, xml::Any,
                            std::vector<uint8_t>, Number>;

struct Tables {
  std::unordered_map<const xml::Type*, const xml::Type*> lists, maps;
  std::unordered_map<std::string_view, const xml::Type*> basic;
  Tables() {
    Prepared::Fill(lists, maps);
    basic = {{"bool", TypeOf<bool>()},          {"string", TypeOf<std::string>()}, {"int8", TypeOf<int8_t>()},
             {"int16", TypeOf<int16_t>()},      {"int32", TypeOf<int32_t>()},      {"int64", TypeOf<int64_t>()},
             {"int", TypeOf<xml::Int>()},       {"uint8", TypeOf<uint8_t>()},      {"uint16", TypeOf<uint16_t>()},
             {"uint32", TypeOf<uint32_t>()},    {"uint64", TypeOf<uint64_t>()},    {"uint", TypeOf<xml::Uint>()},
             {"uintptr", TypeOf<xml::Uintptr>()}, {"float32", TypeOf<float>()},    {"float64", TypeOf<double>()},
             {"interface {}", TypeOf<xml::Any>()}, {"AnyType", TypeOf<xml::Any>()},
             {"types.AnyType", TypeOf<xml::Any>()}, {"json.Number", TypeOf<Number>()},
             {"Number", TypeOf<Number>()}};
  }
};

const Tables& T() {
  static const Tables t;
  return t;
}

// Composites of other element types are described at run time: a fixed
// number of description slots, each with its own functions, whose element,
// key and length are set when the slot is taken. Values hold their parts on
// the heap.
struct DynSeq {
  std::vector<void*> items;
};
struct DynMap {
  std::vector<std::pair<void*, void*>> kv;  // sorted by the keys' text
};
struct DynRef {
  void* p = nullptr;
};

struct SlotState {
  const xml::Type* elem = nullptr;
  const xml::Type* key = nullptr;
  size_t n = 0;
  std::string printed;
  xml::Type type;
};

constexpr size_t kSlots = 256;
constexpr int64_t kMaxArrayLen = 1 << 16;

template <size_t I>
struct Slot {
  static SlotState s;
  static const xml::Type* Elem() { return s.elem; }
  static const xml::Type* Key() { return s.key; }

  static void FreeItems(DynSeq* d) {
    for (void* p : d->items) s.elem->destroy(p);
    d->items.clear();
  }
  static void* MakeList() { return new DynSeq(); }
  static void* MakeArray() {
    auto* d = new DynSeq();
    d->items.reserve(s.n);
    for (size_t i = 0; i < s.n; ++i) d->items.push_back(s.elem->make());
    return d;
  }
  static void DestroySeq(void* v) {
    auto* d = static_cast<DynSeq*>(v);
    FreeItems(d);
    delete d;
  }
  static void AssignSeq(void* dst, const void* src) {
    auto* d = static_cast<DynSeq*>(dst);
    const auto* o = static_cast<const DynSeq*>(src);
    if (d == o) return;
    FreeItems(d);
    for (void* p : o->items) d->items.push_back(s.elem->clone(p));
  }
  static void* CloneSeq(const void* v) {
    auto* d = new DynSeq();
    AssignSeq(d, v);
    return d;
  }
  static void MoveAssignSeq(void* dst, void* src) {
    auto* d = static_cast<DynSeq*>(dst);
    auto* o = static_cast<DynSeq*>(src);
    if (d == o) return;
    FreeItems(d);
    d->items.swap(o->items);
  }
  static size_t Len(const void* v) { return static_cast<const DynSeq*>(v)->items.size(); }
  static void* Index(void* v, size_t i) { return static_cast<DynSeq*>(v)->items[i]; }
  static void* Append(void* v) {
    auto* d = static_cast<DynSeq*>(v);
    d->items.push_back(s.elem->make());
    return d->items.back();
  }
  static void PopBack(void* v) {
    auto* d = static_cast<DynSeq*>(v);
    if (d->items.empty()) return;
    s.elem->destroy(d->items.back());
    d->items.pop_back();
  }
  static void Reserve(void* v, size_t n) { static_cast<DynSeq*>(v)->items.reserve(n); }

  static void FreeMap(DynMap* m) {
    for (auto& [k, x] : m->kv) {
      s.key->destroy(k);
      s.elem->destroy(x);
    }
    m->kv.clear();
  }
  static void* MakeMap() { return new DynMap(); }
  static void DestroyMap(void* v) {
    auto* m = static_cast<DynMap*>(v);
    FreeMap(m);
    delete m;
  }
  static void AssignMap(void* dst, const void* src) {
    auto* d = static_cast<DynMap*>(dst);
    const auto* o = static_cast<const DynMap*>(src);
    if (d == o) return;
    FreeMap(d);
    for (const auto& [k, x] : o->kv) d->kv.emplace_back(s.key->clone(k), s.elem->clone(x));
  }
  static void* CloneMap(const void* v) {
    auto* d = new DynMap();
    AssignMap(d, v);
    return d;
  }
  static void MoveAssignMap(void* dst, void* src) {
    auto* d = static_cast<DynMap*>(dst);
    auto* o = static_cast<DynMap*>(src);
    if (d == o) return;
    FreeMap(d);
    d->kv.swap(o->kv);
  }
  static size_t MapLen(const void* v) { return static_cast<const DynMap*>(v)->kv.size(); }
  static void MapEach(const void* v, void* arg, void (*fn)(void*, const void*, const void*)) {
    for (const auto& [k, x] : static_cast<const DynMap*>(v)->kv) fn(arg, k, x);
  }
  static const std::string& Text(const void* k) { return *s.key->str(const_cast<void*>(k)); }
  static void* MapSlot(void* v, const void* k) {
    auto* m = static_cast<DynMap*>(v);
    const std::string& want = Text(k);
    auto it = std::lower_bound(m->kv.begin(), m->kv.end(), want,
                               [](const std::pair<void*, void*>& e, const std::string& w) { return Text(e.first) < w; });
    if (it != m->kv.end() && Text(it->first) == want) return it->second;
    it = m->kv.insert(it, {s.key->clone(k), s.elem->make()});
    return it->second;
  }

  static void* MakeRef() { return new DynRef(); }
  static void DestroyRef(void* v) {
    auto* r = static_cast<DynRef*>(v);
    if (r->p != nullptr) s.elem->destroy(r->p);
    delete r;
  }
  static void AssignRef(void* dst, const void* src) {
    auto* d = static_cast<DynRef*>(dst);
    const auto* o = static_cast<const DynRef*>(src);
    if (d == o) return;
    if (d->p != nullptr) s.elem->destroy(d->p);
    d->p = o->p != nullptr ? s.elem->clone(o->p) : nullptr;
  }
  static void* CloneRef(const void* v) {
    auto* d = new DynRef();
    AssignRef(d, v);
    return d;
  }
  static void MoveAssignRef(void* dst, void* src) {
    auto* d = static_cast<DynRef*>(dst);
    auto* o = static_cast<DynRef*>(src);
    if (d == o) return;
    if (d->p != nullptr) s.elem->destroy(d->p);
    d->p = o->p;
    o->p = nullptr;
  }
  static void* Get(void* v) { return static_cast<DynRef*>(v)->p; }
  static void* Ensure(void* v) {
    auto* r = static_cast<DynRef*>(v);
    if (r->p == nullptr) r->p = s.elem->make();
    return r->p;
  }

  static xml::Type* Take(xml::Kind kind, const xml::Type* elem, const xml::Type* key, size_t n, std::string printed) {
    s.elem = elem;
    s.key = key;
    s.n = n;
    s.printed = std::move(printed);
    xml::Type& t = s.type;
    t.kind = kind;
    t.printed = s.printed;
    t.elem = &Elem;
    switch (kind) {
      case xml::Kind::List:
      case xml::Kind::Array:
        t.arrayLen = n;
        t.make = kind == xml::Kind::List ? &MakeList : &MakeArray;
        t.destroy = &DestroySeq;
        t.clone = &CloneSeq;
        t.assign = &AssignSeq;
        t.moveAssign = &MoveAssignSeq;
        t.len = &Len;
        t.index = &Index;
        if (kind == xml::Kind::List) {
          t.append = &Append;
          t.popBack = &PopBack;
          t.reserve = &Reserve;
        }
        break;
      case xml::Kind::Map:
        t.key = &Key;
        t.make = &MakeMap;
        t.destroy = &DestroyMap;
        t.clone = &CloneMap;
        t.assign = &AssignMap;
        t.moveAssign = &MoveAssignMap;
        t.len = &MapLen;
        t.mapEach = &MapEach;
        t.mapSlot = &MapSlot;
        break;
      default:  // a reference
        t.make = &MakeRef;
        t.destroy = &DestroyRef;
        t.clone = &CloneRef;
        t.assign = &AssignRef;
        t.moveAssign = &MoveAssignRef;
        t.get = &Get;
        t.ensure = &Ensure;
        break;
    }
    return &t;
  }
};
template <size_t I>
SlotState Slot<I>::s;

using TakeFn = xml::Type* (*)(xml::Kind, const xml::Type*, const xml::Type*, size_t, std::string);
template <size_t... I>
constexpr std::array<TakeFn, sizeof...(I)> MakeTakers(std::index_sequence<I...>) {
  return {&Slot<I>::Take...};
}
constexpr auto kTakers = MakeTakers(std::make_index_sequence<kSlots>());

struct Made {
  std::mutex mu;
  std::map<std::tuple<int, const xml::Type*, const xml::Type*, size_t>, const xml::Type*> types;
  size_t used = 0;
};
Made& M() {
  static auto* m = new Made();
  return *m;
}

// The description of a composite, made once; nullptr when the slots are
// used up.
const xml::Type* Composite(xml::Kind kind, const xml::Type* elem, const xml::Type* key, size_t n) {
  Made& m = M();
  std::lock_guard l(m.mu);
  auto k = std::make_tuple(static_cast<int>(kind), elem, key, n);
  if (auto it = m.types.find(k); it != m.types.end()) return it->second;
  if (m.used == kSlots) return nullptr;
  std::string printed;
  switch (kind) {
    case xml::Kind::List: printed = "[]" + std::string(elem->printed); break;
    case xml::Kind::Array: printed = fmt::format("[{}]{}", n, elem->printed); break;
    case xml::Kind::Map: printed = fmt::format("map[{}]{}", key->printed, elem->printed); break;
    default: printed = "*" + std::string(elem->printed); break;
  }
  const xml::Type* t = kTakers[m.used++](kind, elem, key, n, std::move(printed));
  m.types.emplace(k, t);
  return t;
}

// A resolved part as a type of its own: a reference part is described.
const xml::Type* Concrete(const ResolvedType& r) {
  if (!r.ref) return r.type;
  return Composite(xml::Kind::Optional, r.type, nullptr, 0);
}

const xml::Type* ListOf(const ResolvedType& e) {
  if (!e.ref) {
    if (auto it = T().lists.find(e.type); it != T().lists.end()) return it->second;
  }
  const xml::Type* et = Concrete(e);
  return et == nullptr ? nullptr : Composite(xml::Kind::List, et, nullptr, 0);
}

const xml::Type* MapOf(const xml::Type* key, const ResolvedType& e) {
  if (!e.ref && key == TypeOf<std::string>()) {
    if (auto it = T().maps.find(e.type); it != T().maps.end()) return it->second;
  }
  const xml::Type* et = Concrete(e);
  return et == nullptr ? nullptr : Composite(xml::Kind::Map, et, key, 0);
}

zelc::Result<ResolvedType> ParseName(std::string_view name, const DiscriminatorToTypeFunc& f, int depth);

zelc::Result<ResolvedType> ResolvePart(std::string_view part, const DiscriminatorToTypeFunc& f, int depth) {
  // An element that is itself a list or map, as the writer names a list
  // of byte sequences ("[][]uint8"); a few levels only.
  if (part.starts_with("[]") || part.starts_with("map[")) {
    if (depth >= 4) return zelc::Fail("");
    auto r = ParseName(part, f, depth + 1);
    if (!r) return zelc::Fail("");
    return r;
  }
  bool ref = false;
  if (part.size() >= 2 && part[0] == '*') {
    ref = true;
    part.remove_prefix(1);
  }
  if (f) {
    auto [t, ok] = f(part);
    if (ok && t != nullptr) return ResolvedType{t, ref};
  }
  if (part == "complex64" || part == "complex128") {
    return zelc::Fail(fmt::format("json: unsupported discriminator type: {}", part));
  }
  if (auto it = T().basic.find(part); it != T().basic.end()) return ResolvedType{it->second, ref};
  return zelc::Fail("");
}

}  // namespace

std::string ShortName(const xml::Type* t) {
  if (t == nullptr) return "";
  if (!t->name.empty()) return std::string(t->name);
  return std::string(t->printed);
}

zelc::Result<ResolvedType> ParseTypeName(std::string_view name, const DiscriminatorToTypeFunc& f) {
  return ParseName(name, f, 0);
}

namespace {

zelc::Result<ResolvedType> ParseName(std::string_view name, const DiscriminatorToTypeFunc& f, int depth) {
  std::string_view n = name;
  if (!n.empty() && n[0] == '*' && n.size() > 1 && (n[1] == '[' || n.substr(1).starts_with("map["))) n.remove_prefix(1);
  auto elemErr = [](std::string_view e) { return zelc::Fail(fmt::format("json: invalid array/slice element type: {}", e)); };
  if (n.starts_with("[]")) {
    std::string_view e = n.substr(2);
    auto et = ResolvePart(e, f, depth);
    if (!et) return elemErr(e);
    const xml::Type* lt = ListOf(*et);
    if (lt == nullptr) return elemErr(e);
    return ResolvedType{lt, false};
  }
  if (n.starts_with("[")) {
    size_t close = n.find(']');
    if (close != std::string_view::npos) {
      std::string_view count = n.substr(1, close - 1);
      int64_t c = 0;
      auto [p, ec] = std::from_chars(count.data(), count.data() + count.size(), c);
      if (ec != std::errc() || p != count.data() + count.size()) {
        return zelc::Fail(fmt::format("strconv.Atoi: parsing {}: {}", detail::Quote(count),
                                      ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
      }
      std::string_view e = n.substr(close + 1);
      auto et = ResolvePart(e, f, depth);
      if (!et) return elemErr(e);
      // A count beyond what any JSON text of a bounded size can fill.
      const xml::Type* at = c < 0 || c > kMaxArrayLen ? nullptr : Concrete(*et);
      if (at != nullptr) at = Composite(xml::Kind::Array, at, nullptr, static_cast<size_t>(c));
      if (at == nullptr) return zelc::Fail(fmt::format("json: invalid discriminator type: {}", name));
      return ResolvedType{at, false};
    }
  }
  if (n.starts_with("map[")) {
    size_t close = n.find(']', 4);
    if (close != std::string_view::npos && close > 4) {
      std::string_view k = n.substr(4, close - 4);
      std::string_view e = n.substr(close + 1);
      auto kt = ResolvePart(k, f, depth);
      if (!kt || kt->ref || kt->type->kind != xml::Kind::String) {
        return zelc::Fail(fmt::format("json: invalid map key type: {}", k));
      }
      auto et = ResolvePart(e, f, depth);
      const xml::Type* mt = et ? MapOf(kt->type, *et) : nullptr;
      if (mt == nullptr) return zelc::Fail(fmt::format("json: invalid map element type: {}", e));
      return ResolvedType{mt, false};
    }
  }
  auto r = ResolvePart(name, f, depth);
  if (!r) {
    if (!r.error().Text().empty()) return r;
    return zelc::Fail(fmt::format("json: invalid discriminator type: {}", name));
  }
  return r;
}

}  // namespace

namespace detail {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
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

}  // namespace detail

}  // namespace kalto::json
