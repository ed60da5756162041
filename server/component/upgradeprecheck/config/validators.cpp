#include "server/component/upgradeprecheck/config/validators.h"

#include "server/logger/logger.h"

namespace zelc::component::upgradeprecheck::config {

Result<bool> StandIn::IsApplicable(const Context& ctx, const Params&) {
  logger::WithCtxOpID(ctx).Warnf("Precheck {} is not available in this service and is not run", id_);
  return false;
}

Outcome StandIn::Validate(const Context&, const Params&) { return {}; }

Result<bool> TargetPasswordValidator::IsApplicable(const Context&, const Params& params) {
  return !params.Deployment.RootPassword.empty();
}

Outcome TargetPasswordValidator::Validate(const Context& ctx, const Params& params) {
  auto [w, s] = validatePassword(ctx, params.Deployment.RootPassword);
  if (!s) return {std::nullopt, s.error()};
  return {std::move(w), std::nullopt};
}

Result<bool> TargetStaticNetworkValidator::IsApplicable(const Context&, const Params& params) {
  return params.Deployment.NetworkInfo.Mode == "STATIC";
}

Outcome TargetStaticNetworkValidator::Validate(const Context& ctx, const Params& params) {
  const auto& net = params.Deployment.NetworkInfo;
  Wrapper w = util::notifications::NewWrapper();
  w.Append(validateIPAddress(ctx, net.IPAddress, net.IPFamily));
  if (w.HasErrors()) return {std::move(w), std::nullopt};
  w.Append(validateDNSCount(ctx, net.DNSServers));
  if (w.HasErrors()) return {std::move(w), std::nullopt};

  auto ifaces = getInterfaces(ctx);
  if (!ifaces) return {std::nullopt, ifaces.error()};
  // The address parsed above, so this holds.
  auto addr = network::config::ParseCIDR(net.IPAddress);
  if (!addr) return {std::nullopt, addr.error()};
  auto [avail, err] = validateIPAvailability(ctx, addr->Address, *ifaces);
  if (err) return {std::nullopt, err};
  if (avail) w.Append(*avail);
  if (w.HasErrors()) return {std::move(w), std::nullopt};

  auto [names, s] = validateTargetHostname(ctx, addr->AsString(), net.Hostname, net.DNSServers);
  w.Append(names);
  if (!s) return {std::move(w), s.error()};
  return {std::move(w), std::nullopt};
}

}  // namespace zelc::component::upgradeprecheck::config
