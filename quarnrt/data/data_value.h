// Data values: the framework's dynamic value tree.
//
// Every call carries its input, output and errors as a tree of data values.
// Values are held by shared reference (DataValuePtr) and are not changed once
// a tree is handed on; a value may sit in more than one tree.
//
//   auto s = quarn::data::NewStructValue("com.example.point");
//   s->SetField("x", quarn::data::NewIntegerValue(3));
//   s->SetStringField("label", "origin");
//   if (auto label = s->StringField("label")) ...;          // "origin"
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quarn::data {

// Numbered from 1; the text form is the enumerator's name.
enum class DataType : int {
  VOID = 1,
  INTEGER = 2,
  DOUBLE = 3,
  BOOLEAN = 4,
  BLOB = 5,
  STRING = 6,
  ERROR = 7,
  OPTIONAL = 8,
  LIST = 9,
  STRUCTURE = 10,
  OPAQUE = 11,
  SECRET = 12,
  STRUCTURE_REF = 13,
  DYNAMIC_STRUCTURE = 14,
  ANY_ERROR = 15,
};

// "STRING", ...; the empty text for a number outside 1 to 15.
std::string_view String(DataType t);

// Where the nodes of data values live. Values made on a thread while a
// ValueArena is open there come from that arena, all other values from the
// heap. An arena hands its memory back in a few large pieces once the last
// of its values is released, on whatever thread that happens, so a large
// result neither pays a free per node nor leaves the heap's small-block
// lists full. A value kept past the rest of its tree keeps the whole arena.
//
//   { quarn::data::ValueArena arena;  // open while the tree is built
//     tree = Build(); }                // the tree owns the arena from here
class ValueArena {
 public:
  // Opens an arena on this thread, unless one is open already (then the
  // outer one serves).
  ValueArena();
  // For a small tree kept long (a cache's): an arena of its own even inside
  // another, and every node from it, so that the tree lies in one chunk
  // instead of scattered over the heap and a walk over it touches few
  // cache lines.
  struct Compact {};
  explicit ValueArena(Compact);
  ~ValueArena();
  ValueArena(const ValueArena&) = delete;
  ValueArena& operator=(const ValueArena&) = delete;

  // While one lives, values come from the heap even inside an arena: for
  // values that outlive any one tree (shared constants, caches).
  class Suspend {
   public:
    Suspend();
    ~Suspend();
    Suspend(const Suspend&) = delete;
    Suspend& operator=(const Suspend&) = delete;

   private:
    void* saved_;
  };

 private:
  void* arena_;  // null when an outer arena serves
  void* saved_;  // the arena open before a compact one
};

namespace node_alloc {
void* Allocate(std::size_t bytes);
void Deallocate(void* p) noexcept;

// The allocator of value nodes and field tables: the open arena, else the heap.
template <class T>
struct Allocator {
  static_assert(alignof(T) <= alignof(std::max_align_t) / 2, "value nodes are 8-byte aligned");
  using value_type = T;
  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(Allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { Deallocate(p); }
  template <class U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
};

template <class T, class... A>
std::shared_ptr<T> Make(A&&... args) {
  return std::allocate_shared<T>(Allocator<T>(), std::forward<A>(args)...);
}

// Room for tail.bytes more after each node, so that a node keeps its text
// in its own block; allocate notes in tail.at where that room starts, for
// the node's constructor, which allocate_shared runs right after.
struct Tail {
  std::size_t bytes = 0;
  char* at = nullptr;
};
inline thread_local Tail tail;

template <class T>
struct TailAllocator : Allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = TailAllocator<U>;
  };
  TailAllocator() noexcept = default;
  template <class U>
  TailAllocator(const TailAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    char* p = static_cast<char*>(Allocate(n * sizeof(T) + tail.bytes));
    tail.at = p + n * sizeof(T);
    return reinterpret_cast<T*>(p);
  }
};
}  // namespace node_alloc

class DataValue {
 public:
  virtual ~DataValue() = default;
  virtual DataType Type() const = 0;
};

using DataValuePtr = std::shared_ptr<DataValue>;

// The type name of a value, "nil" when there is none.
std::string_view TypeName(const DataValue* v);

class VoidValue final : public DataValue {
 public:
  DataType Type() const override { return DataType::VOID; }
};

class IntegerValue final : public DataValue {
 public:
  explicit IntegerValue(std::int64_t v) : value_(v) {}
  DataType Type() const override { return DataType::INTEGER; }
  std::int64_t Value() const { return value_; }
  std::string String() const { return std::to_string(value_); }

 private:
  std::int64_t value_;
};

class DoubleValue final : public DataValue {
 public:
  explicit DoubleValue(double v) : value_(v) {}
  DataType Type() const override { return DataType::DOUBLE; }
  double Value() const { return value_; }
  // Shortest digits that read back the same number: plain notation for
  // decimal exponents -4 to 5, else "1e+06" style; NaN, +Inf, -Inf.
  std::string String() const;

 private:
  double value_;
};

// The shortest text of a double, as DoubleValue::String.
std::string FormatDouble(double v);

class BooleanValue final : public DataValue {
 public:
  explicit BooleanValue(bool v) : value_(v) {}
  DataType Type() const override { return DataType::BOOLEAN; }
  bool Value() const { return value_; }

 private:
  bool value_;
};

using Bytes = std::vector<std::uint8_t>;

class BlobValue final : public DataValue {
 public:
  explicit BlobValue(Bytes v) : value_(std::move(v)) {}
  DataType Type() const override { return DataType::BLOB; }
  const Bytes& Value() const { return value_; }

 private:
  Bytes value_;
};

// The text lies in the value's own block, right after the node: from the
// value's arena when one is open, with no block of its own to make or free.
// Made only by NewStringValue.
class StringValue final : public DataValue {
  struct InTail {};

 public:
  StringValue(InTail, std::string_view v) : data_(node_alloc::tail.at), size_(v.size()) {
    if (size_ != 0) std::memcpy(node_alloc::tail.at, v.data(), size_);
  }
  // A copy would point at the other node's text, which may die first.
  StringValue(const StringValue&) = delete;
  StringValue& operator=(const StringValue&) = delete;
  DataType Type() const override { return DataType::STRING; }
  std::string_view Value() const { return {data_, size_}; }

 private:
  friend std::shared_ptr<StringValue> NewStringValue(std::string_view v);
  const char* data_;
  std::size_t size_;
};

class SecretValue final : public DataValue {
 public:
  explicit SecretValue(std::string v) : value_(std::move(v)) {}
  DataType Type() const override { return DataType::SECRET; }
  const std::string& Value() const { return value_; }

 private:
  std::string value_;
};

class OptionalValue final : public DataValue {
 public:
  explicit OptionalValue(DataValuePtr v = nullptr) : value_(std::move(v)) {}
  ~OptionalValue() override;
  DataType Type() const override { return DataType::OPTIONAL; }
  bool IsSet() const { return value_ != nullptr; }
  const DataValuePtr& Value() const { return value_; }

 private:
  DataValuePtr value_;
};

// A list's items, from the value arena like its node.
using ValueList = std::vector<DataValuePtr, node_alloc::Allocator<DataValuePtr>>;

// A list; a map travels as a list of "map-entry" structures with the fields
// "key" and "value", marked with MarkAsMap.
class ListValue final : public DataValue {
 public:
  ListValue() = default;
  ~ListValue() override;
  DataType Type() const override { return DataType::LIST; }
  void Add(DataValuePtr v) { list_.push_back(std::move(v)); }
  void Reserve(std::size_t n) { list_.reserve(n); }
  // Gives back room beyond the items.
  void Shrink() {
    if (list_.capacity() != list_.size()) list_.shrink_to_fit();
  }
  const ValueList& List() const { return list_; }
  void MarkAsMap() { isMap_ = true; }
  bool IsMap() const { return isMap_; }

 private:
  ValueList list_;
  bool isMap_ = false;
};

// The fields of a structure by name, in name order, as one block: a
// structure's few fields cost one allocation and are found by a binary
// search over adjacent entries. Inserting a field moves the entries after
// it, so references into the table last only until the next insertion.
class FieldTable {
 public:
  using key_type = std::string;
  using mapped_type = DataValuePtr;
  using value_type = std::pair<std::string, DataValuePtr>;
  using Storage = std::vector<value_type, node_alloc::Allocator<value_type>>;
  using iterator = Storage::iterator;
  using const_iterator = Storage::const_iterator;
  using size_type = std::size_t;

  FieldTable() = default;
  // Of a name given twice the first value holds, as in a map.
  FieldTable(std::initializer_list<value_type> init);

  iterator begin() noexcept { return v_.begin(); }
  iterator end() noexcept { return v_.end(); }
  const_iterator begin() const noexcept { return v_.begin(); }
  const_iterator end() const noexcept { return v_.end(); }
  const_iterator cbegin() const noexcept { return v_.begin(); }
  const_iterator cend() const noexcept { return v_.end(); }
  size_type size() const noexcept { return v_.size(); }
  bool empty() const noexcept { return v_.empty(); }
  void reserve(size_type n) { v_.reserve(n); }
  void shrink_to_fit() {
    if (v_.capacity() != v_.size()) v_.shrink_to_fit();
  }
  void clear() noexcept { v_.clear(); }
  // Adds a field without a search, its name made in place.
  // REQUIRES: name sorts after every field present.
  void append(std::string_view name, DataValuePtr value) {
    v_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(std::move(value)));
  }

  iterator lower_bound(std::string_view name);
  const_iterator lower_bound(std::string_view name) const;
  iterator find(std::string_view name);
  const_iterator find(std::string_view name) const;
  size_type count(std::string_view name) const { return find(name) != end() ? 1 : 0; }
  bool contains(std::string_view name) const { return find(name) != end(); }
  // std::out_of_range when absent.
  DataValuePtr& at(std::string_view name);
  const DataValuePtr& at(std::string_view name) const;
  DataValuePtr& operator[](std::string_view name) { return try_emplace(std::string(name)).first->second; }

  std::pair<iterator, bool> insert_or_assign(std::string name, DataValuePtr value);
  // Leaves a present field as it is.
  std::pair<iterator, bool> try_emplace(std::string name, DataValuePtr value = nullptr);
  template <class K, class V>
  std::pair<iterator, bool> emplace(K&& name, V&& value) {
    return try_emplace(std::string(std::forward<K>(name)), DataValuePtr(std::forward<V>(value)));
  }
  std::pair<iterator, bool> insert(value_type field) {
    return try_emplace(std::move(field.first), std::move(field.second));
  }
  size_type erase(std::string_view name);
  iterator erase(const_iterator at) { return v_.erase(at); }

  friend bool operator==(const FieldTable& a, const FieldTable& b) { return a.v_ == b.v_; }

 private:
  // Where name goes, and whether it is there already.
  std::pair<iterator, bool> Slot(std::string_view name);

  Storage v_;
};

// A structure name held once for every value of a type, so that making a
// value of the type copies no text.
using SharedName = std::shared_ptr<const std::string>;

class StructValue : public DataValue {
 public:
  explicit StructValue(std::string name, FieldTable fields = {})
      : name_(std::move(name)), fields_(std::move(fields)) {}
  explicit StructValue(SharedName name, FieldTable fields = {})
      : sharedName_(std::move(name)), fields_(std::move(fields)) {}
  ~StructValue() override;
  DataType Type() const override { return DataType::STRUCTURE; }

  const std::string& Name() const { return sharedName_ ? *sharedName_ : name_; }
  // The field's value, or a plain error "quarn.data.structure.getfield.unknown <name>".
  zelc::Result<DataValuePtr> Field(std::string_view name) const;
  // The field's value, or nullptr when absent.
  const DataValue* FindField(std::string_view name) const;
  bool HasField(std::string_view name) const { return fields_.find(name) != fields_.end(); }
  std::vector<std::string> FieldNames() const;
  const FieldTable& Fields() const { return fields_; }
  void SetField(std::string name, DataValuePtr value);
  // Room for n fields, for a builder that knows how many come.
  void ReserveFields(std::size_t n) { fields_.reserve(n); }
  void ShrinkFields() { fields_.shrink_to_fit(); }
  // For a builder whose fields come in name order.
  // REQUIRES: name sorts after every field present.
  void AppendField(std::string_view name, DataValuePtr value) { fields_.append(name, std::move(value)); }
  void SetStringField(std::string name, std::string_view text);
  // The text of a StringValue field, or a plain error for a missing field or
  // one of another kind.
  zelc::Result<std::string> StringField(std::string_view name) const;

 private:
  SharedName sharedName_;  // when set, the name
  std::string name_;
  FieldTable fields_;
};

// An error value: a structure whose name is the error type's identifier
// ("com.tarvik.quarn.std.errors.not_found").
class ErrorValue final : public StructValue {
 public:
  using StructValue::StructValue;
  DataType Type() const override { return DataType::ERROR; }
};

using StructValuePtr = std::shared_ptr<StructValue>;
using ErrorValuePtr = std::shared_ptr<ErrorValue>;
using ListValuePtr = std::shared_ptr<ListValue>;
using OptionalValuePtr = std::shared_ptr<OptionalValue>;

inline std::shared_ptr<VoidValue> NewVoidValue() { return node_alloc::Make<VoidValue>(); }
inline std::shared_ptr<IntegerValue> NewIntegerValue(std::int64_t v) { return node_alloc::Make<IntegerValue>(v); }
inline std::shared_ptr<DoubleValue> NewDoubleValue(double v) { return node_alloc::Make<DoubleValue>(v); }
inline std::shared_ptr<BooleanValue> NewBooleanValue(bool v) { return node_alloc::Make<BooleanValue>(v); }
inline std::shared_ptr<BlobValue> NewBlobValue(Bytes v) { return node_alloc::Make<BlobValue>(std::move(v)); }
inline std::shared_ptr<StringValue> NewStringValue(std::string_view v) {
  node_alloc::tail.bytes = v.size();
  return std::allocate_shared<StringValue>(node_alloc::TailAllocator<StringValue>(), StringValue::InTail{}, v);
}
inline std::shared_ptr<SecretValue> NewSecretValue(std::string v) {
  return node_alloc::Make<SecretValue>(std::move(v));
}
inline OptionalValuePtr NewOptionalValue(DataValuePtr v = nullptr) {
  return node_alloc::Make<OptionalValue>(std::move(v));
}
inline ListValuePtr NewListValue() { return node_alloc::Make<ListValue>(); }
inline StructValuePtr NewStructValue(std::string name, FieldTable fields = {}) {
  return node_alloc::Make<StructValue>(std::move(name), std::move(fields));
}
inline ErrorValuePtr NewErrorValue(std::string name, FieldTable fields = {}) {
  return node_alloc::Make<ErrorValue>(std::move(name), std::move(fields));
}
inline StructValuePtr NewStructValue(SharedName name, FieldTable fields = {}) {
  return node_alloc::Make<StructValue>(std::move(name), std::move(fields));
}
inline ErrorValuePtr NewErrorValue(SharedName name, FieldTable fields = {}) {
  return node_alloc::Make<ErrorValue>(std::move(name), std::move(fields));
}

// Structure names that structure validation treats specially.
inline constexpr std::string_view kMapEntry = "map-entry";
inline constexpr std::string_view kMapStruct = "map-struct";
inline constexpr std::string_view kOperationInput = "operation-input";

}  // namespace quarn::data
