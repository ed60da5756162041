#include "server/zor/internal/cfg/types.h"

#include <nlohmann/json.hpp>

#include "server/component/network/config/json.h"
#include "server/upgrade/datamodels/context_json.h"
#include "server/util/crypto/sensitive_json.h"

namespace zelc::zor::internal::cfg {

namespace {

using nlohmann::json;

// Members are optional on reading; a member of the wrong kind throws, as
// nlohmann's hooks must (the codec turns it into the "load" failure).
template <class T>
void Get(const json& j, const char* name, T& out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

void RequireObject(const json& j) {
  if (!j.is_object()) throw json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(), &j);
}

}  // namespace

void to_json(json& j, const Bytes& v) { j = v.Value; }
void from_json(const json& j, Bytes& v) {
  if (!j.is_number_unsigned()) {
    throw json::type_error::create(302, std::string("cannot unmarshal ") + j.type_name() + " into an unsigned 64-bit byte count", &j);
  }
  v.Value = j.get<std::uint64_t>();
}

void to_json(json& j, const FileSystem& v) {
  j = json{{"type", v.Type}, {"options", v.Options}, {"source", v.Source}, {"target", v.Target}};
}
void from_json(const json& j, FileSystem& v) {
  RequireObject(j);
  Get(j, "type", v.Type);
  Get(j, "options", v.Options);
  Get(j, "source", v.Source);
  Get(j, "target", v.Target);
}

void to_json(json& j, const Reference& v) {
  j = json{{"uuid", v.UUID}, {"value", v.Value}, {"name", v.Name}, {"username", v.Username}, {"password", v.Password}};
}
void from_json(const json& j, Reference& v) {
  RequireObject(j);
  Get(j, "uuid", v.UUID);
  Get(j, "value", v.Value);
  Get(j, "name", v.Name);
  Get(j, "username", v.Username);
  Get(j, "password", v.Password);
}

void to_json(json& j, const PgPassEntry& v) {
  j = json{{"hostname", v.Hostname}, {"port", v.Port}, {"database", v.Database}, {"user", v.User}, {"password", v.Password}};
}
void from_json(const json& j, PgPassEntry& v) {
  RequireObject(j);
  Get(j, "hostname", v.Hostname);
  Get(j, "port", v.Port);
  Get(j, "database", v.Database);
  Get(j, "user", v.User);
  Get(j, "password", v.Password);
}

void to_json(json& j, const DbConnection& v) {
  j = json{{"hostname", v.Hostname}, {"port", v.Port}, {"user", v.User}, {"password", v.Password}, {"certPath", v.CertPath}};
}
void from_json(const json& j, DbConnection& v) {
  RequireObject(j);
  Get(j, "hostname", v.Hostname);
  Get(j, "port", v.Port);
  Get(j, "user", v.User);
  Get(j, "password", v.Password);
  Get(j, "certPath", v.CertPath);
}

void to_json(json& j, const File& v) {
  j = json{{"path", v.Path}, {"localPath", v.LocalPath}, {"checksum", v.Checksum}, {"validationType", v.ValidationType}};
  j["remotePath"] = v.RemotePath ? json(*v.RemotePath) : json(nullptr);
  // The fields beyond the ones every file has only when set, so records
  // stored before them keep their form.
  if (!v.PackageName.empty()) j["packageName"] = v.PackageName;
  if (!v.ChecksumAlgorithm.empty()) j["checksumAlgorithm"] = v.ChecksumAlgorithm;
  if (v.Size != 0) j["size"] = v.Size;
  if (v.DownloadTimeout != 0) j["downloadTimeout"] = v.DownloadTimeout;
  if (v.SkipLocalCopy) j["skipLocalCopy"] = true;
}
void from_json(const json& j, File& v) {
  RequireObject(j);
  Get(j, "path", v.Path);
  Get(j, "localPath", v.LocalPath);
  if (auto it = j.find("remotePath"); it != j.end() && !it->is_null()) v.RemotePath = it->get<std::string>();
  Get(j, "checksum", v.Checksum);
  Get(j, "validationType", v.ValidationType);
  Get(j, "packageName", v.PackageName);
  Get(j, "checksumAlgorithm", v.ChecksumAlgorithm);
  Get(j, "size", v.Size);
  Get(j, "downloadTimeout", v.DownloadTimeout);
  Get(j, "skipLocalCopy", v.SkipLocalCopy);
}

void to_json(json& j, const Repository& v) {
  j = json{{"url", v.URL}, {"username", v.Username}, {"password", v.Password},
           {"insecureSkipVerify", v.InsecureSkipVerify}, {"certificate", v.Certificate}};
}
void from_json(const json& j, Repository& v) {
  RequireObject(j);
  Get(j, "url", v.URL);
  Get(j, "username", v.Username);
  Get(j, "password", v.Password);
  Get(j, "insecureSkipVerify", v.InsecureSkipVerify);
  Get(j, "certificate", v.Certificate);
}

}  // namespace zelc::zor::internal::cfg

namespace zelc::workflow::env {

Result<std::optional<std::string>> Codec<quarnapi::notifications::Notifications>::Encode(
    const quarnapi::notifications::Notifications& value) {
  return std::optional<std::string>(upgrade::datamodels::MarshalNotifications(value, false));
}

Result<std::optional<quarnapi::notifications::Notifications>> Codec<quarnapi::notifications::Notifications>::Decode(
    std::string_view text) {
  if (text.empty()) return std::optional<quarnapi::notifications::Notifications>();
  auto n = upgrade::datamodels::UnmarshalNotifications(text);
  if (!n) return Fail(n.error());
  return std::optional<quarnapi::notifications::Notifications>(std::move(*n));
}

}  // namespace zelc::workflow::env

namespace zelc::workflow::env {

namespace {

namespace netcfg = component::network::config;

// An address list travels inside an interface, whose JSON the network
// component defines: {"address": [...]}.
Result<std::string> AddressesToJSON(std::vector<netcfg::Address> list) {
  netcfg::Interface i;
  i.Address = std::move(list);
  nlohmann::json j = nlohmann::json::parse(netcfg::ToJSON(i), nullptr, false);
  auto it = j.find("address");
  if (j.is_discarded() || it == j.end()) return std::string("[]");
  return it->dump();
}

Result<std::vector<netcfg::Address>> AddressesFromJSON(std::string_view text) {
  auto i = netcfg::InterfaceFromJSON("{\"address\":" + std::string(text) + "}");
  if (!i) return Fail(i.error());
  return std::move(i->Address);
}

template <class T>
Result<std::optional<T>> Some(Result<T> r) {
  if (!r) return Fail(r.error());
  return std::optional<T>(std::move(*r));
}

Result<std::optional<std::string>> Text(Result<std::string> r) {
  if (!r) return Fail(r.error());
  return std::optional<std::string>(std::move(*r));
}

}  // namespace

Result<std::optional<std::string>> Codec<netcfg::Address>::Encode(const netcfg::Address& v) {
  auto list = AddressesToJSON({v});
  if (!list) return Fail(list.error());
  nlohmann::json j = nlohmann::json::parse(*list, nullptr, false);
  if (j.is_discarded() || !j.is_array() || j.size() != 1) return Fail("network address JSON: unexpected form");
  return std::optional<std::string>(j[0].dump());
}
Result<std::optional<netcfg::Address>> Codec<netcfg::Address>::Decode(std::string_view text) {
  if (text.empty()) return std::optional<netcfg::Address>();
  auto l = AddressesFromJSON("[" + std::string(text) + "]");
  if (!l) return Fail(l.error());
  if (l->size() != 1) return Fail("network address JSON: not one address");
  return std::optional<netcfg::Address>(std::move(l->front()));
}

Result<std::optional<std::string>> Codec<std::vector<netcfg::Address>>::Encode(const std::vector<netcfg::Address>& v) {
  return Text(AddressesToJSON(v));
}
Result<std::optional<std::vector<netcfg::Address>>> Codec<std::vector<netcfg::Address>>::Decode(std::string_view text) {
  if (text.empty()) return std::optional<std::vector<netcfg::Address>>();
  return Some(AddressesFromJSON(text));
}

Result<std::optional<std::string>> Codec<std::vector<netcfg::Interface>>::Encode(const std::vector<netcfg::Interface>& v) {
  return std::optional<std::string>(netcfg::ToJSON(v));
}
Result<std::optional<std::vector<netcfg::Interface>>> Codec<std::vector<netcfg::Interface>>::Decode(std::string_view text) {
  if (text.empty()) return std::optional<std::vector<netcfg::Interface>>();
  return Some(netcfg::InterfacesFromJSON(text));
}

Result<std::optional<std::string>> Codec<netcfg::DNS>::Encode(const netcfg::DNS& v) {
  return std::optional<std::string>(netcfg::ToJSON(v));
}
Result<std::optional<netcfg::DNS>> Codec<netcfg::DNS>::Decode(std::string_view text) {
  if (text.empty()) return std::optional<netcfg::DNS>();
  return Some(netcfg::DNSFromJSON(text));
}

Result<std::optional<std::string>> Codec<netcfg::HostName>::Encode(const netcfg::HostName& v) {
  return std::optional<std::string>(netcfg::ToJSON(v));
}
Result<std::optional<netcfg::HostName>> Codec<netcfg::HostName>::Decode(std::string_view text) {
  if (text.empty()) return std::optional<netcfg::HostName>();
  return Some(netcfg::HostNameFromJSON(text));
}

}  // namespace zelc::workflow::env
