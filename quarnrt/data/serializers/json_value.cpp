#include "quarnrt/data/serializers/json_value.h"

#include <algorithm>

namespace quarn::data::serializers {

JsonValue JsonValue::Bool(bool b) {
  JsonValue v;
  v.v_ = b;
  return v;
}

JsonValue JsonValue::Number(std::string text) {
  JsonValue v;
  v.v_ = NumberText{std::move(text)};
  return v;
}

JsonValue JsonValue::Integer(std::int64_t n) { return Number(std::to_string(n)); }

JsonValue JsonValue::String(std::string s) {
  JsonValue v;
  v.v_ = std::move(s);
  return v;
}

JsonValue JsonValue::MakeArray(Array items) {
  JsonValue v;
  v.v_ = std::move(items);
  return v;
}

JsonValue JsonValue::MakeObject() {
  JsonValue v;
  v.v_ = Object{};
  return v;
}

const std::string& JsonValue::Text() const {
  if (const auto* n = std::get_if<NumberText>(&v_)) return n->text;
  return std::get<std::string>(v_);
}

std::string& JsonValue::MutableText() {
  if (auto* n = std::get_if<NumberText>(&v_)) return n->text;
  return std::get<std::string>(v_);
}

namespace {
struct NameLess {
  bool operator()(const JsonMember& m, std::string_view n) const { return m.name < n; }
};
}  // namespace

const JsonValue* JsonValue::Find(std::string_view name) const {
  const auto* obj = std::get_if<Object>(&v_);
  if (obj == nullptr) return nullptr;
  auto it = std::lower_bound(obj->begin(), obj->end(), name, NameLess{});
  if (it == obj->end() || it->name != name) return nullptr;
  return &it->value;
}

JsonValue* JsonValue::Find(std::string_view name) {
  return const_cast<JsonValue*>(static_cast<const JsonValue*>(this)->Find(name));
}

void JsonValue::Set(std::string name, JsonValue value) {
  auto& obj = std::get<Object>(v_);
  auto it = std::lower_bound(obj.begin(), obj.end(), name, NameLess{});
  if (it != obj.end() && it->name == name) {
    it->value = std::move(value);
    return;
  }
  obj.insert(it, JsonMember{std::move(name), std::move(value)});
}

void JsonValue::Erase(std::string_view name) {
  auto& obj = std::get<Object>(v_);
  auto it = std::lower_bound(obj.begin(), obj.end(), name, NameLess{});
  if (it != obj.end() && it->name == name) obj.erase(it);
}

std::string_view JsonValue::KindName() const {
  static constexpr std::string_view kNames[] = {"null", "bool", "number", "string", "array", "object"};
  return kNames[v_.index()];
}

bool operator==(const JsonValue& a, const JsonValue& b) { return a.v_ == b.v_; }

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
