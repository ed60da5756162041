/*
 * Sends an event by running the peer script through ssh, and answers events that reach this
 * process as a request file plus a signal. While ssh runs, a watcher thread reads the peer's beat
 * and cancels the send once the beat stands still; an address found silent is remembered and
 * tested again before its next send. On the receiving side one thread polls the signal pipe and
 * hands requests to the Transport, another rewrites the beat file, and both leave when stopFd_
 * becomes readable. The pipe and receiverRunning are shared by the process, so one handler
 * receives at a time.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <thread>
#include <fmt/format.h>

#include "server/logger/logger.h"
#include "server/util/exec/exec.h"
#include "server/util/file/file.h"
#include "server/zor/upgrade/transport/transport.h"

namespace zelc::zor::upgrade::transport {

namespace file = util::file;
namespace exec = util::exec;

namespace {

constexpr auto kFoldWindow = std::chrono::seconds(5);
constexpr auto kBeatReadTimeout = std::chrono::seconds(15);
// The widest line beat() can write is 52 bytes: 10 digits of pid, 19 of clock count, 20 of
// counter, and the dash, space and newline.
constexpr std::size_t kMaxBeatBytes = 64;

Error SilentError(const std::string& address) {
  return Error(fmt::format("the service of the peer {} stopped answering", address));
}

// SIGUSR1 reaches the receiver through a pipe: the handler only writes one
// byte (async-signal-safe); bytes that pile up while a request is handled
// count as one pending signal.
int signalPipe[2] = {-1, -1};
// Two receivers polling the one pipe would take each other's bytes, so Start claims this flag and
// Stop gives it back.
std::atomic<bool> receiverRunning{false};

void OnSignal(int) {
  // The handler can interrupt code that is about to read errno, so the value is put back. A write
  // refused by a full pipe loses nothing: the receiver already has bytes to wake it.
  int saved = errno;
  char b = 1;
  ssize_t r = ::write(signalPipe[1], &b, 1);
  (void)r;
  errno = saved;
}

Status InstallHandler() {
  static std::once_flag once;
  // Static like the flag: the lambda runs a single time, so a later call gets the first failure
  // again from here.
  static std::optional<Error> failed;
  std::call_once(once, [] {
    // The pipe must exist before sigaction, because OnSignal may write to it at once.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      failed = Error::FromErrno("pipe", "", errno);
      return;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART does not cover poll, which still returns EINTR; loop() and beat() handle that
    // themselves.
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGUSR1, &sa, nullptr) != 0) failed = Error::FromErrno("sigaction", "SIGUSR1", errno);
  });
  if (failed) return Fail(*failed);
  return Ok();
}

void Drain(int fd) {
  char buf[256];
  // Ends on the -1 that an empty non-blocking pipe gives; a blocking descriptor would hang here.
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

// The request, refused when it is larger than any payload can be.
Result<std::string> ReadRequest(const std::string& path) {
  std::string out;
  Status s = file::ReadWithCallback(path, [&](file::File& f) -> Status {
    char buf[65536];
    for (;;) {
      auto n = f.Read(buf, sizeof buf);
      if (!n) return Fail(n.error());
      if (*n == 0) return Ok();
      // Tested before the append, so out never grows past the limit; a request of exactly the
      // limit passes.
      if (out.size() + *n > workflow::controller::kMaxPayloadTextBytes) {
        return Fail(fmt::format("request larger than {} bytes", workflow::controller::kMaxPayloadTextBytes));
      }
      out.append(buf, *n);
    }
  });
  if (!s) return Fail(s.error());
  return out;
}

// Every missing folder of the path, mode 0700.
Status MakeDirs(const std::string& dir) {
  // Starts at 1 so that a leading slash gives no empty part. For "/a/b/" the parts are "/a",
  // "/a/b" and "/a/b/"; the last one gives EEXIST, which counts as made.
  for (std::size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Error::FromErrno("mkdir", part, errno));
  }
  // EEXIST is also what mkdir gives for a plain file of that name, so the final path is checked to
  // be a folder.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(Error::FromErrno("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Error::FromErrno("mkdir", dir, ENOTDIR));
  return Ok();
}

}  // namespace

// The Transport owns this handler, hence the plain pointer back. runtimeDir_ is fixed here: a file
// root set later does not move it.
SSHHandler::SSHHandler(Transport* transport, std::string sshPrivateKey, std::string sshKnownHosts)
    : transport_(transport),
      sshPrivateKey_(std::move(sshPrivateKey)),
      sshKnownHosts_(std::move(sshKnownHosts)),
      runtimeDir_(file::Name(kRuntimeDir) + "/") {}

// Both threads use this object, and destroying a joinable std::thread terminates the process.
SSHHandler::~SSHHandler() { Stop(); }

// The payload must stay last, since SendRequest splits it off the end. With an interval of 10 s
// and a count of 18, ssh gives up on a dead connection after about 180 s.
std::vector<std::string> SSHHandler::Args(const std::string& address, const std::string& payload) const {
  return {"-i", sshPrivateKey_,
          "-o", "UserKnownHostsFile=" + sshKnownHosts_,
          "-o", "StrictHostKeyChecking=yes",
          "-o", "ConnectionAttempts=5",
          "-o", "ConnectTimeout=5",
          "-o", "ServerAliveCountMax=18",
          "-o", "ServerAliveInterval=10",
          address, kPeerScript, payload};
}

Result<std::string> SSHHandler::SendRequest(const Context& ctx, const std::string& address,
                                            const std::string& payload) {
  // The address comes from the configuration: one that ssh would read as an
  // option must not reach it.
  if (address.empty() || address.front() == '-' ||
      address.find_first_of(" \t\r\n") != std::string::npos) {
    return Fail(fmt::format("invalid peer address \"{}\"", address));
  }
  // The script path has 58 characters and the space adds one, so the largest payload is 131071 -
  // 59 = 131012 bytes; one byte more is refused.
  std::size_t command = std::string_view(kPeerScript).size() + 1 + payload.size();
  if (command > kMaxRemoteCommandBytes) {
    return Fail(fmt::format("event of {} bytes is over the argument limit of {} bytes", payload.size(),
                            kMaxRemoteCommandBytes - std::string_view(kPeerScript).size() - 1));
  }
  // A peer found silent stays so while its beat stays the same: the send
  // would only wait again.
  {
    std::optional<std::string> kept;
    {
      std::lock_guard l(silentLock_);
      if (auto it = silent_.find(address); it != silent_.end()) kept = it->second;
    }
    if (kept) {
      // Read without silentLock_, as this is a whole ssh run and would block sends to other peers.
      // An unreadable beat does not prove silence, so the entry goes and the send is tried.
      auto now = readBeat(ctx, address);
      if (now && *now == *kept) return Fail(SilentError(address));
      std::lock_guard l(silentLock_);
      silent_.erase(address);
    }
  }
  std::vector<std::string> texts = Args(address, payload);
  std::vector<exec::Arg> args(texts.begin(), texts.end() - 1);
  args.emplace_back(exec::LogTruncate{texts.back()});
  // The connection's keep-alives find a lost peer, but not a peer whose
  // service stopped: the script there waits for it for ever. The peer's
  // beat is watched meanwhile.
  auto [sendCtx, cancel] = WithCancel(ctx);
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::optional<Error> silent;
  // silent and finished are captured by reference, so the thread must be joined before this method
  // returns. It writes silent without a lock; the join makes the later read valid.
  std::thread watcher([&, c = sendCtx, end = cancel] {
    silent = watchPeer(c, address, [&] { return finished; }, cv, mu);
    if (silent) end();
  });
  auto r = exec::RunOptions(
      sendCtx, {.Setup = [](exec::Command& c) { c.separateStderr = true; }, .UseContext = true}, kSSH, std::move(args));
  {
    // Setting the flag under the lock keeps the watcher from testing it, missing the notify and
    // sleeping a full interval more.
    std::lock_guard l(mu);
    finished = true;
  }
  cv.notify_all();
  watcher.join();
  cancel();
  // Comes before the result of ssh, which was cancelled and would report that instead of the
  // cause. watchPeer has already logged it.
  if (silent) return Fail(*silent);
  if (r.ok()) return std::move(r.output);
  logError(ctx, r.output, r.errOutput, r.status.error());
  return Fail(r.status.error());
}

std::optional<std::string> SSHHandler::readBeat(const Context& ctx, const std::string& address) const {
  auto [c, cancel] = WithTimeout(ctx, kBeatReadTimeout);
  // BatchMode keeps ssh from prompting, and the separate stderr keeps its warnings out of the text
  // that is compared.
  auto r = exec::RunOptions(c, {.Setup = [](exec::Command& cmd) { cmd.separateStderr = true; },
                                .UseContext = true, .DebugOnSuccess = true, .WarnOnFailure = true},
                            kSSH,
                            {"-i", sshPrivateKey_, "-o", "UserKnownHostsFile=" + sshKnownHosts_, "-o",
                             "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", address,
                             "cat", std::string(kRuntimeDir) + kBeatFile});
  cancel();
  // A beat is one short line; anything else is no beat.
  if (!r.ok() || r.output.empty() || r.output.size() > kMaxBeatBytes) return std::nullopt;
  return r.output;
}

std::optional<Error> SSHHandler::watchPeer(const Context& ctx, const std::string& address,
                                           const std::function<bool()>& done, std::condition_variable& cv,
                                           std::mutex& mu) {
  std::optional<std::string> last;
  // With the default timings and instant reads, the first beat is read at 20 s and starts the
  // window. At 100 s it is 80 s old, still under 90; the read at 120 s finds 100 s and ends the
  // send.
  auto changed = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock l(mu);
      if (cv.wait_for(l, watch_.every, done)) return std::nullopt;
    }
    if (ctx.Err()) return std::nullopt;
    auto v = readBeat(ctx, address);
    // A failed read is neither life nor silence: last and changed stay, so the window keeps
    // running and only a later successful read can decide.
    if (!v) continue;
    const auto now = std::chrono::steady_clock::now();
    if (!last || *v != *last) {
      last = std::move(v);
      changed = now;
      continue;
    }
    if (now - changed < watch_.silent) continue;
    {
      std::lock_guard l(silentLock_);
      silent_[address] = *last;
    }
    Error e = SilentError(address);
    logger::WithCtxOpID(ctx).Errorf("Failed to send event: {} (its beat stayed the same for {} s)", e.Text(),
                                    std::chrono::duration_cast<std::chrono::seconds>(now - changed).count());
    return e;
  }
}

void SSHHandler::logError(const Context& ctx, const std::string& output, const std::string& errOutput,
                          const Error& err) {
  auto log = logger::WithCtxOpID(ctx);
  int count;
  {
    std::lock_guard l(foldLock_);
    Clock::time_point now = now_();
    // The timestamp moves with each failure, so the window is measured from the latest one. Equal
    // errors at 0, 2 and 4 s give counts 0, 1 and 2; one at 10 s is 6 s later and is logged in
    // full again.
    if (errOutput == lastError_ && now - lastErrorTimestamp_ < kFoldWindow) {
      ++lastErrorCount_;
    } else {
      lastError_ = errOutput;
      lastErrorCount_ = 0;
    }
    lastErrorTimestamp_ = now;
    // Copied so that the logging below runs without the lock.
    count = lastErrorCount_;
  }
  if (count != 0) {
    logger::LogOutputAndError(log, pkg::logger::Level::Error, output, &err,
                              fmt::format("Failed to send event: suppressed {} error(s):", count));
    return;
  }
  Error full = err;
  if (!errOutput.empty()) full = Error::WithCause(fmt::format("{}\n--- stderr ---\n{}", err.Text(), errOutput), err);
  logger::LogOutputAndError(log, pkg::logger::Level::Error, output, &full, "Failed to send event:");
}

void SSHHandler::Start(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  std::lock_guard l(runLock_);
  if (receiver_.joinable()) return;
  if (auto s = InstallHandler(); !s) {
    log.Errorf("Failed to start the event receiver: {}", s.error().Text());
    return;
  }
  bool idle = false;
  if (!receiverRunning.compare_exchange_strong(idle, true)) {
    log.Error("Failed to start the event receiver: another receiver is running");
    return;
  }
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) {
    log.Errorf("Failed to start the event receiver: {}", Error::FromErrno("eventfd", "", errno).Text());
    receiverRunning = false;
    return;
  }
  // Signals that came before this receiver existed are dropped.
  Drain(signalPipe[0]);
  // The receiver outlives the call that starts it, so the cancellation of ctx must not reach it.
  receiver_ = std::thread([this, c = WithoutCancel(ctx)] { loop(c); });
  beat_ = std::thread([this] { beat(); });
}

// Its own thread: the receiver is busy for as long as a request takes.
void SSHHandler::beat() {
  const std::string path = runtimeDir_ + kBeatFile;
  // Another start of the service never writes the same text.
  const std::string run = fmt::format("{}-{}", ::getpid(),
                                      std::chrono::steady_clock::now().time_since_epoch().count());
  for (std::uint64_t n = 0;; ++n) {
    if (beating_) IgnoreError(file::WriteBytes(path, fmt::format("{} {}\n", run, n), 0644));
    struct pollfd fd = {stopFd_, POLLIN, 0};
    // The timeout is the pause between beats, and a readable stopFd_ cuts it short. EINTR only
    // makes the next beat come early.
    int r = ::poll(&fd, 1, static_cast<int>(watch_.beat.count()));
    if (r > 0 || (r < 0 && errno != EINTR)) return;
  }
}

void SSHHandler::Stop() {
  std::lock_guard l(runLock_);
  if (!receiver_.joinable()) return;
  // Nobody reads the eventfd, so it stays readable and this one write ends both threads.
  std::uint64_t one = 1;
  ssize_t r = ::write(stopFd_, &one, sizeof one);
  (void)r;
  receiver_.join();
  if (beat_.joinable()) beat_.join();
  ::close(stopFd_);
  stopFd_ = -1;
  // Given back only after both threads are gone, so the next receiver has the pipe to itself.
  receiverRunning = false;
}

void SSHHandler::loop(Context ctx) {
  for (;;) {
    struct pollfd fds[2] = {{stopFd_, POLLIN, 0}, {signalPipe[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      logger::WithCtxOpID(ctx).Errorf("Failed to receive event: {}", Error::FromErrno("poll", "", errno).Text());
      return;
    }
    // Looked at first: when a stop and a signal are both pending, the stop wins.
    if (fds[0].revents != 0) return;
    if (fds[1].revents & POLLIN) {
      // Drained before the request is handled, so a signal that arrives meanwhile leaves a byte
      // and wakes the loop again. Draining afterwards would lose it.
      Drain(signalPipe[0]);
      receive(ctx);
    }
  }
}

void SSHHandler::receive(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string request = runtimeDir_ + kRequestFile;
  const std::string response = runtimeDir_ + kResponseFile;
  auto text = ReadRequest(request);
  if (!text) {
    log.Errorf("Failed to receive event: read request failed: {}", text.error().Text());
    return;
  }
  // Consumed: a later signal without a new request answers nothing.
  IgnoreError(file::Remove(request));
  std::string answer = transport_->Receive(ctx, *text);
  // The script holds its lock from request to answer, so a new request
  // means the one answered here has given up: its answer must not reach
  // the new one.
  if (::access(request.c_str(), F_OK) == 0) {
    log.Warn("Failed to receive event: the request was replaced while it was handled, its answer is dropped");
    return;
  }
  if (auto s = file::WriteBytes(response, answer, 0600); !s) {
    log.Errorf("Failed to receive event: write response failed: {}", s.error().Text());
    // The peer script waits for this file to appear, so an empty one is tried when the answer
    // cannot be written.
    if (auto e = file::WriteBytes(response, "", 0600); !e) {
      log.Errorf("Failed to receive event: write empty response failed: {}", e.error().Text());
    }
  }
}

Result<std::shared_ptr<Transport>> NewSSH(const Context& ctx, const std::string& sshPrivateKey,
                                          const std::string& sshKnownHosts, EventProcessor* processor) {
  std::string dir = file::Name(kRuntimeDir);
  if (auto s = MakeDirs(dir); !s) {
    logger::WithCtxOpID(ctx).Errorf("Failed to create runtime directory {}: {}", dir, s.error().Text());
    return Fail(s.error());
  }
  auto t = std::make_shared<Transport>();
  t->eventProcessor = processor;
  t->Handler = std::make_shared<SSHHandler>(t.get(), sshPrivateKey, sshKnownHosts);
  return t;
}

}  // namespace zelc::zor::upgrade::transport
