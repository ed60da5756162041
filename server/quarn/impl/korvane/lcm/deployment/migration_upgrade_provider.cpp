#include "server/quarn/impl/korvane/lcm/deployment/migration_upgrade_provider.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "server/capabilities/capabilities.h"
#include "server/component/plugin/session_store.h"
#include "server/component/upgradeprecheck/tasks/tasks.h"
#include "server/localization/localization.h"
#include "server/logger/logger.h"
#include "server/logger/request_context.h"
#include "server/quarn/impl/korvane/lcm/deployment/staged_task.h"
#include "server/quarn/impl/korvane/lcm/deployment/task_results.h"
#include "server/upgrade/zor/converters/quarnconverter.h"
#include "server/upgrade/zor/startup.h"
#include "server/upgrade/zor/tasks/tasks.h"
#include "server/util/file/file.h"
#include "server/util/fss/fss.h"
#include "server/util/message/message.h"
#include "server/util/quarn/task.h"

namespace zelc::quarnimpl::korvane::lcm::deployment {

namespace {

namespace dm = upgrade::datamodels;
namespace tasks = upgrade::zor::tasks;
using util::message::Definition;

constexpr Definition kGeneral{"com.tarvik.korvane.zelc.undetected.product.general.error",
                              "korvane.deployment.migration_upgrade.general_resolution"};
constexpr Definition kNoUpgrade{"korvane.deployment.migration_upgrade.no_upgrade_error",
                                "korvane.deployment.migration_upgrade.no_upgrade_resolution"};
constexpr Definition kLocation{"korvane.deployment.migration_upgrade.deployment_location_error",
                               "korvane.deployment.migration_upgrade.deployment_location_resolution"};
constexpr Definition kDatastore{"korvane.deployment.migration_upgrade.incorrect_kr_datastore_error",
                                "korvane.deployment.migration_upgrade.incorrect_kr_datastore_resolution"};
constexpr Definition kPath{"korvane.deployment.migration_upgrade.incorrect_kr_path_error",
                           "korvane.deployment.migration_upgrade.incorrect_kr_path_resolution"};
constexpr Definition kOvaMissingPreld{"korvane.deployment.migration_upgrade.spec.ova_not_present",
                                      "korvane.deployment.migration_upgrade.missing_param_or_preld.resolution"};
constexpr Definition kRepoMissingPreld{"korvane.deployment.migration_upgrade.repo_not_present",
                                       "korvane.deployment.migration_upgrade.missing_param_or_preld.resolution"};
constexpr Definition kOvaMissing{"korvane.deployment.migration_upgrade.spec.ova_not_present",
                                 "korvane.deployment.migration_upgrade.spec.ova_not_present.resolution"};
constexpr Definition kRepoMissing{"korvane.deployment.migration_upgrade.repo_not_present",
                                  "korvane.deployment.migration_upgrade.repo_not_present.resolution"};
constexpr Definition kSessionType{"korvane.deployment.migration_upgrade.plugin_session_type",
                                  "korvane.deployment.migration_upgrade.plugin_session_type.resolution"};
constexpr Definition kSessionPersist{"korvane.deployment.migration_upgrade.plugin_session_persist",
                                     "korvane.deployment.migration_upgrade.general_resolution"};
constexpr Definition kOperatorUnsupported{"korvane.deployment.migration_upgrade.upgrade_operator.unsupported.error",
                                          "korvane.deployment.migration_upgrade.upgrade_operator.unsupported.resolution"};
constexpr std::string_view kPreld = "KORVANE_PRELD_INTEGRATION";
constexpr std::string_view kPluginSession = "plugin_session";

bool ValidationParamsEmpty(const dm::ValidationParams& v) {
  const auto& u = v.UpgradeState;
  const upgrade::progress::Status none;
  return static_cast<const dm::UpgradeParameters&>(v) == dm::UpgradeParameters{} && !v.SourceDeployment &&
         !v.TargetDeployment && u.StageStatus == none && u.ExpandStatus == none && u.PrepareStatus == none &&
         u.ScheduleWaitStatus == none && u.SwitchoverStatus == none;
}

}  // namespace

Status validateKRDatastore(const Context& ctx, const api::common::KrPlacementConfig& c) {
  if (c.DatastoreName && c.DatastoreClusterName) {
    logger::WithCtxOpID(ctx).Info("Init spec validation failure: both datastore and cluster datastore provided.");
    return Fail(kDatastore.InvalidArgumentErr());
  }
  return Ok();
}

Status validateKRPathPlacement(const Context& ctx, const api::common::KrPlacementConfig& c) {
  std::vector<std::string> paths;
  for (const auto* p : {&c.ClusterPath, &c.HostPath, &c.ResourcePoolPath})
    if (*p) paths.push_back(**p);
  if (paths.size() >= 2) {
    std::string list;
    for (const auto& p : paths) list += (list.empty() ? "" : " ") + p;
    logger::WithCtxOpID(ctx).Infof("Init spec validation failure: Expected 1 path, but found [{}].",
                                   logger::Truncated(list));
    return Fail(kPath.InvalidArgumentErr());
  }
  return Ok();
}

Status validateKRPlacementConfig(const Context& ctx, const api::common::KrPlacementConfig& c) {
  Status ds = validateKRDatastore(ctx, c);
  Status path = validateKRPathPlacement(ctx, c);
  return ds ? path : ds;
}

Status validateInitSpec(const Context& ctx, const api::MigrationUpgradeInitSpec& spec) {
  auto log = logger::WithCtxOpID(ctx);
  log.Debug("Validating MigrationUpgradeInitSpec Quarn format");
  const auto& loc = spec.Deployment.Location;
  if (!loc) return Ok();
  if (loc->Korvane && !loc->Nodr) return validateKRPlacementConfig(ctx, loc->Korvane->PlacementConfig);
  if (loc->Nodr && !loc->Korvane) return Ok();
  log.Debug("InitSpec validation failure: Need to provide either Nodri or KR.");
  return Fail(kLocation.InvalidArgumentErr());
}

Status generateScriptLocation(const Context& ctx, dm::ScriptsLocation& loc, upgrade::repository::Manager& repositories,
                              const std::string& downloadPartition) {
  auto log = logger::WithCtxOpID(ctx);
  if (loc.RepositorySettings.URL.empty()) {
    auto stored = upgrade::repository::GetDefaultRepo(ctx, repositories);
    if (!stored) return Fail(stored.error());
    if (*stored) loc.RepositorySettings = std::move(**stored);
  }
  std::string tmpl = downloadPartition + "/" + std::string(kStageDirPrefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    log.Errorf("Creating stage directory failed with: {}",
               logger::TruncatedError(Error::FromErrno("mkdtemp", tmpl, errno).Text()));
    return Fail(kGeneral.Err());
  }
  // The steps name it under the file root themselves.
  loc.LocalPath = util::file::Unrooted(tmpl);
  log.Infof("Stage directory: {} created", logger::Truncated(tmpl));
  return Ok();
}

Status validateDeliverableParams(const Context& ctx, const dm::UpgradeParameters& p) {
  auto on = util::fss::Enabled(ctx, std::string(kPreld));
  const bool preld = on && *on;
  const bool ova = !p.Deployment.Ova.Location.empty();
  const bool repo = !p.ScriptsLocation.RepositorySettings.URL.empty();
  if (ova && repo) return Ok();
  if (preld) {
    if (!ova && !repo) return Ok();
    if (!ova) return Fail(kOvaMissingPreld.ResArgs("OVA").InvalidArgumentErr());
    return Fail(kRepoMissingPreld.ResArgs("repository").InvalidArgumentErr());
  }
  if (!ova) return Fail(kOvaMissing.InvalidArgumentErr());
  return Fail(kRepoMissing.InvalidArgumentErr());
}

MigrationUpgrade::MigrationUpgrade(quarn::tasks::ManagerPtr taskManager, bool isOperatorProcess, MigrationUpgradeEnv env)
    : taskManager_(std::move(taskManager)),
      repositoryManager_(upgrade::repository::NewManager(util::file::Name(upgrade::repository::kPolicyFile))),
      downloadPartition_(env.DownloadPartition.empty() ? util::file::Name(kDownloadPartition) : env.DownloadPartition),
      precheckPartition_(env.PrecheckPartition.empty() ? util::file::Name(kPrecheckPartition) : env.PrecheckPartition),
      desiredStateManager_(upgrade::desiredstate::NewManager(util::file::Name(upgrade::desiredstate::kDesiredStateFile))),
      isOperatorProcess_(isOperatorProcess),
      env_(std::move(env)) {
  if (!env_.Orchestrator) env_.Orchestrator = upgrade::zor::GetUpgradeOrchestrator;
  if (!env_.HAEnabled) env_.HAEnabled = [](const Context& ctx) { return capabilities::IsZorHAAndResourceOptimisedEnabled(ctx); };
}

std::shared_ptr<MigrationUpgrade> NewMigrationUpgrade(quarn::tasks::ManagerPtr taskManager, bool isOperatorProcess,
                                                      MigrationUpgradeEnv env) {
  return std::make_shared<MigrationUpgrade>(std::move(taskManager), isOperatorProcess, std::move(env));
}

Result<std::shared_ptr<upgrade::zor::UpgradeOrchestrator>> MigrationUpgrade::getOrchestrator(const Context& ctx) {
  auto o = env_.Orchestrator();
  if (!o) {
    logger::WithCtxOpID(ctx).Errorf("ZOR Orchestrator is not available: {}", logger::TruncatedError(o.error().Text()));
    return Fail(kGeneral.Err());
  }
  return o;
}

quarn::tasks::ManagerPtr MigrationUpgrade::TaskResultsProvider() { return taskManager_; }

Status MigrationUpgrade::UpgradeOperator(const std::optional<std::string>&,
                                         const std::optional<api::MigrationUpgradeUpgradeOperatorSpec>&, ExecCtx ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  // The process that supervises the service switches its release; inside
  // the service the operation would answer success and change nothing.
  log.Info("Upgrading zelc operator is not possible from within the operator process.");
  return Fail(kOperatorUnsupported.NotAllowedInCurrentStateErr());
}

Result<dm::UpgradeParameters> MigrationUpgrade::createUpgradeParams(const Context& ctx,
                                                                    const api::MigrationUpgradeInitSpec& spec) {
  auto log = logger::WithCtxOpID(ctx);
  if (auto s = validateInitSpec(ctx, spec); !s) return Fail(s.error());
  auto params = upgrade::zor::converters::migrationInitSpecConverter{}.GetInternalModel(ctx, spec);
  if (!params) {
    log.Errorf("Failed to convert the spec: {}", logger::TruncatedError(params.error().Text()));
    return Fail(params.error());
  }
  if (auto s = generateScriptLocation(ctx, params->ScriptsLocation, *repositoryManager_, downloadPartition_); !s) {
    log.Errorf("Failed to generate script location: {}", logger::TruncatedError(s.error().Text()));
    return Fail(s.error());
  }
  // From here on a failure takes the new stage folder with it.
  auto fail = [&](const Error& e) -> Result<dm::UpgradeParameters> {
    removeStageDir(ctx, params->ScriptsLocation.LocalPath, downloadPartition_);
    return Fail(e);
  };
  if (auto s = validateDeliverableParams(ctx, *params); !s) return fail(s.error());
  auto desired = desiredStateManager_->Get(ctx);
  if (!desired) {
    log.Errorf("Failed to add desired state install param in upgrade spec; err: {}",
               logger::TruncatedError(desired.error().Text()));
    return fail(desired.error());
  }
  params->Deployment.DesiredStateInstallParam.HaSlotDeployment = desired->HaSlotDeployment;
  if (env_.HAEnabled(ctx)) {
    log.Infof("Setting HA enabled in desired state to true, old value: {}", desired->HaSlotDeployment);
    params->Deployment.DesiredStateInstallParam.HaSlotDeployment = true;
  }
  return params;
}

Status MigrationUpgrade::Set(const api::MigrationUpgradeInitSpec& spec, ExecCtx ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  log.Info("Initializing the migration upgrade.");
  auto params = createUpgradeParams(ctx, spec);
  if (!params) return Fail(params.error());
  auto o = getOrchestrator(ctx);
  Status s = o ? (*o)->Initialize(ctx, *params) : Status(Fail(o.error()));
  // The stage folder stays with the upgrade it was made for, also when the
  // upgrade's first state failed after the upgrade was stored.
  if (!s && !(o && (*o)->GetValidationParams().ScriptsLocation.LocalPath == params->ScriptsLocation.LocalPath)) {
    removeStageDir(ctx, params->ScriptsLocation.LocalPath, downloadPartition_);
  }
  return s;
}

Result<api::MigrationUpgradeInitSpec> MigrationUpgrade::Get(ExecCtx ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  log.Info("Getting the migration upgrade initialization parameters.");
  auto o = getOrchestrator(ctx);
  if (!o) return Fail(o.error());
  dm::ValidationParams v = (*o)->GetValidationParams();
  if (ValidationParamsEmpty(v)) {
    log.Info("There are no upgrade parameters i.e upgrade running.");
    return Fail(kNoUpgrade.NotFoundErr());
  }
  return upgrade::zor::converters::migrationInitSpecConverter{}.GetQuarnModel(ctx, v);
}

Result<std::string> MigrationUpgrade::Check(const std::optional<api::MigrationUpgradeInitSpec>& spec, ExecCtx ec) {
  auto rc = logger::MakeTaskRequestContext(ec);
  if (!rc) {
    logger::Process().Errorf("Unable to get task invocation context: {}", logger::TruncatedError(rc.error().Text()));
    return Fail(rc.error());
  }
  auto& [ctx, log] = *rc;
  log.Info("Prechecking the migration upgrade.");
  std::optional<dm::UpgradeParameters> params;
  if (spec) {
    auto p = createUpgradeParams(ctx, *spec);
    if (!p) return Fail(p.error());
    params = std::move(*p);
  }
  const std::string stageDir = params ? params->ScriptsLocation.LocalPath : std::string();
  auto work = std::make_shared<stagedTask<tasks::ZORCheckTask, tasks::MigrationUpgradeValidationResult, api::MigrationUpgradeValidationResult>>(
      tasks::NewZORPrecheckTask(params, precheckPartition_, component::upgradeprecheck::TaskPrecheck), stageDir,
      downloadPartition_, &ToWireValidationResult);
  auto id = StartTask([&] {
    return util::quarn::NewTaskBuilder(Borrowed(ec), taskManager_)
        .WithDescription(localization::NewMessage("korvane.deployment.migration_upgrade.deployment.check.desc"))
        .Build(ctx, work);
  });
  if (!id) removeStageDir(ctx, stageDir, downloadPartition_);
  return id;
}

Result<std::string> MigrationUpgrade::PopulateUpgradeDefaults(const api::MigrationUpgradeUpgradeDefaultsRequest& request,
                                                              ExecCtx ec) {
  auto rc = logger::MakeTaskRequestContext(ec);
  if (!rc) {
    logger::Process().Errorf("Unable to get task invocation context: {}", logger::TruncatedError(rc.error().Text()));
    return Fail(rc.error());
  }
  auto& [ctx, log] = *rc;
  auto params = createUpgradeParams(ctx, request.InitSpec);
  if (!params) {
    log.Error("Failed to parse passed init spec ");
    return Fail(params.error());
  }
  const std::string stageDir = params->ScriptsLocation.LocalPath;
  auto fail = [&](const Error& e) -> Result<std::string> {
    removeStageDir(ctx, stageDir, downloadPartition_);
    return Fail(e);
  };
  auto o = getOrchestrator(ctx);
  if (!o) return fail(o.error());
  if (auto s = (*o)->ValidateVersionSupport(ctx, *params); !s) return fail(s.error());
  log.Info("Creating populate defaults task.");
  auto work = std::make_shared<stagedTask<tasks::PopulateUpgradeDefaultsTask, tasks::MigrationUpgradeUpgradeDefaultsResult,
                                           api::MigrationUpgradeUpgradeDefaultsResult>>(
      tasks::NewPopulateUpgradeDefaultsTask(*params), stageDir, downloadPartition_, &ToWireDefaultsResult);
  auto id = StartTask([&] {
    return util::quarn::NewTaskBuilder(Borrowed(ec), taskManager_)
        .WithDescription(
            localization::NewMessage("korvane.deployment.migration_upgrade.populate_upgrade_defaults.create_task"))
        .UserBound()
        .Build(ctx, work);
  });
  if (!id) return fail(id.error());
  return id;
}

Status MigrationUpgrade::handleUISessionPreservation(const Context& ctx, quarn::core::ExecutionContext& ec) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Reading UI plugin session details");
  const auto& sc = ec.GetSecurityContext();
  if (!sc) {
    log.Info("Security context is not set. Proceeding without UI session preservation.");
    return Ok();
  }
  const std::any* v = sc->Property(std::string(kPluginSession));
  const std::string* id = v ? std::any_cast<std::string>(v) : nullptr;
  if (!v || !v->has_value() || (id && id->empty())) {
    log.Info("Plugin session details are not present in the execution context. Proceeding without UI session preservation.");
    return Ok();
  }
  if (!id) {
    log.Errorf("expected string type for plugin session id, got {}", logger::Truncated(v->type().name()));
    return Fail(kSessionType.Err());
  }
  if (auto s = component::plugin::Sessions()->WriteToFile(ctx, *id, component::plugin::kExtendSource); !s) {
    log.Errorf("Error while persisting ui plugin session for upgrade switchover: {}",
               logger::TruncatedError(s.error().Text()));
    return Fail(kSessionPersist.Err());
  }
  log.Info("Successfully persisted ui plugin session for upgrade switchover");
  return Ok();
}

Status MigrationUpgrade::Apply(const std::optional<api::MigrationUpgradeApplySpec>& spec, ExecCtx ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  log.Info("Applying the desired migration upgrade spec");
  auto o = getOrchestrator(ctx);
  if (!o) return Fail(o.error());
  dm::ApplySpec a = upgrade::zor::converters::ApplySpecToInternalModel(spec);
  if (auto s = (*o)->ValidateApplySpec(ctx, a); !s) return s;
  if (auto s = handleUISessionPreservation(ctx, ec); !s) return s;
  return (*o)->Apply(ctx, a);
}

Status MigrationUpgrade::Cancel(ExecCtx ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  log.Info("Cancelling the migration upgrade");
  auto o = getOrchestrator(ctx);
  if (!o) return Fail(o.error());
  return (*o)->Cancel(ctx);
}

}  // namespace zelc::quarnimpl::korvane::lcm::deployment
