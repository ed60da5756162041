#include "server/component/service/config/service.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace zelc::component::service::config {

namespace {

using nlohmann::json;

const char* TypeWord(Type t) {
  switch (t) {
    case Type::kKMon:
      return "kmon";
    case Type::kSystemd:
      return "systemd";
    case Type::kOS:
      return "os";
    default:
      return "?";
  }
}

const char* StartWord(std::string_view st) {
  if (st == kAutomatic) return "auto";
  if (st == kManual) return "manual";
  if (st == kDisabled) return "disabled";
  return "?";
}

json ToValue(const Service& s) {
  json j = json::object();
  j["Name"] = s.Name;
  j["Type"] = static_cast<int>(s.Type);
  j["Running"] = s.Running;
  j["StartType"] = s.StartType;
  j["DefaultStartType"] = s.DefaultStartType;
  return j;
}

Status Text(const json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(std::string("service: \"") + key + "\" is not a text");
  *out = it->get<std::string>();
  return Ok();
}

Result<Service> FromValue(const json& j) {
  if (!j.is_object()) return Fail("service: not an object");
  Service s;
  if (auto st = Text(j, "Name", &s.Name); !st) return Fail(st.error());
  if (auto it = j.find("Type"); it != j.end() && !it->is_null()) {
    // A signed 8-bit number, as the peer writes it.
    if (!it->is_number_integer()) return Fail("service: \"Type\" is not an integer");
    const auto v = it->get<int64_t>();
    if (v < std::numeric_limits<int8_t>::min() || v > std::numeric_limits<int8_t>::max()) {
      return Fail("service: \"Type\" is out of range");
    }
    s.Type = static_cast<Type>(v);
  }
  if (auto it = j.find("Running"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail("service: \"Running\" is not a boolean");
    s.Running = it->get<bool>();
  }
  if (auto st = Text(j, "StartType", &s.StartType); !st) return Fail(st.error());
  if (auto st = Text(j, "DefaultStartType", &s.DefaultStartType); !st) return Fail(st.error());
  return s;
}

Result<json> Parse(std::string_view text) {
  if (text.size() > kMaxJSONBytes) return Fail("services: JSON text too large");
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Fail("services: invalid JSON");
  return j;
}

}  // namespace

std::string String(const Service& s) {
  return s.Name + "(" + TypeWord(s.Type) + "," + (s.Running ? "running" : "stopped") + "," +
         StartWord(s.StartType) + ",default:" + StartWord(s.DefaultStartType) + ")";
}

std::string Format(const std::vector<Service>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += String(list[i]);
  }
  return out;
}

std::string Names(const std::vector<Service>& list, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += sep;
    out += list[i].Name;
  }
  return out;
}

Status CheckName(std::string_view name) {
  if (name.empty()) return Fail("invalid service name: empty");
  if (name.front() == '-') return Fail("invalid service name \"" + std::string(name) + "\"");
  return Ok();
}

Status CheckNames(const std::vector<Service>& list) {
  for (const auto& s : list) {
    if (auto st = CheckName(s.Name); !st) return st;
  }
  return Ok();
}

std::string ToJSON(const Service& s) { return ToValue(s).dump(); }

std::string ToJSON(const std::vector<Service>& list) {
  // An empty list is null, as peers write an absent list.
  if (list.empty()) return "null";
  json j = json::array();
  for (const auto& s : list) j.push_back(ToValue(s));
  return j.dump();
}

Result<Service> FromJSON(std::string_view text) {
  auto j = Parse(text);
  if (!j) return Fail(j.error());
  return FromValue(*j);
}

Result<std::vector<Service>> ListFromJSON(std::string_view text) {
  auto j = Parse(text);
  if (!j) return Fail(j.error());
  std::vector<Service> out;
  if (j->is_null()) return out;
  if (!j->is_array()) return Fail("services: not a list");
  if (j->size() > kMaxServices) return Fail("services: too many entries");
  for (const auto& v : *j) {
    auto s = FromValue(v);
    if (!s) return Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace zelc::component::service::config
