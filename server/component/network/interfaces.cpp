#include <fmt/format.h>

#include <mutex>

#include "server/component/network/internal/iproute2/iproute2.h"
#include "server/component/network/internal/sysctl/sysctl.h"
#include "server/component/network/internal/systemd/systemd.h"
#include "server/component/network/network.h"
#include "server/logger/logger.h"

namespace zelc::component::network {

namespace iproute2 = internal::iproute2;
namespace sysctl = internal::sysctl;
namespace systemd = internal::systemd;
using config::Format;

namespace {

std::mutex scheduleMu;
std::vector<iproute2::VerifyIteration>& Schedule() {
  static std::vector<iproute2::VerifyIteration> s = [] {
    std::vector<iproute2::VerifyIteration> v;
    for (int i = 0; i < 2; ++i) v.push_back({25, std::chrono::milliseconds(200)});
    for (int i = 0; i < 14; ++i) v.push_back({40, std::chrono::milliseconds(250)});
    return v;
  }();
  return s;
}

std::vector<iproute2::VerifyIteration> CurrentSchedule() {
  std::lock_guard l(scheduleMu);
  return Schedule();
}

bool IsDADKey(const std::string& key) {
  return key == "net.ipv6.conf.accept_dad" || key == "net.ipv6.conf.dad_transmits";
}

std::string Own(const std::string& key, const Interface& i) {
  auto it = i.SysCtl.find(key);
  return it == i.SysCtl.end() ? "" : it->second;
}

void fixReversePathFilter(const Context& ctx, std::vector<Interface>* list) {
  if (list->empty()) return;
  Interface& all = (*list)[0];
  if (auto it = all.SysCtl.find("net.ipv4.conf.rp_filter"); it != all.SysCtl.end() && it->second.starts_with("2")) {
    return;
  }
  int n = 0;
  for (const auto& i : *list) {
    if (!config::IsEthInterface(i.Name)) continue;
    for (const auto& a : i.Address) {
      if (a.Family == config::kInet) {
        ++n;
        break;
      }
    }
  }
  if (n >= 2) {
    logger::WithCtxOpID(ctx).Info("overwrite kernel parameter net.ipv4.conf.all.rp_filter");
    all.SysCtl["net.ipv4.conf.rp_filter"] = "2";
  }
}

Status resetInterfaces(const Context& ctx, const std::vector<Interface>& list) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Reset network interfaces");
  std::optional<Error> first;
  for (const auto& i : list) {
    if (!config::IsEthInterface(i.Name)) continue;
    if (auto s = iproute2::IPAddressFlush(ctx, i.Name); !s) log.Warnf("Failed to flush {} IP address: {}",
                                                                      logger::Truncated(i.Name),
                                                                      logger::TruncatedError(s.error().Text()));
    if (auto s = iproute2::IPLinkDown(ctx, i.Name); !s) log.Warnf("Failed to shutdown {} interface: {}",
                                                                  logger::Truncated(i.Name),
                                                                  logger::TruncatedError(s.error().Text()));
    if (i.SetMAC) {
      if (auto s = iproute2::IPLinkSetAddress(ctx, i.Name, i.MAC); !s) {
        log.Errorf("Failed to set {} MAC address: {}",
                   logger::Truncated(i.Name), logger::TruncatedError(s.error().Text()));
        if (!first) first = s.error();
      }
    }
  }
  if (first) return Fail(*first);
  return {};
}

Status setInterfaces(const Context& ctx, const std::vector<Interface>& current, std::vector<Interface> desired) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Update systemd network configuration");
  log.Infof("Current network configuration: {}", logger::Truncated(Format(current)));
  log.Infof("Desired network configuration: {}", logger::Truncated(Format(desired)));
  fixReversePathFilter(ctx, &desired);
  Status persisted = systemd::WriteConfig(ctx, desired);
  if (persisted) persisted = sysctl::WriteSysCtl(ctx, desired, ignoreSysCtl);
  if (!persisted) {
    log.Errorf("Failed to update systemd network configuration. An error occurred while persisting configuration: {}",
               persisted.error().Text());
  }
  Status reset = resetInterfaces(ctx, desired);
  if (reset) reset = sysctl::ApplySysCtl(ctx, desired, overrideSysCtl);
  if (!reset) {
    log.Errorf(
        "Failed to update systemd network configuration. An error occurred while resetting runtime configuration: {}",
        reset.error().Text());
  }
  if (!persisted) return persisted;
  if (!reset) return reset;
  systemd::NetworkctlReload(ctx, desired);
  if (auto s = systemd::RestartSystemdService(ctx, "systemd-networkd"); !s) {
    log.Errorf(
        "Failed to update systemd network configuration. An error occurred while restarting systemd service: {}",
        s.error().Text());
    return s;
  }
  if (auto s = sysctl::ApplySysCtl(ctx, desired, overrideSysCtl); !s) {
    log.Errorf("Failed to update systemd network configuration. An error occurred while updating kernel parameters: {}",
               s.error().Text());
    return s;
  }
  Status verified = iproute2::VerifyInterfaces(ctx, desired, CurrentSchedule());
  if (!verified) {
    log.Errorf("Failed to update systemd network configuration. An error occurred while verifying configuration: {}",
               verified.error().Text());
  }
  Status applied = sysctl::ApplySysCtl(ctx, desired);
  if (!applied) {
    log.Errorf("Failed to update systemd network configuration. An error occurred while updating kernel parameters: {}",
               applied.error().Text());
  }
  if (!verified) return verified;
  if (!applied) return applied;
  log.Info("Systemd network configuration updated");
  return {};
}

struct Messages {
  const char* start;
  const char* readFailed;
  const char* fewer;
  const char* failed;
  const char* done;
};

// Shared by SetInterfaces and RestoreInterfaces: only the merge of one
// position differs.
Status Apply(const Context& ctx, const std::vector<Interface>& given, const Messages& m,
             const std::function<void(const Interface& current, Interface* d)>& merge) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info(m.start);
  auto current = GetInterfaces(ctx);
  if (!current) {
    log.Error(fmt::format(fmt::runtime(m.readFailed), current.error().Text()));
    return Fail(current.error());
  }
  std::vector<Interface> desired = config::CopyInterfaces(given);
  if (desired.size() > current->size()) {
    std::vector<Interface> surplus(desired.begin() + static_cast<long>(current->size()), desired.end());
    log.Warn(fmt::format(fmt::runtime(m.fewer), Format(surplus)));
    desired.resize(current->size());
  }
  for (size_t j = 1; j < desired.size(); ++j) merge((*current)[j], &desired[j]);
  for (size_t j = desired.size(); j < current->size(); ++j) {
    Interface c = (*current)[j];
    c.Managed = false;
    c.SetDisable = true;
    c.SetMAC = false;
    desired.push_back(std::move(c));
  }
  if (auto s = setInterfaces(ctx, *current, std::move(desired)); !s) {
    log.Error(fmt::format(fmt::runtime(m.failed), s.error().Text()));
    return s;
  }
  log.Info(m.done);
  return {};
}

}  // namespace

std::string overrideSysCtl(const std::string& key, const Interface& iface) {
  return IsDADKey(key) ? "0" : Own(key, iface);
}

std::string ignoreSysCtl(const std::string& key, const Interface& iface) {
  return IsDADKey(key) ? "" : Own(key, iface);
}

std::vector<iproute2::VerifyIteration> SetVerifySchedule(std::vector<iproute2::VerifyIteration> schedule) {
  std::lock_guard l(scheduleMu);
  std::swap(Schedule(), schedule);
  return schedule;
}

Result<std::vector<Interface>> GetInterfaces(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Retrieve network configuration");
  auto list = iproute2::GetInterfaces(ctx);
  if (!list) {
    log.Errorf("Failed to retrieve runtime network configuration: {}", logger::TruncatedError(list.error().Text()));
    return list;
  }
  if (auto s = sysctl::AmendConfig(ctx, &*list); !s) {
    log.Errorf("Failed to amend network configuration with kernel parameters: {}",
               logger::TruncatedError(s.error().Text()));
    return Fail(s.error());
  }
  if (auto s = systemd::AmendConfig(ctx, &*list); !s) {
    log.Errorf("Failed to amend network configuration with systemd configuration: {}",
               logger::TruncatedError(s.error().Text()));
    return Fail(s.error());
  }
  log.Infof("Network configuration retrieved: {}", logger::Truncated(Format(*list)));
  return list;
}

Status SetInterfaces(const Context& ctx, const std::vector<Interface>& desired) {
  static const Messages m{
      "Update network configuration",
      "Failed to update network configuration. An error occurred while trying to read the current configuration: {}",
      "This machine has fewer network interfaces than passed into SetInterfaces. Following interfaces will be "
      "ignored: {}",
      "Failed to update network configuration: {}", "Network configuration updated"};
  return Apply(ctx, desired, m, [](const Interface& c, Interface* d) {
    if (d->DependsOnMACAddress() || c.DependsOnMACAddress()) {
      d->BIA = c.BIA.empty() ? c.MAC : c.BIA;
    } else {
      d->MAC = c.MAC;
      d->BIA = c.BIA;
    }
    d->Name = c.Name;
    d->SetMAC = d->MAC != c.MAC;
    d->SetDisable = false;
  });
}

Status RestoreInterfaces(const Context& ctx, const std::vector<Interface>& saved) {
  static const Messages m{
      "Restore network configuration",
      "Failed to restore network configuration. An error occurred while trying to read the current configuration: {}",
      "This machine has fewer network interfaces than passed into RestoreInterfaces. Following interfaces will be "
      "ignored: {}",
      "Failed to restore network configuration: {}", "Network configuration restored"};
  return Apply(ctx, saved, m, [](const Interface& c, Interface* d) {
    if (d->BIA.empty()) d->BIA = d->MAC;
    d->Name = c.Name;
    d->SetMAC = d->MAC != c.MAC;
    d->SetDisable = false;
  });
}

Status AddAddress(const Context& ctx, std::string_view ifName, std::string_view labelSuffix, config::Address addr) {
  auto log = logger::WithCtxOpID(ctx);
  if (!labelSuffix.empty()) addr.Label = std::string(ifName) + ":" + std::string(labelSuffix);
  log.Infof("Adding address {} to interface {}", logger::Truncated(Format(addr)), logger::Truncated(ifName));
  if (auto s = systemd::AddAddress(ctx, ifName, addr); !s) {
    log.Errorf("Failed to apply systemd-networkd configuration for interface {} address {}: {}", ifName,
               addr.AsStringWithPrefix(), s.error().Text());
    return s;
  }
  auto list = iproute2::GetInterfaces(ctx);
  if (!list) {
    log.Errorf("Failed to retrieve runtime network configuration: {}", logger::TruncatedError(list.error().Text()));
    return Fail(list.error());
  }
  int idx = config::InterfaceIndex(*list, ifName);
  if (idx < 0) {
    log.Errorf("Cannot add address to {}, interface not found", logger::Truncated(ifName));
    return Fail(Error(ErrInterfaceNotFound));
  }
  if ((*list)[idx].HasAddress(addr.Address)) {
    log.Infof("Interface {} already has address {}", logger::Truncated(ifName), logger::Truncated(addr.AsString()));
    return {};
  }
  if (auto s = iproute2::IPAddressAdd(ctx, ifName, addr); !s) {
    log.Errorf("Failed to add address {} from interface {}: {}",
               logger::Truncated(addr.AsStringWithPrefix()), logger::Truncated(ifName),
               logger::TruncatedError(s.error().Text()));
    return s;
  }
  return {};
}

Status RemoveAddress(const Context& ctx, std::string_view ifName, const config::Address& addr) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Removing address {} from interface {}",
            logger::Truncated(addr.AsStringWithPrefix()), logger::Truncated(ifName));
  if (auto s = systemd::RemoveAddress(ctx, ifName, addr); !s) {
    log.Errorf("Failed to apply systemd-networkd configuration for interface {} address {}: {}", ifName,
               addr.AsStringWithPrefix(), s.error().Text());
    return s;
  }
  auto list = iproute2::GetInterfaces(ctx);
  if (!list) {
    log.Errorf("Failed to retrieve runtime network configuration: {}", logger::TruncatedError(list.error().Text()));
    return Fail(list.error());
  }
  int idx = config::InterfaceIndex(*list, ifName);
  if (idx < 0) {
    log.Errorf("Cannot remove address from {}, interface not found", logger::Truncated(ifName));
    return Fail(Error(ErrInterfaceNotFound));
  }
  if (!(*list)[idx].HasAddress(addr.Address)) {
    log.Infof("Interface {} does not have address {}",
              logger::Truncated(ifName), logger::Truncated(addr.AsStringWithPrefix()));
    return {};
  }
  if (auto s = iproute2::IPAddressDelete(ctx, ifName, addr); !s) {
    log.Errorf("Failed to remove address {} from interface {}: {}", addr.AsStringWithPrefix(), ifName,
               s.error().Text());
    return s;
  }
  return {};
}

Status ShutdownInterfaces(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Shutdown network interfaces");
  auto list = GetInterfaces(ctx);
  if (!list) {
    log.Error("Failed to shutdown network interfaces");
    return Fail(list.error());
  }
  for (auto& i : *list) {
    if (config::IsEthInterface(i.Name)) i.SetDisable = true;
  }
  if (auto s = systemd::WriteConfig(ctx, *list); !s) {
    log.Errorf("Failed to shutdown network interfaces. An error occurred while persisting configuration: {}",
               s.error().Text());
    return s;
  }
  std::optional<Error> first;
  for (const auto& i : *list) {
    if (!config::IsEthInterface(i.Name)) continue;
    if (auto s = iproute2::IPAddressFlush(ctx, i.Name); !s) log.Warnf("Failed to flush {} IP address: {}",
                                                                      logger::Truncated(i.Name),
                                                                      logger::TruncatedError(s.error().Text()));
    if (auto s = iproute2::IPLinkDown(ctx, i.Name); !s) {
      log.Errorf("Failed to shutdown {} interface: {}",
                 logger::Truncated(i.Name), logger::TruncatedError(s.error().Text()));
      if (!first) first = s.error();
    }
  }
  if (first) return Fail(*first);
  log.Info("Network interfaces are shutdown");
  return {};
}

}  // namespace zelc::component::network
