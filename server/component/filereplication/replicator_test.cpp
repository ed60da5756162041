#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/component/filereplication/filereplication.h"
#include "server/util/file/file.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/namespaces.h"
#include "tests/fakes/sshd.h"
#include "tests/testutil/testutil.h"
#include "tests/testutil/thread.h"

namespace zelc::component::filereplication {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class F>
bool Eventually(F f, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string Read(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether a command's arguments hold this one word.
bool HasArg(const std::vector<util::exec::Arg>& args, std::string_view word) {
  return std::any_of(args.begin(), args.end(), [word](const auto& x) { return x.Text() == word; });
}

// A runner of rsync that counts the commands holding `word` (a batch's
// mark) and, for those, fails before the copy when `fail`, else runs
// `before` first.
internal::Runner BatchRunner(std::string word, std::atomic<int>& batches, bool fail, std::function<void()> before) {
  return [word, &batches, fail, before](const Context& rctx, util::exec::CmdOptions o, std::string_view program,
                                        std::vector<util::exec::Arg> args) -> util::exec::RunResult {
    if (HasArg(args, word)) {
      ++batches;
      if (fail) return {"rsync: connection unexpectedly closed", Fail("exit status 12")};
      if (before) before();
    }
    return util::exec::RunOptions(rctx, std::move(o), program, std::move(args));
  };
}

// Clients over the real target, made as the replicator makes them, whose
// ssh and rsync commands pass through the given runners (empty: run as
// they are).
CreateClientsFunc ClientsThrough(internal::Runner sshRun, internal::Runner rsyncRun) {
  return [sshRun, rsyncRun](const Context& ctx, const std::string& address, const std::string& key,
                            const std::string& known) -> Result<Clients> {
    auto ssh = std::make_shared<internal::SSHClient>(
        internal::SSHOptions{.targetIP = address, .privateKeyFile = key, .knownHostsFile = known, .run = sshRun});
    const std::string cp = util::file::Name("/storage/lifecycle/zelc/.ssh/%C");
    if (Status s = ssh->StartSSHConnection(ctx, cp); !s) return Fail(s.error());
    return Clients{std::make_shared<internal::RsyncClient>(internal::RsyncOptions{
                       .targetIP = address, .controlPath = cp, .retryLimit = 1, .run = rsyncRun}),
                   ssh};
  };
}

TEST(Replicator, FreshReplicatorReportsNothingRunning) {
  auto r = NewReplicator();
  Context ctx;
  EXPECT_EQ(r->Status(), "NotStarted");
  for (auto s : {r->Complete(ctx), r->Stop(ctx)}) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "file replication is not running");
  }
  EXPECT_FALSE(r->Error());
  EXPECT_EQ(*r->RemainingData(ctx), 0u);
  EXPECT_TRUE(r->WaitInitialReplicationComplete(ctx));
  auto bad = r->Run(ctx, {{"etc/x", "/etc/x"}}, {}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "only absolute paths are supported for replication configuration: etc/x:/etc/x");
  EXPECT_EQ(r->Status(), "NotStarted");
}

// The service's replicator runs with these numbers; the tests below run
// faster ones.
TEST(Replicator, ServiceRunsWithTheGivenNumbers) {
  const ReplicatorOptions o;
  EXPECT_EQ(o.tries, 10);
  EXPECT_EQ(o.tryInterval, 1s);
  EXPECT_EQ(o.progressInterval, 10s);
  EXPECT_EQ(o.intervalReplication, 120s);
  EXPECT_EQ(o.quietDelay, 2s);
  EXPECT_EQ(o.busyDelay, 10s);
}

// The clients a test sets hold references to its locals: they go back on
// every way out of its scope.
struct ClientsFor {
  explicit ClientsFor(CreateClientsFunc f) : old(SetCreateClients(std::move(f))) {}
  ~ClientsFor() { SetCreateClients(old); }
  ClientsFor(const ClientsFor&) = delete;
  ClientsFor& operator=(const ClientsFor&) = delete;
  CreateClientsFunc old;
};

// The target is a real sshd in a namespace and a private root of its own.
struct E2E : ::testing::Test {
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root for namespaces";
    ns = fakes::NetNamespace::New();
    if (!ns) GTEST_SKIP() << "no network namespaces";
    sshd = fakes::SshTarget::Start(*ns, "192.0.2.5");
    ASSERT_NE(sshd, nullptr) << "sshd did not start";
    in = std::make_unique<fakes::ThreadIn>(*ns);
    ASSERT_TRUE(in->ok());
    util::file::SetRoot(sshd->Base());
    fs::create_directories(sshd->Base() + "/storage/lifecycle/zelc/.ssh");
    // The replicated paths are the appliance's names; on disk the
    // source's files lie below the root prefix.
    src = "/src";
    fs::create_directories(L(src));
    // The parent of the replicated tree exists on the target, as on an appliance.
    fs::create_directories(T(src));
    target = {"192.0.2.5", sshd->KeyFile(), sshd->KnownHosts()};
  }
  void TearDown() override {
    in.reset();
    util::file::SetRoot("");
  }
  std::string T(const std::string& p) const { return sshd->Root() + p; }
  std::string L(const std::string& p) const { return sshd->Base() + p; }
  // A run of def from its start through its initial copy to its end; the
  // run's own status.
  Status RunThrough(const ReplicationConfig& def, const ReplicationConfig& override = {}) {
    Context ctx;
    auto r = NewReplicator(fast);
    Status ran;
    testutil::Thread t([&] { ran = r->Run(ctx, def, override, target); }, [&] { IgnoreError(r->Stop(ctx)); });
    EXPECT_TRUE(Eventually([&] { return r->Status() != "NotStarted"; }));
    EXPECT_TRUE(r->WaitInitialReplicationComplete(ctx));
    EXPECT_TRUE(r->Complete(ctx));
    t.join();
    return ran;
  }

  std::unique_ptr<fakes::NetNamespace> ns;
  std::unique_ptr<fakes::SshTarget> sshd;
  std::unique_ptr<fakes::ThreadIn> in;
  std::string src;
  FileReplicationTarget target;
  ReplicatorOptions fast{.tryInterval = 20ms, .progressInterval = 20ms, .quietDelay = 20ms, .busyDelay = 50ms};
};

TEST_F(E2E, RunFollowsChangesAndCompletes) {
  const std::string a = src + "/a";
  fs::create_directories(L(a + "/sub"));
  fs::create_directories(L(a + "/x"));
  std::ofstream(L(a + "/f")) << "one";
  std::ofstream(L(a + "/sub/g")) << "two";
  std::ofstream(L(a + "/x/hidden")) << "no";
  ASSERT_EQ(::chmod(L(a + "/f").c_str(), 0640), 0);
  ASSERT_EQ(::chown(L(a + "/f").c_str(), 1234, 2345), 0);
  fs::create_symlink("f", L(a + "/ln"));
  Context ctx;
  auto r = NewReplicator(fast);
  Status ran;
  testutil::Thread run([&] { ran = r->Run(ctx, {{a, a}}, {{a + "/x", ""}}, target); },
                       [&] { IgnoreError(r->Stop(ctx)); });
  ASSERT_TRUE(Eventually([&] { return r->Status() != "NotStarted"; }));
  std::vector<uint64_t> progress;
  Status tracked;
  testutil::Thread track(
      [&] { tracked = r->TrackProgress(ctx, [&](const Context&, uint64_t n) { progress.push_back(n); }); },
      [&] { IgnoreError(r->Stop(ctx)); });
  ASSERT_TRUE(r->WaitInitialReplicationComplete(ctx));
  EXPECT_EQ(r->Status(), "Running");
  EXPECT_EQ(Read(T(a + "/f")), "one");
  EXPECT_EQ(Read(T(a + "/sub/g")), "two");
  EXPECT_FALSE(fs::exists(T(a + "/x/hidden")));
  struct stat st{};
  ASSERT_EQ(::stat(T(a + "/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
  EXPECT_EQ(fs::read_symlink(T(a + "/ln")), "f");

  // A file in a new directory: its copy first finds no directory there.
  fs::create_directories(L(a + "/new/deeper"));
  std::ofstream(L(a + "/new/deeper/h")) << "three";
  EXPECT_TRUE(Eventually([&] { return Read(T(a + "/new/deeper/h")) == "three"; }));
  // A deletion runs "rm -f" on the target.
  fs::remove(L(a + "/sub/g"));
  EXPECT_TRUE(Eventually([&] { return !fs::exists(T(a + "/sub/g")); }));
  // A change still in its quiet period goes out with the final pass.
  std::ofstream(L(a + "/f")) << "changed";
  ASSERT_TRUE(r->Complete(ctx));
  EXPECT_EQ(Read(T(a + "/f")), "changed");
  run.join();
  track.join();
  EXPECT_TRUE(ran) << ran.error().Text();
  EXPECT_TRUE(tracked);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 0u);
  EXPECT_EQ(r->Status(), "Completed");
  EXPECT_FALSE(r->Error());

  // A second run with a long quiet period: Stop drops the pending change.
  ReplicatorOptions slow = fast;
  slow.quietDelay = slow.busyDelay = 1h;
  auto s = NewReplicator(slow);
  testutil::Thread run2([&] { ran = s->Run(ctx, {{a, a}}, {}, target); }, [&] { IgnoreError(s->Stop(ctx)); });
  ASSERT_TRUE(Eventually([&] { return s->Status() != "NotStarted"; }));
  ASSERT_TRUE(s->WaitInitialReplicationComplete(ctx));
  auto again = s->Run(ctx, {{a, a}}, {}, target);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "file replication is already running");
  std::ofstream(L(a + "/f")) << "dropped";
  ASSERT_TRUE(s->Stop(ctx));
  run2.join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(Read(T(a + "/f")), "changed");

  // One-off copy with the key, no master connection.
  std::ofstream(L(src + "/single")) << "s";
  ASSERT_TRUE(s->Copy(ctx, target, src + "/single", src + "/single"));
  EXPECT_EQ(Read(T(src + "/single")), "s");
  EXPECT_TRUE(s->Copy(ctx, target, src + "/none", src + "/none"));
}

// A directory moved out of the replicated tree leaves the target with
// each file below it, as a deleted one does; the rest stays.
TEST_F(E2E, ADirectoryMovedOutOfTheTreeLeavesTheTarget) {
  const std::string a = src + "/a";
  fs::create_directories(L(a + "/mv/sub"));
  fs::create_directories(L(src + "/out"));
  std::ofstream(L(a + "/mv/f")) << "one";
  std::ofstream(L(a + "/mv/sub/g")) << "two";
  std::ofstream(L(a + "/kept")) << "three";
  Context ctx;
  auto r = NewReplicator(fast);
  Status ran;
  testutil::Thread run([&] { ran = r->Run(ctx, {{a, a}}, {}, target); }, [&] { IgnoreError(r->Stop(ctx)); });
  ASSERT_TRUE(Eventually([&] { return r->Status() != "NotStarted"; }));
  ASSERT_TRUE(r->WaitInitialReplicationComplete(ctx));
  ASSERT_EQ(Read(T(a + "/mv/sub/g")), "two");
  fs::rename(L(a + "/mv"), L(src + "/out/mv"));
  // The final pass takes every event come so far.
  ASSERT_TRUE(r->Complete(ctx));
  run.join();
  EXPECT_TRUE(ran) << ran.error().Text();
  EXPECT_FALSE(fs::exists(T(a + "/mv/f")));
  EXPECT_FALSE(fs::exists(T(a + "/mv/sub/g")));
  EXPECT_EQ(Read(T(a + "/kept")), "three");
}

TEST_F(E2E, ChangedHostKeyFailsTheRunAfterTenTries) {
  const std::string a = src + "/a";
  fs::create_directories(L(a));
  std::ofstream(L(a + "/f")) << "one";
  target.KnownHosts = sshd->WrongKnownHosts();
  Context ctx;
  auto r = NewReplicator(fast);
  auto ran = r->Run(ctx, {{a, a}}, {}, target);
  ASSERT_FALSE(ran);
  EXPECT_EQ(r->Status(), "Completed");
  ASSERT_TRUE(r->Error());
  EXPECT_EQ(r->Error()->Text(), ran.error().Text());
  EXPECT_FALSE(r->WaitInitialReplicationComplete(ctx));
  EXPECT_FALSE(fs::exists(T(a + "/f")));
  auto tracked = r->TrackProgress(ctx, [](const Context&, uint64_t) {});
  EXPECT_FALSE(tracked);
}

// The clients are made while the run builds its tree; when that first
// connection fails, the loop makes them again for its first copy.
TEST_F(E2E, AConnectionThatFailsAtTheStartIsMadeAgainForTheFirstCopy) {
  const std::string a = src + "/a";
  fs::create_directories(L(a));
  std::ofstream(L(a + "/f")) << "one";
  std::atomic<int> made{0};
  auto real = ClientsThrough({}, {});
  auto old = SetCreateClients([&](const Context& c, const std::string& address, const std::string& key,
                                  const std::string& known) -> Result<Clients> {
    if (made++ == 0) return Fail("the first connection failed");
    return real(c, address, key, known);
  });
  Status ran = RunThrough({{a, a}});
  SetCreateClients(old);
  EXPECT_EQ(Read(T(a + "/f")), "one");
  EXPECT_TRUE(ran) << ran.error().Text();
  EXPECT_EQ(made.load(), 2);
}

// Consecutive changed files go to the target in one rsync; when that fails
// (here made to fail, or failing on a file deleted after it was listed),
// every file takes the copy of one node at a time, and a file that was not
// copied is never reported as replicated.
TEST_F(E2E, FailedBatchFallsBackToOneFileAtATime) {
  struct Case {
    const char* name;
    bool failBatch;     // the batch's rsync fails before it runs
    bool deleteMiddle;  // f2 vanishes between listing and copy
  };
  int round = 0;
  for (const Case& c : {Case{"batch copies", false, false}, Case{"batch fails", true, false},
                        Case{"file deleted before the copy", false, true}}) {
    SCOPED_TRACE(c.name);
    const std::string a = src + "/case" + std::to_string(round++);
    fs::create_directories(L(a));
    fs::create_directories(T(a));
    const std::vector<std::string> files{a + "/f1", a + "/f2", a + "/f3"};
    ReplicationConfig config;
    for (const auto& f : files) {
      std::ofstream(L(f)) << "text of " << f;
      config[f] = f;
    }
    std::atomic<int> batches = 0;
    auto run = BatchRunner("--files-from=-", batches, c.failBatch, [&] {
      if (c.deleteMiddle) fs::remove(L(files[1]));
    });
    auto old = SetCreateClients(ClientsThrough({}, run));
    fakes::LogCapture log;
    Status ran = RunThrough(config);
    SetCreateClients(old);
    EXPECT_TRUE(ran) << ran.error().Text();
    EXPECT_EQ(batches.load(), 1);
    const bool fallback = c.failBatch || c.deleteMiddle;
    EXPECT_EQ(log.Containing("Batch of 3 files failed, copying them one by one").empty(), !fallback);
    for (size_t i = 0; i < files.size(); ++i) {
      const bool gone = c.deleteMiddle && i == 1;
      EXPECT_EQ(fs::exists(T(files[i])), !gone) << files[i];
      if (!gone) {
        EXPECT_EQ(Read(T(files[i])), "text of " + files[i]);
      }
      // Files the batch did copy are up to date for the fallback, which
      // then reports nothing new for them.
      if (!fallback) {
        EXPECT_TRUE(log.Has("Successfully replicated " + files[i] + " to target location " + files[i]));
      }
      if (!gone) continue;
      for (const auto& l : log.Containing("Successfully replicated")) {
        EXPECT_EQ(l.msg.find(files[i]), std::string::npos) << l.msg;
      }
    }
  }
}

// Configured directories right behind each other go to the target in one
// rsync, each keeping its own exclusions. When the batch fails (made to, or on a directory deleted after
// it was listed) every directory takes the one-node copy, and one that was
// not copied is never reported as replicated.
TEST_F(E2E, DirectoriesOfTheInitialCopyGoInOneRsync) {
  struct Case {
    const char* name;
    bool failBatch;     // the batch's rsync fails before it runs
    bool deleteMiddle;  // the second directory vanishes between listing and copy
  };
  int round = 0;
  for (const Case& c : {Case{"batch copies", false, false}, Case{"batch fails", true, false},
                        Case{"directory deleted before the copy", false, true}}) {
    SCOPED_TRACE(c.name);
    const std::string base = src + "/case" + std::to_string(round++);
    fs::create_directories(T(base));
    // d1 and d2 both have an x; only d1 leaves it out.
    const std::vector<std::string> dirs{base + "/d1", base + "/d2"};
    ReplicationConfig config, override;
    for (const auto& d : dirs) {
      fs::create_directories(L(d + "/sub"));
      fs::create_directories(L(d + "/x"));
      std::ofstream(L(d + "/f")) << "text of " << d;
      std::ofstream(L(d + "/sub/g")) << "deeper";
      std::ofstream(L(d + "/x/hidden")) << "no";
      config[d] = d;
    }
    override[dirs[0] + "/x"] = "";
    std::atomic<int> batches = 0;
    auto run = BatchRunner("--relative", batches, c.failBatch, [&] {
      if (c.deleteMiddle) fs::remove_all(L(dirs[1]));
    });
    auto old = SetCreateClients(ClientsThrough({}, run));
    fakes::LogCapture log;
    Status ran = RunThrough(config, override);
    SetCreateClients(old);
    EXPECT_TRUE(ran) << ran.error().Text();
    EXPECT_EQ(batches.load(), 1);
    const bool fallback = c.failBatch || c.deleteMiddle;
    EXPECT_EQ(log.Containing("Batch of 2 directories failed, copying them one by one").empty(), !fallback);
    for (size_t i = 0; i < dirs.size(); ++i) {
      const std::string& d = dirs[i];
      const bool gone = c.deleteMiddle && i == 1;
      EXPECT_EQ(fs::exists(T(d + "/f")), !gone) << d;
      if (gone) {
        for (const auto& l : log.Containing("Successfully replicated")) {
          EXPECT_EQ(l.msg.find(d + "/"), std::string::npos) << l.msg;
        }
        continue;
      }
      EXPECT_EQ(Read(T(d + "/f")), "text of " + d);
      EXPECT_EQ(Read(T(d + "/sub/g")), "deeper");
      EXPECT_EQ(fs::exists(T(d + "/x/hidden")), i != 0) << d;
      // What the failed batch did copy is up to date for the fallback,
      // which then reports nothing new for it.
      if (fallback) continue;
      EXPECT_TRUE(log.Has("Successfully replicated " + L(d) + "/f to target location " + d)) << d;
      EXPECT_TRUE(log.Has("Successfully replicated " + L(d) + "/. to target location " + d)) << d;
    }
  }
}

// Changes of a directory replicated to another path go out in one batch at
// the final pass, each to its own mapped path, and nothing to the source
// path on the target.
TEST_F(E2E, BatchOfAMappedDirectoryLandsUnderItsTarget) {
  const std::string a = src + "/a", b = src + "/b";
  fs::create_directories(L(a + "/sub"));
  const std::vector<std::string> names{"/f1", "/f2", "/sub/f3"};
  for (const auto& n : names) std::ofstream(L(a + n)) << "one";
  ReplicatorOptions slow = fast;
  slow.quietDelay = slow.busyDelay = 1h;  // the changes wait for the final pass
  fakes::LogCapture log;
  Context ctx;
  auto r = NewReplicator(slow);
  Status ran;
  testutil::Thread t([&] { ran = r->Run(ctx, {{a, b}}, {}, target); }, [&] { IgnoreError(r->Stop(ctx)); });
  ASSERT_TRUE(Eventually([&] { return r->Status() != "NotStarted"; }));
  ASSERT_TRUE(r->WaitInitialReplicationComplete(ctx));
  for (const auto& n : names) std::ofstream(L(a + n)) << "two, longer";
  ASSERT_TRUE(r->Complete(ctx));
  t.join();
  EXPECT_TRUE(ran) << ran.error().Text();
  EXPECT_FALSE(log.Containing("Replicating 3 files in one batch").empty());
  for (const auto& n : names) {
    EXPECT_EQ(Read(T(b + n)), "two, longer") << n;
    EXPECT_TRUE(log.Has("Successfully replicated " + a + n + " to target location " + b + n)) << n;
  }
  EXPECT_FALSE(fs::exists(T(a)));
}

// A batch into directories that the initial copy made asks the target
// nothing first; when such a directory has gone from the target meanwhile,
// the batch fails and its files take the copy of one node at a time, which
// makes the directory again.
TEST_F(E2E, BatchIntoDirectoriesOfTheInitialCopy) {
  for (bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "a directory removed on the target" : "directories in place");
    const std::string a = src + (removed ? "/removed" : "/kept");
    fs::create_directories(L(a + "/sub"));
    const std::vector<std::string> names{"/sub/f1", "/sub/f2", "/sub/f3"};
    for (const auto& n : names) std::ofstream(L(a + n)) << "one";
    std::atomic<int> checks = 0;
    internal::Runner run = [&](const Context& rctx, util::exec::CmdOptions o, std::string_view program,
                               std::vector<util::exec::Arg> args) -> util::exec::RunResult {
      if (HasArg(args, "'sh'")) ++checks;
      return util::exec::RunOptions(rctx, std::move(o), program, std::move(args));
    };
    ClientsFor clients(ClientsThrough(run, {}));
    ReplicatorOptions slow = fast;
    slow.quietDelay = slow.busyDelay = 1h;  // the changes wait for the final pass
    fakes::LogCapture log;
    Context ctx;
    auto r = NewReplicator(slow);
    Status ran;
    testutil::Thread t([&] { ran = r->Run(ctx, {{a, a}}, {}, target); }, [&] { IgnoreError(r->Stop(ctx)); });
    ASSERT_TRUE(Eventually([&] { return r->Status() != "NotStarted"; }));
    ASSERT_TRUE(r->WaitInitialReplicationComplete(ctx));
    ASSERT_EQ(Read(T(a + names[0])), "one");
    // Gone with its parent, so that the batch's rsync cannot make it.
    if (removed) fs::remove_all(T(a));
    for (const auto& n : names) std::ofstream(L(a + n)) << "two, longer";
    ASSERT_TRUE(r->Complete(ctx));
    t.join();
    EXPECT_TRUE(ran) << ran.error().Text();
    EXPECT_EQ(checks.load(), 0);
    EXPECT_EQ(log.Containing("Batch of 3 files failed, copying them one by one").empty(), !removed);
    for (const auto& n : names) EXPECT_EQ(Read(T(a + n)), "two, longer") << n;
  }
}

// Configured single files the source does not have are skipped without a
// question to the target about their directories; the others still go in
// one rsync when there are two or more.
TEST_F(E2E, MissingSourceFilesAreSkippedBeforeTheDirectoryCheck) {
  struct Case {
    const char* name;
    std::vector<std::string> present, missing;
    std::vector<std::string> asked;  // the directories the check names
    int batches;
  };
  int round = 0;
  for (const Case& c : {Case{"two present, two missing", {"/p/a", "/p/b"}, {"/m1/x", "/m2/y"}, {"/p"}, 1},
                        Case{"one present", {"/p/a"}, {"/m1/x", "/m2/y", "/m3/z"}, {}, 0},
                        Case{"none present", {}, {"/m1/x", "/m2/y"}, {}, 0}}) {
    SCOPED_TRACE(c.name);
    const std::string a = src + "/missing" + std::to_string(round++);
    ReplicationConfig def;
    for (const auto& n : c.present) {
      fs::create_directories(L(a + n).substr(0, L(a + n).rfind('/')));
      std::ofstream(L(a + n)) << "here " << n;
      fs::create_directories(T(a + n).substr(0, T(a + n).rfind('/')));
      def[a + n] = a + n;
    }
    for (const auto& n : c.missing) def[a + n] = a + n;
    std::mutex mu;
    std::vector<std::string> asked;
    std::atomic<int> batches = 0;
    internal::Runner sshRun = [&](const Context& rctx, util::exec::CmdOptions o, std::string_view program,
                                  std::vector<util::exec::Arg> args) -> util::exec::RunResult {
      // 'sh' '-c' SCRIPT 'sh' DIR...
      auto sh = std::find_if(args.begin(), args.end(), [](const auto& x) { return x.Text() == "'sh'"; });
      if (args.end() - sh > 4 && args[sh - args.begin() + 1].Text() == "'-c'") {
        std::lock_guard l(mu);
        for (auto it = sh + 4; it != args.end(); ++it) {
          std::string d = it->Text();
          asked.push_back(d.substr(1, d.size() - 2).substr(a.size()));
        }
      }
      return util::exec::RunOptions(rctx, std::move(o), program, std::move(args));
    };
    auto rsyncRun = BatchRunner("--files-from=-", batches, false, {});
    auto old = SetCreateClients(ClientsThrough(sshRun, rsyncRun));
    fakes::LogCapture log;
    Status ran = RunThrough(def);
    SetCreateClients(old);
    EXPECT_TRUE(ran) << ran.error().Text();
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(batches.load(), c.batches);
    for (const auto& n : c.present) EXPECT_EQ(Read(T(a + n)), "here " + n) << n;
    for (const auto& n : c.missing) {
      EXPECT_TRUE(log.Has("Source path " + a + n + " doesn't exist, skipping it")) << n;
      EXPECT_FALSE(fs::exists(T(a + n))) << n;
    }
  }
}

// The lab's writer writes each file to a temporary beside it and renames
// it over the file, so the queue holds a deleted temporary and a changed
// file in turn. At the final pass these go to the target in one rsync and
// one rm, each falling back to one node at a time when it fails, and a
// file not copied is never reported as replicated. A deletion of a path
// that is copied again, or below which a file is copied, keeps its place
// before that copy.
TEST_F(E2E, WritersRenamedTemporariesBatchWithTheirFiles) {
  struct Case {
    const char* name;
    bool failCopies;     // the batch's rsync fails before it runs
    bool failDeletions;  // the batch's rm fails before it runs
    bool deleteMiddle;   // f2 vanishes between listing and copy
  };
  int round = 0;
  for (const Case& c :
       {Case{"batch copies and deletes", false, false, false}, Case{"copies fail", true, false, false},
        Case{"deletions fail", false, true, false}, Case{"file deleted before the copy", false, false, true}}) {
    SCOPED_TRACE(c.name);
    const std::string a = src + "/mixed" + std::to_string(round++);
    fs::create_directories(L(a));
    const std::vector<std::string> names{"f1", "f2", "f3", "it's f4"};
    for (const auto& n : names) std::ofstream(L(a + "/" + n)) << "old " << n;
    std::ofstream(L(a + "/again")) << "old again";
    std::ofstream(L(a + "/g")) << "a file, then a directory";
    std::ofstream(L(a + "/gate")) << "gate";
    // The loop waits in the deletion of "gate" until the changes are queued.
    std::mutex mu;
    std::condition_variable cv;
    bool inGate = false, gateOpen = false;
    std::atomic<int> batches = 0, groups = 0, singles = 0;
    internal::Runner sshRun = [&](const Context& rctx, util::exec::CmdOptions o, std::string_view program,
                                  std::vector<util::exec::Arg> args) -> util::exec::RunResult {
      auto rm = std::find_if(args.begin(), args.end(), [](const auto& x) { return x.Text() == "'rm'"; });
      if (rm != args.end() && args.back().Text().ends_with("/gate'")) {
        std::unique_lock l(mu);
        inGate = true;
        cv.notify_all();
        cv.wait_for(l, std::chrono::seconds(60), [&] { return gateOpen; });
      } else if (rm != args.end() && args.end() - rm > 3) {  // 'rm' '-f' and more than one path
        ++groups;
        if (c.failDeletions) return {"rm: cannot remove", Fail("exit status 1")};
      } else if (rm != args.end()) {
        ++singles;
      }
      return util::exec::RunOptions(rctx, std::move(o), program, std::move(args));
    };
    auto rsyncRun = BatchRunner("--files-from=-", batches, c.failCopies, [&] {
      if (c.deleteMiddle) fs::remove(L(a + "/f2"));
    });
    ClientsFor clients(ClientsThrough(sshRun, rsyncRun));
    ReplicatorOptions slow = fast;
    slow.quietDelay = slow.busyDelay = 1h;  // written files wait for the final pass
    fakes::LogCapture log;
    Context ctx;
    auto r = NewReplicator(slow);
    Status ran;
    testutil::Thread t([&] { ran = r->Run(ctx, {{a, a}}, {}, target); }, [&] { IgnoreError(r->Stop(ctx)); });
    ASSERT_TRUE(Eventually([&] { return r->Status() != "NotStarted"; }));
    ASSERT_TRUE(r->WaitInitialReplicationComplete(ctx));
    ASSERT_EQ(Read(T(a + "/f1")), "old f1");
    // Temporaries the loop copied while they existed. (The new texts are
    // longer: rsync skips a file of the same size and second.)
    for (const auto& n : names) std::ofstream(T(a + "/" + n + ".w")) << "partial";
    fs::remove(L(a + "/gate"));
    {
      std::unique_lock l(mu);
      ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return inGate; }));
    }
    for (const auto& n : names) std::ofstream(L(a + "/" + n + ".w")) << "new " << n << ", longer";
    // Renamed once the watcher has their nodes, as it has the slow writer's.
    for (const auto& n : names) {
      ASSERT_TRUE(Eventually([&] { return log.Has("A new node created: " + a + "/" + n + ".w"); })) << n;
    }
    for (const auto& n : names) fs::rename(L(a + "/" + n + ".w"), L(a + "/" + n));
    fs::remove(L(a + "/again"));
    std::ofstream(L(a + "/again")) << "new again, longer";
    fs::remove(L(a + "/g"));
    fs::create_directories(L(a + "/g"));
    std::ofstream(L(a + "/g/h")) << "below g";
    Status completed;
    testutil::Thread complete([&] { completed = r->Complete(ctx); }, [&] {
      std::lock_guard l(mu);
      gateOpen = true;
      cv.notify_all();
    });
    EXPECT_TRUE(Eventually([&] { return log.Has("Watcher completed its work"); }));
    {
      std::lock_guard l(mu);
      gateOpen = true;
      cv.notify_all();
    }
    complete.join();
    t.join();
    EXPECT_TRUE(completed) << completed.error().Text();
    EXPECT_TRUE(ran) << ran.error().Text();
    // Four copies and six deletions (the temporaries, "again" and "g"):
    // one rsync and one rm.
    EXPECT_EQ(batches.load(), 1);
    EXPECT_EQ(groups.load(), 1);
    EXPECT_EQ(singles.load(), c.failDeletions ? 6 : 0);
    EXPECT_EQ(log.Containing("Batch of 4 files failed, copying them one by one").empty(),
              !(c.failCopies || c.deleteMiddle));
    EXPECT_EQ(log.Containing("Deletion of 6 files failed, deleting them one by one").empty(), !c.failDeletions);
    for (const auto& n : names) {
      const std::string p = a + "/" + n;
      const bool gone = c.deleteMiddle && n == "f2";
      EXPECT_EQ(Read(T(p)), gone ? "old f2" : "new " + n + ", longer") << n;
      EXPECT_FALSE(fs::exists(T(p + ".w"))) << n;
      EXPECT_TRUE(log.Has("Received node(" + p + ".w) for deletion")) << n;
      if (!gone) continue;
      for (const auto& l : log.Containing("Successfully replicated")) {
        EXPECT_FALSE(l.msg.ends_with(" to target location " + p)) << l.msg;
      }
    }
    EXPECT_EQ(Read(T(a + "/again")), "new again, longer");
    EXPECT_EQ(Read(T(a + "/g/h")), "below g");
    EXPECT_FALSE(fs::exists(T(a + "/gate")));
  }
}

// Clients that copy nothing: each copy records the source's text at that
// moment, each remote command its words; the first "rm" waits until the
// test lets it go.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> copies;  // path, text
  std::vector<std::string> commands;
  bool rmStarted = false, rmReleased = false;
  // Set: the first "sync" waits for ReleaseSync.
  bool holdSync = false, syncStarted = false, syncReleased = false;
  int failSyncs = 0;  // how many of the next "sync"s fail
  void ReleaseSync() {
    std::lock_guard l(mu);
    syncReleased = true;
    cv.notify_all();
  }
  void Release() {
    std::lock_guard l(mu);
    rmReleased = true;
    cv.notify_all();
  }
  template <class P>
  bool WaitFor(P p) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(60), p);
  }
};

class RecordingRsync : public internal::RsyncClient {
 public:
  explicit RecordingRsync(Recorder* r) : RsyncClient({}), r_(r) {}
  Result<std::vector<std::string>> Copy(const Context&, const std::string& source, const std::string&, bool,
                                        bool) override {
    std::lock_guard l(r_->mu);
    r_->copies.emplace_back(source, Read(util::file::Name(source)));
    r_->commands.push_back("copy " + source);
    r_->cv.notify_all();
    return std::vector<std::string>{};
  }
  Result<std::vector<std::string>> CopyFiles(const Context& ctx, const std::string& sourceBase,
                                             const std::string& targetBase, const std::vector<std::string>& files,
                                             bool copyLinks) override {
    for (const auto& f : files) {
      if (auto r = Copy(ctx, sourceBase + "/" + f, targetBase + "/" + f, false, copyLinks); !r) return r;
    }
    return std::vector<std::string>{};
  }
  Result<std::vector<std::string>> CopyRecursively(const Context& ctx, const std::string& source,
                                                   const std::string& target, const std::vector<std::string>&) override {
    return Copy(ctx, source, target, true, false);
  }

 private:
  Recorder* r_;
};

class RecordingSSH : public internal::SSHClient {
 public:
  explicit RecordingSSH(Recorder* r) : SSHClient({}), r_(r) {}
  Status CloseSSHConnection(const Context&) override { return {}; }
  Result<std::string> ExecuteSSHCommand(const Context&, const std::string& command,
                                        const std::vector<std::string>& args) override {
    std::unique_lock l(r_->mu);
    std::string line = command;
    for (const auto& a : args) line += " " + a;
    r_->commands.push_back(line);
    r_->cv.notify_all();
    if (command == "sync" && r_->holdSync && !r_->syncStarted) {
      r_->syncStarted = true;
      r_->cv.notify_all();
      r_->cv.wait(l, [&] { return r_->syncReleased; });
    }
    if (command == "sync" && r_->failSyncs > 0) {
      --r_->failSyncs;
      return Fail("sync: Input/output error");
    }
    if (command == "rm" && !r_->rmStarted) {
      r_->rmStarted = true;
      r_->cv.notify_all();
      r_->cv.wait(l, [&] { return r_->rmReleased; });
    }
    return std::string();
  }

 private:
  Recorder* r_;
};

struct RecordedRun : ::testing::Test {
  void SetUp() override {
    old = SetCreateClients([this](const Context&, const std::string&, const std::string&, const std::string&) {
      return Result<Clients>(Clients{std::make_shared<RecordingRsync>(&rec), std::make_shared<RecordingSSH>(&rec)});
    });
  }
  void TearDown() override {
    SetCreateClients(old);
    util::file::SetRoot("");
  }
  Recorder rec;
  CreateClientsFunc old;
  testutil::TempDir dir;
  ReplicatorOptions fast{.tryInterval = 20ms, .progressInterval = 20ms, .quietDelay = 20ms, .busyDelay = 50ms};
};

TEST_F(RecordedRun, FileCreatedAgainWhileItsDeletionRunsKeepsReplicating) {
  const std::string a = dir / "a", f = a + "/f";
  fs::create_directories(a);
  std::ofstream(f) << "one";
  Context ctx;
  auto r = NewReplicator(fast);
  Status ran;
  testutil::Thread run([&] { ran = r->Run(ctx, {{a, a}}, {}, {"192.0.2.5", "/key", "/known"}); },
                       [&] { IgnoreError(r->Stop(ctx)); });
  ASSERT_TRUE(Eventually([&] { return r->Status() != "NotStarted"; }));
  ASSERT_TRUE(r->WaitInitialReplicationComplete(ctx));
  fs::remove(f);
  ASSERT_TRUE(rec.WaitFor([&] { return rec.rmStarted; }));
  // Created again while the loop still runs the deletion: the new node waits in the queue.
  std::ofstream(f) << "two";
  EXPECT_TRUE(Eventually([&] { return r->RemainingData(ctx).value_or(0) > 0; }));
  rec.Release();
  ASSERT_TRUE(rec.WaitFor([&] { return !rec.copies.empty() && rec.copies.back() == std::pair(f, std::string("two")); }));
  // A later change of the new file is still seen and copied.
  std::ofstream(f) << "three";
  EXPECT_TRUE(rec.WaitFor([&] { return rec.copies.back() == std::pair(f, std::string("three")); }));
  ASSERT_TRUE(r->Complete(ctx));
  run.join();
  EXPECT_TRUE(ran);
  std::lock_guard l(rec.mu);
  // Acknowledged only after the target was synced, once, after the last copy.
  ASSERT_FALSE(rec.commands.empty());
  EXPECT_EQ(rec.commands.back(), "sync");
}

// The final pass: a log file and an ordinary file both changed just
// before Complete, both waiting when it starts; the ordinary one is
// copied with its last text, the log file not.
TEST_F(RecordedRun, FinalPassCopiesChangesButNotLogFiles) {
  util::file::SetRoot(dir.path().string());
  const std::string f = "/src/f", lg = "/var/log/tarvik/svc/a.log";
  for (const auto& p : {f, lg}) {
    fs::create_directories(fs::path(util::file::Name(p)).parent_path());
    std::ofstream(util::file::Name(p)) << "one";
  }
  ReplicatorOptions o = fast;
  o.quietDelay = o.busyDelay = 1h;  // nothing leaves its quiet period by itself
  o.intervalReplication = 20ms;
  Context ctx;
  fakes::LogCapture log;
  auto r = NewReplicator(o);
  Status ran;
  testutil::Thread run([&] { ran = r->Run(ctx, {{f, f}, {lg, lg}}, {}, {"192.0.2.5", "/key", "/known"}); },
                       [&] { IgnoreError(r->Stop(ctx)); });
  ASSERT_TRUE(Eventually([&] { return r->Status() != "NotStarted"; }));
  ASSERT_TRUE(r->WaitInitialReplicationComplete(ctx));
  size_t initial;
  {
    std::lock_guard l(rec.mu);
    initial = rec.copies.size();
    EXPECT_EQ(initial, 2u);
  }
  std::ofstream(util::file::Name(f)) << "two";
  std::ofstream(util::file::Name(lg)) << "two";
  // Both wait out their quiet period: the log file on its interval, the
  // ordinary file after its change.
  auto scheduled = [&](const std::string& p) {
    for (const auto& l : log.Containing("is scheduled to be added to the queue after")) {
      if (l.msg.find(p) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(Eventually([&] { return scheduled(f) && scheduled(lg); }));
  ASSERT_TRUE(r->Complete(ctx));
  run.join();
  util::file::SetRoot("");
  EXPECT_TRUE(ran);
  std::lock_guard l(rec.mu);
  std::vector<std::pair<std::string, std::string>> last(rec.copies.begin() + initial, rec.copies.end());
  EXPECT_EQ(last, (std::vector<std::pair<std::string, std::string>>{{f, "two"}}));
}

// Once the loop has nothing left to copy it flushes the target, long
// before anything asks for the end: the final pass's sync then meets only
// what that pass copied, and after a pass that copied nothing none is due,
// unless the flush failed.
TEST_F(RecordedRun, TheTargetIsFlushedBeforeTheFinalPass) {
  enum Fails { Never, Before, AsTheEndComes };  // when the flush fails
  struct Case {
    std::string name;
    bool changedAtTheEnd;                 // a change waits in its quiet period when the end comes
    std::vector<std::string> afterFlush;  // the commands from the flush on
    Fails flushFails = Never;
  };
  const std::string f = "/src/f";
  const std::vector<Case> cases{
      {"nothing changed since the flush", false, {"sync"}},
      {"a change copied by the final pass", true, {"sync", "copy " + f, "sync"}},
      {"the flush failed before the end, nothing changed since", false, {"sync", "sync"}, Before},
      {"the flush failed as the end came, nothing changed since", false, {"sync", "sync"}, AsTheEndComes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::file::SetRoot(dir.path().string());
    fs::create_directories(fs::path(util::file::Name(f)).parent_path());
    std::ofstream(util::file::Name(f)) << "one";
    {
      std::lock_guard l(rec.mu);
      rec.commands.clear();
      rec.copies.clear();
      rec.holdSync = c.flushFails == AsTheEndComes;
      rec.syncStarted = rec.syncReleased = false;
      rec.failSyncs = c.flushFails == Never ? 0 : 1;
    }
    ReplicatorOptions o = fast;
    o.quietDelay = o.busyDelay = 1h;  // a change waits for the final pass
    Context ctx;
    fakes::LogCapture log;
    auto r = NewReplicator(o);
    Status ran;
    testutil::Thread run([&] { ran = r->Run(ctx, {{f, f}}, {}, {"192.0.2.5", "/key", "/known"}); },
                         [&] { rec.ReleaseSync(); IgnoreError(r->Stop(ctx)); });
    ASSERT_TRUE(Eventually([&] { return r->Status() != "NotStarted"; }));
    ASSERT_TRUE(r->WaitInitialReplicationComplete(ctx));
    // The flush comes by itself, with no end asked for.
    ASSERT_TRUE(rec.WaitFor([&] {
      return std::find(rec.commands.begin(), rec.commands.end(), "sync") != rec.commands.end();
    })) << "no flush before the end";
    if (c.flushFails == Before) {
      ASSERT_TRUE(Eventually(
          [&] { return log.Has("Failed to flush the target, the final pass syncs it: sync: Input/output error"); }));
    }
    if (c.changedAtTheEnd) {
      std::ofstream(util::file::Name(f)) << "two";
      ASSERT_TRUE(Eventually([&] { return !log.Containing("is scheduled to be added to the queue after").empty(); }));
    }
    Status completed;
    {
      testutil::Thread complete([&] { completed = r->Complete(ctx); }, [&] { rec.ReleaseSync(); });
      // The loop has taken the end while the flush still runs; then the
      // flush fails.
      if (c.flushFails == AsTheEndComes) {
        ASSERT_TRUE(Eventually([&] { return log.Has("Completion requested"); }));
        rec.ReleaseSync();
      }
      complete.join();
    }
    ASSERT_TRUE(completed) << completed.error().Text();
    run.join();
    util::file::SetRoot("");
    EXPECT_TRUE(ran);
    std::lock_guard l(rec.mu);
    auto flush = std::find(rec.commands.begin(), rec.commands.end(), "sync");
    EXPECT_EQ(std::vector<std::string>(flush, rec.commands.end()), c.afterFlush);
  }
}

// A target that cannot sync is asked once while the loop is idle, not again
// and again: the next flush waits for something more to copy, and the final
// pass syncs what the failed one left.
TEST_F(RecordedRun, AFailedFlushIsNotAskedAgainWithNothingCopied) {
  const std::string a = dir / "a", f = a + "/f";
  fs::create_directories(a);
  std::ofstream(f) << "one";
  {
    std::lock_guard l(rec.mu);
    rec.failSyncs = 1000;
  }
  fakes::LogCapture log;
  Context ctx;
  auto r = NewReplicator(fast);
  auto syncs = [&] { return std::count(rec.commands.begin(), rec.commands.end(), "sync"); };
  Status ran;
  testutil::Thread run([&] { ran = r->Run(ctx, {{a, a}}, {}, {"192.0.2.5", "/key", "/known"}); },
                       [&] { IgnoreError(r->Stop(ctx)); });
  ASSERT_TRUE(Eventually([&] { return r->Status() != "NotStarted"; }));
  ASSERT_TRUE(r->WaitInitialReplicationComplete(ctx));
  ASSERT_TRUE(Eventually([&] { return log.Has("Failed to flush the target, the final pass syncs it: sync: Input/output error"); }));
  // The final pass syncs again, after the one flush, and says the target
  // cannot.
  auto completed = r->Complete(ctx);
  ASSERT_FALSE(completed);
  EXPECT_NE(completed.error().Text().find("Input/output error"), std::string::npos) << completed.error().Text();
  run.join();
  std::lock_guard l(rec.mu);
  // One flush, then the final pass's own tries.
  EXPECT_EQ(log.Containing("Failed to flush the target").size(), 1u)
      << "the idle loop asked a target that cannot sync again with nothing copied";
  const auto finalTries = log.Containing("Failed to sync the target, err: sync: Input/output error").size();
  EXPECT_GE(finalTries, 1u);
  EXPECT_EQ(syncs(), static_cast<std::ptrdiff_t>(1 + finalTries));
}

// While another copy writes to the target (the database's base copy), a
// hold keeps the idle loop from flushing the target beside it; once the
// hold ends the loop flushes what it copied, and the final pass finds
// nothing left to sync.
TEST_F(RecordedRun, AHeldFlushWaitsForTheHoldsEnd) {
  const std::string a = dir / "a", f = a + "/f";
  fs::create_directories(a);
  std::ofstream(f) << "one";
  fakes::LogCapture log;
  Context ctx;
  auto r = NewReplicator(fast);
  auto hold = r->HoldFlush();
  ASSERT_TRUE(hold);
  auto syncs = [&] { return std::count(rec.commands.begin(), rec.commands.end(), "sync"); };
  Status ran;
  testutil::Thread run([&] { ran = r->Run(ctx, {{a, a}}, {}, {"192.0.2.5", "/key", "/known"}); },
                       [&] { hold.reset(); IgnoreError(r->Stop(ctx)); });
  ASSERT_TRUE(Eventually([&] { return r->Status() != "NotStarted"; }));
  ASSERT_TRUE(r->WaitInitialReplicationComplete(ctx));
  // The loop reaches its idle point with the copy unflushed: either it
  // says it waits, or it flushed beside the hold.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(rec.mu);
    return syncs() > 0 || log.Has("The target's flush waits for the end of another copy to it");
  }));
  {
    std::lock_guard l(rec.mu);
    EXPECT_EQ(syncs(), 0) << "the target was flushed while held";
  }
  hold.reset();
  EXPECT_TRUE(rec.WaitFor([&] { return syncs() == 1; })) << "no flush after the hold ended";
  ASSERT_TRUE(r->Complete(ctx));
  run.join();
  EXPECT_TRUE(ran);
  std::lock_guard l(rec.mu);
  EXPECT_EQ(syncs(), 1) << "the final pass synced what the flush had covered";
}

// A change copied while a flush runs is flushed in turn once that flush
// ends, though nothing wakes the loop after it: the final pass would else
// sync it behind the services' stop.
TEST_F(RecordedRun, ACopyMadeWhileTheTargetIsFlushedIsFlushedInTurn) {
  const std::string a = dir / "a", f = a + "/f";
  fs::create_directories(a);
  std::ofstream(f) << "one";
  rec.holdSync = true;
  Context ctx;
  auto r = NewReplicator(fast);
  Status ran;
  testutil::Thread run([&] { ran = r->Run(ctx, {{a, a}}, {}, {"192.0.2.5", "/key", "/known"}); },
                       [&] { rec.ReleaseSync(); IgnoreError(r->Stop(ctx)); });
  ASSERT_TRUE(Eventually([&] { return r->Status() != "NotStarted"; }));
  ASSERT_TRUE(r->WaitInitialReplicationComplete(ctx));
  ASSERT_TRUE(rec.WaitFor([&] { return rec.syncStarted; }));
  std::ofstream(f) << "two";
  ASSERT_TRUE(rec.WaitFor([&] { return !rec.copies.empty() && rec.copies.back() == std::pair(f, std::string("two")); }));
  rec.ReleaseSync();
  EXPECT_TRUE(rec.WaitFor([&] { return std::count(rec.commands.begin(), rec.commands.end(), "sync") == 2; }))
      << "the copy made during the flush was left to the final pass";
  ASSERT_TRUE(r->Complete(ctx));
  run.join();
  EXPECT_TRUE(ran);
  std::lock_guard l(rec.mu);
  EXPECT_EQ(std::count(rec.commands.begin(), rec.commands.end(), "sync"), 2) << "nothing left for the final pass";
}

}  // namespace
}  // namespace zelc::component::filereplication
