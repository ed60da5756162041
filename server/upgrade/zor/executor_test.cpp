/*
 * Drives the default executor with scripted states over an in-memory store and checks what starts,
 * what is recorded and what is logged. Each state's run blocks in a shared script until the test
 * releases an outcome for it or its context ends, so a test decides the order of events and waits
 * for their effects instead of sleeping. The fixture saves an upgrade first, builds the executor
 * over it and then sends requests. The script must outlive the executor's tasks, so the executor
 * is shut down before the script is replaced or destroyed.
 */
#include "server/upgrade/zor/executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"
#include "server/tracing/tracing.h"
#include "server/util/file/file.h"
#include "tests/testutil/testutil.h"

namespace zelc::upgrade::zor {
namespace {

namespace dm = datamodels;
using dataproviders::UpgradeContextProvider;
using progress::Status;
using std::chrono::seconds;

constexpr auto kPatience = seconds(60);  // a bound on waits for events, never reached when all is well
// Both the version stored with a new upgrade and the one the service reports, so requests pass the
// version check unless a case stores another, such as 9.0.0.
constexpr const char* kVersion = "9.0.1";
// Spelled out instead of taken from kStoppedMessageID, so a change of the ID in the header fails
// these tests.
constexpr const char* kStopped = "korvane.deployment.migration_upgrade.operation_stopped";
// The ID expected where the cause is not a standard error: a state failing with plain text, or a
// recorded version that cannot be read.
constexpr const char* kGeneral = "com.tarvik.korvane.zelc.undetected.product.general.error";

// What a held execution does when released.
struct Outcome {
  enum Kind { Succeed, Pause, FailPlain, FailCanceled };
  // Not explicit, so that the case tables can write {Outcome::FailPlain} and Release can default
  // to {}, which means success.
  Outcome(Kind k = Succeed, std::string b = "") : kind(k), breakpoint(std::move(b)) {}
  Kind kind;
  std::string breakpoint;
};

// One scripted execution per state: each run waits until the test releases
// it (or its context ends) and then does what it was told.
class Script {
 public:
  // Holds a plain pointer to its script and owns nothing of it. An executor still running such an
  // execution while the script is replaced would read freed memory.
  class Execution : public StateExecution {
   public:
    Execution(Script* s, dm::ZORState st) : script_(s), state_(std::move(st)) {}
    // The reporter is ignored: a scripted run reports no progress of its own, so the records the
    // tests see come from the executor or from the test itself.
    Result<std::optional<StatusBreakPointEnum>> Execute(const Context& ctx, std::shared_ptr<progress::Reporter>) override {
      return script_->run(ctx, state_.Name);
    }
    dm::ZORState GetState() override { return state_; }

   private:
    Script* script_;
    dm::ZORState state_;
  };

  // Makes new objects on each call, but all of them count into this one script. An executor
  // rebuilt on the same script therefore continues the start counts of the one before.
  std::vector<std::shared_ptr<StateExecution>> Executions() {
    std::vector<std::shared_ptr<StateExecution>> out;
    for (const auto& [name, st] : dm::States()) out.push_back(std::make_shared<Execution>(this, st));
    return out;
  }

  // Queues one outcome for one run. It may come before the run starts: the outcome then waits, and
  // the next run of that state takes it without blocking.
  void Release(const std::string& name, Outcome o = {}) {
    std::lock_guard l(mu_);
    released_[name].push_back(o);
    cv_.notify_all();
  }
  // Waits until the state has been started n times in all.
  bool WaitStarts(const std::string& name, int n) {
    std::unique_lock l(mu_);
    // Counts starts over the script's whole life, ended runs included, so a run that began and
    // finished before this call still satisfies it.
    return cv_.wait_for(l, kPatience, [&] { return starts_[name] >= n; });
  }
  int Starts(const std::string& name) {
    std::lock_guard l(mu_);
    return starts_[name];
  }
  // The states running now, in name order.
  std::vector<std::string> Running() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    // Entries stay in the map with a count of 0 after a run ends, hence the filter.
    for (auto& [n, c] : running_) {
      if (c > 0) out.push_back(n);
    }
    return out;
  }
  // Waits for exactly this set: one state more or fewer keeps it waiting, and an empty list waits
  // until nothing runs. A run leaves the set before Execute returns, so its outcome may not be
  // recorded yet; tests that need the record wait for it separately.
  bool WaitRunning(std::vector<std::string> want) {
    // The running states are gathered in the map's name order, so the wanted names must be sorted
    // for the comparison to hold.
    std::sort(want.begin(), want.end());
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kPatience, [&] {
      std::vector<std::string> got;
      for (auto& [n, c] : running_) {
        if (c > 0) got.push_back(n);
      }
      return got == want;
    });
  }

 private:
  Result<std::optional<StatusBreakPointEnum>> run(const Context& ctx, const std::string& name) {
    std::unique_lock l(mu_);
    ++starts_[name];
    ++running_[name];
    cv_.notify_all();
    // The lock is given up while waiting, so runs of several states can be held here at once. The
    // wait also ends with the context; which of the two happened is read from the queue below.
    ctx.Wait(cv_, l, [&] { return !released_[name].empty(); });
    --running_[name];
    cv_.notify_all();
    // No outcome queued means the context ended the wait, so its error is set. If a release and
    // the end of the context coincide, the release wins.
    if (released_[name].empty()) return Fail(*ctx.Err());
    Outcome o = released_[name].front();
    // Each outcome serves one run. A paused state that is started again blocks here until the test
    // releases it a second time.
    released_[name].erase(released_[name].begin());
    switch (o.kind) {
      case Outcome::Pause:
        return std::optional<StatusBreakPointEnum>(o.breakpoint);
      case Outcome::FailPlain:
        return Fail("disk on fire");
      case Outcome::FailCanceled:
        // A cancellation error although the run's own context is still live, to tell the kind of
        // error apart from a real stop.
        return Fail(Error(ErrCanceled));
      case Outcome::Succeed:
        break;
    }
    // A result without error and without breakpoint is how an execution says it succeeded.
    return std::optional<StatusBreakPointEnum>();
  }

  std::mutex mu_;
  // Shared by runs waiting for a release and tests waiting for starts or ends, so each change must
  // notify all waiters, not just one.
  std::condition_variable_any cv_;
  std::map<std::string, int> starts_, running_;
  // Outcomes per state, taken in the order they were released.
  std::map<std::string, std::vector<Outcome>> released_;
};

// The real store, with a switch that makes one state's outcome reports fail.
class FlakyStore : public UpgradeContextProvider {
 public:
  explicit FlakyStore(std::shared_ptr<UpgradeContextProvider> s) : s_(std::move(s)) {}
  // Set by the test while the executor's tasks may be reading it, hence atomic.
  std::atomic<bool> failSuccessOfPrecheck{false};

  dm::UpgradeContext Get() override { return s_->Get(); }
  zelc::Status Reload(const Context& c) override { return s_->Reload(c); }
  zelc::Status Save(const Context& c, dm::UpgradeContext u) override { return s_->Save(c, std::move(u)); }
  zelc::Status SetStatus(const Context& c, const Status& s) override { return s_->SetStatus(c, s); }
  zelc::Status UpdateStatus(const Context& c, const Status& s) override {
    // Only the record with progress 100 is refused, and it does not reach the real store. Earlier
    // progress of Precheck, other states and records written through SetStatus pass through.
    if (failSuccessOfPrecheck && s.Key == "Precheck" && s.Progress == 100) return Fail("disk full");
    return s_->UpdateStatus(c, s);
  }
  dataproviders::StatusQueue Subscribe(dataproviders::SubscriptionFilter f) override { return s_->Subscribe(f); }
  void Unsubscribe(const dataproviders::StatusQueue& q) override { s_->Unsubscribe(q); }
  dataproviders::SignalQueue SubscribeSwitchoverBehaviorChanges() override {
    return s_->SubscribeSwitchoverBehaviorChanges();
  }
  void UnsubscribeSwitchoverBehaviorChanges(const dataproviders::SignalQueue& q) override {
    s_->UnsubscribeSwitchoverBehaviorChanges(q);
  }
  zelc::Status UpdateApplySpec(const Context& c, const dm::ApplySpec& a) override { return s_->UpdateApplySpec(c, a); }
  zelc::Status UpdateDesiredState(const Context& c, const dm::ZORState& st) override {
    return s_->UpdateDesiredState(c, st);
  }
  zelc::Status UpdateNotifications(const Context& c, std::optional<dm::Notifications> n) override {
    return s_->UpdateNotifications(c, std::move(n));
  }
  void UpdateRemainingDbData(const Context& c, std::int64_t v) override { s_->UpdateRemainingDbData(c, v); }
  void UpdateRemainingFileData(const Context& c, std::int64_t v) override { s_->UpdateRemainingFileData(c, v); }
  void UpdateServicesPrestarted(const Context& c, bool v) override { s_->UpdateServicesPrestarted(c, v); }
  zelc::Status UpdateTargetDeployment(const Context& c, const dm::TargetDeployment& t) override {
    return s_->UpdateTargetDeployment(c, t);
  }
  zelc::Status UpdateUpgradeParameters(const Context& c, const dm::UpgradeParameters& p) override {
    return s_->UpdateUpgradeParameters(c, p);
  }
  zelc::Status UpdateWaitingForCADRIXUpgrade(const Context& c, bool w) override {
    return s_->UpdateWaitingForCADRIXUpgrade(c, w);
  }

 private:
  std::shared_ptr<UpgradeContextProvider> s_;
};

// The message IDs of a standard error.
std::vector<std::string> Ids(const std::optional<Error>& e) {
  // No error gives an empty list. An error of another kind gives a single marker holding its text,
  // so a failed comparison prints what really came.
  std::vector<std::string> out;
  if (!e) return out;
  const auto* p = e->Payload<quarn::bindings::StructurePayload>();
  // The payload may hold some other record, so the cast can yield null even when there is a
  // payload.
  const auto* f = p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
  if (!f) return {"<not standard: " + e->Text() + ">"};
  for (const auto& m : f->Messages) out.push_back(m.Id);
  return out;
}
std::string FirstId(const std::optional<Error>& e) {
  auto ids = Ids(e);
  return ids.empty() ? std::string("<none>") : ids.front();
}
// The arguments of the message at index which. Positional ones are preferred; without them the
// values of the named parameters are taken, with an empty text for a value that is not a string. A
// missing message gives an empty list.
std::vector<std::string> Args(const Error& e, std::size_t which) {
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  const auto* f = p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
  if (!f || f->Messages.size() <= which) return {};
  const auto& m = f->Messages[which];
  if (!m.Args.empty()) return m.Args;
  std::vector<std::string> out;
  if (m.Params) {
    for (const auto& [_, v] : *m.Params) out.push_back(v.S.value_or(""));
  }
  return out;
}

// The texts of the messages that take arguments.
localization::testing::Bundles Texts() {
  auto b = localization::testing::FourLocales();
  // Appended to the English bundle, so each text must end its own line or the next key would run
  // into it.
  b["en"] +=
      "korvane.deployment.migration_upgrade.desired_state_change_error = Cannot go from {0} to {1}.\n"
      "korvane.deployment.migration_upgrade.desired_state_change_resolution = Ask for {0} or later, not {1}.\n"
      "korvane.deployment.migration_upgrade.zelc_not_upgraded.resolution = Upgrade the service to {0}.\n";
  return b;
}

// Log lines are written from several tasks at once: dropped, under no lock.
class Quiet : public pkg::logger::Output {
 public:
  void Write(const pkg::logger::Entry&) override {}
};
struct QuietLogs {
  // A fixture member does this in its constructor, so the sink is in place before SetUp and the
  // first executor.
  QuietLogs() { logger::SetProcessLoggerForTest(logger::Logger(std::make_shared<Quiet>())); }
};

const dm::ZORState& S(std::string_view name) { return dm::StateByName(name); }

// A record of a state that has ended: progress 100 for success, or progress 10 with an error for a
// failure. A test that needs a paused state takes the successful form and lowers the progress and
// sets a breakpoint.
Status Done(std::string key, bool failed = false) {
  Status s;
  s.Key = std::move(key);
  s.StartTime = std::chrono::system_clock::now();
  s.LastUpdate = *s.StartTime;
  s.Progress = failed ? 10 : 100;
  if (failed) s.FailureError = Error("earlier failure");
  return s;
}

class ExecutorTest : public ::testing::Test {
 public:
  // Table tests call this again for each case to get an empty store and a default env. It leaves
  // the script, the context and the counters alone, so cases that depend on those reset them
  // themselves.
  void SetUp() override {
    // One object under two pointers: flaky to reach the switch, store to use it as the executor
    // does.
    flaky = std::make_shared<FlakyStore>(
        dataproviders::NewUpgradeContextProvider(dataproviders::NewInMemoryUpgradeContextProvider()));
    store = flaky;
    env.RefreshConfig = [](const Context&) { return Ok(); };
    // Reads the member at each call, so a later change of it also reaches an executor that is
    // already built.
    env.CurrentVersion = [this] { return version; };
    env.AutoCancelDisabled = [this] { return autoCancelDisabled.load(); };
    // The support bundle belongs to failures on the source, so the tests play the source appliance
    // to have it counted.
    env.CurrentPool = [] { return std::string("source"); };
    env.SupportBundle = [this](const Context&) { ++supportBundles; };
  }
  void TearDown() override {
    // Ends the state tasks while the script they point to still exists. Tests that have already
    // let go of their executor leave ex null.
    if (ex) ex->Shutdown(ctx);
  }

  // Stores a fresh upgrade, optionally with records, and builds the executor.
  void Begin(bool autoCancel = false, std::vector<Status> records = {}) {
    dm::UpgradeParameters p;
    // Without auto-cancel the policy stays unset altogether, rather than being present and false.
    if (autoCancel) {
      p.CancellationPolicy.emplace();
      p.CancellationPolicy->AutoCancel = true;
    }
    ASSERT_TRUE(store->Save(ctx, dm::NewUpgradeContext("uuid-1", p, kVersion)));
    // The records belong to the upgrade saved above, so they come after it, and the executor is
    // built last so that it starts over the complete set.
    for (auto& r : records) ASSERT_TRUE(store->SetStatus(ctx, r));
    Build();
  }
  void Build() {
    // The env is passed by value, so replacing one of its functions or its timeout has an effect
    // only before this call.
    auto made = NewDefaultExecutor(ctx, store, script->Executions(), env);
    ASSERT_TRUE(made) << made.error().Text();
    ex = *made;
  }
  // Initialize, released as soon as it runs.
  void Initialized() {
    // Initialize blocks until the state has ended, and the state ends only when released, so the
    // call needs a thread of its own.
    auto f = std::async(std::launch::async, [&] { return ex->Initialize(ctx); });
    // If this fails and the method returns early, the future's destructor still waits for
    // Initialize, which its own timeout bounds.
    ASSERT_TRUE(script->WaitStarts("Initialize", 1));
    script->Release("Initialize");
    auto s = f.get();
    ASSERT_TRUE(s) << s.error().Text();
  }
  // Drives the upgrade until Expand has succeeded and the three states after
  // it run.
  void UpToPreparation(const dm::ZORState& desired) {
    Initialized();
    ASSERT_TRUE(ex->Transition(ctx, desired));
    for (const char* n : {"Precheck", "OvaDownload", "Stage", "Expand"}) {
      // The exact match shows that each of these four runs alone: a successor started too early
      // would keep the wait from being met.
      ASSERT_TRUE(script->WaitRunning({n})) << n;
      script->Release(n);
    }
    ASSERT_TRUE(script->WaitRunning({"FileReplicate", "Prepare", "ScheduleWait"}));
  }
  // Polls every 2 ms for things the script's condition variable does not announce, such as store
  // records and counters. The predicate runs on the calling thread and must do its own locking.
  static bool Eventually(const std::function<bool()>& pred) {
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  // Needed after a release because the script sees a run end before the executor has stored its
  // outcome.
  bool WaitRecord(const std::string& key, std::string_view taskStatus) {
    return Eventually([&] { return store->Get().Status(key).TaskStatus() == taskStatus; });
  }

  localization::testing::Localized loc{Texts()};
  QuietLogs quiet;
  Context ctx;
  std::shared_ptr<FlakyStore> flaky;
  std::shared_ptr<UpgradeContextProvider> store;
  // Declared before ex and so destroyed after it, which keeps the executions' pointer valid until
  // the executor is gone.
  std::unique_ptr<Script> script = std::make_unique<Script>();
  ExecutorEnv env;
  std::string version = kVersion;
  std::atomic<bool> autoCancelDisabled{false};
  std::atomic<int> supportBundles{0};
  std::shared_ptr<Executor> ex;
};

TEST_F(ExecutorTest, StatesRunInOrderAndSideBySideWhereAllowed) {
  Begin();
  Initialized();
  // A new upgrade desires no more than Initialize, so its success alone starts nothing.
  EXPECT_EQ(script->Starts("Precheck"), 0);

  ASSERT_TRUE(ex->Transition(ctx, S("Switchover")));
  ASSERT_TRUE(script->WaitRunning({"Precheck"}));
  EXPECT_EQ(store->Get().DesiredState, S("Switchover"));
  for (const char* n : {"Precheck", "OvaDownload", "Stage", "Expand"}) {
    ASSERT_TRUE(script->WaitRunning({n})) << n;
    script->Release(n);
  }
  ASSERT_TRUE(script->WaitRunning({"FileReplicate", "Prepare", "ScheduleWait"}));
  script->Release("FileReplicate");
  script->Release("Prepare");
  ASSERT_TRUE(script->WaitRunning({"ScheduleWait"}));
  ASSERT_TRUE(WaitRecord("Prepare", progress::kSucceeded));
  // Two of the three parallel states have been released and Prepare's success is on record, yet
  // Switchover still waits for ScheduleWait.
  EXPECT_EQ(script->Starts("Switchover"), 0);
  script->Release("ScheduleWait");
  ASSERT_TRUE(script->WaitRunning({"Switchover"}));
  // The desired state reached: nothing after it starts.
  script->Release("Switchover");
  ASSERT_TRUE(WaitRecord("Switchover", progress::kSucceeded));
  // Once this returns no task is left to start anything, which makes the zero below final rather
  // than merely early.
  ex->Shutdown(ctx);
  EXPECT_EQ(script->Starts("WaitForSourceShutdown"), 0);
  for (const char* n : {"Initialize", "Precheck", "Expand", "ScheduleWait"}) EXPECT_EQ(script->Starts(n), 1) << n;
}

TEST_F(ExecutorTest, CancelStopsRunningStatesThenRunsCancel) {
  Begin();
  UpToPreparation(S("Switchover"));
  ASSERT_TRUE(ex->Transition(ctx, S("Cancel")));
  // The set holds Cancel alone, so the three stopped runs have already ended.
  ASSERT_TRUE(script->WaitRunning({"Cancel"}));
  // Every stopped state had reported before Cancel started.
  auto c = store->Get();
  for (const char* n : {"FileReplicate", "Prepare", "ScheduleWait"}) {
    EXPECT_EQ(c.Status(n).TaskStatus(), progress::kFailed) << n;
    EXPECT_EQ(Ids(c.Status(n).FailureError),
              (std::vector<std::string>{kStopped, std::string(kStopped) + ".resolution"}))
        << n;
  }
  // A stopped state is not a failure of the source: no support bundle.
  EXPECT_EQ(supportBundles.load(), 0);
  script->Release("Cancel");
  ASSERT_TRUE(WaitRecord("Cancel", progress::kSucceeded));
  ex->Shutdown(ctx);
  EXPECT_EQ(script->Starts("Switchover"), 0);
  EXPECT_EQ(script->Starts("FileReplicate"), 1);
}

// Once Cancel runs, no other state starts: a success reported after it
// (Cancel's own, past a desired state reached before it) leads nowhere.
TEST_F(ExecutorTest, NoStateStartsOnceCancelRuns) {
  Begin();
  Initialized();
  ASSERT_TRUE(ex->Transition(ctx, S("Precheck")));
  ASSERT_TRUE(script->WaitRunning({"Precheck"}));
  script->Release("Precheck");
  // Asks the executor and not the script, as the script drops a run before its task has ended.
  ASSERT_TRUE(Eventually([&] { return ex->RunningStates().empty(); }));
  ASSERT_TRUE(ex->Transition(ctx, S("Cancel")));
  ASSERT_TRUE(script->WaitRunning({"Cancel"}));
  script->Release("Cancel");
  // A state's task ends after its outcome is queued for the loop, and the
  // loop takes what is queued before it stops.
  ASSERT_TRUE(Eventually([&] {
    auto r = ex->RunningStates();
    // Looks for Cancel alone instead of an empty list: a state started by mistake would be held by
    // the script and block the wait, while this way the counts below name it.
    return std::find(r.begin(), r.end(), "Cancel") == r.end();
  }));
  ex->Shutdown(ctx);
  EXPECT_EQ(store->Get().Status("Cancel").TaskStatus(), progress::kSucceeded);
  for (const auto& [name, _] : dm::States()) {
    const bool ran = name == "Initialize" || name == "Precheck" || name == "Cancel";
    EXPECT_EQ(script->Starts(name), ran ? 1 : 0) << name;
  }
}

TEST_F(ExecutorTest, PausedStateReRunsOnTheNextRequest) {
  Begin();
  Initialized();
  ASSERT_TRUE(ex->Transition(ctx, S("Stage")));
  ASSERT_TRUE(script->WaitRunning({"Precheck"}));
  script->Release("Precheck", {Outcome::Pause, "BEFORE_SWITCHOVER"});
  ASSERT_TRUE(WaitRecord("Precheck", progress::kBlocked));
  EXPECT_EQ(store->Get().Status("Precheck").PausedAt, "BEFORE_SWITCHOVER");
  EXPECT_EQ(script->Starts("OvaDownload"), 0);

  // The same desired state again resumes it.
  ASSERT_TRUE(ex->Transition(ctx, S("Stage")));
  // Two starts in all: the resumed state is executed anew, not continued inside its first run.
  ASSERT_TRUE(script->WaitStarts("Precheck", 2));
  // The request to resume is used up by the time the second run starts, so it cannot resume a
  // later pause by itself.
  EXPECT_FALSE(store->Get().Status("Precheck").ResumeRequested);
  script->Release("Precheck");
  ASSERT_TRUE(script->WaitRunning({"OvaDownload"}));
}

TEST_F(ExecutorTest, TransitionRefusals) {
  struct Case {
    const char* name;
    // Fills the store of the fixture it is given, before the executor is built over it.
    std::function<void(ExecutorTest&)> setup;
    const char* request;
    std::optional<std::string> error;  // message ID, none: accepted
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"no upgrade", [](ExecutorTest&) {}, "Precheck", "korvane.deployment.migration_upgrade.no_upgrade_error", {}},
      {"canceled upgrade",
       [](ExecutorTest& t) {
         auto c = dm::NewUpgradeContext("uuid-1", {}, kVersion);
         // A canceled upgrade is still in the store but is refused with the same error as having
         // none.
         c.StatusState = "CANCELED";
         ASSERT_TRUE(t.store->Save(t.ctx, c));
       },
       "Precheck", "korvane.deployment.migration_upgrade.no_upgrade_error", {}},
      {"earlier state, switchover phase desired",
       [](ExecutorTest& t) {
         ASSERT_TRUE(t.store->Save(t.ctx, dm::NewUpgradeContext("uuid-1", {}, kVersion)));
         // The message names the states by their outward status: with Contract desired and Stage
         // requested, the arguments are UPGRADED and STAGED.
         ASSERT_TRUE(t.store->UpdateDesiredState(t.ctx, S("Contract")));
       },
       "Stage", "korvane.deployment.migration_upgrade.desired_state_change_error", {"UPGRADED", "STAGED"}},
      {"another service version",
       [](ExecutorTest& t) {
         ASSERT_TRUE(t.store->Save(t.ctx, dm::NewUpgradeContext("uuid-1", {}, "9.0.0")));
       },
       "Precheck", "korvane.deployment.migration_upgrade.zelc_not_upgraded.error", {}},
      {"another service version, cancel",
       [](ExecutorTest& t) {
         // Cancel is let through where the case above refuses Precheck, so an upgrade begun by
         // another version can still be ended.
         ASSERT_TRUE(t.store->Save(t.ctx, dm::NewUpgradeContext("uuid-1", {}, "9.0.0")));
       },
       "Cancel", std::nullopt, {}},
      {"unreadable recorded version",
       [](ExecutorTest& t) {
         // The exception for Cancel covers a different version, not one that cannot be parsed.
         ASSERT_TRUE(t.store->Save(t.ctx, dm::NewUpgradeContext("uuid-1", {}, "not a version")));
       },
       "Cancel", kGeneral, {}},
      {"the desired state itself",
       [](ExecutorTest& t) {
         // The new upgrade already desires Initialize, and asking for it again is accepted.
         ASSERT_TRUE(t.store->Save(t.ctx, dm::NewUpgradeContext("uuid-1", {}, kVersion)));
       },
       "Initialize", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.setup(*this);
    Build();
    auto s = ex->Transition(ctx, S(c.request));
    if (c.error) {
      ASSERT_FALSE(s);
      EXPECT_EQ(FirstId(s.error()), *c.error);
      if (!c.args.empty()) {
        EXPECT_EQ(Args(s.error(), 0), c.args);
      }
    } else {
      EXPECT_TRUE(s) << s.error().Text();
    }
    // Accepted requests may have started a state that the script holds. This ends it before the
    // next case replaces the store.
    ex->Shutdown(ctx);
    ex.reset();
  }
}

TEST_F(ExecutorTest, AlreadySucceededStateChangesNothing) {
  Begin(false, {Done("Initialize"), Done("Precheck")});
  ASSERT_TRUE(ex->Transition(ctx, S("Precheck")));
  // The request is accepted but not stored: with Precheck already done, the desired state stays at
  // Initialize.
  EXPECT_EQ(store->Get().DesiredState, S("Initialize"));
  ex->Shutdown(ctx);
  EXPECT_EQ(script->Starts("Precheck"), 0);
}

// What a failure during preparation does, by cancellation policy.
TEST_F(ExecutorTest, FailureStopsOthersOrCancels) {
  struct Case {
    const char* name;
    // The first is the upgrade's own policy, the second the service-wide switch that overrules it.
    bool autoCancel, disabled;
    Outcome failure;
    std::vector<std::string> runningAfter;
    std::string recordedId;
    int bundles;
  };
  const std::vector<Case> cases = {
      {"no auto-cancel: the others are stopped", false, false, {Outcome::FailPlain}, {}, kGeneral, 1},
      {"auto-cancel: Cancel starts", true, false, {Outcome::FailPlain}, {"Cancel"}, kGeneral, 1},
      {"auto-cancel switched off: the others go on", true, true, {Outcome::FailPlain},
       {"FileReplicate", "ScheduleWait"}, kGeneral, 1},
      {"a cancellation error with a live context", false, false, {Outcome::FailCanceled}, {}, kStopped, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    autoCancelDisabled = c.disabled;
    supportBundles = 0;
    // A fresh script is needed because start counts carry over: with the old one, the wait for the
    // first start of Initialize would pass at once in later cases.
    script = std::make_unique<Script>();
    Begin(c.autoCancel);
    UpToPreparation(S("Switchover"));
    script->Release("Prepare", c.failure);
    ASSERT_TRUE(script->WaitRunning(c.runningAfter));
    ASSERT_TRUE(WaitRecord("Prepare", progress::kFailed));
    // A plain error is recorded under the general ID, a cancellation error under the stop ID, even
    // though nothing stopped the state. Both count as failures and bring a support bundle.
    EXPECT_EQ(FirstId(store->Get().Status("Prepare").FailureError), c.recordedId);
    if (c.runningAfter.empty()) {
      ASSERT_TRUE(WaitRecord("ScheduleWait", progress::kFailed));
      EXPECT_EQ(FirstId(store->Get().Status("ScheduleWait").FailureError), kStopped);
    }
    // The bundle follows the failure's report.
    ASSERT_TRUE(Eventually([&] { return supportBundles.load() >= c.bundles; }));
    ex->Shutdown(ctx);
    // Exact only now that all tasks have ended: the states stopped by the failure or by this
    // shutdown must not have added bundles.
    EXPECT_EQ(supportBundles.load(), c.bundles);
    ex.reset();
  }
}

// Every state's span carries "debug"; a failed one, finished only once the
// failure is reported and before the support bundle, carries the error and
// one entry joining the general error's texts and the context's warnings,
// then errors.
TEST_F(ExecutorTest, SpansCarryTheirTagsAndAFailureItsTexts) {
  testutil::TempDir root;
  std::filesystem::create_directories(root.path() / "storage/lifecycle/zelc");
  util::file::SetRoot(root.path().string());
  // Restores the tracer and the file root on every way out, including a failed assertion. Declared
  // after root, it runs before that directory is removed.
  struct Unroot {
    ~Unroot() {
      tracing::ResetTracerForTest();
      util::file::SetRoot("");
    }
  } unroot;
  auto recorder = tracing::RecordSpansForTest();
  // Gives the first finished span of that name, or nothing while it is still open, which is how
  // the bundle hook below tells whether the span was closed in time.
  auto finished = [&](const std::string& name) -> std::optional<tracing::SpanRecord> {
    for (auto& s : recorder->Finished()) {
      if (s.operationName == name) return s;
    }
    return std::nullopt;
  };
  std::atomic<bool> finishedBeforeBundle{false};
  // Set before Begin, since the executor gets its copy of env there. The flag is written before
  // the counter, so a test that sees the count at 1 can read the flag.
  env.SupportBundle = [&](const Context&) {
    finishedBeforeBundle = finished("Precheck").has_value();
    ++supportBundles;
  };
  Begin();
  Initialized();
  ASSERT_TRUE(ex->Transition(ctx, S("Stage")));
  ASSERT_TRUE(script->WaitRunning({"Precheck"}));
  auto note = [](const std::string& id, const std::string& text) {
    // The element type of the lists in Notifications: the first value_type unwraps the optional,
    // the second the list.
    decltype(dm::Notifications::Errors)::value_type::value_type n;
    n.Id = id;
    n.Message.Id = id;
    n.Message.DefaultMessage = text;
    return n;
  };
  dm::Notifications notes;
  notes.Errors = {{note("e1", "Disk gone. ")}};
  notes.Warnings = {{note("w1", "Slow disk. "), note("w2", "Old disk. ")}};
  // Stored while Precheck is still held, so the notes are in the context when its failure is
  // reported.
  ASSERT_TRUE(store->UpdateNotifications(ctx, notes));
  script->Release("Precheck", {Outcome::FailPlain});
  ASSERT_TRUE(Eventually([&] { return supportBundles.load() == 1; }));
  EXPECT_TRUE(finishedBeforeBundle);

  for (const char* name : {"Migration-Upgrade", "Initialize", "Precheck"}) {
    auto span = finished(name);
    ASSERT_TRUE(span) << name;
    ASSERT_TRUE(span->TagOf("debug")) << name;
    EXPECT_EQ(*span->TagOf("debug"), tracing::TagValue(true)) << name;
    EXPECT_EQ(span->TagOf("error") != nullptr, std::string(name) == "Precheck") << name;
  }
  auto failed = *finished("Precheck");
  EXPECT_EQ(*failed.TagOf("error"), tracing::TagValue(true));
  const auto recorded = store->Get().Status("Precheck").FailureError;
  ASSERT_TRUE(recorded);
  EXPECT_EQ(*failed.TagOf("error.type"), tracing::TagValue(recorded->Text()));
  std::string general;
  const auto* p = recorded->Payload<quarn::bindings::StructurePayload>();
  const auto* f = p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->Messages.empty());
  // Joins the default texts of every message, the same way the span's entry is expected to begin.
  for (const auto& m : f->Messages) general += m.DefaultMessage;
  EXPECT_FALSE(general.empty());
  ASSERT_EQ(failed.logs.size(), 1u);
  // The texts follow each other with nothing added between them; the spaces come from the notes
  // themselves. Both warnings come first, then the error, although the error was set first.
  EXPECT_EQ(failed.logs[0].fields,
            (std::vector<tracing::Tag>{{"error.what", general + "Slow disk. Old disk. Disk gone. "}}));
}

// An outcome the store could not record still moves the upgrade on.
TEST_F(ExecutorTest, UnstoredSuccessStillStartsTheNextState) {
  Begin();
  Initialized();
  flaky->failSuccessOfPrecheck = true;
  ASSERT_TRUE(ex->Transition(ctx, S("Stage")));
  ASSERT_TRUE(script->WaitRunning({"Precheck"}));
  script->Release("Precheck");
  // OvaDownload runs although the store refused Precheck's success, so the loop goes by the
  // outcome it was handed and not by the record.
  ASSERT_TRUE(script->WaitRunning({"OvaDownload"}));
  EXPECT_EQ(script->Starts("Precheck"), 1);
}

TEST_F(ExecutorTest, InitializeOutcomes) {
  Begin();
  // A failed Initialize is reported as such.
  auto f = std::async(std::launch::async, [&] { return ex->Initialize(ctx); });
  ASSERT_TRUE(script->WaitStarts("Initialize", 1));
  // Another state's success is not Initialize's.
  ASSERT_TRUE(store->UpdateStatus(ctx, Done("Precheck")));
  script->Release("Initialize", {Outcome::FailPlain});
  auto s = f.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(FirstId(s.error()), "korvane.deployment.migration_upgrade.set.failure");
  ex->Shutdown(ctx);
  ex.reset();

  // One that never ends times out and keeps running.
  env.InitializeTimeout = std::chrono::milliseconds(50);
  Begin();
  s = ex->Initialize(ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(FirstId(s.error()), "korvane.deployment.migration_upgrade.set.timeout");
  // The second start, as the script is the one from the first half of the test.
  ASSERT_TRUE(script->WaitStarts("Initialize", 2));
  // The timeout ends the wait but not the state, which runs on until TearDown shuts the executor
  // down.
  EXPECT_EQ(script->Running(), std::vector<std::string>{"Initialize"});
}

TEST_F(ExecutorTest, ShutdownWaitsForEveryStateToReport) {
  Begin();
  UpToPreparation(S("Switchover"));
  // The executor tells which state tasks run (the target's hand-over asks).
  auto running = ex->RunningStates();
  std::sort(running.begin(), running.end());
  EXPECT_EQ(running, (std::vector<std::string>{"FileReplicate", "Prepare", "ScheduleWait"}));
  ex->Shutdown(ctx);
  // Checked directly, without waiting: Shutdown itself has to have waited for the runs to end.
  EXPECT_TRUE(script->Running().empty());
  EXPECT_TRUE(ex->RunningStates().empty());
  auto c = store->Get();
  for (const char* n : {"FileReplicate", "Prepare", "ScheduleWait"}) {
    EXPECT_EQ(FirstId(c.Status(n).FailureError), kStopped) << n;
  }
  // A shut-down executor refuses requests instead of queueing them for nobody.
  auto s = ex->Transition(ctx, S("Switchover"));
  ASSERT_FALSE(s);
  EXPECT_EQ(FirstId(s.error()), kStopped);
  // Initialize is refused as well, and at once, since no run of it will ever be released here.
  EXPECT_FALSE(ex->Initialize(ctx));
}

// The lines a state's end leaves at info and error level, under a lock:
// the state tasks log at once.
class Recorded : public pkg::logger::Output {
 public:
  void Write(const pkg::logger::Entry& e) override {
    std::lock_guard l(mu_);
    // The message is copied into a string of its own, and levels other than these two are dropped.
    if (e.level == pkg::logger::Level::Error) errors_.emplace_back(e.message);
    if (e.level == pkg::logger::Level::Info) infos_.emplace_back(e.message);
  }
  // Compares whole lines, so a changed word in a log message fails the test. Any level but Error
  // looks among the info lines.
  bool Has(pkg::logger::Level level, const std::string& line) {
    std::lock_guard l(mu_);
    const auto& v = level == pkg::logger::Level::Error ? errors_ : infos_;
    return std::find(v.begin(), v.end(), line) != v.end();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> errors_, infos_;
};

// A state that the service's own stop ends (its executor shut down, or the
// context the executor was started with cancelled) stopped with it, which
// its log says at info beside the failure line that every end by an error
// writes; a cancel or a failure while the service runs on says nothing of
// the kind.
TEST_F(ExecutorTest, AStateEndedByTheServiceStopIsLoggedAsStopped) {
  enum How { Shutdown, RootCancelled, UserCancel, Failure };
  struct Case {
    const char* name;
    How how;
    bool stoppedWithTheService;
  } cases[] = {
      {"the executor shut down", Shutdown, true},
      {"the service's context cancelled", RootCancelled, true},
      {"a cancel", UserCancel, false},
      {"another state's failure", Failure, false},
  };
  // A context that is not cancelled in any case, for the steps that must still work after the
  // case's own context has ended.
  const Context background;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto rec = std::make_shared<Recorded>();
    logger::SetProcessLoggerForTest(logger::Logger(rec));
    script = std::make_unique<Script>();
    auto [root, cancelRoot] = WithCancel(background);
    // Set before Begin, so that the executor is built with the context that the second case
    // cancels.
    ctx = root;
    Begin();
    UpToPreparation(S("Switchover"));
    switch (c.how) {
      case Shutdown:
        ex->Shutdown(ctx);
        break;
      case RootCancelled:
        // Ends the executor's loop without a call of Shutdown; the records awaited below must be
        // written all the same.
        cancelRoot();
        break;
      case UserCancel:
        ASSERT_TRUE(ex->Transition(ctx, S("Cancel")));
        ASSERT_TRUE(script->WaitRunning({"Cancel"}));
        break;
      case Failure:
        script->Release("Prepare", {Outcome::FailPlain});
        break;
    }
    // Prepare is left out because it ends differently in the failure case, where it is the one
    // that fails.
    for (const char* n : {"FileReplicate", "ScheduleWait"}) ASSERT_TRUE(WaitRecord(n, progress::kFailed)) << n;
    // Waits until every task has ended, so the log is complete when it is searched, above all for
    // lines that must be absent. In the first case this is a second shutdown, which is allowed.
    ex->Shutdown(background);
    for (const char* n : {"FileReplicate", "ScheduleWait"}) {
      const std::string name = n;
      // Written in all four cases, since each ends these two states through their context. Only
      // the info line tells a service stop from the rest.
      EXPECT_TRUE(rec->Has(pkg::logger::Level::Error, "Got failure while working on " + name + " state: context canceled"))
          << n;
      EXPECT_EQ(rec->Has(pkg::logger::Level::Info, "State " + name + " stopped as the service stops"),
                c.stoppedWithTheService)
          << n;
    }
    if (c.how == Failure) {
      EXPECT_TRUE(rec->Has(pkg::logger::Level::Error, "Got failure while working on Prepare state: disk on fire"));
      EXPECT_FALSE(rec->Has(pkg::logger::Level::Info, "State Prepare stopped as the service stops"));
    }
    ex.reset();
    cancelRoot();
  }
  logger::SetProcessLoggerForTest(logger::Logger(std::make_shared<Quiet>()));
  ctx = background;
}

// A new executor over stored records takes up the states that ended, paused
// ones too: asked again, it runs the failed or paused state once more, even
// where a state after it had ended, and no state that succeeded.
TEST_F(ExecutorTest, RestartTakesUpEndedStatesAndReRunsTheFailedOrPausedOne) {
  Status paused = Done("FileReplicate");
  // Below 100 and with a breakpoint, the record reads as paused instead of succeeded.
  paused.Progress = 50;
  paused.PausedAt = "BEFORE_DATA_REPLICATION";
  struct Case {
    const char* name;
    std::vector<Status> after;  // the records after Expand's
    std::vector<std::string> running;  // started by the request, ScheduleWait last
  };
  const std::vector<Case> cases = {
      {"a failed state", {Done("FileReplicate", true)}, {"FileReplicate", "Prepare", "ScheduleWait"}},
      {"a paused state, one after it succeeded", {paused, Done("Prepare")}, {"FileReplicate", "ScheduleWait"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case leaves its states held by the script, so its executor must end before that
    // script is replaced. The last one is left to TearDown.
    if (ex) ex->Shutdown(ctx);
    ex.reset();
    script = std::make_unique<Script>();
    std::vector<Status> records;
    for (const char* n : {"Initialize", "Precheck", "OvaDownload", "Stage", "Expand"}) records.push_back(Done(n));
    records.insert(records.end(), c.after.begin(), c.after.end());
    // An assertion that fails inside Begin returns only from Begin; this wrapper ends the test
    // too, before it uses an executor that was not built.
    ASSERT_NO_FATAL_FAILURE(Begin(false, records));
    ASSERT_TRUE(ex->Transition(ctx, S("ScheduleWait")));
    // The loop starts the re-run before the pass that starts ScheduleWait.
    ASSERT_TRUE(script->WaitStarts("ScheduleWait", 1));
    ASSERT_EQ(ex->RunningStates(), c.running);
    ASSERT_TRUE(script->WaitRunning(c.running));
    for (const char* n : {"Expand", "Prepare"}) {
      // Prepare tells the cases apart: it has no record in the first and runs once, while in the
      // second its recorded success keeps it from running. Expand succeeded in both and must not
      // start.
      const bool again = std::find(c.running.begin(), c.running.end(), n) != c.running.end();
      EXPECT_EQ(script->Starts(n), again ? 1 : 0) << n;
    }
  }
}

TEST_F(ExecutorTest, DeinitializeRemovesTheScriptsAndAsksForCancel) {
  testutil::TempDir dir;
  struct Case {
    const char* name;
    bool initialized;
    std::string path;
    // The two are independent: a path that is relative or holds .. is left on disk, yet the call
    // succeeds and Cancel becomes the desired state.
    bool refused, removed;
  };
  const std::string scripts = (dir.path() / "scripts").string();
  const std::vector<Case> cases = {
      {"initialized", true, scripts, false, true},
      {"initialized, path with ..", true, scripts + "/../scripts", false, false},
      {"relative path", true, "scripts", false, false},
      {"beyond initialized", false, scripts, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Written anew for each case, as the first one deletes it.
    testutil::WriteFile(dir.path() / "scripts" / "hook.sh", "#!/bin/sh\n");
    dm::UpgradeParameters p;
    p.ScriptsLocation.LocalPath = c.path;
    ASSERT_TRUE(store->Save(ctx, dm::NewUpgradeContext("uuid-1", p, kVersion)));
    ASSERT_TRUE(store->SetStatus(ctx, Done("Initialize")));
    if (!c.initialized) {
      // One state past Initialize is enough for the call to be refused, with the folder and the
      // desired state left as they were.
      ASSERT_TRUE(store->SetStatus(ctx, Done("Precheck")));
    }
    Build();
    // Deinitialize works on the store alone and is meant for an executor that has been shut down.
    ex->Shutdown(ctx);
    auto s = ex->Deinitialize(ctx);
    if (c.refused) {
      ASSERT_FALSE(s);
      EXPECT_EQ(FirstId(s.error()), "korvane.deployment.migration_upgrade.cancel_not_allowed_no_active");
      EXPECT_NE(store->Get().DesiredState, S("Cancel"));
    } else {
      EXPECT_TRUE(s) << s.error().Text();
      EXPECT_EQ(store->Get().DesiredState, S("Cancel"));
    }
    EXPECT_EQ(std::filesystem::exists(dir.path() / "scripts" / "hook.sh"), !c.removed);
    ex.reset();
  }
}

// The scripts folder is the appliance's: under a file root it is removed
// there, and a folder of that name outside the root stays.
TEST_F(ExecutorTest, DeinitializeRemovesTheScriptsUnderTheFileRoot) {
  testutil::TempDir root, outside;
  testutil::WriteFile(root.path() / "stage" / "hook.sh", "#!/bin/sh\n");
  testutil::WriteFile(outside.path() / "hook.sh", "#!/bin/sh\n");
  // From here the path /stage of the upgrade means the stage folder inside the temporary root.
  util::file::SetRoot(root.path().string());
  dm::UpgradeParameters p;
  p.ScriptsLocation.LocalPath = "/stage";
  ASSERT_TRUE(store->Save(ctx, dm::NewUpgradeContext("uuid-1", p, kVersion)));
  ASSERT_TRUE(store->SetStatus(ctx, Done("Initialize")));
  Build();
  ex->Shutdown(ctx);
  auto s = ex->Deinitialize(ctx);
  // The root is put back before the checks, which look at the real paths of both folders.
  util::file::SetRoot("");
  EXPECT_TRUE(s) << s.error().Text();
  EXPECT_FALSE(std::filesystem::exists(root.path() / "stage" / "hook.sh"));
  EXPECT_TRUE(std::filesystem::exists(outside.path() / "hook.sh"));
  ex.reset();
}

TEST(ExecutorConstruction, DuplicateExecutionsAreRefused) {
  localization::testing::Localized loc{localization::testing::FourLocales()};
  Script script;
  auto ex = script.Executions();
  // The same execution twice, so one state has two handlers.
  ex.push_back(ex.front());
  auto store = dataproviders::NewUpgradeContextProvider(dataproviders::NewInMemoryUpgradeContextProvider());
  auto made = NewDefaultExecutor(Context(), store, ex);
  // The refusal comes back as an error in place of an executor, so there is no loop to shut down.
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(), "cannot initialize executor duplicate state handlers");
}

}  // namespace
}  // namespace zelc::upgrade::zor
