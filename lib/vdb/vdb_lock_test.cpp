// The repository lock between processes, the heartbeat and the monitor.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string_view>
#include <thread>

#include "tests/dbtest/vdb_fixture.h"

extern char** environ;

using namespace ZyvoVdb;
using vdb_test::VdbDbTest;

namespace {

// Waits for a state that follows from an event (a write, a process gone),
// bounded so that a hung one fails instead of hanging.
template <class F>
bool Eventually(F f) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs in the second process: takes the lock, says so, and holds it.
TEST(VdbLockHolder, Hold) {
  const char* dsn = getenv("VDB_LOCK_HOLDER_DSN");
  const char* ready = getenv("VDB_LOCK_HOLDER_READY_FD");
  if (!dsn || !ready) GTEST_SKIP() << "only run as the lock holder of another test";
  Fennix::Ref<Vdb> v(new Vdb);
  vdb_test::InstallThreadCallbacks(v.get());
  VdbTimings t;
  t.monitorIntervalUs = 100'000;
  t.heartbeatWatchUs = 500'000;
  v->SetTimings(t);
  v->Init(dsn, getenv("VDB_LOCK_HOLDER_USER"), {}, 1, 4, 5, 50, "select 1 from YULT_VERSION", 1, false, 5, 1000, 0, 0);
  bool locked = v->LockRepository(5);
  const int fd = std::atoi(ready);
  const std::string_view said = locked ? "LOCKED" : "FAILED";
  EXPECT_EQ(write(fd, said.data(), said.size()), ssize_t(said.size()));
  close(fd);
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

  // Starts this test program again as the lock holder and waits for its
  // word on a pipe, which also ends when the holder dies before it.
  bool StartHolder() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    fcntl(fds[1], F_SETFD, 0);  // the holder's end
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back("VDB_LOCK_HOLDER_DSN=" + dsn);
    env.push_back("VDB_LOCK_HOLDER_USER=" + zelc::testpg::GetCluster().user);
    env.push_back("VDB_LOCK_HOLDER_READY_FD=" + std::to_string(fds[1]));
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    int rc = -1;
    if (n > 0) {
      self[n] = 0;
      std::string filter = "--gtest_filter=VdbLockHolder.Hold";
      char* argv[] = {self, filter.data(), nullptr};
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      rc = posix_spawn(&holder_, self, &fa, nullptr, argv, envp.data());
      posix_spawn_file_actions_destroy(&fa);
    }
    close(fds[1]);
    if (rc != 0) holder_ = -1;
    std::string said;
    // Bounded only to tell a hung holder from a slow one.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (rc == 0 && said.size() < 6) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char buf[16];
      ssize_t got = read(fds[0], buf, sizeof buf);
      if (got <= 0) break;
      said.append(buf, size_t(got));
    }
    close(fds[0]);
    return said == "LOCKED";
  }

  // IsNoHeartBeat's wait between its reads ends once the counter has moved
  // from what it was at the wait's start: a live holder is seen as live on
  // any pace. Returns how many waits ran.
  std::shared_ptr<std::atomic<int>> WatchUntilTheCounterMoves() {
    auto watches = std::make_shared<std::atomic<int>>(0);
    ZyvoVdb::VdbTimings t = db->GetTimings();
    t.heartbeatWatch = [this, watches] {
      ++*watches;
      const std::string at = Scalar("SELECT DUMMY FROM YULT_DUAL");
      EXPECT_TRUE(Eventually([&] { return Scalar("SELECT DUMMY FROM YULT_DUAL") != at; })) << "stayed " << at;
    };
    db->SetTimings(t);
    return watches;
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
  EXPECT_TRUE(Eventually([&] { return std::stoi(Scalar("SELECT DUMMY FROM YULT_DUAL")) >= 3; }))
      << Scalar("SELECT DUMMY FROM YULT_DUAL");
  EXPECT_EQ(db->GetLockState(), 1);
  db->UnlockRepository();
  EXPECT_EQ(db->GetLockState(), 2);
  EXPECT_FALSE(db->HasHeartBeatItem());
  EXPECT_EQ(AdvisoryHolders(), "0");
  std::string last = Scalar("SELECT DUMMY FROM YULT_DUAL");
  // The monitor runs on the scheduler, which runs in the order of the times
  // due: once a run three intervals off has run, a monitor run left queued
  // would have written before it.
  auto marker = std::make_shared<std::promise<void>>();
  std::future<void> ran = marker->get_future();
  Fennix::System::GetScheduler().RunAfter(3 * db->GetTimings().monitorIntervalUs, [marker] { marker->set_value(); });
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(60)), std::future_status::ready);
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
  auto watches = WatchUntilTheCounterMoves();
  EXPECT_FALSE(db->LockRepository(5));
  EXPECT_EQ(*watches, 1);  // the holder's heartbeat was watched
  EXPECT_TRUE(log.Has("[Vdb::LockRepositoryHelper] Failed to get exclusive lock: P0001"));
  EXPECT_FALSE(log.Has("No heartbeat from other KR instance"));
  EXPECT_FALSE(db->HasHeartBeatItem());

  StopHolder(SIGKILL);
  EXPECT_TRUE(Eventually([&] { return AdvisoryHolders() == "0"; }));
  EXPECT_TRUE(db->LockRepository(5));
  db->UnlockRepository();
}

TEST_F(VdbLock, HeartbeatIsComparedWhole) {
  // The holder's write comes during the wait between the two reads, as
  // the wait itself.
  std::string next;
  ZyvoVdb::VdbTimings t = db->GetTimings();
  t.heartbeatWatch = [&] {
    if (!next.empty()) EXPECT_TRUE(pg->Exec("UPDATE YULT_DUAL SET DUMMY = '" + next + "'"));
  };
  db->SetTimings(t);
  ASSERT_TRUE(pg->Exec("UPDATE YULT_DUAL SET DUMMY = '10'"));
  next = "11";
  EXPECT_FALSE(db->IsNoHeartBeat());  // 10 -> 11 is a live holder
  next.clear();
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
  EXPECT_TRUE(Eventually([&] {
    now = Scalar(std::string("SELECT pid FROM pg_locks WHERE ") + kThisDb);
    return !now.empty() && now != pid;
  })) << now;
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
