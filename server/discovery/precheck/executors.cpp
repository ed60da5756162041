#include <fmt/format.h>

#include "server/discovery/precheck/precheck.h"
#include "server/logger/logger.h"
#include "server/quarn/sdk/call.h"

namespace zelc::discovery::precheck {

namespace {

namespace zt = upgrade::zor::tasks;
using quarnapi::notifications::Notification;

class generalUpgradeReadinessExecutor final : public Executor {
 public:
  explicit generalUpgradeReadinessExecutor(ValidateFunc f) : validateFunc_(std::move(f)) {}
  Result<ExecutionResult> Execute(const Context& ctx, const ExecutionRequest&) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Infof("Running general readiness prechecks");
    zt::ValidationOptions opts;
    opts.Perspective = 2;  // the readiness perspective
    auto out = validateFunc_(ctx, {}, opts);
    if (out.Err) {
      log.Errorf("Error while running general upgrade readiness precheck: {}", logger::TruncatedError(out.Err->Text()));
      return Fail(*out.Err);
    }
    ExecutionResult r;
    r.Issues = out.Result.GatherNotifications();
    r.ExecutedAt = std::chrono::system_clock::now();
    return r;
  }

 private:
  ValidateFunc validateFunc_;
};

std::optional<std::vector<Notification>> Convert(const std::optional<std::vector<update::ApplianceNotification>>& in) {
  if (!in) return std::nullopt;
  std::vector<Notification> out;
  out.reserve(in->size());
  for (const auto& n : *in) out.push_back({n.Id, n.Time, n.Message, n.Resolution});
  return out;
}

class updatePreCheckExecutor final : public Executor {
 public:
  updatePreCheckExecutor(RPCConnectorFunc c, InitialiseRPCClientFunc i, ErrorLocalisationFunc e, TimeFunc t)
      : rpcConnectorFunc_(std::move(c)), initialiseRPCClientFunc_(std::move(i)),
        errorLocalisationFunc_(std::move(e)), timeFunc_(std::move(t)) {}

  Result<ExecutionResult> Execute(const Context& ctx, const ExecutionRequest& req) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Infof("Creating RPC client to call appliance management for updates info");
    auto client = createRPCClient(ctx);
    if (!client) {
      log.Errorf("Error while creating RPC client to call appliance management: {}",
                 logger::TruncatedError(client.error().Text()));
      return Fail(client.error());
    }
    log.Infof("Listing pending KR updates");
    if (auto l = (*client)->ListWithContext(ctx, update::PendingSourceTypeEnum("LOCAL_AND_ONLINE"), std::nullopt,
                                             std::nullopt); !l) {
      log.Errorf("Error while listing updates: {}", logger::TruncatedError(l.error().Text()));
      return Fail(l.error());
    }
    log.Infof("Running prechecks against target version: {}", logger::Truncated(req.TargetVersion));
    auto res = (*client)->PrecheckWithContext(ctx, req.TargetVersion, std::nullopt);
    if (!res) {
      // The appliance's message identifiers are among the error's messages;
      // its text is the error's kind alone.
      if (!quarnsdk::HasMessage(res.error(), update::kNotEnoughDiskSpace)) {
        log.Errorf("Error while running preChecks on targetVersion {}: {}, res: {{}}", logger::Truncated(req.TargetVersion),
                   logger::TruncatedError(res.error().Text()));
        return Fail(res.error());
      }
      log.Infof("Update preChecks failed. Not enough disk space.");
      return createLowDiskSpaceNotification(ctx);
    }
    log.Infof("Successfully executed update preChecks");
    return parseApplianceManagementResponse(ctx, *res);
  }

 private:
  Result<update::PendingClientPtr> createRPCClient(const Context& ctx) {
    auto u = util::quarnurl::LocalPlomvar(ctx, "/api");
    if (!u) return Fail(u.error());
    auto c = rpcConnectorFunc_(ctx, *u);
    if (!c) {
      logger::WithCtxOpID(ctx).Errorf("Unable to instantiate the Quarn controller: {}",
                                      logger::TruncatedError(c.error().Text()));
      return Fail(c.error());
    }
    return initialiseRPCClientFunc_(*c);
  }

  ExecutionResult createLowDiskSpaceNotification(const Context& ctx) {
    logger::WithCtxOpID(ctx).Infof("Creating low disk space notification");
    Notification n;
    n.Id = "com.tarvik.korvane.lcm.error.not_enough_disk_space";
    n.Time = timeFunc_();
    n.Message = errorLocalisationFunc_("com.tarvik.korvane.lcm.precheck.update.not_enough_disk_space.error", {});
    n.Resolution =
        errorLocalisationFunc_("com.tarvik.korvane.lcm.precheck.update.not_enough_disk_space.resolution", {});
    ExecutionResult r;
    r.Issues.Errors = std::vector<Notification>{std::move(n)};
    r.ExecutedAt = timeFunc_();
    return r;
  }

  ExecutionResult parseApplianceManagementResponse(const Context& ctx, const update::PendingPrecheckResult& res) {
    auto log = logger::WithCtxOpID(ctx);
    log.Infof("Parsing preCheck result returned by appliance management");
    ExecutionResult r;
    if (res.Issues) {
      log.Debugf("Converting appliance Notifications to LCM notifications");
      r.Issues.Info = Convert(res.Issues->Info);
      r.Issues.Warnings = Convert(res.Issues->Warnings);
      r.Issues.Errors = Convert(res.Issues->Errors);
    }
    r.ExecutedAt = res.CheckTime;
    // An answer without an estimate counts as no estimate.
    r.EstimatedTimeToUpdate = res.EstimatedTimeToInstall.value_or(0);
    return r;
  }

  RPCConnectorFunc rpcConnectorFunc_;
  InitialiseRPCClientFunc initialiseRPCClientFunc_;
  ErrorLocalisationFunc errorLocalisationFunc_;
  TimeFunc timeFunc_;
};

}  // namespace

ExecutorPtr NewGeneralUpgradeReadinessExecutor(ValidateFunc validate) {
  return std::make_shared<generalUpgradeReadinessExecutor>(std::move(validate));
}

ExecutorPtr NewUpdatePreCheckExecutor(RPCConnectorFunc rpcConnector, InitialiseRPCClientFunc initialiseRPCClient,
                                      ErrorLocalisationFunc errorLocalisation, TimeFunc timeNow) {
  return std::make_shared<updatePreCheckExecutor>(std::move(rpcConnector), std::move(initialiseRPCClient),
                                                  std::move(errorLocalisation), std::move(timeNow));
}

update::PendingClientPtr getApplianceMgmtRPCClient(quarn::protocol::client::ConnectorPtr connector) {
  return update::NewPendingClient(std::move(connector));
}

bool isMajorUpdate(const std::string& current, const std::string& target) {
  return current.substr(0, current.find('.')) != target.substr(0, target.find('.'));
}

}  // namespace zelc::discovery::precheck
