/*
 * Serves the control socket: one I/O thread accepts, reads and writes, and a small pool of workers
 * runs the commands. Input is split into lines that queue on their session; a session with a line
 * to run goes to the ready queue, a worker appends the answer to the session's output and wakes
 * the I/O thread to send it. One mutex guards the sessions, the queue and the engine pointer, and
 * is not held while a command runs. NewListener binds the socket and starts the I/O thread; Stop
 * ends all threads before the descriptors are closed.
 */
#include "server/workflow/controller/socket/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "server/workflow/controller/socket/socket_impl.h"

namespace zelc::workflow::controller::socket {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so call it directly after the failed call, before a close or unlink can change it.
zelc::Error Errno(std::string_view op, const std::string& path) {
  return zelc::Error::FromErrno(op, path, errno);
}

// Creates each prefix in turn: "/a/b" tries "/a", then "/a/b", and the empty prefix before the
// first slash is skipped. EEXIST is accepted for anything of that name, even a plain file, so the
// stat at the end checks that the result is a directory.
Status MkdirAll(const std::string& dir) {
  if (dir.empty()) return Ok();
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    std::string p = dir.substr(0, next);
    pos = next + 1;
    if (p.empty()) continue;
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Errno("mkdir", p));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(Errno("mkdir", dir));
  if (!S_ISDIR(st.st_mode)) return Fail(zelc::Error::FromErrno("mkdir", dir, ENOTDIR));
  return Ok();
}

}  // namespace

struct Listener::Impl {
  // Shared by the session map, the ready queue and the worker running its line, so it can outlive
  // its removal from the map. The descriptor is used by the I/O thread alone; the other fields are
  // changed under mu.
  struct Session {
    int fd = -1;
    std::string in;                  // bytes after the last line feed
    std::deque<std::string> lines;   // taken, not yet run
    std::string out;                 // answers not yet written
    bool busy = false;               // a worker runs one of its lines
    bool closing = false;            // input ended: close once drained
    bool dead = false;               // close now, answer nothing more
    Clock::time_point lastInput, lastOutput;
  };

  std::string path;
  // Device and inode of the socket file as bound, by which Stop recognises its own file.
  dev_t boundDev = 0;
  ino_t boundIno = 0;
  Limits limits;
  int listenFd = -1;
  int wakeFd = -1;

  mutable std::mutex mu;
  std::condition_variable work;
  std::map<int, std::shared_ptr<Session>> sessions;
  std::deque<std::shared_ptr<Session>> ready;  // sessions with a line to run
  std::shared_ptr<engine::Engine> engine;
  bool stopping = false;
  bool stopped = false;
  std::thread io;
  std::vector<std::thread> workers;

  // Makes the poll in Loop return. The eventfd adds writes up, so several wakes before the next
  // poll cost one pass. Callers do this after a change that Loop must see, such as new output or
  // stopping.
  void Wake() {
    uint64_t one = 1;
    ssize_t n = ::write(wakeFd, &one, sizeof one);
    (void)n;
  }

  // Admits root and the user this process runs as, by the credentials the kernel recorded for the
  // peer. If they can't be read, the peer is refused.
  bool Allowed(int fd) const {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == 0 || cred.uid == ::geteuid();
  }

  // Takes all waiting connections until accept4 has no more; the listening socket does not block.
  void Accept(Clock::time_point now) {
    for (;;) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // EAGAIN, or a failure: nothing more now
      std::lock_guard l(mu);
      if (!Allowed(fd)) {
        ::close(fd);
        continue;
      }
      // Full: the session idle the longest makes room, so sessions left
      // open do not lock everyone out until their idle time runs out.
      if (sessions.size() >= limits.maxSessions) {
        auto oldest = sessions.end();
        for (auto it = sessions.begin(); it != sessions.end(); ++it) {
          const Session& o = *it->second;
          // A session with work queued, running or unsent is never the one to go. If all of them
          // have some, the new connection is closed instead.
          if (o.busy || !o.lines.empty() || !o.out.empty()) continue;
          if (oldest == sessions.end() || o.lastInput < oldest->second->lastInput) oldest = it;
        }
        if (oldest == sessions.end()) {
          ::close(fd);
          continue;
        }
        ::close(oldest->second->fd);
        // The current poll round may still hold this session. With -1 its Read fails harmlessly;
        // the old number could by then belong to a newly accepted connection.
        oldest->second->fd = -1;
        sessions.erase(oldest);
      }
      auto s = std::make_shared<Session>();
      s->fd = fd;
      s->lastInput = s->lastOutput = now;
      sessions[fd] = s;
    }
  }

  // Splits what was read into lines; the quit word and the end of input
  // stop reading. Called with mu held.
  void TakeLines(Session& s, bool eof) {
    size_t start = 0;
    for (;;) {
      size_t nl = s.in.find('\n', start);
      if (nl == std::string::npos) break;
      std::string line = s.in.substr(start, nl - start);
      start = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Checked after the carriage return is removed, so maxLine counts the text alone.
      if (line.size() > limits.maxLine) {
        s.dead = true;
        return;
      }
      // Lines taken before the quit word still run and are answered; whatever follows it is
      // dropped.
      if (line == "q") {
        s.closing = true;
        s.in.clear();
        return;
      }
      s.lines.push_back(std::move(line));
    }
    s.in.erase(0, start);
    // The extra byte leaves room for a carriage return whose line feed has not arrived yet.
    if (s.in.size() > limits.maxLine + 1) {
      s.dead = true;  // a line longer than allowed, still without its end
      return;
    }
    // A last line without a line feed still counts as a command.
    if (eof) {
      if (!s.in.empty()) {
        std::string line = std::move(s.in);
        s.in.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line != "q") s.lines.push_back(std::move(line));
      }
      s.closing = true;
    }
  }

  // Called with mu held. The workers start with the first line to run: a
  // service no peer talks to has no threads for them.
  void Schedule(const std::shared_ptr<Session>& s) {
    // The busy flag keeps a session in the ready queue at most once and with one worker at a time,
    // so its answers come back in the order of its lines. Called after new input and again by the
    // worker after each answer, which moves the session on to its next line.
    if (!s->busy && !s->dead && !s->lines.empty()) {
      s->busy = true;
      ready.push_back(s);
      if (workers.empty() && !stopping) {
        for (int i = 0; i < std::max(1, limits.workers); ++i) workers.emplace_back([this] { Worker(); });
      }
      work.notify_one();
    }
  }

  void Read(const std::shared_ptr<Session>& s, Clock::time_point now) {
    char buf[65536];
    for (;;) {
      {
        std::lock_guard l(mu);
        // Looked at before every read, so a sender that is faster than the workers is left waiting
        // in the kernel's buffer. The queue can still pass the limit by the lines of one read.
        if (s->dead || s->closing || s->lines.size() >= limits.maxQueuedLines) return;
      }
      ssize_t n = ::read(s->fd, buf, sizeof buf);
      std::lock_guard l(mu);
      if (n > 0) {
        s->lastInput = now;
        s->in.append(buf, static_cast<size_t>(n));
        TakeLines(*s, false);
        Schedule(s);
        continue;
      }
      if (n == 0) {
        TakeLines(*s, true);
        Schedule(s);
      } else if (errno != EAGAIN && errno != EINTR) {
        s->dead = true;
      }
      return;
    }
  }

  // Sends until the output is empty or the socket is full; the rest waits for the next POLLOUT.
  // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
  // process.
  void Write(Session& s, Clock::time_point now) {
    std::lock_guard l(mu);
    while (!s.out.empty() && !s.dead) {
      ssize_t n = ::send(s.fd, s.out.data(), s.out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        s.out.erase(0, static_cast<size_t>(n));
        s.lastOutput = now;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      s.dead = true;
    }
  }

  // Takes one line per turn and puts the session back at the end of the queue, so a session with
  // many lines can't hold a worker while others wait.
  void Worker() {
    for (;;) {
      std::shared_ptr<Session> s;
      std::string line;
      std::shared_ptr<engine::Engine> e;
      {
        std::unique_lock l(mu);
        work.wait(l, [&] { return stopping || !ready.empty(); });
        if (stopping) return;
        s = ready.front();
        ready.pop_front();
        if (s->dead || s->lines.empty()) {
          s->busy = false;
          continue;
        }
        line = std::move(s->lines.front());
        s->lines.pop_front();
        // A copy of the pointer, taken under mu: the command keeps its engine alive even if
        // SetEngine replaces it meanwhile.
        e = engine;
      }
      std::vector<std::string> answer = RunCommand(e, line);
      {
        std::lock_guard l(mu);
        s->busy = false;
        // Answers quote what was sent: its control bytes go back escaped,
        // never raw to the sender's terminal.
        for (const auto& a : answer) {
          // Goes by unsigned char, since as signed values bytes from 0x80 up would compare below
          // 0x20 and UTF-8 text would be escaped. Byte 0x1b becomes \x1b: 0x1b >> 4 is 1, and 0x1b
          // & 15 is 11, the digit b.
          for (unsigned char c : a) {
            if (c < 0x20 || c == 0x7f) {
              static constexpr char kHex[] = "0123456789abcdef";
              s->out += "\\x";
              s->out += kHex[c >> 4];
              s->out += kHex[c & 15];
            } else {
              s->out += static_cast<char>(c);
            }
          }
          s->out += '\n';
        }
        // Bounds what a peer that sends commands but does not read can make the service keep.
        if (s->out.size() > limits.maxOutput) s->dead = true;
        Schedule(s);
      }
      Wake();
    }
  }

  // Each round first drops finished sessions and builds the poll set under mu, then polls without
  // it so the workers can go on. Entries 0 and 1 are the wake and listening descriptors, so
  // polled[i - 2] belongs to fds[i].
  void Loop() {
    std::vector<struct pollfd> fds;
    std::vector<std::shared_ptr<Session>> polled;
    for (;;) {
      auto now = Clock::now();
      fds.clear();
      polled.clear();
      fds.push_back({wakeFd, POLLIN, 0});
      fds.push_back({listenFd, POLLIN, 0});
      auto next = now + std::chrono::hours(1);
      {
        std::lock_guard l(mu);
        if (stopping) break;
        for (auto it = sessions.begin(); it != sessions.end();) {
          Session& s = *it->second;
          bool drained = s.lines.empty() && !s.busy && s.out.empty();
          bool idle = !s.closing && drained && now - s.lastInput >= limits.idle;
          bool stalled = !s.out.empty() && now - s.lastOutput >= limits.writeStall;
          if (s.dead || (s.closing && drained) || idle || stalled) {
            if (!s.busy) {
              ::close(s.fd);
              s.fd = -1;
              it = sessions.erase(it);
              continue;
            }
            s.dead = true;  // its worker finishes, then it goes
          }
          short ev = 0;
          if (!s.dead && !s.closing && s.lines.size() < limits.maxQueuedLines) ev |= POLLIN;
          if (!s.out.empty() && !s.dead) ev |= POLLOUT;
          // A session with nothing to wait for is left out altogether: poll reports a hangup even
          // when no events are asked for, and would return at once again and again while a worker
          // is busy.
          if (ev != 0) {
            fds.push_back({s.fd, ev, 0});
            polled.push_back(it->second);
          }
          next = std::min(next, s.out.empty() ? s.lastInput + limits.idle : s.lastOutput + limits.writeStall);
          ++it;
        }
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
      // The cast to milliseconds rounds down, so one is added: with 0.4 ms left it gives 0, and a
      // timeout of 0 would spin until the deadline.
      int rc = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait + 1, 1, 3600000)));
      if (rc < 0 && errno != EINTR) break;
      now = Clock::now();
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        ssize_t n = ::read(wakeFd, &v, sizeof v);
        (void)n;
      }
      if (fds[1].revents & POLLIN) Accept(now);
      for (size_t i = 2; i < fds.size(); ++i) {
        auto& s = polled[i - 2];
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) Read(s, now);
        if (fds[i].revents & POLLOUT) Write(*s, now);
      }
    }
    std::lock_guard l(mu);
    for (auto& [fd, s] : sessions) ::close(fd);
    sessions.clear();
  }

  // Later calls return at once, so the destructor may follow an explicit Stop.
  void Stop() {
    {
      std::lock_guard l(mu);
      if (stopped) return;
      stopped = stopping = true;
    }
    work.notify_all();
    Wake();
    // The I/O thread goes first, because it is the one that starts workers. Once it has ended, the
    // vector no longer changes and can be walked without the lock.
    if (io.joinable()) io.join();
    // A worker finishes the command it is running before it sees stopping, so Stop can take as
    // long as that command. The wake descriptor is closed only after this, since workers still
    // write to it.
    for (auto& w : workers) {
      if (w.joinable()) w.join();
    }
    ::close(listenFd);
    // Only while the name is still this listener's: a later instance may
    // have bound its own socket there.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && st.st_dev == boundDev && st.st_ino == boundIno) ::unlink(path.c_str());
    ::close(wakeFd);
  }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() { Stop(); }

void Listener::SetEngine(std::shared_ptr<engine::Engine> e) {
  std::lock_guard l(impl_->mu);
  impl_->engine = std::move(e);
}

std::shared_ptr<engine::Engine> Listener::Engine() const {
  std::lock_guard l(impl_->mu);
  return impl_->engine;
}

void Listener::Stop() { impl_->Stop(); }

// Runs on the caller's thread, past the queue and the workers, and returns the lines without
// escaping.
std::vector<std::string> Listener::Run(const std::string& line) { return RunCommand(Engine(), line); }

// A name already at the path is removed first, since bind fails on an existing one. Each failure
// after the bind closes the socket and removes the file again.
Result<std::unique_ptr<Listener>> NewListener(const std::string& path, Limits limits) {
  ::unlink(path.c_str());
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MkdirAll(path.substr(0, slash)); !s) return Fail(s.error());
  }
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // The path must fit with its ending zero byte, so a length equal to the array's size is already
  // too long.
  if (path.size() >= sizeof addr.sun_path) {
    return Fail(zelc::Error::FromErrno("listen unix", path, ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errno("socket", path));
  // 0600 before listen: nobody else can connect in between.
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    // The error is built before close, which may change errno.
    auto e = Errno("listen unix", path);
    ::close(fd);
    return Fail(e);
  }
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    auto e = Errno("listen unix", path);
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(e);
  }
  auto impl = std::make_unique<Listener::Impl>();
  impl->path = path;
  if (struct stat st {}; ::lstat(path.c_str(), &st) == 0) {
    impl->boundDev = st.st_dev;
    impl->boundIno = st.st_ino;
  }
  impl->limits = limits;
  impl->listenFd = fd;
  impl->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wakeFd < 0) {
    auto e = Errno("eventfd", path);
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(e);
  }
  // The thread takes the plain pointer because the unique_ptr is moved into the Listener next; the
  // object itself stays where it is. The destructor joins the thread before the object goes.
  Listener::Impl* raw = impl.get();
  impl->io = std::thread([raw] { raw->Loop(); });
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

}  // namespace zelc::workflow::controller::socket
