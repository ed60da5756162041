// Whether the running appliance may be upgraded to a release, and the lowest
// hypervisor host version the release supports (from the current operator).
//
//   auto w = kr::ValidateApplianceVersion(ctx, source, target);   // errors only
//   auto min = kr::GetMinimumDeploymentContainerVersion(ctx);      // e.g. 7.0.3
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "server/util/appliance/version.h"
#include "server/util/notifications/notifications.h"

namespace zelc::component::kr {

inline constexpr std::string_view kOperatorCurrentDir = "/var/lib/tarvik-zelc/operator/current";
inline constexpr std::string_view kMinDeploymentHostFile = "min_supported_host_deployment.yaml";
inline constexpr std::string_view kMinInventoryHostFile = "min_supported_host_inventory.yaml";

// The standard error "ERROR" with the message naming the file and the
// general resolution, on a file that is missing, too big or malformed.
Result<util::appliance::SemVer> GetMinimumDeploymentContainerVersion(const Context& ctx);
Result<util::appliance::SemVer> GetMinimumInventoryContainerVersion(const Context& ctx);

// Never fails: every finding is an error notification.
util::notifications::Wrapper ValidateApplianceVersion(const Context& ctx, const util::appliance::Version& source,
                                                      const util::appliance::Version& target);

// The numbers (at least three) joined by ".", then "-pre" and "+meta".
std::string FormatVersion(const util::appliance::SemVer& v);

namespace internal {
Result<util::appliance::SemVer> getMinimumSupportedContainerVersion(const Context& ctx, std::string_view file);
util::notifications::Wrapper validateApplianceVersion(const Context& ctx, const util::appliance::Version& source,
                                                      const util::appliance::Version& target);
// side: "source" or "target".
std::optional<util::appliance::SemVer> parseApplianceVersion(const Context& ctx, std::string_view side,
                                                             const util::appliance::Version& v);
bool isBackInTimeUpdate(const Context& ctx, util::appliance::Time source, util::appliance::Time target,
                        int cutoffDays);
}  // namespace internal

}  // namespace zelc::component::kr
