/*
 * Checks the address, DNS servers and host name planned for a target with a static network, as
 * long as that target is not deployed. The source's interfaces are read first, since the
 * availability step needs them. Findings gather in an inner wrapper that is merged into the outer
 * one, while an error from the later steps travels beside them in err.
 */
#include "server/component/upgradeprecheck/config/validators.h"
#include "server/logger/logger.h"
#include "server/util/message/message.h"

namespace zelc::component::upgradeprecheck::config {

namespace {
constexpr util::message::Definition kConfigCollection{
    "korvane.deployment.migration_upgrade.network.config_collection_error",
    "korvane.deployment.migration_upgrade.general_resolution"};
}  // namespace

std::vector<std::string> toIPs(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts)
    if (auto ip = network::config::IP::Parse(t)) out.push_back(ip->String());
  return out;
}

Result<bool> TargetStaticNetworkValidator::IsApplicable(const Context& ctx, const Params& params) {
  if (!IsTargetDeployed(params)) return true;
  logger::WithCtxOpID(ctx).Info("Skipping static temp network validation because target is already deployed");
  return false;
}

Outcome TargetStaticNetworkValidator::Validate(const Context& ctx, const Params& params) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Validating target appliance static network configuration.");
    Wrapper w = util::notifications::NewWrapper();
    std::optional<Error> err;
    auto ifaces = getInterfaces(ctx);
    if (!ifaces) {
      w.WithError(kConfigCollection.Notification());
      log.Errorf("Cannot collect source appliance network interface configuration: {}",
                 logger::TruncatedError(ifaces.error().Text()));
    } else {
      const auto& net = params.Deployment.NetworkInfo;
      Wrapper inner = util::notifications::NewWrapper();
      // The steps sit in a lambda so that an early return ends only them; the merge, the logging
      // and the final return below still run.
      [&] {
        if (net.Mode != "STATIC") {
          log.Info("Skipping static temp network validation because target network is not static");
          return;
        }
        inner.Append(validateIPAddress(ctx, net.IPAddress, net.IPFamily));
        inner.Append(validateDNSCount(ctx, net.DNSServers));
        // The address step accepts a prefix after the address.
        auto ip = network::config::IP::Parse(net.IPAddress);
        // The prefix form is tried only when the plain parse yields nothing.
        if (!ip)
          if (auto cidr = network::config::ParseCIDR(net.IPAddress)) ip = cidr->Address;
        // The address step reported it; probing an absent address could
        // only fail and would stop every other precheck.
        if (!ip) {
          log.Errorf("Cannot parse the static target address {}; skipping the availability and name checks",
                     net.IPAddress);
          return;
        }
        auto [avail, availErr] = validateIPAvailability(ctx, *ip, *ifaces);
        // Findings are appended before the error is tested, so they are kept even when the error
        // ends the steps.
        if (avail) inner.Append(*avail);
        if (availErr) {
          err = availErr;
          return;
        }
        // Passes the parsed address as text, not net.IPAddress, which may carry a prefix.
        auto [names, s] = validateTargetHostname(ctx, ip->String(), net.Hostname, toIPs(net.DNSServers));
        inner.Append(names);
        if (!s) err = s.error();
      }();
      w.Append(inner);
    }
    util::notifications::Log(ctx, Name(), &w);
    return {std::move(w), err};
  });
}

}  // namespace zelc::component::upgradeprecheck::config
