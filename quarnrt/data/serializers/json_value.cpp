#include "quarnrt/data/serializers/json_value.h"

#include <algorithm>

namespace quarn::data::serializers {

JsonValue::JsonValue(const JsonValue&) = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
JsonValue::~JsonValue() = default;

JsonValue JsonValue::Bool(bool b) {
  JsonValue v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

JsonValue JsonValue::Number(std::string text) {
  JsonValue v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(text);
  return v;
}

JsonValue JsonValue::Integer(std::int64_t n) { return Number(std::to_string(n)); }

JsonValue JsonValue::String(std::string s) {
  JsonValue v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

JsonValue JsonValue::MakeArray(Array items) {
  JsonValue v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}

JsonValue JsonValue::MakeObject() {
  JsonValue v;
  v.kind_ = Kind::kObject;
  return v;
}

const std::string& JsonValue::Text() const { return text_; }
std::string& JsonValue::MutableText() { return text_; }

namespace {
struct NameLess {
  bool operator()(const JsonMember& m, std::string_view n) const { return m.name < n; }
};
}  // namespace

const JsonValue* JsonValue::Find(std::string_view name) const {
  if (kind_ != Kind::kObject) return nullptr;
  const Object* obj = &members_;
  auto it = std::lower_bound(obj->begin(), obj->end(), name, NameLess{});
  if (it == obj->end() || it->name != name) return nullptr;
  return &it->value;
}

JsonValue* JsonValue::Find(std::string_view name) {
  return const_cast<JsonValue*>(static_cast<const JsonValue*>(this)->Find(name));
}

void JsonValue::Set(std::string name, JsonValue value) {
  auto& obj = members_;
  auto it = std::lower_bound(obj.begin(), obj.end(), name, NameLess{});
  if (it != obj.end() && it->name == name) {
    it->value = std::move(value);
    return;
  }
  obj.insert(it, JsonMember{std::move(name), std::move(value)});
}

void JsonValue::Erase(std::string_view name) {
  auto& obj = members_;
  auto it = std::lower_bound(obj.begin(), obj.end(), name, NameLess{});
  if (it != obj.end() && it->name == name) obj.erase(it);
}

std::string_view JsonValue::KindName() const {
  static constexpr std::string_view kNames[] = {"null", "bool", "number", "string", "array", "object"};
  return kNames[static_cast<int>(kind_)];
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case JsonValue::Kind::kNull:
      return true;
    case JsonValue::Kind::kBool:
      return a.bool_ == b.bool_;
    case JsonValue::Kind::kNumber:
    case JsonValue::Kind::kString:
      return a.text_ == b.text_;
    case JsonValue::Kind::kArray:
      return a.items_ == b.items_;
    case JsonValue::Kind::kObject:
      return a.members_ == b.members_;
  }
  return false;
}

void NormalizeMembers(JsonValue::Object& members) {
  if (members.size() < 2) return;
  bool sorted = true;
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (!(members[i - 1].name < members[i].name)) {
      sorted = false;
      break;
    }
  }
  if (sorted) return;
  std::stable_sort(members.begin(), members.end(),
                   [](const JsonMember& a, const JsonMember& b) { return a.name < b.name; });
  // Keep the last of each run of equal names.
  std::size_t out = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.resize(out);
}

}  // namespace quarn::data::serializers
