// Parsed JSON with numbers kept as their decimal text.
//
// The wire protocols read request and response bodies into JsonValue trees
// before any data value is built, so 64-bit integers and decimal fractions
// keep every digit the sender wrote. Object members are kept in ascending
// byte order of their names, one member per name (a repeated name keeps the
// later value), which is also the order every writer of the framework uses.
//
//   auto v = quarn::data::serializers::ParseJson(R"({"id": 12345678901234567890})");
//   if (v && v->IsObject()) v->Find("id")->Text();   // "12345678901234567890"
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace quarn::data::serializers {

struct JsonMember;

// The blocks of arrays and objects. While a JsonBlockArena is open on a
// thread, the blocks made there past its first few come from one arena
// (ParseJson opens one), so that the containers of a large parsed tree cost
// a bump each instead of a malloc and a free; any other block comes from
// the heap. A block can be released on any thread, and an arena's memory
// goes back once its last block is released.
namespace json_blocks {
void* Allocate(std::size_t bytes);
void Deallocate(void* p) noexcept;

template <class T>
struct Allocator {
  using value_type = T;
  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= 8, "blocks are 8-byte aligned");
    return static_cast<T*>(Allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { Deallocate(p); }
  template <class U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
};
}  // namespace json_blocks

// Opens a block arena on this thread, unless one is open already (then the
// outer one serves).
class JsonBlockArena {
 public:
  JsonBlockArena();
  ~JsonBlockArena();
  JsonBlockArena(const JsonBlockArena&) = delete;
  JsonBlockArena& operator=(const JsonBlockArena&) = delete;

 private:
  void* arena_;  // null when an outer arena serves
};

class JsonValue {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  using Array = std::vector<JsonValue, json_blocks::Allocator<JsonValue>>;
  using Object = std::vector<JsonMember, json_blocks::Allocator<JsonMember>>;  // sorted by name, names unique

  JsonValue() : none_(0) {}  // null
  static JsonValue Bool(bool b);
  // REQUIRES: text is a JSON number.
  static JsonValue Number(std::string text);
  static JsonValue Integer(std::int64_t n);
  static JsonValue String(std::string s);
  static JsonValue MakeArray(Array items = {});
  static JsonValue MakeObject();

  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;
  ~JsonValue() {
    if (kind_ != Kind::kNull && kind_ != Kind::kBool) Release();  // moved-out values end here
  }

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsNumber() const { return kind() == Kind::kNumber; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }

  // REQUIRES: IsBool().
  bool AsBool() const { return bool_; }
  // The text of a string, or the decimal text of a number; an empty text
  // for any other kind.
  const std::string& Text() const { return HoldsText() ? text_ : EmptyText(); }
  // The text to change. A value of another kind becomes an empty string.
  std::string& MutableText() {
    if (!HoldsText()) Become(Kind::kString);
    return text_;
  }
  // The items of an array; none for any other kind.
  const Array& Items() const { return kind_ == Kind::kArray ? items_ : EmptyItems(); }
  // The items to change. A value of another kind becomes an empty array.
  Array& Items() {
    if (kind_ != Kind::kArray) Become(Kind::kArray);
    return items_;
  }
  // The members of an object; none for any other kind.
  const Object& Members() const { return kind_ == Kind::kObject ? members_ : EmptyMembers(); }
  // The members to change. A value of another kind becomes an empty object.
  Object& Members() {
    if (kind_ != Kind::kObject) Become(Kind::kObject);
    return members_;
  }

  // The member's value, or nullptr (also for a value that is no object).
  const JsonValue* Find(std::string_view name) const;
  JsonValue* Find(std::string_view name);
  // Inserts or replaces a member. REQUIRES: IsObject().
  void Set(std::string name, JsonValue value);
  // Removes a member if present. REQUIRES: IsObject().
  void Erase(std::string_view name);

  // "null", "bool", "number", "string", "array", "object".
  std::string_view KindName() const;

  friend bool operator==(const JsonValue&, const JsonValue&);
  friend class JsonTreeBuilder;

 private:
  bool HoldsText() const { return kind_ == Kind::kString || kind_ == Kind::kNumber; }
  // Ends the member the kind holds and starts the one of k, empty.
  void Become(Kind k);
  void Destroy();
  void Release();  // ends what the value holds, deep trees without deep recursion
  // Moves from into this null value and leaves from null: for the tree
  // builder, which moves every parsed value into its place once.
  void MoveIntoNull(JsonValue& from) noexcept;
  bool IsFilledContainer() const {
    return (kind_ == Kind::kArray && !items_.empty()) || (kind_ == Kind::kObject && !members_.empty());
  }
  // Ends the containers under this one: down to a bounded depth by
  // recursion, below it by moving them to pending.
  void ReleaseChildren(int depth, std::vector<JsonValue>& pending);
  static const std::string& EmptyText();
  static const Array& EmptyItems();
  static const Object& EmptyMembers();

  // Only the member its kind needs, so that a parsed tree's values are 40
  // bytes rather than the 88 of three members side by side. (Not a variant:
  // the containers hold this type before it is complete, which a variant's
  // eager triviality checks do not allow on every compiler.)
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  union {
    std::string text_;  // kString, kNumber
    Array items_;       // kArray
    Object members_;    // kObject
    char none_;         // kNull, kBool
  };
};

struct JsonMember {
  std::string name;
  JsonValue value;
  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

inline void JsonValue::MoveIntoNull(JsonValue& from) noexcept {
  kind_ = from.kind_;
  bool_ = from.bool_;
  switch (kind_) {
    case Kind::kString:
    case Kind::kNumber:
      new (&text_) std::string(std::move(from.text_));
      from.text_.~basic_string();
      break;
    case Kind::kArray:
      new (&items_) Array(std::move(from.items_));
      from.items_.~Array();
      break;
    case Kind::kObject:
      new (&members_) Object(std::move(from.members_));
      from.members_.~Object();
      break;
    case Kind::kNull:
    case Kind::kBool:
      break;
  }
  from.kind_ = Kind::kNull;
  from.none_ = 0;
}

// Sorts members by name; of members with equal names the last one stays.
void NormalizeMembers(JsonValue::Object& members);

// A JSON-RPC identifier: absent, a text or a signed 64-bit integer.
using RpcId = std::variant<std::monostate, std::string, std::int64_t>;

}  // namespace quarn::data::serializers
