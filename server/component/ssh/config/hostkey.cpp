#include "server/component/ssh/config/hostkey.h"

#include <nlohmann/json.hpp>

namespace zelc::component::ssh::config {

namespace {

using nlohmann::json;

json Lines(const std::vector<std::string>& v) {
  // A null list stays null, as peers write an absent list.
  if (v.empty()) return json(nullptr);
  return json(v);
}

json ToValue(const HostKey& k) {
  json j = json::object();
  j["name"] = k.Name;
  j["private_key"] = Lines(k.PrivateKey);
  j["public_key"] = Lines(k.PublicKey);
  return j;
}

Status LinesFrom(const json& j, const char* key, std::vector<std::string>* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Fail(std::string("host key: \"") + key + "\" is not a list");
  if (it->size() > kMaxKeyLines) return Fail(std::string("host key: \"") + key + "\" has too many lines");
  for (const auto& l : *it) {
    if (!l.is_string()) return Fail(std::string("host key: \"") + key + "\" holds a non-text line");
    out->push_back(l.get<std::string>());
  }
  return Ok();
}

Result<HostKey> FromValue(const json& j) {
  if (!j.is_object()) return Fail("host key: not an object");
  HostKey k;
  if (auto it = j.find("name"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("host key: \"name\" is not a text");
    k.Name = it->get<std::string>();
  }
  if (auto s = LinesFrom(j, "private_key", &k.PrivateKey); !s) return Fail(s.error());
  if (auto s = LinesFrom(j, "public_key", &k.PublicKey); !s) return Fail(s.error());
  return k;
}

Result<json> Parse(std::string_view text) {
  if (text.size() > kMaxJSONBytes) return Fail("host keys: JSON text too large");
  // The parser's own depth is bounded by the size; records are flat.
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Fail("host keys: invalid JSON");
  return j;
}

}  // namespace

std::string PublicKeyFileName(std::string_view keyPath) { return std::string(keyPath) + ".pub"; }

std::string ToJSON(const HostKey& k) { return ToValue(k).dump(); }

std::string ToJSON(const std::vector<HostKey>& keys) {
  json a = json::array();
  for (const auto& k : keys) a.push_back(ToValue(k));
  return a.dump();
}

Result<HostKey> HostKeyFromJSON(std::string_view text) {
  auto j = Parse(text);
  if (!j) return Fail(j.error());
  return FromValue(*j);
}

Result<std::vector<HostKey>> HostKeysFromJSON(std::string_view text) {
  auto j = Parse(text);
  if (!j) return Fail(j.error());
  std::vector<HostKey> out;
  if (j->is_null()) return out;
  if (!j->is_array()) return Fail("host keys: not a list");
  if (j->size() > kMaxKeys) return Fail("host keys: too many records");
  for (const auto& e : *j) {
    auto k = FromValue(e);
    if (!k) return Fail(k.error());
    out.push_back(std::move(*k));
  }
  return out;
}

}  // namespace zelc::component::ssh::config
