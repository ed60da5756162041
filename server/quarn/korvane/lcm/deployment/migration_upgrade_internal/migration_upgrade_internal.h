// The internal readiness interface of the migration-based upgrade: one task
// operation, "upgrade_readiness_check", that runs the readiness prechecks
// for the running service's version and answers their merged result.
//
//   auto api = NewMigrationUpgradeInternalApiInterface(std::make_shared<MyProvider>());
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "quarnrt/core/execution_context.h"
#include "server/quarn/korvane/lcm/deployment/common.h"
#include "server/quarn/korvane/lcm/deployment/types.h"
#include "server/quarn/notifications/notifications.h"
#include "server/quarn/skeleton/skeleton.h"

namespace zelc::quarnapi::korvane::lcm::deployment {

// "com.tarvik.korvane.lcm.deployment.migration_upgrade_internal.upgrade_readiness_spec"
struct MigrationUpgradeInternalUpgradeReadinessSpec : common::Record<MigrationUpgradeInternalUpgradeReadinessSpec> {
  std::optional<RepositorySpec> Repository;
  std::optional<std::map<std::string, std::string>> Answers;  // by data-item ID
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.migration_upgrade_internal.precheck_result"
struct MigrationUpgradeInternalPrecheckResult : common::Record<MigrationUpgradeInternalPrecheckResult> {
  std::string Id;
  common::PrecheckStateEnum State;
  std::optional<notifications::Notifications> Notifications;
  quarn::data::ErrorValuePtr Error_;  // null is absent
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.migration_upgrade_internal.validation_result"
struct MigrationUpgradeInternalValidationResult : common::Record<MigrationUpgradeInternalValidationResult> {
  std::optional<notifications::Notifications> Notifications;
  std::optional<std::vector<MigrationUpgradeInternalPrecheckResult>> Details;
  static BindingTypePtr Type__();
};

BindingTypePtr MigrationUpgradeInternalUpgradeReadinessSpecBindingType();
BindingTypePtr MigrationUpgradeInternalPrecheckResultBindingType();
BindingTypePtr MigrationUpgradeInternalValidationResultBindingType();

class MigrationUpgradeInternalProvider {
 public:
  virtual ~MigrationUpgradeInternalProvider() = default;
  // The task identifier.
  virtual zelc::Result<std::string> UpgradeReadinessCheck(
      const std::optional<MigrationUpgradeInternalUpgradeReadinessSpec>& spec, quarn::core::ExecutionContext& ec) = 0;
};

inline constexpr std::string_view kMigrationUpgradeInternalInterface =
    "com.tarvik.korvane.lcm.deployment.migration_upgrade_internal";

skeleton::ApiInterfacePtr NewMigrationUpgradeInternalApiInterface(std::shared_ptr<MigrationUpgradeInternalProvider> impl);

}  // namespace zelc::quarnapi::korvane::lcm::deployment
