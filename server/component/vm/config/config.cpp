#include "server/component/vm/config/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "kaltolib/zyvo25/json/json.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/appliance/pnid.h"
#include "server/util/crypto/crypto.h"
#include "server/util/crypto/sensitive_json.h"
#include "server/util/kaltovm/kaltovm.h"
#include "server/util/net/net.h"

namespace zelc::component::vm::config {

using json = nlohmann::json;

std::string Reference::String() const { return fmt::format("ref:[{}:{}]", UUID, Name.empty() ? "?" : Name); }

std::string String(const std::vector<ResourceAllocation>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + list[i].Type;
  return out + "]";
}

bool IsSensitiveProperty(std::string_view key) {
  std::string k(key);
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
  return k.find("password") != std::string::npos || k.find("passwd") != std::string::npos ||
         k.find("license") != std::string::npos;
}

namespace {

// Conversion hooks throw; the marshal functions below turn that into errors.
template <class F>
auto Guard(F&& f) -> Result<decltype(f())> {
  try {
    return f();
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

json RefJSON(const kalto::types::ManagedObjectReference& r) {
  json j{{"type", r.Type}, {"value", r.Value}};
  if (!r.ServerGUID.empty()) j["serverGuid"] = r.ServerGUID;
  return j;
}

kalto::types::ManagedObjectReference RefOf(const json& j) {
  kalto::types::ManagedObjectReference r;
  if (j.is_null()) return r;
  r.Type = j.value("type", "");
  r.Value = j.value("value", "");
  r.ServerGUID = j.value("serverGuid", "");
  return r;
}

}  // namespace

Result<std::string> MarshalReference(const Reference& r) {
  return Guard([&] {
    return json{{"uuid", r.UUID}, {"name", r.Name}, {"username", r.Username}, {"password", r.Password}}.dump();
  });
}

Result<Reference> UnmarshalReference(std::string_view text) {
  return Guard([&] {
    json j = json::parse(text);
    Reference r;
    r.UUID = j.value("uuid", "");
    r.Name = j.value("name", "");
    r.Username = j.value("username", "");
    if (j.contains("password")) r.Password = j["password"].get<util::crypto::Sensitive>();
    return r;
  });
}

Result<std::string> MarshalResourceAllocation(const ResourceAllocation& a) {
  return json{{"type", a.Type}, {"allocation", {{"reservation", a.Allocation.Reservation}}}}.dump();
}

Result<ResourceAllocation> UnmarshalResourceAllocation(std::string_view text) {
  return Guard([&] {
    json j = json::parse(text);
    ResourceAllocation a;
    a.Type = j.value("type", "");
    if (j.contains("allocation")) a.Allocation.Reservation = j["allocation"].value("reservation", int64_t{0});
    return a;
  });
}

Result<std::string> MarshalDeploy(const Deploy& d) {
  kalto::types::OvfCreateImportSpecParams p = d.ImportSpecParams;  // a copy: the record stays clear
  for (auto& kv : p.PropertyMapping) {
    if (!IsSensitiveProperty(kv.Key) || kv.Value.empty()) continue;
    auto enc = util::crypto::EncryptString(kv.Value);
    if (!enc) return Fail(enc.error());
    kv.Value = std::move(*enc);
  }
  std::string params;
  kalto::json::Encoder e(&params);
  e.SetEscapeHTML(false);
  if (auto st = e.Encode(p); !st) return Fail(st.error());
  return Guard([&] {
    json j;
    j["ovaPath"] = d.OvaPath;
    j["resourcePool"] = RefJSON(d.ResourcePool);
    j["datastore"] = RefJSON(d.Datastore);
    j["network"] = RefJSON(d.Network);
    j["folder"] = RefJSON(d.Folder);
    j["host"] = RefJSON(d.Host);
    j["importSpecParams"] = json::parse(params);
    return j.dump();
  });
}

Status UnmarshalDeploy(std::string_view text, Deploy* d) {
  auto st = Guard([&]() -> Status {
    json j = json::parse(text);
    Deploy out;
    out.OvaPath = j.value("ovaPath", "");
    out.ResourcePool = RefOf(j.value("resourcePool", json()));
    out.Datastore = RefOf(j.value("datastore", json()));
    out.Network = RefOf(j.value("network", json()));
    out.Folder = RefOf(j.value("folder", json()));
    out.Host = RefOf(j.value("host", json()));
    if (j.contains("importSpecParams") && !j["importSpecParams"].is_null()) {
      std::string sub = j["importSpecParams"].dump();
      kalto::json::Decoder dec(sub);
      if (auto s = dec.Decode(&out.ImportSpecParams); !s) return Fail(s.error());
    }
    *d = std::move(out);
    return Ok();
  });
  if (!st) return Fail(st.error());
  if (!*st) return *st;
  for (auto& kv : d->ImportSpecParams.PropertyMapping) {
    if (!IsSensitiveProperty(kv.Key) || kv.Value.empty()) continue;
    auto plain = util::crypto::DecryptString(kv.Value);
    if (!plain) return Fail(plain.error());
    kv.Value = std::move(*plain);
  }
  return Ok();
}

Connection CreateConnection(const Context& ctx, const upgrade::datamodels::Connection* endpoint,
                            const std::vector<network::config::Interface>& interfaces) {
  Connection c;
  c.Auth = "token";
  if (endpoint) {
    c.Host = endpoint->Hostname;
    c.Port = static_cast<int>(endpoint->HTTPSPort);
    c.Username = endpoint->Username;
    c.Password = util::crypto::Sensitive(endpoint->Password);
    c.Certificate = endpoint->Certificate;
    c.InsecureSkipVerify = !endpoint->SSLVerify;
    util::net::InterfaceAddresses addrs;
    for (const auto& iface : interfaces) {
      auto& list = addrs.emplace_back();
      for (const auto& a : iface.Address) list.push_back(a.AsString());
    }
    auto local = util::net::IsLocalAddressIn(ctx, addrs, endpoint->Hostname);
    c.Auth = (local && *local) ? "token" : "password";
  }
  if (c.Auth == "token") {
    c.Host = util::appliance::PNID();
    c.Port = serviceconfig::Get().KrPort;
  }
  return c;
}

const errorx::ErrorKind& ErrConnect() { return util::kaltoclient::ErrConnect(); }
const errorx::ErrorKind& ErrFind() { return util::kaltovm::ErrFind(); }
const errorx::ErrorKind& ErrNotFound() { return util::kaltovm::ErrNotFound(); }

}  // namespace zelc::component::vm::config
