// A child process runs a 50-step workflow and is killed with SIGKILL at
// random points; each restart must resume from a valid checkpoint, and every
// step's effect must be applied in order, at least once, and again only
// when a kill interrupted that very step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "server/util/file/file.h"
#include "server/workflow/engine/engine.h"
#include "server/workflow/process/pool_builder.h"
#include "tests/testutil/testutil.h"

extern char** environ;

namespace zelc::workflow::engine {
namespace {

namespace fs = std::filesystem;
constexpr int kSteps = 50;
constexpr int kKills = 60;
constexpr const char* kChildEnv = "ZELC_WF_CRASH_CHILD";
const std::string kEndID = std::to_string(kSteps + 2);  // label 1, steps 2..51

bool EndReached(const state::Process& st) {
  auto p = st.Pools->find("main");
  if (p == st.Pools->end()) return false;
  auto e = p->second->Events->find(kEndID);
  return e != p->second->Events->end() && !e->second.empty();
}

// The child: resumes or starts the execution, tells the parent of every
// step's effect through standard output, exits 0 at the end.
[[noreturn]] void RunChild(const std::string& root) {
  util::file::SetRoot(root);
  std::string effects = root + "/effects";
  std::vector<process::ObjectPtr> objs{process::Label("start")};
  for (int i = 1; i <= kSteps; ++i) {
    objs.push_back(process::Activity(
        [i, effects](const Context&) {
          int fd = ::open(effects.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
          std::string line = std::to_string(i) + "\n";
          bool ok = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
          if (fd >= 0) ::close(fd);
          if (!ok || ::write(1, "x", 1) != 1) std::_Exit(4);
          return process::ExecResult{};
        },
        "step", {std::to_string(i)}));
  }
  auto pool = process::CreatePool("main", objs);
  if (!pool) std::_Exit(5);
  auto store = state::db::NewFileStore({"/db", 3, true});
  state::db::OpenResult o = store->Open(Context(), "crash-run");
  if (o.Err) std::_Exit(3);
  if (EndReached(o.State)) std::_Exit(0);
  auto e = CreateEngine(process::Process{"crash", {*pool}}, store, o.State);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  e->Listeners().Add("end", [&](const Context& ctx) {
    ExecuteContext ec = ExecCtx(ctx);
    if (ec.Event.Object->ID == kEndID) {
      std::lock_guard l(mu);
      done = true;
      cv.notify_all();
    }
  });
  bool fresh = o.State.PoolName.empty();
  if (!e->Resume(Context(), fresh ? "main" : "", nullptr)) std::_Exit(6);
  // Nothing in flight and the end not reached: the label never ran.
  if (e->State().Pools->at("main")->Active->empty() && !e->Execute("start")) std::_Exit(7);
  std::unique_lock l(mu);
  cv.wait(l, [&] { return done; });
  std::_Exit(0);
}

const bool kChildHook = [] {
  if (const char* root = std::getenv(kChildEnv)) RunChild(root);
  return true;
}();

struct Child {
  pid_t pid = -1;
  int out = -1;  // one byte per applied effect
};

Child Spawn(const std::string& root) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  std::string log = root + "/child.log";
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  envs.push_back(std::string(kChildEnv) + "=" + root);
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe");
  char* argv[] = {self.data(), nullptr};
  Child c;
  if (posix_spawn(&c.pid, self.c_str(), &fa, nullptr, argv, envp.data()) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  c.out = p[0];
  return c;
}

// Reads up to n effect notices; false at the child's end of output.
bool ReadEffects(int fd, int n) {
  char buf[1];
  for (int i = 0; i < n; ++i) {
    struct pollfd pfd {fd, POLLIN, 0};
    if (::poll(&pfd, 1, 120000) <= 0) return false;
    if (::read(fd, buf, 1) != 1) return false;
  }
  return true;
}

std::vector<int> Effects(const std::string& path) {
  std::vector<int> out;
  std::string text = testutil::ReadFile(path);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;
    out.push_back(std::stoi(text.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  return out;
}

TEST(EngineCrash, ResumesFromAValidCheckpointAfterEveryKill) {
  testutil::TempDir dir;
  const std::string root = dir.path().string();
  std::mt19937 rng(std::random_device{}());
  int kills = 0, rounds = 0, killsThisRound = 0;
  auto checkRound = [&] {
    std::vector<int> fx = Effects(root + "/effects");
    ASSERT_FALSE(fx.empty());
    EXPECT_EQ(fx.front(), 1);
    EXPECT_EQ(fx.back(), kSteps);
    std::map<int, int> count;
    for (size_t i = 0; i < fx.size(); ++i) {
      ++count[fx[i]];
      if (i > 0) {
        ASSERT_TRUE(fx[i] == fx[i - 1] || fx[i] == fx[i - 1] + 1)
            << "step " << fx[i] << " after step " << fx[i - 1] << " (round " << rounds << ")";
      }
    }
    EXPECT_EQ(count.size(), static_cast<size_t>(kSteps));
    for (const auto& [step, n] : count) EXPECT_LE(n, 1 + killsThisRound) << "step " << step;
    for (const auto& e : fs::directory_iterator(root + "/db/current")) {
      EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos);
    }
  };
  // Each start is a sanitized test program, a fraction of a second idle
  // and several times that on a loaded machine: the kills are few enough
  // to end well inside the test time-out there too, and go on until at
  // least one killed round has reached its end.
  while (kills < kKills || rounds == 0) {
    Child c = Spawn(root);
    ASSERT_GT(c.pid, 0);
    int target = std::uniform_int_distribution<int>(0, 3)(rng);
    bool alive = ReadEffects(c.out, target);
    if (alive) {
      // A random point inside the next bit of work: between effects, in a
      // checkpoint, or while a body runs.
      auto spin = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng));
      for (auto until = std::chrono::steady_clock::now() + spin; std::chrono::steady_clock::now() < until;) {
      }
      ::kill(c.pid, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(c.pid, &status, 0), c.pid);
    ::close(c.out);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      ++kills;
      ++killsThisRound;
      continue;
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child ended with " << status << ": " << testutil::ReadFile(root + "/child.log");
    checkRound();
    if (HasFatalFailure()) return;
    ++rounds;
    killsThisRound = 0;
    fs::remove_all(root + "/db");
    fs::remove(root + "/effects");
  }
  // Finish the last round without a kill.
  for (;;) {
    Child c = Spawn(root);
    ASSERT_GT(c.pid, 0);
    while (ReadEffects(c.out, 1)) {
    }
    int status = 0;
    ASSERT_EQ(::waitpid(c.pid, &status, 0), c.pid);
    ::close(c.out);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    break;
  }
  checkRound();
  EXPECT_GE(rounds, 1);
}

}  // namespace
}  // namespace zelc::workflow::engine
