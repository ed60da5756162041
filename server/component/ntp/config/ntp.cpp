#include "server/component/ntp/config/ntp.h"

#include <nlohmann/json.hpp>

#include "base/gotext.h"

namespace zelc::component::ntp::config {

using nlohmann::json;

std::string Describe(const NTP& n) {
  return std::string("{Enabled:") + (n.Enabled ? "true" : "false") + " Servers:" + FormatList(n.Servers) +
         " HostSyncEnabled:" + (n.HostSyncEnabled ? "true" : "false") + "}";
}

std::string ToJSON(const NTP& n) {
  json j = json::object();
  j["enabled"] = n.Enabled;
  // An empty list is null, as peers write an absent list.
  j["servers"] = n.Servers.empty() ? json(nullptr) : json(n.Servers);
  j["host_sync_enabled"] = n.HostSyncEnabled;
  return j.dump();
}

namespace {
Status Bool(const json& j, const char* key, bool* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_boolean()) return Fail(std::string("ntp config: \"") + key + "\" is not a boolean");
  *out = it->get<bool>();
  return Ok();
}
}  // namespace

Result<NTP> FromJSON(std::string_view text) {
  if (text.size() > kMaxJSONBytes) return Fail("ntp config: too large");
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail("ntp config: invalid JSON");
  if (!j.is_object()) return Fail("ntp config: not an object");
  NTP n;
  if (auto s = Bool(j, "enabled", &n.Enabled); !s) return Fail(s.error());
  if (auto s = Bool(j, "host_sync_enabled", &n.HostSyncEnabled); !s) return Fail(s.error());
  if (auto it = j.find("servers"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("ntp config: \"servers\" is not a list");
    if (it->size() > kMaxServers) return Fail("ntp config: too many servers");
    for (const auto& s : *it) {
      if (!s.is_string()) return Fail("ntp config: a server is not a text");
      n.Servers.push_back(s.get<std::string>());
    }
  }
  return n;
}

}  // namespace zelc::component::ntp::config
