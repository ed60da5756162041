#include "server/upgrade/zor/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/upgrade/progress/json.h"
#include "server/util/file/file.h"
#include "server/util/message/message.h"

namespace zelc::upgrade::zor {
namespace {

namespace dm = datamodels;

constexpr util::message::Definition kInitializing{
    "korvane.deployment.migration_upgrade.service.initializing",
    "korvane.deployment.migration_upgrade.service.initializing.resolution"};
constexpr util::message::Definition kCanceled{"korvane.deployment.migration_upgrade.operation_canceled",
                                              "korvane.deployment.migration_upgrade.operation_canceled.resolution"};
constexpr util::message::Definition kSuspended{kSuspendedMessageID,
                                               "korvane.deployment.migration_upgrade.operation_suspended_resolution"};
// The target's combined status is small; a larger marker is not read.
constexpr off_t kMaxMarkerBytes = 1 << 20;
// How long a source started again waits for the target's part of a
// hand-over under way (the target waits 300 s for the source to leave).
constexpr auto kTransferWait = std::chrono::seconds(120);
constexpr auto kTransferPoll = std::chrono::seconds(2);

// How long a hook reached before Init waits for the orchestrator.
constexpr auto kHookWait = std::chrono::seconds(120);

std::mutex mu;
std::condition_variable published;  // the slot was filled
std::shared_ptr<UpgradeOrchestrator> slot;
StartupEnv startEnv;
bool tookOver = false;  // the target took over, as it said at start-up
DatabaseSizeFunc sizeFunc;

StartupEnv CurrentEnv() {
  std::lock_guard l(mu);
  return startEnv;
}

// A marker counts only when it is a plain file of root or of this service's
// user that others cannot write: anyone else could otherwise cancel or
// resume the upgrade.
bool MarkerExists(const Context& ctx, const std::string& path, struct stat* out = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & S_IWOTH)) {
    logger::WithCtxOpID(ctx).Warnf("Ignoring {}: not a file of root or of this service, or writable by others",
                                   path);
    return false;
  }
  if (out) *out = st;
  return true;
}

Result<std::string> ReadMarker(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxMarkerBytes) {
    ::close(fd);
    return Fail("not a regular file of at most 1 MiB");
  }
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

std::string Trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The switchover began and the target's own switchover did not. The state
// may have succeeded: it ends once it started the hand-over, which runs on.
bool InsideSwitchover(const dm::UpgradeContext& c) {
  return c.Status("Switchover").StartTime && c.Status("TargetSwitchover").TaskStatus() == progress::kPending;
}

// The take-over's first save (the orchestrator's TargetSwitchover) ends
// every state before the target's own that runs or was cut off. Until it is
// stored, the target holds the source's copy of the context, taken inside
// the source's switchover: there the switchover may read ended (a source
// started again inside it runs its replication states anew beside it, their
// progress reaching the switchover's record) while the states beside it
// still run.
bool SourceStatesEnded(const dm::UpgradeContext& c) {
  if (!c.Status("Switchover").IsSuccessful()) return false;
  for (const auto& sub : c.CombinedStatus.SubStatus) {
    if (dm::OrderOf(sub.Key) >= dm::OrderOf("WaitForSourceShutdown")) continue;
    if (sub.IsRunning() || sub.IsFailed()) return false;
  }
  return true;
}

bool IsTarget(const StartupEnv& env) {
  auto e = env.Engine();
  return e && e->IsTargetPeer();
}

std::vector<progress::Status> addMissingState(const Context& ctx, std::vector<progress::Status> list,
                                              const std::string& behind, const std::string& missing) {
  auto log = logger::WithCtxOpID(ctx);
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].Key == missing) {
      log.Infof("The last completed upgrade contains {} state", logger::Truncated(missing));
      return list;
    }
    if (list[i].Key == behind) at = i;
  }
  if (!at) {
    log.Infof("The last completed upgrade didn't contain state {}", logger::Truncated(behind));
    return list;
  }
  progress::Status added;
  added.Key = missing;
  added.StartTime = list[*at].EndTime;
  added.EndTime = list[*at].EndTime;
  added.LastUpdate = list[*at].LastUpdate;
  added.Progress = 100;
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(*at) + 1, added);
  log.Infof("{} state is appended", logger::Truncated(missing));
  return list;
}

// The context with its combined status made anew from the states, stored.
zelc::Status saveStates(const Context& ctx, const Store& store, dm::UpgradeContext c, std::vector<progress::Status> list) {
  c.SetCombinedStatus(
      progress::NewCombinedStatus(c.CombinedStatus.Key, static_cast<std::int64_t>(dm::States().size()), std::move(list)));
  if (auto s = store->Save(ctx, std::move(c)); !s) {
    logger::WithCtxOpID(ctx).Errorf("Failed to persist upgrade context.");
    return s;
  }
  return Ok();
}

zelc::Status fixStatusWithMissingStates(const Context& ctx, const Store& store) {
  auto log = logger::WithCtxOpID(ctx);
  dm::UpgradeContext c = store->Get();
  if (c.CombinedStatus.TaskStatus() != progress::kSucceeded) return Ok();
  auto list = c.CombinedStatus.SubStatus;
  const std::size_t before = list.size();
  list = addMissingState(ctx, std::move(list), "Contract", "PostUpgrade");
  list = addMissingState(ctx, std::move(list), "Expand", "FileReplicate");
  list = addMissingState(ctx, std::move(list), "Initialize", "Precheck");
  list = addMissingState(ctx, std::move(list), "Precheck", "OvaDownload");
  if (list.size() == before) {
    log.Infof("No changes in the upgrade status, nothing to persist");
    return Ok();
  }
  return saveStates(ctx, store, std::move(c), std::move(list));
}

// The state the service stopped in the act of starting: its predecessor's
// success was stored, its own first record was not. It is the first state up
// to the desired one that has not succeeded, without a record, while no
// state runs, pauses or failed: the upgrade would show running with nothing
// running. Before anything succeeded there is none (the upgrade is
// initialised anew). A target that took over heads for PostUpgrade, though
// it may have stopped before its take-over stored that aim.
const dm::ZORState* stateAboutToStart(const dm::UpgradeContext& c, bool targetTookOver) {
  if (c.DesiredState == dm::StateByName("Cancel")) return nullptr;
  for (const auto& sub : c.CombinedStatus.SubStatus) {
    const auto ts = sub.TaskStatus();
    if (ts != progress::kSucceeded && ts != progress::kPending) return nullptr;
  }
  const dm::ZORState desired = targetTookOver && c.DesiredState.Order < dm::OrderOf("PostUpgrade")
                                   ? dm::StateByName("PostUpgrade")
                                   : c.DesiredState;
  for (const auto& st : dm::RequiredStates(nullptr, desired)) {
    const progress::Status rec = c.Status(st);
    if (rec.IsSuccessful()) continue;
    if (st.Order <= dm::OrderOf("Initialize") || !rec.IsPending()) return nullptr;
    return dm::FindState(st.Name);
  }
  return nullptr;
}

// The states that ran when the service stopped end with the suspension
// (or the cancel) as their error; so does a switchover whose hand-over was
// cut off, and the state that was about to start, so that applying again
// runs each of them anew.
zelc::Status markRunningStates(const Context& ctx, const Store& store, bool canceled, bool handOverCut = false,
                               bool targetTookOver = false) {
  auto log = logger::WithCtxOpID(ctx);
  dm::UpgradeContext c = store->Get();
  const auto now = std::chrono::system_clock::now();
  const dm::ZORState* next = stateAboutToStart(c, targetTookOver);
  auto list = c.CombinedStatus.SubStatus;
  for (auto& sub : list) {
    const bool cut = handOverCut && sub.Key == "Switchover" && sub.TaskStatus() == progress::kSucceeded;
    if (sub.TaskStatus() != progress::kRunning && !cut) continue;
    log.Debugf("State {} was running before restart.", logger::Truncated(sub.Key));
    sub.FailureError = canceled ? kCanceled.Err() : kSuspended.Err();
    sub.EndTime = now;
  }
  if (next) {
    log.Infof("State {} was about to start before restart.", next->Name);
    // As its start would have left it: taken up when its predecessor ended.
    progress::Status rec;
    rec.Key = next->Name;
    for (const auto& sub : list) {
      if (dm::OrderOf(sub.Key) < next->Order && sub.EndTime) rec.StartTime = sub.EndTime;
    }
    if (!rec.StartTime) rec.StartTime = now;
    rec.EndTime = now;
    rec.LastUpdate = now;
    rec.FailureError = canceled ? kCanceled.Err() : kSuspended.Err();
    list.push_back(std::move(rec));
  }
  return saveStates(ctx, store, std::move(c), std::move(list));
}

// Asks the target how its part of the hand-over stands, waiting while it
// runs; true once it completed.
bool TargetTookOver(const Context& ctx, UpgradeEngine& e, const StartupEnv& env) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("The service stopped inside the switchover; asking the target how the hand-over stands");
  const auto poll = env.TransferPoll.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(env.TransferPoll)
                                                 : std::chrono::duration_cast<std::chrono::nanoseconds>(kTransferPoll);
  // The whole ask is bounded: an unreachable or silent target must not hold
  // the service's start for longer.
  const auto wait = env.TransferWait.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(env.TransferWait)
                                                 : std::chrono::duration_cast<std::chrono::nanoseconds>(kTransferWait);
  auto [bounded, cancel] = WithTimeout(ctx, wait);
  std::string t = e.TargetTransfer(bounded);
  while (t == "running" && !bounded.Sleep(poll)) t = e.TargetTransfer(bounded);
  cancel();
  log.Infof("The target's part of the hand-over: {}", logger::Truncated(t.empty() ? "not started or not known" : t));
  return t == "completed";
}

zelc::Status reloadUpgradeState(const Context& ctx, const Store& store, const StartupEnv& env) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Reloading upgrade context from database");
  if (auto s = store->Reload(ctx); !s) {
    log.Errorf("Failed to reload from storage previous upgrade.");
    return s;
  }
  if (auto s = fixStatusWithMissingStates(ctx, store); !s) return s;
  dm::UpgradeContext c = store->Get();
  if (!c.IsUpgradeRunning()) return Ok();
  const bool target = IsTarget(env);
  if (!target) {
    log.Infof("The upgrade state is {}, recalculating the database size:", logger::Truncated(c.StatusState));
    // An unreadable size must not stop the service: it could then not even
    // cancel the upgrade. The stored value stays.
    auto size = env.DatabaseSize ? env.DatabaseSize(ctx) : Result<std::int64_t>(Fail("no database size function"));
    if (!size) {
      log.Errorf("Failed to read the database size, keeping {} MiB: {}",
                 c.RemainingDbData, logger::TruncatedError(size.error().Text()));
    } else if (*size >= 0) {
      store->UpdateRemainingDbData(ctx, *size >> 20);
    }
  }
  const bool resume = MarkerExists(ctx, env.ResumeMarker);
  bool switchoverOpen = false;
  bool targetTookOver = false;
  if (target) {
    auto ts = c.Status("Switchover").TaskStatus();
    const bool canceling = c.DesiredState == dm::StateByName("Cancel");
    // The source's copy, its switchover read as ended: its states are the
    // source's still, and a restart here neither ends nor cuts them off.
    const bool sourcesCopy = ts == progress::kSucceeded && !SourceStatesEnded(c);
    switchoverOpen = (ts != progress::kSucceeded && ts != progress::kFailed) || (sourcesCopy && !canceling);
    targetTookOver = ts == progress::kSucceeded && !sourcesCopy && !canceling;
    // Stopped inside its part of the hand-over: the source asks how that
    // part stands, and nothing here resumes it. Its take-over completed the
    // source's states (all of them ended here); a cancel under way keeps
    // the source's part to the cancel.
    if (auto e = env.Engine ? env.Engine() : nullptr) {
      (void)e->SettleTargetTransfer(ctx, targetTookOver);
    }
  }
  if (resume || switchoverOpen) return Ok();
  const bool canceled = MarkerExists(ctx, env.CancelMarker);
  // Stopped inside the switchover before the hand-over was recorded: whether
  // the target took over is the target's to say (it waits for the source to
  // leave the network, and cancels when it does not), and it is asked
  // before anyone may apply again, which would start the hand-over anew
  // beside the target's. Once it took over, the states stay as they are:
  // the source retires (ProcessUpgrade).
  auto e = env.Engine ? env.Engine() : nullptr;
  bool handOverCut = false;
  if (!target && !canceled && e && InsideSwitchover(c) && e->SourceNetRevert(ctx) != "yes") {
    if (TargetTookOver(ctx, *e, env)) {
      std::lock_guard l(mu);
      tookOver = true;
      return Ok();
    }
    handOverCut = true;
  }
  // A target stopped between its take-over and its first own state would
  // otherwise show the switchover running with nothing running: that state
  // is marked as cut off, and applying again on the target runs it.
  return markRunningStates(ctx, store, canceled, handOverCut, targetTookOver);
}

bool isAutoCancel(const Context& ctx, const dm::UpgradeContext& c, const StartupEnv& env) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Checking if auto-cancel of upgrade is needed.");
  if (!c.CombinedStatus.FailureError) {
    log.Infof("No error, nothing to cancel");
    return false;
  }
  if (env.AutoCancelDisabled()) {
    log.Warnf("Auto cancellation is disabled");
    return false;
  }
  if (c.DesiredState == dm::StateByName("Cancel")) {
    log.Infof("The upgrade desired state is already Cancel");
    return false;
  }
  const bool target = IsTarget(env);
  if (target && c.Status("TargetSwitchover").TaskStatus() == progress::kPending) {
    log.Infof("Cancel on target is only possible after Switchover");
    return false;
  }
  const auto& policy = c.UpgradeParameters.CancellationPolicy;
  if (!policy || !policy->AutoCancel) {
    log.Infof("The upgrade is not configured to auto cancel");
    return false;
  }
  // Past its contract the upgraded appliance is no target peer, yet its
  // PostUpgrade has begun: a cancel there is refused, and that refusal
  // would end the service's start on every restart.
  if (c.CanCancelUpgrade()) {
    log.Infof("Auto cancel an upgrade due to: {}", logger::TruncatedError(c.CombinedStatus.FailureError->Text()));
    return true;
  }
  log.Warnf("Cancel is only possible before post-upgrade actions. Skipping auto cancel.");
  return false;
}

zelc::Status loadTargetCombinedStatus(const Context& ctx, const Store& store, const StartupEnv& env) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Loading target combined status.");
  auto text = ReadMarker(env.CancelMarker);
  if (!text) {
    log.Warnf("Failed to read {} due to: {}",
              logger::Truncated(env.CancelMarker), logger::TruncatedError(text.error().Text()));
    return Ok();
  }
  std::string content = Trim(*text);
  if (content.empty()) return Ok();
  auto parsed = progress::UnmarshalCombinedStatus(content);
  if (!parsed) {
    log.Warnf("Failed to parse target combined status from {} due to: {}",
              logger::Truncated(env.CancelMarker), logger::TruncatedError(parsed.error().Text()));
    return Ok();
  }
  dm::UpgradeContext c = store->Get();
  c.SetCombinedStatus(*parsed);
  if (auto s = store->Save(ctx, std::move(c)); !s) {
    log.Errorf("Failed to update the upgrade context with the target combined status due to {}",
               logger::TruncatedError(s.error().Text()));
    return s;
  }
  return Ok();
}

}  // namespace

void SetDatabaseSizeFunc(DatabaseSizeFunc f) {
  std::lock_guard l(mu);
  sizeFunc = std::move(f);
}
DatabaseSizeFunc GetDatabaseSizeFunc() {
  std::lock_guard l(mu);
  return sizeFunc;
}

zelc::Status Init(const Context& ctx, Store store, Executions executions, StartupEnv env) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Initializing ZOR Orchestrator");
  if (!env.DatabaseSize) env.DatabaseSize = GetDatabaseSizeFunc();
  if (!env.Engine) env.Engine = [] { return GetUpgradeEngine(); };
  if (!env.AutoCancelDisabled) env.AutoCancelDisabled = [] { return serviceconfig::Get().Upgrade.DisableAutoCancellation; };
  if (env.CancelMarker.empty()) env.CancelMarker = util::file::Name(kCancelMarker);
  if (env.ResumeMarker.empty()) env.ResumeMarker = util::file::Name(kResumeMarker);
  if (!env.Orchestrator.Engine) env.Orchestrator.Engine = env.Engine;
  {
    std::lock_guard l(mu);
    tookOver = false;
  }
  if (auto s = reloadUpgradeState(ctx, store, env); !s) return s;
  ExecutorFactory make = env.Orchestrator.MakeExecutor ? env.Orchestrator.MakeExecutor : GetExecutorFactory();
  auto ex = make(ctx, store, executions);
  if (!ex) return Fail(ex.error());
  auto o = std::make_shared<DefaultZorOrchestrator>(ctx, store, *ex, std::move(executions), env.Orchestrator);
  {
    std::lock_guard l(mu);
    slot = o;
    startEnv = env;
  }
  published.notify_all();
  if (auto e = env.Engine()) {
    std::weak_ptr<DefaultZorOrchestrator> w = o;
    e->SetHooks(
        [w](const Context& c) {
          auto p = w.lock();
          return p ? p->Cancel(c) : Fail(kInitializing.ServiceUnavailableErr());
        },
        [w](const Context& c) {
          auto p = w.lock();
          return p ? p->TargetSwitchover(c) : Fail(kInitializing.ServiceUnavailableErr());
        });
  }
  return Ok();
}

zelc::Status ProcessUpgrade(const Context& ctx, Store store) {
  auto log = logger::WithCtxOpID(ctx);
  auto o = GetUpgradeOrchestrator();
  if (!o) return Fail(o.error());
  StartupEnv env = CurrentEnv();
  dm::UpgradeContext c = store->Get();
  if (!c.IsUpgradeRunning()) return Ok();
  if (MarkerExists(ctx, env.ResumeMarker)) {
    log.Infof("This is system allowed resume.");
    return (*o)->Switchover(ctx, c.ApplySpec.StartSwitchover);
  }
  auto e = env.Engine();
  bool handedToTarget = e && e->SourceNetRevert(ctx) == "yes";
  {
    // The target said at start-up that it took over.
    std::lock_guard l(mu);
    handedToTarget = handedToTarget || tookOver;
  }
  const bool canceledFromTarget = MarkerExists(ctx, env.CancelMarker);
  if (canceledFromTarget) {
    if (auto s = loadTargetCombinedStatus(ctx, store, env); !s) return s;
  }
  const bool autoCancel = isAutoCancel(ctx, c, env);
  if (canceledFromTarget || (autoCancel && !handedToTarget)) {
    log.Infof("Canceling upgrade since canceledFromTarget = {}, autoCancel = {}, isControlHandedToTarget = {}",
              canceledFromTarget, autoCancel, handedToTarget);
    return (*o)->Cancel(ctx);
  }
  log.Infof("Not canceling upgrade since canceledFromTarget = {}, autoCancel = {}, isControlHandedToTarget = {}",
            canceledFromTarget, autoCancel, handedToTarget);
  // The source was stopped after it handed over to the target and before
  // it shut down: it finishes its retirement, or it would go on running
  // beside the appliance that took its place. Its failures are warnings of
  // the flow, as in the hand-over itself.
  if (handedToTarget && !IsTarget(env)) {
    log.Infof("The target took over before this service stopped; retiring the source");
    if (auto s = e->Execute(ctx, "Transfer.Retire"); !s) {
      log.Warnf("Retiring the source failed: {}", logger::TruncatedError(s.error().Text()));
    }
  }
  return Ok();
}

Result<std::shared_ptr<UpgradeOrchestrator>> GetUpgradeOrchestrator() {
  std::lock_guard l(mu);
  if (!slot) return Fail(kInitializing.ServiceUnavailableErr());
  return slot;
}

void SetOrchestratorForTest(std::shared_ptr<UpgradeOrchestrator> o) {
  {
    std::lock_guard l(mu);
    slot = std::move(o);
  }
  published.notify_all();
}

namespace {

UpgradeEngine::Hook AwaitOrchestrator(std::function<zelc::Status(UpgradeOrchestrator&, const Context&)> call) {
  return [call = std::move(call)](const Context& ctx) -> zelc::Status {
    std::shared_ptr<UpgradeOrchestrator> o;
    {
      std::unique_lock l(mu);
      const auto end = std::chrono::steady_clock::now() + kHookWait;
      while (!slot && !ctx.Done() && std::chrono::steady_clock::now() < end) {
        published.wait_for(l, std::chrono::milliseconds(100));
      }
      o = slot;
    }
    if (!o) return Fail(kInitializing.ServiceUnavailableErr());
    return call(*o, ctx);
  };
}

}  // namespace

UpgradeEngine::Hook AwaitingCancelHook() {
  return AwaitOrchestrator([](UpgradeOrchestrator& o, const Context& ctx) { return o.Cancel(ctx); });
}

UpgradeEngine::Hook AwaitingTargetSwitchoverHook() {
  return AwaitOrchestrator([](UpgradeOrchestrator& o, const Context& ctx) { return o.TargetSwitchover(ctx); });
}

void ResetOrchestratorForTest() {
  std::lock_guard l(mu);
  slot.reset();
  startEnv = {};
  tookOver = false;
}

}  // namespace zelc::upgrade::zor
