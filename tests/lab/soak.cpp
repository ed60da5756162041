#include "tests/lab/soak.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fanotify.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <thread>

namespace zelc::lab {

OpenHold::OpenHold(const std::string& path, Options options, Judge judge) : options_(options), judge_(std::move(judge)) {
  group_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
  if (group_ < 0) {
    error_ = std::string("fanotify_init: ") + std::strerror(errno);
    return;
  }
  const uint64_t mask = (options_.execs ? FAN_OPEN_EXEC_PERM : FAN_OPEN_PERM) |
                        (std::filesystem::is_directory(path) ? FAN_EVENT_ON_CHILD : 0);
  if (::fanotify_mark(group_, FAN_MARK_ADD, mask, AT_FDCWD, path.c_str()) != 0) {
    error_ = "fanotify_mark " + path + ": " + std::strerror(errno);
    ::close(group_);
    group_ = -1;
    return;
  }
  reader_ = std::thread([this] { Read(); });
  judger_ = std::thread([this] { JudgeEach(); });
}

OpenHold::~OpenHold() {
  if (group_ < 0) return;
  // The judge first: a judgement under way may open files in the folder,
  // which the reader lets through.
  {
    std::lock_guard l(mu_);
    ending_ = true;
  }
  cv_.notify_all();
  judger_.join();
  reading_ = false;
  reader_.join();
  for (int fd : queue_) Answer(fd);
  // Closing the group lets whatever it still holds through.
  ::close(group_);
}

void OpenHold::Answer(int fd, bool allow) {
  fanotify_response r{fd, static_cast<__u32>(allow ? FAN_ALLOW : FAN_DENY)};
  [[maybe_unused]] ssize_t n = ::write(group_, &r, sizeof r);
  ::close(fd);
}

void OpenHold::Read() {
  alignas(fanotify_event_metadata) char buf[8192];
  const pid_t self = ::getpid();
  while (reading_) {
    pollfd p = {group_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0 || !(p.revents & POLLIN)) continue;
    const ssize_t n = ::read(group_, buf, sizeof buf);
    if (n <= 0) continue;
    ssize_t left = n;
    for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(m, left); m = FAN_EVENT_NEXT(m, left)) {
      if (m->fd < 0) continue;
      if ((m->mask & (FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM)) == 0) {
        ::close(m->fd);
        continue;
      }
      const bool theirs = options_.pid > 0 ? m->pid == options_.pid : m->pid != self;
      bool queued = false;
      {
        std::lock_guard l(mu_);
        if (theirs && !struck_ && !ending_) {
          queue_.push_back(m->fd);
          queued = true;
        }
      }
      if (queued) {
        cv_.notify_all();
      } else {
        Answer(m->fd);
      }
    }
  }
}

void OpenHold::JudgeEach() {
  for (;;) {
    int fd;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return ending_ || !queue_.empty(); });
      if (queue_.empty()) return;
      fd = queue_.front();
      queue_.pop_front();
    }
    bool refuse = false;
    if (!struck_ && !ending_) {
      char path[4096] = {};
      const std::string link = "/proc/self/fd/" + std::to_string(fd);
      const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
      ++judged_;
      if (judge_(n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string())) {
        refuse = options_.refuse;
        {
          std::lock_guard l(mu_);
          struck_ = true;
        }
        cv_.notify_all();
      }
    }
    Answer(fd, !refuse);
  }
}

bool OpenHold::Wait(std::chrono::steady_clock::duration bound) {
  if (group_ < 0) return false;
  std::unique_lock l(mu_);
  return cv_.wait_for(l, bound, [&] { return struck_.load(); });
}

LineHold::LineHold(pid_t pid, const std::string& log, std::chrono::steady_clock::duration bound, Judge judge)
    : pid_(pid), judge_(std::move(judge)) {
  std::error_code ec;
  log_ = std::filesystem::weakly_canonical(log, ec).string();
  if (ec) log_ = log;
  tracer_ = std::thread([this, bound] { Trace(bound); });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return attached_ || ended_; });
}

LineHold::~LineHold() {
  {
    // The tracer waits for its tracees' stops, which only a child of its
    // own can interrupt: the waker, ended here.
    std::lock_guard l(mu_);
    if (waker_ > 0 && !ended_) ::kill(waker_, SIGKILL);
  }
  tracer_.join();
}

bool LineHold::Wait() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return ended_; });
  return struck_;
}

namespace {

// The threads of a process now.
std::vector<pid_t> Threads(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string n = e.path().filename();
    if (!n.empty() && n.find_first_not_of("0123456789") == std::string::npos) out.push_back(static_cast<pid_t>(std::atoi(n.c_str())));
  }
  return out;
}

// Whether a thread of a process is ending or gone (its state Z or X, or
// no state): one that cannot be traced for that is no thread to hold.
bool Ending(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t at = stat.rfind(") ");
  return at == std::string::npos || at + 2 >= stat.size() || stat[at + 2] == 'Z' || stat[at + 2] == 'X';
}

bool GroupStop(int status) {
  const int sig = WSTOPSIG(status);
  return (status >> 16) == PTRACE_EVENT_STOP && (sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU);
}

// Lets a stopped tracee go on to its next system call's stops, with the
// signal it stopped for when that is what stopped it.
void Resume(pid_t t, int status) {
  const int sig = WSTOPSIG(status);
  if (GroupStop(status)) {
    ::ptrace(PTRACE_LISTEN, t, nullptr, nullptr);
    return;
  }
  const bool delivery = (status >> 16) == 0 && sig != (SIGTRAP | 0x80);
  ::ptrace(PTRACE_SYSCALL, t, nullptr, reinterpret_cast<void*>(static_cast<uintptr_t>(delivery ? sig : 0)));
}

void Release(pid_t t, int status) {
  const int sig = WSTOPSIG(status);
  const bool delivery = (status >> 16) == 0 && sig != (SIGTRAP | 0x80);
  ::ptrace(PTRACE_DETACH, t, nullptr, reinterpret_cast<void*>(static_cast<uintptr_t>(delivery ? sig : 0)));
}

}  // namespace

void LineHold::Trace(std::chrono::steady_clock::duration bound) {
  auto finish = [&](bool struck) {
    std::lock_guard l(mu_);
    struck_ = struck;
    ended_ = true;
    cv_.notify_all();
  };
  // The waker: a child of this thread that ends at the bound or when the
  // hold goes, so that the wait for stops, which nothing else interrupts,
  // returns then too.
  {
    std::lock_guard l(mu_);
    const long seconds = std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(bound).count());
    const std::string arg = std::to_string(seconds);
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>(arg.c_str()), nullptr};
    if (::posix_spawn(&waker_, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) {
      waker_ = -1;
      error_ = "the hold's waker could not be started";
      return finish(false);
    }
  }
  std::set<pid_t> threads;
  std::map<pid_t, int> stopped;  // held now, with the status of their stop
  const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE;
  // Until no thread is left unseized (one may start another meanwhile).
  for (bool more = true; more && error_.empty();) {
    more = false;
    for (pid_t t : Threads(pid_)) {
      if (threads.count(t)) continue;
      if (::ptrace(PTRACE_SEIZE, t, nullptr, reinterpret_cast<void*>(options)) != 0) {
        const int e = errno;
        if (e != ESRCH && !Ending(pid_, t)) error_ = "ptrace of thread " + std::to_string(t) + ": " + std::strerror(e);
        continue;
      }
      ::ptrace(PTRACE_INTERRUPT, t, nullptr, nullptr);
      threads.insert(t);
      more = true;
    }
  }
  if (threads.empty() && error_.empty()) error_ = "no thread of process " + std::to_string(pid_) + " to hold";
  {
    std::lock_guard l(mu_);
    attached_ = true;
    cv_.notify_all();
  }
  // Holding: every thread is traced, the first judgement made once all are
  // stopped. Dying: struck, each stop is let go into the kill. Releasing:
  // each thread is stopped and let go (detached).
  enum class Mode { kStarting, kHolding, kDying, kReleasing } mode = error_.empty() ? Mode::kStarting : Mode::kReleasing;
  bool struck = false;
  std::map<pid_t, std::pair<uint64_t, uint64_t>> entry;  // a thread's system call and its first argument
  auto isLog = [&](uint64_t fd) {
    char path[4096];
    const std::string link = "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), path, sizeof path);
    return n > 0 && std::string_view(path, static_cast<size_t>(n)) == log_;
  };
  auto release = [&] {
    mode = Mode::kReleasing;
    for (const auto& [t, status] : stopped) {
      Release(t, status);
      threads.erase(t);
    }
    stopped.clear();
    for (pid_t t : threads) ::ptrace(PTRACE_INTERRUPT, t, nullptr, nullptr);
  };
  // After a judgement with the threads in `stopped` held.
  auto judge = [&] {
    ++judged_;
    const Verdict v = judge_();
    if (v == Verdict::kStruck) {
      struck = true;
      mode = Mode::kDying;
      for (const auto& [t, status] : stopped) Resume(t, status);
      stopped.clear();
    } else if (v == Verdict::kGiveUp) {
      release();
    }
    return v == Verdict::kGoOn;
  };
  if (mode == Mode::kReleasing) release();
  while (!threads.empty()) {
    int status = 0;
    const pid_t t = ::waitpid(-1, &status, __WALL | __WNOTHREAD);
    if (t < 0) {
      if (errno == EINTR) continue;
      break;  // no child left
    }
    if (t == waker_) {
      {
        std::lock_guard l(mu_);
        waker_ = -1;
      }
      // The bound or the hold's end; a kill that did not end the process
      // lets it go too.
      if (mode != Mode::kReleasing) release();
      continue;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      threads.erase(t);
      stopped.erase(t);
      entry.erase(t);
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    if ((status >> 16) == PTRACE_EVENT_CLONE) {
      unsigned long born = 0;
      if (::ptrace(PTRACE_GETEVENTMSG, t, nullptr, &born) == 0 && born > 0) threads.insert(static_cast<pid_t>(born));
    }
    threads.insert(t);  // a thread started meanwhile reports its first stop
    switch (mode) {
      case Mode::kReleasing:
        Release(t, status);
        threads.erase(t);
        continue;
      case Mode::kDying:
        Resume(t, status);
        continue;
      case Mode::kStarting:
        stopped[t] = status;
        if (std::any_of(threads.begin(), threads.end(), [&](pid_t x) { return !stopped.count(x); })) continue;
        mode = Mode::kHolding;
        if (!judge()) continue;
        for (const auto& [x, st] : stopped) Resume(x, st);
        stopped.clear();
        continue;
      case Mode::kHolding:
        break;
    }
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, t, reinterpret_cast<void*>(sizeof info), &info) > 0) {
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
          entry[t] = {info.entry.nr, info.entry.args[0]};
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
          auto it = entry.find(t);
          if (it != entry.end() && it->second.first == SYS_write && info.exit.rval > 0 && isLog(it->second.second)) {
            // Held at the end of its write to the log: its line is there,
            // and the next one waits for it.
            stopped[t] = status;
            if (!judge()) continue;
            stopped.erase(t);
          }
        }
      }
    }
    Resume(t, status);
  }
  pid_t waker;
  {
    std::lock_guard l(mu_);
    waker = waker_;
    if (waker > 0) ::kill(waker, SIGKILL);
    waker_ = -1;
  }
  if (waker > 0) ::waitpid(waker, nullptr, __WALL | __WNOTHREAD);
  finish(struck);
}

namespace {

using Clock = std::chrono::steady_clock;

// A failure's first message (its resolution and the rest are in the log).
std::string First(const std::string& failure) {
  size_t at = failure.find("; ");
  return at == std::string::npos ? failure : failure.substr(0, at);
}

int Order(const std::string& state) {
  static const std::map<std::string, int> order = {
      {"Initialize", 1}, {"Precheck", 2},     {"OvaDownload", 3}, {"Stage", 4},  {"Expand", 5},
      {"FileReplicate", 6}, {"Prepare", 7},  {"ScheduleWait", 8}, {"Switchover", 9}, {"WaitForSourceShutdown", 10},
      {"TargetSwitchover", 11}, {"Contract", 12}, {"PostUpgrade", 13}};
  auto it = order.find(state);
  return it == order.end() ? 99 : it->second;
}

std::string Seconds(double v) {
  if (v < 0) return "-";
  char b[32];
  std::snprintf(b, sizeof b, "%.1f s", v);
  return b;
}

// The run's appliance of that name, without the lab's lock.
Appliance* Of(HookContext& c, const std::string& name) {
  return name == "source" ? c.source : name == "target" ? c.target : nullptr;
}

std::streamoff LogSize(const std::string& path) {
  std::ifstream log(path, std::ios::binary | std::ios::ate);
  return log ? static_cast<std::streamoff>(log.tellg()) : 0;
}

std::string ZelcLog(const Appliance& a) { return a.root + "/var/log/zelc/zelc.log"; }

std::string NewWholeLines(const std::string& path, std::streamoff back, std::streamoff* at);

// The step of a state (seconds since the epoch of its start) an
// appliance's log shows now: the activities it names since (AddSteps).
int StepOfState(const Appliance& a, double since) {
  std::streamoff at = -1;
  std::set<std::string> ids;
  AddSteps(NewWholeLines(ZelcLog(a), 8 << 20, &at), since, &ids);
  return static_cast<int>(ids.size());
}

// kill -9 of an appliance's zelc; the launcher starts it again. The step
// its log shows then is where it struck.
UpgradeHook Kill(const std::string& appliance, const std::string& state, double after, const std::string& name) {
  UpgradeHook h;
  h.name = name;
  h.state = state;
  h.after = after;
  h.resumes = true;
  h.appliance = appliance;
  h.act = [appliance](HookContext& c) -> std::string {
    Appliance* a = Of(c, appliance);
    pid_t p = a && a->Present() ? a->ZelcPid() : -1;
    if (p <= 0 || ::kill(p, SIGKILL) != 0) return "";
    c.step = StepOfState(*a, c.since);
    return "kill -9 of zelc " + std::to_string(p) + " on the " + appliance;
  };
  return h;
}

// The folder of an appliance's upgrade context, and its text.
std::string ContextFolder(const Appliance& a) { return a.root + "/var/lib/tarvik-zelc"; }
std::string ContextText(const Appliance& a) {
  std::ifstream in(ContextFolder(a) + "/zor.json", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Strikes with the target held inside its part of the hand-over, before it
// can answer: at an open in its context's folder (OpenHold) once its log
// shows the phase begun (from `from` on, stamped at or after `since`), or
// once its context shows its take-over step under way (InTakeOverStep);
// with `takeOver`, only there. Every open of the target waits for the
// judgement of the one before it, and the target answers only after its
// take-over step has stored its aim, so whatever the strike does comes
// before the answer. `strike` gets the held file's path and returns its
// text ("" when it found nothing to act on); "" when no such open came
// within the bound.
std::string StrikeInsideHandOver(Appliance& tgt, double since, std::streamoff from, bool takeOver,
                                 const std::function<std::string(const std::string& path)>& strike,
                                 Clock::duration bound = std::chrono::minutes(3)) {
  const pid_t p = tgt.Present() ? tgt.ZelcPid() : -1;
  if (p <= 0) return "";
  const std::string log = ZelcLog(tgt);
  std::streamoff at = from;
  HandOverPoint point;
  std::string done;
  OpenHold hold(ContextFolder(tgt), p, [&](const std::string& path) {
    FollowHandOver(NewWholeLines(log, 1 << 20, &at), since, &point);
    const bool stepping = InTakeOverStep(ContextText(tgt));
    if (takeOver ? !stepping : !(stepping || point.inside)) return false;
    // The log may trail the context: wait for its phase while held.
    for (auto end = Clock::now() + std::chrono::seconds(10); !point.inside && Clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
      FollowHandOver(NewWholeLines(log, 1 << 20, &at), since, &point);
    }
    if (point.ended) return false;
    done = strike(path);
    return true;
  });
  if (!hold.error().empty()) return std::string(kNotStruck) + "the target could not be held: " + hold.error();
  if (!hold.Wait(bound)) return "";
  return done;
}

// The source's zelc killed as the target begins its part of the hand-over
// (the source's request for it still unanswered), the target held there.
// "" when it found nothing to kill.
std::string KillSourceAsTheTargetBegins(HookContext& c) {
  Appliance* src = Of(c, "source");
  Appliance* tgt = Of(c, "target");
  if (!src || !tgt) return "";
  // Only a request made from now on: a case run after another one that
  // struck here finds nothing to act on, and runs again on its own.
  return StrikeInsideHandOver(*tgt, c.since, LogSize(ZelcLog(*tgt)), false, [&](const std::string&) -> std::string {
    pid_t p = src->Present() ? src->ZelcPid() : -1;
    if (p <= 0 || ::kill(p, SIGKILL) != 0) return "";
    c.step = StepOfState(*src, c.since);
    return "kill -9 of zelc " + std::to_string(p) + " on the source, as the target began its part of the hand-over (held there)";
  }, std::chrono::minutes(2));
}

UpgradeHook KillSourceInHandOver() {
  UpgradeHook h = Kill("source", "Switchover", 0, "kill the source's zelc as the target begins its part of the hand-over");
  h.act = KillSourceAsTheTargetBegins;
  return h;
}

// A hook's note when it struck at its first point and missed a later one:
// it proved only part of its case, and runs again (JudgeCase).
constexpr std::string_view kPointMissed = "; a later point missed: ";

// As above; the source started again learns that the target took over and
// retires: its zelc is killed again once the retirement has taken the
// interfaces down, after which it can no longer ask the target. The
// retirement is held there: the programs of the source's root run after
// that (the services' disabling, the power-off) wait at their exec for the
// kill, and the one struck at never runs.
UpgradeHook KillSourceInRetirement() {
  UpgradeHook h = Kill("source", "Switchover", 0, "kill the source's zelc in the hand-over and again in its retirement");
  h.act = [](HookContext& c) -> std::string {
    Appliance* src = Of(c, "source");
    if (!src) return "";
    const std::string log = ZelcLog(*src);
    const std::streamoff from = LogSize(log);
    std::string first = KillSourceAsTheTargetBegins(c);
    if (first.empty() || first.starts_with(kNotStruck)) return first;
    // The killed instance shut no interface down (it was waiting for the
    // target's answer): the first such line past the kill is the retirement's.
    std::streamoff at = from;
    bool down = false;
    std::string second;
    OpenHold::Options o;
    o.execs = true;
    o.refuse = true;
    OpenHold hold(src->root + "/usr/bin", o, [&](const std::string& path) {
      // Looked up once: every program the restarting service runs waits
      // for this, and the line comes before the step after it starts.
      if (!down) down = NewWholeLines(log, -1, &at).find("Network interfaces are shutdown") != std::string::npos;
      if (!down) return false;
      pid_t p = src->Present() ? src->ZelcPid() : -1;
      if (p > 0 && ::kill(p, SIGKILL) == 0) {
        second = ", and of zelc " + std::to_string(p) + " once its retirement took the interfaces down (held at its run of " +
                 std::filesystem::path(path).filename().string() + ")";
      }
      return true;
    });
    if (!hold.error().empty()) return first + std::string(kPointMissed) + hold.error();
    if (!hold.Wait(std::chrono::minutes(3))) return first + std::string(kPointMissed) + (down ? "no program ran in the retirement" : "no retirement seen");
    if (second.empty()) return first + std::string(kPointMissed) + "nothing to kill in the retirement";
    return first + second;
  };
  return h;
}

// The pids of the peer scripts running in an appliance (each carries one
// request and its answer), by their command lines, which name its root.
std::vector<pid_t> PeerScripts(const Appliance& a) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string n = e.path().filename();
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read plainly: a process that ends meanwhile fails the read with ESRCH,
    // which a file stream would throw.
    std::string cmd;
    int fd = ::open((e.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[4096];
    for (ssize_t n; cmd.size() < (64u << 10) && (n = ::read(fd, buf, sizeof buf)) > 0;) cmd.append(buf, static_cast<size_t>(n));
    ::close(fd);
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find("send_event.sh") != std::string::npos && cmd.find(a.root + "/") != std::string::npos) {
      out.push_back(static_cast<pid_t>(std::atoi(n.c_str())));
    }
  }
  return out;
}

// The target's zelc killed once it has taken the hand-over over (its own
// states begun) and before its answer reached the source: the peer script
// that would carry the answer is held (SIGSTOP) as the target works on the
// request, itself held (StrikeInsideHandOver), the
// service killed once the target's context shows WaitForSourceShutdown, and
// the script ended after it. The source learns nothing from its request.
// The upgrade is then applied again where it is held, on the target, as a
// user following it would: the source must settle the hand-over with the
// target by itself and leave, or the target waits for it in vain.
UpgradeHook KillTargetAsItTakesTheHandOver() {
  UpgradeHook h = Kill("target", "Switchover", 0, "kill the target's zelc as it takes the hand-over, its answer lost; applied again on the target");
  h.resumeOn = "target";
  h.act = [](HookContext& c) -> std::string {
    Appliance* tgt = Of(c, "target");
    if (!tgt) return "";
    // Held as the target works on the request, before it can answer.
    std::vector<pid_t> held;
    const std::string stopped = StrikeInsideHandOver(*tgt, c.since, LogSize(ZelcLog(*tgt)), false, [&](const std::string&) -> std::string {
      held = PeerScripts(*tgt);
      for (pid_t p : held) ::kill(p, SIGSTOP);
      return held.empty() ? "" : "held";
    });
    if (stopped.empty() || stopped.starts_with(kNotStruck)) return stopped;
    const std::string context = tgt->root + "/var/lib/tarvik-zelc/zor.json";
    bool took = false;
    for (auto end = Clock::now() + std::chrono::seconds(30); !took && Clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
      std::ifstream in(context, std::ios::binary);
      took = StateStart(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
                        "WaitForSourceShutdown") > 0;
    }
    pid_t p = tgt->ZelcPid();
    const bool killed = p > 0 && ::kill(p, SIGKILL) == 0;
    for (pid_t s : held) ::kill(s, SIGKILL);
    if (!killed) return "";
    c.step = StepOfState(*tgt, c.since);
    return "kill -9 of zelc " + std::to_string(p) + " on the target " +
           (took ? "once it had taken the hand-over" : "(it had not taken the hand-over within 30 s)") + ", " +
           std::to_string(held.size()) + " peer script(s) carrying its answer held and ended";
  };
  return h;
}

// The target's first zelc, killed once it answers (it starts during Stage).
UpgradeHook KillTargetOnceItAnswers() {
  UpgradeHook h = Kill("target", "Stage", 0, "kill the target's zelc once it answers, in Stage");
  h.act = [](HookContext& c) -> std::string {
    Appliance* a = Of(c, "target");
    // The target's first start takes a minute or two in the lab, longer on
    // a loaded machine.
    for (auto end = Clock::now() + std::chrono::minutes(10); Clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      if (!a || !a->Present() || !a->Running() || !a->ZelcAnswers()) continue;
      pid_t p = a->ZelcPid();
      if (p > 0 && ::kill(p, SIGKILL) == 0) {
        c.step = StepOfState(*a, c.since);
        return "kill -9 of zelc " + std::to_string(p) + " on the target, as it first answered";
      }
    }
    return "";
  };
  return h;
}

UpgradeHook Cancel(const std::string& state) {
  UpgradeHook h;
  h.name = "cancel at " + state;
  h.state = state;
  h.act = [](HookContext& c) -> std::string {
    int status = c.call("POST", "?action=cancel");
    return "cancel requested: HTTP " + std::to_string(status);
  };
  return h;
}

// The whole lines a log gained past *at (at most 8 MiB; the rest of a line
// is read again with its end), moving *at past them. The first read (*at
// negative) starts `back` bytes before the end, or at the start when
// negative; a log that shrank (rotated) is read again from its start.
std::string NewWholeLines(const std::string& path, std::streamoff back, std::streamoff* at) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  if (*at < 0) *at = back < 0 ? 0 : std::max<std::streamoff>(0, size - back);
  if (size < *at) *at = 0;
  if (size == *at) return {};
  in.seekg(*at);
  std::string more(static_cast<size_t>(std::min<std::streamoff>(size - *at, 8 << 20)), '\0');
  in.read(more.data(), static_cast<std::streamsize>(more.size()));
  more.resize(static_cast<size_t>(in.gcount()));
  const size_t whole = more.rfind('\n');
  if (whole == std::string::npos) return {};
  more.resize(whole + 1);
  *at += static_cast<std::streamoff>(more.size());
  return more;
}

// A file read as it grows: whether a line holding a text has come since a
// state's start. Lines of a service log begin with their UTC time and count
// from the start on (a lab serves runs in turn, its source's log holds the
// earlier ones); a file without times is the run's own. Each call reads
// only what was added; a new state start (another run) reads anew.
class LineWatch {
 public:
  LineWatch(std::string text, bool stamped) : text_(std::move(text)), stamped_(stamped) {}

  bool Seen(const std::string& path, double stateStart) {
    if (stateStart != since_) {
      since_ = stateStart;
      at_ = -1;
      seen_ = false;
    }
    if (seen_) return true;
    // A log's lines from before the start are skipped by their times; the
    // first read need not go back further than a state's first lines.
    const std::string more = NewWholeLines(path, stamped_ ? 1 << 20 : -1, &at_);
    if (more.empty()) return false;
    // A second of slack: the log's times and the context's are taken apart.
    seen_ = stamped_ ? LogTimeAfter(more, since_ - 1, text_) >= 0 : more.find(text_) != std::string::npos;
    return seen_;
  }

 private:
  std::string text_;
  bool stamped_;
  double since_ = -1;
  std::streamoff at_ = -1;
  bool seen_ = false;
};

// The steps an appliance's service has taken since a state's start, read
// from its log as it grows (see AddSteps).
class StepWatch {
 public:
  size_t Count(const std::string& path, double stateStart) {
    if (stateStart != since_) {
      since_ = stateStart;
      at_ = -1;
      ids_.clear();
    }
    // Lines from before the start are skipped by their times.
    AddSteps(NewWholeLines(path, 1 << 20, &at_), since_, &ids_);
    return ids_.size();
  }

 private:
  double since_ = -1;
  std::streamoff at_ = -1;
  std::set<std::string> ids_;
};

// kill -9 of the appliance's zelc at its `step`th step of the switchover
// (whose length depends on the build), with the first line of that step
// the last of its log. Steps come within a millisecond of each other at
// times, so the service is held from the state's start on: each line it
// writes to its log waits at the end of its write while the soak counts
// the steps (LineHold), and the kill strikes at the line that makes the
// count. A service already past the step when the hold began is not struck
// (it runs again on its own).
UpgradeHook KillAtStep(const std::string& appliance, int step, const std::string& name) {
  UpgradeHook h = Kill(appliance, "Switchover", 0, name);
  h.act = [appliance, step](HookContext& c) -> std::string {
    Appliance* a = Of(c, appliance);
    const pid_t p = a && a->Present() ? a->ZelcPid() : -1;
    if (p <= 0) return "";
    const std::string log = ZelcLog(*a);
    StepWatch w;
    int at = 0, before = 0;
    bool killed = false, began = false;
    int first = -1;  // the step as the hold began
    LineHold hold(p, log, std::chrono::minutes(3), [&] {
      at = static_cast<int>(w.Count(log, c.since));
      if (!began) {
        began = true;
        first = at;
      }
      if (at < step) {
        before = at;
        return LineHold::Verdict::kGoOn;
      }
      if (at > step) return LineHold::Verdict::kGiveUp;
      killed = ::kill(p, SIGKILL) == 0;
      return killed ? LineHold::Verdict::kStruck : LineHold::Verdict::kGiveUp;
    });
    if (!hold.error().empty()) return std::string(kNotStruck) + "the " + appliance + "'s zelc could not be held: " + hold.error();
    const bool struck = hold.Wait();
    if (!struck) {
      if (first > step) {
        return std::string(kNotStruck) + "the " + appliance + "'s log was at step " + std::to_string(first) +
               " of the switchover as the hold began";
      }
      if (at > step) {
        return std::string(kNotStruck) + "the " + appliance + "'s log went from step " + std::to_string(before) + " to " +
               std::to_string(at) + " in one write";
      }
      return "";
    }
    // The log as the killed instance left it.
    c.step = StepOfState(*a, c.since);
    return "kill -9 of zelc " + std::to_string(p) + " on the " + appliance + ", held at the end of its log's line of step " +
           std::to_string(step) + " of the switchover (its log at step " + std::to_string(c.step) + ")";
  };
  return h;
}

// The target's zelc killed inside its part of the hand-over, before it
// answers: inside its zor.TargetSwitchover step (the step that starts the
// target's own orchestrator, inside PHASE:SourceSwitchover(Transfer)),
// which first stores the source's states ended and then its aim of
// PostUpgrade, within milliseconds. The target is held there: its opens in
// its context's folder wait for the soak's judgement (OpenHold), and the
// one that finds the first save made and the aim not stored is where it is
// killed, held. The source learns nothing from its request; the restarted
// target must finish the hand-over with it.
UpgradeHook KillTargetInsideItsHandOver() {
  UpgradeHook h = Kill("target", "Switchover", 0, "kill the target's zelc inside its part of the hand-over, before it answers");
  h.act = [](HookContext& c) -> std::string {
    Appliance* tgt = Of(c, "target");
    if (!tgt) return "";
    return StrikeInsideHandOver(*tgt, c.since, -1, true, [&](const std::string& path) -> std::string {
      pid_t p = tgt->ZelcPid();
      if (p <= 0 || ::kill(p, SIGKILL) != 0) return "";
      c.step = StepOfState(*tgt, c.since);
      // Its log up to the held open, for the step it had come to.
      std::streamoff at = -1;
      HandOverPoint point;
      FollowHandOver(NewWholeLines(ZelcLog(*tgt), 1 << 20, &at), c.since, &point);
      return "kill -9 of zelc " + std::to_string(p) + " on the target, held in its zor.TargetSwitchover (the source's states " +
             "stored ended, its aim of PostUpgrade not, the phase not ended) at its open of " +
             std::filesystem::path(path).filename().string() +
             (point.step > 0 ? ", at step " + std::to_string(point.step) + " of the switchover" : "");
    });
  };
  return h;
}

// Where the target's copy of the database (pg_basebackup) writes its
// output.
std::string BackupOutput(const Appliance& tgt) { return tgt.root + "/var/log/tarvik/zelc/pgbasebackup_monitoring.txt"; }

// The event: the target's copy of the database has connected to the source
// with both its connections, the backup's own and the stream of its WAL, as
// its output shows: the lab's appliances have it log its steps, and it
// makes its temporary slot on the second connection once that is made.
// Without those lines, its first figures of the transfer ("40200/78564 kB
// (51%), 0/1 tablespace") come after both, later.
std::function<bool(HookContext&)> CopyConnected() {
  auto slot = std::make_shared<LineWatch>("created temporary replication slot", false);
  auto figures = std::make_shared<LineWatch>(" kB (", false);
  return [slot, figures](HookContext& c) {
    Appliance* tgt = Of(c, "target");
    if (!tgt || !tgt->Present()) return false;
    const bool s = slot->Seen(BackupOutput(*tgt), c.since), f = figures->Seen(BackupOutput(*tgt), c.since);
    return s || f;
  };
}

// The event: the source's file replication has begun.
std::function<bool(HookContext&)> FileReplicationStarted() {
  auto w = std::make_shared<LineWatch>("] Starting file replication", true);
  return [w](HookContext& c) {
    Appliance* src = Of(c, "source");
    return src && src->Present() && w->Seen(ZelcLog(*src), c.since);
  };
}

// What a cut met, when the upgrade failed after it, of the limits a cut
// may meet, as the appliances show them (empty: none of them): a copy of the
// database whose connection the cut caught fails by its 10 s connect limit
// and is not tried again; a call to the peer whose ssh connection it caught
// after the TCP handshake and before the server's banner gives up at its
// 5 s connect limit (ConnectionAttempts tries only the TCP connect again),
// and the transport sends it once. since: when the cut began.
std::string CutMetALimit(HookContext& c, double since) {
  if (Appliance* tgt = c.target; tgt && tgt->Present()) {
    std::ifstream in(BackupOutput(*tgt), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      if (line.find("timeout expired") != std::string::npos) {
        return "the target's copy of the database met the cut as it connected and failed by its 10 s connect limit, "
               "not tried again";
      }
    }
  }
  for (const char* name : {"source", "target"}) {
    Appliance* a = Of(c, name);
    if (!a || !a->Present()) continue;
    std::ifstream in(ZelcLog(*a), std::ios::binary);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (LogTimeAfter(log, since - 1, "Connection timed out during banner exchange") >= 0) {
      return std::string("a call to the peer met the cut in its ssh banner exchange (on the ") + name +
             ") and gave up at its 5 s connect limit, sent once";
    }
  }
  return "";
}

// Where a cut of the lan strikes.
enum class CutAt {
  kFileReplication,  // once the source's file replication has begun
  kCopy,             // once the target's copy of the database has connected
  // Both: the file replication at work, after the copy's connection, which
  // a cut before it would fail by its 10 s connect limit (not tried again).
  kFileReplicationPastCopy,
};

// The lan between the appliances cut inside the source's namespace: every
// packet to or from the target's addresses dropped, for `seconds`, from
// the event `at` names inside `state`.
UpgradeHook Cut(const std::string& state, CutAt at, double seconds, const std::string& name) {
  UpgradeHook h;
  h.name = name;
  h.state = state;
  h.lasting = seconds;
  if (at == CutAt::kCopy) {
    h.due = CopyConnected();
  } else if (at == CutAt::kFileReplication) {
    h.due = FileReplicationStarted();
  } else {
    h.due = [files = FileReplicationStarted(), copy = CopyConnected()](HookContext& c) {
      // Both asked every time: each keeps its own place in its file.
      const bool f = files(c), d = copy(c);
      return f && d;
    };
  }
  auto rules = [](const Appliance& tgt, const char* op) {
    std::string s;
    for (const auto& [tool, addr] : {std::pair<std::string, std::string>{"iptables", tgt.ipv4}, {"ip6tables", tgt.ipv6}}) {
      s += (s.empty() ? "" : " && ") + tool + " " + op + " INPUT -s " + addr + " -j DROP && " + tool + " " + op + " OUTPUT -d " + addr + " -j DROP";
    }
    return s;
  };
  h.act = [rules, seconds, at](HookContext& c) -> std::string {
    Appliance* src = Of(c, "source");
    Appliance* tgt = Of(c, "target");
    if (!src || !tgt) return "";
    if (src->Run(rules(*tgt, "-I")) != 0) return "";
    std::string what = "the lan to the target cut in the source's namespace for " + Seconds(seconds) +
                       (at == CutAt::kFileReplication ? ", as the source's file replication began"
                        : at == CutAt::kCopy         ? ", as the target's copy of the database had connected"
                                                     : ", the source's file replication at work, the target's copy of the database connected");
    if (at != CutAt::kFileReplication) {
      // The source's own view of the copy as the cut began, which the cut
      // does not hide: its backup's connection and its WAL stream's.
      std::string n = src->Output("timeout 10 psql -X -qtA -d postgres -c 'SELECT count(*) FROM pg_stat_replication' 2>/dev/null");
      what += " (" + std::to_string(std::atoi(n.c_str())) + " replication connection(s) on the source)";
    }
    return what;
  };
  h.explain = [](HookContext& c) { return CutMetALimit(c, c.since); };
  h.heal = [rules](HookContext& c) -> std::string {
    Appliance* src = Of(c, "source");
    Appliance* tgt = Of(c, "target");
    if (!src || !tgt || src->Run(rules(*tgt, "-D")) != 0) return "";
    return "the lan to the target is whole again";
  };
  return h;
}

// The target's zelc stopped (SIGSTOP) for `seconds`, then continued.
UpgradeHook Silence(const std::string& state, double after, double seconds) {
  UpgradeHook h;
  h.name = "the target's zelc stopped (SIGSTOP) in the switchover";
  h.state = state;
  h.after = after;
  h.lasting = seconds;
  h.act = [seconds](HookContext& c) -> std::string {
    Appliance* a = Of(c, "target");
    pid_t p = a && a->Present() ? a->ZelcPid() : -1;
    if (p <= 0 || ::kill(p, SIGSTOP) != 0) return "";
    return "SIGSTOP to zelc " + std::to_string(p) + " on the target for " + Seconds(seconds);
  };
  h.heal = [](HookContext& c) -> std::string {
    Appliance* a = Of(c, "target");
    pid_t p = a && a->Present() ? a->ZelcPid() : -1;
    if (p <= 0 || ::kill(p, SIGCONT) != 0) return "";
    return "SIGCONT to zelc " + std::to_string(p) + " on the target";
  };
  return h;
}

UpgradeHook FillTargetDisk(const std::string& state, double after) {
  UpgradeHook h;
  h.name = "the target's root (a tmpfs) fills during replication";
  h.state = state;
  h.after = after;
  h.act = [](HookContext& c) -> std::string {
    Appliance* a = Of(c, "target");
    if (!a || !a->Present() || !a->FillDisk(4)) return "";
    return "the target's root shrunk to what it holds and 4 MiB";
  };
  return h;
}

SoakCase Case(std::string family, UpgradeHook h, std::string ends, std::string group = "", double bound = -1) {
  SoakCase c;
  c.family = std::move(family);
  c.order = Order(h.state);
  c.hook = std::move(h);
  c.ends = std::move(ends);
  c.group = group.empty() ? c.family + ":" + c.hook.name : std::move(group);
  c.bound = bound;
  return c;
}

SoakCase NotApplicable(std::string family, std::string name, std::string state, std::string why) {
  SoakCase c;
  c.family = std::move(family);
  c.hook.name = std::move(name);
  c.hook.state = std::move(state);
  c.order = Order(c.hook.state);
  c.notApplicable = std::move(why);
  return c;
}

// The switchover's points are steps of the service (activities its log
// names), not times: the source's part lasts two seconds on a quick build
// and more than three under the sanitizers. Before its hand-over request the
// source takes some twenty steps, the target some forty in the whole
// switchover: the points are drawn where every build comes.
constexpr int kSourceSwitchoverSteps = 16;
constexpr int kTargetSwitchoverSteps = 30;
// File replication runs from the end of Expand into the switchover, which
// starts once the schedule's wait sees the replication ready: about five
// seconds in the lab (the wait looks every 5 s). Points past it would strike
// the switchover under the name of file replication.
constexpr double kFileReplicationSeconds = 5;

}  // namespace

void FollowHandOver(std::string_view lines, double since, HandOverPoint* p) {
  static constexpr std::string_view kBegun = "label:PHASE:SourceSwitchover(Transfer)): execute";
  static constexpr std::string_view kEnded = "label:PHASE:SourceSwitchover(Transfer)) completed";
  // The zor.TargetSwitchover step's lines as it starts the target's own
  // orchestrator: a new executor, or the one already running moved on.
  static constexpr std::string_view kStarted[] = {"Setting new Executor to be used by target switchover.",
                                                  "The target has taken over already"};
  for (size_t at = 0; at < lines.size() && !p->ended;) {
    size_t end = lines.find('\n', at);
    if (end == std::string_view::npos) end = lines.size();
    const std::string line(lines.substr(at, end - at));
    at = end + 1;
    if (LogTimeAfter(line, since, "") < 0) continue;
    AddSteps(line, since, &p->ids);
    if (line.find(kBegun) != std::string::npos) {
      p->inside = true;
    } else if (p->inside && line.find(kEnded) != std::string::npos) {
      p->ended = true;
    } else if (p->inside && p->step == 0 &&
               std::any_of(std::begin(kStarted), std::end(kStarted), [&](std::string_view m) { return line.find(m) != std::string::npos; })) {
      p->step = p->ids.size();
    }
  }
}

bool InTakeOverStep(const std::string& contextJson) {
  if (StateEnd(contextJson, "Switchover") <= 0 || StateStart(contextJson, "WaitForSourceShutdown") > 0) return false;
  const nlohmann::json j = nlohmann::json::parse(contextJson, nullptr, false);
  if (!j.is_object() || !j.contains("DesiredState") || !j["DesiredState"].is_object()) return false;
  const nlohmann::json& d = j["DesiredState"];
  return d.contains("Name") && d["Name"].is_string() && d["Name"].get<std::string>() != "PostUpgrade";
}

std::vector<SoakCase> SoakMatrix(unsigned seed) {
  std::mt19937 rng(seed);
  auto points = [&](double from, double to) {
    std::uniform_real_distribution<double> d(from, to);
    std::vector<double> v = {d(rng), d(rng), d(rng)};
    std::sort(v.begin(), v.end());
    return v;
  };
  std::vector<SoakCase> m;
  // Crash: each appliance's zelc at each state's start. FileReplicate,
  // Prepare and ScheduleWait start together at Expand's end: one case.
  for (const std::string who : {"source", "target"}) {
    const std::vector<double> inFiles = points(1, kFileReplicationSeconds);
    // Three distinct steps from the second on.
    std::vector<int> inSwitchover;
    for (int n = who == "source" ? kSourceSwitchoverSteps : kTargetSwitchoverSteps; inSwitchover.size() < 3;) {
      const int k = std::uniform_int_distribution<int>(2, n)(rng);
      if (std::find(inSwitchover.begin(), inSwitchover.end(), k) == inSwitchover.end()) inSwitchover.push_back(k);
    }
    std::sort(inSwitchover.begin(), inSwitchover.end());
    for (const std::string state : {"Precheck", "OvaDownload", "Stage", "Expand", "FileReplicate", "Switchover",
                                    "WaitForSourceShutdown", "TargetSwitchover", "Contract", "PostUpgrade"}) {
      std::string name = "kill the " + who + "'s zelc at the start of " + state + (state == "FileReplicate" ? " (with Prepare, ScheduleWait)" : "");
      if (who == "source" && Order(state) > Order("Switchover")) {
        m.push_back(NotApplicable("crash", name, state, "the source has handed over and shuts down"));
      } else if (who == "target" && Order(state) < Order("Stage")) {
        m.push_back(NotApplicable("crash", name, state, "the target is not deployed yet"));
      } else if (who == "target" && state == "Stage") {
        m.push_back(Case("crash", KillTargetOnceItAnswers(), "completed", "crash:target"));
      } else {
        m.push_back(Case("crash", Kill(who, state, 0, name), "completed", "crash:" + who));
      }
      if (state == "FileReplicate") {
        for (double t : inFiles) {
          char n[128];
          std::snprintf(n, sizeof n, "kill the %s's zelc %.1f s into file replication", who.c_str(), t);
          m.push_back(Case("crash", Kill(who, "FileReplicate", t, n), "completed", "crash:" + who));
        }
      }
      if (state == "Switchover") {
        // The steps first, in the upgrade's order: the source's come before
        // its hand-over request, and after the kill at the hand-over its
        // group's run would find them passed.
        for (int k : inSwitchover) {
          char n[128];
          std::snprintf(n, sizeof n, "kill the %s's zelc at step %d of the switchover", who.c_str(), k);
          SoakCase at = Case("crash", KillAtStep(who, k, n), "completed", "crash:" + who);
          at.step = k;
          m.push_back(at);
        }
        if (who == "source") {
          m.push_back(Case("crash", KillSourceInHandOver(), "completed", "crash:source"));
          // A run of its own: beside the case before, it would find the
          // hand-over struck already.
          m.push_back(Case("crash", KillSourceInRetirement(), "completed"));
        }
        if (who == "target") {
          // A run of its own: the one fixed case of every sample.
          SoakCase lost = Case("crash", KillTargetAsItTakesTheHandOver(), "completed");
          lost.fixed = true;
          m.push_back(lost);
          // A run of its own too, and in every sample: the hand-over struck
          // on the target before its answer, the answer not held.
          SoakCase inside = Case("crash", KillTargetInsideItsHandOver(), "completed");
          inside.fixed = true;
          m.push_back(inside);
        }
      }
    }
  }
  // Cancel: at each state's start before the point of no return (PostUpgrade).
  for (const std::string state : {"Precheck", "OvaDownload", "Stage", "Expand", "FileReplicate", "Switchover",
                                  "WaitForSourceShutdown", "TargetSwitchover", "Contract"}) {
    if (Order(state) > Order("WaitForSourceShutdown")) {
      // The lab's upgrade takes the source's identity over once the source
      // has shut down: the target's cancel then seals the target and sends
      // nothing to the source, which stays off until a user powers it on.
      m.push_back(NotApplicable("cancel", "cancel at " + state, state,
                                "the source has shut down for the take-over; the target's cancel leaves it off"));
      continue;
    }
    m.push_back(Case("cancel", Cancel(state), "canceled"));
  }
  // Faults.
  // The cuts meant to be ridden out strike once the target's copy of the
  // database has connected: a copy whose connection meets a cut fails by its
  // 10 s connect limit and is not tried again (the upgrade cancels). Each
  // runs on its own: both strike at about the same moment.
  m.push_back(Case("fault", Cut("FileReplicate", CutAt::kFileReplicationPastCopy, 10, "the lan cut for 10 s during file replication"),
                   "completed", "fault:heals:files"));
  m.push_back(Case("fault", Cut("Prepare", CutAt::kCopy, 10, "the lan cut for 10 s during database replication"), "completed",
                   "fault:heals:database"));
  m.push_back(Case("fault", Cut("FileReplicate", CutAt::kFileReplication, 900, "the lan cut for good during file replication"),
                   "canceled", "", 600));
  m.push_back(Case("fault", Cut("Prepare", CutAt::kCopy, 900, "the lan cut for good during database replication"), "canceled", "", 600));
  m.push_back(Case("fault", FillTargetDisk("FileReplicate", 0), "canceled", "", 600));
  m.push_back(Case("fault", Silence("Switchover", 1, 900), "canceled", "", 600));
  return m;
}

std::vector<SoakCase> SoakSample(unsigned seed) {
  std::vector<SoakCase> m = SoakMatrix(seed);
  std::mt19937 rng(seed ^ 0x9e3779b9u);
  auto pick = [&](const std::vector<size_t>& from) { return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)]; };
  std::vector<size_t> cancels, faults;
  for (size_t i = 0; i < m.size(); ++i) {
    if (!m[i].notApplicable.empty() || !m[i].known.empty()) continue;
    if (m[i].family == "cancel") cancels.push_back(i);
    if (m[i].family == "fault") faults.push_back(i);
  }
  const size_t cancel = pick(cancels), fault = pick(faults);
  // The crash cases share the last run, which completes: with a fault that
  // heals, that run holds it too; with one that ends the upgrade, only
  // crash cases before the fault's point may share its run... they run
  // after it instead, on the lab its cancel left.
  std::vector<size_t> crashes;
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i].family == "crash" && m[i].notApplicable.empty() && m[i].known.empty() && !m[i].fixed) {
      crashes.push_back(i);
    }
  }
  size_t a = pick(crashes), b = a;
  while (crashes.size() > 1 && b == a) b = pick(crashes);
  // The fixed cases, each a run of its own: the target killed as it takes
  // the hand-over, its answer lost (once both appliances were left down by
  // it), and killed inside its part of the hand-over before it answers. The
  // latter runs last: a hand-over it leaves hanging holds its run to the
  // run's bound, and there it holds back no other case.
  const std::string inside = "kill the target's zelc inside its part of the hand-over, before it answers";
  std::vector<SoakCase> out = {m[cancel]};
  for (const auto& c : m) {
    if (c.fixed && c.hook.name != inside) out.push_back(c);
  }
  if (m[fault].ends == "canceled") out.push_back(m[fault]);
  for (size_t i : {std::min(a, b), std::max(a, b)}) {
    SoakCase c = m[i];
    c.group = "sample";
    out.push_back(c);
  }
  if (m[fault].ends != "canceled") {
    SoakCase c = m[fault];
    c.group = "sample";
    out.push_back(c);
  }
  for (const auto& c : m) {
    if (c.fixed && c.hook.name == inside) out.push_back(c);
  }
  return out;
}

std::vector<std::vector<size_t>> SoakRuns(const std::vector<SoakCase>& cases) {
  // Runs that end cancelled first (the cancels in the upgrade's order, then
  // the faults), each leaving the lab to the next; then the runs that
  // complete, in the order their groups first appear.
  std::vector<std::vector<size_t>> canceled, completed;
  std::map<std::string, size_t> groups;
  std::vector<size_t> cancels, faults;
  for (size_t i = 0; i < cases.size(); ++i) {
    const SoakCase& c = cases[i];
    if (!c.notApplicable.empty()) continue;
    if (c.ends == "canceled") {
      (c.family == "cancel" ? cancels : faults).push_back(i);
      continue;
    }
    auto [it, made] = groups.emplace(c.group, completed.size());
    if (made) completed.emplace_back();
    completed[it->second].push_back(i);
  }
  std::stable_sort(cancels.begin(), cancels.end(), [&](size_t x, size_t y) { return cases[x].order < cases[y].order; });
  for (size_t i : cancels) canceled.push_back({i});
  for (size_t i : faults) canceled.push_back({i});
  for (auto& g : completed) {
    std::stable_sort(g.begin(), g.end(), [&](size_t x, size_t y) {
      if (cases[x].order != cases[y].order) return cases[x].order < cases[y].order;
      return cases[x].hook.after < cases[y].hook.after;
    });
    canceled.push_back(g);
  }
  return canceled;
}

SoakJudgement JudgeCase(const SoakCase& c, const UpgradeReport& r, const HookRecord& h) {
  SoakJudgement v;
  const bool checksOk = r.AllChecksPass();
  const std::string endedAs = r.completed ? "completed" : r.canceled ? "canceled" : "failed";
  auto detail = [&](const std::string& more) { v.detail += (v.detail.empty() ? "" : "; ") + more; };
  // Its point came when a kill would have passed the service manager's
  // restart limit: not struck, once more in a run of its own.
  if (!h.spaced.empty()) {
    v.outcome = "moved to a run of its own: " + h.spaced;
    v.again = true;
    return v;
  }
  // Passed before its turn (a hook waits for the one before it to recover,
  // and its point may come only after the upgrade ended), or cut off by a
  // cancel: once more, in a run of its own.
  if (!h.fired || h.afterEnd || h.passed) {
    v.outcome = std::string(h.afterEnd ? "not reached (its point came after the upgrade ended; "
                            : h.passed ? "not reached (its point came while it waited for the case before it; "
                                       : "not reached (") +
                "the run " + endedAs + ")";
    v.again = true;
    return v;
  }
  v.step = h.step;
  // A kill at a step is held from its start and strikes at the step
  // whenever that begins: no point in time to be late for.
  if (h.late > 0.5 && c.step == 0) detail("fired " + Seconds(h.late) + " late, after the previous case recovered");
  if (!h.note.empty()) detail(h.note);
  // A case that found nothing to act on (no zelc to kill, no rule taken;
  // the case before it had just struck) proved nothing: it fails, whatever
  // became of the run, and runs once more.
  if (h.note.empty() || h.note == "nothing to act on" || h.note.starts_with(kNotStruck)) {
    v.outcome = "could not act; the run " + endedAs;
    v.again = true;
    return v;
  }
  if (h.note.find(kPointMissed) != std::string::npos) {
    v.outcome = "could not act at every point; the run " + endedAs;
    v.again = true;
    return v;
  }
  // A kill at a step proves that step only: struck at another, it proved
  // another case, and runs once more.
  if (c.step > 0 && h.step != c.step) {
    v.outcome = "could not act at its step " + std::to_string(c.step) + " (" +
                (h.step < 0 ? std::string("where it struck is not known") : "struck at step " + std::to_string(h.step)) + "); the run " +
                endedAs;
    v.again = true;
    return v;
  }
  if (c.family == "crash") {
    v.seconds = h.recovered;
    if (h.failed && h.resumed > 0 && h.recovered >= 0) {
      v.outcome = "resumed after: " + First(h.failure);
    } else if (h.recovered >= 0) {
      v.outcome = "went on";
    } else {
      v.outcome = "did not recover" + (h.failure.empty() ? "" : ": " + First(h.failure));
    }
    if (!r.completed) v.outcome += "; the run " + endedAs + (r.failure.empty() ? "" : " after: " + First(r.failure));
    // From the hand-over on, a kill is resumed to the end: a clean cancel
    // there means the hand-over was given up, not ridden out.
    const int at = Order(c.hook.state);
    const bool mustComplete = at >= Order("Switchover") && at != Order("");
    if (mustComplete && !r.completed) v.outcome += " (a kill from the hand-over on must be resumed to COMPLETED)";
    v.ok = h.recovered >= 0 && (r.completed || (r.canceled && !mustComplete)) && checksOk;
    return v;
  }
  if (c.family == "cancel") {
    v.seconds = r.totalSeconds - h.at;
    v.outcome = r.canceled ? "CANCELED, the source as before" : "ended " + endedAs + ": " + (r.error.empty() ? r.failure : r.error);
    if (r.canceled && !checksOk) v.outcome = "CANCELED, but the source is not as before";
    v.ok = r.canceled && checksOk;
    return v;
  }
  if (c.ends == "canceled") {
    const double toError = h.failedAt >= 0 ? h.failedAt - h.at : -1;
    v.seconds = toError;
    v.outcome = h.failedAt >= 0 ? "error: " + First(h.failure) + "; " + endedAs : "no error; the run " + endedAs;
    v.ok = h.failedAt >= 0 && !h.failure.empty() && r.canceled && checksOk && (c.bound < 0 || toError <= c.bound);
    if (!h.cause.empty()) detail(h.cause);
    if (c.bound >= 0 && toError > c.bound) v.outcome += " (past its bound of " + Seconds(c.bound) + ")";
    return v;
  }
  v.seconds = r.totalSeconds - h.at;
  if (!h.cause.empty() && r.canceled) {
    // A fault meant to be ridden out that met a limit of the service its
    // README names: the upgrade's error and a clean cancel are what the
    // service gives then, and so the case's judgement, shown as such. A
    // call caught in its banner is a matter of chance: once more, in a run
    // of its own, to see the upgrade ride the cut out.
    v.outcome = h.cause + "; CANCELED" + (checksOk ? ", the source as before" : ", but the source is not as before");
    v.limit = true;
    v.ok = checksOk;
    v.again = checksOk && h.cause.find("banner") != std::string::npos;
    return v;
  }
  v.outcome = r.completed ? "completed after it healed" : "ended " + endedAs + ": " + (r.failure.empty() ? r.error : r.failure);
  v.ok = r.completed && checksOk;
  return v;
}

std::vector<SoakJudgement> JudgeRun(const std::vector<SoakCase>& cases, const UpgradeReport& r) {
  std::vector<SoakJudgement> out;
  for (size_t j = 0; j < cases.size(); ++j) out.push_back(JudgeCase(cases[j], r, j < r.hooks.size() ? r.hooks[j] : HookRecord{}));
  if (r.completed || r.canceled) return out;
  // A run that failed fails the case that struck last before it; a crash
  // case before that one which the upgrade had ridden out (it ran again,
  // the appliance answering) counts as it ended.
  std::optional<size_t> last;
  for (size_t j = 0; j < cases.size() && j < r.hooks.size(); ++j) {
    const HookRecord& h = r.hooks[j];
    if (h.fired && !h.afterEnd && h.spaced.empty() && (!last || h.at >= r.hooks[*last].at)) last = j;
  }
  if (!last) return out;
  out[*last].detail += std::string(out[*last].detail.empty() ? "" : "; ") +
                       "failed after this case struck; the earlier cases of this run were ridden out";
  for (size_t j = 0; j < cases.size() && j < r.hooks.size(); ++j) {
    const HookRecord& h = r.hooks[j];
    if (j == *last || cases[j].family != "crash" || !h.fired || h.afterEnd || h.recovered < 0 || out[j].again) continue;
    if (h.at > r.hooks[*last].at) continue;
    out[j].ok = true;
    out[j].outcome = h.failed && h.resumed > 0 ? "resumed after: " + First(h.failure) : "went on";
    out[j].outcome += "; ridden out before the run failed after " + cases[*last].hook.name;
  }
  return out;
}

bool SoakReport::ok() const {
  return error.empty() && !rows.empty() &&
         std::all_of(rows.begin(), rows.end(), [](const SoakRow& r) { return r.ok || r.outcome == "not applicable"; });
}

std::string SoakReport::Table() const {
  std::string s = "seed " + std::to_string(seed) + "\n";
  size_t w = 10;
  for (const auto& r : rows) w = std::max(w, r.name.size());
  w = std::min<size_t>(w, 72);
  char line[1024];
  std::snprintf(line, sizeof line, "%-6s  %-*s  %-3s  %-5s  %-4s  %4s  %9s  %s\n", "family", static_cast<int>(w), "case", "run", "tries",
                "ok", "step", "time", "outcome");
  s += line;
  for (const auto& r : rows) {
    // The step of its state the killed appliance's log showed at the kill.
    const std::string step = r.step >= 0 ? std::to_string(r.step) : "-";
    std::snprintf(line, sizeof line, "%-6s  %-*s  %3d  %5d  %-4s  %4s  %9s  %s%s\n", r.family.c_str(), static_cast<int>(w), r.name.c_str(),
                  r.run, r.tries, r.outcome == "not applicable" ? "-" : r.ok ? "ok" : "FAIL", step.c_str(), Seconds(r.seconds).c_str(),
                  r.outcome.c_str(), r.detail.empty() ? "" : ("; " + r.detail).c_str());
    s += line;
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    s += "run " + std::to_string(i + 1) + " (" + runs[i].cases + "): " + runs[i].outcome + " in " + Seconds(runs[i].seconds) + "\n";
    for (const auto& c : runs[i].checks) {
      if (!c.ok) s += "  FAIL " + c.name + ": " + c.detail + "\n";
    }
    size_t passed = std::count_if(runs[i].checks.begin(), runs[i].checks.end(), [](const UpgradeCheck& c) { return c.ok; });
    s += "  " + std::to_string(passed) + " of " + std::to_string(runs[i].checks.size()) + " checks ok\n";
  }
  if (!error.empty()) s += "error: " + error + "\n";
  size_t ok = 0, limits = 0, na = 0, failed = 0;
  for (const auto& r : rows) {
    if (r.outcome == "not applicable") {
      ++na;
    } else if (r.ok) {
      ++ok;
      limits += r.limit ? 1 : 0;
    } else {
      ++failed;
    }
  }
  s += std::to_string(ok) + " ok" + (limits ? " (" + std::to_string(limits) + " of them at a limit of the service)" : "") + ", " +
       std::to_string(na) + " not applicable, " + std::to_string(failed) + " FAIL, in " + std::to_string(runs.size()) + " runs\n";
  // A case that took a second run had its point missed, passed before its
  // turn or held back by the restart limit on its first: never silently.
  size_t again = std::count_if(rows.begin(), rows.end(), [](const SoakRow& r) { return r.tries > 1; });
  s += std::to_string(again) + (again == 1 ? " case" : " cases") + " took more than one run" +
       (again ? " (their lines say why)" : "") + "\n";
  s += "total " + Seconds(seconds) + "\n";
  return s;
}

SoakReport RunSoak(const SoakOptions& o) {
  SoakReport rep;
  rep.seed = o.seed;
  auto print = [&](const std::string& l) {
    if (o.print) o.print(l);
  };
  auto t0 = Clock::now();
  std::vector<SoakCase> cases = o.sample ? SoakSample(o.seed) : SoakMatrix(o.seed);
  if (!o.only.empty()) {
    std::vector<SoakCase> kept;
    for (auto& c : cases) {
      if (c.hook.name.find(o.only) != std::string::npos) kept.push_back(c);
    }
    cases = kept;
  }
  print("soak seed " + std::to_string(o.seed) + ": " + std::to_string(cases.size()) + " cases");
  std::vector<SoakRow> rows(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    rows[i].family = cases[i].family;
    rows[i].name = cases[i].hook.name;
    if (!cases[i].notApplicable.empty()) {
      rows[i].outcome = "not applicable";
      rows[i].detail = cases[i].notApplicable;
    } else {
      rows[i].outcome = "not run";
    }
  }
  std::unique_ptr<Lab> lab;
  int labs = 0;
  auto keep = [&] {
    if (!lab || o.keepLogs.empty()) return;
    std::string to = o.keepLogs + "/lab" + std::to_string(labs);
    for (const auto& a : lab->Appliances()) {
      if (!a->Present()) continue;
      std::string d = to + "/" + a->name;
      std::string c = "mkdir -p " + Quote(d) + " && cp " + Quote(a->home) + "/*.log " + Quote(d) + "/ 2>/dev/null; cp -r " +
                      Quote(a->root + "/var/log") + " " + Quote(a->root + "/storage/log") + " " + Quote(d) + "/ 2>/dev/null; cp " +
                      Quote(a->root + "/var/lib/tarvik-zelc/zor.json") + " " + Quote(d) + "/ 2>/dev/null; cp " +
                      Quote(a->root + "/run/lab/zelc.out") + " " + Quote(d) + "/ 2>/dev/null; cp " + Quote(lab->Dir()) +
                      "/upgrade/failed-*.json " + Quote(to) + "/ 2>/dev/null; true";
      if (std::system(c.c_str()) != 0) print("some logs of " + a->name + " were not kept");
    }
  };
  auto runs = SoakRuns(cases);
  // Cases a run did not reach get one more run of their own group.
  std::vector<char> requeued(cases.size(), 0);
  std::vector<std::string> againWhy(cases.size());
  for (size_t k = 0; k < runs.size(); ++k) {
    const auto run = runs[k];
    if (!lab) {
      keep();
      Description d = Description::Deployment();
      d.appliances[1].rootTmpfsMiB = 2048;
      std::string err;
      lab = Lab::Up(d, &err);
      ++labs;
      if (!lab) {
        rep.error = "lab up: " + err;
        break;
      }
      print("lab " + std::to_string(labs) + " up in " + Seconds(lab->StartSeconds()));
    }
    UpgradeOptions uo;
    uo.writeThroughout = true;
    uo.cancelOnFailure = true;
    // Each kill costs a restart, a check and an apply (a minute or two in
    // the lab, more on a loaded machine) on top of the upgrade itself.
    size_t resuming = std::count_if(run.begin(), run.end(), [&](size_t i) { return cases[i].hook.resumes; });
    uo.timeoutSeconds = 1200 + 300 * static_cast<int>(resuming);
    uo.files = 60;
    uo.changedFiles = 20;
    uo.print = [&](const std::string& l) { print("  " + l); };
    std::string names;
    for (size_t i : run) {
      uo.hooks.push_back(cases[i].hook);
      names += (names.empty() ? "" : ", ") + cases[i].hook.name;
    }
    print("run " + std::to_string(k + 1) + " of " + std::to_string(runs.size()) + ": " + names);
    UpgradeReport r = RunUpgrade(*lab, uo);
    SoakRun sr;
    sr.cases = names;
    sr.outcome = r.completed ? "COMPLETED" : r.canceled ? "CANCELED" + (r.failure.empty() ? "" : " after: " + First(r.failure)) : "FAILED: " + r.error;
    sr.seconds = r.totalSeconds;
    sr.checks = r.checks;
    rep.runs.push_back(sr);
    const bool checksOk = r.AllChecksPass();
    std::vector<SoakCase> ofRun;
    for (size_t i : run) ofRun.push_back(cases[i]);
    const std::vector<SoakJudgement> verdicts = JudgeRun(ofRun, r);
    for (size_t j = 0; j < run.size(); ++j) {
      const SoakCase& c = cases[run[j]];
      SoakRow& row = rows[run[j]];
      const int tries = row.tries + 1;
      row = SoakRow{row.family, row.name};  // a case run again shows its last run
      row.run = static_cast<int>(k + 1);
      row.tries = tries;
      row.detail = againWhy[run[j]];
      const SoakJudgement& v = verdicts[j];
      row.outcome = v.outcome;
      row.seconds = v.seconds;
      row.ok = v.ok;
      row.limit = v.limit;
      row.step = v.step;
      if (!v.detail.empty()) row.detail += (row.detail.empty() ? "" : "; ") + v.detail;
      // Once more, in a run of its own, and only once (after a failed run
      // on a new lab). A cancel's too: the upgrade may have failed before
      // its point.
      if (v.again && !requeued[run[j]]) {
        requeued[run[j]] = 1;
        againWhy[run[j]] = "run again after run " + std::to_string(k + 1) + ", " + row.outcome;
        runs.push_back({run[j]});
        cases[run[j]].group = c.group + ":again";
      }
    }
    // A lab whose upgrade was cancelled cleanly serves the next run, once
    // the target's address is free again on its lan (the next run's
    // precheck asks the same); else the next run gets a new lab.
    bool reuse = r.canceled && checksOk;
    if (reuse) {
      Appliance* src = lab->Find("source");
      Appliance* tgt = lab->Find("target");
      reuse = false;
      for (auto end = Clock::now() + std::chrono::seconds(30); src && tgt && !reuse && Clock::now() < end;) {
        reuse = src->Run("/usr/bin/arping -D -q -c 2 -w 3 -I eth0 " + tgt->ipv4) == 0;
      }
      if (!reuse) print("the target's address still answers on the lan: the next run gets a new lab");
    }
    if (!reuse) {
      keep();
      lab.reset();
    }
  }
  keep();
  lab.reset();
  for (size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].known.empty() && !rows[i].ok) rows[i].detail += (rows[i].detail.empty() ? "" : "; ") + ("known fault: " + cases[i].known);
  }
  rep.rows = rows;
  rep.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return rep;
}

}  // namespace zelc::lab
