// Native types as the converters see them.
//
// The converters between native values and data values are driven by binding
// types at run time, so every native C++ type they touch has one descriptor
// (NativeType) with the few type-erased operations they need: read a scalar,
// walk a sequence, map or set, test or fill an optional, find a record's
// members by name. NativeTypeOf<T>() gives the descriptor of T; records get
// theirs from their field table (see record.h).
//
// Native forms of the binding kinds:
//   integer std::int64_t, double double, boolean bool, string/id/secret
//   std::string, blob quarn::data::Bytes, date-time TimePoint (UTC), URI Uri,
//   enumeration a class derived from Enum, opaque data::DataValuePtr, dynamic
//   structure data::StructValuePtr, any-error data::ErrorValuePtr, list
//   std::vector<T>, map std::map<K, V>, set std::set<T>, optional
//   std::optional<T> or std::shared_ptr<T> (null is absent; an optional
//   container is std::optional<std::vector<T>>, so null differs from empty).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "quarnrt/bindings/uri.h"
#include "quarnrt/data/data_value.h"

namespace quarn::bindings {

using TimePoint = std::chrono::system_clock::time_point;
using data::Bytes;

// The zero point in time, 0001-01-01T00:00:00Z on the wire. A TimePoint
// counts nanoseconds and cannot hold year 1, so its earliest value stands
// for it: the date-time converter writes it as year 1 and reads year 1 at
// midnight back as it. A record without a date carries it.
constexpr TimePoint ZeroTime() noexcept { return TimePoint::min(); }

class BindingType;
using BindingTypePtr = std::shared_ptr<const BindingType>;

// The native form of an enumeration: its text. Values that no enumerator has
// are kept as they are.
//
//   struct Color : quarn::bindings::Enum { using Enum::Enum; };
//   inline const Color kRed{"RED"};
class Enum {
 public:
  Enum() = default;
  explicit Enum(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }
  void SetText(std::string t) { text_ = std::move(t); }
  friend bool operator==(const Enum& a, const Enum& b) { return a.text_ == b.text_; }
  friend auto operator<=>(const Enum& a, const Enum& b) { return a.text_ <=> b.text_; }

 private:
  std::string text_;
};

enum class NativeKind {
  kOther,
  kInt64,
  kDouble,
  kBool,
  kString,
  kBytes,
  kTime,
  kUri,
  kEnum,
  kDataValue,    // data::DataValuePtr
  kStructValue,  // data::StructValuePtr
  kErrorValue,   // data::ErrorValuePtr
  kRecord,
  kSequence,
  kMap,
  kSet,
  kNullable,
};

struct NativeType;

// One member of a record: native name, descriptor and byte offset in the
// record (members of embedded records included).
struct MemberInfo {
  std::string name;
  const NativeType* type;
  std::ptrdiff_t offset;

  void* In(void* record) const { return static_cast<char*>(record) + offset; }
  const void* In(const void* record) const { return static_cast<const char*>(record) + offset; }
};

struct RecordLayout {
  std::vector<MemberInfo> members;
  const MemberInfo* Find(std::string_view name) const {
    for (const auto& m : members)
      if (m.name == name) return &m;
    return nullptr;
  }
};

using ForEachFn = bool (*)(void* ctx, const void* key, const void* value);

struct NativeType {
  NativeKind kind = NativeKind::kOther;
  std::string name;
  void* (*create)() = nullptr;  // a new default value on the heap
  void (*destroy)(void*) = nullptr;
  void (*clear)(void*) = nullptr;  // back to the default value
  // Sequence, set, nullable: the element; map: the value.
  const NativeType& (*element)() = nullptr;
  const NativeType& (*key)() = nullptr;  // map
  // Sequence.
  std::size_t (*size)(const void*) = nullptr;
  const void* (*at)(const void*, std::size_t) = nullptr;
  void* (*atMut)(void*, std::size_t) = nullptr;
  void (*resize)(void*, std::size_t) = nullptr;
  // Map and set; value is nullptr for sets. Stops when fn gives false.
  bool (*forEach)(const void*, void* ctx, ForEachFn fn) = nullptr;
  // Map: moves *key in and gives the entry's value, reset to its default.
  void* (*emplace)(void* map, void* key) = nullptr;
  // Set: moves *elem in.
  void (*insert)(void* set, void* elem) = nullptr;
  // Nullable: the held value or nullptr; make a default value and give it.
  const void* (*get)(const void*) = nullptr;
  void* (*make)(void*) = nullptr;
  // Enumeration.
  const std::string& (*enumText)(const void*) = nullptr;
  void (*setEnumText)(void*, std::string) = nullptr;
  // Record.
  const RecordLayout* (*layout)() = nullptr;
};

// A native value seen through its descriptor; ptr == nullptr is no value.
struct NativeRef {
  const NativeType* type = nullptr;
  const void* ptr = nullptr;
};

// Where a conversion to native writes.
struct NativeOut {
  const NativeType* type;
  void* ptr;
};

template <class T>
const NativeType& NativeTypeOf();

// A record describes itself with a static Type__() giving its binding type
// (a StructType or ErrorType built by RecordBuilder, record.h).
template <class T>
concept NativeRecord = requires {
  { T::Type__() } -> std::convertible_to<BindingTypePtr>;
};

namespace native_detail {

std::string Demangle(const char* mangled);
const RecordLayout* LayoutOf(const BindingTypePtr& t);

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsSet : std::false_type {};
template <class T, class C, class A>
struct IsSet<std::set<T, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct Held {
  using type = typename T::value_type;
};
template <class T>
struct Held<std::shared_ptr<T>> {
  using type = T;
};

template <class T>
void FillCommon(NativeType& d) {
  if constexpr (std::is_default_constructible_v<T>) {
    d.create = +[]() -> void* { return new T(); };
    d.destroy = +[](void* p) { delete static_cast<T*>(p); };
    d.clear = +[](void* p) { *static_cast<T*>(p) = T(); };
  }
}

template <class T>
NativeType Make() {
  NativeType d;
  FillCommon<T>(d);
  if constexpr (std::is_same_v<T, std::int64_t>) {
    d.kind = NativeKind::kInt64;
    d.name = "std::int64_t";
  } else if constexpr (std::is_same_v<T, double>) {
    d.kind = NativeKind::kDouble;
    d.name = "double";
  } else if constexpr (std::is_same_v<T, bool>) {
    d.kind = NativeKind::kBool;
    d.name = "bool";
  } else if constexpr (std::is_same_v<T, std::string>) {
    d.kind = NativeKind::kString;
    d.name = "std::string";
  } else if constexpr (std::is_same_v<T, Bytes>) {
    d.kind = NativeKind::kBytes;
    d.name = "quarn::data::Bytes";
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    d.kind = NativeKind::kTime;
    d.name = "quarn::bindings::TimePoint";
  } else if constexpr (std::is_same_v<T, Uri>) {
    d.kind = NativeKind::kUri;
    d.name = "quarn::bindings::Uri";
  } else if constexpr (std::is_same_v<T, data::DataValuePtr>) {
    d.kind = NativeKind::kDataValue;
    d.name = "DataValue";
  } else if constexpr (std::is_same_v<T, data::StructValuePtr>) {
    d.kind = NativeKind::kStructValue;
    d.name = "std::shared_ptr<StructValue>";
  } else if constexpr (std::is_same_v<T, data::ErrorValuePtr>) {
    d.kind = NativeKind::kErrorValue;
    d.name = "ErrorValue";
  } else if constexpr (std::is_base_of_v<Enum, T>) {
    d.kind = NativeKind::kEnum;
    d.name = Demangle(typeid(T).name());
    d.enumText = +[](const void* p) -> const std::string& { return static_cast<const T*>(p)->Text(); };
    d.setEnumText = +[](void* p, std::string t) { static_cast<T*>(p)->SetText(std::move(t)); };
  } else if constexpr (NativeRecord<T>) {
    d.kind = NativeKind::kRecord;
    d.name = Demangle(typeid(T).name());
    d.layout = +[]() { return LayoutOf(T::Type__()); };
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    d.kind = NativeKind::kSequence;
    d.name = "std::vector";
    d.element = &NativeTypeOf<E>;
    d.size = +[](const void* p) { return static_cast<const T*>(p)->size(); };
    d.at = +[](const void* p, std::size_t i) -> const void* { return &(*static_cast<const T*>(p))[i]; };
    d.atMut = +[](void* p, std::size_t i) -> void* { return &(*static_cast<T*>(p))[i]; };
    d.resize = +[](void* p, std::size_t n) {
      static_cast<T*>(p)->clear();
      static_cast<T*>(p)->resize(n);
    };
  } else if constexpr (IsMap<T>::value) {
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    d.kind = NativeKind::kMap;
    d.name = "std::map";
    d.key = &NativeTypeOf<K>;
    d.element = &NativeTypeOf<V>;
    d.forEach = +[](const void* p, void* ctx, ForEachFn fn) {
      for (const auto& [k, v] : *static_cast<const T*>(p))
        if (!fn(ctx, &k, &v)) return false;
      return true;
    };
    d.emplace = +[](void* p, void* k) -> void* {
      V& slot = (*static_cast<T*>(p))[std::move(*static_cast<K*>(k))];
      slot = V();
      return &slot;
    };
  } else if constexpr (IsSet<T>::value) {
    using E = typename T::key_type;
    d.kind = NativeKind::kSet;
    d.name = "std::set";
    d.element = &NativeTypeOf<E>;
    d.forEach = +[](const void* p, void* ctx, ForEachFn fn) {
      for (const auto& e : *static_cast<const T*>(p))
        if (!fn(ctx, &e, nullptr)) return false;
      return true;
    };
    d.insert = +[](void* p, void* e) { static_cast<T*>(p)->insert(std::move(*static_cast<E*>(e))); };
  } else if constexpr (IsOptional<T>::value || IsShared<T>::value) {
    using E = typename Held<T>::type;
    d.kind = NativeKind::kNullable;
    d.name = IsOptional<T>::value ? "std::optional" : "std::shared_ptr";
    d.element = &NativeTypeOf<E>;
    d.get = +[](const void* p) -> const void* {
      const T& o = *static_cast<const T*>(p);
      return o ? &*o : nullptr;
    };
    if constexpr (IsOptional<T>::value) {
      d.make = +[](void* p) -> void* { return &static_cast<T*>(p)->emplace(); };
    } else {
      d.make = +[](void* p) -> void* {
        T& s = *static_cast<T*>(p);
        s = std::make_shared<E>();
        return s.get();
      };
    }
  } else {
    d.kind = NativeKind::kOther;
    d.name = Demangle(typeid(T).name());
  }
  return d;
}

}  // namespace native_detail

template <class T>
const NativeType& NativeTypeOf() {
  static const NativeType d = native_detail::Make<T>();
  return d;
}

template <class T>
NativeRef RefOf(const T& v) {
  return NativeRef{&NativeTypeOf<T>(), &v};
}

}  // namespace quarn::bindings
