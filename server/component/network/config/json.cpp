#include "server/component/network/config/json.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace zelc::component::network::config {

namespace {

using json = nlohmann::ordered_json;

constexpr int kMaxDepth = 16;

// Nesting is checked before the recursive parser sees the text.
Status CheckShape(std::string_view text) {
  if (text.size() > kMaxJSONBytes) return Fail(Error(fmt::format("network settings JSON too large: {} bytes", text.size())));
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return Fail(Error("network settings JSON nested too deeply"));
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return {};
}

Result<json> ParseText(std::string_view text) {
  if (auto s = CheckShape(text); !s) return Fail(s.error());
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Fail(Error("invalid network settings JSON"));
  return j;
}

Error FieldError(std::string_view key, std::string_view what) {
  return Error(fmt::format("network settings JSON: \"{}\": {}", key, what));
}

Status GetString(const json& o, const char* key, std::string* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(FieldError(key, "not a text"));
  *out = it->get<std::string>();
  return {};
}

Status GetBool(const json& o, const char* key, bool* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Fail(FieldError(key, "not a boolean"));
  *out = it->get<bool>();
  return {};
}

template <class T>
Status GetInt(const json& o, const char* key, T* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return Fail(FieldError(key, "out of range"));
    *out = static_cast<T>(v);
    return {};
  }
  if (it->is_number_integer()) {
    auto v = it->get<int64_t>();
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
      return Fail(FieldError(key, "out of range"));
    }
    *out = static_cast<T>(v);
    return {};
  }
  return Fail(FieldError(key, "not an integer"));
}

Status GetIP(const json& o, const char* key, IP* out) {
  std::string text;
  if (auto s = GetString(o, key, &text); !s) return s;
  if (text.empty()) {
    *out = IP();
    return {};
  }
  auto ip = IP::Parse(text);
  if (!ip) return Fail(FieldError(key, fmt::format("invalid IP address {}", text)));
  *out = *ip;
  return {};
}

Status GetMap(const json& o, const char* key, std::map<std::string, std::string>* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_object()) return Fail(FieldError(key, "not an object"));
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) return Fail(FieldError(key, "member not a text"));
    (*out)[k] = v.get<std::string>();
  }
  return {};
}

template <class T, class F>
Status GetList(const json& o, const char* key, std::vector<T>* out, F each) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail(FieldError(key, "not a list"));
  for (const auto& e : *it) {
    T v{};
    if (auto s = each(e, &v); !s) return s;
    out->push_back(std::move(v));
  }
  return {};
}

Status DecodeAddress(const json& o, Address* a) {
  if (!o.is_object()) return Fail(FieldError("address", "not an object"));
  if (auto s = GetString(o, "family", &a->Family); !s) return s;
  if (auto s = GetIP(o, "address", &a->Address); !s) return s;
  if (auto s = GetInt(o, "prefix", &a->Prefix); !s) return s;
  if (auto s = GetString(o, "type", &a->Type); !s) return s;
  if (auto s = GetString(o, "label", &a->Label); !s) return s;
  if (auto s = GetString(o, "scope", &a->Scope); !s) return s;
  return GetInt(o, "valid_life_time", &a->ValidLifeTime);
}

Status DecodeGateway(const json& o, Gateway* g) {
  if (!o.is_object()) return Fail(FieldError("gateway", "not an object"));
  if (auto s = GetString(o, "family", &g->Family); !s) return s;
  return GetIP(o, "address", &g->Address);
}

Status DecodeInterface(const json& o, Interface* i) {
  if (!o.is_object()) return Fail(Error("network settings JSON: interface is not an object"));
  if (auto s = GetBool(o, "managed", &i->Managed); !s) return s;
  for (auto [key, field] : {std::pair{"name", &i->Name}, {"state", &i->State}, {"mac", &i->MAC}, {"bia", &i->BIA},
                            {"duid_type", &i->DUIDType}, {"duid_raw_data", &i->DUIDRawData}, {"iaid", &i->IAID}}) {
    if (auto s = GetString(o, key, field); !s) return s;
  }
  if (auto s = GetList(o, "address", &i->Address, DecodeAddress); !s) return s;
  if (auto s = GetList(o, "gateway", &i->Gateway, DecodeGateway); !s) return s;
  if (auto s = GetMap(o, "sysctl", &i->SysCtl); !s) return s;
  return GetMap(o, "systemd", &i->Systemd);
}

json Encode(const Address& a) {
  json o = json::object();
  o["family"] = a.Family;
  o["address"] = a.Address.String();
  o["prefix"] = a.Prefix;
  o["type"] = a.Type;
  if (!a.Label.empty()) o["label"] = a.Label;
  if (!a.Scope.empty()) o["scope"] = a.Scope;
  o["valid_life_time"] = a.ValidLifeTime;
  return o;
}

json EncodeMap(const std::map<std::string, std::string>& m) {
  json o = json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

json Encode(const Interface& i) {
  json o = json::object();
  o["managed"] = i.Managed;
  o["name"] = i.Name;
  o["state"] = i.State;
  o["mac"] = i.MAC;
  o["bia"] = i.BIA;
  if (!i.DUIDType.empty()) o["duid_type"] = i.DUIDType;
  if (!i.DUIDRawData.empty()) o["duid_raw_data"] = i.DUIDRawData;
  if (!i.IAID.empty()) o["iaid"] = i.IAID;
  if (!i.Address.empty()) {
    json l = json::array();
    for (const auto& a : i.Address) l.push_back(Encode(a));
    o["address"] = std::move(l);
  }
  if (!i.Gateway.empty()) {
    json l = json::array();
    for (const auto& g : i.Gateway) {
      json e = json::object();
      e["family"] = g.Family;
      e["address"] = g.Address.String();
      l.push_back(std::move(e));
    }
    o["gateway"] = std::move(l);
  }
  if (!i.SysCtl.empty()) o["sysctl"] = EncodeMap(i.SysCtl);
  if (!i.Systemd.empty()) o["systemd"] = EncodeMap(i.Systemd);
  return o;
}

}  // namespace

std::string ToJSON(const std::vector<Interface>& list) {
  json l = json::array();
  for (const auto& i : list) l.push_back(Encode(i));
  return l.dump();
}

std::string ToJSON(const Interface& i) { return Encode(i).dump(); }

std::string ToJSON(const DNS& d) {
  json o = json::object();
  if (d.DNS) {
    json l = json::array();
    for (const auto& ip : *d.DNS) l.push_back(ip.String());
    o["dns"] = std::move(l);
  } else {
    o["dns"] = nullptr;
  }
  o["domains"] = d.Domains ? json(*d.Domains) : json(nullptr);
  return o.dump();
}

std::string ToJSON(const HostName& h) {
  json o = json::object();
  o["name"] = h.Name;
  if (!h.HostsFile.empty()) o["hosts_file"] = h.HostsFile;
  return o.dump();
}

Result<std::vector<Interface>> InterfacesFromJSON(std::string_view text) {
  auto j = ParseText(text);
  if (!j) return Fail(j.error());
  if (j->is_null()) return std::vector<Interface>{};
  if (!j->is_array()) return Fail(Error("network settings JSON: not a list of interfaces"));
  std::vector<Interface> out;
  for (const auto& e : *j) {
    Interface i;
    if (auto s = DecodeInterface(e, &i); !s) return Fail(s.error());
    out.push_back(std::move(i));
  }
  return out;
}

Result<Interface> InterfaceFromJSON(std::string_view text) {
  auto j = ParseText(text);
  if (!j) return Fail(j.error());
  Interface i;
  if (auto s = DecodeInterface(*j, &i); !s) return Fail(s.error());
  return i;
}

Result<DNS> DNSFromJSON(std::string_view text) {
  auto j = ParseText(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(Error("network settings JSON: DNS is not an object"));
  DNS d;
  if (auto it = j->find("dns"); it != j->end() && !it->is_null()) {
    std::vector<IP> ips;
    auto s = GetList(*j, "dns", &ips, [](const json& e, IP* ip) -> Status {
      if (!e.is_string()) return Fail(FieldError("dns", "member not a text"));
      auto p = IP::Parse(e.get<std::string>());
      if (!p) return Fail(FieldError("dns", "invalid IP address " + e.get<std::string>()));
      *ip = *p;
      return {};
    });
    if (!s) return Fail(s.error());
    d.DNS = std::move(ips);
  }
  if (auto it = j->find("domains"); it != j->end() && !it->is_null()) {
    std::vector<std::string> doms;
    auto s = GetList(*j, "domains", &doms, [](const json& e, std::string* v) -> Status {
      if (!e.is_string()) return Fail(FieldError("domains", "member not a text"));
      *v = e.get<std::string>();
      return {};
    });
    if (!s) return Fail(s.error());
    d.Domains = std::move(doms);
  }
  return d;
}

Result<HostName> HostNameFromJSON(std::string_view text) {
  auto j = ParseText(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(Error("network settings JSON: host name is not an object"));
  HostName h;
  if (auto s = GetString(*j, "name", &h.Name); !s) return Fail(s.error());
  auto s = GetList(*j, "hosts_file", &h.HostsFile, [](const json& e, std::string* v) -> Status {
    if (!e.is_string()) return Fail(FieldError("hosts_file", "member not a text"));
    *v = e.get<std::string>();
    return {};
  });
  if (!s) return Fail(s.error());
  return h;
}

}  // namespace zelc::component::network::config
