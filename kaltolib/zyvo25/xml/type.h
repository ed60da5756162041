// Run-time type descriptions that drive the XML codec.
//
// C++ has no reflection, so every type that can reach the codec has a
// `Type` record: its kind, its name, and the few operations the writer and
// the reader need (make, list append, optional create, member addresses).
// `TypeOf<T>()` gives it: built-in specialisations cover the basic types,
// strings, std::vector, std::optional, Box, std::array and Any; records
// declare theirs through a specialisation of `TypeTraits` (the generated
// API records do that for you).
//
//   const kalto::xml::Type* t = kalto::xml::TypeOf<std::vector<int32_t>>();
//   t->kind == kalto::xml::Kind::List;  t->printed == "[]int32"
#pragma once

#include <atomic>
#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>
#include <array>

#include "base/result.h"

namespace kalto::xml {

enum class Kind : uint8_t {
  Bool,
  Int8,
  Int16,
  Int32,
  Int64,
  Int,  // word-size signed
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Uint,     // word-size unsigned
  Uintptr,  // pointer-sized unsigned
  Float32,
  Float64,
  Array,     // fixed array
  List,      // std::vector
  String,    // std::string or a type derived from it (enumerations)
  Record,
  Optional,  // absent, or a value of elem
  Poly,      // absent, or a value of a concrete type known at run time
  Map,       // std::map; the XML codec neither reads nor writes it
};

struct Type;
struct TypeInfo;
class Encoder;
class Decoder;
struct Name;
struct Attr;
struct StartElement;

// Hooks by which a type writes or reads itself. All optional.
struct Hooks {
  zelc::Status (*marshalXML)(const void* v, Encoder& e, const StartElement& start) = nullptr;
  zelc::Result<std::string> (*marshalText)(const void* v) = nullptr;
  zelc::Result<Attr> (*marshalXMLAttr)(const void* v, const Name& name) = nullptr;
  zelc::Status (*unmarshalXML)(void* v, Decoder& d, const StartElement& start) = nullptr;
  zelc::Status (*unmarshalText)(void* v, std::string_view text) = nullptr;
  zelc::Status (*unmarshalXMLAttr)(void* v, const Attr& a) = nullptr;
  // The hooks belong to a reference to the type: messages print the
  // type's name in parentheses.
  bool onRef = false;
};

struct Member {
  std::string_view name;
  const Type* (*type)();
  std::string_view tag;       // mapping text, empty when none
  void* (*addr)(void* rec);   // address of the member (of the base part when embedded)
  bool embedded = false;
  bool exported = true;
};

class Any;

// A field-table cache slot; copying a Type gives it an empty one.
struct InfoCache {
  mutable std::atomic<const TypeInfo*> p{nullptr};
  InfoCache() = default;
  InfoCache(const InfoCache&) {}
  InfoCache& operator=(const InfoCache&) { return *this; }
};

struct Type {
  Kind kind = Kind::Record;
  std::string_view name;     // declared name without package; empty when unnamed
  std::string_view printed;  // "types.TaskInfo", "[]string", "*int32"
  const Type* (*elem)() = nullptr;  // Array, List, Optional
  std::span<const Member> members;  // Record
  size_t arrayLen = 0;

  void* (*make)() = nullptr;  // a new empty value on the heap
  void (*destroy)(void*) = nullptr;
  void* (*clone)(const void*) = nullptr;
  // Copies or moves a value of this type into another of the same type
  // (loading of records from property content).
  void (*assign)(void* dst, const void* src) = nullptr;
  void (*moveAssign)(void* dst, void* src) = nullptr;

  // Array and List
  size_t (*len)(const void*) = nullptr;
  void* (*index)(void*, size_t) = nullptr;
  void* (*append)(void*) = nullptr;  // List: a new empty item at the end
  void (*popBack)(void*) = nullptr;
  void (*reserve)(void*, size_t) = nullptr;  // List: room for n items in all

  // Optional
  void* (*get)(void*) = nullptr;  // nullptr when absent
  void* (*ensure)(void*) = nullptr;

  // Map: keys of type key(), values of type elem(), in key order.
  const Type* (*key)() = nullptr;
  void (*mapEach)(const void* m, void* arg, void (*fn)(void* arg, const void* k, const void* v)) = nullptr;
  void* (*mapSlot)(void* m, const void* k) = nullptr;  // the value of key k, made empty when new

  // String kind
  std::string* (*str)(void*) = nullptr;
  // List of Uint8
  std::vector<uint8_t>* (*bytes)(void*) = nullptr;

  // Poly: the holder, and what the declared type admits.
  Any* (*any)(void*) = nullptr;
  const Type* (*polyBase)() = nullptr;  // family base record; nullptr for the universal any type

  const Hooks* hooks = nullptr;
  bool isName = false;        // the codec's Name record
  bool isAttr = false;        // the codec's Attr record
  bool isTime = false;        // the point-in-time type
  bool plainBytes = false;    // exactly the plain byte sequence type

  InfoCache info;  // field-table cache

  bool IsInt() const { return kind >= Kind::Int8 && kind <= Kind::Int; }
  bool IsUint() const { return kind >= Kind::Uint8 && kind <= Kind::Uintptr; }
  bool IsFloat() const { return kind == Kind::Float32 || kind == Kind::Float64; }
  bool IsByteList() const;
  bool IsByteArray() const;
};

// Whether record type t is base or extends it through embedded members.
bool Extends(const Type* t, const Type* base);
// Address of the base part of a record of type t (t must extend base).
void* Upcast(const Type* t, void* v, const Type* base);

template <class T, class = void>
struct TypeTraits;  // specialised per type: static const Type* Get();

template <class T>
const Type* TypeOf() {
  return TypeTraits<std::remove_cv_t<T>>::Get();
}

// Any: a polymorphic value. Empty, or one value of a concrete type. A slot
// of a base type holds a reference to a record of its family; the universal
// any type holds the value itself.
class Any {
 public:
  Any() = default;
  Any(const Any& o) { CopyFrom(o); }
  Any(Any&& o) noexcept : type_(o.type_), ptr_(o.ptr_), ref_(o.ref_) { o.type_ = nullptr; o.ptr_ = nullptr; }
  Any& operator=(const Any& o) {
    if (this != &o) {
      Reset();
      CopyFrom(o);
    }
    return *this;
  }
  Any& operator=(Any&& o) noexcept {
    if (this != &o) {
      Reset();
      type_ = o.type_;
      ptr_ = o.ptr_;
      ref_ = o.ref_;
      o.type_ = nullptr;
      o.ptr_ = nullptr;
    }
    return *this;
  }
  ~Any() { Reset(); }

  template <class T>
  static Any Of(T v) {
    Any a;
    a.type_ = TypeOf<T>();
    a.ptr_ = new T(std::move(v));
    return a;
  }
  template <class T>
  static Any RefTo(T v) {
    Any a = Of(std::move(v));
    a.ref_ = true;
    return a;
  }

  bool Empty() const { return type_ == nullptr; }
  const Type* ConcreteType() const { return type_; }
  bool IsRef() const { return ref_; }
  void* Ptr() { return ptr_; }
  const void* Ptr() const { return ptr_; }

  template <class T>
  T* As() {
    return type_ == TypeOf<T>() ? static_cast<T*>(ptr_) : nullptr;
  }
  template <class T>
  const T* As() const {
    return type_ == TypeOf<T>() ? static_cast<const T*>(ptr_) : nullptr;
  }

  // Takes ownership of p, a heap value of type t (made by t->make).
  void Adopt(const Type* t, void* p, bool ref) {
    Reset();
    type_ = t;
    ptr_ = p;
    ref_ = ref;
  }
  void Reset() {
    if (type_ != nullptr) type_->destroy(ptr_);
    type_ = nullptr;
    ptr_ = nullptr;
    ref_ = false;
  }

 private:
  void CopyFrom(const Any& o) {
    if (o.type_ != nullptr) {
      ptr_ = o.type_->clone(o.ptr_);
      type_ = o.type_;
      ref_ = o.ref_;
    }
  }
  const Type* type_ = nullptr;
  void* ptr_ = nullptr;
  bool ref_ = false;
};

// Poly<B>: a slot of the polymorphic base type of record B ("BaseB"): empty
// or a reference to a record that extends B.
template <class B>
class Poly : public Any {
 public:
  Poly() = default;
  template <class T>
    requires std::is_base_of_v<B, T>
  Poly(T v) : Any(Any::RefTo(std::move(v))) {}

  // The base part of the held record, or nullptr.
  B* Get() {
    return Empty() ? nullptr : static_cast<B*>(Upcast(ConcreteType(), Ptr(), TypeOf<B>()));
  }
  const B* Get() const { return const_cast<Poly*>(this)->Get(); }
};

// Box<T>: an optional value on the heap, copied deeply; lets records refer
// to records that are declared later or to themselves.
template <class T>
class Box {
 public:
  Box() = default;
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  explicit operator bool() const { return p_ != nullptr; }
  T* get() const { return p_.get(); }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<T> p_;
};

// The point in time: seconds since 0001-01-01T00:00:00 UTC, nanoseconds,
// and the offset from UTC it was written with. The zero value is
// 0001-01-01T00:00:00Z.
struct Time {
  int64_t sec = 0;
  int32_t nsec = 0;
  int32_t offset = 0;  // seconds east of UTC

  static Time FromUnix(int64_t unixSec, int32_t nsec = 0, int32_t offset = 0);
  int64_t Unix() const;
  // RFC 3339 with nanoseconds, trailing zeros removed.
  zelc::Result<std::string> Format() const;
  static zelc::Result<Time> Parse(std::string_view text);
  // Same instant.
  bool operator==(const Time& o) const { return sec == o.sec && nsec == o.nsec; }
};

// ---------------------------------------------------------------------------
// Building blocks for TypeTraits specialisations.

namespace detail {

template <class T>
void* Make() {
  return new T();
}
template <class T>
void Destroy(void* p) {
  delete static_cast<T*>(p);
}
template <class T>
void* Clone(const void* p) {
  return new T(*static_cast<const T*>(p));
}

template <class T>
void Assign(void* d, const void* s) {
  *static_cast<T*>(d) = *static_cast<const T*>(s);
}
template <class T>
void MoveAssign(void* d, void* s) {
  *static_cast<T*>(d) = std::move(*static_cast<T*>(s));
}

template <class T>
Type BasicType(Kind k, std::string_view name, std::string_view printed) {
  Type t;
  t.kind = k;
  t.name = name;
  t.printed = printed;
  t.make = &Make<T>;
  t.destroy = &Destroy<T>;
  t.clone = &Clone<T>;
  t.assign = &Assign<T>;
  t.moveAssign = &MoveAssign<T>;
  return t;
}

// Interned "prefix" + name texts for generated type names.
std::string_view Intern(std::string s);

}  // namespace detail

#define KALTO_XML_BASIC(T, K, N)                                     \
  template <>                                                        \
  struct TypeTraits<T> {                                             \
    static const Type* Get() {                                       \
      static const Type t = detail::BasicType<T>(Kind::K, N, N);     \
      return &t;                                                     \
    }                                                                \
  };

KALTO_XML_BASIC(bool, Bool, "bool")
KALTO_XML_BASIC(int8_t, Int8, "int8")
KALTO_XML_BASIC(int16_t, Int16, "int16")
KALTO_XML_BASIC(int32_t, Int32, "int32")
KALTO_XML_BASIC(uint8_t, Uint8, "uint8")
KALTO_XML_BASIC(uint16_t, Uint16, "uint16")
KALTO_XML_BASIC(uint32_t, Uint32, "uint32")
KALTO_XML_BASIC(float, Float32, "float32")
KALTO_XML_BASIC(double, Float64, "float64")
#undef KALTO_XML_BASIC

// int64_t is the 64-bit type; `long long` stands for the word-size one when
// the two differ, and the same for the unsigned forms.
template <>
struct TypeTraits<int64_t> {
  static const Type* Get() {
    static const Type t = detail::BasicType<int64_t>(Kind::Int64, "int64", "int64");
    return &t;
  }
};
template <>
struct TypeTraits<uint64_t> {
  static const Type* Get() {
    static const Type t = detail::BasicType<uint64_t>(Kind::Uint64, "uint64", "uint64");
    return &t;
  }
};

// A boolean list item (std::vector<bool> has no addressable items). Its
// first member is the value, so it is read and written as a bool.
struct Bool {
  bool v = false;
  Bool() = default;
  Bool(bool b) : v(b) {}
  operator bool() const { return v; }
};
template <>
struct TypeTraits<Bool> {
  static const Type* Get() {
    static const Type t = detail::BasicType<Bool>(Kind::Bool, "bool", "bool");
    return &t;
  }
};

// Word-size integers and the pointer-sized unsigned integer.
struct Int {
  long long v = 0;
};
struct Uint {
  unsigned long long v = 0;
};
struct Uintptr {
  uintptr_t v = 0;
};
template <>
struct TypeTraits<Int> {
  static const Type* Get() {
    static const Type t = detail::BasicType<Int>(Kind::Int, "int", "int");
    return &t;
  }
};
template <>
struct TypeTraits<Uint> {
  static const Type* Get() {
    static const Type t = detail::BasicType<Uint>(Kind::Uint, "uint", "uint");
    return &t;
  }
};
template <>
struct TypeTraits<Uintptr> {
  static const Type* Get() {
    static const Type t = detail::BasicType<Uintptr>(Kind::Uintptr, "uintptr", "uintptr");
    return &t;
  }
};

namespace detail {
template <class S>
std::string* StrOf(void* p) {
  return static_cast<std::string*>(static_cast<S*>(p));
}
}  // namespace detail

template <>
struct TypeTraits<std::string> {
  static const Type* Get() {
    static const Type t = [] {
      Type x = detail::BasicType<std::string>(Kind::String, "string", "string");
      x.str = &detail::StrOf<std::string>;
      return x;
    }();
    return &t;
  }
};

// A named string type (the API's enumerations): derive from std::string and
// declare it with this.
template <class S>
Type NamedStringType(std::string_view name, std::string_view printed) {
  Type x = detail::BasicType<S>(Kind::String, name, printed);
  x.str = &detail::StrOf<S>;
  return x;
}

template <class T>
struct TypeTraits<std::vector<T>> {
  static const Type* Get() {
    static const Type t = [] {
      using V = std::vector<T>;
      Type x = detail::BasicType<V>(Kind::List, "", detail::Intern("[]" + std::string(TypeOf<T>()->printed)));
      x.elem = &TypeOf<T>;
      x.len = [](const void* p) { return static_cast<const V*>(p)->size(); };
      x.index = [](void* p, size_t i) -> void* { return &(*static_cast<V*>(p))[i]; };
      x.append = [](void* p) -> void* { return &static_cast<V*>(p)->emplace_back(); };
      x.popBack = [](void* p) { static_cast<V*>(p)->pop_back(); };
      x.reserve = [](void* p, size_t n) { static_cast<V*>(p)->reserve(n); };
      if constexpr (std::is_same_v<T, uint8_t>) {
        x.bytes = [](void* p) { return static_cast<V*>(p); };
        x.plainBytes = true;
      }
      return x;
    }();
    return &t;
  }
};

template <class T, size_t N>
struct TypeTraits<std::array<T, N>> {
  static const Type* Get() {
    static const Type t = [] {
      using V = std::array<T, N>;
      Type x = detail::BasicType<V>(Kind::Array, "",
                                    detail::Intern("[" + std::to_string(N) + "]" + std::string(TypeOf<T>()->printed)));
      x.elem = &TypeOf<T>;
      x.arrayLen = N;
      x.len = [](const void*) { return N; };
      x.index = [](void* p, size_t i) -> void* { return &(*static_cast<V*>(p))[i]; };
      return x;
    }();
    return &t;
  }
};

template <class K, class V>
struct TypeTraits<std::map<K, V>> {
  static const Type* Get() {
    static const Type t = [] {
      using M = std::map<K, V>;
      Type x = detail::BasicType<M>(Kind::Map, "", detail::Intern("map[" + std::string(TypeOf<K>()->printed) + "]" +
                                                                  std::string(TypeOf<V>()->printed)));
      x.key = &TypeOf<K>;
      x.elem = &TypeOf<V>;
      x.len = [](const void* p) { return static_cast<const M*>(p)->size(); };
      x.mapEach = [](const void* p, void* arg, void (*fn)(void*, const void*, const void*)) {
        for (const auto& [k, v] : *static_cast<const M*>(p)) fn(arg, &k, &v);
      };
      x.mapSlot = [](void* p, const void* k) -> void* { return &(*static_cast<M*>(p))[*static_cast<const K*>(k)]; };
      return x;
    }();
    return &t;
  }
};

template <class T>
struct TypeTraits<std::optional<T>> {
  static const Type* Get() {
    static const Type t = [] {
      using V = std::optional<T>;
      Type x = detail::BasicType<V>(Kind::Optional, "", detail::Intern("*" + std::string(TypeOf<T>()->printed)));
      x.elem = &TypeOf<T>;
      x.get = [](void* p) -> void* {
        auto* o = static_cast<V*>(p);
        return o->has_value() ? &**o : nullptr;
      };
      x.ensure = [](void* p) -> void* {
        auto* o = static_cast<V*>(p);
        if (!o->has_value()) o->emplace();
        return &**o;
      };
      return x;
    }();
    return &t;
  }
};

template <class T>
struct TypeTraits<Box<T>> {
  static const Type* Get() {
    static const Type t = [] {
      using V = Box<T>;
      Type x = detail::BasicType<V>(Kind::Optional, "", detail::Intern("*" + std::string(TypeOf<T>()->printed)));
      x.elem = &TypeOf<T>;
      x.get = [](void* p) -> void* { return static_cast<V*>(p)->get(); };
      x.ensure = [](void* p) -> void* {
        auto* o = static_cast<V*>(p);
        if (!*o) o->emplace();
        return o->get();
      };
      return x;
    }();
    return &t;
  }
};

// The universal any type: admits a value of every type.
template <>
struct TypeTraits<Any> {
  static const Type* Get() {
    static const Type t = [] {
      Type x = detail::BasicType<Any>(Kind::Poly, "AnyType", "types.AnyType");
      x.any = [](void* p) { return static_cast<Any*>(p); };
      return x;
    }();
    return &t;
  }
};

template <class B>
struct TypeTraits<Poly<B>> {
  static const Type* Get() {
    static const Type t = [] {
      std::string n = "Base" + std::string(TypeOf<B>()->name);
      Type x = detail::BasicType<Poly<B>>(Kind::Poly, detail::Intern(n), detail::Intern("types." + n));
      x.any = [](void* p) -> Any* { return static_cast<Poly<B>*>(p); };
      x.polyBase = &TypeOf<B>;
      return x;
    }();
    return &t;
  }
};

template <>
struct TypeTraits<Time> {
  static const Type* Get();
};

// Declares the Type of record R with the given name and members.
template <class R>
Type RecordType(std::string_view name, std::string_view printed, std::span<const Member> members) {
  Type x = detail::BasicType<R>(Kind::Record, name, printed);
  x.members = members;
  return x;
}

}  // namespace kalto::xml
