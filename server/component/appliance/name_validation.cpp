#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "server/component/appliance/validation.h"
#include "server/logger/logger.h"
#include "server/util/dns/dns.h"
#include "server/util/message/message.h"

namespace zelc::component::appliance {

namespace {

using network::config::IP;
using util::message::Definition;

constexpr std::string_view kGeneralResolution = "korvane.deployment.migration_upgrade.general_resolution";
constexpr Definition kHostnameNotIP{"korvane.deployment.migration_upgrade.network_validation.hostname_does_not_match_ip_error",
                                    kGeneralResolution};
constexpr Definition kReverseMultiple{
    "korvane.deployment.migration_upgrade.network_validation.ip_reverse_lookup_multiple_hostnames_error",
    "korvane.deployment.migration_upgrade.network_validation.ip_reverse_lookup_hostname_count_resolution"};
constexpr Definition kReverseMismatch{
    "korvane.deployment.migration_upgrade.network_validation.ip_reverse_lookup_does_not_match_configured_hostname_error",
    // One literal, so the bundle check sees the whole ID.
    "korvane.deployment.migration_upgrade.network_validation.ip_reverse_lookup_does_not_match_configured_hostname_resolution"};
constexpr Definition kReverseNone{
    "korvane.deployment.migration_upgrade.network_validation.ip_reverse_lookup_no_hostname_error",
    "korvane.deployment.migration_upgrade.network_validation.ip_reverse_lookup_hostname_count_resolution"};
constexpr Definition kPnidNotIP{"korvane.deployment.migration_upgrade.pnid_does_not_match_ip_error", kGeneralResolution};
constexpr Definition kPnidUnresolvable{"korvane.deployment.migration_upgrade.pnid_unresolvable_error",
                                       "korvane.deployment.migration_upgrade.pnid_unresolvable_resolution"};
constexpr Definition kPnidForeign{"korvane.deployment.migration_upgrade.pnid_resolves_to_foreign_ip_error",
                                  "korvane.deployment.migration_upgrade.pnid_unresolvable_resolution"};
constexpr Definition kPnidHostname{"korvane.deployment.migration_upgrade.pnid_hostname_mismatch_warning",
                                   "korvane.deployment.migration_upgrade.pnid_hostname_mismatch_resolution"};

bool equalFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

std::string list(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, " ")); }

std::string sortedJoin(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return fmt::format("{}", fmt::join(v, ", "));
}

}  // namespace

namespace internal {
std::pair<bool, std::vector<std::string>> excludeLoopback(const std::vector<std::string>& addresses) {
  bool removed = false;
  std::vector<std::string> rest;
  for (const auto& a : addresses) {
    auto ip = IP::Parse(a);
    if (ip && ip->IsLoopback()) {
      removed = true;
      continue;
    }
    rest.push_back(a);
  }
  return {removed, rest};
}
}  // namespace internal

std::pair<Wrapper, Status> ValidateAddressToName(const Context& ctx, const std::string& address,
                                                 const std::string& name,
                                                 const std::vector<std::string>& dnsServers) {
  auto log = logger::WithCtxOpID(ctx);
  auto w = util::notifications::NewWrapper();
  // The address in its text form, as the arguments give it.
  auto parsed = IP::Parse(address);
  std::string addr = parsed ? parsed->String() : address;
  if (name.empty()) {
    log.Infof("Skipping reverse DNS lookup for IP {} : name not specified", addr);
    return {w, {}};
  }
  if (auto asIP = IP::Parse(name)) {
    if (parsed && *asIP == *parsed) {
      log.Infof("Skipping reverse DNS lookup for IP: given name is set to the same IP address {}", name);
    } else {
      log.Infof("Name has been specified as IP address {}, which does not match IP address {}", name, addr);
      w.WithError(kHostnameNotIP.MsgArgs(name, addr).Notification());
    }
    return {w, {}};
  }
  auto [removed, servers] = internal::excludeLoopback(dnsServers);
  if (removed)
    log.Infof(
        "Configured DNS servers include the loopback address, ignoring it for the purpose of reverse DNS lookup for "
        "IP {}. DNS servers after removing loopback: {}",
        addr, list(servers));
  if (servers.empty()) {
    log.Infof("Skipping reverse DNS lookup for IP {} : IP is static, but no applicable DNS servers are configured", addr);
    return {w, {}};
  }
  log.Infof("Verifying if reverse DNS lookup on static IP address {} returns a name", addr);
  auto ans = util::dns::Lookup(ctx, addr, "PTR", servers);
  if (!ans.status) return {w, ans.status};
  const auto& names = ans.records;
  if (names.size() > 1) {
    auto joined = sortedJoin(names);
    log.Infof("Reverse DNS lookup for IP address {} returned more than one name: {}", addr, joined);
    w.WithError(kReverseMultiple.MsgArgs(addr, joined).Notification());
  } else if (names.size() == 1) {
    if (!equalFold(names[0], name)) {
      log.Infof("Reverse DNS lookup for IP address {} returned name '{}', which does not match the given name '{}'",
                addr, names[0], name);
      w.WithError(kReverseMismatch.MsgArgs(addr, names[0], name).Notification());
    }
  } else {
    log.Infof("Reverse DNS lookup for IP address {} did not return a name", addr);
    w.WithError(kReverseNone.MsgArgs(addr).Notification());
  }
  return {w, {}};
}

std::pair<Wrapper, Status> ValidateNameToAddress(const Context& ctx, const std::string& name,
                                                 const std::vector<std::string>& dnsServers,
                                                 const network::config::Interface& iface) {
  auto log = logger::WithCtxOpID(ctx);
  auto w = util::notifications::NewWrapper();
  if (name.empty()) {
    log.Infof("Skipping DNS name resolvability valdiation as name given is empty");
    return {w, {}};
  }
  auto local = [&](const IP& ip) {
    return std::any_of(iface.Address.begin(), iface.Address.end(),
                       [&](const network::config::Address& a) { return a.Address == ip; });
  };
  if (auto asIP = IP::Parse(name)) {
    if (local(*asIP)) {
      log.Infof("Name specified as IP address matches given network interface address {}", name);
    } else {
      log.Infof("Name specified as IP address {}, does not match given network interface IP address", name);
      w.WithError(kPnidNotIP.MsgArgs(name).Notification());
    }
    return {w, {}};
  }
  auto [removed, servers] = internal::excludeLoopback(dnsServers);
  if (removed)
    log.Infof(
        "Configured DNS servers include the loopback address, ignoring it for the purpose of DNS lookup. DNS servers "
        "after removing loopback: {}",
        list(servers));
  log.Infof("Verifying if DNS lookup of {} returns an IP address", name);
  auto ans = util::dns::LookupHost(ctx, name, servers);
  if (!ans.status) return {w, ans.status};
  if (ans.records.empty()) {
    log.Infof("DNS lookup of {} did not return any IP address", name);
    w.WithError(kPnidUnresolvable.MsgArgs(name).ResArgs(name).Notification());
    return {w, {}};
  }
  for (const auto& r : ans.records) {
    auto ip = IP::Parse(r);
    if (ip && local(*ip)) {
      log.Infof("DNS lookup of {} resolved to same address as given network interface address", name);
      return {w, {}};
    }
  }
  auto joined = sortedJoin(ans.records);
  log.Infof("DNS lookup of {} resolves to non-local IP address(es) {}", name, joined);
  w.WithError(kPnidForeign.MsgArgs(name, joined).ResArgs(name).Notification());
  return {w, {}};
}

std::optional<Wrapper> PNIDMatchesHostname(const Context& ctx, const std::string& pnid, const std::string& hostname) {
  auto log = logger::WithCtxOpID(ctx);
  if (IP::Parse(pnid)) {
    log.Infof("PNID is given as IP address, skip checking if it matches hostname");
    return std::nullopt;
  }
  auto w = util::notifications::NewWrapper();
  if (equalFold(pnid, hostname)) return w;
  log.Warnf("The PNID {} of the appliance is not the same as it's hostname {}", pnid, hostname);
  w.WithWarning(kPnidHostname.MsgArgs(hostname, pnid).Notification());
  return w;
}

}  // namespace zelc::component::appliance
