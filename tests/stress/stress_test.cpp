// scripts/stress.sh on a small suite of its own (scripts/tests/stress-fixture):
// one test passes, one fails on its first run only, so three runs of each
// make "4 runs, 1 failed" and the status 1; runs repeated until a pass, or
// counted wrong, show another summary.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/testutil/child.h"
#include "tests/testutil/testutil.h"
#include "tests/testutil/wait_for.h"

extern char** environ;

namespace zelc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts argv with its output (both streams) in the file; its pid, or -1.
pid_t Start(const std::vector<std::string>& argv, const std::string& output) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Its exit code (128 + the signal that ended it), or -1.
int Wait(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

int RunToEnd(const std::vector<std::string>& argv, const std::string& output) {
  pid_t pid = Start(argv, output);
  return pid < 0 ? -1 : Wait(pid);
}

// The fixture suite configured into dir.
bool Configure(const std::string& dir, bool waits = false) {
  return RunToEnd({ZELC_CMAKE, "-S", ZELC_STRESS_FIXTURE, "-B", dir, std::string("-DSTRESS_FIXTURE_WAITS=") + (waits ? "ON" : "OFF")},
             dir + ".configure.log") == 0;
}

// A process that runs (a zombie has ended).
bool Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The busy loops' pids the run in that build folder wrote; empty before.
std::vector<pid_t> LoadPids(const std::string& build) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& d : fs::directory_iterator(build + "/Testing", ec)) {
    std::ifstream in(d.path() / "load.pids");
    for (pid_t p; in >> p;) pids.push_back(p);
  }
  return pids;
}

// The cores a process may run on, as /proc writes them ("3", "0-1,4").
std::string CpusAllowed(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    constexpr std::string_view kKey = "Cpus_allowed_list:";
    if (line.starts_with(kKey)) {
      line.erase(0, kKey.size());
      line.erase(0, line.find_first_not_of(" \t"));
      return line;
    }
  }
  return "";
}

// A busy loop runs its own shell: what starts it (taskset with -c) has set
// its cores by then.
bool LoopStarted(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> argv;
  for (std::string a; std::getline(in, a, '\0');) argv.push_back(a);
  return !argv.empty() && argv[0] == "bash" && std::find(argv.begin(), argv.end(), "stress-load") != argv.end();
}

// One core this test may run on: the load goes there only.
std::string OneCore() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) return std::to_string(c);
  }
  return "0";
}

TEST(StressScript, CountsEveryRunAndFailsOnAFailedOne) {
  struct Case {
    const char* name;
    bool second;  // a second build folder, its suite at the same time
    bool load;
  } cases[] = {
      {"one suite", false, false},
      {"two suites at once beside the load", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string a = dir / "a", b = dir / "b";
    ASSERT_TRUE(Configure(a)) << testutil::ReadFile(a + ".configure.log");
    std::vector<std::string> argv{"bash", ZELC_STRESS_SCRIPT, "-b", a, "-n", "3", "-j", "2"};
    if (c.second) {
      ASSERT_TRUE(Configure(b)) << testutil::ReadFile(b + ".configure.log");
      argv.insert(argv.end(), {"-B", b});
    }
    if (c.load) argv.insert(argv.end(), {"-l", "-c", OneCore()});
    const std::string out = dir / "stress.log";
    EXPECT_EQ(RunToEnd(argv, out), 1);
    const std::string text = testutil::ReadFile(out);
    for (const auto& build : c.second ? std::vector<std::string>{a, b} : std::vector<std::string>{a}) {
      EXPECT_NE(text.find("stress.sh: " + build + ": 2 tests, 4 runs, 1 failed,"), std::string::npos)
          << build << "\n" << text;
      EXPECT_NE(text.find("fail-001-fails_once"), std::string::npos) << text;
    }
    if (c.load) {
      auto pids = LoadPids(a);
      EXPECT_EQ(pids.size(), 2u) << "two busy loops on one core";
      for (pid_t p : pids) EXPECT_FALSE(Alive(p)) << "busy loop " << p << " outlived the run";
    }
  }
}

// Interrupted while a test runs: the test, its ctest and the busy loops end
// with the script, which ends with the signal's status.
TEST(StressScript, ASignalEndsTheTestsAndTheLoad) {
  struct Case {
    int signal;
    int status;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    testutil::TempDir dir;
    const std::string a = dir / "a";
    ASSERT_TRUE(Configure(a, true)) << testutil::ReadFile(a + ".configure.log");
    const std::string core = OneCore();
    pid_t script = Start({"bash", ZELC_STRESS_SCRIPT, "-b", a, "-R", "^waits$", "-n", "1", "-j", "1", "-l", "-c", core},
                         dir / "stress.log");
    ASSERT_GT(script, 0);
    const bool running =
        testutil::WaitFor([&] { return fs::exists(a + "/waiting") && LoadPids(a).size() == 2; }, 60s);
    EXPECT_TRUE(running) << testutil::ReadFile(dir / "stress.log");
    if (!running) {
      testutil::WriteFile(a + "/go", "");
      testutil::StopChild(script);
      continue;
    }
    const pid_t waiting = std::stoi(testutil::ReadFile(a + "/waiting"));
    // The test and the load on the core given, not on all of this test's.
    EXPECT_EQ(CpusAllowed(waiting), core) << "the test";
    for (pid_t p : LoadPids(a)) {
      EXPECT_TRUE(testutil::WaitFor([&] { return LoopStarted(p) || !Alive(p); }, 60s)) << "busy loop " << p;
      EXPECT_EQ(CpusAllowed(p), core) << "busy loop " << p;
    }
    ::kill(script, c.signal);
    EXPECT_EQ(Wait(script), c.status) << testutil::ReadFile(dir / "stress.log");
    for (pid_t p : LoadPids(a)) EXPECT_FALSE(Alive(p)) << "busy loop " << p << " outlived the run";
    // The test's process goes with its ctest's group; it would wait a minute.
    EXPECT_TRUE(testutil::WaitFor([&] { return !Alive(waiting); }, 20s)) << "the test outlived the run";
    testutil::WriteFile(a + "/go", "");
  }
}

}  // namespace
}  // namespace zelc
