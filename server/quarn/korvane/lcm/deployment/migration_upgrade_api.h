// The served migration-upgrade interface: store and read the init spec, run
// the precheck as a task, apply, cancel, upgrade the service's own operator,
// and compute upgrade defaults as a task. The work is the provider's.
//
//   auto api = NewMigrationUpgradeApiInterface(provider);   // a DualInterface
//
// REST, all at "/korvane/lcm/deployment/migration-upgrade" below the
// router's prefix: POST ?action=upgrade-operator[&version=] 204,
// POST ?action=check&tvk-task=true 202, POST ?action=apply 204,
// POST ?action=cancel 204, POST ?action=populate-upgrade-defaults&tvk-task=true
// 202, PUT 204, GET 200.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "quarnlib/tasks/manager.h"
#include "quarnrt/core/execution_context.h"
#include "server/quarn/korvane/lcm/deployment/types.h"
#include "server/quarn/skeleton/skeleton.h"

namespace zelc::quarnapi::korvane::lcm::deployment {

inline constexpr std::string_view kMigrationUpgradeInterface = "com.tarvik.korvane.lcm.deployment.migration_upgrade";

// An optional input is nullopt when the caller left it out.
class MigrationUpgradeProvider {
 public:
  virtual ~MigrationUpgradeProvider() = default;
  virtual zelc::Status Apply(const std::optional<MigrationUpgradeApplySpec>& spec, quarn::core::ExecutionContext& ec) = 0;
  virtual zelc::Status Cancel(quarn::core::ExecutionContext& ec) = 0;
  // The identifier of the task started; the execution context carries the
  // task invocation context.
  virtual zelc::Result<std::string> Check(const std::optional<MigrationUpgradeInitSpec>& spec,
                                          quarn::core::ExecutionContext& ec) = 0;
  virtual zelc::Result<MigrationUpgradeInitSpec> Get(quarn::core::ExecutionContext& ec) = 0;
  virtual zelc::Result<std::string> PopulateUpgradeDefaults(const MigrationUpgradeUpgradeDefaultsRequest& request,
                                                            quarn::core::ExecutionContext& ec) = 0;
  virtual zelc::Status Set(const MigrationUpgradeInitSpec& spec, quarn::core::ExecutionContext& ec) = 0;
  // Where the results of the started tasks are read.
  virtual std::shared_ptr<quarn::tasks::Manager> TaskResultsProvider() = 0;
  virtual zelc::Status UpgradeOperator(const std::optional<std::string>& version,
                                       const std::optional<MigrationUpgradeUpgradeOperatorSpec>& spec,
                                       quarn::core::ExecutionContext& ec) = 0;
};

// The interface's one definition: the skeleton serves it, and the client
// of the interface (server/quarn/sdk) sends and reads by it.
skeleton::Table<MigrationUpgradeProvider> MigrationUpgradeTable();
skeleton::ApiInterfacePtr NewMigrationUpgradeApiInterface(std::shared_ptr<MigrationUpgradeProvider> provider);

}  // namespace zelc::quarnapi::korvane::lcm::deployment
