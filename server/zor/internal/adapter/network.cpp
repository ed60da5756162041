// The network adapter: interfaces, DNS, host name, the lock flag, the
// neighbour announcements, the target's planned address and single address
// moves.
#include "server/component/network/network.h"

#include <fmt/format.h>

#include <charconv>

#include "server/logger/logger.h"
#include "server/workflow/engine/env_access.h"
#include "server/zor/internal/adapter/steps.h"

namespace zelc::zor::internal::adapter {

namespace {

namespace net = component::network;
using steps::Done;
using steps::Failed;
using steps::kZR;
using steps::Localized;

constexpr std::string_view kMsg = "korvane.deployment.migration_upgrade.";

std::string Triple(const cfg::Address& a) { return fmt::format("{}:{}:{}", a.Family, a.Type, a.AsStringWithPrefix()); }

// The stored interface list of the peer as the selection keeps it. "first"
// needs the common entry and the first Ethernet interface.
Result<std::vector<cfg::Interface>> prepareInterfaces(const Context& ctx, const std::string& peer,
                                                      const std::string& selection, bool legacy) {
  auto list = cfg::NetInterfaces.For(peer).Load(ctx);
  if (!list) return Fail(list.error());
  if (selection == "first") {
    if (list->size() < 2) {
      return Fail(fmt::format("the interface list of {} holds {} entries, not the two that \"first\" keeps", peer,
                              list->size()));
    }
    list->resize(2);
  } else if (selection == "disable") {
    for (auto& i : *list) i.Managed = false;
  }
  for (auto& i : *list) i.WelviSetNetWriter = legacy;
  return list;
}

struct netImpl final : Network {
  // A step over the peer's selected interfaces.
  static Step interfaces(const char* method, std::string peer, std::string selection, bool legacy, bool restore) {
    return NewStep(kPrefix, method, {peer, selection}, [=](const Context& ctx) -> steps::ExecResult {
      auto list = prepareInterfaces(ctx, peer, selection, legacy);
      if (!list) {
        logger::WithCtxOpID(ctx).Errorf("{}{}: {}",
                                        logger::Truncated(kPrefix), logger::Truncated(method),
                                        logger::TruncatedError(list.error().Text()));
        return Failed(BareError());
      }
      auto s = restore ? net::RestoreInterfaces(ctx, *list) : net::SetInterfaces(ctx, *list);
      return s ? Done() : Failed(BareError());
    });
  }

  Step GetInterfaces(std::string peer) const override {
    return NewStep(kPrefix, "GetInterfaces", {peer}, [peer](const Context& ctx) -> steps::ExecResult {
      auto list = net::GetInterfaces(ctx);
      if (!list) return Failed(BareError());
      if (auto s = cfg::NetInterfaces.For(peer).Store(ctx, *list); !s) return Failed(s.error());
      return Done();
    });
  }
  Step SetInterfaces(std::string peer, std::string selection) const override {
    return interfaces("SetInterfaces", std::move(peer), std::move(selection), false, false);
  }
  Step SetInterfacesLegacy(std::string peer, std::string selection) const override {
    return interfaces("SetInterfacesLegacy", std::move(peer), std::move(selection), true, false);
  }
  Step RestoreInterfaces(std::string peer, std::string selection) const override {
    return interfaces("RestoreInterfaces", std::move(peer), std::move(selection), false, true);
  }
  Step RestoreInterfacesLegacy(std::string peer, std::string selection) const override {
    return interfaces("RestoreInterfacesLegacy", std::move(peer), std::move(selection), true, true);
  }
  Step ShutdownInterfaces() const override {
    return NewStep(kPrefix, "ShutdownInterfaces", {}, [](const Context& ctx) -> steps::ExecResult {
      return net::ShutdownInterfaces(ctx) ? Done() : Failed(BareError());
    });
  }

  Step GetDNS(std::string peer) const override {
    return NewStep(kPrefix, "GetDNS", {peer}, [peer](const Context& ctx) -> steps::ExecResult {
      auto list = cfg::NetInterfaces.For(peer).Load(ctx);
      if (!list) return Failed(list.error());
      auto dns = net::GetDNS(ctx, *list);
      if (!dns) return Failed(BareError());
      cfg::DNS rec;
      rec.DNS = dns->dns;
      rec.Domains = dns->domains;
      if (auto s = cfg::NetDNS.For(peer).Store(ctx, rec); !s) return Failed(s.error());
      return Done();
    });
  }
  Step SetDNS(std::string peer, bool keep) const override {
    return NewStep(kPrefix, "SetDNS", {peer, steps::Flag(keep)}, [peer, keep](const Context& ctx) -> steps::ExecResult {
      auto rec = cfg::NetDNS.For(peer).Load(ctx);
      if (!rec) return Failed(rec.error());
      auto s = net::SetDNS(ctx, rec->DNS.value_or(std::vector<net::IP>{}),
                           rec->Domains.value_or(std::vector<std::string>{}), keep);
      return s ? Done() : Failed(BareError());
    });
  }
  Step GetHostName(std::string peer) const override {
    return NewStep(kPrefix, "GetHostName", {peer}, [peer](const Context& ctx) -> steps::ExecResult {
      auto h = net::GetHostName(ctx);
      if (!h) return Failed(BareError());
      cfg::HostName rec{h->name, h->hostsFile};
      if (auto s = cfg::NetHostName.For(peer).Store(ctx, rec); !s) return Failed(s.error());
      return Done();
    });
  }
  Step SetHostName(std::string peer) const override {
    return NewStep(kPrefix, "SetHostName", {peer}, [peer](const Context& ctx) -> steps::ExecResult {
      auto rec = cfg::NetHostName.For(peer).Load(ctx);
      if (!rec) return Failed(rec.error());
      return net::SetHostName(ctx, rec->Name, rec->HostsFile) ? Done() : Failed(BareError());
    });
  }
  Step MigrateDNSConfiguration() const override {
    return NewStep(kPrefix, "MigrateDNSConfiguration", {}, [](const Context& ctx) -> steps::ExecResult {
      if (net::MigrateDNSConfiguration(ctx)) return Done();
      return Failed(Localized("korvane.deployment.migration_upgrade.dns.vardel5_fix",
                              "korvane.deployment.migration_upgrade.dns.vardel5_fix.resolution"));
    });
  }
  Step LockConfiguration() const override {
    return NewStep(kPrefix, "LockConfiguration", {}, [](const Context& ctx) -> steps::ExecResult {
      if (net::LockConfiguration(ctx)) return Done();
      return Failed(Localized("korvane.deployment.migration_upgrade.network_lock_file.create_failed", kZR));
    });
  }
  Step UnlockConfiguration() const override {
    return NewStep(kPrefix, "UnlockConfiguration", {}, [](const Context& ctx) -> steps::ExecResult {
      if (net::UnlockConfiguration(ctx)) return Done();
      return Failed(Localized("korvane.deployment.migration_upgrade.network_lock_file.remove_failed", kZR));
    });
  }
  Step InitializeNetworkWriterStyle() const override {
    return NewStep(kPrefix, "InitializeNetworkWriterStyle", {}, [](const Context& ctx) -> steps::ExecResult {
      if (auto s = cfg::NetSourceWelviNetConfigStyle.Store(ctx, std::string("yes")); !s) return Failed(s.error());
      return Done();
    });
  }
  Step Notify(std::shared_ptr<net::NotifyNeighbours> n, std::string selection) const override {
    return NewStep(kPrefix, "Notify", {n->ID(), selection}, [n, selection](const Context& ctx) -> steps::ExecResult {
      auto list = prepareInterfaces(ctx, n->ID(), selection, false);
      // An announcement is a courtesy to the neighbours: it never fails.
      if (!list) {
        logger::WithCtxOpID(ctx).Warnf("Nothing to announce for {}: {}",
                                       logger::Truncated(n->ID()), logger::TruncatedError(list.error().Text()));
        return Done();
      }
      n->Notify(ctx, *list);
      return Done();
    });
  }
  Step NotifyStop(std::shared_ptr<net::NotifyNeighbours> n) const override {
    return NewStep(kPrefix, "NotifyStop", {n->ID()}, [n](const Context&) -> steps::ExecResult {
      n->Stop();
      return Done();
    });
  }

  // Target address planning and address moves.

  Step SetUpgradeSpec(Provider ucp) const override {
    return steps::Supporting(NewStep(kPrefix, "SetUpgradeSpec", {}, [ucp](const Context& ctx) -> steps::ExecResult {
      const auto ni = ucp->Get().UpgradeParameters.Deployment.NetworkInfo;
      cfg::Address a;
      if (ni.AutoTargetNetwork) {
        a.Family = net::config::kInet;
      } else if (ni.Mode == "DHCP") {
        a.Family = ni.IPFamily == "IPv4"   ? std::string(net::config::kInet)
                   : ni.IPFamily == "IPv6" ? std::string(net::config::kInet6)
                                           : std::string();
        a.Type = net::config::kDHCP;
      } else if (ni.Mode == "STATIC") {
        if (auto parsed = net::config::ParseCIDR(ni.IPAddress)) a = *parsed;
        int prefix = 0;
        const char* end = ni.IPPrefix.data() + ni.IPPrefix.size();
        auto [p, ec] = std::from_chars(ni.IPPrefix.data(), end, prefix);
        a.Prefix = (ec == std::errc() && p == end) ? prefix : 0;
        a.Type = net::config::kStatic;
      }
      const std::string linkLocal = steps::YesNo(ni.AutoTargetNetwork);
      if (auto s = cfg::ParamLinkLocal.Store(ctx, linkLocal); !s) return Failed(s.error());
      if (auto s = cfg::NetAddress.For("target").Store(ctx, a); !s) return Failed(s.error());
      return Done(fmt::format("{}={}, address(target)={}", cfg::ParamLinkLocal.String(), linkLocal, Triple(a)));
    }));
  }
  Step SelectLinkLocalAddresses() const override {
    return NewStep(kPrefix, "SelectLinkLocalAddresses", {}, [](const Context& ctx) -> steps::ExecResult {
      auto failed = [] {
        return Failed(Localized("korvane.deployment.migration_upgrade.link_local.select_addresses_error",
                                "korvane.deployment.migration_upgrade.link_local.select_addresses_resolution"));
      };
      auto got = net::SelectLinkLocalAddresses(ctx, 2);
      if (!got) return failed();
      if (got->size() != 2) {
        logger::WithCtxOpID(ctx).Errorf("Link-local selection returned {} addresses, not 2", got->size());
        return failed();
      }
      if (auto s = cfg::NetAddress.For("source").Store(ctx, (*got)[0]); !s) return Failed(s.error());
      if (auto s = cfg::NetAddress.For("target").Store(ctx, (*got)[1]); !s) return Failed(s.error());
      return Done(fmt::format("source={}, target={}", Triple((*got)[0]), Triple((*got)[1])));
    });
  }
  Step UpdateNetworkInfo(Provider ucp) const override {
    return NewStep(kPrefix, "UpdateNetworkInfo", {}, [ucp](const Context& ctx) -> steps::ExecResult {
      auto a = cfg::NetAddress.For("target").Load(ctx);
      if (!a) return Failed(a.error());
      auto params = ucp->Get().UpgradeParameters;
      auto& ni = params.Deployment.NetworkInfo;
      ni = {};
      ni.AutoTargetNetwork = true;
      ni.IPFamily = "IPv4";
      ni.Mode = "STATIC";
      ni.IPAddress = a->AsString();
      ni.IPPrefix = std::to_string(a->Prefix);
      ni.IPGateway = a->AsString();
      if (auto s = ucp->UpdateUpgradeParameters(ctx, params); !s) {
        logger::WithCtxOpID(ctx).Errorf("Failed to update the target network settings: {}",
                                        logger::TruncatedError(s.error().Text()));
        return Failed(GeneralError());
      }
      return Done();
    });
  }
  Step UpdateAddress() const override {
    return NewStep(kPrefix, "UpdateAddress", {}, [](const Context& ctx) -> steps::ExecResult {
      auto list = cfg::NetInterfaces.For("source").Load(ctx);
      if (!list) return Failed(list.error());
      auto target = cfg::NetAddress.For("target").Load(ctx);
      if (!target) return Failed(target.error());
      const std::string notFound = "can't find source address for target " + target->AsStringWithPrefix();
      if (list->size() < 2) return Failed(Error(notFound + ": the source lists no Ethernet interface"));
      std::string text = (*list)[1].GetSourceAddress(target->AsString());
      if (text.empty()) return Failed(Error(notFound));
      auto src = net::config::ParseCIDR(text);
      if (!src) return Failed(Error(notFound));
      if (auto s = cfg::NetAddress.For("source").Store(ctx, *src); !s) return Failed(s.error());
      return Done(fmt::format("source={}, target={}", Triple(*src), Triple(*target)));
    });
  }
  Step AddAddress(std::string peer, std::string iface, std::string label) const override {
    return NewStep(kPrefix, "AddAddress", {peer, iface, label}, [=](const Context& ctx) -> steps::ExecResult {
      auto a = cfg::NetAddress.For(peer).Load(ctx);
      if (!a) return Failed(a.error());
      if (net::AddAddress(ctx, iface, label, *a)) return Done();
      return Failed(Localized("korvane.deployment.migration_upgrade.link_local.add_address_error", kZR));
    });
  }
  Step RemoveAddress(std::string peer, std::string iface) const override {
    return steps::Supporting(
        NewStep(kPrefix, "RemoveAddress", {peer, iface}, [=](const Context& ctx) -> steps::ExecResult {
          auto a = cfg::NetAddress.For(peer).Load(ctx);
          if (!a) return Failed(a.error());
          Status s = Ok();
          const std::string spec = workflow::engine::TestSpec(ctx);
          if (!spec.empty()) {
            if (spec == "error") s = Fail("error");
          } else {
            s = net::RemoveAddress(ctx, iface, *a);
          }
          if (s) return Done();
          return Failed(Localized("korvane.deployment.migration_upgrade.link_local.remove_address_error",
                                  "korvane.deployment.migration_upgrade.link_local.remove_address_resolution",
                                  {a->AsStringWithPrefix()}));
        }));
  }
};

}  // namespace

std::shared_ptr<Network> NewNetwork() { return std::make_shared<netImpl>(); }

}  // namespace zelc::zor::internal::adapter
