// The whole database hand-over between two real PostgreSQL servers, each
// in a network namespace and a root folder of its own, joined by a veth
// pair: base backup into a standby, monitor, promotion, logical
// replication with sequences, and the in-place engine upgrade.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "server/component/dbreplication/dbreplication.h"
#include "server/component/dbreplication/internal/internal.h"
#include "server/component/dbupgrade/dbupgrade.h"
#include "server/database/database.h"
#include "server/util/file/file.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/namespaces.h"
#include "tests/pg/server.h"
#include "tests/testutil/testutil.h"
#include "tests/testutil/thread.h"

namespace zelc::component::dbreplication {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

template <class F>
bool Eventually(F f, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string FakeDB(const std::string& tool) {
  return fakes::BinDir().substr(0, fakes::BinDir().size() - 3) + "db/" + tool;
}

struct Side {
  testutil::TempDir root;
  std::unique_ptr<fakes::NetNamespace> ns;
  std::unique_ptr<testpg::Server> db;
  std::string R(const std::string& fixed) const { return root.path().string() + fixed; }
};

// This process plays one appliance at a time: its root prefix, its psql
// server and its SQL pool.
void Become(const Side& s) {
  util::file::SetRoot(s.root.path().string());
  ::setenv("PGHOST", s.db->options().socketDir.c_str(), 1);
  ::setenv("PGPORT", "5432", 1);
  serviceconfig::ServiceConfig cfg;
  cfg.Db.ConnectionString = s.db->Conninfo("KRDB");
  cfg.Db.MaxDBConnections = 4;
  ASSERT_TRUE(database::InitDb(Context(), cfg));
}

network::config::Address Addr(const char* cidr) { return *network::config::ParseCIDR(cidr); }

TEST(Replication, StandbyPromotionLogicalHandOverAndEngineUpgrade) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root for the postgres user and namespaces";
  Side src, dst;
  src.ns = fakes::NetNamespace::New();
  dst.ns = fakes::NetNamespace::New();
  if (!src.ns || !dst.ns) GTEST_SKIP() << "no network namespaces";
  ASSERT_TRUE(fakes::AddVeth(*src.ns, "eth0", *dst.ns, "eth0"));
  ASSERT_EQ(src.ns->Run("ip address add 192.0.2.1/24 dev eth0 && ip address add 2001:db8::1/64 dev eth0 nodad"), 0);
  ASSERT_EQ(dst.ns->Run("ip address add 192.0.2.5/24 dev eth0 && ip address add 2001:db8::5/64 dev eth0 nodad"), 0);
  for (Side* s : {&src, &dst}) fs::permissions(s->root.path(), fs::perms(0755));
  const std::string ca = src.R("/ca");
  ASSERT_TRUE(testpg::MakeTestCA(ca));

  src.db = std::make_unique<testpg::Server>(testpg::ServerOptions{
      .dataDir = src.R("/storage/db/zpostgres"), .socketDir = src.R("/sock"), .listen = "192.0.2.1",
      .netns = src.ns->Path(),
      .settings = testpg::ReplicationPrimarySettings(ca)});
  ASSERT_TRUE(src.db->Init());
  ASSERT_TRUE(src.db->Start());
  const std::string password = "pw'with\\odd chars";
  ASSERT_TRUE(src.db->Exec("postgres", "CREATE DATABASE \"KRDB\""));
  ASSERT_TRUE(src.db->Exec("KRDB",
                           "CREATE TABLE t (id int PRIMARY KEY, v text); CREATE SEQUENCE s1; "
                           "SELECT nextval('s1'), nextval('s1'); INSERT INTO t VALUES (0, 'before');"
                           "CREATE ROLE replicator WITH REPLICATION LOGIN PASSWORD 'pw''with\\odd chars'"));

  // The target: its own server, stopped; the engine's binaries under its root.
  dst.db = std::make_unique<testpg::Server>(testpg::ServerOptions{
      .dataDir = dst.R("/storage/db/zpostgres"), .socketDir = dst.R("/sock"), .listen = "192.0.2.5",
      .netns = dst.ns->Path()});
  ASSERT_TRUE(dst.db->Init());
  fs::create_directories(dst.R("/opt/tarvik/zpostgres/current/bin/tvk_dxq_config"));
  fs::create_directories(dst.R("/opt/tarvik/zpostgres/current/scripts"));
  fs::create_directory_symlink("/usr/lib/postgresql/15", dst.R("/opt/tarvik/zpostgres/15"));
  fs::copy_file(FakeDB("pg_start"), dst.R("/opt/tarvik/zpostgres/current/scripts/pg_start"));
  fs::copy_file(FakeDB("pg_stop"), dst.R("/opt/tarvik/zpostgres/current/scripts/pg_stop"));
  fs::copy_file(FakeDB("tvk_dxq_config.py"), dst.R("/opt/tarvik/zpostgres/current/bin/tvk_dxq_config/tvk_dxq_config.py"));
  for (const char* d : {"/storage/db/xlog", "/storage/db/tbs/t1", "/storage/lifecycle/zelc/current", "/var/log"}) {
    fs::create_directories(dst.R(d));
  }
  ASSERT_EQ(testpg::Server::Sh("chown postgres: " + testpg::Server::Quote(dst.R("/storage/db/xlog")) + " " +
                               testpg::Server::Quote(dst.R("/storage/db/tbs/t1"))),
            0);
  ::setenv("TARVIK_POSTGRES_DATA", "/storage/db/zpostgres", 1);
  ::setenv("TARVIK_POSTGRES_XLOG", "/storage/db/xlog", 1);
  ::setenv("TARVIK_POSTGRES_TBSPACE_SEAT", "/storage/db/tbs", 1);
  ::setenv("TARVIK_POSTGRES_OS_ADMIN", "postgres", 1);
  auto oldSettings = SetBackupSettings([] { return BackupSettings{"fast", false}; });
  // The server's own psql: the distribution's /usr/bin/psql is a Perl
  // wrapper that takes a few hundred milliseconds before it starts it.
  const auto oldPrograms = internal::GetPrograms();
  {
    auto programs = oldPrograms;
    programs.psql = src.db->options().bin + "/psql";
    internal::SetPrograms(programs);
  }
  // What the test set for the whole process goes back on every way out, so
  // a failed check here leaves the suite's other cases as they were.
  struct Restore {
    std::function<void()> f;
    ~Restore() { f(); }
  } restore{[&] {
    internal::SetPrograms(oldPrograms);
    SetBackupSettings(oldSettings);
    util::file::SetRoot("");
    (void)database::CloseDb(Context());
    for (const char* e : {"PGHOST", "PGPORT", "ZELC_ROOT", "ZELC_PG_OPTIONS", "TARVIK_POSTGRES_DATA",
                          "TARVIK_POSTGRES_XLOG", "TARVIK_POSTGRES_TBSPACE_SEAT", "TARVIK_POSTGRES_OS_ADMIN"}) {
      ::unsetenv(e);
    }
  }};
  Context ctx;

  // Source: allow the target for replication; nothing connects yet.
  Become(src);
  const std::vector<network::config::Address> target{Addr("192.0.2.5/24"), Addr("2001:db8::5/64")};
  ASSERT_TRUE(EnableRemoteConnection(ctx, "replication", target));
  EXPECT_EQ(src.db->Query("KRDB", "SELECT count(*) FROM pg_hba_file_rules WHERE 'replication' = ANY(database) AND "
                                  "type = 'hostssl' AND auth_method = 'password'"),
            "2");
  // The grace outlasts any wait of this test, on any machine: the glitch
  // below must never be judged by how fast the machine is.
  auto m = NewMonitor({.progressInterval = std::chrono::milliseconds(100),
                       .syncInterval = std::chrono::milliseconds(100),
                       .syncAttempts = 600,
                       .missingGrace = std::chrono::minutes(30)});
  m->Reset(ctx, target);
  {
    // No standby: the tracking bears it for its grace, warning at each
    // check, then fails.
    fakes::LogCapture log;
    auto brief =
        NewMonitor({.progressInterval = std::chrono::milliseconds(50), .missingGrace = std::chrono::milliseconds(300)});
    brief->Reset(ctx, target);
    const auto start = std::chrono::steady_clock::now();
    auto tp = brief->TrackProgress(ctx, nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    ASSERT_FALSE(tp);
    EXPECT_TRUE(tp.error().Is(ErrTrackProgressFailed));
    EXPECT_EQ(tp.error().Text(), "track progress failed: replication slot is missing");
    EXPECT_FALSE(log.Containing("The standby's replication connection is missing; waiting up to 300ms for it").empty());
    EXPECT_EQ(log.Containing("The replication slot is missing").size(), 1u);
  }

  // Target: the base backup, as the monitor on the source waits for it.
  Status waited;
  testutil::Thread waitBackup([&] { waited = m->WaitBackup(ctx); }, [&] { m->Stop(ctx); });
  std::vector<Bytes> progress;
  std::mutex mu;
  util::file::SetRoot(dst.root.path().string());
  Status backup;
  {
    fakes::ThreadIn in(*dst.ns);
    backup = Backup(ctx, Version{1500, 0}, "/var/log/pgbasebackup_monitoring.txt",
                    [&](Bytes b) {
                      std::lock_guard l(mu);
                      progress.push_back(b);
                    },
                    "192.0.2.1", 5432, "replicator", password, ca + "/ca.pem");
  }
  m->BackupCompleted(ctx, !backup);
  waitBackup.join();
  ASSERT_TRUE(backup) << backup.error().Text();
  EXPECT_TRUE(waited);
  {
    std::lock_guard l(mu);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 0u);
  }
  EXPECT_TRUE(fs::exists(dst.R("/storage/db/zpostgres/standby.signal")));
  std::string conf = testutil::ReadFile(dst.R("/storage/db/zpostgres/postgresql.conf"));
  EXPECT_THAT(conf, HasSubstr("\n# ZOR_CONFIGURATION_BEGIN\nrecovery_target_timeline = 'latest'\n primary_conninfo = "
                              "'host=192.0.2.1 port=5432 user=replicator sslmode=verify-ca"));

  // A stopped standby cannot be promoted: the failed recovery test stands.
  Become(dst);
  {
    fakes::LogCapture log;
    EXPECT_FALSE(PromoteStandby(ctx, Version{1500, 0}));
    EXPECT_FALSE(log.Containing("dbreplication: promote failed: pg_is_in_recovery() failed").empty());
  }

  // The standby follows the source.
  ASSERT_TRUE(dst.db->Start());
  EXPECT_EQ(dst.db->Query("KRDB", "SELECT pg_is_in_recovery()"), "t");
  ASSERT_TRUE(src.db->Exec("KRDB", "INSERT INTO t VALUES (1, 'streamed')"));
  ASSERT_TRUE(Eventually([&] { return dst.db->Query("KRDB", "SELECT v FROM t WHERE id = 1") == "streamed"; }));
  EXPECT_EQ(src.db->Query("KRDB", "SELECT client_addr FROM pg_stat_replication"), "192.0.2.5");

  Become(src);
  ASSERT_TRUE(m->WaitInSync(ctx));
  {
    // An idle source, its standby caught up: the standby has replayed the
    // very position the wait reads, and the wait's first check says so.
    // The next check would come only after the hour set here. The server's
    // own housekeeping may move the position between the test's look and
    // the wait's read: then the probe is made again, three times at most.
    auto idle = NewMonitor({.syncInterval = std::chrono::hours(2), .syncAttempts = 1,
                            .syncCheck = std::chrono::hours(1)});
    bool inSyncAtOnce = false;
    for (int probe = 0; probe < 3 && !inSyncAtOnce; ++probe) {
      ASSERT_TRUE(Eventually([&] {
        return src.db->Query("KRDB", "SELECT count(*) FROM pg_stat_replication WHERE replay_lsn >= "
                                     "pg_current_wal_lsn()") == "1";
      }));
      fakes::LogCapture log;
      idle->Reset(ctx, target);
      std::mutex doneMu;
      std::condition_variable doneCv;
      bool done = false;
      testutil::Thread wait(
          [&] {
            (void)idle->WaitInSync(ctx);
            std::lock_guard l(doneMu);
            done = true;
            doneCv.notify_all();
          },
          [&] { idle->Stop(ctx); });
      {
        std::unique_lock l(doneMu);
        doneCv.wait_for(l, std::chrono::seconds(30), [&] { return done; });
      }
      idle->Stop(ctx);  // a stopped wait returns without its line
      wait.join();
      inSyncAtOnce = log.Containing("The peers are in sync").size() == 1;
    }
    EXPECT_TRUE(inSyncAtOnce) << "the wait for an idle source's position went past its first check";
  }
  {
    // A session the services' stop does not end goes on writing WAL without
    // pause (housekeeping), and the standby applies a little behind it: the
    // source's position is ahead of the standby's at every poll, yet the
    // wait ends once the standby has replayed the position the wait began at,
    // within its one attempt (each second of the wait is one of downtime).
    const std::string tag = "in-sync-housekeeping";
    ASSERT_TRUE(dst.db->Exec("postgres", "ALTER SYSTEM SET recovery_min_apply_delay = '2s'"));
    ASSERT_TRUE(dst.db->Exec("postgres", "SELECT pg_reload_conf()"));
    struct Undelay {
      const Side& dst;
      ~Undelay() {
        (void)dst.db->Exec("postgres", "ALTER SYSTEM RESET recovery_min_apply_delay");
        (void)dst.db->Exec("postgres", "SELECT pg_reload_conf()");
      }
    } undelay{dst};
    testutil::Thread writer(
        [&] {
          (void)src.db->Exec("KRDB", "DO $$ BEGIN LOOP PERFORM pg_logical_emit_message(true, '" + tag +
                                         "', 'x'); COMMIT; END LOOP; END $$");
        },
        [&] {
          (void)src.db->Exec("postgres", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE "
                                         "'%" + tag + "%' AND pid <> pg_backend_pid()");
        });
    ASSERT_TRUE(Eventually([&] {
      return src.db->Query("postgres", "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%" + tag +
                                           "%' AND pid <> pg_backend_pid()") == "1";
    }));
    // A row committed before the wait is on the standby once it returns.
    ASSERT_TRUE(src.db->Exec("KRDB", "CREATE TABLE before_wait (v text); INSERT INTO before_wait VALUES ('committed')"));
    fakes::LogCapture log;
    auto busy = NewMonitor({.syncInterval = std::chrono::seconds(60), .syncAttempts = 1});
    busy->Reset(ctx, target);
    Status s = busy->WaitInSync(ctx);
    EXPECT_TRUE(s) << s.error().Text();
    EXPECT_FALSE(log.Containing("The peers are in sync").empty());
    EXPECT_EQ(dst.db->Query("KRDB", "SELECT string_agg(v, ',') FROM before_wait"), "committed");
  }
  std::atomic<int> reports = 0;
  Status tracked;
  fakes::LogCapture seen;  // before the tracking takes its logger
  testutil::Thread track([&] { tracked = m->TrackProgress(ctx, [&](const Context&, Bytes) { ++reports; }); },
                         [&] { m->Stop(ctx); });
  ASSERT_TRUE(Eventually([&] { return reports.load() >= 2; }));
  // The standby's connection drops (a lan glitch) and comes back: the
  // tracking bears it, and reports again.
  {
    ASSERT_EQ(dst.ns->Run("ip link set eth0 down"), 0);
    ASSERT_TRUE(src.db->Exec("KRDB", "SELECT pg_terminate_backend(pid) FROM pg_stat_replication"));
    ASSERT_TRUE(Eventually([&] { return src.db->Query("KRDB", "SELECT count(*) FROM pg_stat_replication") == "0"; }));
    const size_t checks = seen.Containing("Checking if  the replication slot is present").size();
    EXPECT_TRUE(Eventually([&] { return seen.Containing("Checking if  the replication slot is present").size() >= checks + 2; }))
        << "the tracking ended when the connection went";
    EXPECT_FALSE(
        seen.Containing("The standby's replication connection is missing; waiting up to 30m0s for it").empty());
    ASSERT_EQ(dst.ns->Run("ip link set eth0 up"), 0);
  }
  ASSERT_TRUE(Eventually([&] {
    return src.db->Query("KRDB", "SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming'") == "1";
  }));
  const int before = reports.load();
  ASSERT_TRUE(Eventually([&] { return reports.load() >= before + 2; }));
  m->Stop(ctx);  // ends the tracking
  track.join();
  EXPECT_TRUE(tracked) << tracked.error().Text();

  // Stop ends a wait that would otherwise last its whole schedule.
  auto never = NewMonitor({.syncInterval = std::chrono::milliseconds(100), .syncAttempts = 100000});
  never->Reset(ctx, {Addr("192.0.2.99/24")});
  Status inSync = Fail(Error("not returned"));
  testutil::Thread sync([&] { inSync = never->WaitInSync(ctx); }, [&] { never->Stop(ctx); });
  std::this_thread::yield();
  never->Stop(ctx);  // returns only after the wait has
  sync.join();
  EXPECT_TRUE(inSync);

  // Logical path: publication and slot on the source, replayed by the standby.
  m->Reset(ctx, target);
  ASSERT_TRUE(DeletePublication(ctx, "rdu_publication"));
  ASSERT_TRUE(CreatePublication(ctx, "rdu_publication"));
  ASSERT_TRUE(DeleteReplicationSlot(ctx, "rdu_subscription"));  // none yet
  auto slotLSN = CreateReplicationSlot(ctx, "rdu_subscription");
  ASSERT_TRUE(slotLSN) << slotLSN.error().Text();
  ASSERT_TRUE(m->WaitLSNIsReplicated(ctx, *slotLSN));
  // The position the standby has replayed is replicated as it stands: a
  // source that has nothing more to send (its services stopped) is not
  // waited for until some later write moves the standby past it.
  {
    const std::string replayed = src.db->Query("postgres", "SELECT replay_lsn FROM pg_stat_replication");
    ASSERT_FALSE(replayed.empty());
    auto exact = NewMonitor({.syncInterval = std::chrono::milliseconds(20), .syncAttempts = 3});
    exact->Reset(ctx, target);
    Status at = exact->WaitLSNIsReplicated(ctx, replayed);
    EXPECT_TRUE(at) << replayed << ": " << at.error().Text();
  }

  // Target: promoted; a second promotion runs nothing.
  Become(dst);
  fakes::LogCapture log;
  ASSERT_TRUE(PromoteStandby(ctx, Version{1500, 0}));
  EXPECT_EQ(dst.db->Query("KRDB", "SELECT pg_is_in_recovery()"), "f");
  log.Clear();
  ASSERT_TRUE(PromoteStandby(ctx, Version{1500, 0}));
  EXPECT_TRUE(log.Has("dbreplication: promote completed, already promoted"));
  EXPECT_TRUE(log.Containing("Run command").empty());
  auto replayed = GetLastReplayedLSN(ctx);
  ASSERT_TRUE(replayed) << replayed.error().Text();

  // Source: the slot moves to the target's position; KRDB is allowed.
  Become(src);
  ASSERT_TRUE(SetReplicationSlotAdvance(ctx, "rdu_subscription", *replayed));
  ASSERT_TRUE(EnableRemoteConnection(ctx, "KRDB", target));

  // Target: the engine upgrade in place (the real pg_upgrade, 15 to 15).
  Become(dst);
  ::setenv("ZELC_ROOT", dst.root.path().c_str(), 1);
  ::setenv("ZELC_PG_OPTIONS", dst.db->StartOptions().c_str(), 1);
  // The appliance's python at its fixed path under the root: this machine's.
  fs::create_directories(dst.root.path() / "usr/bin");
  fs::create_symlink("/usr/bin/python3", dst.root.path() / internal::GetPrograms().python.substr(1));
  {
    fakes::ThreadIn in(*dst.ns);  // the engine's scripts start it in its namespace
    ASSERT_TRUE(dbupgrade::BackupConfigFiles(ctx));
    ASSERT_TRUE(dbupgrade::StopDatabase(ctx, Version{1500, 0}));
    // A switchover run again after a kill here finds the promoted database
    // stopped: the promotion counts as done, and runs nothing.
    log.Clear();
    ASSERT_TRUE(PromoteStandby(ctx, Version{1500, 0}));
    EXPECT_TRUE(log.Has("dbreplication: promote completed, already promoted; the database is stopped"));
    EXPECT_TRUE(log.Containing("Run command").empty());
    ASSERT_TRUE(dbupgrade::StopDatabase(ctx, Version{1500, 0}));  // runs nothing, as the rerun's does
    ASSERT_TRUE(dbupgrade::Upgrade(ctx));
    ASSERT_TRUE(dbupgrade::RestoreConfigFiles(ctx));
    ASSERT_TRUE(dbupgrade::StartDatabase(ctx, Version{})) << [&] {
      std::string t;
      auto msgs = log.Messages();
      for (size_t i = msgs.size() > 40 ? msgs.size() - 40 : 0; i < msgs.size(); ++i) t += msgs[i] + "\n";
      return t;
    }();
  }
  EXPECT_THAT(testutil::ReadFile(dst.R("/storage/db/zpostgres/postgresql.conf")),
              ::testing::AllOf(::testing::Not(HasSubstr("ZOR_CONFIGURATION")),
                               ::testing::Not(HasSubstr("primary_conninfo = 'host="))));
  EXPECT_TRUE(fs::exists(dst.R("/storage/db/zpostgres.old")));  // pg_upgrade really ran
  EXPECT_EQ(dst.db->Query("KRDB", "SELECT string_agg(v, ',' ORDER BY id) FROM t"), "before,streamed");
  Become(dst);
  auto v = dbupgrade::GetVersion(ctx);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Major, 1500);

  // Target subscribes; later changes on the source arrive by logical replication.
  ASSERT_TRUE(CreateSubscription(ctx, "rdu_subscription", "rdu_publication", "192.0.2.1", 5432, "replicator", password,
                                 ca + "/ca.pem"));
  Become(src);
  ASSERT_TRUE(src.db->Exec("KRDB", "INSERT INTO t VALUES (2, 'logical')"));
  ASSERT_TRUE(Eventually([&] { return dst.db->Query("KRDB", "SELECT v FROM t WHERE id = 2") == "logical"; }));

  // Switchover: sequences read on the source, written on the target.
  auto rows = GetSequences(ctx);
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0], (SequenceRow{"public", "s1", "3"}));
  Become(dst);
  ASSERT_TRUE(DeleteSubscription(ctx, "rdu_subscription"));
  // The subscription lets its slot go before it is dropped: the drop does
  // not reach the source, whose slot goes only with the source's own
  // clean-up (a cancel).
  EXPECT_EQ(src.db->Query("KRDB", "SELECT count(*) FROM pg_replication_slots WHERE slot_name = 'rdu_subscription'"), "1");
  ASSERT_TRUE(DeleteSubscription(ctx, "rdu_subscription"));  // gone: nothing to run
  ASSERT_TRUE(DeletePublication(ctx, "rdu_publication"));
  ASSERT_TRUE(SetSequences(ctx, *rows));
  EXPECT_EQ(dst.db->Query("KRDB", "SELECT nextval('s1')"), "4");

  // Cancel on the source: the slot goes, and so do the target's access and
  // a session of the target's still open (a peer that vanished mid-copy
  // would hold it until its connection timed out); the source's own stay.
  Become(src);
  ASSERT_TRUE(DeleteReplicationSlot(ctx, "rdu_subscription"));
  EXPECT_EQ(src.db->Query("KRDB", "SELECT count(*) FROM pg_replication_slots"), "0");
  const std::string fromTarget = "SELECT count(*) FROM pg_stat_activity WHERE client_addr = '192.0.2.5'";
  ASSERT_EQ(dst.ns->Run("PGPASSWORD=" + testpg::Server::Quote(password) + " timeout 120 " + src.db->options().bin +
                        "/psql 'host=192.0.2.1 dbname=KRDB user=replicator sslmode=require' -c 'SELECT pg_sleep(110)' "
                        ">/dev/null 2>&1 &"),
            0);
  ASSERT_TRUE(Eventually([&] { return src.db->Query("KRDB", fromTarget) == "1"; }));
  ASSERT_TRUE(DisableRemoteConnection(ctx));
  EXPECT_EQ(src.db->Query("KRDB", "SELECT count(*) FROM pg_hba_file_rules WHERE type = 'hostssl'"), "0");
  EXPECT_TRUE(Eventually([&] { return src.db->Query("KRDB", fromTarget) == "0"; }));
}

}  // namespace
}  // namespace zelc::component::dbreplication
