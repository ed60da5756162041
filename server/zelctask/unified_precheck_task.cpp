#include "server/zelctask/unified_precheck_task.h"

#include <fmt/format.h>

#include "server/localization/localization.h"
#include "quarnlib/quarn/std/errors/errors.h"
#include "server/discovery/config/config.h"
#include "server/discovery/precheck/precheck.h"
#include "server/logger/logger.h"
#include "server/quarn/connector/connector.h"
#include "server/util/message/message.h"
#include "server/util/notifications/notifications.h"
#include "server/util/precheck/precheck.h"
#include "server/util/quarnurl/quarnurl.h"

namespace zelc::zelctask {

namespace {

namespace up = unified_precheck;

constexpr util::message::Definition kPrecheckFailed{"korvane.deployment.migration_upgrade.precheck_failed",
                                                    "korvane.deployment.migration_upgrade.precheck_failed.resolution"};
constexpr util::message::Definition kInvalidPerspective{"unified_precheck.invalid.perspective.and.mechanism.error",
                                                        "unified_precheck.invalid.perspective.and.mechanism.resolution"};

size_t Count(const std::optional<std::vector<quarnapi::notifications::Notification>>& l) { return l ? l->size() : 0; }

size_t ErrorsOf(const api::PrechecksPrecheckResult& r) { return r.Notifications ? Count(r.Notifications->Errors) : 0; }

// A precheck that failed to run reports it as an error notification of its
// own, so that the task cannot pass over it.
void AddExecutionErrorNotifications(std::vector<api::PrechecksPrecheckResult>& results) {
  for (auto& r : results) {
    if (!r.Error_ || ErrorsOf(r) > 0) continue;
    util::notifications::Wrapper w;
    if (r.Notifications) w.Append(*r.Notifications);
    w.AppendQuarnError(quarn::standard::errors::StandardErrorFromValue(r.Error_), util::notifications::kError);
    r.Notifications = static_cast<quarnapi::notifications::Notifications>(w);
  }
}

}  // namespace

void LogUnifiedPrecheckSummary(const Context& ctx, const std::vector<api::PrechecksPrecheckResult>& results) {
  std::vector<util::precheck::SummaryItem> failed, warnings;
  for (const auto& r : results) {
    if (r.State == "DISABLED" || r.State == "SKIPPED") continue;
    if (r.Error_) {
      failed.push_back({r.Id, "execution error"});
    } else if (size_t n = ErrorsOf(r); n > 0) {
      failed.push_back({r.Id, fmt::format("validation errors ({})", n)});
    } else if (size_t w = r.Notifications ? Count(r.Notifications->Warnings) : 0; w > 0) {
      warnings.push_back({r.Id, fmt::format("validation warnings ({})", w)});
    }
  }
  util::precheck::LogSummary(ctx, failed, warnings);
}

Result<precheckSubExecutorPtr> UnifiedPrecheckTask::getCorrectSubExecutor(const Context& ctx,
                                                                          const std::string& perspective,
                                                                          const std::optional<std::string>& mechanism) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string mech = mechanism.value_or("null");
  log.Infof("Getting correct precheck executor for perspective {} and upgrade mechanism {}", perspective, mech);
  if (perspective == "UPGRADE_COMMIT" && mech == "IN_PLACE_UPGRADE") {
    log.Infof("Using in-place precheck sub executor");
    return inplacePrecheckSubExecutor_;
  }
  if (perspective == "UPGRADE_COMMIT" && mech == "MIGRATION_UPGRADE") {
    log.Infof("Using migration upgrade precheck sub executor");
    return migrationUpgradePrecheckSubExecutor_;
  }
  if (perspective == "GENERAL_UPGRADE_READINESS" || perspective == "UPGRADE_PLANNING") {
    log.Infof("Using readiness precheck sub executor");
    return readinessPrecheckSubExecutor_;
  }
  log.Errorf("Failed to get correct sub executor for perspective {} and upgrade mechanism {}", perspective, mech);
  return Fail(kInvalidPerspective.MsgArgs(perspective, mech).Err());
}

UnifiedOutcome UnifiedPrecheckTask::RunPrechecks(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Unified Precheck task started.");
  std::optional<std::string> mech;
  if (specParameters_.UpgradeMechanism) mech = specParameters_.UpgradeMechanism->Text();
  auto sub = getCorrectSubExecutor(ctx, specParameters_.Perspective.Text(), mech);
  if (!sub) return {std::nullopt, sub.error()};
  auto sout = (*sub)->Execute(ctx, specParameters_);
  UnifiedOutcome out{std::move(sout.Result), std::move(sout.Err)};
  if (out.Err) return out;
  auto& list = out.Result->PrechecksResults;
  auto& results = list ? *list : list.emplace();
  LogUnifiedPrecheckSummary(ctx, results);
  AddExecutionErrorNotifications(results);
  for (const auto& r : results) {
    if (ErrorsOf(r) > 0) {
      log.Errorf("Error notifications are present in the precheck result");
      out.Err = kPrecheckFailed.Err();
      return out;
    }
  }
  log.Infof("Unified precheck task finished successfully.");
  return out;
}

util::quarn::TaskOutcome UnifiedPrecheckTask::Run(const Context& ctx) {
  // A run waits for this service's own API at most until the service stops.
  auto [runCtx, cancel] = WithCancel(ctx);
  std::stop_callback stop(shutdown_.StopToken(), cancel);
  util::quarn::TaskOutcome r;
  auto out = RunPrechecks(runCtx);
  if (out.Result) r.Result = util::quarn::TaskResult::Of(std::move(*out.Result));
  r.Err = std::move(out.Err);
  return r;
}

Result<std::shared_ptr<UnifiedPrecheckTask>> NewUnifiedPrecheckTask(const Context& ctx,
                                                                    const api::PrechecksPrecheckSpec& spec,
                                                                    const UnifiedPrecheckDependencies& deps) {
  auto c = deps.selfConnector(ctx);
  if (!c) return Fail(c.error());
  return std::make_shared<UnifiedPrecheckTask>(spec, deps.inPlaceSubExecutor(), deps.migrationSubExecutor(*c),
                                               std::make_shared<up::ReadinessPrecheckSubExecutor>(deps.precheckFn),
                                               deps.shutdown);
}

UnifiedPrecheckDependencies DefaultUnifiedPrecheckDependencies(upgrade::zor::tasks::precheckFunc precheckFn,
                                                               Context shutdown) {
  UnifiedPrecheckDependencies d;
  d.selfConnector = [](const Context& ctx) -> Result<quarn::protocol::client::ConnectorPtr> {
    auto u = util::quarnurl::Local(ctx, "/lcm/api");
    if (!u) return Fail(u.error());
    return connector::LocalSAMLConnector(ctx, *u);
  };
  d.migrationSubExecutor = [](quarn::protocol::client::ConnectorPtr c) -> precheckSubExecutorPtr {
    return up::NewMigrationUpgradePrecheckSubExecutor(std::move(c));
  };
  d.inPlaceSubExecutor = []() -> precheckSubExecutorPtr {
    auto exec = discovery::precheck::NewUpdatePreCheckExecutor(
        connector::LocalSAMLConnector, discovery::precheck::getApplianceMgmtRPCClient,
        [](std::string_view id, const std::vector<std::string>& args) { return localization::NewMessage(id, args); },
        [] { return std::chrono::system_clock::now(); });
    return std::make_shared<up::InPlacePrecheckSubExecutor>(
        exec, [](const Context& ctx) { return discovery::config::GetKrConfig(ctx); });
  };
  d.precheckFn = std::move(precheckFn);
  d.shutdown = std::move(shutdown);
  return d;
}

}  // namespace zelc::zelctask
