// Whether updating a package needs a reboot: the appliance's reboot list
// names the packages that do and, for each, a command that prints the
// version installed now; a package whose installed version differs from
// the one a release brings needs a reboot.
//
//   auto list = rpm::GetRebootRPMs(ctx);          // entries in file order
//   auto need = rpm::RequiresRebootOnUpdate(ctx, "1.2.3", e.RPMName, e.Command);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace zelc::discovery::updateprovider::rpm {

inline constexpr std::string_view kRebootListFile = "/etc/plomvar/appliance/rpm_reboot_list.conf";
// A larger list, or one with more entries, is refused.
inline constexpr size_t kMaxRebootListBytes = 1u << 20;
inline constexpr size_t kMaxRebootListEntries = 1024;

struct RebootRPM {
  std::string RPMName;               // "rpm_name"
  std::vector<std::string> Command;  // "command": program, then arguments
};

// The list's commands are run as written, so a list that anyone but root
// (or the service's own user) owns or may write is refused.
Result<std::vector<RebootRPM>> GetRebootRPMs(const Context& ctx);

// targetVersion empty: whether the installed package disagrees with what
// the command reports. The command is bound to ctx.
Result<bool> RequiresRebootOnUpdate(const Context& ctx, std::string_view targetVersion, const std::string& rpmName,
                                    const std::vector<std::string>& command);

// The last space-separated field of the first line, trimmed.
std::string ParseVersionFromRPMCommandOutput(std::string_view output);

}  // namespace zelc::discovery::updateprovider::rpm
