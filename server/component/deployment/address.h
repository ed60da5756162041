// The static target address checks: the address text and its family, the
// number of DNS servers, and whether the address is free: not one of this
// appliance's own and not answered by another machine on the network
// (arping for IPv4, ping6 for IPv6, on the interface eth0).
//
//   auto w = deployment::ValidateIPAddress(ctx, "192.0.2.10/24", "IPv4");
//   w.Append(deployment::ValidateDNSCount(ctx, servers));
//   auto [found, err] = deployment::ValidateIPAvailability(ctx, ip, interfaces);
//
// Findings are notifications; only a failed local-address look-up, a probe
// program that cannot be run or a cancelled request is an error value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/component/network/config/interface.h"
#include "server/util/notifications/notifications.h"

namespace zelc::component::deployment {

util::notifications::Wrapper ValidateDNSCount(const Context& ctx, const std::vector<std::string>& dnsServers);
util::notifications::Wrapper ValidateIPAddress(const Context& ctx, std::string_view address, std::string_view ipFamily);
// On an error the notifications are absent.
std::pair<std::optional<util::notifications::Wrapper>, std::optional<Error>> ValidateIPAvailability(
    const Context& ctx, const network::config::IP& address, const std::vector<network::config::Interface>& interfaces);

// The probe programs: arping at "/usr/sbin/arping", or "/usr/bin/arping"
// when that does not exist (chosen once), and "/usr/bin/ping6". Tests point
// them elsewhere.
struct ProbePrograms {
  std::string arping;
  std::string ping6;
  int count = 2;  // probes each sends; both send one a second
};
ProbePrograms& Probes();

}  // namespace zelc::component::deployment
