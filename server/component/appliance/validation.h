// Checks the prechecks run before an upgrade on names and the new root
// password; each reports its findings as notifications and changes nothing.
//
//   auto [w, err] = appliance::ValidateAddressToName(ctx, "10.0.0.5", "kr.example.com", dnsServers);
//   auto [w2, e2] = appliance::ValidateNameToAddress(ctx, pnid, dnsServers, iface);
//   auto pw = appliance::ValidatePassword(ctx, candidate);   // never logged
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/component/network/config/interface.h"
#include "server/util/notifications/notifications.h"

namespace zelc::component::appliance {

using util::notifications::Wrapper;

// Whether the reverse name of address matches name. The status fails only
// when the request context ends (with the findings gathered so far).
std::pair<Wrapper, Status> ValidateAddressToName(const Context& ctx, const std::string& address,
                                                 const std::string& name,
                                                 const std::vector<std::string>& dnsServers);
// Whether name resolves to an address of the interface.
std::pair<Wrapper, Status> ValidateNameToAddress(const Context& ctx, const std::string& name,
                                                 const std::vector<std::string>& dnsServers,
                                                 const network::config::Interface& iface);
// None when the PNID is an IP address.
std::optional<Wrapper> PNIDMatchesHostname(const Context& ctx, const std::string& pnid,
                                           const std::string& hostname);
// The password policy of the appliance's root account.
std::pair<Wrapper, Status> ValidatePassword(const Context& ctx, std::string_view password);

namespace internal {
// Whether a loopback address was removed, and the rest in order; entries
// that are not addresses are kept.
std::pair<bool, std::vector<std::string>> excludeLoopback(const std::vector<std::string>& addresses);

struct PasswordPolicy {
  bool hasNumber = false;
  bool hasUpper = false;
  bool hasLower = false;
  bool hasSpecial = false;
  bool tooShort = false;
  bool tooLong = false;
};
PasswordPolicy verifyPasswordPolicy(std::string_view password);
}  // namespace internal

}  // namespace zelc::component::appliance
