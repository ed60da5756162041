#include "server/util/exec/exec.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <memory>
#include <random>
#include <stop_token>

#include "base/gotext.h"
#include "base/root.h"
#include "server/logger/logger.h"

extern char** environ;

namespace zelc::util::exec {
namespace {

constexpr size_t kTruncateAt = 32;

// Steps of the child before exec, for its failure report.
constexpr int kStepDup = 1, kStepChdir = 2, kStepCred = 3, kStepExec = 4;

std::string SignalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    case SIGQUIT: return "quit";
    case SIGABRT: return "aborted";
    case SIGSEGV: return "segmentation fault";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGILL: return "illegal instruction";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    default: return "signal " + std::to_string(sig);
  }
}

uint32_t RandomNumber() {
  // On the heap: 5 KB of thread-local storage would be cleared by every
  // thread of the process when it starts, whether it draws a number or not.
  thread_local std::unique_ptr<std::mt19937> gen;
  if (!gen) gen = std::make_unique<std::mt19937>(std::random_device{}());
  return static_cast<uint32_t>((*gen)());
}

// A file of mode 0600 in the temporary folder that has no name: what a
// command prints (a password among it, at times) is never reachable by
// path. Where the file system cannot make one, "<tmp>/zelc-cmd-out-<n>" is
// made exclusively and removed at once.
Result<int> CreateCaptureFile() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = (t && *t) ? t : "/tmp";
  int anon = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (anon >= 0) return anon;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return Fail(Error::FromErrno("open", dir, errno));
  for (int tries = 0; tries < 10000; ++tries) {
    std::string path = dir + "/zelc-cmd-out-" + std::to_string(RandomNumber());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::unlink(path.c_str());
      return fd;
    }
    if (errno != EEXIST) return Fail(Error::FromErrno("open", path, errno));
  }
  return Fail("open " + dir + "/zelc-cmd-out-*: too many tries");
}

// An unlinked file holding text, positioned at its start.
Result<int> InputFile(const std::string& text) {
  // Input often holds a secret (a password, a hash): an anonymous memory
  // file keeps it off the disk; a temporary file only where there is none.
  int fd = ::memfd_create("zelc-cmd-in", MFD_CLOEXEC);
  std::string path = "memfd:zelc-cmd-in";
  if (fd < 0) {
    auto f = CreateCaptureFile();
    if (!f) return Fail(f.error());
    fd = *f;
    path = "a temporary file";
  }
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(Error::FromErrno("write", path, e));
    }
    off += size_t(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string ReadWhole(int fd) {
  std::string out;
  char buf[65536];
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
    off += n;
  }
  return out;
}

bool IsExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Waits for the child to end; with bind, kills its group when the context
// ends first. Returns the wait status.
int WaitChild(const Context& ctx, pid_t pid, bool bind) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int efd = -1;
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (bind) {
    efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd >= 0) {
      onStop.emplace(ctx.StopToken(), std::function<void()>([efd] {
                       uint64_t one = 1;
                       ssize_t r = ::write(efd, &one, sizeof one);
                       (void)r;
                     }));
    }
  }
  // The child is not reaped before the loop ends, so its pid (and group)
  // cannot be reused while we may still signal it.
  bool killed = false;
  auto kill = [&] {
    if (killed) return;
    killed = true;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };
  for (;;) {
    if (bind && !killed && ctx.Done()) kill();
    int timeoutMs = -1;
    if (bind && !killed) {
      if (auto dl = ctx.Deadline()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Clock::now()).count();
        timeoutMs = left < 0 ? 0 : int(std::min<long long>(left, 1 << 30));
      }
      // Without the wake-up descriptor, look at the context now and then.
      if (efd < 0 && (timeoutMs < 0 || timeoutMs > 50)) timeoutMs = 50;
    }
    if (pidfd < 0) {
      // No pidfd: poll the child.
      int st = 0;
      pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        if (efd >= 0) {
          onStop.reset();
          ::close(efd);
        }
        return st;
      }
      ::usleep(5000);
      continue;
    }
    struct pollfd fds[2] = {{pidfd, POLLIN, 0}, {efd, POLLIN, 0}};
    int nfds = (efd >= 0 && !killed) ? 2 : 1;
    int r = ::poll(fds, nfds, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (fds[0].revents & POLLIN) break;
    if (nfds == 2 && (fds[1].revents & POLLIN)) kill();
  }
  onStop.reset();
  if (efd >= 0) ::close(efd);
  ::close(pidfd);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return st;
}

Status StatusOf(int st) {
  if (WIFEXITED(st)) {
    int code = WEXITSTATUS(st);
    if (code == 0) return Ok();
    return Fail(Error("exit status " + std::to_string(code)).WithPayload(ExitStatus{code, 0}));
  }
  if (WIFSIGNALED(st)) {
    int sig = WTERMSIG(st);
    return Fail(Error("signal: " + SignalName(sig)).WithPayload(ExitStatus{-1, sig}));
  }
  return Fail("wait: unexpected status " + std::to_string(st));
}

// Starts path as the forked child does: in a process group of its own,
// no signal blocked, SIGPIPE at its default, the three descriptors as its
// standard streams and no other. Returns 0 or the error number.
int Spawn(pid_t* pid, const std::string& path, char* const argv[], char* const envp[], int inFd, int outFd,
          int errFd) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (int e = ::posix_spawn_file_actions_init(&fa); e != 0) return e;
  if (int e = ::posix_spawnattr_init(&attr); e != 0) {
    ::posix_spawn_file_actions_destroy(&fa);
    return e;
  }
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  int e = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (e == 0) e = ::posix_spawnattr_setpgroup(&attr, 0);
  if (e == 0) e = ::posix_spawnattr_setsigmask(&attr, &none);
  if (e == 0) e = ::posix_spawnattr_setsigdefault(&attr, &pipe);
  if (e == 0) e = ::posix_spawn_file_actions_adddup2(&fa, inFd, 0);
  if (e == 0) e = ::posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  if (e == 0) e = ::posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  if (e == 0) e = ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (e == 0) e = ::posix_spawn(pid, path.c_str(), &fa, &attr, argv, envp);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&fa);
  return e;
}

// Starts the command with its output on outFd and waits for it.
Status RunImpl(const Context& ctx, const Command& cmd, int captureFd, int errFd, bool bind) {
  if (bind && ctx.Done()) return Fail(*ctx.Err());

  int inFd = -1;
  if (cmd.stdinText) {
    auto f = InputFile(*cmd.stdinText);
    if (!f) return Fail(f.error());
    inFd = *f;
  } else {
    inFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (inFd < 0) return Fail(Error::FromErrno("open", "/dev/null", errno));
  }
  int outFd = captureFd;
  int nullOut = -1;
  if (errFd < 0) errFd = captureFd;
  if (cmd.detachOutput) {
    nullOut = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nullOut < 0) {
      int e = errno;
      ::close(inFd);
      return Fail(Error::FromErrno("open", "/dev/null", e));
    }
    outFd = nullOut;
    errFd = nullOut;
  }
  auto closeFds = [&] {
    ::close(inFd);
    if (nullOut >= 0) ::close(nullOut);
  };

  // Everything the child needs is made before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.path.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envCopy;
  if (cmd.env) {
    envCopy = *cmd.env;
  } else {
    for (char** e = environ; e && *e; ++e) envCopy.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);

  // A command that keeps the service's folder and credentials starts
  // through posix_spawn: its child shares the service's memory until the
  // exec, so the page tables are not copied and the service's other threads
  // take no copy-on-write fault (each a flush of every core's TLB) on the
  // pages they write afterwards. The others fork, so that a failed chdir or
  // credential change is reported as such.
  if (cmd.dir.empty() && !cmd.groups && !cmd.gid && !cmd.uid && cmd.maxOutput == 0) {
    pid_t pid = -1;
    int e = Spawn(&pid, cmd.path, argv.data(), envp.data(), inFd, outFd, errFd);
    closeFds();
    if (e != 0) return Fail(Error::FromErrno("fork/exec", cmd.path, e));
    return StatusOf(WaitChild(ctx, pid, bind));
  }

  std::vector<gid_t> groups = cmd.groups.value_or(std::vector<gid_t>{});
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    closeFds();
    return Fail(Error::FromErrno("pipe", "", e));
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    closeFds();
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return Fail(Error::FromErrno("fork/exec", cmd.path, e));
  }
  if (pid == 0) {
    // Reports the failed step and errno to the parent.
    auto die = [&](int step, int e) {
      int msg[2] = {step, e};
      ssize_t r = ::write(errPipe[1], msg, sizeof msg);
      (void)r;
      ::_exit(127);
    };
    ::setpgid(0, 0);  // so a cancel kills the program's own children too
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (cmd.maxOutput > 0) {
      // The captures are files: a longer write ends the program.
      ::signal(SIGXFSZ, SIG_DFL);
      struct rlimit rl{static_cast<rlim_t>(cmd.maxOutput), static_cast<rlim_t>(cmd.maxOutput)};
      if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) die(kStepCred, errno);
    }
    if (::dup2(inFd, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) die(kStepDup, errno);
    // Keep only the three standard streams and the report pipe.
    int keep = errPipe[1];
    if (keep > 3) ::close_range(3, unsigned(keep - 1), 0);
    ::close_range(unsigned(keep + 1), ~0U, 0);
    if (!cmd.dir.empty() && ::chdir(cmd.dir.c_str()) != 0) die(kStepChdir, errno);
    if (cmd.groups && ::setgroups(groups.size(), groups.data()) != 0) die(kStepCred, errno);
    if (cmd.gid && ::setgid(*cmd.gid) != 0) die(kStepCred, errno);
    if (cmd.uid && ::setuid(*cmd.uid) != 0) die(kStepCred, errno);
    ::execve(cmd.path.c_str(), argv.data(), envp.data());
    die(kStepExec, errno);
  }
  ::close(errPipe[1]);
  closeFds();
  int childErr[2] = {0, 0};
  ssize_t n;
  while ((n = ::read(errPipe[0], childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  ::close(errPipe[0]);
  if (n > 0) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    switch (childErr[0]) {
      case kStepChdir: return Fail(Error::FromErrno("chdir", cmd.dir, childErr[1]));
      case kStepCred: return Fail(Error::FromErrno("fork/exec", cmd.path + ": setting credentials", childErr[1]));
      default: return Fail(Error::FromErrno("fork/exec", cmd.path, childErr[1]));
    }
  }

  return StatusOf(WaitChild(ctx, pid, bind));
}

}  // namespace

// The "Run command [...]" lines carry this much of the command line, then
// "...truncated".
constexpr std::size_t kLoggedCommandLine = 4 * logger::kCallerTextLimit;

Arg::Arg(LogMask m) : text_(std::move(m.value)), logged_("***") {}

Arg::Arg(LogTruncate t) : text_(std::move(t.value)) {
  logged_ = logger::Truncated(text_, kTruncateAt);
}

std::pair<std::vector<std::string>, std::vector<std::string>> CmdAndLogArgs(const std::vector<Arg>& args) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const auto& a : args) {
    out.first.push_back(a.Text());
    out.second.push_back(a.Logged());
  }
  return out;
}

void Command::AddEnv(std::string entry) {
  if (!env) {
    env.emplace();
    for (char** e = environ; e && *e; ++e) env->emplace_back(*e);
  }
  // A name set again replaces its value: a program would see only the first
  // of two entries, the service's own.
  const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
  std::erase_if(*env, [&](const std::string& e) { return std::string_view(e).substr(0, e.find('=')) == name; });
  env->push_back(std::move(entry));
}

int RunResult::ExitCode() const {
  if (ok()) return 0;
  const ExitStatus* s = GetExitStatus(status.error());
  return s ? s->code : -1;
}

const ExitStatus* GetExitStatus(const Error& err) { return err.Payload<ExitStatus>(); }

Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (IsExecutable(p)) return p;
    return Fail(Error::FromErrno("exec", p, errno ? errno : ENOENT));
  }
  const char* pathEnv = std::getenv("PATH");
  std::string_view dirs = pathEnv ? pathEnv : "";
  for (size_t from = 0; from <= dirs.size();) {
    size_t colon = dirs.find(':', from);
    if (colon == std::string_view::npos) colon = dirs.size();
    std::string_view dir = dirs.substr(from, colon - from);
    if (!dir.empty()) {
      std::string p = std::string(dir) + "/" + std::string(name);
      if (IsExecutable(p)) return p;
    }
    from = colon + 1;
  }
  return Fail(Error(ErrNotExist, "exec: \"" + std::string(name) + "\": executable file not found in $PATH"));
}

namespace {

struct StandInSet {
  uint64_t id;
  std::vector<std::string> dirs;
};
struct StandInRegistry {
  std::mutex mu;
  uint64_t next = 1;
  std::vector<StandInSet> sets;  // the last made last
};
StandInRegistry& StandIns() {
  static StandInRegistry r;
  return r;
}

// The test's stand-in of the path's base name, or empty.
std::string TestStandIn(std::string_view fixedPath) {
  size_t slash = fixedPath.rfind('/');
  std::string_view base = slash == std::string_view::npos ? fixedPath : fixedPath.substr(slash + 1);
  if (base.empty()) return {};
  auto& r = StandIns();
  std::lock_guard l(r.mu);
  for (auto it = r.sets.rbegin(); it != r.sets.rend(); ++it) {
    for (const auto& d : it->dirs) {
      std::string p = d + "/" + std::string(base);
      if (IsExecutable(p)) return p;
    }
  }
  return {};
}

}  // namespace

TestStandIns::TestStandIns(std::vector<std::string> dirs) {
  auto& r = StandIns();
  std::lock_guard l(r.mu);
  id_ = r.next++;
  r.sets.push_back({id_, std::move(dirs)});
}

TestStandIns::~TestStandIns() {
  auto& r = StandIns();
  std::lock_guard l(r.mu);
  std::erase_if(r.sets, [&](const StandInSet& s) { return s.id == id_; });
}

std::string Program(std::string_view fixedPath) {
  if (std::string s = TestStandIn(fixedPath); !s.empty()) return s;
  const std::string& root = RootPrefix();
  // As file::Name joins: no doubled separator between root and path.
  if (root.empty() || fixedPath.empty() || fixedPath[0] != '/') return std::string(fixedPath);
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (r == "/") return std::string(fixedPath);
  return r + std::string(fixedPath);
}

std::string Tool(std::string_view fixedPath) {
  if (std::string s = TestStandIn(fixedPath); !s.empty()) return s;
  std::string p(fixedPath);
  size_t slash = fixedPath.rfind('/');
  std::string_view base = slash == std::string_view::npos ? fixedPath : fixedPath.substr(slash + 1);
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) return p;
  if (!base.empty()) {
    if (auto found = LookPath(base)) return *found;
  }
  return p;
}

RunResult RunOptions(const Context& ctx, CmdOptions opts, std::string_view program, std::vector<Arg> args) {
  auto [cmdArgs, logArgs] = CmdAndLogArgs(args);
  Command cmd;
  cmd.path = std::string(program);
  cmd.args = std::move(cmdArgs);
  std::optional<Error> lookErr;
  if (program.find('/') == std::string_view::npos) {
    auto found = LookPath(program);
    if (found) {
      cmd.path = *found;
    } else {
      lookErr = found.error();
    }
  }

  RunResult res;
  auto capture = CreateCaptureFile();
  if (!capture) {
    res.status = Fail(capture.error());
    return res;
  }
  const int fd = *capture;

  if (opts.Setup) opts.Setup(cmd);
  int errFd = -1;
  if (cmd.separateStderr) {
    auto errCapture = CreateCaptureFile();
    if (!errCapture) {
      ::close(fd);
      res.status = Fail(errCapture.error());
      return res;
    }
    errFd = *errCapture;
  }

  std::string line = cmd.path;
  for (const auto& a : logArgs) line += " " + a;
  // Its arguments may be a caller's text (a name, a path): the log takes
  // the command line's first bytes.
  const std::string text = logger::Truncated(line, kLoggedCommandLine);

  auto start = Clock::now();
  res.status = lookErr ? Status(Fail(*lookErr)) : RunImpl(ctx, cmd, fd, errFd, opts.UseContext);
  if (!res.status && cmd.maxOutput > 0) {
    if (const ExitStatus* es = GetExitStatus(res.status.error()); es && es->signal == SIGXFSZ) {
      res.status = Fail(Error("output larger than " + std::to_string(cmd.maxOutput) + " bytes").WithPayload(*es));
    }
  }
  auto elapsed = std::chrono::round<std::chrono::milliseconds>(Clock::now() - start);

  auto log = logger::WithCtxOpID(ctx);
  std::string dur = FormatDuration(elapsed);
  if (res.status) {
    if (opts.DebugOnSuccess) {
      log.Debugf("Run command [{}] (duration: {})", text, dur);
    } else {
      log.Infof("Run command [{}] (duration: {})", text, dur);
    }
  } else if (const ExitStatus* st = GetExitStatus(res.status.error());
             st && st->code >= 0 && std::ranges::find(opts.AnswerExitCodes, st->code) != opts.AnswerExitCodes.end()) {
    log.Infof("Run command [{}] answered exit status {} (duration: {})", text, st->code, dur);
  } else if (opts.WarnOnFailure) {
    log.Warnf("Run command [{}] failed (duration: {})", text, dur);
  } else {
    log.Errorf("Run command [{}] failed (duration: {})", text, dur);
  }

  res.output = ReadWhole(fd);
  ::close(fd);
  if (errFd >= 0) {
    res.errOutput = ReadWhole(errFd);
    ::close(errFd);
  }
  return res;
}

}  // namespace zelc::util::exec
