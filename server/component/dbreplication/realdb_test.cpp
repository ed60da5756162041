// Database operations against a PostgreSQL server of the test's own (unix
// socket only, in the test's root folder): sequences, the deletion of a
// replication slot and the base backup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <optional>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "server/component/dbreplication/dbreplication.h"
#include "server/component/dbreplication/internal/internal.h"
#include "server/database/database.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/file/file.h"
#include "server/util/retry/retry.h"
#include "tests/fakes/fakes.h"
#include "tests/pg/server.h"
#include "tests/testutil/testutil.h"
#include "tests/testutil/wait_for.h"

namespace zelc::component::dbreplication {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class RealDb : public ::testing::Test {
 protected:
  // Lines for the server's postgresql.conf.
  virtual std::vector<std::string> Settings() const { return {}; }
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root for the postgres user";
    fs::permissions(root_.path(), fs::perms(0755));
    db_ = std::make_unique<testpg::Server>(testpg::ServerOptions{.dataDir = root_ / "src/data",
                                                                 .socketDir = root_ / "src/sock",
                                                                 .settings = Settings(),
                                                                 .hba = {"local replication all trust"}});
    ASSERT_TRUE(db_->Init());
    ASSERT_TRUE(db_->Start());
    ASSERT_TRUE(db_->Exec("postgres", "CREATE DATABASE \"KRDB\""));
    ::setenv("PGHOST", db_->options().socketDir.c_str(), 1);
    ::setenv("PGPORT", "5432", 1);
    old_ = internal::GetPrograms();
    auto p = old_;
    p.psql = db_->options().bin + "/psql";
    internal::SetPrograms(p);
  }
  void TearDown() override {
    if (db_) internal::SetPrograms(old_);
    for (const char* e : {"PGHOST", "PGPORT"}) ::unsetenv(e);
  }
  testutil::TempDir root_;
  std::unique_ptr<testpg::Server> db_;
  internal::Programs old_;
  Context ctx_;
};

TEST_F(RealDb, SetSequencesStopsAtAndNamesTheFailingStatement) {
  ASSERT_TRUE(db_->Exec("KRDB", "CREATE SEQUENCE s1; CREATE SEQUENCE s2; CREATE SEQUENCE small MAXVALUE 100"));
  // psql's status reflects only its last statement: the failing one sits in
  // the middle, the one after it succeeds.
  auto s = SetSequences(ctx_, {{"public", "s1", "10"}, {"public", "small", "500"}, {"public", "s2", "7"}});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("\"public\".\"small\""));
  EXPECT_EQ(db_->Query("KRDB", "SELECT last_value FROM s1"), "10");
  EXPECT_EQ(db_->Query("KRDB", "SELECT last_value FROM s2"), "1") << "ran past the failure";

  ASSERT_TRUE(SetSequences(ctx_, {{"public", "s1", "20"}, {"public", "s2", "30"}}));
  EXPECT_EQ(db_->Query("KRDB", "SELECT nextval('s1') || ',' || nextval('s2')"), "21,31");
}

// No standby ever connects: every check of its position fails (no row).
// The in-sync wait goes on asking until its attempts are spent, logging
// each failure, then returns the last one; the wait for a position ends
// at its first failed check, with that check's error.
TEST_F(RealDb, WaitsOnAStandbyThatNeverConnectsFail) {
  struct Case {
    const char* name;
    std::function<Status(Monitor&)> wait;
    const char* failure;    // the line each failed check logs
    std::size_t checks;     // failed checks until the wait ends
    const ErrorKind* kind;  // the wait's error is one, when given
    const char* success;    // the line of a wait that succeeded
  };
  const Case cases[] = {
      {"in sync", [&](Monitor& m) { return m.WaitInSync(ctx_); },
       "Failed to check sync status: sql: no rows in result set", 4, &ErrSyncFailed, "The peers are in sync"},
      {"position", [&](Monitor& m) { return m.WaitLSNIsReplicated(ctx_, "0/0"); },
       "Failed to check LSN(0/0) is replicated: sql: no rows in result set", 1, nullptr, "LSN(0/0) is replicated"},
  };
  serviceconfig::ServiceConfig cfg;
  cfg.Db.ConnectionString = db_->Conninfo("KRDB");
  cfg.Db.MaxDBConnections = 2;
  ASSERT_TRUE(database::InitDb(ctx_, cfg));
  for (const auto& c : cases) {
    fakes::LogCapture log;
    auto m = NewMonitor({.syncInterval = std::chrono::milliseconds(10), .syncAttempts = 4});
    m->Reset(ctx_, {*network::config::ParseCIDR("192.0.2.5/24")});
    Status s = c.wait(*m);
    EXPECT_FALSE(s) << c.name;
    if (!s) {
      if (c.kind) {
        EXPECT_TRUE(s.error().Is(*c.kind)) << c.name << ": " << s.error().Text();
      }
      EXPECT_FALSE(s.error().Is(ErrNotSynced)) << c.name;
      EXPECT_THAT(s.error().Text(), HasSubstr("sql: no rows in result set")) << c.name;
    }
    EXPECT_EQ(log.Containing(c.failure).size(), c.checks) << c.name;
    EXPECT_FALSE(log.Has(c.success)) << c.name;
  }
  (void)database::CloseDb(ctx_);
}

// A logical slot with a subscriber of the test's own: a replication
// connection that streams from the slot, which Consume opens again after
// the one before it was ended.
class Slot : public RealDb {
 protected:
  std::vector<std::string> Settings() const override { return {"wal_level = logical"}; }
  void SetUp() override {
    RealDb::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db_->Exec("KRDB", "CREATE PUBLICATION rdu_publication FOR ALL TABLES"));
    ASSERT_TRUE(db_->Exec("KRDB", "SELECT pg_create_logical_replication_slot('rdu_subscription', 'pgoutput')"));
  }
  void TearDown() override {
    if (oldPause_) SetSlotTerminatePause(*oldPause_);
    Close();
    RealDb::TearDown();
  }
  std::string Active() const {
    return db_->Query("KRDB", "SELECT coalesce(active_pid, 0) FROM pg_replication_slots WHERE slot_name = 'rdu_subscription'");
  }
  // The subscriber back on the slot: once the ended connection's backend has
  // let the slot go, a new connection starts streaming from it.
  bool Consume() {
    Close();
    if (!testutil::WaitFor([&] { return Active() == "0"; }, std::chrono::seconds(60))) return false;
    conn_ = PQconnectdb((db_->Conninfo("KRDB") + " replication=database").c_str());
    if (PQstatus(conn_) != CONNECTION_OK) return false;
    PGresult* r = PQexec(conn_, "START_REPLICATION SLOT rdu_subscription LOGICAL 0/0 "
                                "(proto_version '1', publication_names 'rdu_publication')");
    bool streaming = PQresultStatus(r) == PGRES_COPY_BOTH;
    PQclear(r);
    return streaming && Active() == std::to_string(PQbackendPID(conn_));
  }
  void Close() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
  }
  PGconn* conn_ = nullptr;
  std::optional<SlotPauseFunc> oldPause_;
};

// A subscriber that is back after every end of its connection: the
// deletion gives up after its attempts and says so, and the slot stays (a
// drop right after the last end would report the slot gone while its
// subscriber comes back).
TEST_F(Slot, DeletionFailsWhileItsConnectionKeepsComingBack) {
  ASSERT_TRUE(Consume());
  int pauses = 0;
  bool back = true;
  oldPause_ = SetSlotTerminatePause([&] {
    ++pauses;
    back = Consume() && back;
    return std::chrono::nanoseconds(0);
  });
  fakes::LogCapture log;
  Status s = DeleteReplicationSlot(ctx_, "rdu_subscription");
  EXPECT_TRUE(back) << "the subscriber did not get the slot back";
  EXPECT_EQ(pauses, kSlotTerminateAttempts - 1);
  ASSERT_FALSE(s) << "reported deleted";
  EXPECT_TRUE(s.error().Is(util::retry::ErrLimitReached)) << s.error().Text();
  EXPECT_EQ(db_->Query("KRDB", "SELECT count(*) FROM pg_replication_slots"), "1");
  EXPECT_EQ(log.Containing("Failed to delete replication slot rdu_subscription").size(), 1u);
  EXPECT_EQ(log.Containing("Successfully deleted replication slot").size(), 0u);
}

// A unix-socket relay in front of the server that stops passing bytes, in
// both directions and on every connection, once the server has sent
// freezeAfter bytes: a source that stops answering mid-copy without
// closing its connections. The connections close when the relay goes.
class FreezingRelay {
 public:
  FreezingRelay(const std::string& listenPath, std::string upstream, size_t freezeAfter)
      : upstream_(std::move(upstream)), freezeAfter_(freezeAfter) {
    listen_ = Socket();
    sockaddr_un a = Addr(listenPath);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 8) != 0 ||
        ::chmod(listenPath.c_str(), 0777) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "relay: " << std::strerror(errno);
      return;
    }
    accept_ = std::thread([this] { Accept(); });
  }
  ~FreezingRelay() {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
      cv_.notify_all();
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    // The accepting thread first: it is the one that adds pumps.
    if (accept_.joinable()) accept_.join();
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
    for (int fd : {listen_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool WaitFrozen() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(120), [&] { return frozen_; });
  }

 private:
  static int Socket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }
  static sockaddr_un Addr(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
  }
  void Accept() {
    while (true) {
      pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents) return;
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int u = Socket();
      sockaddr_un a = Addr(upstream_);
      std::lock_guard l(mu_);
      fds_.push_back(c);
      fds_.push_back(u);
      if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
      pumps_.emplace_back([this, c, u] { Pump(c, u, false); });
      pumps_.emplace_back([this, c, u] { Pump(u, c, true); });
    }
  }
  // One direction of one connection, in blocking reads and writes.
  void Pump(int from, int to, bool fromServer) {
    char buf[16384];
    while (true) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) return;
      {
        std::unique_lock l(mu_);
        if (frozen_) {
          cv_.wait(l, [&] { return stopping_; });
          return;
        }
      }
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) return;
        off += w;
      }
      if (fromServer) {
        std::lock_guard l(mu_);
        if ((sent_ += static_cast<size_t>(n)) >= freezeAfter_) {
          frozen_ = true;
          cv_.notify_all();
        }
      }
    }
  }

  std::string upstream_;
  size_t freezeAfter_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable cv_;
  size_t sent_ = 0;
  bool frozen_ = false, stopping_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;  // grown by the accepting thread, under mu_
  std::thread accept_;
};

// A target appliance's folders under its own root, for a base backup of
// the test's server through the relay.
class Copy : public RealDb {
 protected:
  void SetUp() override {
    RealDb::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    dst_ = root_ / "dst";
    for (const char* d : {"/storage/db/zpostgres", "/storage/db/xlog", "/storage/db/tbs", "/opt/tarvik/zpostgres"}) {
      fs::create_directories(dst_ + d);
    }
    fs::create_directory_symlink("/usr/lib/postgresql/15", dst_ + "/opt/tarvik/zpostgres/15");
    ASSERT_EQ(testpg::Server::Sh("chown postgres: " + testpg::Server::Quote(dst_ + "/storage/db/zpostgres") + " " +
                                 testpg::Server::Quote(dst_ + "/storage/db/xlog") + " && chmod 700 " +
                                 testpg::Server::Quote(dst_ + "/storage/db/zpostgres")),
              0);
    fs::create_directories(root_ / "relay");
    ::setenv("TARVIK_POSTGRES_DATA", "/storage/db/zpostgres", 1);
    ::setenv("TARVIK_POSTGRES_XLOG", "/storage/db/xlog", 1);
    ::setenv("TARVIK_POSTGRES_TBSPACE_SEAT", "/storage/db/tbs", 1);
    ::setenv("TARVIK_POSTGRES_OS_ADMIN", "postgres", 1);
    util::file::SetRoot(dst_);
    // Enough data that the copy is well under way when the relay stops.
    ASSERT_TRUE(db_->Exec("KRDB", "CREATE TABLE filler AS SELECT g, md5(g::text) AS t FROM generate_series(1, 200000) g"));
  }
  void TearDown() override {
    util::file::SetRoot("");
    if (oldSettings_) SetBackupSettings(*oldSettings_);
    for (const char* e : {"TARVIK_POSTGRES_DATA", "TARVIK_POSTGRES_XLOG", "TARVIK_POSTGRES_TBSPACE_SEAT",
                          "TARVIK_POSTGRES_OS_ADMIN"}) {
      ::unsetenv(e);
    }
    RealDb::TearDown();
  }
  void Limit(std::chrono::nanoseconds limit) {
    auto old = SetBackupSettings([limit] {
      return BackupSettings{.checkpointType = "fast", .watchInterval = std::chrono::milliseconds(200), .limit = limit};
    });
    if (!oldSettings_) oldSettings_ = old;
  }
  std::unique_ptr<FreezingRelay> Relay() {
    return std::make_unique<FreezingRelay>(root_ / "relay/.s.PGSQL.5432", db_->options().socketDir + "/.s.PGSQL.5432",
                                           1 << 20);
  }
  // Backup through the relay in a task of its own; when it has not ended
  // after a generous wait, the relay goes (so the run ends) and the test fails.
  Status BackupThrough(std::unique_ptr<FreezingRelay>& relay, const Context& ctx,
                       const std::function<void()>& whenFrozen = nullptr) {
    auto run = std::async(std::launch::async, [&] {
      return Backup(ctx, Version{1500, 0}, "/out.txt", nullptr, root_ / "relay", 5432, "postgres", "pw", "/none.pem");
    });
    EXPECT_TRUE(relay->WaitFrozen()) << "the copy never passed the relay's mark";
    if (whenFrozen) whenFrozen();
    if (run.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "pg_basebackup still runs against a source that stopped";
      relay.reset();
    }
    return run.get();
  }
  std::string dst_;
  std::optional<BackupSettingsFunc> oldSettings_;
};

TEST_F(Copy, SourceStoppedMidCopyEndsWithinTheLimit) {
  const auto limit = std::chrono::seconds(15);
  Limit(limit);
  auto relay = Relay();
  auto start = std::chrono::steady_clock::now();
  Status s = BackupThrough(relay, ctx_);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("pg_basebackup did not finish within 15s"));
  EXPECT_TRUE(s.error().Is(ErrDeadlineExceeded));
  EXPECT_GE(took, limit);
  EXPECT_FALSE(fs::exists(dst_ + "/storage/db/zpostgres/standby.signal"));
}

TEST_F(Copy, CancelledContextEndsTheCopy) {
  Limit(std::chrono::hours(1));
  auto relay = Relay();
  auto [ctx, cancel] = WithCancel(ctx_);
  Status s = BackupThrough(relay, ctx, cancel);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrCanceled)) << s.error().Text();
  EXPECT_FALSE(fs::exists(dst_ + "/storage/db/zpostgres/standby.signal"));
}

TEST_F(Copy, ACompleteCopyIsAStandby) {
  Limit(std::chrono::minutes(10));
  auto relay = std::make_unique<FreezingRelay>(root_ / "relay/.s.PGSQL.5432",
                                               db_->options().socketDir + "/.s.PGSQL.5432", SIZE_MAX);
  ASSERT_TRUE(Backup(ctx_, Version{1500, 0}, "/out.txt", nullptr, root_ / "relay", 5432, "postgres", "pw", "/none.pem"));
  EXPECT_TRUE(fs::exists(dst_ + "/storage/db/zpostgres/standby.signal"));
  EXPECT_THAT(testutil::ReadFile(dst_ + "/storage/db/zpostgres/postgresql.conf"),
              HasSubstr("# ZOR_CONFIGURATION_BEGIN\nrecovery_target_timeline = 'latest'\n"));
}

}  // namespace
}  // namespace zelc::component::dbreplication
