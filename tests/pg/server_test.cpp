#include "tests/pg/server.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zelc::testpg {
namespace {

namespace fs = std::filesystem;

std::string Bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::set<std::string> Entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

ServerOptions In(const std::string& root, const std::string& name) {
  return {.dataDir = root + "/" + name + "/data", .socketDir = root + "/" + name + "/sock", .templateDir = root + "/templates"};
}

// The first clusters of a cold run are made at once: by several processes
// (test programs) and by several threads of one (the lab's two appliances).
// Each makes its own initdb; one template is published, whole, and a later
// cluster copied from it starts.
TEST(TestPgTemplate, ClustersMadeAtOnceLeaveOneCompleteTemplate) {
  std::string root = (fs::temp_directory_path() / "zelc-pgtemplate-XXXXXX").string();
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  constexpr int kProcesses = 3, kThreads = 3;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      while (::read(gate[0], &c, 1) < 0) {
      }  // released all at once when the parent closes its end
      std::latch start(kThreads);
      std::vector<std::thread> threads;
      std::atomic<int> failed = 0;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          Server s(In(root, "p" + std::to_string(p) + "t" + std::to_string(t)));
          start.arrive_and_wait();
          if (!s.Init()) ++failed;
        });
      }
      for (auto& t : threads) t.join();
      ::_exit(failed);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : children) {
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "Init failed in a child: " << st;
  }

  // Only the published template is left, no copy half made.
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(root + "/templates")) kept.push_back(e.path().filename().string());
  ASSERT_EQ(kept.size(), 1u) << ::testing::PrintToString(kept);
  const fs::path tmpl = root + "/templates/" + kept[0];
  EXPECT_TRUE(fs::exists(tmpl / "complete"));
  const std::set<std::string> made = Entries(root + "/p0t0/data");
  ASSERT_TRUE(made.contains("global/pg_control"));
  for (int p = 0; p < kProcesses; ++p) {
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(Entries(root + "/p" + std::to_string(p) + "t" + std::to_string(t) + "/data"), made) << p << t;
    }
  }

  {
    Server later(In(root, "later"));
    ASSERT_TRUE(later.Init());
    EXPECT_EQ(Entries(root + "/later/data"), made);
    // A copy: the control file holds the template's system identifier.
    EXPECT_EQ(Bytes(root + "/later/data/global/pg_control"), Bytes(tmpl / "data/global/pg_control"));
    ASSERT_TRUE(later.Start());
    EXPECT_EQ(later.Query("postgres", "SELECT 1"), "1");
    EXPECT_TRUE(later.Stop());
  }
  fs::remove_all(root);
}

// A template folder without its completion mark (a copy cut short, or a
// publisher killed) is never copied, however much of initdb's output it
// holds: the cluster is made afresh and starts.
TEST(TestPgTemplate, AHalfMadeTemplateIsNeverCopied) {
  std::string root = (fs::temp_directory_path() / "zelc-pgtemplate-XXXXXX").string();
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  std::string name;
  {
    Server first(In(root, "first"));
    ASSERT_TRUE(first.Init());
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(root + "/templates")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    name = kept[0].filename().string();
  }
  // The same template's name in another folder, with everything but the
  // control file and the mark.
  const fs::path half = root + "/other/" + name;
  fs::create_directories(half);
  ASSERT_EQ(Server::Sh("cp -a " + Server::Quote(root + "/first/data") + " " + Server::Quote(half.string() + "/data")), 0);
  fs::remove(half / "data/global/pg_control");
  ServerOptions o = In(root, "second");
  o.templateDir = root + "/other";
  Server second(o);
  ASSERT_TRUE(second.Init());
  EXPECT_TRUE(fs::exists(root + "/second/data/global/pg_control"));
  ASSERT_TRUE(second.Start());
  EXPECT_EQ(second.Query("postgres", "SELECT 1"), "1");
  EXPECT_TRUE(second.Stop());
  fs::remove_all(root);
}

// A server listening beyond loopback runs in a namespace the test made.
TEST(TestPgServer, RefusesANonLoopbackListenerOutsideANamespace) {
  Server s({.dataDir = "/nonexistent/data", .socketDir = "/nonexistent/sock", .listen = "192.0.2.1"});
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(s.Start()), "refused a PostgreSQL server listening on 192.0.2.1");
}

}  // namespace
}  // namespace zelc::testpg
