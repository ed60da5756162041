// The served status and planned-downtime interfaces of the migration-based
// upgrade, both read-only with one operation "get":
// GET "/korvane/lcm/deployment/migration-upgrade/status" answers the status
// record; GET ".../planned-downtime?duration=<minutes>" whether a downtime
// is expected within those minutes. A status that breaks the status union
// is not sent: the caller gets the internal-server error.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "quarnrt/core/execution_context.h"
#include "server/quarn/korvane/lcm/deployment/migration_upgrade.h"
#include "server/quarn/skeleton/skeleton.h"

namespace zelc::quarnapi::korvane::lcm::deployment::migration_upgrade {

inline constexpr std::string_view kStatusInterface = "com.tarvik.korvane.lcm.deployment.migration_upgrade.status";
inline constexpr std::string_view kPlannedDowntimeInterface =
    "com.tarvik.korvane.lcm.deployment.migration_upgrade.planned_downtime";

class StatusProvider {
 public:
  virtual ~StatusProvider() = default;
  virtual zelc::Result<StatusInfo> Get(quarn::core::ExecutionContext& ec) = 0;
};

class PlannedDowntimeProvider {
 public:
  virtual ~PlannedDowntimeProvider() = default;
  // duration: minutes as the caller gave them, zero and negative included.
  virtual zelc::Result<PlannedDowntimeInfo> Get(std::int64_t duration, quarn::core::ExecutionContext& ec) = 0;
};

// The status interface's one definition, served and read by its client.
skeleton::Table<StatusProvider> StatusTable();
skeleton::ApiInterfacePtr NewStatusApiInterface(std::shared_ptr<StatusProvider> provider);
skeleton::ApiInterfacePtr NewPlannedDowntimeApiInterface(std::shared_ptr<PlannedDowntimeProvider> provider);

}  // namespace zelc::quarnapi::korvane::lcm::deployment::migration_upgrade
