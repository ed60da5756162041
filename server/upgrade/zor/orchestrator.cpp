/*
 * Takes requests for a reduced-downtime upgrade, checks them against the stored upgrade context,
 * writes back what they change and asks the current executor to move to a state. Initialize,
 * Apply, TargetSwitchover and Cancel hold mux_ for their whole run, because they act on a context
 * they have just read and may swap the executor. The checks and the status queries read the
 * context without that lock, so the locked methods can call them; the mutex is not recursive.
 * Initialize and TargetSwitchover shut the old executor down before a new one replaces it. The
 * process-wide executor factory and version check sit behind a separate mutex.
 */
#include "server/upgrade/zor/orchestrator.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>

#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/message/message.h"

namespace zelc::upgrade::zor {
namespace {

namespace dm = datamodels;

// Stands in wherever a message has no resolution of its own, including version-check notifications
// that bring none.
constexpr std::string_view kGeneralResolution = "korvane.deployment.migration_upgrade.general_resolution";
constexpr util::message::Definition kAnotherUpgrade{
    "korvane.deployment.migration_upgrade.another_upgrade_in_progress",
    "korvane.deployment.migration_upgrade.another_upgrade_in_progress.resolution"};
constexpr util::message::Definition kSpecNotSaved{"korvane.deployment.migration_upgrade.spec.persisting_failure",
                                                  kGeneralResolution};
constexpr util::message::Definition kApplySpecNotSaved{
    "korvane.deployment.migration_upgrade.apply_spec.persisting_failure", kGeneralResolution};
constexpr util::message::Definition kTargetRefuses{
    "korvane.deployment.migration_upgrade.already_participating_upgrade",
    "korvane.deployment.migration_upgrade.already_participating_upgrade.resolution"};
constexpr util::message::Definition kUndetected{"com.tarvik.korvane.zelc.undetected.product.general.error",
                                                kGeneralResolution};
// The two pause names serve both as the pause value in an apply spec and as entries in the
// engine's pause policies, where Apply searches for them. ValidateApplySpec and
// CheckPlannedDowntime spell the same text as literals, so a change here has to be made there too.
constexpr const char* kBeforeReplication = "BEFORE_DATA_REPLICATION";
constexpr const char* kBeforeSwitchover = "BEFORE_SWITCHOVER";

// Guards both slots below. They hand out plain references, so they are to be called only with this
// mutex held.
std::mutex factoryMu;
ExecutorFactory& FactorySlot() {
  static ExecutorFactory f = [](const Context& ctx, Store store, Executions e) {
    return NewDefaultExecutor(ctx, std::move(store), std::move(e));
  };
  return f;
}
// Empty until SetVersionCheck fills it; ValidateVersionSupport answers an empty check with an
// error, not with a pass.
VersionCheck& VersionCheckSlot() {
  static VersionCheck f;
  return f;
}

// A version 4 UUID in its 36-character form.
std::string NewUUID() {
  std::random_device rd;
  unsigned char b[16];
  for (auto& x : b) x = static_cast<unsigned char>(rd());
  // The high four bits of byte 6 become the version, 4, and the top two bits of byte 8 the
  // variant, binary 10. Random bytes 0xab and 0xff, for example, end up as 0x4b and 0xbf.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 split the 32 hex digits into groups of 8, 4, 4, 4 and
    // 12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

constexpr util::message::Definition kCancelNotAllowed{"korvane.deployment.migration_upgrade.cancel_not_allowed",
                                                      "korvane.deployment.migration_upgrade.cancel_not_allowed.resolution"};

// MiB that one minute of replication is taken to move.
constexpr std::int64_t kMiBPerMinute = 150;
// Minutes beyond this are taken as this, so no time or product overflows.
constexpr std::int64_t kMaxMinutes = std::int64_t{100} * 365 * 24 * 60;

constexpr util::message::Definition kSwitchoverCombination{
    "korvane.deployment.applyspec.unsupported_switchover_combination",
    "korvane.deployment.applyspec.unsupported_switchover_combination.resolution"};
constexpr util::message::Definition kReplicationPauseCombination{
    "korvane.deployment.applyspec.unsupported_before_data_replication_pause",
    "korvane.deployment.applyspec.unsupported_before_data_replication.resolution"};
constexpr util::message::Definition kWindowTooShort{"korvane.deployment.applyspec.not_proper_times_set.error",
                                                    "korvane.deployment.applyspec.not_proper_times_set.resolution"};
constexpr util::message::Definition kPauseTooLate{"korvane.deployment.applyspec.already_executed_pause",
                                                  "korvane.deployment.applyspec.already_executed_pause.resolution"};

constexpr util::message::Definition kPrecheckDuringUpgrade{
    "korvane.deployment.migration_upgrade.precheck_not_allowed_in_upgrade_error",
    "korvane.deployment.migration_upgrade.precheck_not_allowed_in_upgrade_resolution"};
constexpr util::message::Definition kNoUpgrade{"korvane.deployment.migration_upgrade.no_upgrade_error",
                                               "korvane.deployment.migration_upgrade.no_upgrade_resolution"};
constexpr util::message::Definition kPrecheckDuringSwitchover{
    "korvane.deployment.migration_upgrade.precheck_not_allowed_error",
    "korvane.deployment.migration_upgrade.precheck_not_allowed_resolution"};
constexpr util::message::Definition kPrecheckDuringCancel{
    "korvane.deployment.migration_upgrade.precheck_not_allowed_in_cancellation_state_error",
    "korvane.deployment.migration_upgrade.precheck_not_allowed_in_cancellation_state_resolution"};

// Seconds in their shortest decimal form: 600, 90.5.
std::string Seconds(std::chrono::nanoseconds d) {
  return fmt::format("{}", std::chrono::duration<double>(d).count());
}

}  // namespace

// Takes effect for executors made from now on; one that an orchestrator already holds is not
// touched.
void SetExecutorFactory(ExecutorFactory f) {
  std::lock_guard l(factoryMu);
  FactorySlot() = std::move(f);
}
// Returns a copy, so the caller runs the factory after the lock is released and a factory may
// itself use these functions without a deadlock.
ExecutorFactory GetExecutorFactory() {
  std::lock_guard l(factoryMu);
  return FactorySlot();
}
void SetVersionCheck(VersionCheck f) {
  std::lock_guard l(factoryMu);
  VersionCheckSlot() = std::move(f);
}
VersionCheck GetVersionCheck() {
  std::lock_guard l(factoryMu);
  return VersionCheckSlot();
}

DefaultZorOrchestrator::DefaultZorOrchestrator(Context ctx, Store store, std::shared_ptr<Executor> executor,
                                               Executions executions, OrchestratorEnv env)
    : context_(std::move(ctx)),
      executor_(std::move(executor)),
      stateExecutors_(std::move(executions)),
      upgradeContextProvider_(std::move(store)),
      env_(std::move(env)) {
  // CheckVersion and MakeExecutor get no default here: they are resolved at each use, so a check
  // or factory registered after construction is still picked up.
  if (!env_.MinimumWindow) {
    env_.MinimumWindow = [] { return serviceconfig::Get().Upgrade.SwitchoverBaseEstimatedDuration; };
  }
  // The engine is looked up on each call and not kept, so one registered later is found; the
  // callers here handle a null result.
  if (!env_.Engine) env_.Engine = [] { return GetUpgradeEngine(); };
  if (!env_.CurrentVersion) env_.CurrentVersion = [] { return serviceconfig::CurrentZelcVersion(); };
  if (!env_.NewID) env_.NewID = NewUUID;
}

// With no engine registered the appliance counts as the source.
bool DefaultZorOrchestrator::isTarget() {
  auto e = env_.Engine();
  return e && e->IsTargetPeer();
}

// Builds an executor over the same long-lived context, store and state executions. It neither
// locks nor shuts anything down: callers hold mux_ and have shut the old executor down already.
// executor_ is assigned only once the factory has succeeded.
zelc::Status DefaultZorOrchestrator::replaceExecutor() {
  ExecutorFactory make = env_.MakeExecutor ? env_.MakeExecutor : GetExecutorFactory();
  auto ex = make(context_, upgradeContextProvider_, stateExecutors_);
  if (!ex) return Fail(ex.error());
  executor_ = *ex;
  return Ok();
}

// Turns the version check's notifications into a single invalid-argument error. Only the first
// error is reported, with its arguments passed on to the message. It takes no lock, as Initialize
// calls it while holding mux_.
zelc::Status DefaultZorOrchestrator::ValidateVersionSupport(const Context& ctx, const dm::UpgradeParameters& params) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Validating support for spec from current version of zelc");
  VersionCheck check = env_.CheckVersion ? env_.CheckVersion : GetVersionCheck();
  if (!check) {
    log.Errorf("Version support failed, returning error");
    return Fail(kUndetected.InvalidArgumentErr());
  }
  util::appliance::Version installed;
  installed.Version = env_.CurrentVersion();
  util::notifications::Wrapper w = check(ctx, params.Version, installed);
  if (!w.HasErrors() || !w.Errors || w.Errors->empty()) return Ok();
  log.Errorf("Version support failed, returning error");
  const auto& n = w.Errors->front();
  if (n.Resolution) {
    util::message::Definition d{n.Message.Id, n.Resolution->Id};
    return Fail(d.MsgArgs(n.Message.Args).ResArgs(n.Resolution->Args).InvalidArgumentErr());
  }
  util::message::Definition d{n.Message.Id, kGeneralResolution};
  return Fail(d.MsgArgs(n.Message.Args).InvalidArgumentErr());
}

// Both refusals, another upgrade in the way and an unsupported version, come before the shutdown,
// so a refused request leaves the current executor working and the stored upgrade as it was.
zelc::Status DefaultZorOrchestrator::Initialize(const Context& ctx, const dm::UpgradeParameters& params) {
  std::lock_guard l(mux_);
  auto log = logger::WithCtxOpID(ctx);
  dm::UpgradeContext c = upgradeContextProvider_->Get();
  if (!c.CanInitializeNewUpgrade()) {
    log.Errorf("Another upgrade is being running");
    return Fail(kAnotherUpgrade.NotAllowedInCurrentStateErr());
  }
  if (auto s = ValidateVersionSupport(ctx, params); !s) return s;
  log.Infof("Setting new Executor and Init upgrade.");
  executor_->Shutdown(ctx);
  // A failed clean-up of the old upgrade is only logged; it does not keep a new one from starting.
  if (auto s = executor_->Deinitialize(ctx); !s) log.Warnf("Failed to deinitialize the upgrade: {}",
                                                           logger::TruncatedError(s.error().Text()));
  dm::UpgradeContext fresh = dm::NewUpgradeContext(env_.NewID(), params, env_.CurrentVersion());
  log.Infof("Upgrade context with ID {} is created", logger::Truncated(fresh.UUID));
  // The fresh record goes to the store before the new executor is told to initialize, so no
  // upgrade starts that the store has refused.
  if (auto s = upgradeContextProvider_->Save(ctx, fresh); !s) {
    log.Errorf("Initialization of the upgrade context failed: {}", logger::TruncatedError(s.error().Text()));
    // The old executor is shut down: a live one takes over the stored
    // upgrade, so later requests are served and not swallowed.
    if (auto r = replaceExecutor(); !r) log.Errorf("Failed to make a new executor: {}",
                                                   logger::TruncatedError(r.error().Text()));
    // The cause of the failed save is in the log only; the caller gets the general message that
    // the spec was not saved.
    return Fail(kSpecNotSaved.Err());
  }
  if (auto s = replaceExecutor(); !s) return s;
  return executor_->Initialize(ctx);
}

// A spec with nothing but the start time; without one it equals a plain apply. No lock is taken
// here because Apply takes mux_ itself, and locking it twice on one thread would deadlock.
zelc::Status DefaultZorOrchestrator::Switchover(const Context& ctx, std::optional<dm::TimePoint> start) {
  dm::ApplySpec spec;
  spec.StartSwitchover = start;
  if (auto s = ValidateApplySpec(ctx, spec); !s) return s;
  return Apply(ctx, spec);
}

// Settles the optimal-time flag before Apply stores the spec. A fixed start clears it, since the
// user has then chosen the time. On the target the flag stays as the caller gave it.
void DefaultZorOrchestrator::populateOptimalTime(const Context&, dm::ApplySpec& spec) {
  if (isTarget()) return;
  if (spec.StartSwitchover) {
    spec.OptimalOverallUpgradeTime = false;
    return;
  }
  dm::UpgradeContext c = upgradeContextProvider_->Get();
  // The flag turns on when no start is given, Expand has begun, Switchover is not yet the desired
  // state and the upgrade is not paused. In other cases the stored flag is carried over, so
  // repeating an apply that already heads for Switchover does not change it.
  if (c.Status("Expand").TaskStatus() != progress::kPending && !(c.DesiredState == dm::StateByName("Switchover")) &&
      !c.IsPaused()) {
    spec.OptimalOverallUpgradeTime = true;
  } else {
    spec.OptimalOverallUpgradeTime = c.ApplySpec.OptimalOverallUpgradeTime;
  }
}

// Used for the two pauses, which lie in the source's part of the upgrade; a target peer turns them
// down.
zelc::Status DefaultZorOrchestrator::requestOnSource(const Context& ctx, const dm::ZORState& state) {
  if (isTarget()) {
    logger::WithCtxOpID(ctx).Errorf("Service is configured for target of upgrade. No request are accepted");
    return Fail(kTargetRefuses.NotAllowedInCurrentStateErr());
  }
  return executor_->Transition(ctx, state);
}

// Stores the spec, then asks for the furthest state the spec allows. The order matters: the check
// comes first so that an invalid spec is not stored, and the spec is stored before the executor is
// asked to move.
zelc::Status DefaultZorOrchestrator::Apply(const Context& callerCtx, const dm::ApplySpec& given) {
  std::lock_guard l(mux_);
  auto engine = env_.Engine();
  Context ctx = engine ? engine->ExecCtx(callerCtx) : callerCtx;
  // The upgrade may have moved on since the caller validated the spec: the
  // check is repeated under the lock.
  if (auto s = ValidateApplySpec(ctx, given); !s) return s;
  std::vector<std::string> breakpoints = engine ? engine->PausePolicies(ctx) : std::vector<std::string>{};
  dm::ApplySpec spec = given;
  // A missing pause becomes empty text and takes the same path as an unknown one: "LATER" leads to
  // Switchover just as no pause does.
  const std::string pause = spec.Pause.value_or("");
  if (pause != kBeforeReplication && pause != kBeforeSwitchover) populateOptimalTime(ctx, spec);
  if (auto s = upgradeContextProvider_->UpdateApplySpec(ctx, spec); !s) return Fail(kApplySpecNotSaved.Err());
  if (pause == kBeforeReplication || pause == kBeforeSwitchover) {
    // Added only when absent, so applying the same pause twice leaves one entry in the engine's
    // policies while the state is still asked for both times.
    if (std::find(breakpoints.begin(), breakpoints.end(), pause) == breakpoints.end()) {
      breakpoints.push_back(pause);
      if (engine) engine->StorePausePolicies(ctx, breakpoints);
    }
    // Stage is the last state wanted before data replication, Prepare the one before the
    // switchover. A refusal on the target comes after the spec was stored, so the spec stays
    // stored.
    return requestOnSource(ctx, dm::StateByName(pause == kBeforeReplication ? "Stage" : "Prepare"));
  }
  // Once the contract is done the upgraded appliance is no target peer any
  // more, but its upgrade still heads for PostUpgrade: a resume there (after
  // a restart in PostUpgrade) asks for that state, not for the switchover
  // the validation would refuse as a step back.
  bool postUpgrade = isTarget();
  if (!postUpgrade) {
    postUpgrade = upgradeContextProvider_->Get().DesiredState.Order >= dm::OrderOf("PostUpgrade");
  }
  return executor_->Transition(ctx, dm::StateByName(postUpgrade ? "PostUpgrade" : "Switchover"));
}

// Works on a copy of the records in two passes, first looking for a real failure and then ending
// the open states. The store is written once at the end, so an early return changes nothing.
zelc::Status DefaultZorOrchestrator::completeAllSourceStates(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Completing all running source states");
  dm::UpgradeContext c = upgradeContextProvider_->Get();
  std::vector<progress::Status> subs = c.CombinedStatus.SubStatus;
  const auto now = std::chrono::system_clock::now();
  // A state that failed for its own reason is the upgrade's failure: the
  // take-over must not hide it, and nothing is ended before it is known.
  for (const auto& sub : subs) {
    // States from WaitForSourceShutdown on are the target's own and are left as they are, here and
    // in the second pass.
    if (dm::OrderOf(sub.Key) >= dm::OrderOf("WaitForSourceShutdown")) continue;
    // A stop of the service is no failure of the state itself and is dealt with in the second
    // pass. The dereference relies on a failed status carrying its error.
    if (sub.TaskStatus() != progress::kFailed || IsServiceStopError(*sub.FailureError)) continue;
    log.Errorf("State {} failed on this appliance before the take-over: {}", logger::Truncated(sub.Key),
               logger::TruncatedError(sub.FailureError->Text()));
    return Fail(*sub.FailureError);
  }
  for (auto& sub : subs) {
    if (dm::OrderOf(sub.Key) >= dm::OrderOf("WaitForSourceShutdown")) continue;
    // Only running and failed states are changed; pending, paused and succeeded ones keep their
    // records.
    if (sub.TaskStatus() == progress::kRunning) {
      log.Infof("State {} is in running state, mark it as completed", logger::Truncated(sub.Key));
      sub.Progress = 100;
      sub.EndTime = now;
    } else if (sub.TaskStatus() == progress::kFailed) {
      // Cut off by a stop of this service (its error says so): the source
      // asks for the take-over once its states have all ended well. Left
      // failed, the new executor would run it again from a pool that has
      // none of its phases, and the upgrade would fail.
      log.Infof("State {} was stopped with this service before the take-over, mark it as completed",
                logger::Truncated(sub.Key));
      sub.FailureError.reset();
      sub.ResumeRequested = false;
      sub.Progress = 100;
      sub.EndTime = now;
    }
  }
  // The overall status is built anew from the edited records, measured against the number of known
  // states, so that it agrees with them.
  c.SetCombinedStatus(progress::NewCombinedStatus(c.CombinedStatus.Key,
                                                  static_cast<std::int64_t>(dm::States().size()), std::move(subs)));
  return upgradeContextProvider_->Save(ctx, std::move(c));
}

// The source's states are completed and saved before the executor is touched: if one of them had
// really failed, or the save fails, the current executor stays in place and is asked for nothing.
zelc::Status DefaultZorOrchestrator::TargetSwitchover(const Context& ctx) {
  std::lock_guard l(mux_);
  if (auto s = completeAllSourceStates(ctx); !s) return s;
  // A second hand-over (the source asks again: the answer to its first was
  // lost with a restart of this service) finds the target's own states
  // running. Their executor stays: shutting it down would wait for a state
  // whose engine work waits for this very step. The request moves it on.
  if (auto running = executor_->RunningStates(); !running.empty()) {
    logger::WithCtxOpID(ctx).Infof("The target has taken over already ({} running); its executor goes on.",
                                   fmt::join(running, ", "));
    return executor_->Transition(ctx, dm::StateByName("PostUpgrade"));
  }
  logger::WithCtxOpID(ctx).Infof("Setting new Executor to be used by target switchover.");
  executor_->Shutdown(ctx);
  if (auto s = replaceExecutor(); !s) return s;
  return executor_->Transition(ctx, dm::StateByName("PostUpgrade"));
}

dm::ValidationParams DefaultZorOrchestrator::GetValidationParams() {
  dm::UpgradeContext c = upgradeContextProvider_->Get();
  return c.IsUpgradeRunning() ? c.GetValidationParams() : dm::ValidationParams{};
}

// With withoutSpec the question is about the stored upgrade, otherwise about a new one. The first
// needs an initialized upgrade, the second that none is running; the switchover and cancel checks
// then apply to both.
zelc::Status DefaultZorOrchestrator::CanRunPrecheck(const Context& ctx, bool withoutSpec) {
  auto log = logger::WithCtxOpID(ctx);
  dm::UpgradeContext c = upgradeContextProvider_->Get();
  // An upgrade whose Initialize state is still running does not count as initialized yet.
  if (withoutSpec && !c.IsUpgradeInitialized()) {
    log.Infof("Upgrade is not in Initialized state. Please provide an upgrade spec for precheck execution");
    return Fail(kNoUpgrade.NotAllowedInCurrentStateErr());
  }
  if (!withoutSpec && c.IsUpgradeRunning()) {
    log.Infof(
        "Running precheck for new upgrade is not allowed while the current upgrade is in progress. Wait for the "
        "upgrade to complete or call the Precheck API without any information to precheck the running upgrade.");
    return Fail(kPrecheckDuringUpgrade.NotAllowedInCurrentStateErr());
  }
  auto post = c.Status("PostUpgrade").TaskStatus();
  // Closed from the start of Switchover until PostUpgrade has ended, well or not. Switchover
  // running with PostUpgrade pending is refused; Switchover done with PostUpgrade failed passes.
  if (c.StatusState != "UPGRADED" && c.StatusState != "CANCELED" &&
      c.Status("Switchover").TaskStatus() != progress::kPending && post != progress::kSucceeded &&
      post != progress::kFailed) {
    log.Infof("Cannot run precheck during/after switchover state.");
    return Fail(kPrecheckDuringSwitchover.NotAllowedInCurrentStateErr());
  }
  auto cancel = c.Status("Cancel").TaskStatus();
  // A failed cancel blocks as well as a running one; a cancel that succeeded does not.
  if (cancel == progress::kRunning || cancel == progress::kFailed) {
    log.Infof("Cannot run precheck while cancellation is in progress or is in failed state.");
    return Fail(kPrecheckDuringCancel.NotAllowedInCurrentStateErr());
  }
  return Ok();
}

// Changes nothing and takes no lock, so callers can use it ahead of Apply and Apply can repeat it
// under mux_. Pause text other than the two known names passes.
zelc::Status DefaultZorOrchestrator::ValidateApplySpec(const Context& ctx, const dm::ApplySpec& spec) {
  auto log = logger::WithCtxOpID(ctx);
  const bool beforeSwitchover = spec.Pause == "BEFORE_SWITCHOVER";
  const bool beforeReplication = spec.Pause == "BEFORE_DATA_REPLICATION";
  // One end of the schedule is enough to clash with a pause.
  const bool scheduled = spec.StartSwitchover || spec.EndSwitchover;
  if (beforeSwitchover && scheduled) {
    log.Warnf("Trying to set pause and start or end of switchover in Apply spec is not allowed.");
    return Fail(kSwitchoverCombination.InvalidArgumentErr());
  }
  if (beforeReplication && scheduled) {
    log.Warnf("Trying to set Before_Data_Replication pause and start or end of switchover in Apply spec is not allowed.");
    return Fail(kReplicationPauseCombination.InvalidArgumentErr());
  }
  std::chrono::nanoseconds minimum = env_.MinimumWindow();
  // A minimum of zero turns the check off, and a spec with only one of the two times has no window
  // to measure.
  if (spec.StartSwitchover && spec.EndSwitchover && minimum != std::chrono::nanoseconds::zero()) {
    // Both times are parsed input: taken to milliseconds first, so their
    // difference cannot overflow.
    using std::chrono::milliseconds;
    auto start = std::chrono::time_point_cast<milliseconds>(*spec.StartSwitchover);
    auto end = std::chrono::time_point_cast<milliseconds>(*spec.EndSwitchover);
    std::chrono::duration<double> window = end - start;
    // With a minimum of 30 minutes, a 10-minute window gives 600 < 1800 and is refused with "600"
    // and "1800" as arguments; exactly 30 minutes passes. An end before the start gives a negative
    // window, such as -600, and fails here too.
    if (window < std::chrono::duration<double>(minimum)) {
      std::string w = fmt::format("{}", window.count());
      log.Errorf(
          "The switchover phase cannot be completed in ({}s). Please extend the end time set in the apply spec to "
          "have at least ({}s) difference with the start time",
          w, Seconds(minimum));
      return Fail(kWindowTooShort.MsgArgs(w).ResArgs(Seconds(minimum)).InvalidArgumentErr());
    }
  }
  dm::UpgradeContext c = upgradeContextProvider_->Get();
  dm::ValidationParams params = c.GetValidationParams();
  // What counts is whether ScheduleWait has started, not whether it is the desired state: heading
  // for it while it is pending still allows the pause.
  if (beforeSwitchover && params.UpgradeState.ScheduleWaitStatus.TaskStatus() != progress::kPending) {
    log.Warnf("Trying to set switchover pause on started switchover.");
    return Fail(kPauseTooLate.InvalidArgumentErr());
  }
  // Here the desired state decides. Stage itself is still in time; Expand, which comes after it,
  // is too late.
  if (beforeReplication && c.DesiredState.Order > dm::OrderOf("Stage")) {
    log.Warnf("Trying to set before data replication pause point post Stage.");
    return Fail(kPauseTooLate.InvalidArgumentErr());
  }
  return Ok();
}

zelc::Status DefaultZorOrchestrator::Cancel(const Context& ctx) {
  std::lock_guard l(mux_);
  dm::UpgradeContext c = upgradeContextProvider_->Get();
  // A repeated cancel succeeds without a second request. If the earlier Cancel state is no longer
  // running, for instance because it failed, the request goes on to the check below.
  if (c.StatusState == "CANCELING" && c.Status("Cancel").TaskStatus() == progress::kRunning) return Ok();
  if (c.CanCancelUpgrade()) return executor_->Transition(ctx, dm::StateByName("Cancel"));
  return Fail(kCancelNotAllowed.NotAllowedInCurrentStateErr());
}

std::optional<config::Status> DefaultZorOrchestrator::Status(const Context&) {
  dm::UpgradeContext c = upgradeContextProvider_->Get();
  if (c.IsEmpty()) return std::nullopt;
  config::Status out;
  out.CurrentState = c.StatusState;
  std::int64_t remaining = 0;
  // A sum too large for the type is held at the maximum. Wrapped to a negative number it would
  // pass for less than 10 below and show the upgrade as prepared.
  if (__builtin_add_overflow(c.RemainingDbData, c.RemainingFileData, &remaining)) {
    remaining = std::numeric_limits<std::int64_t>::max();
  }
  // PREPARED is derived here and only in the answer; the stored state stays PREPARING. With
  // services prestarted and no failure, 5 + 4 = 9 remaining gives PREPARED, 5 + 5 = 10 does not.
  if (out.CurrentState == "PREPARING" && remaining < 10 && c.ServicesPrestarted &&
      c.CombinedStatus.TaskStatus() != progress::kFailed) {
    out.CurrentState = "PREPARED";
  }
  // A default-constructed state means that none is desired, and the field is left unset. A state
  // that completes as SWITCHOVER, such as Contract, is shown as heading for UPGRADED.
  if (!(c.DesiredState == dm::ZORState{})) {
    out.DesiredState = c.DesiredState.CompleteStatus == "SWITCHOVER" ? "UPGRADED" : c.DesiredState.CompleteStatus;
  }
  out.UpgradeInfo.UpgradeTo = c.UpgradeParameters.Version;
  out.UpgradeInfo.StartSwitchover = c.ApplySpec.StartSwitchover;
  out.UpgradeInfo.EndSwitchover = c.ApplySpec.EndSwitchover;
  out.UpgradeInfo.Pause = c.ApplySpec.Pause;
  out.UpgradeInfo.RemainingReplicationData = remaining;
  out.UpgradeInfo.Identifier = c.UUID;
  out.CombinedStatus = c.CombinedStatus;
  out.Notifications = c.Notifications;
  return out;
}

std::string DefaultZorOrchestrator::CheckPlannedDowntime(const Context& ctx, std::int64_t minutes) {
  auto log = logger::WithCtxOpID(ctx);
  auto st = Status(ctx);
  if (!st) {
    log.Infof("There is no upgrade configured");
    return "NO";
  }
  // The limit is 52,560,000 minutes. In nanoseconds that is about 3.2e18, which still fits 64 bits
  // when added to the current time, and times 150 it is 7,884,000,000.
  minutes = std::clamp(minutes, -kMaxMinutes, kMaxMinutes);
  const std::string& state = st->CurrentState;
  // A scheduled start decides alone: pause and state are not consulted, except that a finished or
  // canceled upgrade has no downtime ahead.
  if (st->UpgradeInfo.StartSwitchover) {
    auto horizon = std::chrono::system_clock::now() + std::chrono::minutes(minutes);
    log.Infof("Planned downtime at {}, requested {} minutes until {}", *st->UpgradeInfo.StartSwitchover, minutes,
              horizon);
    if (state == "CANCELED" || state == "UPGRADED") {
      log.Infof("Upgrade has finished or is canceled, ignoring schedule");
      return "NO";
    }
    // With a start 20 minutes ahead, 30 minutes gives YES and 10 gives NO; a horizon exactly at
    // the start is still NO.
    return horizon > *st->UpgradeInfo.StartSwitchover ? "YES" : "NO";
  }
  log.Infof("No scheduled downtime.");
  // Only the two known pauses count; any other text is no pause.
  const auto& pause = st->UpgradeInfo.Pause;
  if (pause && (*pause == "BEFORE_DATA_REPLICATION" || *pause == "BEFORE_SWITCHOVER")) return "NO";
  if (state.empty() || state == "INITIALIZING" || state == "INITIALIZED") return "NO";
  // 1 minute gives NO, 2 to 14 UNKNOWN, 15 and more YES.
  if (state == "STAGING") return minutes > 14 ? "YES" : minutes >= 2 ? "UNKNOWN" : "NO";
  if (state == "STAGED") return minutes >= 3 ? "YES" : "NO";
  if (state == "PREPARING" || state == "PREPARED") {
    log.Infof("Preparing, no schedule configured.");
    // The condition is the whole "or" expression. More than 2 minutes is YES whatever remains;
    // otherwise the remaining data must fit the time: 2 minutes move 300 MiB, so 299 gives YES and
    // 300 UNKNOWN. A negative count gives a negative product and so UNKNOWN.
    return minutes > 2 || st->UpgradeInfo.RemainingReplicationData < minutes * kMiBPerMinute ? "YES" : "UNKNOWN";
  }
  if (state == "SWITCHOVER" || state == "CANCELING") return "YES";
  if (state == "UPGRADED" || state == "CANCELED") return "NO";
  log.Errorf("An unexpected status received: [{}]", logger::Truncated(state));
  return "UNKNOWN";
}

}  // namespace zelc::upgrade::zor
