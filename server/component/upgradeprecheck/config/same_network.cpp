/*
 * Checks that the target's IP address lies inside one of the networks on the source's eth0.
 * Validate picks the address by network mode, parses it, sorts the eth0 networks by IP family and
 * tries those of the target's family until one contains it. Findings gather in one wrapper, and
 * the exits go through the done lambda, which logs the wrapper before returning it. Where an IPv6
 * prefix cannot settle the question, the result is a warning instead of an error.
 */
#include "server/component/upgradeprecheck/config/validators.h"
#include "server/logger/logger.h"
#include "server/util/message/message.h"

namespace zelc::component::upgradeprecheck::config {

namespace {

using network::config::IP;

constexpr util::message::Definition kNoTempIP{
    "korvane.deployment.migration_upgrade.network.unable_to_find_temp_ip.error",
    "korvane.deployment.migration_upgrade.general_resolution"};
constexpr util::message::Definition kNoNetworks{
    "korvane.deployment.migration_upgrade.network.unable_to_find_eth0_networks.error",
    "korvane.deployment.migration_upgrade.general_resolution"};
constexpr util::message::Definition kNoEth0{"korvane.deployment.migration_upgrade.network.missing_eth0.error",
                                            "korvane.deployment.migration_upgrade.network.missing_eth0.resolution"};
constexpr util::message::Definition kDifferent{
    "korvane.deployment.migration_upgrade.network.different_subnets.error",
    "korvane.deployment.migration_upgrade.network.different_subnets.resolution"};
constexpr util::message::Definition kSkipping{
    "korvane.deployment.migration_upgrade.network.skipping_subnet_precheck",
    "korvane.deployment.migration_upgrade.network.skipping_subnet_precheck.resolution"};

struct Net {
  IP network;
  // Number of leading network bits; Contains accepts 0 to 32 for IPv4 and 0 to 128 for IPv6.
  int prefix = 0;
};

// Whether ip lies in the network: the first prefix bits agree, both in the
// network's own form (4 bytes for IPv4, 16 otherwise).
bool Contains(const Net& n, const IP& ip) {
  std::string a, b;
  if (auto n4 = n.network.To4()) {
    auto i4 = ip.To4();
    if (!i4) return false;
    a = *n4, b = *i4;
  } else {
    if (ip.To4()) return false;
    a = n.network.To16(), b = ip.To16();
  }
  const int bits = static_cast<int>(a.size()) * 8;
  // Keeps the loop below inside both byte strings. A prefix of 0 passes and matches every address
  // of the same family.
  if (n.prefix < 0 || n.prefix > bits || a.size() != b.size()) return false;
  for (int i = 0; i < n.prefix; ++i) {
    const int byte = i / 8, mask = 0x80 >> (i % 8);
    if ((a[byte] & mask) != (b[byte] & mask)) return false;
  }
  return true;
}

}  // namespace

Outcome SameNetworkValidator::Validate(const Context& ctx, const Params& params) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Started same network validation");
    Wrapper w = util::notifications::NewWrapper();
    // Moves the wrapper out, so a caller has to return its result at once and not touch w again.
    auto done = [&]() -> Outcome {
      util::notifications::Log(ctx, Name(), &w);
      return {std::move(w), std::nullopt};
    };
    const auto& net = params.Deployment.NetworkInfo;
    std::string text;
    // A static address is taken from the deployment settings; under DHCP it can only be read once
    // the target is deployed, and IsTargetDeployed is what guards the dereference. Any other state
    // ends with no finding.
    if (net.Mode == "STATIC") {
      text = net.IPAddress;
    } else if (net.Mode == "DHCP" && IsTargetDeployed(params)) {
      text = params.TargetDeployment->Address;
    } else {
      log.Info(net.Mode.empty() ? "Upgrade is autodiscovering the temporary IP, no need to do same network validation."
                                : "Not in the right state to do same network validation");
      return done();
    }
    auto target = IP::Parse(text);
    if (!target) {
      log.Error("Cannot parse the target IP");
      w.WithError(kNoTempIP.Notification());
      return done();
    }
    auto ifaces = getInterfaces(ctx);
    if (!ifaces) {
      log.Errorf("Cannot get source machine interfaces: {}", logger::TruncatedError(ifaces.error().Text()));
      w.WithError(kNoNetworks.Notification());
      return done();
    }
    const int idx = network::config::InterfaceIndex(*ifaces, "eth0");
    if (idx < 0) {
      log.Error("Cannot get eth0 from interfaces");
      w.WithError(kNoEth0.Notification());
      return done();
    }
    std::vector<Net> v4, v6;
    bool saw128 = false;
    for (const auto& a : (*ifaces)[idx].Address) {
      Net n{a.GetNetwork().first, a.Prefix};
      (a.Address.To4() ? v4 : v6).push_back(n);
      if (a.Prefix == 128) {
        log.Infof("Found a network with 128 prefix: {}", logger::Truncated(n.network.String()));
        saw128 = true;
      }
    }
    const bool targetV4 = target->To4().has_value();
    const auto& list = targetV4 ? v4 : v6;
    // No eth0 address of the target's family means the two sides use different IP stacks, so there
    // is nothing to compare.
    if (list.empty()) {
      log.Error("The target is deployed on different stack compared to the source.");
      w.WithError(kDifferent.Notification());
      return done();
    }
    for (const auto& n : list) {
      if (Contains(n, *target)) {
        log.Infof("Target IP: {} is in the same network as the source: {}",
                  logger::Truncated(target->String()), logger::Truncated(n.network.String()));
        return done();
      }
      log.Infof("Network: {} does not hold IP: {}",
                logger::Truncated(n.network.String()), logger::Truncated(target->String()));
    }
    // A network with prefix 128 holds just its own address, so a mismatch says nothing about the
    // real subnet. An IPv4 target skips both warning branches and gets the error.
    if (!targetV4 && saw128) {
      log.Warn("Cannot make correct check if the networks are the same due to IPv6 and 128 prefix");
      w.WithWarning(kSkipping.Notification());
    } else if (!targetV4 && net.Mode == "DHCP") {
      log.Warn("Cannot find if the IPv6 DHCP address is in the same network as we don't know the prefix.");
      w.WithWarning(kSkipping.Notification());
    } else {
      log.Error("The target IP is not on the same network as the source.");
      w.WithError(kDifferent.Notification());
    }
    return done();
  });
}

}  // namespace zelc::component::upgradeprecheck::config
