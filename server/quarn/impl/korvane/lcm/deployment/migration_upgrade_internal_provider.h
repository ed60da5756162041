// The readiness check provider: runs the readiness prechecks for the
// running service's version, with the caller's repository and answers, as
// an API task over a stage folder of its own.
#pragma once

#include <string>

#include "quarnlib/tasks/manager.h"
#include "server/quarn/korvane/lcm/deployment/migration_upgrade_internal/migration_upgrade_internal.h"
#include "server/upgrade/repository/repository.h"

namespace zelc::quarnimpl::korvane::lcm::deployment {

class MigrationUpgradeInternal final : public quarnapi::korvane::lcm::deployment::MigrationUpgradeInternalProvider {
 public:
  // downloadPartition is a full path (under the file helper's root).
  MigrationUpgradeInternal(quarn::tasks::ManagerPtr taskManager, upgrade::repository::ManagerPtr repositoryManager,
                           std::string downloadPartition)
      : taskManager_(std::move(taskManager)),
        repositoryManager_(std::move(repositoryManager)),
        downloadPartition_(std::move(downloadPartition)) {}

  Result<std::string> UpgradeReadinessCheck(
      const std::optional<quarnapi::korvane::lcm::deployment::MigrationUpgradeInternalUpgradeReadinessSpec>& spec,
      quarn::core::ExecutionContext& ec) override;

 private:
  quarn::tasks::ManagerPtr taskManager_;
  upgrade::repository::ManagerPtr repositoryManager_;
  std::string downloadPartition_;
};

}  // namespace zelc::quarnimpl::korvane::lcm::deployment
