#include <fmt/format.h>

#include <cctype>
#include <charconv>

#include "server/component/network/internal/systemd/systemd.h"
#include "server/logger/logger.h"

namespace zelc::component::network::internal::systemd {

using config::Address;
using config::Gateway;

namespace {

std::string_view Trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string FormatFile(const cfg::File& f) { return "{" + f.Path + "}"; }

Result<std::vector<Address>> parseAddress(const cfg::File& f) {
  std::vector<Address> out;
  if (const cfg::Section* net = f.FindSection("Network")) {
    for (const auto& v : net->Values("Address")) {
      auto a = config::ParseCIDR(v);
      if (!a) return Fail(a.error());
      out.push_back(*a);
    }
  }
  for (const cfg::Section* s : const_cast<cfg::File&>(f).Sections("Address")) {
    auto [v, ok] = s->Value("Address");
    if (!ok) continue;
    auto a = config::ParseCIDR(v);
    if (!a) return Fail(a.error());
    a->Label = s->Value("Label").first;
    a->Scope = s->Value("Scope").first;
    out.push_back(*a);
  }
  return out;
}

Status AddGateways(const cfg::Section* s, std::vector<Gateway>* out) {
  if (s == nullptr) return {};
  for (const auto& v : s->Values("Gateway")) {
    if (v.empty()) continue;
    auto a = config::ParseCIDR(v);
    if (!a) return Fail(a.error());
    out->push_back({a->Family, a->Address});
  }
  return {};
}

Result<std::vector<Gateway>> parseGateway(const cfg::File& f) {
  std::vector<Gateway> out;
  if (auto s = AddGateways(f.FindSection("Network"), &out); !s) return Fail(s.error());
  if (auto s = AddGateways(f.FindSection("Route"), &out); !s) return Fail(s.error());
  return out;
}

Status updateAddrConfig(const std::vector<Address>& configured, Address* a) {
  for (const auto& c : configured) {
    if (c.Family != a->Family || !(c.Address == a->Address)) continue;
    if (c.Prefix != a->Prefix) {
      return Fail(Error(fmt::format("runtime/static IP configuration mismatch: [{}]/[{}]", a->AsStringWithPrefix(),
                                    c.AsStringWithPrefix())));
    }
    a->Type = std::string(config::kStatic);
    a->Label = c.Label;
    a->Scope = c.Scope;
    return {};
  }
  if (a->Type.empty()) a->Type = std::string(a->ValidLifeTime == config::kForever ? config::kStatic : config::kDHCP);
  return {};
}

Status updateDHCPv6Config(const Context& ctx, Interface* iface) {
  bool v6 = false;
  for (const auto& a : iface->Address) {
    if (a.Family == config::kInet6 && (a.Type == config::kDHCP || a.Type == config::kStatic)) v6 = true;
  }
  if (!v6) return {};
  auto out = networkctlStatus(ctx, iface->Name);
  if (!out) return Fail(out.error());
  std::string_view text = *out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view label = Trim(line.substr(0, colon));
    std::string_view rest = line.substr(colon + 1);
    if (label == "DUID" || label == "DHCP6 Client DUID" || label == "DHCPv6 Client DUID") {
      std::tie(iface->DUIDType, iface->DUIDRawData) = parseDUID(rest);
    } else if (label == "IAID" || label == "DHCP6 Client IAID" || label == "DHCPv6 Client IAID") {
      iface->IAID = parseIAID(ctx, rest);
    }
  }
  return {};
}

void getProperty(Interface* iface, const cfg::Section* s, std::string_view key,
                 std::initializer_list<std::string_view> older = {}) {
  if (s == nullptr) return;
  std::string name = s->Name + "." + std::string(key);
  for (auto o : older) {
    if (auto [v, ok] = s->Value(o); ok) iface->Systemd[name] = v;
  }
  if (auto [v, ok] = s->Value(key); ok) iface->Systemd[name] = v;
}

Status updateNetConfig(const Context& ctx, const cfg::File& net, Interface* iface) {
  auto log = logger::WithCtxOpID(ctx);
  auto addrs = parseAddress(net);
  if (!addrs) {
    log.Errorf("Failed to parse {} IP address: {}",
               logger::Truncated(iface->Name), logger::TruncatedError(addrs.error().Text()));
    return Fail(addrs.error());
  }
  auto gws = parseGateway(net);
  if (!gws) {
    log.Errorf("Failed to parse {} IP gateway: {}",
               logger::Truncated(iface->Name), logger::TruncatedError(gws.error().Text()));
    return Fail(gws.error());
  }
  for (auto& a : iface->Address) {
    if (auto s = updateAddrConfig(*addrs, &a); !s) {
      log.Errorf("Interface {} has IP address misconfiguration: {}",
                 logger::Truncated(iface->Name), logger::TruncatedError(s.error().Text()));
      return s;
    }
  }
  if (auto s = updateDHCPv6Config(ctx, iface); !s) {
    log.Errorf("Failed to get {} DHCP6 specific configuration: {}",
               logger::Truncated(iface->Name), logger::TruncatedError(s.error().Text()));
    return s;
  }
  iface->Gateway = std::move(*gws);
  iface->Systemd.clear();
  const cfg::Section* dhcp = net.FindSection("DHCP");
  for (auto k : {"UseDomains", "UseDNS", "ClientIdentifier", "RouteMetric"}) getProperty(iface, dhcp, k);
  const cfg::Section* network = net.FindSection("Network");
  getProperty(iface, network, "IPv6AcceptRA", {"IPv6AcceptRouterAdvertisements"});
  getProperty(iface, network, "DNS");
  getProperty(iface, network, "Domains");
  return {};
}

}  // namespace

bool parseBool(std::string_view text) {
  std::string t(text);
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t == "true" || t == "yes" || t == "on";
}

std::string parseIAID(const Context& ctx, std::string_view text) {
  std::string_view t = Trim(text);
  std::string_view s = t;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else if (p == 'b') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  // The number at the start of the text; a value beyond 64 bits is no number.
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p == s.data()) {
    logger::WithCtxOpID(ctx).Errorf("Failed to parse DHCP IAID value {}: {}", t,
                                    fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", t));
    return "";
  }
  if (neg && v != 0) return "-" + std::to_string(v);
  return std::to_string(v);
}

std::string parseDUIDType(std::string_view text) {
  if (text == "0001" || text == "DUID-LLT") return "link-layer-time";
  if (text == "0002" || text == "DUID-EN/Vendor") return "vendor";
  if (text == "0003" || text == "DUID-LL") return "link-layer";
  if (text == "0004" || text == "UUID") return "uuid";
  return "";
}

std::pair<std::string, std::string> parseDUID(std::string_view text) {
  std::string_view t = Trim(text);
  std::string_view type, data;
  if (size_t colon = t.find(':'); colon != std::string_view::npos) {
    type = t.substr(0, colon);
    data = t.substr(colon + 1);
    if (data.size() >= 4 && data.ends_with("0000")) data.remove_suffix(4);
  } else {
    type = t.substr(0, std::min<size_t>(4, t.size()));
    data = t.size() > 4 ? t.substr(4) : std::string_view();
  }
  // Whole pairs only; a trailing odd digit is dropped.
  std::string pairs;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    if (!pairs.empty()) pairs += ':';
    pairs += data.substr(i, 2);
  }
  return {parseDUIDType(type), pairs};
}

std::string getBIA(const Context& ctx, const cfg::File& link, std::string_view mac) {
  auto log = logger::WithCtxOpID(ctx);
  auto [linkMAC, hasLink] = cfg::ValueOf(link.FindSection("Link"), "MACAddress");
  auto [matchMAC, hasMatch] = cfg::ValueOf(link.FindSection("Match"), "MACAddress");
  if (linkMAC.empty()) {
    log.Infof("The systemd-networkd link file [{}] doesn't override MAC address, BIA is used for MAC address.",
              FormatFile(link));
    return "";
  }
  if (linkMAC == mac) {
    if (matchMAC.empty()) {
      log.Warnf(
          "The systemd-networkd link file [{}] overrides the interface burned-in hardware address "
          "(Link.MACAddress is set to [{}]), but it does not contain Match.MACAddress value. BIA can't be "
          "determined.",
          FormatFile(link), linkMAC);
    }
    return matchMAC;
  }
  log.Warnf(
      "The systemd-networkd link file [{}] contains Link.MACAddress [{}] that is different than the current MAC "
      "address [{}]. This could happen if the MAC address is changed manually, e.g. via execution of 'ip link set "
      "address' command. This also means that on reboot the assigned MAC address could be different, which could "
      "lead to various errors.",
      FormatFile(link), linkMAC, mac);
  return "";
}

Status amendConfig(const Context& ctx, Interface* iface) {
  auto log = logger::WithCtxOpID(ctx);
  auto link = loadConfig(kLinkFilePattern, iface->Name);
  if (!link) {
    log.Errorf("Failed to read {} .link file: {}",
               logger::Truncated(iface->Name), logger::TruncatedError(link.error().Text()));
    return Fail(link.error());
  }
  auto net = loadConfig(getLoadConfigNetFile(iface->Name), iface->Name);
  if (!net) {
    log.Errorf("Failed to read {} .network file: {}",
               logger::Truncated(iface->Name), logger::TruncatedError(net.error().Text()));
    return Fail(net.error());
  }
  iface->BIA = link->existed ? getBIA(ctx, link->file, iface->MAC) : "";
  std::string unmanaged = net->existed ? cfg::ValueOf(net->file.FindSection("Link"), "Unmanaged").first : "true";
  iface->Managed = !parseBool(unmanaged);
  if (!iface->Managed) return {};
  if (auto s = updateNetConfig(ctx, net->file, iface); !s) {
    log.Errorf("Failed to amend {} network configuration: {}",
               logger::Truncated(iface->Name), logger::TruncatedError(s.error().Text()));
    return s;
  }
  return {};
}

Status AmendConfig(const Context& ctx, std::vector<Interface>* list) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Amend network configuration with systemd configuration");
  for (auto& i : *list) {
    if (i.Name == "all") continue;
    if (auto s = amendConfig(ctx, &i); !s) return s;
  }
  log.Info("Network configuration amended with systemd configuration");
  return {};
}

}  // namespace zelc::component::network::internal::systemd
