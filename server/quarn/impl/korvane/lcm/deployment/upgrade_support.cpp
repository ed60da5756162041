/*
 * Serves the operations around the migration upgrade: prechecks, repository, desired state,
 * capabilities and the earlier protocol's controller. The unified precheck runs in the background:
 * its work is created first, then a task is built and queued on one process-wide pool, which
 * StopTasks stops. The other operations answer directly, translating between wire records and the
 * manager, store or function they delegate to. Errors from the managers and the capability store
 * are logged and passed on unchanged, while the precheck list replaces its errors and leaves the
 * cause in the log.
 */
#include "server/quarn/impl/korvane/lcm/deployment/upgrade_support.h"

#include "quarnrt/common/std_errors.h"
#include "server/component/upgradeprecheck/upgradeprecheck.h"
#include "server/localization/localization.h"
#include "server/logger/request_context.h"
#include "server/upgrade/zor/converters/quarnconverter.h"
#include "server/upgrade/zor/target/target.h"
#include "server/util/file/file.h"
#include "server/util/message/message.h"
#include "server/util/quarn/pool.h"
#include "server/util/quarn/task.h"
#include "server/quarn/impl/korvane/lcm/deployment/staged_task.h"

namespace zelc::quarnimpl::korvane::lcm::deployment {

namespace {

// A few deployment tasks run at once, a few more wait; past them a start
// answers the limit error.
constexpr size_t kDeploymentTaskWorkers = 4;
// With 4 running and 16 waiting the pool is full at 20 tasks, so a 21st start is refused until one
// finishes.
constexpr size_t kDeploymentTaskQueue = 16;

constexpr util::message::Definition kSupportGeneralError{localization::kGeneralErrorMessageID, localization::kGeneralResolutionID};
// Names the precheck selection's bounds (arguments: count, bytes).
constexpr util::message::Definition kSelectionBound{"com.tarvik.korvane.zelc.precheck_selection.bound.error",
                                                    "com.tarvik.korvane.zelc.precheck_selection.bound.resolution"};
constexpr util::message::Definition kSupportRepositoryNotSet{
    "korvane.deployment.migration_upgrade.repository.not_set_error",
    "korvane.deployment.migration_upgrade.repository.not_set_resolution"};

// The base is the background context; what ties the call and its log lines to the request is taken
// from ec.
std::pair<Context, logger::Logger> SupportRequestContext(const ExecutionContext& ec) {
  return logger::MakeRequestContext(Context::Background(), ec);
}

// The earlier protocol's operations that are gone: logged, and answered
// with the operation-not-found error.
Error deprecated(const ExecutionContext& ec, std::string_view name) {
  auto [ctx, log] = SupportRequestContext(ec);
  log.Errorf("{} is deprecated", logger::Truncated(name));
  // The typed record becomes a generic Error, so callers can wrap it with Fail whether they return
  // a Result or a Status.
  quarn::common::OperationNotFound e;
  e.ErrorType = quarn::common::ErrorTypeEnum(std::string("OPERATION_NOT_FOUND"));
  return e.ToError();
}

// A function-local static: built on first use, with initialization that the language makes
// thread-safe, and shared by every start so that the limits hold for the whole process.
util::quarn::TaskPool& DeploymentTasks() {
  static util::quarn::TaskPool pool(kDeploymentTaskWorkers, kDeploymentTaskQueue);
  return pool;
}

}  // namespace

// Takes a builder and not a finished task, so nothing is built when the pool has no room. A build
// error and the limit error leave by the same path, and both go to the process log because no
// request context is passed in.
Result<std::string> StartTask(const std::function<Result<util::quarn::Task>()>& build) {
  auto id = DeploymentTasks().Start(build);
  if (!id) logger::Process().Errorf("The deployment task was not started: {}",
                                    logger::TruncatedError(id.error().Text()));
  return id;
}

// Uses the same accessor, so a process that has started no task creates the pool here just to stop
// it.
void StopTasks() { DeploymentTasks().Stop(); }

// ---- unified prechecks

Result<std::string> Prechecks::Validate(const api::PrechecksPrecheckSpec& spec, ExecutionContext& ec) {
  auto rc = logger::MakeTaskRequestContext(ec);
  if (!rc) {
    logger::Process().Errorf("Unable to get task invocation context: {}", logger::TruncatedError(rc.error().Text()));
    return Fail(rc.error());
  }
  // The names refer into rc and are not copies, so rc has to stay in scope for as long as they are
  // used.
  auto& [ctx, log] = *rc;
  // Created before the pool is asked for room, so a spec that can't be turned into work is
  // reported as such even when the pool is full.
  auto work = zelctask::NewUnifiedPrecheckTask(ctx, spec, deps_);
  if (!work) {
    log.Errorf("Unable to create unified precheck task: {}", logger::TruncatedError(work.error().Text()));
    return Fail(work.error());
  }
  // The lambda holds references to locals, and Borrowed wraps ec without owning it. The build must
  // therefore finish before StartTask returns and must not be kept for later.
  return StartTask([&] {
    return util::quarn::NewTaskBuilder(Borrowed(ec), taskManager_)
        .WithDescription(localization::NewMessage("korvane.deployment.migration_upgrade.deployment.check.desc"))
        .Build(ctx, *work);
  });
}

// ---- precheck list

PrecheckList::PrecheckList(AllIDsFn all, DisabledIDsFn disabled, UpdateFn update)
    : allIDsFn_(std::move(all)), disabledIDsFn_(std::move(disabled)), updatePrecheckStatusFn_(std::move(update)) {}

// Merges the two sources, with disabled winning. Only the keys of the disabled map count, not
// their values. For all = {a, b} and disabled = {b, c} the result is a true, b false, c false: the
// unknown c is logged but still listed. Being a map, the result is sorted by id and holds a
// repeated id once.
std::map<std::string, bool> getStatus(const Context& ctx, const std::vector<std::string>& all,
                                      const std::map<std::string, bool>& disabled) {
  std::map<std::string, bool> out;
  for (const auto& id : all) out[id] = true;
  for (const auto& [id, _] : disabled) {
    if (!out.contains(id)) {
      logger::WithCtxOpID(ctx).Infof("A disabled precheck with id {} does not exists. Could be a B2B precheck",
                                     logger::Truncated(id));
    }
    out[id] = false;
  }
  return out;
}

Result<api::PrecheckListInfo> PrecheckList::Get(ExecutionContext& ec) {
  auto [ctx, log] = SupportRequestContext(ec);
  log.Info("Getting Precheck Info.");
  auto all = allIDsFn_(ctx);
  auto disabled = disabledIDsFn_(ctx);
  // Only the disabled list can fail to load. Without it the enabled flags would be guesses, so the
  // call fails and no partial list is returned.
  if (!disabled) {
    log.Errorf("Got error while reading disabled prechecks: {}", logger::TruncatedError(disabled.error().Text()));
    return Fail(kSupportGeneralError.Err());
  }
  api::PrecheckListInfo info;
  for (const auto& [id, enabled] : getStatus(ctx, all, *disabled)) {
    api::PrecheckListPrecheck p;
    p.Id = id;
    p.Enabled = enabled;
    info.Prechecks.push_back(std::move(p));
  }
  return info;
}

Status PrecheckList::Update(const api::PrecheckListUpdateSpec& spec, ExecutionContext& ec) {
  auto [ctx, log] = SupportRequestContext(ec);
  log.Info("Setting PrecheckInformation for disabled services.");
  if (auto s = updatePrecheckStatusFn_(ctx, spec.Enabled, spec.Disabled); !s) {
    log.Errorf("Got error while setting precheck state: {}", logger::TruncatedError(s.error().Text()));
    // Exceeding the selection's bounds is the caller's mistake, so it is answered as an invalid
    // argument that names both limits. Other failures become the general error, with their cause
    // only in the log.
    if (s.error().Is(component::upgradeprecheck::kSelectionBound)) {
      return Fail(kSelectionBound
                      .MsgArgs(std::to_string(component::upgradeprecheck::kMaxUnknownPrechecks),
                               std::to_string(component::upgradeprecheck::kMaxPrecheckIDBytes))
                      .InvalidArgumentErr());
    }
    return Fail(kSupportGeneralError.Err());
  }
  return Ok();
}

// ---- repository

Status Repository::Set(const api::RepositorySpec& spec, ExecutionContext& ec) {
  auto [ctx, log] = SupportRequestContext(ec);
  log.Info("Configuring repository.");
  if (auto s = manager_->Set(ctx, upgrade::zor::converters::ToRepositorySettings(spec)); !s) {
    log.Errorf("Error while setting configuration {}", logger::TruncatedError(s.error().Text()));
    return s;
  }
  return Ok();
}

Result<api::RepositoryInfo> Repository::Get(ExecutionContext& ec) {
  auto [ctx, log] = SupportRequestContext(ec);
  log.Info("Getting repository information.");
  auto stored = manager_->Get(ctx);
  if (!stored) {
    log.Errorf("Error while retrieving repository configuration {}", logger::TruncatedError(stored.error().Text()));
    return Fail(stored.error());
  }
  // A successful read may still hold nothing: the outer result tells whether the read worked, the
  // inner optional whether a repository is stored. Nothing stored is answered with its own error
  // and not with an empty record.
  if (!*stored) return Fail(kSupportRepositoryNotSet.Err());
  const auto& rs = **stored;
  auto spec = upgrade::zor::converters::ToRepository(ctx, rs.URL, rs.Username, rs.Password.Value(), rs.SSLVerify,
                                                     rs.Certificate);
  api::RepositoryInfo info;
  // Settings that don't convert to a repository are logged as a warning and answered with an empty
  // info, not an error.
  if (!spec) {
    log.Warn("Did not found repository to return");
    return info;
  }
  // The password stays behind: the info has no field for it.
  info.Address = spec->Address;
  info.Username = spec->Username;
  info.SslVerify = spec->SslVerify;
  info.Certificate = spec->Certificate;
  return info;
}

Status Repository::Delete(ExecutionContext& ec) {
  auto [ctx, log] = SupportRequestContext(ec);
  log.Info("Deleting repository information (if any)");
  if (auto s = manager_->Delete(ctx); !s) {
    log.Errorf("Error while deleting repository: {}", logger::TruncatedError(s.error().Text()));
    return s;
  }
  log.Info("Deleting repository information completed successfully");
  return Ok();
}

// ---- desired state

Status DesiredStateProvider::Update(const api::DesiredStateUpdateSpec& spec, ExecutionContext& ec) {
  auto [ctx, log] = SupportRequestContext(ec);
  log.Info("Configuring target desired state");
  // The whole state is written: a missing flag is false.
  upgrade::datamodels::DesiredState state{spec.HaResourceOptimisedDeploymentEnabled.value_or(false)};
  // Nothing is merged with the stored state: if the flag was true and an update leaves it out,
  // false is written. A caller that wants to keep it must send it again.
  if (auto s = manager_->Update(ctx, state); !s) {
    log.Error("Failed to update the desired state configuration");
    return s;
  }
  return Ok();
}

Result<api::DesiredStateInfo> DesiredStateProvider::Get(ExecutionContext& ec) {
  auto [ctx, log] = SupportRequestContext(ec);
  log.Info("Fetching the target desired state info");
  auto state = manager_->Get(ctx);
  if (!state) {
    log.Error("Failed to get the target desired state info");
    return Fail(state.error());
  }
  api::DesiredStateInfo info;
  // The same flag has different names on the two sides. Update fills it by position as the first
  // member of DesiredState, so reordering that struct would change what is stored.
  info.HaResourceOptimisedDeploymentEnabled = state->HaSlotDeployment;
  return info;
}

// ---- capabilities

std::shared_ptr<CapabilitiesProvider> NewCapabilitiesProvider() {
  // The marker's path is worked out once, when the provider is made, and not again for each call.
  return std::make_shared<CapabilitiesProvider>(
      capabilities::NewProvider(util::file::Name(capabilities::kHaOptimisedDeploymentMarker)));
}

Result<api::CapabilitiesInfo> CapabilitiesProvider::Get(ExecutionContext& ec) {
  auto [ctx, log] = SupportRequestContext(ec);
  auto got = store_->Get(ctx);
  if (!got) {
    log.Error("Received error checking for capabilities");
    return Fail(got.error());
  }
  api::CapabilitiesInfo info;
  info.HAResourceOptimisedDeploymentEnabled = got->HAResourceOptimisedDeploymentEnabled;
  info.Notifications = got->Notifications;
  // Doubled braces print as single ones, and only the presence of notifications is logged, not
  // their content: a true flag without notifications gives {true <nil>}.
  log.Debugf("Returning capabilities: {{{} {}}}", got->HAResourceOptimisedDeploymentEnabled,
             got->Notifications ? "notifications" : "<nil>");
  return info;
}

Status CapabilitiesProvider::Set(const api::CapabilitiesSetInfo& spec, ExecutionContext& ec) {
  auto [ctx, log] = SupportRequestContext(ec);
  // Only the flag is passed on; the notifications that Get can return are not part of what a
  // caller sets.
  if (auto s = store_->Set(ctx, {.HAResourceOptimisedDeploymentEnabled = spec.HAResourceOptimisedDeploymentEnabled});
      !s) {
    log.Error("Received error setting capabilities");
    return s;
  }
  log.Debug("Successfully set capabilities");
  return Ok();
}

// ---- upgrade controller of the earlier protocol

Result<api::ZORUpgradeControllerInfo> ZORUpgradeController::Get(ExecutionContext& ec) {
  auto [ctx, log] = SupportRequestContext(ec);
  log.Debug("Getting information about the Upgrade");
  auto got = upgrade::zor::target::GetInfo(ctx);
  api::ZORUpgradeControllerInfo info;
  // When no information is available the record goes out with its default values. This method
  // returns no error and logs no failure, so a caller can't tell that case from a real answer with
  // the same values.
  if (got) {
    info.IsHealthy = got->IsHealthy;
    info.IsTarget = got->IsTarget;
  }
  return info;
}

// From here down the operations ignore their arguments, change nothing and fail with the
// operation-not-found error; the name each passes on serves only the log line.
Result<api::ZORUpgradeControllerUpgradeConfiguration> ZORUpgradeController::ConfigureForUpgrade(
    const api::ZORUpgradeControllerUpgradeConfiguration&, ExecutionContext& ec) {
  return Fail(deprecated(ec, "ConfigureForUpgrade()"));
}
Result<api::ZORUpgradeControllerFileReplicationConfig> ZORUpgradeController::GetDefaultReplicationConfig(
    ExecutionContext& ec) {
  return Fail(deprecated(ec, "GetDefaultReplicationConfig()"));
}
Result<api::ZORUpgradeControllerReplicationInfo> ZORUpgradeController::GetReplicationInfo(ExecutionContext& ec) {
  return Fail(deprecated(ec, "GetReplicationInfo()"));
}
Result<std::string> ZORUpgradeController::PreStartServices(ExecutionContext& ec) {
  return Fail(deprecated(ec, "PreStartServices()"));
}
Status ZORUpgradeController::SetupPassiveReplicationNode(const std::string&, std::int64_t, ExecutionContext& ec) {
  return Fail(deprecated(ec, "SetupPassiveReplicationNode()"));
}
Status ZORUpgradeController::SetupSecondaryNetwork(const std::vector<api::ZORUpgradeControllerNetworkInterface>&,
                                                   ExecutionContext& ec) {
  return Fail(deprecated(ec, "SetupSecondaryNetwork()"));
}
// Refused like the others above; it does not reach the orchestrator's method of the same name.
Status ZORUpgradeController::Switchover(ExecutionContext& ec) { return Fail(deprecated(ec, "Switchover()")); }

}  // namespace zelc::quarnimpl::korvane::lcm::deployment
