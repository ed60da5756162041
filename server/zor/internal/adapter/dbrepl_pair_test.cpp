// The database replication steps on a real PostgreSQL pair, each server in
// a network namespace and a root folder of its own joined by a veth pair:
// the source opened to the target's addresses, the target's base backup
// with its remaining bytes falling, the standby in sync with its lag
// tracked until the monitor stops, and the logical hand-over's source and
// target steps (publication, slot, promotion, replayed position, slot
// advance, a subscription that carries new rows, sequences aligned).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "server/component/dbreplication/dbreplication.h"
#include "server/component/dbreplication/internal/internal.h"
#include "server/database/database.h"
#include "server/util/crypto/crypto.h"
#include "server/util/file/file.h"
#include "server/zor/internal/adapter/adapter_testing.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/namespaces.h"
#include "tests/pg/server.h"
#include "tests/testutil/thread.h"

namespace zelc::zor::internal::adapter {
namespace {

namespace fs = std::filesystem;
namespace dbr = component::dbreplication;

template <class F>
bool Eventually(F f, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

struct Side {
  testutil::TempDir root;
  std::unique_ptr<fakes::NetNamespace> ns;
  std::unique_ptr<testpg::Server> db;
  std::string R(const std::string& fixed) const { return root.path().string() + fixed; }
};

class DbReplPair : public testing::StepTest {
 protected:
  void SetUp() override {
    StepTest::SetUp();
    if (::getuid() != 0) GTEST_SKIP() << "needs root for the postgres user and namespaces";
    src.ns = fakes::NetNamespace::New();
    dst.ns = fakes::NetNamespace::New();
    if (!src.ns || !dst.ns) GTEST_SKIP() << "no network namespaces";
    ASSERT_TRUE(fakes::AddVeth(*src.ns, "eth0", *dst.ns, "eth0"));
    ASSERT_EQ(src.ns->Run("ip address add 192.0.2.1/24 dev eth0"), 0);
    ASSERT_EQ(dst.ns->Run("ip address add 192.0.2.5/24 dev eth0"), 0);
    for (Side* s : {&src, &dst}) fs::permissions(s->root.path(), fs::perms(0755));
    ca = src.R("/ca");
    ASSERT_TRUE(testpg::MakeTestCA(ca));
    src.db = std::make_unique<testpg::Server>(testpg::ServerOptions{
        .dataDir = src.R("/storage/db/zpostgres"), .socketDir = src.R("/sock"), .listen = "192.0.2.1",
        .netns = src.ns->Path(),
        .settings = testpg::ReplicationPrimarySettings(ca)});
    ASSERT_TRUE(src.db->Init());
    ASSERT_TRUE(src.db->Start());
    ASSERT_TRUE(src.db->Exec("postgres", "CREATE DATABASE \"KRDB\""));
    ASSERT_TRUE(src.db->Exec("KRDB",
                             "CREATE TABLE t (id int PRIMARY KEY, v text); CREATE SEQUENCE s1; "
                             "SELECT nextval('s1'), nextval('s1'), nextval('s1'); INSERT INTO t VALUES (0, 'before');"
                             "CREATE ROLE replicator WITH REPLICATION SUPERUSER LOGIN PASSWORD 'Repl-1!'"));
    // The target: an empty server of its own, stopped until the backup.
    dst.db = std::make_unique<testpg::Server>(testpg::ServerOptions{
        .dataDir = dst.R("/storage/db/zpostgres"), .socketDir = dst.R("/sock"), .listen = "192.0.2.5",
        .netns = dst.ns->Path()});
    ASSERT_TRUE(dst.db->Init());
    for (const char* d : {"/storage/db/xlog", "/storage/db/tbs/t1", "/var/log", "/opt/tarvik/zpostgres"})
      fs::create_directories(dst.R(d));
    // The engine's binaries under the target's root.
    fs::create_directory_symlink("/usr/lib/postgresql/15", dst.R("/opt/tarvik/zpostgres/15"));
    ASSERT_EQ(testpg::Server::Sh("chown postgres: " + testpg::Server::Quote(dst.R("/storage/db/xlog")) + " " +
                                 testpg::Server::Quote(dst.R("/storage/db/tbs/t1"))),
              0);
    ::setenv("TARVIK_POSTGRES_DATA", "/storage/db/zpostgres", 1);
    ::setenv("TARVIK_POSTGRES_XLOG", "/storage/db/xlog", 1);
    ::setenv("TARVIK_POSTGRES_TBSPACE_SEAT", "/storage/db/tbs", 1);
    ::setenv("TARVIK_POSTGRES_OS_ADMIN", "postgres", 1);
    // The server's own psql: the distribution's /usr/bin/psql is a Perl
    // wrapper that takes a few hundred milliseconds before it starts it.
    oldPrograms = dbr::internal::GetPrograms();
    auto programs = oldPrograms;
    programs.psql = src.db->options().bin + "/psql";
    dbr::internal::SetPrograms(programs);
    oldSettings = dbr::SetBackupSettings(
        [] { return dbr::BackupSettings{"fast", false, std::chrono::milliseconds(250)}; });

    a.monitor = dbr::NewMonitor({.progressInterval = std::chrono::milliseconds(100),
                                 .syncInterval = std::chrono::milliseconds(100),
                                 .syncAttempts = 600});
    a.updateProgress = [this](const Context&, const cfg::Cfg<cfg::Bytes>& v, cfg::Bytes) {
      if (v.String() == cfg::DbReplDBRemainingReplicationSize.String()) ++reports;
    };
    // What the two appliances know of each other, as the catalogue holds it.
    // The target's addresses come from its interfaces: the second one's
    // static addresses of the primary address's family.
    cfg::Address target = *component::network::config::ParseCIDR("192.0.2.5/24");
    target.Type = "Static";
    Set(cfg::NetAddress.For("target"), target);
    cfg::Address source = *component::network::config::ParseCIDR("192.0.2.1/24");
    source.Type = "Static";
    Set(cfg::NetAddress.For("source"), source);
    // The CA at the appliance's own certificate path, under the target's root.
    fs::create_directories(dst.R("/storage/db/zpostgres_ssl"));
    fs::copy_file(ca + "/ca.pem", dst.R("/storage/db/zpostgres_ssl/root_ca.pem"));
    fs::permissions(dst.R("/storage/db/zpostgres_ssl/root_ca.pem"), fs::perms(0644));
    std::vector<cfg::Interface> ifaces(2);
    ifaces[0].Name = "lo";
    ifaces[1].Name = "eth0";
    ifaces[1].Address = {target};
    Set(cfg::NetInterfaces.For("target"), ifaces);
    Set(cfg::DbUpgradeVersion.For("source"), cfg::RawJSON{R"({"Major":1500,"Patch":0})"});
    // The service's key, in every root the process plays an appliance in.
    Put(std::string(util::crypto::kKeyFile), "a key of the service for the test");
    for (Side* s : {&src, &dst}) {
      fs::path key = s->R(std::string(util::crypto::kKeyFile));
      fs::create_directories(key.parent_path());
      std::ofstream(key) << "a key of the service for the test";
    }
    // The source's replication login as the target's pgpass lines hold it
    // (stored encrypted with the service's key).
    for (const char* db : {"replication", "KRDB"})
      Set(cfg::DbReplPgPass.WithExt(std::string(db)),
          cfg::PgPassEntry{"192.0.2.1", 5432, db, "replicator", util::crypto::Sensitive("Repl-1!")});
  }
  void TearDown() override {
    if (oldSettings) dbr::SetBackupSettings(oldSettings);
    dbr::internal::SetPrograms(oldPrograms);
    util::file::SetRoot("");
    StepTest::TearDown();
  }
  // This process plays one appliance at a time: its root prefix, its psql
  // server and its SQL pool. The catalogue is the one both share here.
  void Become(const Side& s) {
    util::file::SetRoot(s.root.path().string());
    ::setenv("PGHOST", s.db->options().socketDir.c_str(), 1);
    ::setenv("PGPORT", "5432", 1);
    serviceconfig::ServiceConfig c;
    c.Db.ConnectionString = s.db->Conninfo("KRDB");
    c.Db.MaxDBConnections = 4;
    ASSERT_TRUE(database::InitDb(Context(), c));
  }
  void Ok(const process::ObjectPtr& s) {
    auto r = Run(s);
    if (r.Err) {
      std::string lines;
      for (const auto& m : log.Messages()) lines += m + "\n";
      FAIL() << s->Name << ": " << r.Err->Text() << " " << r.Outcome << "\n" << lines;
    }
    log.Clear();
  }

  fakes::LogCapture log;
  Side src, dst;
  std::string ca;
  dbReplicationImpl a;
  std::function<dbr::BackupSettings()> oldSettings;
  dbr::internal::Programs oldPrograms = dbr::internal::GetPrograms();
  std::atomic<int> reports = 0;
};

TEST_F(DbReplPair, StepsCarryTheStandbyThroughTheLogicalHandOver) {
  const auto targets = cfg::NetAddresses.For("target");
  Become(src);
  Ok(a.EnableRemoteConnection("replication", targets));
  EXPECT_EQ(src.db->Query("KRDB", "SELECT count(*) FROM pg_hba_file_rules WHERE 'replication' = ANY(database) AND "
                                  "type = 'hostssl'"),
            "1");
  Ok(a.ResetMonitor(targets));

  // Target: the base backup through its step, over a link slowed so that
  // the backup (about 60 MB) lasts some seconds, pg_basebackup reporting
  // its progress once a second and the step reading it every quarter
  // second; every remaining size the step stores is watched.
  util::file::SetRoot(dst.root.path().string());
  ASSERT_EQ(src.ns->Run("tc qdisc add dev eth0 root tbf rate 128mbit burst 64kbit latency 400ms"), 0);
  const cfg::Bytes unset{std::uint64_t(1) << 50};
  Set(cfg::DbReplDBRemainingReplicationSize, unset);
  std::vector<std::uint64_t> seen;
  std::atomic<bool> backedUp = false;
  std::thread watch([&] {
    auto note = [&] {
      auto v = cfg::DbReplDBRemainingReplicationSize.Load(ctx);
      if (v && v->Value != unset.Value && (seen.empty() || seen.back() != v->Value)) seen.push_back(v->Value);
    };
    while (!backedUp) {
      note();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    note();
  });
  {
    fakes::ThreadIn in(*dst.ns);
    Ok(a.Backup("/var/log/pgbasebackup_monitoring.txt"));
  }
  backedUp = true;
  watch.join();
  ASSERT_EQ(src.ns->Run("tc qdisc del dev eth0 root"), 0);
  ASSERT_GE(seen.size(), 2u) << "no remaining size before the end";
  EXPECT_GT(seen.front(), 0u);
  EXPECT_TRUE(std::is_sorted(seen.rbegin(), seen.rend())) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen.back(), 0u);
  a.monitor->BackupCompleted(ctx, false);
  ASSERT_TRUE(dst.db->Start());
  ASSERT_TRUE(src.db->Exec("KRDB", "INSERT INTO t VALUES (1, 'streamed')"));
  ASSERT_TRUE(Eventually([&] { return dst.db->Query("KRDB", "SELECT v FROM t WHERE id = 1") == "streamed"; }));

  // Source: in sync, the lag tracked until the monitor stops.
  Become(src);
  Ok(a.WaitInSync());
  process::ExecResult tracked;
  testutil::Thread track([&] { tracked = Run(a.TrackProgress(nullptr)); }, [&] { a.monitor->Stop(ctx); });
  ASSERT_TRUE(Eventually([&] { return reports.load() >= 2; }));  // the standby's lag, reported
  Ok(a.StopMonitor());
  track.join();
  EXPECT_FALSE(tracked.Err);

  // Logical: publication and slot on the source, replayed by the standby.
  Ok(a.ResetMonitor(targets));
  Ok(a.CreatePublication("rdu_publication"));
  Ok(a.CreateReplicationSlot("rdu_subscription"));
  EXPECT_FALSE(Get(cfg::DbReplConfirmedFlushLSN).empty());
  Ok(a.WaitLSNIsReplicated(cfg::DbReplConfirmedFlushLSN));

  // Target: promoted where the standby stopped.
  Become(dst);
  Ok(a.PromoteStandby("source"));
  EXPECT_EQ(dst.db->Query("KRDB", "SELECT pg_is_in_recovery()"), "f");
  Ok(a.GetLastReplayedLSN());

  // Source: the slot moved to that point; the database opened to the target.
  Become(src);
  Ok(a.SetReplicationSlotAdvance("rdu_subscription", cfg::DbReplLastReplayedLSN));
  EXPECT_EQ(src.db->Query("KRDB", "SELECT confirmed_flush_lsn >= '" + Get(cfg::DbReplLastReplayedLSN) +
                                      "' FROM pg_replication_slots WHERE slot_name = 'rdu_subscription'"),
            "t");
  Ok(a.EnableRemoteConnection("KRDB", targets));
  EXPECT_EQ(src.db->Query("KRDB", "SELECT count(*) FROM pg_hba_file_rules WHERE 'KRDB' = ANY(database)"), "1");

  // Target: subscribed on that slot over TLS checked against the CA at the
  // appliance's certificate path; a row written on the source arrives.
  Become(dst);
  Ok(a.CreateSubscription("rdu_subscription", "rdu_publication"));
  ASSERT_TRUE(src.db->Exec("KRDB", "INSERT INTO t VALUES (2, 'logical')"));
  EXPECT_TRUE(Eventually([&] { return dst.db->Query("KRDB", "SELECT v FROM t WHERE id = 2") == "logical"; }));

  // Sequences: the source's moved on after the promotion; the target
  // continues where the source is.
  Become(src);
  ASSERT_EQ(src.db->Query("KRDB", "SELECT setval('s1', 500)"), "500");
  Ok(a.GetSequences());
  EXPECT_FALSE(Get(cfg::DbReplSequences).empty());
  Become(dst);
  Ok(a.SetSequences());
  // Reading took 501 on the source; both hand out 502 next.
  EXPECT_EQ(dst.db->Query("KRDB", "SELECT nextval('s1')"), "502");
  EXPECT_EQ(src.db->Query("KRDB", "SELECT nextval('s1')"), "502");
  Ok(a.DeleteSubscription("rdu_subscription"));
}

}  // namespace
}  // namespace zelc::zor::internal::adapter
