// The migration-upgrade provider: validates and converts the caller's init
// spec into upgrade parameters (scripts location with a stage folder of its
// own, the stored repository, the target's desired state) and hands set,
// get, apply and cancel to the orchestrator, check and the filling of
// defaults to API tasks whose identifier it answers at once.
//
//   auto p = deployment::NewMigrationUpgrade(taskManager, true);
//   Status s = p->Set(spec, ec);   // the orchestrator initialises the upgrade
//
// Every call asks the process-wide accessor for the orchestrator, so the
// provider may be built before the orchestrator is published.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "quarnlib/tasks/manager.h"
#include "quarnrt/core/execution_context.h"
#include "server/quarn/korvane/lcm/deployment/migration_upgrade_api.h"
#include "server/quarn/korvane/lcm/deployment/types.h"
#include "server/upgrade/datamodels/upgrade_context.h"
#include "server/upgrade/desiredstate/desiredstate.h"
#include "server/upgrade/repository/repository.h"
#include "server/upgrade/zor/orchestrator.h"

namespace zelc::quarnimpl::korvane::lcm::deployment {

namespace api = quarnapi::korvane::lcm::deployment;
using ExecCtx = quarn::core::ExecutionContext&;

inline constexpr std::string_view kDownloadPartition = "/storage/lifecycle/zelc/current";
inline constexpr std::string_view kPrecheckPartition = "/storage/lifecycle/zelc/zor-precheck";

// What the provider takes from the rest of the service; unset members take
// the service's own (the accessor, the precheck runner, the high
// availability marker).
struct MigrationUpgradeEnv {
  std::function<Result<std::shared_ptr<upgrade::zor::UpgradeOrchestrator>>()> Orchestrator;
  std::function<bool(const Context&)> HAEnabled;
  // Under the file helper's root unless given.
  std::string DownloadPartition;
  std::string PrecheckPartition;
};

class MigrationUpgrade final : public api::MigrationUpgradeProvider {
 public:
  MigrationUpgrade(quarn::tasks::ManagerPtr taskManager, bool isOperatorProcess, MigrationUpgradeEnv env = {});

  Status Apply(const std::optional<api::MigrationUpgradeApplySpec>& spec, ExecCtx ec) override;
  Status Cancel(ExecCtx ec) override;
  Result<std::string> Check(const std::optional<api::MigrationUpgradeInitSpec>& spec, ExecCtx ec) override;
  Result<api::MigrationUpgradeInitSpec> Get(ExecCtx ec) override;
  Result<std::string> PopulateUpgradeDefaults(const api::MigrationUpgradeUpgradeDefaultsRequest& request,
                                              ExecCtx ec) override;
  Status Set(const api::MigrationUpgradeInitSpec& spec, ExecCtx ec) override;
  quarn::tasks::ManagerPtr TaskResultsProvider() override;
  Status UpgradeOperator(const std::optional<std::string>& version,
                         const std::optional<api::MigrationUpgradeUpgradeOperatorSpec>& spec, ExecCtx ec) override;

  // The spec validated and converted, its scripts location completed; the
  // stage folder made for it is removed again when a later step fails.
  Result<upgrade::datamodels::UpgradeParameters> createUpgradeParams(const Context& ctx,
                                                                     const api::MigrationUpgradeInitSpec& spec);

 private:
  Result<std::shared_ptr<upgrade::zor::UpgradeOrchestrator>> getOrchestrator(const Context& ctx);
  Status handleUISessionPreservation(const Context& ctx, quarn::core::ExecutionContext& ec);

  quarn::tasks::ManagerPtr taskManager_;
  upgrade::repository::ManagerPtr repositoryManager_;
  std::string downloadPartition_;
  std::string precheckPartition_;
  upgrade::desiredstate::ManagerPtr desiredStateManager_;
  bool isOperatorProcess_;
  MigrationUpgradeEnv env_;
};

std::shared_ptr<MigrationUpgrade> NewMigrationUpgrade(quarn::tasks::ManagerPtr taskManager, bool isOperatorProcess,
                                                      MigrationUpgradeEnv env = {});

Status validateInitSpec(const Context& ctx, const api::MigrationUpgradeInitSpec& spec);
Status validateKRPlacementConfig(const Context& ctx, const api::common::KrPlacementConfig& c);
Status validateKRDatastore(const Context& ctx, const api::common::KrPlacementConfig& c);
Status validateKRPathPlacement(const Context& ctx, const api::common::KrPlacementConfig& c);
Status validateDeliverableParams(const Context& ctx, const upgrade::datamodels::UpgradeParameters& p);
// Takes the stored repository when the settings carry no URL, then makes a
// new stage folder (mode 0700) inside downloadPartition as the local path.
Status generateScriptLocation(const Context& ctx, upgrade::datamodels::ScriptsLocation& loc,
                              upgrade::repository::Manager& repositories, const std::string& downloadPartition);

}  // namespace zelc::quarnimpl::korvane::lcm::deployment
