#include "server/quarn/impl/korvane/lcm/deployment/migration_upgrade_internal_provider.h"

#include "server/component/service/service.h"
#include "server/component/upgradeprecheck/tasks/tasks.h"
#include "server/logger/logger.h"
#include "server/logger/request_context.h"
#include "server/quarn/impl/korvane/lcm/deployment/migration_upgrade_provider.h"
#include "server/quarn/impl/korvane/lcm/deployment/staged_task.h"
#include "server/quarn/impl/korvane/lcm/deployment/task_results.h"
#include "server/upgrade/zor/converters/quarnconverter.h"
#include "server/upgrade/zor/tasks/tasks.h"

namespace zelc::quarnimpl::korvane::lcm::deployment {

namespace tasks = upgrade::zor::tasks;

Result<std::string> MigrationUpgradeInternal::UpgradeReadinessCheck(
    const std::optional<api::MigrationUpgradeInternalUpgradeReadinessSpec>& spec, quarn::core::ExecutionContext& ec) {
  auto rc = logger::MakeTaskRequestContext(ec);
  if (!rc) {
    logger::Process().Errorf("Unable to get task invocation context: {}", logger::TruncatedError(rc.error().Text()));
    return Fail(rc.error());
  }
  auto& [ctx, log] = *rc;
  log.Info("Running upgrade readiness checks.");
  upgrade::datamodels::ValidationParams params;
  params.Version = component::service::GetZELCVersion(ctx).Version;
  if (spec) {
    if (spec->Repository) {
      params.ScriptsLocation.RepositorySettings = upgrade::zor::converters::ToRepositorySettings(*spec->Repository);
    }
    if (spec->Answers) params.Answers = *spec->Answers;
  }
  if (auto s = generateScriptLocation(ctx, params.ScriptsLocation, *repositoryManager_, downloadPartition_); !s) {
    return Fail(s.error());
  }
  const std::string stageDir = params.ScriptsLocation.LocalPath;
  log.Info("Creating task for performing upgrade readiness checks.");
  auto work = std::make_shared<
      stagedTask<tasks::UpgradeReadinessCheck, tasks::MigrationUpgradeValidationResult, api::MigrationUpgradeInternalValidationResult>>(
      tasks::NewUpgradeReadinessCheckTask(std::move(params), component::upgradeprecheck::TaskPrecheck), stageDir,
      downloadPartition_, &ToWireInternalValidationResult);
  auto id = StartTask([&] { return util::quarn::NewTaskBuilder(Borrowed(ec), taskManager_).Build(ctx, work); });
  if (!id) removeStageDir(ctx, stageDir, downloadPartition_);
  return id;
}

}  // namespace zelc::quarnimpl::korvane::lcm::deployment
