// The appliance's time settings: the NTP servers of /etc/ntp.conf, whether
// ntpd is enabled and whether the guest tools sync the clock with the host.
// The upgrade reads them on the source (GetNTP), applies them on the target
// (SetNTP), and checks before it starts that the source clock agrees with
// its servers (ValidateNTP).
//
//   auto cur = ntp::GetNTP(ctx);
//   if (cur) auto findings = ntp::ValidateNTP(ctx, *cur);   // errors are findings
#pragma once

#include <optional>

#include "base/context.h"
#include "base/result.h"
#include "server/component/ntp/config/ntp.h"
#include "server/util/notifications/notifications.h"

namespace zelc::component::ntp {

using config::NTP;

inline constexpr const char* kNtpConf = "/etc/ntp.conf";

Result<NTP> GetNTP(const Context& ctx);
// Servers, then the daemon, then host sync; stops at the first failure and
// undoes nothing. A server that is empty or holds white space or a control
// character is refused before anything changes.
Status SetNTP(const Context& ctx, const NTP& n);
// Never fails: findings are the record's errors; none when the check is
// skipped (ntpd off or no servers).
Result<std::optional<util::notifications::Wrapper>> ValidateNTP(const Context& ctx, const NTP& n);

}  // namespace zelc::component::ntp
