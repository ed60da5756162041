// Data values: the framework's dynamic value tree.
//
// Every call carries its input, output and errors as a tree of data values.
// Values are held by counted reference (DataValuePtr, the count kept in the
// value) and are not changed once a tree is handed on; a value may sit in
// more than one tree.
//
//   auto s = quarn::data::NewStructValue("com.example.point");
//   s->SetField("x", quarn::data::NewIntegerValue(3));
//   s->SetStringField("label", "origin");
//   if (auto label = s->StringField("label")) ...;          // "origin"
#pragma once

#include <atomic>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/result.h"
#include "quarnrt/data/arena_poison.h"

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

// Blocks released while containers die are counted here and dropped from
// their arena together when the outermost dying container is done,
// instead of one atomic count each.
struct ReleaseBatchState {
  void* arena = nullptr;
  std::int64_t count = 0;
  int depth = 0;
};
inline thread_local ReleaseBatchState batch;
// Every block starts with a header of this size whose first word is its
// arena (null: the heap); under the address sanitizer the second is its size.
#if defined(QUARN_ARENA_ASAN)
inline constexpr std::size_t kBlockHeaderBytes = 16;
#else
inline constexpr std::size_t kBlockHeaderBytes = 8;
#endif

// The rest of Deallocate: another arena than the batch's, the heap, or
// no batch.
void DeallocateSlow(void* p) noexcept;

inline void Deallocate(void* p) noexcept {
  if (batch.depth > 0 && p != nullptr) {
    void* h = static_cast<char*>(p) - kBlockHeaderBytes;
    void* a = *static_cast<void**>(h);
    if (a == batch.arena && a != nullptr) {
#if defined(QUARN_ARENA_ASAN)
      QUARN_POISON(h, static_cast<std::size_t*>(h)[1]);
#endif
      ++batch.count;
      return;
    }
  }
  DeallocateSlow(p);
}

}  // namespace node_alloc

class DataValue;

// A counted reference to a value, as a shared pointer but with the count in
// the value itself: a reference is one pointer, and taking or dropping one
// touches only the value. A value made by a New function (or MakeValue) is
// freed with its last reference. Any other value (on the stack, a member)
// is never freed by its references, which it must outlive: a reference made
// from its address only borrows it.
template <class T>
class ValuePtr {
 public:
  using element_type = T;

  constexpr ValuePtr() noexcept = default;
  constexpr ValuePtr(std::nullptr_t) noexcept {}
  explicit ValuePtr(T* p) noexcept : p_(p) {
    if (p_ != nullptr) Acquire(p_);
  }
  ValuePtr(const ValuePtr& o) noexcept : p_(o.p_) {
    if (p_ != nullptr) Acquire(p_);
  }
  ValuePtr(ValuePtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  template <class U>
    requires std::convertible_to<U*, T*>
  ValuePtr(const ValuePtr<U>& o) noexcept : p_(o.p_) {
    if (p_ != nullptr) Acquire(p_);
  }
  template <class U>
    requires std::convertible_to<U*, T*>
  ValuePtr(ValuePtr<U>&& o) noexcept : p_(o.p_) {
    o.p_ = nullptr;
  }
  ~ValuePtr() {
    if (p_ != nullptr) Release(p_);
  }

  ValuePtr& operator=(const ValuePtr& o) noexcept {
    ValuePtr(o).swap(*this);
    return *this;
  }
  ValuePtr& operator=(ValuePtr&& o) noexcept {
    ValuePtr(std::move(o)).swap(*this);
    return *this;
  }
  template <class U>
    requires std::convertible_to<U*, T*>
  ValuePtr& operator=(const ValuePtr<U>& o) noexcept {
    ValuePtr(o).swap(*this);
    return *this;
  }
  template <class U>
    requires std::convertible_to<U*, T*>
  ValuePtr& operator=(ValuePtr<U>&& o) noexcept {
    ValuePtr(std::move(o)).swap(*this);
    return *this;
  }
  ValuePtr& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  void reset() noexcept { ValuePtr().swap(*this); }
  void swap(ValuePtr& o) noexcept { std::swap(p_, o.p_); }
  T* get() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // The references to the value: 1 when this is the only one.
  long use_count() const noexcept;

 private:
  template <class>
  friend class ValuePtr;
  template <class U>
  friend ValuePtr<U> AdoptValue(U* fresh) noexcept;
  struct Adopt {};
  ValuePtr(Adopt, T* p) noexcept : p_(p) {}
  static void Acquire(const DataValue* v) noexcept;
  static void Release(const DataValue* v) noexcept;

  T* p_ = nullptr;
};

template <class T, class U>
bool operator==(const ValuePtr<T>& a, const ValuePtr<U>& b) noexcept {
  return a.get() == b.get();
}
template <class T>
bool operator==(const ValuePtr<T>& a, std::nullptr_t) noexcept {
  return a.get() == nullptr;
}
template <class T, class U>
std::strong_ordering operator<=>(const ValuePtr<T>& a, const ValuePtr<U>& b) noexcept {
  return std::compare_three_way()(a.get(), b.get());
}

template <class T, class U>
ValuePtr<T> static_pointer_cast(const ValuePtr<U>& p) noexcept {
  return ValuePtr<T>(static_cast<T*>(p.get()));
}
template <class T, class U>
ValuePtr<T> dynamic_pointer_cast(const ValuePtr<U>& p) noexcept {
  return ValuePtr<T>(dynamic_cast<T*>(p.get()));
}
template <class T, class U>
ValuePtr<T> const_pointer_cast(const ValuePtr<U>& p) noexcept {
  return ValuePtr<T>(const_cast<T*>(p.get()));
}

class DataValue {
 public:
  DataValue() noexcept = default;
  // A copy is a new value with references of its own.
  DataValue(const DataValue& o) noexcept : plain_(o.plain_) {}
  DataValue& operator=(const DataValue&) noexcept { return *this; }
  virtual ~DataValue() = default;
  virtual DataType Type() const = 0;

  // See Seal.
  bool IsSealed() const noexcept { return seal_.load(std::memory_order_relaxed) != 0; }
  // For validation: the mark (from 2) of the last check that accepted this
  // sealed value whole, 0 when none did.
  std::uint16_t AcceptedBy() const noexcept {
    const std::uint16_t m = seal_.load(std::memory_order_relaxed);
    return m >= kFirstMark ? m : 0;
  }
  // Remembers that the check with this mark (from 2) accepted the value and
  // everything below it; only on a sealed value, which cannot change since.
  void SetAcceptedBy(std::uint16_t mark) const noexcept {
    if (mark >= kFirstMark && IsSealed()) seal_.store(mark, std::memory_order_relaxed);
  }
  static constexpr std::uint16_t kFirstMark = 2;

  // Nodes come from the open value arena, else the heap.
  static void* operator new(std::size_t bytes) { return node_alloc::Allocate(bytes); }
  static void operator delete(void* p) noexcept { node_alloc::Deallocate(p); }

 protected:
  // plain: nothing to destroy, so the last reference frees the block
  // without calling the destructor.
  explicit DataValue(bool plain) noexcept : plain_(plain) {}

 private:
  template <class>
  friend class ValuePtr;
  template <class U>
  friend ValuePtr<U> AdoptValue(U* fresh) noexcept;
  template <class U, class... A>
  friend ValuePtr<U> MakeUncountedValue(A&&... args);
  friend bool Seal(const DataValue* root);

  // Of a value no New function made: never reaches zero.
  static constexpr std::uint32_t kUnowned = std::uint32_t{1} << 30;
  mutable std::atomic<std::uint32_t> refs_{kUnowned};
  bool plain_ = false;
  bool uncounted_ = false;  // lives as long as the process; see MakeUncountedValue
  // 0: open; 1: sealed; from kFirstMark: sealed and accepted by that check.
  mutable std::atomic<std::uint16_t> seal_{0};
};

// The count, the flags and the seal share the word after the vtable pointer.
static_assert(sizeof(void*) != 8 || sizeof(DataValue) == 16);

// A changing call on a sealed value: a broken invariant.
[[noreturn]] void AbortSealedChange();

// The deepest tree Seal takes, in levels of containers (optionals, lists,
// structures, errors) from the root down, the root counted.
inline constexpr int kMaxSealedHeight = 32;

// Makes the tree below root final, for an owner that shares it and never
// changes it again: every changing call on one of its values aborts from
// here on, and a validation that accepted a sealed value whole may be
// remembered on it (see AcceptedBy). Values the tree shares with others
// are sealed too. False, with nothing sealed, for a tree deeper than
// kMaxSealedHeight. Call before the tree is shared with other threads.
bool Seal(const DataValue* root);

template <class T>
void ValuePtr<T>::Acquire(const DataValue* v) noexcept {
  if (!v->uncounted_) v->refs_.fetch_add(1, std::memory_order_relaxed);
}

template <class T>
void ValuePtr<T>::Release(const DataValue* v) noexcept {
  if (v->uncounted_) return;
  // The only reference: no other thread can take or drop one, so the
  // count needs no atomic write.
  if (v->refs_.load(std::memory_order_acquire) != 1 && v->refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;
  }
  if (v->plain_) {
    node_alloc::Deallocate(const_cast<DataValue*>(v));
  } else {
    delete v;
  }
}

template <class T>
long ValuePtr<T>::use_count() const noexcept {
  return p_ == nullptr ? 0 : static_cast<long>(p_->refs_.load(std::memory_order_relaxed));
}

// The first reference to a value just made with new, no reference to it
// taken yet.
template <class T>
ValuePtr<T> AdoptValue(T* fresh) noexcept {
  fresh->refs_.store(1, std::memory_order_relaxed);
  return ValuePtr<T>(typename ValuePtr<T>::Adopt{}, fresh);
}

// A value made with new (from the value arena) and counted from here.
template <class T, class... A>
ValuePtr<T> MakeValue(A&&... args) {
  return AdoptValue(new T(std::forward<A>(args)...));
}

// A value for the rest of the process (a shared constant), from the heap:
// its references are not counted, so that the many trees that hold it do
// not all write to one count.
template <class T, class... A>
ValuePtr<T> MakeUncountedValue(A&&... args) {
  ValueArena::Suspend heap;
  T* p = new T(std::forward<A>(args)...);
  p->uncounted_ = true;
  return ValuePtr<T>(p);
}

using DataValuePtr = ValuePtr<DataValue>;

// The type name of a value, "nil" when there is none.
std::string_view TypeName(const DataValue* v);

class VoidValue final : public DataValue {
 public:
  VoidValue() noexcept : DataValue(true) {}
  DataType Type() const override { return DataType::VOID; }
};

class IntegerValue final : public DataValue {
 public:
  explicit IntegerValue(std::int64_t v) noexcept : DataValue(true), value_(v) {}
  DataType Type() const override { return DataType::INTEGER; }
  std::int64_t Value() const { return value_; }
  std::string String() const { return std::to_string(value_); }

 private:
  std::int64_t value_;
};

class DoubleValue final : public DataValue {
 public:
  explicit DoubleValue(double v) noexcept : DataValue(true), value_(v) {}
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
  explicit BooleanValue(bool v) noexcept : DataValue(true), value_(v) {}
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

namespace detail {
// Most texts and names are short: up to 64 bytes they take a few moves,
// which overlap, instead of a call.
// The first and the last N of n bytes, N <= n <= 2N, which overlap.
template <std::size_t N>
inline void MoveEnds(char* to, const char* from, std::size_t n) noexcept {
  char head[N], tail[N];
  std::memcpy(head, from, N);
  std::memcpy(tail, from + n - N, N);
  std::memcpy(to, head, N);
  std::memcpy(to + n - N, tail, N);
}
inline void CopyText(char* to, const char* from, std::size_t n) noexcept {
  if (n > 64) {
    std::memcpy(to, from, n);
  } else if (n >= 32) {
    MoveEnds<32>(to, from, n);
  } else if (n >= 16) {
    MoveEnds<16>(to, from, n);
  } else if (n >= 8) {
    MoveEnds<8>(to, from, n);
  } else if (n >= 4) {
    MoveEnds<4>(to, from, n);
  } else {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}
}  // namespace detail

// The text lies in the value's own block, right after the node: from the
// value's arena when one is open, with no block of its own to make or free.
// Made only by NewStringValue.
class StringValue final : public DataValue {
 public:
  // A copy would point at the other node's text, which may die first.
  StringValue(const StringValue&) = delete;
  StringValue& operator=(const StringValue&) = delete;
  DataType Type() const override { return DataType::STRING; }
  std::string_view Value() const { return {reinterpret_cast<const char*>(this + 1), size_}; }

 private:
  friend ValuePtr<StringValue> NewStringValue(std::string_view v);
  explicit StringValue(std::string_view v) noexcept : DataValue(true), size_(v.size()) {
    detail::CopyText(reinterpret_cast<char*>(this + 1), v.data(), size_);
  }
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

// The children of a value node (a list's items, a structure's fields) as a
// vector whose elements lie in a block of the value arena, or in room that
// the node's own block holds right after the node (see NewListValueWithRoom),
// so that a node and its few children are one block to make and to free.
// Growing out of that room moves the elements to a block of their own.
template <class T>
class NodeVector {
  static_assert(alignof(T) <= 8, "blocks and a node's room are 8-byte aligned");

 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;

  NodeVector() noexcept = default;
  NodeVector(const NodeVector& o) { CopyFrom(o); }
  NodeVector(NodeVector&& o) { TakeFrom(o); }
  NodeVector& operator=(const NodeVector& o) {
    if (this != &o) {
      clear();
      CopyFrom(o);
    }
    return *this;
  }
  NodeVector& operator=(NodeVector&& o) {
    if (this != &o) {
      clear();
      FreeStorage();
      TakeFrom(o);
    }
    return *this;
  }
  ~NodeVector() {
    clear();
    FreeStorage();
  }

  iterator begin() noexcept { return p_; }
  iterator end() noexcept { return p_ + size_; }
  const_iterator begin() const noexcept { return p_; }
  const_iterator end() const noexcept { return p_ + size_; }
  const_iterator cbegin() const noexcept { return p_; }
  const_iterator cend() const noexcept { return p_ + size_; }
  size_type size() const noexcept { return size_; }
  size_type capacity() const noexcept { return cap_; }
  bool empty() const noexcept { return size_ == 0; }
  T* data() noexcept { return p_; }
  const T* data() const noexcept { return p_; }
  T& operator[](size_type i) noexcept { return p_[i]; }
  const T& operator[](size_type i) const noexcept { return p_[i]; }
  T& at(size_type i) {
    if (i >= size_) throw std::out_of_range("NodeVector::at");
    return p_[i];
  }
  const T& at(size_type i) const {
    if (i >= size_) throw std::out_of_range("NodeVector::at");
    return p_[i];
  }
  T& front() noexcept { return p_[0]; }
  const T& front() const noexcept { return p_[0]; }
  T& back() noexcept { return p_[size_ - 1]; }
  const T& back() const noexcept { return p_[size_ - 1]; }

  void reserve(size_type n) {
    if (n > cap_) MoveTo(n);
  }
  // A block of its own is cut to size. Room in the node's block is cut
  // too, so that more elements go to a block of their own, but its bytes
  // go back only with the node.
  void shrink_to_fit() {
    if (size_ == cap_) return;
    if (room_) {
      cap_ = size_;
      return;
    }
    if (size_ == 0) {
      FreeStorage();
    } else {
      MoveTo(size_);
    }
  }
  void clear() noexcept {
    std::destroy(p_, p_ + size_);
    size_ = 0;
  }
  template <class... A>
  T& emplace_back(A&&... args) {
    if (size_ == cap_) return GrowAndAppend(std::forward<A>(args)...);
    T* at = ::new (static_cast<void*>(p_ + size_)) T(std::forward<A>(args)...);
    ++size_;
    return *at;
  }
  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  template <class... A>
  iterator emplace(const_iterator pos, A&&... args) {
    const size_type i = static_cast<size_type>(pos - p_);
    if (i == size_) {
      emplace_back(std::forward<A>(args)...);
      return p_ + i;
    }
    T v(std::forward<A>(args)...);  // made first: args may name an element
    if (size_ == cap_) MoveTo(NextCapacity());
    ::new (static_cast<void*>(p_ + size_)) T(std::move(p_[size_ - 1]));
    ++size_;
    for (size_type k = size_ - 2; k > i; --k) p_[k] = std::move(p_[k - 1]);
    p_[i] = std::move(v);
    return p_ + i;
  }
  iterator erase(const_iterator pos) {
    const size_type i = static_cast<size_type>(pos - p_);
    for (size_type k = i + 1; k < size_; ++k) p_[k - 1] = std::move(p_[k]);
    --size_;
    std::destroy_at(p_ + size_);
    return p_ + i;
  }

  friend bool operator==(const NodeVector& a, const NodeVector& b) {
    if (a.size_ != b.size_) return false;
    for (size_type i = 0; i < a.size_; ++i) {
      if (!(a.p_[i] == b.p_[i])) return false;
    }
    return true;
  }

  // For a node's maker: n elements of room at p, in the node's block. Only
  // on a vector that holds nothing yet.
  void UseRoom(T* p, size_type n) noexcept {
    p_ = p;
    cap_ = static_cast<std::uint32_t>(n);
    room_ = true;
  }

 private:
  static constexpr size_type kMax = (std::uint32_t{1} << 31) - 1;

  size_type NextCapacity() const {
    if (cap_ >= kMax) throw std::length_error("NodeVector: too many elements");
    const size_type twice = 2 * size_type{cap_};
    return cap_ == 0 ? 1 : twice < kMax ? twice : kMax;
  }
  template <class... A>
  [[gnu::noinline]] T& GrowAndAppend(A&&... args) {
    T v(std::forward<A>(args)...);  // made first: args may name an element
    MoveTo(NextCapacity());
    T* at = ::new (static_cast<void*>(p_ + size_)) T(std::move(v));
    ++size_;
    return *at;
  }
  // Elements to a block of their own with room for n (at least size_).
  void MoveTo(size_type n) {
    if (n > kMax) throw std::length_error("NodeVector: too many elements");
    T* q = static_cast<T*>(node_alloc::Allocate(n * sizeof(T)));
    std::uninitialized_move(p_, p_ + size_, q);
    std::destroy(p_, p_ + size_);
    FreeStorage();
    p_ = q;
    cap_ = static_cast<std::uint32_t>(n);
  }
  void FreeStorage() noexcept {
    if (!room_ && p_ != nullptr) node_alloc::Deallocate(p_);
    p_ = nullptr;
    cap_ = 0;
    room_ = false;
  }
  void CopyFrom(const NodeVector& o) {
    if (o.size_ == 0) return;
    if (cap_ < o.size_) MoveTo(o.size_);
    std::uninitialized_copy(o.begin(), o.end(), p_);
    size_ = o.size_;
  }
  // Steals o's block; elements in o's room are moved, as the room dies
  // with o's node.
  void TakeFrom(NodeVector& o) {
    if (!o.room_) {
      p_ = o.p_;
      size_ = o.size_;
      cap_ = o.cap_;
      o.p_ = nullptr;
      o.size_ = o.cap_ = 0;
      return;
    }
    if (o.size_ != 0) {
      MoveTo(o.size_);
      std::uninitialized_move(o.begin(), o.end(), p_);
      size_ = o.size_;
      o.clear();
    }
  }

  T* p_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t cap_ : 31 = 0;
  std::uint32_t room_ : 1 = 0;  // p_ is room in the owner's block
};

// A list's items, from the value arena like its node.
using ValueList = NodeVector<DataValuePtr>;

// A list; a map travels as a list of "map-entry" structures with the fields
// "key" and "value", marked with MarkAsMap.
class ListValue final : public DataValue {
 public:
  // User-provided, so that new ListValue() does not first zero the node.
  ListValue() noexcept {}
  ~ListValue() override;
  DataType Type() const override { return DataType::LIST; }
  void Add(DataValuePtr v) {
    if (IsSealed()) AbortSealedChange();
    list_.push_back(std::move(v));
  }
  void Reserve(std::size_t n) {
    if (IsSealed()) AbortSealedChange();
    list_.reserve(n);
  }
  // Gives back room beyond the items.
  void Shrink() {
    if (IsSealed()) AbortSealedChange();
    list_.shrink_to_fit();
  }
  const ValueList& List() const { return list_; }
  void MarkAsMap() {
    if (IsSealed()) AbortSealedChange();
    isMap_ = true;
  }
  bool IsMap() const { return isMap_; }

 private:
  friend ValuePtr<ListValue> NewListValueWithRoom(std::size_t n);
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
  using Storage = NodeVector<value_type>;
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
  void shrink_to_fit() { v_.shrink_to_fit(); }
  void clear() noexcept { v_.clear(); }
  // As insert_or_assign, the name made in place from the view; a name that
  // sorts after every field present (the order fields mostly come in) goes
  // last without a search.
  void put(std::string_view name, DataValuePtr value) {
    if (!AppendShort(name, value)) PutSlow(name, std::move(value));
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
  friend ValuePtr<class StructValue> NewStructValueWithRoom(std::size_t n);
  // Where name goes, and whether it is there already.
  std::pair<iterator, bool> Slot(std::string_view name);
  void PutSlow(std::string_view name, DataValuePtr value);
  // The usual field: a name that fits a string's own room and sorts after
  // every field present, with room for it. Calls nothing, so it needs no
  // frame; anything else is PutSlow's.
  bool AppendShort(std::string_view name, DataValuePtr& value) noexcept {
    if (name.size() > kShortName || v_.size() == v_.capacity() || (!v_.empty() && !Before(v_.back().first, name))) {
      return false;
    }
    auto& field =
        v_.emplace_back(std::piecewise_construct, std::forward_as_tuple(), std::forward_as_tuple(std::move(value)));
    // The count handed to the operation may be the grown capacity (as
    // libstdc++ 12 does), not the name's size.
    field.first.resize_and_overwrite(name.size(), [name](char* to, std::size_t) {
      detail::CopyText(to, name.data(), name.size());
      return name.size();
    });
    return true;
  }
  // A default string's own room in libstdc++ (libc++'s is larger); were it
  // smaller, such names would only cost an allocation.
  static constexpr std::size_t kShortName = 15;
  // a < b in byte order. Names are short and mostly differ early: a loop
  // costs less than a call to compare.
  static bool Before(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
  }

  Storage v_;
};

// A structure name held once for every value of a type, so that making a
// value of the type copies no text.
using SharedName = std::shared_ptr<const std::string>;

class StructValue : public DataValue {
 public:
  // Unnamed, as the clean form's structures; user-provided, so that new
  // StructValue() does not first zero the node.
  StructValue() noexcept {}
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
  void ReserveFields(std::size_t n) {
    if (IsSealed()) AbortSealedChange();
    fields_.reserve(n);
  }
  void ShrinkFields() {
    if (IsSealed()) AbortSealedChange();
    fields_.shrink_to_fit();
  }
  // As SetField, for a builder that holds the name as a view.
  void PutField(std::string_view name, DataValuePtr value) {
    if (IsSealed()) AbortSealedChange();
    fields_.put(name, std::move(value));
  }
  void SetStringField(std::string name, std::string_view text);
  // The text of a StringValue field, or a plain error for a missing field or
  // one of another kind.
  zelc::Result<std::string> StringField(std::string_view name) const;

 private:
  SharedName sharedName_;  // when set, the name
  std::string name_;
  friend ValuePtr<StructValue> NewStructValueWithRoom(std::size_t n);
  FieldTable fields_;
};

// An error value: a structure whose name is the error type's identifier
// ("com.tarvik.quarn.std.errors.not_found").
class ErrorValue final : public StructValue {
 public:
  using StructValue::StructValue;
  DataType Type() const override { return DataType::ERROR; }
};

using StructValuePtr = ValuePtr<StructValue>;
using ErrorValuePtr = ValuePtr<ErrorValue>;
using ListValuePtr = ValuePtr<ListValue>;
using OptionalValuePtr = ValuePtr<OptionalValue>;

inline ValuePtr<VoidValue> NewVoidValue() { return MakeValue<VoidValue>(); }
inline ValuePtr<IntegerValue> NewIntegerValue(std::int64_t v) { return MakeValue<IntegerValue>(v); }
inline ValuePtr<DoubleValue> NewDoubleValue(double v) { return MakeValue<DoubleValue>(v); }
inline ValuePtr<BooleanValue> NewBooleanValue(bool v) { return MakeValue<BooleanValue>(v); }
inline ValuePtr<BlobValue> NewBlobValue(Bytes v) { return MakeValue<BlobValue>(std::move(v)); }
inline ValuePtr<StringValue> NewStringValue(std::string_view v) {
  void* block = node_alloc::Allocate(sizeof(StringValue) + v.size());
  return AdoptValue(::new (block) StringValue(v));
}
inline ValuePtr<SecretValue> NewSecretValue(std::string v) { return MakeValue<SecretValue>(std::move(v)); }
inline OptionalValuePtr NewOptionalValue(DataValuePtr v = nullptr) { return MakeValue<OptionalValue>(std::move(v)); }
inline ListValuePtr NewListValue() { return MakeValue<ListValue>(); }
inline StructValuePtr NewStructValue() { return MakeValue<StructValue>(); }

// Room for more children than this in a node's block is not worth it.
inline constexpr std::size_t kMaxChildRoom = 256;

// A list (an unnamed structure) with room for n items (fields) in its own
// block, for a builder that knows about how many come; more still fit, in a
// block of their own. Room left over stays with the node (Shrink cuts it
// off, but its bytes go back only with the node).
inline ListValuePtr NewListValueWithRoom(std::size_t n) {
  if (n == 0 || n > kMaxChildRoom) return NewListValue();
  void* block = node_alloc::Allocate(sizeof(ListValue) + n * sizeof(DataValuePtr));
  auto* l = ::new (block) ListValue();
  l->list_.UseRoom(reinterpret_cast<DataValuePtr*>(l + 1), n);
  return AdoptValue(l);
}
inline StructValuePtr NewStructValueWithRoom(std::size_t n) {
  if (n == 0 || n > kMaxChildRoom) return NewStructValue();
  void* block = node_alloc::Allocate(sizeof(StructValue) + n * sizeof(FieldTable::value_type));
  auto* s = ::new (block) StructValue();
  s->fields_.v_.UseRoom(reinterpret_cast<FieldTable::value_type*>(s + 1), n);
  return AdoptValue(s);
}
inline StructValuePtr NewStructValue(std::string name, FieldTable fields = {}) {
  return MakeValue<StructValue>(std::move(name), std::move(fields));
}
inline ErrorValuePtr NewErrorValue(std::string name, FieldTable fields = {}) {
  return MakeValue<ErrorValue>(std::move(name), std::move(fields));
}
inline StructValuePtr NewStructValue(SharedName name, FieldTable fields = {}) {
  return MakeValue<StructValue>(std::move(name), std::move(fields));
}
inline ErrorValuePtr NewErrorValue(SharedName name, FieldTable fields = {}) {
  return MakeValue<ErrorValue>(std::move(name), std::move(fields));
}

// Structure names that structure validation treats specially.
inline constexpr std::string_view kMapEntry = "map-entry";
inline constexpr std::string_view kMapStruct = "map-struct";
inline constexpr std::string_view kOperationInput = "operation-input";

}  // namespace quarn::data

template <class T>
struct std::hash<quarn::data::ValuePtr<T>> {
  std::size_t operator()(const quarn::data::ValuePtr<T>& p) const noexcept { return std::hash<T*>()(p.get()); }
};
