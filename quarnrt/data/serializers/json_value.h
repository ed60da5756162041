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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace quarn::data::serializers {

struct JsonMember;

class JsonValue {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  using Array = std::vector<JsonValue>;
  using Object = std::vector<JsonMember>;  // sorted by name, names unique

  JsonValue() = default;  // null
  static JsonValue Bool(bool b);
  // REQUIRES: text is a JSON number.
  static JsonValue Number(std::string text);
  static JsonValue Integer(std::int64_t n);
  static JsonValue String(std::string s);
  static JsonValue MakeArray(Array items = {});
  static JsonValue MakeObject();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsNumber() const { return kind() == Kind::kNumber; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }

  // REQUIRES: IsBool().
  bool AsBool() const { return std::get<bool>(v_); }
  // The text of a string, or the decimal text of a number.
  // REQUIRES: IsString() or IsNumber().
  const std::string& Text() const;
  std::string& MutableText();
  // REQUIRES: IsArray().
  const Array& Items() const { return std::get<Array>(v_); }
  Array& Items() { return std::get<Array>(v_); }
  // REQUIRES: IsObject().
  const Object& Members() const { return std::get<Object>(v_); }
  Object& Members() { return std::get<Object>(v_); }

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

 private:
  struct NumberText {
    std::string text;
    friend bool operator==(const NumberText&, const NumberText&) = default;
  };
  std::variant<std::monostate, bool, NumberText, std::string, Array, Object> v_;
};

struct JsonMember {
  std::string name;
  JsonValue value;
  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

// Sorts members by name; of members with equal names the last one stays.
void NormalizeMembers(JsonValue::Object& members);

// A JSON-RPC identifier: absent, a text or a signed 64-bit integer.
using RpcId = std::variant<std::monostate, std::string, std::int64_t>;

}  // namespace quarn::data::serializers
