// The upgrade tasks' result records as the served interface's wire
// records, which the task manager stores under the task's output binding.
#pragma once

#include "server/quarn/korvane/lcm/deployment/migration_upgrade_internal/migration_upgrade_internal.h"
#include "server/quarn/korvane/lcm/deployment/types.h"
#include "server/upgrade/zor/tasks/tasks.h"

namespace zelc::quarnimpl::korvane::lcm::deployment {

quarnapi::korvane::lcm::deployment::MigrationUpgradeValidationResult ToWireValidationResult(
    const upgrade::zor::tasks::MigrationUpgradeValidationResult& r);
quarnapi::korvane::lcm::deployment::MigrationUpgradeInternalValidationResult ToWireInternalValidationResult(
    const upgrade::zor::tasks::MigrationUpgradeValidationResult& r);
quarnapi::korvane::lcm::deployment::MigrationUpgradeUpgradeDefaultsResult ToWireDefaultsResult(
    const upgrade::zor::tasks::MigrationUpgradeUpgradeDefaultsResult& r);

}  // namespace zelc::quarnimpl::korvane::lcm::deployment
