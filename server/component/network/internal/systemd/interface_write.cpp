#include <fmt/format.h>

#include "server/component/network/internal/systemd/systemd.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"

namespace zelc::component::network::internal::systemd {

using config::Address;
using pkg::logger::Level;

namespace {

bool IsLinkLocal4(const Address& a) { return a.Family == config::kInet && a.Address.IsLinkLocalUnicast(); }

Error Unsafe(std::string_view ifName, std::string_view what, std::string_view value) {
  return Error(ErrUnsafeValue, fmt::format("unsafe value for a systemd file: interface {} {} \"{}\"", ifName, what,
                                           value));
}

// Every text of a record that ends up in a file is checked before any file
// is touched.
Status CheckInterface(const Interface& i) {
  for (auto [what, v] : {std::pair{"MAC", &i.MAC}, {"BIA", &i.BIA}, {"IAID", &i.IAID}, {"DUIDType", &i.DUIDType},
                         {"DUIDRawData", &i.DUIDRawData}}) {
    if (!cfg::ValidValue(*v)) return Fail(Unsafe(i.Name, what, *v));
  }
  for (const auto& a : i.Address) {
    if (!cfg::ValidValue(a.Label)) return Fail(Unsafe(i.Name, "label", a.Label));
    if (!cfg::ValidValue(a.Scope)) return Fail(Unsafe(i.Name, "scope", a.Scope));
  }
  for (const auto& [k, v] : i.Systemd) {
    if (!cfg::ValidValue(v)) return Fail(Unsafe(i.Name, k, v));
  }
  return {};
}

Status CheckAddress(std::string_view ifName, const Address& a) {
  if (!cfg::ValidValue(a.Label)) return Fail(Unsafe(ifName, "label", a.Label));
  if (!cfg::ValidValue(a.Scope)) return Fail(Unsafe(ifName, "scope", a.Scope));
  return {};
}

std::string Texts(const std::vector<Address>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + list[i].AsStringWithPrefix();
  return out + "]";
}

void addAddressSection(const Context& ctx, cfg::File* f, const Address& a) {
  cfg::Section* s = f->AppendSection("Address");
  s->SetValue("Address", a.AsStringWithPrefix());
  if (!a.Label.empty()) s->SetValue("Label", a.Label);
  if (!a.Scope.empty()) s->SetValue("Scope", a.Scope);
  if (Version(ctx).first >= 240) s->SetValue("DuplicateAddressDetection", "none");
}

void setProperty(cfg::Section* s, std::string_view key, const Interface& i) {
  if (auto it = i.Systemd.find(s->Name + "." + std::string(key)); it != i.Systemd.end()) {
    s->SetValue(key, it->second);
  } else {
    s->RemoveValue(key);
  }
}

bool updateInterfaceLinkConfig(cfg::File* f, bool existed, const Interface& i) {
  std::string bia = i.BIA.empty() ? i.MAC : i.BIA;
  if (i.MAC == bia) {
    if (!existed) return false;
    if (cfg::Section* m = f->FindSection("Match")) m->RemoveValue("MACAddress");
    if (cfg::Section* l = f->FindSection("Link")) {
      l->RemoveValue("MACAddress");
      l->RemoveValue("NamePolicy");
    }
    f->RemoveSection("Match", [](const cfg::Section& s) { return s.Empty(); });
    f->RemoveSection("Link", [](const cfg::Section& s) { return s.Empty(); });
    return true;
  }
  f->CreateSection("Match")->SetValue("MACAddress", bia);
  cfg::Section* l = f->CreateSection("Link");
  l->SetValue("MACAddress", i.MAC);
  l->SetValue("NamePolicy", "kernel database");
  return true;
}

Status updateInterfaceLink(const Context& ctx, const Interface& i) {
  auto log = logger::WithCtxOpID(ctx);
  auto link = loadConfig(kLinkFilePattern, i.Name);
  if (!link) {
    log.Errorf("Failed to update {} .link file. An error occurred while trying to read the file: {}", i.Name,
               link.error().Text());
    return Fail(link.error());
  }
  if (!updateInterfaceLinkConfig(&link->file, link->existed, i)) return {};
  if (auto w = link->file.Write(); !w) {
    log.Errorf("Failed to update {} .link file. An error occurred while trying to write the file: {}", i.Name,
               w.error().Text());
    return w;
  }
  return {};
}

void updateInterfaceNetworkConfig(const Context& ctx, cfg::File* f, const Interface& i) {
  auto log = logger::WithCtxOpID(ctx);
  if (i.SetDisable) {
    f->CreateSection("Link")->SetValue("Unmanaged", "true");
    return;
  }
  bool mgmt = i.WelviSetNetWriter;
  bool dhcp4 = false, dhcp6 = false, ipv6 = false;
  for (const auto& a : i.Address) {
    if (a.Family == config::kInet && a.Type == config::kDHCP) dhcp4 = true;
    if (a.Family == config::kInet6 && a.Type == config::kDHCP) dhcp6 = true;
    if (a.Family == config::kInet6) ipv6 = true;
  }
  f->CreateSection("Match")->SetValue("Name", i.Name);
  cfg::Section* net = f->CreateSection("Network");
  for (auto k : {"Gateway", "Address", "DuplicateAddressDetection"}) net->RemoveValue(k);
  f->RemoveSection("Address");
  f->RemoveSection("Route");
  std::vector<std::string> gws;
  for (const auto& g : i.Gateway) gws.push_back(g.Address.String());
  if (!gws.empty()) {
    if (mgmt) {
      net->SetValues("Gateway", gws);
    } else {
      for (const auto& g : gws) f->AppendSection("Route")->SetValue("Gateway", g);
    }
  }
  std::vector<Address> labelled, unlabelled;
  for (const auto& a : i.Address) {
    if (a.Type != config::kStatic) continue;
    (a.Label.empty() ? unlabelled : labelled).push_back(a);
  }
  int version = Version(ctx).first;
  if (!unlabelled.empty()) {
    log.Infof("Adding unlabeled addresses: {}", logger::Truncated(Texts(unlabelled)));
    if (mgmt) {
      std::vector<std::string> values;
      for (const auto& a : unlabelled) {
        if (version > 239 && IsLinkLocal4(a)) {
          log.Infof("Disabling DAD for link-local address: {}", logger::Truncated(a.AsStringWithPrefix()));
          cfg::Section* s = f->AppendSection("Address");
          s->SetValue("Address", a.AsStringWithPrefix());
          s->SetValue("DuplicateAddressDetection", "none");
        }
        values.push_back(a.AsStringWithPrefix());
      }
      net->SetValues("Address", values);
    } else {
      for (const auto& a : unlabelled) {
        cfg::Section* s = f->AppendSection("Address");
        s->SetValue("Address", a.AsStringWithPrefix());
        if (version > 239 && IsLinkLocal4(a)) {
          log.Infof("Disabling DAD for link-local address: {}", logger::Truncated(a.AsStringWithPrefix()));
          s->SetValue("DuplicateAddressDetection", "none");
        }
      }
    }
  }
  if (!labelled.empty()) {
    log.Infof("Adding labeled addresses: {}", logger::Truncated(Texts(labelled)));
    for (const auto& a : labelled) addAddressSection(ctx, f, a);
  }
  if (ipv6) {
    net->RemoveValue("LinkLocalAddressing");
  } else {
    net->SetValue("LinkLocalAddressing", "no");
  }
  net->SetValue("DHCP", dhcp4 && dhcp6 ? "yes" : dhcp4 ? "ipv4" : dhcp6 ? "ipv6" : "no");
  net->RemoveValue("IPv6AcceptRouterAdvertisements");
  if (auto it = i.Systemd.find("Network.IPv6AcceptRA"); it != i.Systemd.end()) {
    net->SetValue(mgmt ? "IPv6AcceptRouterAdvertisements" : "IPv6AcceptRA", it->second);
  } else {
    net->RemoveValue("IPv6AcceptRA");
  }
  cfg::Section* dhcp = f->CreateSection("DHCP");
  if (dhcp6) {
    dhcp->SetValue("IAID", i.IAID);
    if (!mgmt) {
      net->SetValue("IPv6AcceptRA", "yes");
      net->SetValue("LinkLocalAddressing", "ipv6");
    }
  } else {
    dhcp->RemoveValue("IAID");
  }
  for (auto k : {"UseDomains", "UseDNS", "ClientIdentifier", "RouteMetric"}) setProperty(dhcp, k, i);
  f->RemoveSectionIfEmpty(dhcp);
  cfg::Section* link = f->CreateSection("Link");
  if (i.Managed) {
    link->RemoveValue("Unmanaged");
  } else {
    link->SetValue("Unmanaged", "true");
  }
  f->RemoveSectionIfEmpty(link);
}

Status updateInterfaceNetwork(const Context& ctx, const Interface& i) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Write {} systemd configuration", logger::Truncated(i.Name));
  auto net = loadConfig(kNetFilePattern, i.Name);
  if (!net) {
    log.Errorf("Failed to update {} .network file. An error occurred while trying to read the file: {}", i.Name,
               net.error().Text());
    return Fail(net.error());
  }
  if (!net->existed && !i.Managed) return {};
  updateInterfaceNetworkConfig(ctx, &net->file, i);
  if (auto w = net->file.Write(); !w) {
    log.Errorf("Failed to update {} .network file: {}",
               logger::Truncated(i.Name), logger::TruncatedError(w.error().Text()));
    return w;
  }
  auto text = util::file::ReadBytes(net->file.Path);
  if (!text) {
    log.Errorf("Failed to read {} .network file: {}",
               logger::Truncated(i.Name), logger::TruncatedError(text.error().Text()));
    return Fail(text.error());
  }
  logger::LogOutputAndError(log, Level::Info, *text, nullptr, fmt::format("Write {} systemd configuration completed", i.Name));
  return {};
}

Status updateSystemdNetworkdConf(const Context& ctx, const std::vector<Interface>& list) {
  auto log = logger::WithCtxOpID(ctx);
  std::string type, data;
  for (const auto& i : list) {
    if (!config::IsEthInterface(i.Name) || !i.Managed) continue;
    for (const auto& a : i.Address) {
      if (a.Family == config::kInet6 && a.Type == config::kDHCP) {
        type = i.DUIDType;
        data = i.DUIDRawData;
      }
    }
  }
  auto conf = loadConfig(kNetworkdConf, "");
  if (!conf) {
    log.Errorf("Failed to update systemd networkd.conf file. An error occurred while trying to read the file: {}",
               conf.error().Text());
    return Fail(conf.error());
  }
  if (!conf->existed && type.empty()) return {};
  cfg::Section* dhcp = conf->file.CreateSection("DHCP");
  if (!type.empty()) {
    dhcp->SetValue("DUIDType", type);
    dhcp->SetValue("DUIDRawData", data);
  } else {
    dhcp->RemoveValue("DUIDType");
    dhcp->RemoveValue("DUIDRawData");
  }
  conf->file.RemoveSectionIfEmpty(dhcp);
  if (auto w = conf->file.Write(); !w) {
    log.Errorf("Failed to update systemd network file. An error occurred while trying to write the file: {}",
               w.error().Text());
    return w;
  }
  return {};
}

}  // namespace

Status WriteConfig(const Context& ctx, const std::vector<Interface>& list) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Write systemd network configuration");
  auto fail = [&](Status s) {
    log.Error("Failed to update systemd network configuration");
    return s;
  };
  for (const auto& i : list) {
    if (!config::IsEthInterface(i.Name)) continue;
    if (auto s = CheckInterface(i); !s) {
      log.Errorf("{}", logger::TruncatedError(s.error().Text()));
      return fail(s);
    }
  }
  for (const auto& i : list) {
    if (!config::IsEthInterface(i.Name)) continue;
    if (auto s = updateInterfaceLink(ctx, i); !s) return fail(s);
    if (auto s = updateInterfaceNetwork(ctx, i); !s) return fail(s);
  }
  if (auto s = updateSystemdNetworkdConf(ctx, list); !s) return fail(s);
  log.Info("Systemd network configuration was successfully written");
  return {};
}

Status AddAddress(const Context& ctx, std::string_view ifName, const Address& addr) {
  auto log = logger::WithCtxOpID(ctx);
  if (auto s = CheckAddress(ifName, addr); !s) return s;
  auto net = loadConfig(kNetFilePattern, ifName);
  if (net && !net->existed) net = Fail(Error::FromErrno("open", net->file.Path, ENOENT));
  if (!net) {
    log.Errorf("Failed to amend {} .network file. An error occurred while trying to read the file: {}", ifName,
               net.error().Text());
    return Fail(net.error());
  }
  std::string text = addr.AsStringWithPrefix();
  for (const cfg::Section* s : net->file.Sections("Address")) {
    auto [label, ok] = s->Value("Label");
    if (!ok || label != addr.Label) continue;
    if (s->Value("Address").first == text) {
      log.Warnf("Address entry {} for interface {} already exists", logger::Truncated(text), logger::Truncated(ifName));
      return {};
    }
    log.Errorf("Address with label {} for interface {} already exists with different IP",
               logger::Truncated(addr.Label), logger::Truncated(ifName));
    return Fail(Error(ErrLabelDifferentIP));
  }
  addAddressSection(ctx, &net->file, addr);
  if (auto w = net->file.Write(); !w) {
    log.Errorf("Failed to update {} .network file: {}",
               logger::Truncated(ifName), logger::TruncatedError(w.error().Text()));
    return w;
  }
  return {};
}

Status RemoveAddress(const Context& ctx, std::string_view ifName, const Address& addr) {
  auto log = logger::WithCtxOpID(ctx);
  auto net = loadConfig(kNetFilePattern, ifName);
  if (net && !net->existed) net = Fail(Error::FromErrno("open", net->file.Path, ENOENT));
  if (!net) {
    log.Errorf("Failed to amend {} .network file. An error occurred while trying to read the file: {}", ifName,
               net.error().Text());
    return Fail(net.error());
  }
  std::string text = addr.AsStringWithPrefix();
  net->file.RemoveSection("Address", [&](const cfg::Section& s) { return s.Value("Address").first == text; });
  if (auto w = net->file.Write(); !w) {
    log.Errorf("Failed to update {} .network file: {}",
               logger::Truncated(ifName), logger::TruncatedError(w.error().Text()));
    return w;
  }
  return {};
}

}  // namespace zelc::component::network::internal::systemd
