// The upgrade's status as the deployment API shows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/upgrade/datamodels/upgrade_context.h"
#include "server/upgrade/progress/status.h"

namespace zelc::upgrade::zor::config {

struct StatusUpgradeInfo {
  std::string UpgradeTo;
  std::optional<datamodels::TimePoint> StartSwitchover;
  std::optional<datamodels::TimePoint> EndSwitchover;
  std::optional<std::string> Pause;
  std::int64_t RemainingReplicationData = 0;  // MiB
  std::string Identifier;
  std::optional<std::string> Error;
  std::optional<std::string> PausedAt;
};

struct Status {
  std::string CurrentState;  // "INITIALIZING" ... "CANCELED"
  std::string DesiredState;  // empty when none was asked for
  StatusUpgradeInfo UpgradeInfo;
  std::optional<progress::CombinedStatus> CombinedStatus;
  std::optional<datamodels::Notifications> Notifications;
};

}  // namespace zelc::upgrade::zor::config
