/*
 * Runs an upgrade's states, each on its own thread, under one loop thread that decides what to
 * start, resume or stop. Transition checks a request, stores the desired state and queues it; the
 * loop then works out the required states and starts those that have not run. State tasks report
 * their outcome to the store, whose success and failure events come back to the loop and lead to
 * the next state, a stop or an automatic cancel. An outcome that cannot be stored reaches the loop
 * through unstored_ and its signal instead. Shutdown ends the loop's context and waits; the loop
 * waits for its tasks before it ends.
 */
#include "server/upgrade/zor/executor.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/common/std_errors.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/tracing/tracing.h"
#include "server/upgrade/zor/engine/engine.h"
#include "server/util/appliance/version.h"
#include "server/util/message/message.h"

namespace zelc::upgrade::zor {
namespace {

namespace dm = datamodels;
using dataproviders::UpgradeContextProvider;
using progress::Status;
using util::message::Definition;

constexpr std::string_view kGeneralResolution = "korvane.deployment.migration_upgrade.general_resolution";
constexpr Definition kSetFailure{"korvane.deployment.migration_upgrade.set.failure", kGeneralResolution};
constexpr Definition kSetTimeout{"korvane.deployment.migration_upgrade.set.timeout", kGeneralResolution};
constexpr Definition kNoActive{"korvane.deployment.migration_upgrade.cancel_not_allowed_no_active",
                               kGeneralResolution};
constexpr Definition kNoUpgrade{"korvane.deployment.migration_upgrade.no_upgrade_error",
                                "korvane.deployment.migration_upgrade.no_upgrade_resolution"};
constexpr Definition kDesiredChange{"korvane.deployment.migration_upgrade.desired_state_change_error",
                                    "korvane.deployment.migration_upgrade.desired_state_change_resolution"};
constexpr Definition kUndetected{"com.tarvik.korvane.zelc.undetected.product.general.error", kGeneralResolution};
constexpr Definition kNotUpgraded{"korvane.deployment.migration_upgrade.zelc_not_upgraded.error",
                                  "korvane.deployment.migration_upgrade.zelc_not_upgraded.resolution"};
constexpr Definition kStopped{kStoppedMessageID, "korvane.deployment.migration_upgrade.operation_stopped.resolution"};

const dm::ZORState& CancelState() { return dm::StateByName("Cancel"); }
const dm::ZORState& InitializeState() { return dm::StateByName("Initialize"); }

bool Finished(const dm::UpgradeContext& c) {
  return c.StatusState == "UPGRADED" || c.StatusState == "CANCELED";
}
// Used to admit requests, to take up earlier states and to decide how the loop winds down. An
// upgrade that is done or canceled counts as inactive although its record still exists.
bool Active(const dm::UpgradeContext& c) { return !c.IsEmpty() && !Finished(c); }

// Gives the status name used in the refusal message: a state whose complete status is "SWITCHOVER"
// is reported as "UPGRADED", others under their own name.
std::string CompleteStatus(const dm::ZORState& s) {
  return s.CompleteStatus == "SWITCHOVER" ? std::string("UPGRADED") : s.CompleteStatus;
}

// An error without a structured payload gives false, and so does one whose record is of another
// type. stateTask replaces such errors before reporting them.
bool IsStandardError(const Error& e) {
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  return p && dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) != nullptr;
}

// A failed state's span: the error's tags, and one entry joining the texts
// of the general error's messages and of the context's warnings, then
// errors.
void MarkFailedSpan(tracing::Span& span, const Error& err, const dm::UpgradeContext& c) {
  span.SetTag("error", true);
  span.SetTag("error.type", err.Text());
  std::string what;
  const auto* p = err.Payload<quarn::bindings::StructurePayload>();
  // Only a record of the general error type has its messages read here; another payload adds
  // nothing, and the notifications below still count.
  if (const auto* general = p ? dynamic_cast<const quarn::common::Error*>(p->record.get()) : nullptr) {
    for (const auto& m : general->Messages) what += m.DefaultMessage;
  }
  if (c.Notifications) {
    for (const auto* list : {&c.Notifications->Warnings, &c.Notifications->Errors}) {
      if (!*list) continue;
      for (const auto& n : **list) what += n.Message.DefaultMessage;
    }
  }
  // With notifications present the entry is written even if the joined text is empty; without
  // them, only when the error itself had messages.
  if (c.Notifications || !what.empty()) span.LogKV("error.what", what);
}

// Counts outstanding work. Add must come before the work starts: a Wait that sees zero returns at
// once, and a Done without an Add would leave the count at -1, where Wait never returns.
class WaitGroup {
 public:
  void Add() {
    std::lock_guard l(mu_);
    ++n_;
  }
  void Done() {
    {
      std::lock_guard l(mu_);
      --n_;
    }
    // Notified after the lock is released, so a woken waiter does not at once block on the same
    // mutex.
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// The running state tasks by state name.
class TaskTracker {
 public:
  // A count rather than a flag, because a resumed state can start again before its earlier task
  // has finished its last steps. The count is then 2, and the old task's Done leaves 1 for the new
  // one.
  void Add(const std::string& name) {
    std::lock_guard l(mu_);
    ++n_[name];
  }
  void Done(const std::string& name) {
    {
      std::lock_guard l(mu_);
      // Removing the name at zero makes an empty map mean "nothing runs"; Wait and Names both
      // depend on that.
      if (--n_[name] == 0) n_.erase(name);
    }
    cv_.notify_all();
  }
  std::vector<std::string> Names() const {
    std::lock_guard l(mu_);
    std::vector<std::string> v;
    for (const auto& [k, _] : n_) v.push_back(k);
    return v;
  }
  // Until no task runs, or only those of except.
  void Wait(const std::string& except = "") {
    std::unique_lock l(mu_);
    // With "Cancel" as the exception, {"Cancel": 1} ends the wait but {"Cancel": 1, "Stage": 1}
    // does not. The default empty name matches no state, so then the map must be empty.
    cv_.wait(l, [&] { return n_.empty() || (n_.size() == 1 && n_.begin()->first == except); });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> n_;
};

// The end of a state task whose outcome report could not be stored: the
// store published nothing, so the loop learns it from the task.
struct UnstoredEnd {
  dm::ZORState State;
  std::string TaskStatus;  // kSucceeded, kFailed or kBlocked
};

class DefaultExecutor final : public Executor {
 public:
  DefaultExecutor(std::shared_ptr<UpgradeContextProvider> store, std::map<std::string, std::shared_ptr<StateExecution>> runners,
                  ExecutorEnv env)
      : stateRunners_(std::move(runners)), store_(std::move(store)), env_(std::move(env)) {}
  // Blocks until the loop and its tasks have ended. Destroying a std::thread that is still
  // joinable would terminate the process, so the destructor must go through Shutdown.
  ~DefaultExecutor() override { Shutdown(Context::Background()); }
  std::vector<std::string> RunningStates() const override { return statesWaitGroup_.Names(); }

  // To be called once, after construction. The loop's context derives from ctx, so the loop ends
  // either through Shutdown or when the caller's ctx ends.
  void Start(const Context& ctx) {
    auto [loopCtx, cancel] = WithCancel(ctx);
    executionLoopCancelFn_ = cancel;
    // Counted before the thread exists, so a Shutdown right after Start cannot pass its wait too
    // early.
    executionLoopWaitGroup_.Add();
    // Taken up before the executor is handed out: a request made at once
    // would otherwise reset the paused and failed records before the loop
    // read them, and a paused state would be lost.
    Loop L = takeUp(ctx);
    // The thread gets its own copy of the context and takes over L by move, so after this line
    // only the loop thread touches the loop data.
    loop_ = std::thread(
        [this, loopCtx = loopCtx, L = std::move(L)]() mutable { executionLoop(loopCtx, std::move(L)); });
  }

  zelc::Status Deinitialize(const Context& ctx) override;
  zelc::Status Initialize(const Context& ctx) override;
  // Nothing to do at this point: states marked for resumption are started again by resumeStates
  // when the next request reaches the loop.
  zelc::Status Resume(const Context&) override { return Ok(); }
  void Shutdown(const Context& ctx) override;
  zelc::Status Transition(const Context& ctx, const dm::ZORState& state) override {
    return transition(ctx, state, false);
  }

 private:
  // Loop-local data; only the loop task touches it.
  struct Loop {
    // States started or found already taken, finished ones included. The last entry is the point
    // from which the next transitionTo starts.
    std::vector<dm::ZORState> running;
    dm::ZORState desired = InitializeState();
    // A snapshot of the store from take-up or from the latest failure. It is not kept current, so
    // code that needs fresh status calls store_->Get().
    dm::UpgradeContext copy;
    bool autoCancel = false;
    // Requests the loop made of itself (automatic cancel): never through its
    // own queue, which only it reads.
    std::deque<dm::ZORState> ownRequests;
    // Outcomes known from the tasks only, by state name.
    std::map<std::string, std::string> knownEnds;
    // One entry per state name. A re-run replaces the entry, and entries stay after a state ends,
    // so stopRunningStates has to check the status first.
    std::map<std::string, CancelFunc> cancelFunctions;
    struct Task {
      std::thread thread;
      std::shared_ptr<std::atomic<bool>> ended;
    };
    // Joined once ended, so pauses and re-runs do not pile up threads.
    std::vector<Task> tasks;
  };

  // With fromLoop set, loop must point to the loop's own data and the call must come from the loop
  // thread.
  zelc::Status transition(const Context& ctx, const dm::ZORState& state, bool fromLoop, Loop* loop = nullptr);
  zelc::Status validation(const Context& ctx, const dm::UpgradeContext& c, const dm::ZORState& state);
  // The stored upgrade's paused, failed and succeeded states, as the loop
  // starts with them.
  Loop takeUp(const Context& ctx);
  void executionLoop(Context ctx, Loop L);
  void onFailure(const Context& ctx, Loop& L, const std::string& key, const dataproviders::StatusQueue& failed);
  void onSuccess(const Context& ctx, Loop& L, const std::string& key);
  void onDesired(const Context& ctx, Loop& L, const dm::ZORState& d);
  std::vector<dm::ZORState> transitionTo(const Context& ctx, Loop& L, const dm::ZORState* from,
                                         const dm::ZORState& to);
  void resumeStates(const Context& ctx, Loop& L);
  void executeState(const Context& ctx, Loop& L, const dm::ZORState& state);
  void stateTask(Context sctx, Context loopCtx, std::shared_ptr<const std::atomic<bool>> stoppedAlone,
                 std::shared_ptr<StateExecution> e, std::shared_ptr<progress::Reporter> r);
  void stopRunningStates(Loop& L, bool partial);
  void drainUnstored(const Context& ctx, Loop& L, const dataproviders::StatusQueue& failed);

  // The task status of a state, an outcome known from its task first.
  std::string taskStatus(const Loop& L, const dm::UpgradeContext& c, const dm::ZORState& s) const {
    auto it = L.knownEnds.find(s.Name);
    if (it != L.knownEnds.end()) return it->second;
    return std::string(c.Status(s).TaskStatus());
  }
  // A paused or failed state counts as taken too, so transitionTo never starts it a second time;
  // that is left to resumeStates.
  bool taken(const Loop& L, const dm::UpgradeContext& c, const dm::ZORState& s) const {
    auto it = L.knownEnds.find(s.Name);
    if (it != L.knownEnds.end()) return true;
    Status r = c.Status(s);
    return r.IsPaused() || r.IsFailed() || r.IsSuccessful();
  }

  WaitGroup executionLoopWaitGroup_;
  TaskTracker statesWaitGroup_;
  // Fixed at construction, so the loop thread can read it without a lock.
  const std::map<std::string, std::shared_ptr<StateExecution>> stateRunners_;
  std::shared_ptr<UpgradeContextProvider> store_;
  Channel<dm::ZORState> workChannel_{kWorkChannelSize};
  CancelFunc executionLoopCancelFn_;
  ExecutorEnv env_;
  std::thread loop_;
  std::once_flag shutdownOnce_;
  // Set once the loop is told to end: nobody reads the queue after that.
  std::atomic<bool> stopped_{false};

  // Guards unstored_, which state threads append to and the loop thread empties.
  std::mutex unstoredMu_;
  std::vector<UnstoredEnd> unstored_;
  // One slot is enough: drainUnstored takes the whole list, so a single pending signal covers any
  // number of entries.
  Channel<int> unstoredSignal_{1};
};

// Queues the Initialize state directly, without transition's checks, and blocks until that state
// succeeds, fails or the time runs out.
zelc::Status DefaultExecutor::Initialize(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Initializing upgrade.");
  if (stopped_) return Fail(kStopped.Err());
  // One deadline covers both getting the request into the queue and waiting for the outcome.
  auto [wctx, stop] = WithTimeout(ctx, env_.InitializeTimeout);
  // Only the Initialize state's own outcome decides.
  auto ok = store_->Subscribe({.State = InitializeState(), .Status = std::string(progress::kSucceeded)});
  // Both queues are opened before the request is sent; otherwise a quick outcome could be
  // published while nobody listens, and the call would run into its timeout.
  auto failed = store_->Subscribe({.State = InitializeState(), .Status = std::string(progress::kFailed)});
  zelc::Status out = Ok();
  if (auto s = workChannel_.Send(wctx, InitializeState()); !s) {
    out = Fail(kSetTimeout.Err());
  } else {
    int which = -1;
    // The callbacks only note which queue delivered. If which is still -1 afterwards, no outcome
    // arrived and the result is a timeout.
    auto r = Select(wctx, OnReceive(*ok, [&](std::optional<Status>) { which = 0; }),
                    OnReceive(*failed, [&](std::optional<Status>) { which = 1; }));
    if (!r || which < 0) {
      out = Fail(kSetTimeout.Err());
    } else if (which == 1) {
      out = Fail(kSetFailure.Err());
    }
  }
  // Every outcome reaches this point, so the subscriptions and the timer are released on failure
  // and timeout as well.
  store_->Unsubscribe(ok);
  store_->Unsubscribe(failed);
  stop();
  return out;
}

// Allowed only while the stored status is "INITIALIZED". It deletes the local scripts folder and
// then stores Cancel as the desired state; nothing is queued to the loop here.
zelc::Status DefaultExecutor::Deinitialize(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Deinitializing upgrade on request.");
  dm::UpgradeContext c = store_->Get();
  if (c.StatusState != "INITIALIZED") return Fail(kNoActive.NotAllowedInCurrentStateErr());
  log.Debugf("Deleting download B2B code if it exists.");
  // This refers into the local copy c, which therefore has to outlive the cleanup below.
  const std::string& path = c.UpgradeParameters.ScriptsLocation.LocalPath;
  if (!path.empty()) {
    // The path comes with the upgrade's parameters: only a plain absolute
    // folder below the root is removed, never "/" or a path with "..".
    std::filesystem::path p(path);
    // With an error_code, remove_all reports a failure instead of throwing, and a folder that does
    // not exist is no failure. Trouble here is only logged and does not hold up the change of
    // state.
    std::error_code ec;
    // "/srv/b2b" passes. "srv/b2b" is not absolute, "/" is the root, and "/srv/./b2b" differs from
    // its normal form. The plain text search also refuses names that merely contain two dots, such
    // as "/srv/a..b".
    if (!p.is_absolute() || p.lexically_normal() != p || p == p.root_path() || path.find("..") != std::string::npos) {
      log.Warnf("Could not clean downloaded B2B Code({}): not a plain absolute folder", logger::Truncated(path));
    } else if (std::filesystem::remove_all(util::file::Name(path), ec); ec) {
      log.Warnf("Could not clean downloaded B2B Code({}): {}",
                logger::Truncated(path), logger::TruncatedError(ec.message()));
    }
  }
  return store_->UpdateDesiredState(ctx, CancelState());
}

void DefaultExecutor::Shutdown(const Context& ctx) {
  // Makes a second call, such as the destructor's after an explicit Shutdown, do nothing. It must
  // not run on the loop thread or a state thread, as it waits for both to end.
  std::call_once(shutdownOnce_, [&] {
    auto log = logger::WithCtxOpID(ctx);
    // Set before the cancel, so a request that comes in meanwhile is refused by transition rather
    // than put in a queue with no reader.
    stopped_ = true;
    if (executionLoopCancelFn_) executionLoopCancelFn_();
    log.Infof("Stopping execution loop");
    executionLoopWaitGroup_.Wait();
    if (loop_.joinable()) loop_.join();
    log.Infof("Execution loop is stopped");
  });
}

// Checks in order that an upgrade is active, that the request does not step back, and that the
// running version is the recorded one. The first check that fails decides the error.
zelc::Status DefaultExecutor::validation(const Context& ctx, const dm::UpgradeContext& c, const dm::ZORState& state) {
  auto log = logger::WithCtxOpID(ctx);
  if (!Active(c)) {
    log.Errorf("Upgrade is not initialized.");
    return Fail(kNoUpgrade.NotAllowedInCurrentStateErr());
  }
  // Only a lower order is a step back. An equal order passes, so the current desired state can be
  // requested again, which is how a paused state gets resumed.
  if (state.Order < c.DesiredState.Order) {
    log.Errorf("Desired state cannot be changed from {} to {}",
               logger::Truncated(c.DesiredState.Name), logger::Truncated(state.Name));
    std::string from = CompleteStatus(c.DesiredState), to = CompleteStatus(state);
    return Fail(kDesiredChange.MsgArgs(from, to).ResArgs(from, to).NotAllowedInCurrentStateErr());
  }
  auto running = util::appliance::ParseVersion(env_.CurrentVersion ? env_.CurrentVersion() : "");
  if (!running) {
    log.Errorf("ZELC current version cannot be parsed due to {}. Cannot continue with the upgrade.",
               running.error().Text());
    return Fail(kUndetected.Err());
  }
  // Both versions must parse even for a cancel, because the exception for Cancel comes only with
  // the comparison below.
  auto recorded = util::appliance::ParseVersion(c.CurrentZelcVersion);
  if (!recorded) {
    log.Errorf("ZELC persisted version cannot be parsed due to {}. Cannot continue with the upgrade.",
               recorded.error().Text());
    return Fail(kUndetected.Err());
  }
  // A differing version blocks forward states but not Cancel, so an upgrade whose appliance is on
  // another version can still be canceled.
  if (util::appliance::CompareVersions(*running, *recorded) != 0 && !(state == CancelState())) {
    log.Errorf("ZELC is on version {} and not in target version {}. Cannot continue with the upgrade.",
               env_.CurrentVersion(), c.CurrentZelcVersion);
    return Fail(kNotUpgraded.ResArgs(c.CurrentZelcVersion).NotAllowedInCurrentStateErr());
  }
  log.Debugf("State {} validation passed.", logger::Truncated(state.Name));
  return Ok();
}

zelc::Status DefaultExecutor::transition(const Context& ctx, const dm::ZORState& state, bool fromLoop, Loop* loop) {
  auto log = logger::WithCtxOpID(ctx);
  // A failed refresh is only a warning, and the request goes on with the configuration already
  // loaded.
  if (env_.RefreshConfig) {
    if (auto s = env_.RefreshConfig(ctx); !s) {
      log.Warnf("Failed to refresh the configuration. Last known config will be used: {}",
                logger::TruncatedError(s.error().Text()));
    }
  }
  log.Infof("Received request to transition to state {}", logger::Truncated(state.Name));
  // A shut-down executor runs nothing: success here would lose the request.
  if (stopped_ && !fromLoop) {
    log.Errorf("The executor is stopped; state {} is not started", logger::Truncated(state.Name));
    return Fail(kStopped.Err());
  }
  dm::UpgradeContext c = store_->Get();
  if (auto s = validation(ctx, c, state); !s) return s;
  // Asking for a state that has already succeeded is answered with success, and nothing is stored
  // or queued.
  if (c.Status(state).IsSuccessful()) {
    log.Warnf("Trying to start successful state: {}.", logger::Truncated(state.Name));
    return Ok();
  }
  // Stored before the request is queued, so if the store refuses, the loop never hears of it and
  // the caller gets the error.
  if (auto s = store_->UpdateDesiredState(ctx, state); !s) {
    log.Errorf("Failed to update the desired state");
    return s;
  }
  // executionLoop empties this deque before it waits for events again, so the request is handled
  // on the loop's next turn.
  if (fromLoop) {
    loop->ownRequests.push_back(state);
    return Ok();
  }
  // Returning Ok means that the request was queued, not that the state has run.
  return workChannel_.Send(ctx, state);
}

// Runs on the caller's thread before the loop thread exists, so L needs no protection here. For an
// inactive upgrade, running stays empty and the loop begins afresh.
DefaultExecutor::Loop DefaultExecutor::takeUp(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  Loop L;
  L.copy = store_->Get();
  if (Active(L.copy)) {
    for (const auto& sub : L.copy.CombinedStatus.SubStatus) {
      // Only states with a recorded outcome are taken up. One that was still in progress is left
      // out, so a later transitionTo can start it again.
      if (!(sub.IsPaused() || sub.IsFailed() || sub.IsSuccessful())) continue;
      // A recorded key that names no known state is passed over instead of failing the start.
      const dm::ZORState* st = dm::FindState(sub.Key);
      if (!st) continue;
      log.Infof("State {} is already {}", logger::Truncated(sub.Key), logger::Truncated(sub.TaskStatus()));
      L.running.push_back(*st);
    }
  }
  return L;
}

void DefaultExecutor::executionLoop(Context ctx, Loop L) {
  auto log = logger::WithCtxOpID(ctx);
  // One upgrade is one trace: a fresh upgrade starts a new one.
  auto tracer = tracing::NewTracer(ctx);
  if (!tracer) log.Warnf("Failed to open the tracer: {}", logger::TruncatedError(tracer.error().Text()));
  // If states were taken up, the earlier span context is kept, so their continuation joins the
  // same trace.
  if (L.running.empty()) tracing::ClearSpanContext(ctx);
  // No state is named, so the loop hears the outcome of each one, while Initialize listens for its
  // own state only.
  auto succeeded = store_->Subscribe({.State = std::nullopt, .Status = std::string(progress::kSucceeded)});
  // Read once from the snapshot taken at start; the flag stays the same for the life of this loop.
  if (L.copy.UpgradeParameters.CancellationPolicy && L.copy.UpgradeParameters.CancellationPolicy->AutoCancel) {
    log.Infof("Autocancel will be used for this run");
    L.autoCancel = true;
  }
  auto failed = store_->Subscribe({.State = std::nullopt, .Status = std::string(progress::kFailed)});

  for (;;) {
    // The loop's own requests go ahead of waiting events. Once the context has ended they are left
    // alone, so that Select can fail and end the loop.
    if (!L.ownRequests.empty() && !ctx.Done()) {
      dm::ZORState d = L.ownRequests.front();
      L.ownRequests.pop_front();
      onDesired(ctx, L, d);
      continue;
    }
    std::optional<Status> f, s;
    std::optional<dm::ZORState> d;
    bool unstored = false;
    // Handlers only store what arrived, and the work is done after Select returns. The branches
    // below act on one event per turn.
    auto r = Select(ctx, OnReceive(*failed, [&](std::optional<Status> v) { f = std::move(v); }),
                    OnReceive(*succeeded, [&](std::optional<Status> v) { s = std::move(v); }),
                    OnReceive(workChannel_, [&](std::optional<dm::ZORState> v) { d = std::move(v); }),
                    OnReceive(unstoredSignal_, [&](std::optional<int>) { unstored = true; }));
    if (!r) break;
    if (f) {
      onFailure(ctx, L, f->Key, failed);
    } else if (s) {
      onSuccess(ctx, L, s->Key);
    } else if (d) {
      onDesired(ctx, L, *d);
    } else if (unstored) {
      drainUnstored(ctx, L, failed);
    }
  }

  log.Infof("The execution loop is stopped");
  // Needed here as well as in Shutdown, because the context may have ended without it and nobody
  // reads the queue any more.
  stopped_ = true;
  store_->Unsubscribe(succeeded);
  store_->Unsubscribe(failed);
  dm::UpgradeContext c = store_->Get();
  if (Active(c)) {
    log.Infof("There is upgrade initialized on the system. Shutting anything running.");
    stopRunningStates(L, false);
  } else {
    statesWaitGroup_.Wait();
  }
  // The states have finished by now, so the joins are short. Ended tasks joined earlier were
  // erased from the list, which leaves only joinable threads.
  for (auto& t : L.tasks) t.thread.join();
  if (tracer && *tracer) (*tracer)->Close();
  // Comes last, so that Shutdown is released only after the tasks are joined and the tracer is
  // closed.
  executionLoopWaitGroup_.Done();
}

void DefaultExecutor::drainUnstored(const Context& ctx, Loop& L, const dataproviders::StatusQueue& failed) {
  std::vector<UnstoredEnd> ends;
  {
    std::lock_guard l(unstoredMu_);
    // Taking the whole list under the lock keeps the handlers outside it; they can wait for state
    // tasks, which need this mutex to append.
    ends.swap(unstored_);
  }
  // All ends are noted before any handler runs, since transitionTo asks for the status of other
  // states and would otherwise read an outdated one from the store.
  for (auto& e : ends) L.knownEnds[e.State.Name] = e.TaskStatus;
  for (auto& e : ends) {
    // A blocked outcome is only noted above; a pause starts nothing further until it is resumed.
    if (e.TaskStatus == progress::kSucceeded) onSuccess(ctx, L, e.State.Name);
    if (e.TaskStatus == progress::kFailed) onFailure(ctx, L, e.State.Name, failed);
  }
}

// Without automatic cancel, a failure stops the other states. With it, the loop asks itself for
// Cancel. Once Cancel is already desired, a failure changes nothing more.
void DefaultExecutor::onFailure(const Context& ctx, Loop& L, const std::string& key,
                                const dataproviders::StatusQueue& failed) {
  auto log = logger::WithCtxOpID(ctx);
  log.Debugf("Received failure for {}.", logger::Truncated(key));
  if (ctx.Done()) {
    log.Infof("The execution loop is cancelled.");
    return;
  }
  // Refreshed first, because the desired state may have become Cancel since the last look.
  L.copy = store_->Get();
  bool desiredCancel = L.copy.DesiredState == CancelState();
  if (!L.autoCancel || desiredCancel) {
    if (!desiredCancel) {
      log.Infof("Stopping any running states due to failure for {}.", logger::Truncated(key));
      stopRunningStates(L, true);
      // States stopped just above end as failures too. Their tasks have finished by now, so those
      // events are discarded here; otherwise each would be handled as a new failure.
      while (failed->TryReceive()) {
      }
    } else if (key == "Cancel") {
      log.Errorf("Received failure during cancellation. Cannot do anything about it");
    }
    return;
  }
  // The service-wide switch outranks the upgrade's own policy, so a failure then leads to no
  // cancel.
  if (env_.AutoCancelDisabled && env_.AutoCancelDisabled()) {
    log.Warnf("Auto cancellation is disabled");
  } else if (L.copy.CanCancelUpgrade()) {
    // Passes through the same validation as an outside request. The stop and the Cancel state
    // itself follow when onDesired picks the request up.
    if (auto s = transition(ctx, CancelState(), true, &L); !s) log.Errorf("Failed to auto cancel process.");
  } else {
    log.Warnf("Cancel is only possible before post-upgrade actions. Skipping auto cancel.");
  }
}

void DefaultExecutor::onSuccess(const Context& ctx, Loop& L, const std::string& key) {
  logger::WithCtxOpID(ctx).Infof("State {} completion event received", logger::Truncated(key));
  const dm::ZORState* from = L.running.empty() ? nullptr : &L.running.back();
  std::optional<dm::ZORState> f;
  if (from) f = *from;
  // The key of the finished state is only logged; progress continues from the last entry in
  // running toward the desired state.
  auto got = transitionTo(ctx, L, f ? &*f : nullptr, L.desired);
  L.running.insert(L.running.end(), got.begin(), got.end());
}

// Handles a request the loop has received, whether from outside or from itself. Paused states are
// resumed before any new ones are started.
void DefaultExecutor::onDesired(const Context& ctx, Loop& L, const dm::ZORState& d) {
  auto log = logger::WithCtxOpID(ctx);
  L.desired = d;
  log.Infof("Desired state event received for {}", logger::Truncated(d.Name));
  // Initialize reaches the loop without passing through transition, so this is where its desired
  // state gets stored.
  if (d.Order >= L.copy.DesiredState.Order) {
    if (auto s = store_->UpdateDesiredState(ctx, d); !s) log.Errorf("Failed to update the desired state");
  }
  if (d == CancelState()) {
    log.Infof("Cancelling upgrade");
    // Waits until the other states have ended, so the Cancel state does not run alongside a state
    // it is meant to undo.
    stopRunningStates(L, true);
    executeState(ctx, L, CancelState());
    // With Cancel as the last entry, transitionTo returns at once from then on, so no later
    // success can start another state.
    L.running.push_back(CancelState());
    return;
  }
  resumeStates(ctx, L);
  std::optional<dm::ZORState> f;
  if (!L.running.empty()) f = L.running.back();
  auto got = transitionTo(ctx, L, f ? &*f : nullptr, d);
  L.running.insert(L.running.end(), got.begin(), got.end());
}

// Starts what is needed to get from one state to another, as far as finished work allows. The
// returned states, started or already taken, are appended to running by the callers.
std::vector<dm::ZORState> DefaultExecutor::transitionTo(const Context& ctx, Loop& L, const dm::ZORState* from,
                                                        const dm::ZORState& to) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Transition from {} to {}",
            logger::Truncated(from ? from->Name : std::string("<nil>")), logger::Truncated(to.Name));
  std::vector<dm::ZORState> out;
  if (from && *from == CancelState()) return out;
  dm::UpgradeContext c = store_->Get();
  std::optional<dm::ZORState> ref;
  if (from) ref = *from;
  for (const auto& cand : dm::RequiredStates(from, to)) {
    if (cand.Order == 0) continue;
    if (taken(L, c, cand)) {
      log.Infof("The state {} is already executed", logger::Truncated(cand.Name));
      out.push_back(cand);
      continue;
    }
    // Suppose B may start at once and C needs its predecessor finished. B is started and becomes
    // ref, C then finds B not yet succeeded, and the walk stops. B's success event later calls
    // transitionTo again from B, and C starts.
    if (cand.RequiresPreviousFinished && (!ref || taskStatus(L, c, *ref) != progress::kSucceeded)) {
      log.Infof("Exit since {} requires {} to finish",
                logger::Truncated(cand.Name), logger::Truncated(ref ? ref->Name : std::string("<nil>")));
      break;
    }
    log.Infof("Execute state: {}", logger::Truncated(cand.Name));
    executeState(ctx, L, cand);
    out.push_back(cand);
    ref = cand;
  }
  return out;
}

// Runs on each request other than Cancel. Only states marked ResumeRequested are started again,
// and they stay at their place in running.
void DefaultExecutor::resumeStates(const Context& ctx, Loop& L) {
  dm::UpgradeContext c = store_->Get();
  for (const auto& s : L.running) {
    if (!c.Status(s).ResumeRequested) continue;
    logger::WithCtxOpID(ctx).Infof("Re-execute state: {}", logger::Truncated(s.Name));
    executeState(ctx, L, s);
  }
}

void DefaultExecutor::executeState(const Context& ctx, Loop& L, const dm::ZORState& state) {
  auto it = stateRunners_.find(state.Name);
  // The runner must match by name and by state. Without a match nothing is started, and the caller
  // learns of it only through the log.
  if (it == stateRunners_.end() || !(it->second->GetState() == state)) {
    logger::WithCtxOpID(ctx).Errorf("No execution for state {}", logger::Truncated(state.Name));
    return;
  }
  dm::UpgradeContext c = store_->Get();
  // A child of the loop's context: ending the loop ends this state too, while this cancel function
  // ends only this one.
  auto [sctx, cancel] = WithCancel(ctx);
  // Set when the state is stopped while the loop runs on (a cancel, another
  // state's failure): only then is its end not the service's own stop.
  auto stoppedAlone = std::make_shared<std::atomic<bool>>(false);
  L.cancelFunctions[state.Name] = [cancel = cancel, stoppedAlone, ctx] {
    if (!ctx.Done()) stoppedAlone->store(true);
    cancel();
  };
  // An outcome left from an earlier run would hide the new run's status, because taskStatus looks
  // here first.
  L.knownEnds.erase(state.Name);
  Status rec = c.Status(state);
  std::shared_ptr<UpgradeContextProvider> store = store_;
  // The callback holds its own reference to the store, and the reporter begins from the state's
  // recorded status.
  auto reporter = progress::NewReporter(
      [store](const Context& rctx, const Status& s) { return store->UpdateStatus(rctx, s); }, rec);
  (void)reporter->Start(WithoutCancel(sctx));
  // Counted before the thread starts, so a stop that follows at once already waits for this state.
  // stateTask takes the count back.
  statesWaitGroup_.Add(state.Name);
  if (state.Order == InitializeState().Order) {
    // The upgrade's parent span.
    if (auto span = tracing::CreateSpan(ctx, nullptr, "Migration-Upgrade")) {
      span->SetTag("debug", true);
      span->Finish();
    }
  }
  // The ended flag is set as the very last act of a thread, so these joins do not hold up the
  // loop.
  std::erase_if(L.tasks, [](Loop::Task& t) {
    if (!t.ended->load()) return false;
    t.thread.join();
    return true;
  });
  // Shared by the thread and its list entry, because the entry may move when the vector grows.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  L.tasks.push_back({std::thread([this, sctx = sctx, ctx, stoppedAlone, e = it->second, reporter, ended] {
                       stateTask(sctx, ctx, stoppedAlone, e, reporter);
                       ended->store(true);
                     }),
                     ended});
}

// Runs on the state's own thread. It uses the store, the environment, the tracker and unstored_,
// but must not touch the Loop data, which belongs to the loop thread.
void DefaultExecutor::stateTask(Context sctx, Context loopCtx, std::shared_ptr<const std::atomic<bool>> stoppedAlone,
                                std::shared_ptr<StateExecution> e, std::shared_ptr<progress::Reporter> r) {
  auto log = logger::WithCtxOpID(sctx);
  dm::ZORState state = e->GetState();
  log.Infof("Running {} state", logger::Truncated(state.Name));
  auto span = tracing::CreateSpan(sctx, nullptr, state.Name);
  if (span) span->SetTag("debug", true);
  // Three results are possible: an error means failure, a value with content means a pause whose
  // content goes to Pause, and an empty value means success.
  auto res = e->Execute(sctx, r);
  // The outcome is stored even when the state's context has ended.
  Context rctx = WithoutCancel(sctx);
  zelc::Status stored = Ok();
  std::string outcome;
  if (!res) {
    Error err = res.error();
    log.Errorf("Got failure while working on {} state: {}",
               logger::Truncated(state.Name), logger::TruncatedError(err.Text()));
    // Any error that arrives after the state's context has ended is taken as the result of the
    // stop, whatever its text. IsServiceStopError recognises the replacement by its message id.
    if (err.Is(ErrCanceled) || err.Is(ErrDeadlineExceeded) || sctx.Done()) {
      log.Infof("Process was stopped, replacing error with generic stopper error.");
      err = kStopped.Err();
    }
    // The loop's context ends only with the service: its stop (at the
    // source's retirement, a restart) is no failure of the upgrade.
    if (sctx.Done() && loopCtx.Done() && !stoppedAlone->load()) {
      log.Infof("State {} stopped as the service stops", state.Name);
    }
    // Only errors with a standard record are reported as they are; the original text of another
    // error survives only in the log.
    if (!IsStandardError(err)) {
      log.Warnf("The execution returned none Quarn error: {}. Changing it with internal error",
                logger::TruncatedError(err.Text()));
      err = kUndetected.Err();
    }
    stored = r->Failure(rctx, err);
    outcome = progress::kFailed;
    // The context is read after the failure was reported, so the span works from the store's
    // latest record.
    if (span) MarkFailedSpan(*span, err, store_->Get());
  } else if (res->has_value()) {
    log.Infof("State {} has been paused", logger::Truncated(state.Name));
    stored = r->Pause(rctx, **res);
    outcome = progress::kBlocked;
  } else {
    stored = r->Success(rctx);
    outcome = progress::kSucceeded;
  }
  if (!stored) {
    log.Errorf("The outcome of state {} could not be stored: {}",
               logger::Truncated(state.Name), logger::TruncatedError(stored.error().Text()));
    {
      std::lock_guard l(unstoredMu_);
      // Added before the signal is sent, so the loop finds the entry when it wakes.
      unstored_.push_back({state, outcome});
    }
    // A failed TrySend needs no handling: a signal is then already waiting, and the drain it
    // causes covers this entry too.
    unstoredSignal_.TrySend(0);
  }
  if (span) span->Finish();
  // Only a genuine failure in the "source" pool collects a bundle, not a stop. It runs before the
  // state is marked done, so a stop waits for it, and sctx lets that stop cut it short.
  if (outcome == progress::kFailed && !sctx.Done() && env_.CurrentPool && env_.CurrentPool() == "source" &&
      env_.SupportBundle) {
    env_.SupportBundle(sctx);
  }
  // The last use of the tracker, after the outcome was reported. Whoever Wait releases can
  // therefore rely on the report having been attempted.
  statesWaitGroup_.Done(state.Name);
}

// With partial set, the Cancel state is neither canceled nor waited for. Otherwise everything is
// stopped, as at the end of the loop.
void DefaultExecutor::stopRunningStates(Loop& L, bool partial) {
  auto log = logger::Process();
  log.Infof("Checking which states needs to be stopped.");
  for (auto& [name, cancel] : L.cancelFunctions) {
    if (partial && name == CancelState().Name) continue;
    // Read anew for each entry, because states can finish while this loop runs.
    dm::UpgradeContext c = store_->Get();
    const dm::ZORState* st = dm::FindState(name);
    std::string ts = st ? taskStatus(L, c, *st) : std::string();
    if (ts == progress::kSucceeded || ts == progress::kFailed) {
      log.Infof("State is already completed, nothing to stop: {}", logger::Truncated(name));
      continue;
    }
    log.Infof("Stopping state: {}", logger::Truncated(name));
    cancel();
  }
  // The loop handles no events during this wait, so a state that is slow to heed its context also
  // delays later requests.
  log.Infof("Waiting for the running states to stop.");
  // A partial stop leaves the Cancel state running and waits for the others.
  statesWaitGroup_.Wait(partial ? CancelState().Name : std::string());
  log.Infof("Running states are stopped.");
}

}  // namespace

// Looks at the first message only and accepts either of two ids, stopped or suspended. An error
// without a structured record or without messages counts as an ordinary one.
bool IsServiceStopError(const Error& err) {
  const auto* p = err.Payload<quarn::bindings::StructurePayload>();
  const auto* f = p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
  if (!f || f->Messages.empty()) return false;
  const std::string& id = f->Messages.front().Id;
  return id == kStoppedMessageID || id == kSuspendedMessageID;
}

ExecutorEnv DefaultExecutorEnv() {
  ExecutorEnv env;
  env.RefreshConfig = [](const Context& ctx) { return serviceconfig::RefreshConfig(ctx); };
  env.CurrentVersion = [] { return serviceconfig::CurrentZelcVersion(); };
  env.AutoCancelDisabled = [] { return serviceconfig::Get().Upgrade.DisableAutoCancellation; };
  // The engine is looked up at each call, not captured, since it may be registered later. With
  // none, the pool is empty and stateTask collects no support bundle.
  env.CurrentPool = [] {
    auto e = GetUpgradeEngine();
    return e ? e->Pool() : std::string();
  };
  env.SupportBundle = [](const Context& ctx) {
    // The result is dropped, so a failed collection does not alter the outcome already reported
    // for the state.
    if (auto e = GetUpgradeEngine()) (void)e->Execute(ctx, "ZorSupportBundle");
  };
  return env;
}

// Checks the handlers before any thread starts; on success the executor is handed out with its
// loop already running.
Result<std::shared_ptr<Executor>> NewDefaultExecutor(const Context& ctx, std::shared_ptr<UpgradeContextProvider> store,
                                                     std::vector<std::shared_ptr<StateExecution>> executions,
                                                     ExecutorEnv env) {
  std::map<std::string, std::shared_ptr<StateExecution>> runners;
  for (auto& e : executions) {
    if (!e) return Fail("cannot initialize executor: missing state handler");
    std::string name = e->GetState().Name;
    // Names must be unique because the loop finds a handler by state name. emplace leaves an
    // existing entry alone, and its false result reveals the duplicate.
    if (!runners.emplace(name, e).second) return Fail("cannot initialize executor duplicate state handlers");
  }
  auto ex = std::make_shared<DefaultExecutor>(std::move(store), std::move(runners), std::move(env));
  ex->Start(ctx);
  return std::shared_ptr<Executor>(ex);
}

}  // namespace zelc::upgrade::zor
