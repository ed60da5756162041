#include "server/upgrade/zor/stateexecutors/stateexecutors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "server/localization/localization_testing.h"
#include "server/workflow/controller/controller.h"

namespace zelc::upgrade::zor::stateexecutors {
namespace {

namespace dm = datamodels;

// Records what it is asked to do and answers each label as scripted.
class FakeEngine : public UpgradeEngine {
 public:
  void SetReporter(std::shared_ptr<progress::Reporter> r) override {
    std::lock_guard l(mu);
    reporter = std::move(r);
  }
  zelc::Status Execute(const Context&, const std::string& label) override {
    if (auto a = after.find(label); a != after.end()) {
      std::unique_lock l(mu);
      auto seen = [&] { return std::find(calls.begin(), calls.end(), a->second) != calls.end(); };
      if (!cv.wait_for(l, std::chrono::seconds(30), seen)) return Fail(Error(label + ": " + a->second + " never ran"));
    }
    return answer(label);
  }
  zelc::Status ExecuteCancel(const Context&) override { return answer("<cancel>"); }
  void SetBreakpoints(dataproviders::UpgradeContextProvider&) override { (void)answer("<breakpoints>"); }
  zelc::Status ResetEngine(const Context&, const std::string& id) override { return answer("<reset " + id + ">"); }
  zelc::Status Connect(const Context&, const std::string& pool, const std::string& label) override {
    return answer("<connect " + pool + " " + label + ">");
  }
  std::string Pool() override { return "source"; }
  bool IsTargetPeer() override { return false; }
  Context ExecCtx(const Context& ctx) override { return ctx; }
  std::vector<std::string> PausePolicies(const Context&) override { return {}; }
  void StorePausePolicies(const Context&, const std::vector<std::string>&) override {}
  std::string SourceNetRevert(const Context&) override {
    std::lock_guard l(mu);
    return revert;
  }
  std::string TargetTransfer(const Context&) override {
    std::lock_guard l(mu);
    calls.push_back("<ask>");
    if (!began) return "";
    if (!transfers.empty()) {
      std::string t = transfers.front();
      transfers.pop_front();
      return t;
    }
    return transfer;
  }
  void SetHooks(Hook, Hook) override {}

  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> after;  // label -> the label it ends only after
  std::map<std::string, Error> fail;  // label -> its error
  std::map<std::string, int> failTimes;  // label -> how many of its first runs fail (with fail's error); none: all
  std::vector<std::string> calls;
  std::shared_ptr<progress::Reporter> reporter;
  std::string transfer;  // how the target says its part of the hand-over stands
  std::deque<std::string> transfers;  // answers before that one, in turn
  bool began = true;  // this source began a hand-over (else the target is not asked)
  std::string revert;    // the stored "source:net.Revert"
  // label -> the progress another state's phase reports through the shared
  // reporter while that label runs
  std::map<std::string, std::int64_t> othersProgress;

 private:
  zelc::Status answer(const std::string& label) {
    std::lock_guard l(mu);
    calls.push_back(label);
    cv.notify_all();
    if (auto p = othersProgress.find(label); p != othersProgress.end() && reporter) {
      (void)reporter->UpdateProgress(Context(), p->second);
    }
    if (label == "Transfer") began = true;
    auto it = fail.find(label);
    if (it == fail.end()) return Ok();
    if (auto n = failTimes.find(label); n != failTimes.end()) {
      if (n->second == 0) return Ok();
      --n->second;
    }
    return Fail(it->second);
  }
};

class StateExecutionsTest : public ::testing::Test {
 public:
  StateExecutionsTest() {
    auto c = dm::NewUpgradeContext("uuid-7", {}, "9.0.1");
    EXPECT_TRUE(store->Save(ctx, c));
    SetHaOperations({});
    // A target that does not answer is given up at once.
    SetHandOverTimings(std::chrono::milliseconds(50), std::chrono::milliseconds(1));
  }
  ~StateExecutionsTest() override {
    SetHaOperations({});
    SetHandOverTimings(std::chrono::seconds(150), std::chrono::seconds(2));
  }
  // The calls but the questions to the target.
  std::vector<std::string> Labels() {
    auto c = engine->Calls();
    std::erase(c, "<ask>");
    return c;
  }

  // A reporter whose records are kept.
  std::shared_ptr<progress::Reporter> Reporter(const std::string& key) {
    return progress::NewReporter(
        [this](const Context&, const progress::Status& s) {
          if (writeWhen) writeWhen(s.Progress);
          std::lock_guard l(mu);
          progress.push_back(s.Progress);
          return Ok();
        },
        [&] {
          progress::Status s;
          s.Key = key;
          return s;
        }());
  }
  void WantHaSlot() {
    auto c = store->Get();
    c.UpgradeParameters.Deployment.DesiredStateInstallParam.HaSlotDeployment = true;
    ASSERT_TRUE(store->Save(ctx, c));
  }

  localization::testing::Localized loc{localization::testing::FourLocales()};
  Context ctx;
  Store store = dataproviders::NewUpgradeContextProvider(dataproviders::NewInMemoryUpgradeContextProvider());
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  EngineSource source = [this] { return std::static_pointer_cast<UpgradeEngine>(engine); };
  std::mutex mu;
  std::vector<std::int64_t> progress;
  // Called before each write of the reporter, with its progress.
  std::function<void(std::int64_t)> writeWhen;
};

TEST_F(StateExecutionsTest, EveryStateHandsItsOwnLabelToTheEngine) {
  auto all = All(store, source);
  ASSERT_EQ(all.size(), 14u);
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"Initialize", {"<reset uuid-7>", "<connect source PHASE:Initialize>"}},
      {"Precheck", {"PHASE:Precheck"}},
      {"OvaDownload", {"PHASE:DownloadOva"}},
      {"Stage", {"PHASE:Stage"}},
      {"Expand", {"PHASE:Expand"}},
      {"FileReplicate", {"PHASE:FileReplication"}},
      {"Prepare", {"PHASE:DbReplication"}},
      {"ScheduleWait", {"PHASE:ScheduleWait"}},
      {"Switchover", {}},  // its own test
      {"WaitForSourceShutdown", {"WaitSourceUnreachable"}},
      {"TargetSwitchover", {"<breakpoints>", "PHASE:TargetSwitchover"}},
      {"Contract", {"PHASE:Contract"}},
      {"PostUpgrade", {"PHASE:PostUpgrade"}},
      {"Cancel", {"<cancel>"}},
  };
  int order = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    dm::ZORState st = all[i]->GetState();
    EXPECT_EQ(st, dm::StateByName(want[i].first));
    EXPECT_GT(st.Order, order);
    order = st.Order;
    if (want[i].second.empty()) continue;
    engine->calls.clear();
    auto r = Reporter(want[i].first);
    auto got = all[i]->Execute(ctx, r);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_FALSE(got->has_value());
    EXPECT_EQ(engine->Calls(), want[i].second);
    EXPECT_EQ(engine->reporter, r) << "the run's reporter is the engine's";
  }
}

TEST_F(StateExecutionsTest, TrampolineOutcomes) {
  struct Case {
    const char* name;
    std::optional<Error> err;
    std::optional<std::string> pausedAt;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"done", std::nullopt, std::nullopt, false},
      {"breakpoint", workflow::controller::NewBreakpointMarker("BEFORE_SWITCHOVER"), "BEFORE_SWITCHOVER", false},
      {"wrapped breakpoint", Error::Wrap(workflow::controller::NewBreakpointMarker("BEFORE_SWITCHOVER"), "step"),
       std::nullopt, true},
      {"failure", Error("disk on fire"), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine->fail.clear();
    if (c.err) engine->fail.emplace("PHASE:ScheduleWait", *c.err);
    auto got = NewScheduleWaitExecutor(store, source)->Execute(ctx, Reporter("ScheduleWait"));
    EXPECT_EQ(!got, c.fails);
    if (got) {
      EXPECT_EQ(*got, c.pausedAt);
    }
  }
  // A re-run after a pause sets the breakpoints again.
  engine->calls.clear();
  for (int run = 0; run < 2; ++run) {
    engine->fail = {{"PHASE:TargetSwitchover", workflow::controller::NewBreakpointMarker("BEFORE_CONTRACT")}};
    auto got = NewTargetSwitchoverExecutor(store, source)->Execute(ctx, Reporter("TargetSwitchover"));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::optional<std::string>("BEFORE_CONTRACT"));
  }
  EXPECT_EQ(std::count(engine->calls.begin(), engine->calls.end(), "<breakpoints>"), 2);
}

TEST_F(StateExecutionsTest, InitializeFailsBeforeConnectingWhenTheEngineCannotBeReset) {
  engine->fail.emplace("<reset uuid-7>", Error("no state store"));
  auto got = NewInitializer(store, source)->Execute(ctx, Reporter("Initialize"));
  EXPECT_FALSE(got);
  EXPECT_EQ(engine->Calls(), std::vector<std::string>{"<reset uuid-7>"});
  // A breakpoint while connecting is a failure for the initializer.
  engine->fail = {{"<connect source PHASE:Initialize>", workflow::controller::NewBreakpointMarker("X")}};
  EXPECT_FALSE(NewInitializer(store, source)->Execute(ctx, Reporter("Initialize")));
}

// The switchover raises its progress to its own marks and leaves 100 to its
// end, also when the replication states run again beside it (a source
// started again inside the switchover) and their phases' progress reaches
// its record through the shared reporter: the target takes over from a
// context in which the switchover still runs.
TEST_F(StateExecutionsTest, SwitchoverWithoutHaRunsItsLabelsInOrderAndRaisesProgressToItsMarks) {
  struct Case {
    const char* name;
    std::map<std::string, std::int64_t> others;  // label -> another state's progress while it runs
    std::vector<std::int64_t> progress;
  };
  const std::vector<Case> cases = {
      {"alone", {}, {30, 80}},
      // The database phase's start of the target's services (80) as the
      // source's services stop.
      {"the replication beside it", {{"StopServicesBeforeSwitchover", 80}}, {80, 80, 80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine->calls.clear();
    engine->othersProgress = c.others;
    progress.clear();
    auto got = NewSourceSwitchoverExecutor(store, source)->Execute(ctx, Reporter("Switchover"));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_FALSE(got->has_value());
    auto calls = Labels();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0], "PHASE:SourceSwitchover");
    std::erase(calls, "Transfer.Context");  // beside what follows, in no fixed place
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[1], "StopServicesBeforeSwitchover");
    std::vector<std::string> side(calls.begin() + 2, calls.begin() + 4);
    std::sort(side.begin(), side.end());
    EXPECT_EQ(side, (std::vector<std::string>{"DbReplicationWait", "FileReplicationComplete"}));
    EXPECT_EQ(calls[4], "Transfer");
    EXPECT_EQ(progress, c.progress);
  }
}

// The upgrade context goes to the target beside the services' stop and the
// replication's last waits, not after them on the downtime's path: here
// the stop ends only once the copy has run.
TEST_F(StateExecutionsTest, SwitchoverCopiesTheContextBesideTheStopAndTheReplicationWaits) {
  engine->after = {{"StopServicesBeforeSwitchover", "Transfer.Context"}};
  auto got = NewSourceSwitchoverExecutor(store, source)->Execute(ctx, Reporter("Switchover"));
  ASSERT_TRUE(got) << got.error().Text();
  auto calls = Labels();
  ASSERT_EQ(calls.size(), 6u);
  std::sort(calls.begin() + 3, calls.begin() + 5);  // the two waits side by side
  EXPECT_EQ(calls, (std::vector<std::string>{"PHASE:SourceSwitchover", "Transfer.Context", "StopServicesBeforeSwitchover",
                                             "DbReplicationWait", "FileReplicationComplete", "Transfer"}));
}

// The hand-over's mark is a write of the context, slow on a busy disk: it
// goes beside the hand-over's request, not before it. Here it is written
// only once the request has gone.
TEST_F(StateExecutionsTest, SwitchoverWritesItsHandOverMarkBesideTheRequest) {
  bool besideTheRequest = false;
  writeWhen = [&](std::int64_t p) {
    if (p != 80) return;
    std::unique_lock l(engine->mu);
    besideTheRequest = engine->cv.wait_for(l, std::chrono::seconds(30), [&] {
      return std::find(engine->calls.begin(), engine->calls.end(), "Transfer") != engine->calls.end();
    });
  };
  auto got = NewSourceSwitchoverExecutor(store, source)->Execute(ctx, Reporter("Switchover"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(besideTheRequest) << "the mark held the request back";
  EXPECT_EQ(progress, (std::vector<std::int64_t>{30, 80}));
}

TEST_F(StateExecutionsTest, SwitchoverRunAgainOnceTheTargetTookOverRetiresTheSource) {
  // The target took over and stopped before it answered: applying again
  // must not start a second hand-over beside it.
  for (const char* t : {"running", "interrupted", "unreachable"}) {
    engine->transfer = t;
    engine->calls.clear();
    ASSERT_TRUE(NewSourceSwitchoverExecutor(store, source)->Execute(ctx, Reporter("Switchover")));
    EXPECT_EQ(Labels().front(), "PHASE:SourceSwitchover") << t;
  }
  // A target starting again is waited for: once it answers that it took
  // over, the source retires.
  engine->transfers = {"unreachable", "running", "unreachable"};
  engine->transfer = "completed";
  engine->calls.clear();
  engine->fail = {{"Transfer.Retire", Error("interfaces stay")}};  // a warning, as in the hand-over
  SetHandOverTimings(std::chrono::seconds(60), std::chrono::milliseconds(1));
  auto got = NewSourceSwitchoverExecutor(store, source)->Execute(ctx, Reporter("Switchover"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(engine->Calls(), (std::vector<std::string>{"<ask>", "<ask>", "<ask>", "<ask>", "Transfer.Retire"}));

  // The identity given up already (a retirement cut off once the
  // interfaces were down): the target cannot be reached, nor need be.
  engine->transfer = "";
  engine->revert = "yes";
  engine->calls.clear();
  engine->fail.clear();
  ASSERT_TRUE(NewSourceSwitchoverExecutor(store, source)->Execute(ctx, Reporter("Switchover")));
  EXPECT_EQ(engine->Calls(), std::vector<std::string>{"Transfer.Retire"});
}

// The hand-over request fails (its answer lost as the target's service
// restarted, or refused): the source waits for the target, asks how it
// stands, and ends agreeing with it.
TEST_F(StateExecutionsTest, SwitchoverWhoseHandOverRequestFailedEndsAsTheTargetSays) {
  const std::vector<std::string> before = {"PHASE:SourceSwitchover", "StopServicesBeforeSwitchover", "DbReplicationWait",
                                           "FileReplicationComplete"};
  auto tail = [&](std::vector<std::string> c) {
    auto at = std::find(c.begin(), c.end(), "Transfer");
    return std::vector<std::string>(at, c.end());
  };
  const Error lost("The other appliance of the upgrade did not answer its request.");
  struct Case {
    std::string name;
    std::deque<std::string> answers;  // what the target says, in turn
    int transferFails;                // how many of the requests fail
    bool ok;
    std::vector<std::string> after;   // the labels from the first request on
  };
  const std::vector<Case> cases = {
      // The target took the request, then restarted before it answered: the
      // source learns it once the target is back, and retires.
      {"took it, answer lost", {"unreachable", "unreachable", "completed"}, 1, true, {"Transfer", "Transfer.Retire"}},
      // Restarted before it took it: the request goes again and is taken.
      {"never took it", {"unreachable", "interrupted"}, 1, true, {"Transfer", "Transfer"}},
      {"never got it", {""}, 1, true, {"Transfer", "Transfer"}},
      {"lost twice, then taken", {"interrupted", "interrupted"}, 2, true, {"Transfer", "Transfer", "Transfer"}},
      // Refused every time: the hand-over failed on both sides, and the
      // source serves again.
      {"refused", {"interrupted", "interrupted", "interrupted"}, 9, false,
       {"Transfer", "Transfer", "Transfer", "Transfer.Failed"}},
      // Never back within the bound: the same.
      {"gone", {}, 9, false, {"Transfer", "Transfer.Failed"}},
  };
  for (const auto& c : cases) {
    engine->calls.clear();
    engine->began = false;
    engine->transfers = c.answers;
    engine->transfer = "unreachable";
    engine->fail = {{"Transfer", lost}};
    engine->failTimes = {{"Transfer", c.transferFails}};
    auto got = NewSourceSwitchoverExecutor(store, source)->Execute(ctx, Reporter("Switchover"));
    EXPECT_EQ(static_cast<bool>(got), c.ok) << c.name;
    if (!got) { EXPECT_EQ(got.error().Text(), lost.Text()) << c.name; }
    auto labels = Labels();
    std::erase(labels, "Transfer.Context");  // beside the stop and the waits
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 2, labels.begin())) << c.name;
    EXPECT_EQ(tail(labels), c.after) << c.name;
  }
}

// A failure before the hand-over ends the switchover there: one error, no
// transfer, no second raise.
TEST_F(StateExecutionsTest, SwitchoverFailures) {
  struct Case {
    const char* name;
    std::map<std::string, Error> fail;
    std::vector<std::string> errors;  // the error is one of these
  };
  const std::vector<Case> cases = {
      {"both replication waits fail",
       {{"DbReplicationWait", Error("db behind")}, {"FileReplicationComplete", Error("files behind")}},
       {"db behind", "files behind"}},
      // The target would take over from a context it never got.
      {"the context's copy fails", {{"Transfer.Context", Error("target disk full")}}, {"target disk full"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine->calls.clear();
    engine->fail = c.fail;
    progress.clear();
    auto got = NewSourceSwitchoverExecutor(store, source)->Execute(ctx, Reporter("Switchover"));
    ASSERT_FALSE(got);
    EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), got.error().Text()), c.errors.end()) << got.error().Text();
    EXPECT_EQ(std::count(engine->calls.begin(), engine->calls.end(), "Transfer"), 0);
    EXPECT_EQ(progress, std::vector<std::int64_t>{30});
  }
}

TEST_F(StateExecutionsTest, SwitchoverWithTheHaSlot) {
  WantHaSlot();
  std::vector<std::string> swaps;
  std::optional<Error> swapFails;
  auto ops = [&](std::optional<HaHost> primary) {
    HaOperations o;
    o.GetHostList = [](const Context&, const dm::Location&) { return Result<std::vector<HaHost>>(std::vector<HaHost>{{"h1"}, {"h2"}}); };
    o.ScanForHAPrimary = [primary](const Context&, const dm::Location&, const std::vector<HaHost>&) {
      return Result<std::optional<HaHost>>(primary);
    };
    o.UpdateHostSecret = [](const Context&) { return Ok(); };
    o.FindSourceAndTargetKR = [](const Context&) {
      return Result<std::pair<std::string, std::string>>(std::pair<std::string, std::string>{"src-kr", "tgt-kr"});
    };
    o.Switchover = [&, this](const Context&, const std::string& p, const std::string& s, const std::string& t) {
      swaps.push_back(p + " " + s + " " + t + " after " + engine->Calls().back());
      return swapFails ? zelc::Status(Fail(*swapFails)) : Ok();
    };
    return o;
  };

  // HA not enabled on the cluster: no primary and no error. The switchover
  // stops while the source's services still run.
  SetHaOperations(ops(std::nullopt));
  auto got = NewSourceSwitchoverExecutor(store, source)->Execute(ctx, Reporter("Switchover"));
  ASSERT_FALSE(got);
  EXPECT_EQ(Labels(), std::vector<std::string>{"PHASE:SourceSwitchover"});
  EXPECT_TRUE(swaps.empty());

  // Operations missing altogether: the same.
  SetHaOperations({});
  engine->calls.clear();
  EXPECT_FALSE(NewSourceSwitchoverExecutor(store, source)->Execute(ctx, Reporter("Switchover")));
  EXPECT_EQ(Labels(), std::vector<std::string>{"PHASE:SourceSwitchover"});

  // A primary: the pair is swapped after the replication and before the transfer.
  SetHaOperations(ops(HaHost{"h2"}));
  engine->calls.clear();
  got = NewSourceSwitchoverExecutor(store, source)->Execute(ctx, Reporter("Switchover"));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(swaps.size(), 1u);
  EXPECT_TRUE(swaps[0] == "h2 src-kr tgt-kr after DbReplicationWait" ||
              swaps[0] == "h2 src-kr tgt-kr after FileReplicationComplete")
      << swaps[0];
  // The swap changes the context: its copy follows it.
  auto labels = Labels();
  ASSERT_GE(labels.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(labels.end() - 2, labels.end()),
            (std::vector<std::string>{"Transfer.Context", "Transfer"}));
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "Transfer.Context"), 1);

  // A copy after the swap that fails ends the switchover before the
  // hand-over: the target would take over from a context it never got.
  engine->calls.clear();
  engine->fail = {{"Transfer.Context", Error("target disk full")}};
  got = NewSourceSwitchoverExecutor(store, source)->Execute(ctx, Reporter("Switchover"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "target disk full");
  labels = Labels();
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(labels.back(), "Transfer.Context");
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "Transfer"), 0);
  EXPECT_EQ(swaps.size(), 2u) << "the swap ran before the copy";

  // A swap that fails ends the switchover there: the target holds no HA
  // slot to take over, so neither the copy nor the hand-over runs.
  engine->calls.clear();
  engine->fail.clear();
  swapFails = Error("primary refused the swap");
  got = NewSourceSwitchoverExecutor(store, source)->Execute(ctx, Reporter("Switchover"));
  EXPECT_FALSE(got);
  if (!got) { EXPECT_EQ(got.error().Text(), "primary refused the swap"); }
  EXPECT_EQ(swaps.size(), 3u);
  labels = Labels();
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "Transfer.Context"), 0);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "Transfer"), 0);
}

TEST_F(StateExecutionsTest, NoEngineIsAFailure) {
  EngineSource none = [] { return std::shared_ptr<UpgradeEngine>(); };
  for (const auto& e : All(store, none)) {
    SCOPED_TRACE(e->GetState().Name);
    EXPECT_FALSE(e->Execute(ctx, Reporter(e->GetState().Name)));
  }
}

}  // namespace
}  // namespace zelc::upgrade::zor::stateexecutors
