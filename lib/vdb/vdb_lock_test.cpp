// The repository lock between processes, the heartbeat and the monitor.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/dbtest/vdb_fixture.h"

extern char** environ;

using namespace ZyvoVdb;
using vdb_test::VdbDbTest;

namespace {

// Runs in the second process: takes the lock, says so, and holds it.
TEST(VdbLockHolder, Hold) {
  const char* dsn = getenv("VDB_LOCK_HOLDER_DSN");
  if (!dsn) GTEST_SKIP() << "only run as the lock holder of another test";
  Fennix::Ref<Vdb> v(new Vdb);
  vdb_test::InstallThreadCallbacks(v.get());
  VdbTimings t;
  t.monitorIntervalUs = 100'000;
  t.heartbeatWatchUs = 500'000;
  v->SetTimings(t);
  v->Init(dsn, getenv("VDB_LOCK_HOLDER_USER"), {}, 1, 4, 5, 50, "select 1 from YULT_VERSION", 1, false, 5, 1000, 0, 0);
  bool locked = v->LockRepository(5);
  {
    std::ofstream(getenv("VDB_LOCK_HOLDER_READY")) << (locked ? "LOCKED" : "FAILED");
  }
  // Held until the test kills this process; never longer than a minute.
  for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Advisory locks of this test's database; the cluster is shared.
const char kThisDb[] =
    "locktype = 'advisory' AND granted AND database = (SELECT oid FROM pg_database WHERE datname = "
    "current_database())";

class VdbLock : public VdbDbTest {
 protected:
  void TearDown() override {
    if (holder_ > 0) StopHolder(SIGKILL);
    VdbDbTest::TearDown();
  }

  // Starts this test program again as the lock holder.
  bool StartHolder() {
    std::string ready = dir.File("holder.ready");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back("VDB_LOCK_HOLDER_DSN=" + dsn);
    env.push_back("VDB_LOCK_HOLDER_USER=" + zelc::testpg::GetCluster().user);
    env.push_back("VDB_LOCK_HOLDER_READY=" + ready);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return false;
    self[n] = 0;
    std::string filter = "--gtest_filter=VdbLockHolder.Hold";
    char* argv[] = {self, filter.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&holder_, self, &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    for (int i = 0; i < 300; ++i) {
      std::string s = dbtest::ReadFile(ready);
      if (s == "LOCKED") return true;
      if (s == "FAILED") return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void StopHolder(int sig) {
    kill(holder_, sig);
    int status;
    waitpid(holder_, &status, 0);
    holder_ = -1;
  }

  std::string AdvisoryHolders() {
    return Scalar(std::string("SELECT count(*) FROM pg_locks WHERE ") + kThisDb);
  }

  pid_t holder_ = -1;
};

TEST_F(VdbLock, LockHeartbeatAndUnlock) {
  ASSERT_TRUE(db->LockRepository(5));
  EXPECT_TRUE(db->HasHeartBeatItem());
  EXPECT_EQ(AdvisoryHolders(), "1");
  // The monitor writes the counter 1, 2, 3 ... every interval.
  int seen = 0;
  for (int i = 0; i < 100 && (seen = std::stoi(Scalar("SELECT DUMMY FROM YULT_DUAL"))) < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(seen, 3);
  EXPECT_EQ(db->GetLockState(), 1);
  db->UnlockRepository();
  EXPECT_EQ(db->GetLockState(), 2);
  EXPECT_FALSE(db->HasHeartBeatItem());
  EXPECT_EQ(AdvisoryHolders(), "0");
  std::string last = Scalar("SELECT DUMMY FROM YULT_DUAL");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Scalar("SELECT DUMMY FROM YULT_DUAL"), last);
  db->UnlockRepository();  // nothing left to release
}

TEST_F(VdbLock, MissingHeartbeatTableIsReported) {
  ASSERT_TRUE(pg->Exec("DROP TABLE YULT_VERSION"));
  try {
    db->LockRepository(5);
    FAIL() << "locked";
  } catch (const VdbError& e) {
    EXPECT_EQ(e.GetCode(), -21);
    EXPECT_EQ(e.GetMessage(), "Repository has not been created");
  }
  EXPECT_TRUE(log.Has("[Vdb::LockRepositoryHelper] Missing table yult_dual")) << log.All().substr(0, 3000);
}

TEST_F(VdbLock, SecondProcessFailsWhileTheHolderLivesAndWinsAfterItDies) {
  ASSERT_TRUE(StartHolder());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(db->LockRepository(5));
  auto watched = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(watched, std::chrono::milliseconds(1000));  // the shortened heartbeat watch
  EXPECT_TRUE(log.Has("[Vdb::LockRepositoryHelper] Failed to get exclusive lock: P0001"));
  EXPECT_FALSE(log.Has("No heartbeat from other KR instance"));
  EXPECT_FALSE(db->HasHeartBeatItem());

  StopHolder(SIGKILL);
  for (int i = 0; i < 100 && AdvisoryHolders() != "0"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(db->LockRepository(5));
  db->UnlockRepository();
}

TEST_F(VdbLock, HeartbeatIsComparedWhole) {
  ASSERT_TRUE(pg->Exec("UPDATE YULT_DUAL SET DUMMY = '10'"));
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pg->Exec("UPDATE YULT_DUAL SET DUMMY = '11'");
  });
  EXPECT_FALSE(db->IsNoHeartBeat());  // 10 -> 11 is a live holder
  writer.join();
  EXPECT_TRUE(db->IsNoHeartBeat());  // 11 stays 11
  ASSERT_TRUE(pg->Exec("DELETE FROM YULT_DUAL"));
  EXPECT_FALSE(db->IsNoHeartBeat());
  EXPECT_TRUE(log.Has("No data fetched from yult_dual"));
}

TEST_F(VdbLock, MonitorRetakesTheLockOnAFreshConnection) {
  try {
    ASSERT_TRUE(db->LockRepository(5));
  } catch (const VdbError& e) {
    FAIL() << e.ToString();
  }
  std::string pid = Scalar(std::string("SELECT pid FROM pg_locks WHERE ") + kThisDb);
  ASSERT_FALSE(pid.empty());
  Terminate(pid);
  std::string now;
  for (int i = 0; i < 100; ++i) {
    now = Scalar(std::string("SELECT pid FROM pg_locks WHERE ") + kThisDb);
    if (!now.empty() && now != pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(now.empty());
  EXPECT_NE(now, pid);
  db->UnlockRepository();
}

TEST_F(VdbLock, ConnectionThatKeepsFailingItsTestEndsTheLockAttempt) {
  // A small pool: the attempt gives up after as many fresh connections as
  // the pool has slots, and ten more (266 with the default size).
  constexpr int kSlots = 4;
  db->Terminate();
  db = MakeVdb(1, 5, 0, 0, "select 1/0", kSlots);
  try {
    db->LockRepository(5);
    FAIL() << "locked";
  } catch (const VdbODBCError&) {
  }
  EXPECT_TRUE(log.Has("[Vdb::LockRepositoryHelper] No working connection for the repository lock"));
  EXPECT_EQ(log.Find("[Vdb::GetConnection] No free conn in pool (size 4)").size(), size_t{kSlots + 10});
  EXPECT_EQ(AdvisoryHolders(), "0");
}

}  // namespace
