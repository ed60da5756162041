#include "server/upgrade/zor/stateexecutors/stateexecutors.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "server/localization/localization.h"
#include "server/logger/logger.h"
#include "server/util/message/message.h"
#include "server/workflow/controller/controller.h"

namespace zelc::upgrade::zor::stateexecutors {
namespace {

namespace dm = datamodels;
using Outcome = Result<std::optional<StatusBreakPointEnum>>;

constexpr std::string_view kWaitingReplication =
    "korvane.deployment.migration_upgrade.source_switchover.waiting_data_replication.progress_message";
constexpr std::string_view kTransferTarget =
    "korvane.deployment.migration_upgrade.source_switchover.transfer_target.progress_message";
// The switchover's progress while it waits for the replication, and while
// it hands over; only its end makes 100.
constexpr std::int64_t kWaitingReplicationProgress = 30;
constexpr std::int64_t kTransferProgress = 80;
// The HA slot asked for, but the target's cluster has no HA primary: the
// swap could not happen, so the switchover stops while the source still serves.
constexpr util::message::Definition kNoHaPrimary{
    "korvane.deployment.migration_upgrade.source_switchover.no_ha_primary_error",
    "korvane.deployment.migration_upgrade.source_switchover.no_ha_primary_resolution"};

std::mutex haMu;

// How long the source waits for the target to answer about a hand-over it
// began (the target waits 300 s for the source to leave, so this ends well
// before), how often it asks, and how often it sends the request again to a
// target that answers but did not take it.
std::mutex transferMu;
std::chrono::nanoseconds transferWait = std::chrono::seconds(150);
std::chrono::nanoseconds transferPoll = std::chrono::seconds(2);
constexpr int kTransferResends = 2;
constexpr const char* kTargetUnreachable = "unreachable";
// The source pool's copy of the upgrade context to the target, for the
// target's orchestrator to go on from at the hand-over.
constexpr const char* kTransferContext = "Transfer.Context";

std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> TransferTimings() {
  std::lock_guard l(transferMu);
  return {transferWait, transferPoll};
}

// How the target's part of a hand-over this source began stands, waiting
// (bounded) while the target cannot be asked or still runs it: "completed",
// "interrupted", empty (never started, or no hand-over began here), or
// "unreachable" (the bound passed without an answer).
std::string AwaitTargetTransfer(const Context& ctx, UpgradeEngine& engine) {
  auto [wait, poll] = TransferTimings();
  auto [bounded, cancel] = WithTimeout(ctx, wait);
  std::string t = engine.TargetTransfer(bounded);
  while ((t == "running" || t == kTargetUnreachable) && !bounded.Sleep(poll)) t = engine.TargetTransfer(bounded);
  cancel();
  if (t == "running") t = kTargetUnreachable;  // no end within the bound: as good as gone
  logger::WithCtxOpID(ctx).Infof("The target's part of the hand-over: {}",
                                 logger::Truncated(t.empty() ? "not started" : t));
  return t;
}
HaOperations& HaSlot() {
  static HaOperations ops;
  return ops;
}

EngineSource OrDefault(EngineSource e) {
  if (e) return e;
  return [] { return GetUpgradeEngine(); };
}

Result<std::shared_ptr<UpgradeEngine>> Take(const EngineSource& source) {
  auto e = source();
  if (!e) return Fail("the upgrade engine is not available");
  return e;
}

class Initializer : public StateExecution {
 public:
  Initializer(Store store, EngineSource engine) : store_(std::move(store)), engine_(std::move(engine)) {}

  Outcome Execute(const Context& ctx, std::shared_ptr<progress::Reporter> reporter) override {
    auto log = logger::WithCtxOpID(ctx);
    auto e = Take(engine_);
    if (!e) return Fail(e.error());
    log.Infof("Initializing upgrade {}", logger::Truncated(store_->Get().UUID));
    (*e)->SetReporter(reporter);
    if (auto s = (*e)->ResetEngine(ctx, store_->Get().UUID); !s) return Fail(s.error());
    // A breakpoint stop counts as a failure here.
    if (auto s = (*e)->Connect(ctx, "source", "PHASE:Initialize"); !s) return Fail(s.error());
    log.Infof("Initialization of upgrade {} completed successfully", logger::Truncated(store_->Get().UUID));
    return std::optional<StatusBreakPointEnum>();
  }
  dm::ZORState GetState() override { return dm::StateByName("Initialize"); }

 private:
  Store store_;
  EngineSource engine_;
};

class Trampoline : public StateExecution {
 public:
  Trampoline(dm::ZORState state, std::string label, Store store, EngineSource engine)
      : state_(std::move(state)), label_(std::move(label)), store_(std::move(store)), engine_(std::move(engine)) {}

  Outcome Execute(const Context& ctx, std::shared_ptr<progress::Reporter> reporter) override {
    auto e = Take(engine_);
    if (!e) return Fail(e.error());
    (*e)->SetReporter(reporter);
    if (state_.Name == "Cancel") {
      if (auto s = (*e)->ExecuteCancel(ctx); !s) return Fail(s.error());
      return std::optional<StatusBreakPointEnum>();
    }
    if (state_.Name == "TargetSwitchover" && store_) (*e)->SetBreakpoints(*store_);
    auto s = (*e)->Execute(ctx, label_);
    if (s) return std::optional<StatusBreakPointEnum>();
    // Only the marker itself is a pause; one wrapped in another error is a failure.
    if (const auto* bp = s.error().OwnPayload<workflow::controller::BreakpointMarker>()) {
      return std::optional<StatusBreakPointEnum>(bp->breakpoint);
    }
    return Fail(s.error());
  }
  dm::ZORState GetState() override { return state_; }

 private:
  dm::ZORState state_;
  std::string label_;
  Store store_;
  EngineSource engine_;
};

class SourceSwitchover : public StateExecution {
 public:
  SourceSwitchover(Store store, EngineSource engine) : store_(std::move(store)), engine_(std::move(engine)) {}

  Outcome Execute(const Context& ctx, std::shared_ptr<progress::Reporter> reporter) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Infof("Starting switchover downtime");
    auto e = Take(engine_);
    if (!e) return Fail(e.error());
    UpgradeEngine& engine = **e;
    engine.SetReporter(reporter);
    // Run again after a hand-over whose answer was lost (the target took
    // over, then stopped before it answered), or once the source gave its
    // identity up: the source retires as the hand-over would have, instead
    // of starting it anew beside the target. A target that is starting
    // again is waited for: asked too early, it would look as if it never
    // took the request.
    if (engine.SourceNetRevert(ctx) == "yes" || AwaitTargetTransfer(ctx, engine) == "completed") {
      retire(ctx, engine);
      return std::optional<StatusBreakPointEnum>();
    }
    const dm::UpgradeContext c = store_->Get();
    if (auto s = engine.Execute(ctx, "PHASE:SourceSwitchover"); !s) return Fail(s.error());

    const bool haSlot = c.UpgradeParameters.Deployment.DesiredStateInstallParam.HaSlotDeployment;
    const HaOperations ha = GetHaOperations();
    std::string primary, sourceKR, targetKR;
    if (haSlot) {
      if (!ha.GetHostList || !ha.ScanForHAPrimary || !ha.UpdateHostSecret || !ha.FindSourceAndTargetKR ||
          !ha.Switchover) {
        log.Errorf("Cluster HA operations are not available");
        return Fail(kNoHaPrimary.Err());
      }
      auto hosts = ha.GetHostList(ctx, c.UpgradeParameters.Location);
      if (!hosts) {
        log.Errorf("Failed to get list of hosts: {}", logger::TruncatedError(hosts.error().Text()));
        return Fail(hosts.error());
      }
      log.Infof("Successfully fetched list of hots");
      auto found = ha.ScanForHAPrimary(ctx, c.UpgradeParameters.Location, *hosts);
      if (!found) {
        log.Errorf("Failed to get kavd primary: {}", logger::TruncatedError(found.error().Text()));
        log.Errorf("Failed to get haPrimary: {}", logger::TruncatedError(found.error().Text()));
        return Fail(found.error());
      }
      // The swap needs the primary's name: without one, stop before any
      // service is stopped.
      if (!found->has_value() || (*found)->Name.empty()) {
        log.Errorf("No HA primary was found on the target's cluster; the HA slot cannot be taken");
        return Fail(kNoHaPrimary.Err());
      }
      primary = (*found)->Name;
      log.Infof("Get kavd primary is success, primary host is  {}", logger::Truncated(primary));
      log.Infof("Updating all the hosts username and password");
      if (auto s = ha.UpdateHostSecret(ctx); !s) return Fail(s.error());
      log.Infof("Successfully updated all the hosts username and password.");
      auto ids = ha.FindSourceAndTargetKR(ctx);
      if (!ids) return Fail(ids.error());
      sourceKR = ids->first;
      targetKR = ids->second;
    }
    // The context's copy for the target runs beside the services' stop and
    // the replication's waits, off the downtime's path: from here on only
    // the switchover's own progress changes the context, and the target's
    // take-over ends that. The HA swap changes it, so with the swap the copy
    // follows it.
    zelc::Status copied = Ok();
    std::thread copy;
    if (!haSlot) copy = std::thread([&] { copied = engine.Execute(ctx, kTransferContext); });
    auto copyEnded = [&]() -> zelc::Status {
      if (copy.joinable()) copy.join();
      if (!copied) log.Errorf("Failed to copy the upgrade context to the target: {}", logger::TruncatedError(copied.error().Text()));
      return copied;
    };
    if (auto s = engine.Execute(ctx, "StopServicesBeforeSwitchover"); !s) {
      (void)copyEnded();
      return Fail(s.error());
    }
    if (auto s = waitDbAndFileReplication(ctx, engine, *reporter); !s) {
      (void)copyEnded();
      return Fail(s.error());
    }
    if (auto s = copyEnded(); !s) return Fail(s.error());
    if (haSlot) {
      if (auto s = ha.Switchover(ctx, primary, sourceKR, targetKR); !s) return Fail(s.error());
      if (auto s = engine.Execute(ctx, kTransferContext); !s) return Fail(s.error());
    }
    // The hand-over's mark is a write of the context, which a busy disk
    // makes slow, and the target's copy is made: it goes beside the request.
    std::thread mark([&] {
      (void)reporter->UpdateProgress(ctx, kTransferProgress, localization::NewMessage(kTransferTarget));
    });
    zelc::Status handed = engine.Execute(ctx, "Transfer");
    mark.join();
    if (!handed) {
      if (auto settled = settleTransfer(ctx, engine, handed.error()); !settled) return Fail(settled.error());
    }
    return std::optional<StatusBreakPointEnum>();
  }
  dm::ZORState GetState() override { return dm::StateByName("Switchover"); }

 private:
  static void retire(const Context& ctx, UpgradeEngine& engine) {
    auto log = logger::WithCtxOpID(ctx);
    log.Infof("The target took over already; retiring the source");
    if (auto s = engine.Execute(ctx, "Transfer.Retire"); !s) {
      log.Warnf("Retiring the source failed: {}", logger::TruncatedError(s.error().Text()));
    }
  }

  // The hand-over request failed (its answer lost with a restart of the
  // target, the target refused it, or it never got there). Both appliances
  // must end up agreeing: once the target answers again it says whether it
  // took over, and the source then retires; when it did not, the request
  // goes again. A target that stays away, or keeps refusing, fails the
  // hand-over on both sides: the source still holds its identity and starts
  // its services again, and the target, which never took over, has nothing
  // to wait for.
  zelc::Status settleTransfer(const Context& ctx, UpgradeEngine& engine, Error failure) {
    auto log = logger::WithCtxOpID(ctx);
    log.Warnf("The hand-over request failed: {}; asking the target how it stands",
              logger::TruncatedError(failure.Text()));
    for (int sent = 1;; ++sent) {
      const std::string t = AwaitTargetTransfer(ctx, engine);
      if (t == "completed") {
        log.Infof("The target took the hand-over although its answer was lost");
        retire(ctx, engine);
        return Ok();
      }
      // A stopped state (a cancel, or another state's failure) leaves the
      // services to whoever stopped it.
      if (ctx.Done()) return Fail(failure);
      if (t == kTargetUnreachable || sent > kTransferResends) break;
      log.Infof("The target did not take the hand-over ({}); sending it again",
                logger::Truncated(t.empty() ? "never started" : t));
      auto again = engine.Execute(ctx, "Transfer");
      if (again) return Ok();
      failure = again.error();
      log.Warnf("The hand-over request failed again: {}", logger::TruncatedError(failure.Text()));
    }
    log.Errorf("The hand-over failed on both appliances; the source starts its services again");
    if (auto s = engine.Execute(ctx, "Transfer.Failed"); !s) {
      log.Errorf("Starting the source's services again failed: {}", logger::TruncatedError(s.error().Text()));
    }
    return Fail(failure);
  }

  zelc::Status waitDbAndFileReplication(const Context& ctx, UpgradeEngine& engine, progress::Reporter& reporter) {
    auto log = logger::WithCtxOpID(ctx);
    log.Infof("Running db and file replication.");
    // Marks of its own, not raises of what the record shows: with the
    // replication states run again beside it (a source started again inside
    // the switchover) their progress reaches this record too, and a raise on
    // top would show the switchover ended in the copy the target takes over
    // from.
    (void)reporter.UpdateProgress(ctx, kWaitingReplicationProgress, localization::NewMessage(kWaitingReplication));
    log.Infof("Wait for db and file replication to complete.");
    // Room for both, so neither task waits to hand its error on.
    Channel<Error> errors(2);
    std::thread db([&] {
      log.Infof("Checking if database is in sync");
      if (auto s = engine.Execute(ctx, "DbReplicationWait"); !s) {
        log.Errorf("Failed to stop the db replication: {}", logger::TruncatedError(s.error().Text()));
        errors.TrySend(s.error());
        return;
      }
      log.Infof("Database is in sync");
    });
    std::thread files([&] {
      if (auto s = engine.Execute(ctx, "FileReplicationComplete"); !s) errors.TrySend(s.error());
    });
    db.join();
    files.join();
    if (auto first = errors.TryReceive()) {
      log.Errorf("File and db replication failed: {}", logger::TruncatedError(first->Text()));
      return Fail(*first);
    }
    log.Infof("File and db replication are completed.");
    return Ok();
  }

  Store store_;
  EngineSource engine_;
};

std::shared_ptr<StateExecution> NewTrampoline(const char* state, const char* label, Store store,
                                              EngineSource engine) {
  return std::make_shared<Trampoline>(dm::StateByName(state), label, std::move(store), OrDefault(std::move(engine)));
}

}  // namespace

void SetHandOverTimings(std::chrono::nanoseconds wait, std::chrono::nanoseconds poll) {
  std::lock_guard l(transferMu);
  transferWait = wait;
  transferPoll = poll;
}

void SetHaOperations(HaOperations ops) {
  std::lock_guard l(haMu);
  HaSlot() = std::move(ops);
}

HaOperations GetHaOperations() {
  std::lock_guard l(haMu);
  return HaSlot();
}

std::shared_ptr<StateExecution> NewInitializer(Store store, EngineSource engine) {
  return std::make_shared<Initializer>(std::move(store), OrDefault(std::move(engine)));
}
std::shared_ptr<StateExecution> NewPrecheckExecutor(EngineSource engine) {
  return NewTrampoline("Precheck", "PHASE:Precheck", nullptr, std::move(engine));
}
std::shared_ptr<StateExecution> NewOvaDownloader(EngineSource engine) {
  return NewTrampoline("OvaDownload", "PHASE:DownloadOva", nullptr, std::move(engine));
}
std::shared_ptr<StateExecution> NewStageExecutor(EngineSource engine) {
  return NewTrampoline("Stage", "PHASE:Stage", nullptr, std::move(engine));
}
std::shared_ptr<StateExecution> NewExpandExecutor(EngineSource engine) {
  return NewTrampoline("Expand", "PHASE:Expand", nullptr, std::move(engine));
}
std::shared_ptr<StateExecution> NewFileReplicateExecutor(EngineSource engine) {
  return NewTrampoline("FileReplicate", "PHASE:FileReplication", nullptr, std::move(engine));
}
std::shared_ptr<StateExecution> NewPrepareExecutor(EngineSource engine) {
  return NewTrampoline("Prepare", "PHASE:DbReplication", nullptr, std::move(engine));
}
std::shared_ptr<StateExecution> NewScheduleWaitExecutor(Store store, EngineSource engine) {
  return NewTrampoline("ScheduleWait", "PHASE:ScheduleWait", std::move(store), std::move(engine));
}
std::shared_ptr<StateExecution> NewSourceSwitchoverExecutor(Store store, EngineSource engine) {
  return std::make_shared<SourceSwitchover>(std::move(store), OrDefault(std::move(engine)));
}
std::shared_ptr<StateExecution> NewWaitForSourceShutdownExecutor(EngineSource engine) {
  return NewTrampoline("WaitForSourceShutdown", "WaitSourceUnreachable", nullptr, std::move(engine));
}
std::shared_ptr<StateExecution> NewTargetSwitchoverExecutor(Store store, EngineSource engine) {
  return NewTrampoline("TargetSwitchover", "PHASE:TargetSwitchover", std::move(store), std::move(engine));
}
std::shared_ptr<StateExecution> NewContractExecutor(EngineSource engine) {
  return NewTrampoline("Contract", "PHASE:Contract", nullptr, std::move(engine));
}
std::shared_ptr<StateExecution> NewPostUpgradeExecutor(EngineSource engine) {
  return NewTrampoline("PostUpgrade", "PHASE:PostUpgrade", nullptr, std::move(engine));
}
std::shared_ptr<StateExecution> NewCanceler(EngineSource engine) {
  return NewTrampoline("Cancel", "", nullptr, std::move(engine));
}

std::vector<std::shared_ptr<StateExecution>> All(Store store, EngineSource engine) {
  return {NewInitializer(store, engine),
          NewPrecheckExecutor(engine),
          NewOvaDownloader(engine),
          NewStageExecutor(engine),
          NewExpandExecutor(engine),
          NewFileReplicateExecutor(engine),
          NewPrepareExecutor(engine),
          NewScheduleWaitExecutor(store, engine),
          NewSourceSwitchoverExecutor(store, engine),
          NewWaitForSourceShutdownExecutor(engine),
          NewTargetSwitchoverExecutor(store, engine),
          NewContractExecutor(engine),
          NewPostUpgradeExecutor(engine),
          NewCanceler(engine)};
}

}  // namespace zelc::upgrade::zor::stateexecutors
