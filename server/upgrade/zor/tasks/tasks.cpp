#include "server/upgrade/zor/tasks/tasks.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include "server/component/patchrunner/config/config.h"
#include "server/locerrors/locerrors.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/upgrade/datamodels/context_json.h"
#include "server/upgrade/zor/converters/quarnconverter.h"
#include "server/upgrade/zor/startup.h"
#include "server/util/message/message.h"
#include "server/util/precheck/precheck.h"
#include "server/util/quarn/task.h"
#include "server/zor/internal/cfg/catalogue.h"
#include "server/zor/precheck/controller.h"
#include "server/zor/precheck/process/process.h"

namespace zelc::upgrade::zor::tasks {

namespace fs = std::filesystem;
namespace cfg = zelc::zor::internal::cfg;
namespace pc = zelc::zor::precheck;
using util::message::Definition;

namespace {

using Provider = std::shared_ptr<dataproviders::UpgradeContextProvider>;

constexpr std::string_view kGeneralResolution = "korvane.deployment.migration_upgrade.general_resolution";
constexpr Definition kPopulateFailed{"korvane.deployment.migration_upgrade.populate_upgrade_defaults.error",
                                     "korvane.deployment.migration_upgrade.populate_upgrade_defaults.resolution"};
constexpr Definition kPrecheckFailed{"korvane.deployment.migration_upgrade.precheck_failed",
                                     "korvane.deployment.migration_upgrade.precheck_failed.resolution"};
constexpr Definition kReadinessFailed{"korvane.deployment.migration_upgrade.readiness_check_failed", kGeneralResolution};
constexpr Definition kDirCreation{"korvane.deployment.migration_upgrade.precheck_dir_creation", kGeneralResolution};
constexpr Definition kGeneral{"com.tarvik.korvane.zelc.undetected.product.general.error", kGeneralResolution};

std::string taskID(const Context& ctx) {
  const std::string* id = ctx.Value(util::quarn::kTaskIDKey);
  return id ? *id : "";
}

using List = std::optional<std::vector<quarnapi::notifications::Notification>>;

void appendList(List& to, const List& from, bool unique) {
  if (!from || from->empty()) return;
  if (!to) to.emplace();
  for (const auto& n : *from) {
    if (!unique || std::find(to->begin(), to->end(), n) == to->end()) to->push_back(n);
  }
}

void appendLists(NotificationsRecord& to, const NotificationsRecord& from, bool unique = false) {
  appendList(to.Info, from.Info, unique);
  appendList(to.Warnings, from.Warnings, unique);
  appendList(to.Errors, from.Errors, unique);
}

size_t count(const List& l) { return l ? l->size() : 0; }

// The engine ends after everything else on every way out of a task.
struct Shutdown {
  const Context& ctx;
  std::shared_ptr<pc::Controller> c;
  ~Shutdown() {
    if (c) c->ShutdownEngine(ctx);
  }
};

Result<std::shared_ptr<pc::Controller>> createController(const Context& ctx, const std::string& name, const Provider& ucp) {
  return pc::GetFactory()->CreateController(ctx, {name, taskID(ctx), ucp});
}

// The validation phase, the prechecks, and what they found.
Outcome<MigrationUpgradeValidationResult> runPreCheckValidations(const Context& reqCtx, pc::Controller& c,
                                                                 const precheckFunc& fn, int perspective,
                                                                 const datamodels::ValidationParams& params) {
  auto log = logger::WithCtxOpID(reqCtx);
  Context ctx = c.ExecCtx(reqCtx);
  Outcome<MigrationUpgradeValidationResult> out;
  std::vector<PrecheckExecution> execs;
  ValidationResult vr;
  if (auto s = c.Execute(ctx, "PHASE:Validate"); !s) {
    out.Err = s.error();
  } else {
    ValidationOptions opts;
    opts.MaxConcurrency = serviceconfig::Get().Upgrade.PrecheckMaxConcurrency;
    opts.Perspective = perspective;
    ValidationOutcome r = fn ? fn(ctx, params, opts) : ValidationOutcome{{}, Error("no precheck function")};
    vr = std::move(r.Result);
    execs = vr.Prechecks;
    if (r.Err) out.Err = r.Err;
    LogPrecheckSummary(ctx, execs);
  }
  // The discovery result is kept as the patch runner wrote it.
  std::optional<component::patchrunner::config::Discovery> discovery;
  if (auto raw = cfg::PatchRunnerHookDiscovery.Load(ctx); raw && !raw->Text.empty()) {
    auto d = component::patchrunner::config::ParseDiscovery(raw->Text);
    if (d) {
      discovery = std::move(*d);
    } else {
      log.Errorf("Failed to read the discovery result: {}", logger::TruncatedError(d.error().Text()));
    }
  }
  auto validate = cfg::PreCheckValidate.Load(ctx);
  NotificationsRecord& n = out.Result.notifications;
  if (discovery) appendLists(n, component::patchrunner::config::ConvertMismatches(discovery->MisMatches));
  if (validate) appendLists(n, *validate);
  appendLists(n, vr.GatherNotifications());
  out.Result.details = ConstructPrecheckDetails(execs);
  if (discovery && !discovery->Requirements.Questions.empty()) {
    std::vector<std::string> qs;
    for (const auto& q : discovery->Requirements.Questions) qs.push_back(q.DataItem);
    log.Errorf("There are questions asked by the B2B even though that is not supported: {}",
               fmt::join(qs, ", "));
    out.Err = kGeneral.Err();
  }
  return out;
}

}  // namespace

NotificationsRecord ValidationResult::GatherNotifications() const {
  NotificationsRecord out;
  for (const auto& p : Prechecks) {
    if (p.Notifications) appendLists(out, *p.Notifications, true);
  }
  return out;
}

std::shared_ptr<dataproviders::UpgradeContextProvider> createUpgradeContextProvider(
    const Context& ctx, const datamodels::UpgradeParameters& params) {
  auto file = dataproviders::NewInMemoryUpgradeContextProvider();
  datamodels::UpgradeContext uc;
  uc.UpgradeParameters = params;
  IgnoreError(file->Persist(ctx, uc));
  auto p = dataproviders::NewUpgradeContextProvider(file);
  IgnoreError(p->Reload(ctx));
  return p;
}

std::vector<MigrationUpgradePrecheckResult> ConstructPrecheckDetails(const std::vector<PrecheckExecution>& execs) {
  std::vector<MigrationUpgradePrecheckResult> out;
  out.reserve(execs.size());
  for (const auto& e : execs) {
    MigrationUpgradePrecheckResult r;
    r.id = e.ID;
    r.state = e.Disabled ? "DISABLED" : (e.Performed ? "EXECUTED" : "SKIPPED");
    if (e.Notifications) r.notifications = *e.Notifications;
    if (e.Err) {
      r.error = locerrors::ConvertQuarnErrorToErrorValueWithMessageTransformation(
          e.Err, [](std::vector<quarn::bindings::LocalizableMessage> m) { return m; });
    }
    out.push_back(std::move(r));
  }
  return out;
}

void LogPrecheckSummary(const Context& ctx, const std::vector<PrecheckExecution>& execs) {
  std::vector<util::precheck::SummaryItem> failed, warnings;
  for (const auto& e : execs) {
    if (e.Disabled || !e.Performed) continue;
    if (e.Err) {
      failed.push_back({e.ID, "execution error"});
    } else if (e.Notifications && count(e.Notifications->Errors) > 0) {
      failed.push_back({e.ID, fmt::format("validation errors ({})", count(e.Notifications->Errors))});
    } else if (e.Notifications && count(e.Notifications->Warnings) > 0) {
      warnings.push_back({e.ID, fmt::format("validation warnings ({})", count(e.Notifications->Warnings))});
    }
  }
  util::precheck::LogSummary(ctx, failed, warnings);
}

PopulateUpgradeDefaultsTask NewPopulateUpgradeDefaultsTask(datamodels::UpgradeParameters params) {
  return PopulateUpgradeDefaultsTask(std::move(params));
}
ZORCheckTask NewZORPrecheckTask(std::optional<datamodels::UpgradeParameters> params, std::string downloadPartition,
                                precheckFunc fn) {
  return ZORCheckTask(std::move(params), std::move(downloadPartition), std::move(fn));
}
UpgradeReadinessCheck NewUpgradeReadinessCheckTask(datamodels::ValidationParams params, precheckFunc fn) {
  return UpgradeReadinessCheck(std::move(params), std::move(fn));
}

Outcome<MigrationUpgradeUpgradeDefaultsResult> PopulateUpgradeDefaultsTask::Run(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Started populate upgrade defaults task.");
  Outcome<MigrationUpgradeUpgradeDefaultsResult> out;
  auto ucp = createUpgradeContextProvider(ctx, params);
  auto c = createController(ctx, pc::process::kPopulateSpec, ucp);
  if (!c) {
    log.Errorf("Failed to create precheck controller: {}", logger::TruncatedError(c.error().Text()));
    out.Err = c.error();
    return out;
  }
  Shutdown down{ctx, *c};
  if (auto s = (*c)->Connect(ctx, {"", false}, pc::process::kPopulateSpec, "PHASE:Initialize"); !s) {
    IgnoreError((*c)->Execute(ctx, "PHASE:Cleanup"));
    log.Errorf("Failed to initialize populate spec controller: {}", logger::TruncatedError(s.error().Text()));
    out.Err = s.error();
    return out;
  }
  params = ucp->Get().UpgradeParameters;
  auto spec = converters::migrationInitSpecConverter{}.GetQuarnModel(ctx, params);
  if (!spec) {
    log.Errorf("Failed to parse upgrade params to quarn model, err: {}", logger::TruncatedError(spec.error().Text()));
    out.Err = spec.error();
    return out;
  }
  out.Result.spec = std::move(*spec);
  if (auto n = ucp->Get().Notifications) out.Result.notifications = *n;
  if (count(out.Result.notifications.Errors) > 0) {
    out.Err = kPopulateFailed.Err();
    return out;
  }
  log.Info("Populate upgrade defaults task finished.");
  return out;
}

Outcome<MigrationUpgradeValidationResult> ZORCheckTask::Run(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Precheck task started.");
  Outcome<MigrationUpgradeValidationResult> out;
  auto orch = GetUpgradeOrchestrator();
  if (!orch) {
    log.Errorf("Failed to get upgrade orchestartor: {}", logger::TruncatedError(orch.error().Text()));
    out.Err = orch.error();
    return out;
  }
  if (auto s = (*orch)->CanRunPrecheck(ctx, !upgradeParams); !s) {
    log.Errorf("Failed to check if precheck can be run: {}", logger::TruncatedError(s.error().Text()));
    out.Err = s.error();
    return out;
  }
  datamodels::ValidationParams vp;
  Provider ucp;
  // The stage folder of a precheck of the running upgrade lives as long as
  // the task: it is removed on every way out.
  struct Stage {
    std::string dir;
    ~Stage() {
      std::error_code ec;
      if (!dir.empty()) fs::remove_all(dir, ec);
    }
  } stage;
  if (upgradeParams) {
    static_cast<datamodels::UpgradeParameters&>(vp) = *upgradeParams;
    ucp = createUpgradeContextProvider(ctx, *upgradeParams);
  } else {
    vp = (*orch)->GetValidationParams();
    std::error_code ec;
    fs::create_directories(downloadPartition, ec);
    if (ec || ::chmod(downloadPartition.c_str(), 0700) != 0) {
      log.Errorf("Creating ndu-precheck directory failed with: {}",
                 logger::Truncated(ec ? ec.message() : std::strerror(errno)));
      log.Errorf("Failed to prepare for precheck running upgrade: {}", "directory");
      out.Err = kDirCreation.Err();
      return out;
    }
    std::random_device rd;
    std::string dir;
    for (int i = 0; i < 100 && dir.empty(); ++i) {
      std::string candidate = downloadPartition + "/stageDir" + std::to_string(rd());
      if (::mkdir(candidate.c_str(), 0700) == 0) dir = candidate;
      else if (errno != EEXIST) break;
    }
    if (dir.empty()) {
      log.Errorf("Creating stage directory failed with: {}", logger::Truncated(std::strerror(errno)));
      out.Err = kDirCreation.Err();
      return out;
    }
    stage.dir = dir;
    // The steps name the stage folder under the file root themselves.
    vp.ScriptsLocation.LocalPath = util::file::Unrooted(dir);
    datamodels::UpgradeContext holder;
    holder.UpgradeParameters = vp;
    auto text = datamodels::MarshalUpgradeContext(holder);
    auto copy = text ? datamodels::UnmarshalUpgradeContext(*text) : Result<datamodels::UpgradeContext>(Fail(text.error()));
    if (!copy) {
      log.Errorf("Creating deep copy of params failed: {}", logger::TruncatedError(copy.error().Text()));
      out.Err = kGeneral.Err();
      return out;
    }
    ucp = createUpgradeContextProvider(ctx, copy->UpgradeParameters);
  }
  auto c = createController(ctx, pc::process::kPreCheck, ucp);
  if (!c) {
    log.Errorf("Failed to create precheck controller: {}", logger::TruncatedError(c.error().Text()));
    out.Err = c.error();
    return out;
  }
  Shutdown down{ctx, *c};
  if (auto s = (*c)->Connect(ctx, {upgradeParams ? "NotRunning" : "Running", true}, pc::process::kPreCheck,
                             "PHASE:Initialize");
      !s) {
    IgnoreError((*c)->Execute(ctx, "PHASE:Cleanup"));
    log.Errorf("Failed to initialize precheck controller: {}", logger::TruncatedError(s.error().Text()));
    out.Err = s.error();
    return out;
  }
  auto uc = ucp->Get();
  static_cast<datamodels::UpgradeParameters&>(vp) = uc.UpgradeParameters;
  out = runPreCheckValidations(ctx, **c, precheckFn, 0, vp);
  if (uc.Notifications) appendLists(out.Result.notifications, *uc.Notifications);
  IgnoreError((*c)->Execute(ctx, "PHASE:Cleanup"));
  if (out.Err) {
    log.Errorf("Failed to run precheck: {}", logger::TruncatedError(out.Err->Text()));
    return out;
  }
  if (count(out.Result.notifications.Errors) > 0) {
    log.Error("The precheck resulted in notification errors.");
    out.Err = kPrecheckFailed.Err();
    return out;
  }
  log.Info("Precheck task finished.");
  return out;
}

Outcome<MigrationUpgradeValidationResult> UpgradeReadinessCheck::Run(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Upgrade Readiness Check task started.");
  Outcome<MigrationUpgradeValidationResult> out;
  auto ucp = createUpgradeContextProvider(ctx, params);
  auto c = createController(ctx, pc::process::kReadiness, ucp);
  if (!c) {
    out.Err = c.error();
    return out;
  }
  Shutdown down{ctx, *c};
  if (auto s = (*c)->Connect(ctx, {"-", false}, pc::process::kReadiness, "PHASE:Initialize"); !s) {
    IgnoreError((*c)->Execute(ctx, "PHASE:Cleanup"));
    out.Err = s.error();
    return out;
  }
  out = runPreCheckValidations(ctx, **c, precheckFn, 3, params);
  IgnoreError((*c)->Execute(ctx, "PHASE:Cleanup"));
  if (out.Err) return out;
  log.Info("Upgrade readiness checks run completed");
  if (count(out.Result.notifications.Errors) > 0) {
    log.Infof("Upgrade readiness checks completed with {} errors",
              count(out.Result.notifications.Errors));
    out.Err = kReadinessFailed.Err();
    return out;
  }
  log.Info("Upgrade readiness checks task finished.");
  return out;
}

}  // namespace zelc::upgrade::zor::tasks
