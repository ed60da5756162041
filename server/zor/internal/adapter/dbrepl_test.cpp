// Database replication steps: the target's backup and logical segments
// read only through the target pool's tags, on hand-built peer states; the
// monitor's waits after them; the size, password-file and checkpoint steps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>

#include "server/component/dbreplication/dbreplication.h"
#include "server/component/network/config/interface.h"
#include "server/util/crypto/crypto.h"
#include "server/workflow/process/options.h"
#include "server/zor/internal/adapter/adapter_testing.h"
#include "tests/fakes/fakes.h"

namespace zelc::zor::internal::adapter {
namespace {

namespace dbr = component::dbreplication;
namespace wp = workflow::process;
namespace ws = workflow::state;
using ::testing::ElementsAre;
using testing::Args;
using testing::IDs;

constexpr const char* kB = "PHASE:DbReplication(Backup)";
constexpr const char* kBC = "PHASE:DbReplication(Backup.Completed)";
constexpr const char* kBF = "PHASE:DbReplication(Backup.Failed)";
constexpr const char* kL = "PHASE:DbReplication(Logical)";
constexpr const char* kLC = "PHASE:DbReplication(Logical.Completed)";
constexpr const char* kLF = "PHASE:DbReplication(Logical.Failed)";
constexpr const char* kPR = "korvane.deployment.migration_upgrade.prepare.general_replication.resolution";
constexpr const char* kInit = "korvane.deployment.migration_upgrade.prepare.initialize_replicator.error";
constexpr const char* kLogical = "korvane.deployment.migration_upgrade.database.logical_replication.error";
constexpr const char* kDR = "korvane.deployment.migration_upgrade.database_general.resolution";

wp::ExecResult Noop(const Context&) { return {}; }

// A source engine beside a target pool definition whose labels and tags the
// steps look up; the target's progress is the events the test adds, handed
// over at each sync as a peer's state would be.
class DbReplSteps : public testing::StepTest {
 protected:
  void SetUp() override {
    StepTest::SetUp();
    workflow::engine::testing::Stop(e);
    auto tag = [](const char* t) { return wp::Activity(Noop, std::string("end ") + t)->With(wp::Tag(t)); };
    auto target = wp::CreatePool("target", {wp::Label(kB), wp::Activity(Noop, "backup"), tag(kBC), tag(kBF),
                                            wp::Label(kL), wp::Activity(Noop, "logical"), tag(kLC), tag(kLF)});
    ASSERT_TRUE(target) << target.error().Text();
    def = *target;
    auto source = wp::CreatePool("source", {wp::Label("S"), wp::Activity(Noop, "s")});
    ASSERT_TRUE(source);
    auto opened = store->Open(Context(), "exec-2");
    ASSERT_FALSE(opened.Err);
    e = workflow::engine::CreateEngine(wp::Process{"proc", {*source, def}}, store, opened.State);
    ctx = workflow::engine::WithExecCtx(Context(), workflow::engine::ExecuteContext{e, {}, {}});
    monitor = dbr::NewMonitor();
    impl = std::make_shared<dbReplicationImpl>();
    impl->monitor = monitor;
    Set(cfg::NetAddress.For("source"), *component::network::config::ParseCIDR("192.0.2.1/24"));
    Set(cfg::NetAddress.For("target"), *component::network::config::ParseCIDR("192.0.2.2/24"));
    auto a = *component::network::config::ParseCIDR("192.0.2.2/24");
    a.Type = "Static";
    component::network::config::Interface eth0;
    eth0.Name = "eth0";
    eth0.Address = {a};
    component::network::config::Interface lo;
    lo.Name = "lo";
    Set(cfg::NetInterfaces.For("target"), std::vector<component::network::config::Interface>{lo, eth0});
    // No database in these tests: the source sees no standby of its own.
    impl->ops.standbyConnections = [](const Context&, const std::vector<std::string>&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{};
    };
  }

  // The target reached the object under that label or tag with that code:
  // a started label runs the activity after it, a tag ends what ran.
  void Reach(const std::string& name, wp::StateCode code) {
    auto it = def.Labels.find(name);
    wp::ObjectPtr o = it != def.Labels.end() ? it->second : def.Tags.at(name);
    peer->AddEvent({.State = {code}, .Object = o});
    if (it == def.Labels.end()) {
      peer->Active->clear();
      return;
    }
    wp::ObjectPtr step = def.Index.at(std::to_string(std::stoi(o->ID) + 1));
    peer->AddEvent({.State = {wp::RUN}, .Object = step});
    (*peer->Active)[step->ID] = {wp::RUN};
  }
  // The target's service stopped and started again: what ran is suspended.
  void Restart() {
    for (auto& [id, s] : *peer->Active) {
      s.Flags = static_cast<wp::StateFlag>(s.Flags | wp::Suspend);
      peer->AddEvent({.State = s, .Object = def.Index.at(id)});
    }
  }
  void Merge() {
    ws::Process p;
    p.Pools = std::make_shared<ws::PoolMap>();
    (*p.Pools)["target"] = peer->clone();
    e->MergeState(p);
  }
  // A sync that hands over the target's state, after the test's change for
  // that attempt (the last change repeats).
  wp::ObjectPtr SyncThrough(std::vector<std::function<void()>> steps) {
    auto n = std::make_shared<std::size_t>(0);
    return wp::Activity(
        [this, steps, n](const Context&) -> wp::ExecResult {
          if (*n < steps.size()) steps[(*n)++]();
          Merge();
          ++syncs;
          return {};
        },
        "sync");
  }
  std::string Running() { return Run(impl->IsBackupRunning()).Outcome; }

  wp::Pool def;
  std::shared_ptr<ws::Pool> peer = ws::Pool::New();
  std::shared_ptr<dbr::Monitor> monitor;
  std::shared_ptr<dbReplicationImpl> impl;
  int syncs = 0;
};

TEST_F(DbReplSteps, BackupRunningOnlyBetweenTheLatestStartAndATag) {
  Merge();
  EXPECT_EQ(Running(), "no");  // never started
  Reach(kB, wp::RUN);
  Merge();
  EXPECT_EQ(Running(), "yes");
  Reach(kBC, wp::STOP);
  Merge();
  EXPECT_EQ(Running(), "no");  // the tag after the latest start
  Reach(kB, wp::RUN);
  Merge();
  EXPECT_EQ(Running(), "yes");  // the earlier run's tag is ignored
  Reach(kBF, wp::STOP);
  Merge();
  EXPECT_EQ(Running(), "no");
  EXPECT_TRUE(Supports(impl->IsBackupRunning()));
}

// The target's service restarted inside its backup: nothing runs it any
// more, so it is started anew instead of watched for ever, and a watch under
// way ends with the replicator's error.
TEST_F(DbReplSteps, ABackupInterruptedByTheTargetsRestartIsNotRunning) {
  Reach(kB, wp::RUN);
  Merge();
  ASSERT_EQ(Running(), "yes");
  Restart();
  Merge();
  EXPECT_EQ(Running(), "no");

  monitor->Reset(ctx, {});
  Reach(kB, wp::RUN);
  auto sync = SyncThrough({[] {}, [this] { Restart(); }});
  auto r = RunWithSpec(impl->MonitorBackup(std::chrono::seconds(10), sync, nullptr), "fast");
  EXPECT_THAT(IDs(r.Err), ElementsAre(kInit, kPR));
  EXPECT_EQ(syncs, 2);
}

TEST_F(DbReplSteps, MonitorBackupIgnoresAnEarlierRunAndProvesTheBackupToWaitBackup) {
  Reach(kB, wp::RUN);
  Reach(kBC, wp::STOP);  // a completed earlier run
  auto sync = SyncThrough({[this] { Reach(kB, wp::RUN); }, [] {}, [this] { Reach(kBC, wp::STOP); }});
  auto step = impl->MonitorBackup(std::chrono::seconds(10), sync, nullptr);
  EXPECT_EQ(step->Name, "dbRepl.MonitorBackup(10s)");
  auto r = RunWithSpec(step, "fast");
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(syncs, 3);
  EXPECT_FALSE(Run(impl->WaitBackup()).Err);
}

// The file replication's flush of the target waits while the backup is
// watched: held at every poll, however the backup ends, and let go with
// the step.
TEST_F(DbReplSteps, MonitorBackupHoldsTheFileFlushUntilTheBackupEnds) {
  for (const char* end : {kBC, kBF}) {
    SCOPED_TRACE(end);
    syncs = 0;
    int taken = 0;
    std::weak_ptr<void> token;
    std::vector<bool> heldAtPoll;
    impl->holdFileFlush = [&] {
      ++taken;
      auto t = std::make_shared<int>(0);
      token = t;
      return std::shared_ptr<void>(t);
    };
    monitor->Reset(ctx, {});
    auto poll = [&] { heldAtPoll.push_back(!token.expired()); };
    auto sync = SyncThrough({[&] { poll(); Reach(kB, wp::RUN); }, [&] { poll(); }, [&, end] { poll(); Reach(end, wp::STOP); }});
    (void)RunWithSpec(impl->MonitorBackup(std::chrono::seconds(10), sync, nullptr), "fast");
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(heldAtPoll, std::vector<bool>(3, true));
    EXPECT_TRUE(token.expired()) << "the hold outlived the step";
  }
  impl->holdFileFlush = nullptr;
}

// Without a test specification the polls start short and grow towards the
// interval: a backup done by the third poll is seen after a quarter and a
// half second of waiting, not after two whole intervals. The waits are
// counted in the source's looks for its standby, one at most every 100 ms:
// a slow machine makes fewer of them, never more.
TEST_F(DbReplSteps, MonitorBackupPollsSoonAfterTheStart) {
  monitor->Reset(ctx, {});
  int looks = 0;
  impl->ops.standbyConnections = [&](const Context&, const std::vector<std::string>&) -> Result<std::vector<std::string>> {
    ++looks;
    return std::vector<std::string>{};
  };
  auto sync = SyncThrough({[this] { Reach(kB, wp::RUN); }, [] {}, [this] { Reach(kBC, wp::STOP); }});
  auto r = Run(impl->MonitorBackup(std::chrono::seconds(10), sync, nullptr));
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(syncs, 3);
  // The look before the first poll, then 250 ms and 500 ms of them.
  EXPECT_LE(looks, 1 + 3 + 5);
}

// The target's backup ends right after a poll, with the next poll seconds
// away: the standby's new connection on the source (a local query) ends the
// wait at once. While the backup runs the target is asked no more often
// than the polls' own pace, also beside a connection that was there before
// the step began.
TEST_F(DbReplSteps, MonitorBackupSeesTheEndWhenTheStandbyConnects) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    int endsAfterPoll;
    bool connectedBefore;
  } cases[] = {
      {"ends after the first poll", 1, false},
      {"ends after the fifth poll, four seconds before the next", 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    monitor->Reset(ctx, {});
    syncs = 0;
    std::vector<Clock::time_point> polls;
    std::atomic<bool> ended{false};
    std::atomic<int> looksAfterEnd{0};
    impl->ops.standbyConnections = [&](const Context&,
                                       const std::vector<std::string>& addrs) -> Result<std::vector<std::string>> {
      EXPECT_THAT(addrs, ElementsAre("192.0.2.2"));
      std::vector<std::string> ids;
      if (c.connectedBefore) ids.push_back("7");
      if (ended) {
        ids.push_back("42");
        ++looksAfterEnd;
      }
      return ids;
    };
    std::vector<std::function<void()>> steps{[this] { Reach(kB, wp::RUN); }};
    for (int i = 1; i < c.endsAfterPoll; ++i) steps.push_back([] {});
    // The backup ends as this poll returns: the target's tag shows at the next.
    steps.back() = [&, first = c.endsAfterPoll == 1, this] {
      if (first) Reach(kB, wp::RUN);
      ended = true;
    };
    steps.push_back([this] { Reach(kBC, wp::STOP); });
    auto inner = SyncThrough(steps);
    auto sync = wp::Activity(
        [&](const Context& cx) -> wp::ExecResult {
          polls.push_back(Clock::now());
          return inner->SpecAs<wp::ActivitySpec>()->Execute.Call(cx);
        },
        "sync");
    fakes::LogCapture log;
    auto r = Run(impl->MonitorBackup(std::chrono::seconds(10), sync, nullptr));
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(syncs, c.endsAfterPoll + 1);
    ASSERT_EQ(polls.size(), static_cast<std::size_t>(c.endsAfterPoll + 1));
    // Before the end the polls keep their pace: a quarter second, doubling.
    for (int i = 0; i + 1 < c.endsAfterPoll; ++i) {
      EXPECT_GE(polls[i + 1] - polls[i], milliseconds(250) * (1 << i)) << "poll " << i + 2;
    }
    // The end was seen by the first look after it, which asked the target
    // at once: the wait did not go on to the next poll's time.
    EXPECT_TRUE(log.Has("The target's standby connected: asking the target how its backup ended"))
        << "the end was seen only by the next poll";
    EXPECT_EQ(looksAfterEnd, 1);
  }
  EXPECT_FALSE(Run(impl->WaitBackup()).Err);
}

TEST_F(DbReplSteps, AFailedBackupFailsTheMonitorAndTheLaterWait) {
  monitor->Reset(ctx, {});
  auto sync = SyncThrough({[this] { Reach(kB, wp::RUN); }, [this] { Reach(kBF, wp::STOP); }});
  auto r = RunWithSpec(impl->MonitorBackup(std::chrono::seconds(10), sync, nullptr), "fast");
  EXPECT_THAT(IDs(r.Err), ElementsAre(kInit, kPR));
  EXPECT_THAT(Args(r.Err, 1), ElementsAre("192.0.2.1", "192.0.2.2"));
  auto w = Run(impl->WaitBackup());
  EXPECT_THAT(IDs(w.Err), ElementsAre(kInit, kPR));
}

TEST_F(DbReplSteps, AFailedSyncEndsTheMonitorWithTheSyncErrorAndFailsTheWait) {
  monitor->Reset(ctx, {});
  auto sync = wp::Activity([](const Context&) -> wp::ExecResult { return {"", Error("peer unreachable")}; }, "sync");
  auto r = RunWithSpec(impl->MonitorBackup(std::chrono::seconds(10), sync, nullptr), "fast");
  EXPECT_THAT(IDs(r.Err), ElementsAre("korvane.deployment.migration_upgrade.workflow_engine.sync_error", kPR));
  EXPECT_THAT(Args(r.Err, 1), ElementsAre("192.0.2.1", "192.0.2.2", "192.0.2.2"));
  EXPECT_THAT(IDs(Run(impl->WaitBackup()).Err), ElementsAre(kInit, kPR));
}

// The end of an earlier logical run stays out of the wait: only ends after
// the latest start of the backup or of the logical segment count.
TEST_F(DbReplSteps, WaitLogicalCountsOnlyTheLatestLogicalRun) {
  Reach(kB, wp::RUN);
  Reach(kBC, wp::STOP);
  Reach(kL, wp::RUN);
  Reach(kLF, wp::STOP);  // the first logical run failed
  auto sync = SyncThrough({[this] { Reach(kL, wp::RUN); }, [] {}, [this] { Reach(kLC, wp::STOP); }});
  auto r = RunWithSpec(impl->WaitLogical(sync), "fast");
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(syncs, 3);

  Reach(kL, wp::RUN);
  auto failing = SyncThrough({[this] { Reach(kLF, wp::STOP); }});
  r = RunWithSpec(impl->WaitLogical(failing), "fast");
  EXPECT_THAT(IDs(r.Err), ElementsAre(kLogical, kDR));
  auto broken = wp::Activity([](const Context&) -> wp::ExecResult { return {"", Error("down")}; }, "sync");
  EXPECT_THAT(IDs(RunWithSpec(impl->WaitLogical(broken), "fast").Err), ElementsAre(kLogical, kDR));
}

// A service started again after the database phase ended has watched no
// backup: the wait takes the target's tags instead of waiting for ever.
TEST_F(DbReplSteps, WaitBackupInAServiceStartedAgainReadsTheTargetsTags) {
  // The target's progress grows from case to case, as a peer's does.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, wp::StateCode>> reached;
    bool ok;
  } cases[] = {
      {"never started", {}, false},
      {"completed", {{kB, wp::RUN}, {kBC, wp::STOP}}, true},
      {"an earlier run completed, the latest did not end", {{kB, wp::RUN}}, false},
      {"the latest failed", {{kBF, wp::STOP}}, false},
  };
  for (const auto& c : cases) {
    for (const auto& [name, code] : c.reached) Reach(name, code);
    Merge();
    monitor = dbr::NewMonitor();
    impl->monitor = monitor;
    ASSERT_FALSE(monitor->Tracking());
    auto r = Run(impl->WaitBackup());
    if (c.ok) {
      EXPECT_FALSE(r.Err) << c.name;
    } else {
      EXPECT_THAT(IDs(r.Err), ElementsAre(kInit, kPR)) << c.name;
    }
    EXPECT_TRUE(monitor->Tracking()) << c.name;
  }
}

TEST_F(DbReplSteps, StoppedMonitorEndsEveryWait) {
  monitor->Reset(ctx, {});
  EXPECT_FALSE(Run(impl->StopMonitor()).Err);
  EXPECT_FALSE(Run(impl->StopMonitor()).Err);
  EXPECT_FALSE(Run(impl->WaitBackup()).Err);
  EXPECT_FALSE(Run(impl->WaitInSync()).Err);
}

TEST_F(DbReplSteps, DatabaseSizeKeepsTheFirstMeasurement) {
  std::vector<std::uint64_t> sizes{100, 50};
  std::size_t i = 0;
  impl->ops.getDatabaseSize = [&](const Context&) -> Result<cfg::Bytes> { return cfg::Bytes{sizes[i++]}; };
  ASSERT_FALSE(Run(impl->GetDatabaseSize(nullptr)).Err);
  ASSERT_FALSE(Run(impl->GetDatabaseSize(nullptr)).Err);
  EXPECT_EQ(Get(cfg::DbSize).Value, 100u);
  EXPECT_EQ(Get(cfg::DbReplDBRemainingReplicationSize).Value, 50u);
  impl->ops.getDatabaseSize = [](const Context&) -> Result<cfg::Bytes> { return Fail("psql failed"); };
  EXPECT_THAT(IDs(Run(impl->GetDatabaseSize(nullptr)).Err), ElementsAre());
}

TEST_F(DbReplSteps, PasswordFileEntriesStoredAndNeverShown) {
  Put(std::string(util::crypto::kKeyFile), "0123456789abcdef0123456789abcdef");
  Put("/root/.pgpass", "localhost:5432:replication:repl:s3cret\n");
  auto missing = impl->GetPgPassEntry("localhost", "KRDB");
  EXPECT_EQ(missing->Name, "dbRepl.GetPgPassEntry(localhost:KRDB)");
  auto r = Run(missing);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(IDs(r.Err).empty());
  EXPECT_EQ(r.Outcome, "localhost:KRDB");
  r = Run(impl->GetPgPassEntry("localhost", "replication"));
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.Outcome, "");
  auto e = Get(cfg::DbReplPgPass.WithExt("replication"));
  EXPECT_EQ(e.User, "repl");
  EXPECT_EQ(e.Password.Value(), "s3cret");
  // Stored encrypted: the clear password is not in the environment.
  auto raw = this->e->Env()->Get(cfg::DbReplPgPass.WithExt("replication").String());
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->find("s3cret"), std::string::npos);
}

TEST_F(DbReplSteps, CheckpointFailureNamesTheDatabase) {
  impl->ops.checkpoint = [](const Context&, const std::string& db) -> Status {
    if (db != "KRDB") return Fail("unknown database");
    return {};
  };
  EXPECT_FALSE(Run(impl->Checkpoint("KRDB")).Err);
  auto r = Run(impl->Checkpoint("other"));
  EXPECT_THAT(IDs(r.Err), ElementsAre("korvane.deployment.migration_upgrade.create_database_checkpoint.error", kDR));
  EXPECT_EQ(r.Outcome, "other");
}

TEST_F(DbReplSteps, IsLogicalStoresTheAnswer) {
  for (bool logical : {true, false}) {
    impl->ops.isLogical = [logical](const Context&) -> Result<bool> { return logical; };
    auto r = Run(impl->IsLogical());
    EXPECT_EQ(r.Outcome, logical ? "yes" : "no");
    EXPECT_EQ(Get(cfg::DbReplLogicalReplicationEnabled), r.Outcome);
  }
}

}  // namespace
}  // namespace zelc::zor::internal::adapter
