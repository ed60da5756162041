// The server's event loop. One epoll set holds every connection, armed
// one-shot, so exactly one pool thread owns a connection at a time: it
// reads, parses and, once a request is whole, runs the handler and writes
// the answer itself, then re-arms the connection. While a handler runs, the
// connection is armed for hang-up only, so a client that goes away cancels
// the request's context. A timer thread closes connections whose time
// limit passed; the pool grows while handlers hold its threads, up to
// Limits::maxThreads.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "http/http.h"
#include "http/request_parser.h"

namespace zelc::http {

namespace {

using namespace std::chrono_literals;
using internal::RequestParser;

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kFlushAt = 64 * 1024;  // buffered answer bytes sent without waiting for the end
constexpr std::uint64_t kWatchBit = 1;       // epoll data: connection id << 1 | watch
constexpr std::size_t kThreadStack = 8u << 20;
constexpr std::size_t kReservedFds = 64;
constexpr auto kWatchAfter = std::chrono::milliseconds(50);  // a handler this old is watched for hang-up  // descriptors left to the rest of the process

std::int64_t Ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string HttpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now == last) return text;
  last = now;
  char date[64];
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  text = date;
  return text;
}

bool ValidFieldName(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  return true;
}
bool ValidFieldValue(const std::string& s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Writes every byte of the vectors to a non-blocking socket, waiting at most
// timeout for each bit of progress.
Status WriteAll(int fd, struct iovec* iov, int n, std::chrono::milliseconds timeout) {
  while (n > 0) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<std::size_t>(n);
    ssize_t w = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Error::FromErrno("write", "connection", errno));
      pollfd p{fd, POLLOUT, 0};
      int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0) return Fail("write: client did not read the answer in time");
      if (rc < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return Fail("write: connection closed");
      continue;
    }
    std::size_t done = static_cast<std::size_t>(w);
    while (n > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --n;
    }
    if (n > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
  return Ok();
}

Status WriteString(int fd, std::string_view s, std::chrono::milliseconds timeout) {
  iovec v{const_cast<char*>(s.data()), s.size()};
  return WriteAll(fd, &v, 1, timeout);
}

}  // namespace

struct Conn {
  enum Phase { kIdle, kReading, kHandling };
  std::uint64_t id = 0;
  int fd = -1;
  std::atomic<std::int64_t> deadline{0};  // steady ns; 0: none
  std::atomic<int> phase{kIdle};
  std::atomic<bool> closing{false};
  // Owned by the thread that holds the connection.
  std::unique_ptr<RequestParser> parser;
  std::string pending;  // bytes of the next request
  Clock::time_point requestStart;
  std::uint64_t served = 0;
  // Shared with a hang-up event while a handler runs.
  std::mutex mu;
  CancelFunc cancel;
  bool peerGone = false;
  bool watched = false;             // armed for hang-up while its handler runs
  Clock::time_point handlingSince;  // when its handler started
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Handler handler;
  Limits limits;
  std::function<void(const std::string&)> errorLog;

  int epfd = -1;
  int stopFd = -1;  // eventfd: ends the accept loops
  int poolStopFd = -1;  // eventfd: ends the pool

  mutable std::mutex mu;
  std::condition_variable cv;  // connections gone, threads gone
  std::unordered_map<std::uint64_t, std::shared_ptr<Conn>> conns;
  std::uint64_t nextId = 1;
  bool started = false;
  std::atomic<bool> shuttingDown{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> keepAlive{true};
  int threads = 0;  // pool threads alive
  std::atomic<int> idle{0};  // pool threads waiting for events
  int peakThreads = 0;
  bool timerAlive = false;
  std::size_t refused = 0;
  std::size_t timedOut = 0;
  std::size_t maxConns = 0;  // the cap, within the descriptor limit
  std::condition_variable timerCv;
  std::atomic<std::int64_t> lastLogNs{0};

  void Log(const std::string& text) {
    if (errorLog) {
      errorLog(text);
    } else {
      std::fprintf(stderr, "%s\n", text.c_str());
    }
  }
  // At most one entry a second for what repeats under load.
  void LogThrottled(const std::string& text) {
    std::int64_t now = Ns(Clock::now());
    std::int64_t last = lastLogNs.load();
    if (now - last < 1'000'000'000 || !lastLogNs.compare_exchange_strong(last, now)) return;
    Log(text);
  }

  bool Start();
  bool SpawnThread(void (*body)(std::shared_ptr<Impl>));
  static void PoolMain(std::shared_ptr<Impl> self);
  static void TimerMain(std::shared_ptr<Impl> self);
  void OnEvent(std::uint64_t data, std::uint32_t events);
  void Serve(const std::shared_ptr<Conn>& c);
  // True when the caller goes on with bytes already here; false when the
  // connection was closed or handed back to the event set.
  bool ServeRequest(const std::shared_ptr<Conn>& c);
  void Arm(const std::shared_ptr<Conn>& c, bool watchOnly);
  void Close(const std::shared_ptr<Conn>& c);
  void Refuse(const std::shared_ptr<Conn>& c, int status, const std::string& text);
  void Accept(int lfd);
  std::shared_ptr<Conn> Find(std::uint64_t id) {
    std::lock_guard l(mu);
    auto it = conns.find(id);
    return it == conns.end() ? nullptr : it->second;
  }
  void SetDeadline(Conn& c, Clock::duration d) { c.deadline = Ns(Clock::now() + d); }
  void EnsureSpare();
};

namespace {

// The answer of one request, sent as it is written: buffered up to
// kFlushAt, then with the declared length, chunked, or (HTTP/1.0) up to the
// close of the connection.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Conn& c, const Request& r, bool http10, const Limits& limits, bool keepAlive,
             const std::atomic<bool>& serverKeepAlive)
      : c_(c), head_(r.method == "HEAD"), http10_(http10), limits_(limits), keepAlive_(keepAlive),
        serverKeepAlive_(serverKeepAlive) {}

  Header& GetHeader() override { return header_; }
  void WriteHeader(int status) override {
    if (wroteHeader_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    wroteHeader_ = true;
    noBody_ = head_ || status == 204 || status == 304 || status < 200;
  }
  void Write(std::string_view d) override {
    WriteHeader(200);
    if (!err_ || d.empty()) return;
    if (noBody_) {
      if (head_) headBytes_ += d.size();
      return;
    }
    buf_.append(d);
    if (buf_.size() >= kFlushAt) Send(false);
  }
  Status Flush() override {
    WriteHeader(200);
    Send(false);
    return err_;
  }
  // After the handler: the rest, and the end of a chunked body.
  void Finish() {
    WriteHeader(200);
    Send(true);
  }
  // Forget what a failed handler left, when nothing was sent yet.
  bool Reset() {
    if (headerSent_) return false;
    header_ = Header();
    buf_.clear();
    wroteHeader_ = false;
    headBytes_ = 0;
    return true;
  }
  bool KeepAlive() const { return keepAlive_ && err_; }
  bool Failed() const { return !err_; }

 private:
  void Send(bool final) {
    if (!err_) return;
    std::string head;
    if (!headerSent_) head = Head(final);
    std::string_view body = buf_;
    if (framing_ == kLength && declared_) {  // never more than declared
      std::uint64_t room = declaredLength_ - sent_;
      if (body.size() > room) {
        body = body.substr(0, static_cast<std::size_t>(room));
        keepAlive_ = false;
      }
      if (final && sent_ + body.size() < declaredLength_) keepAlive_ = false;
    }
    char sizeLine[32];
    iovec iov[4];
    int n = 0;
    if (!head.empty()) iov[n++] = {head.data(), head.size()};
    bool chunk = framing_ == kChunked && !body.empty();
    if (chunk) {
      int len = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", body.size());
      iov[n++] = {sizeLine, static_cast<std::size_t>(len)};
    }
    if (!body.empty()) iov[n++] = {const_cast<char*>(body.data()), body.size()};
    std::string tail;
    if (chunk) tail = "\r\n";
    if (final && framing_ == kChunked) tail += "0\r\n\r\n";
    if (!tail.empty()) iov[n++] = {tail.data(), tail.size()};
    sent_ += body.size();
    if (n > 0) err_ = WriteAll(c_.fd, iov, n, limits_.writeTimeout);
    buf_.clear();
    if (!err_) {
      keepAlive_ = false;
      std::lock_guard l(c_.mu);  // the client is gone: so is the request
      if (c_.cancel) c_.cancel();
    }
  }

  std::string Head(bool final) {
    headerSent_ = true;
    if (!serverKeepAlive_) keepAlive_ = false;  // shutting down
    if (header_.Get("Connection").find("close") != std::string::npos) keepAlive_ = false;
    std::string cl = header_.Get("Content-Length");
    std::uint64_t n = 0;
    bool valid = !cl.empty() && cl.size() <= 19 && std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (valid) n = std::stoull(cl);
    if (noBody_) {
      framing_ = kNone;
      if (status_ == 204 || status_ < 200 || (status_ == 304 && !valid)) cl.clear();
      if (head_ && !valid && final && headBytes_ > 0) cl = std::to_string(headBytes_);
      if (head_ && !valid && !final) cl.clear();
    } else if (valid) {
      framing_ = kLength;
      declared_ = true;
      declaredLength_ = n;
    } else if (final) {
      framing_ = kLength;
      declared_ = true;
      declaredLength_ = buf_.size();
      cl = std::to_string(buf_.size());
    } else if (!http10_) {
      framing_ = kChunked;
      cl.clear();
    } else {
      framing_ = kClose;
      keepAlive_ = false;
      cl.clear();
    }
    if (!valid) header_.Del("Content-Length");
    header_.Del("Transfer-Encoding");
    header_.Del("Connection");
    std::string out = http10_ ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(status_);
    out += ' ';
    out += StatusText(status_);
    out += "\r\n";
    bool hasType = false, hasDate = false;
    for (const auto& [k, v] : header_.All()) {
      if (!ValidFieldName(k) || !ValidFieldValue(v)) continue;  // no answer splitting
      if (::strcasecmp(k.c_str(), "Content-Length") == 0) continue;
      if (::strcasecmp(k.c_str(), "Content-Type") == 0) hasType = true;
      if (::strcasecmp(k.c_str(), "Date") == 0) hasDate = true;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    if (!hasType && !noBody_ && !buf_.empty()) out += "Content-Type: text/plain; charset=utf-8\r\n";
    if (!hasDate) out += "Date: " + HttpDate() + "\r\n";
    if (!cl.empty()) out += "Content-Length: " + cl + "\r\n";
    if (framing_ == kChunked) out += "Transfer-Encoding: chunked\r\n";
    if (!keepAlive_) {
      out += "Connection: close\r\n";
    } else if (http10_) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    return out;
  }

  enum Framing { kNone, kLength, kChunked, kClose };
  Conn& c_;
  const bool head_;
  const bool http10_;
  const Limits& limits_;
  bool keepAlive_;
  const std::atomic<bool>& serverKeepAlive_;
  Header header_;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool noBody_ = false;
  bool headerSent_ = false;
  bool declared_ = false;
  std::uint64_t declaredLength_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t headBytes_ = 0;
  Framing framing_ = kNone;
  std::string buf_;
  Status err_;
};

}  // namespace

bool Server::Impl::SpawnThread(void (*body)(std::shared_ptr<Impl>)) {
  // pthread directly: a fixed stack size, and a failure is an error code
  // rather than an exception.
  auto* arg = new std::pair<std::shared_ptr<Impl>, void (*)(std::shared_ptr<Impl>)>(shared_from_this(), body);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::pair<std::shared_ptr<Impl>, void (*)(std::shared_ptr<Impl>)>> a(
            static_cast<std::pair<std::shared_ptr<Impl>, void (*)(std::shared_ptr<Impl>)>*>(p));
        a->second(std::move(a->first));
        return nullptr;
      },
      arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    LogThrottled(std::string("http: cannot start a thread: ") + std::strerror(rc));
    return false;
  }
  return true;
}

bool Server::Impl::Start() {
  std::unique_lock l(mu);
  if (started) return epfd >= 0;
  started = true;
  // Connections never take the descriptors the rest of the process needs.
  maxConns = limits.maxConnections;
  if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    std::size_t room = rl.rlim_cur > kReservedFds + 16 ? static_cast<std::size_t>(rl.rlim_cur) - kReservedFds : 16;
    maxConns = std::min(maxConns, room);
  }
  epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered: wakes every thread when stopping
  ev.data.u64 = 0;
  ::epoll_ctl(epfd, EPOLL_CTL_ADD, poolStopFd, &ev);
  // One thread per core to start with: quick handlers need no more. The
  // timer thread adds spares while handlers run long.
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  int want = std::max(1, std::min(std::max({limits.spareThreads, cores, 2}), limits.maxThreads));
  threads = 0;
  l.unlock();
  for (int i = 0; i < want; ++i) {
    {
      std::lock_guard g(mu);
      ++threads;
      peakThreads = std::max(peakThreads, threads);
    }
    if (!SpawnThread(&Impl::PoolMain)) {
      std::lock_guard g(mu);
      --threads;
    }
  }
  {
    std::lock_guard g(mu);
    timerAlive = true;
  }
  if (!SpawnThread(&Impl::TimerMain)) {
    std::lock_guard g(mu);
    timerAlive = false;
  }
  std::lock_guard g(mu);
  return threads > 0;
}

void Server::Impl::EnsureSpare() {
  if (idle.load(std::memory_order_relaxed) >= limits.spareThreads) return;  // the common case, without a lock
  {
    std::lock_guard l(mu);
    if (idle >= limits.spareThreads || threads >= limits.maxThreads || stopping) return;
    ++threads;
    peakThreads = std::max(peakThreads, threads);
  }
  if (!SpawnThread(&Impl::PoolMain)) {
    std::lock_guard l(mu);
    --threads;
    cv.notify_all();
  }
}

void Server::Impl::PoolMain(std::shared_ptr<Impl> self) {
  for (;;) {
    {
      std::lock_guard l(self->mu);
      if (self->stopping) {
        --self->threads;
        self->cv.notify_all();
        return;
      }
    }
    ++self->idle;
    epoll_event ev{};
    int n = ::epoll_wait(self->epfd, &ev, 1, 10'000);
    int err = errno;
    --self->idle;
    if (n == 0) {
      // Threads a burst made leave after a quiet while.
      std::lock_guard l(self->mu);
      if (self->idle >= self->limits.spareThreads) {
        --self->threads;
        self->cv.notify_all();
        return;
      }
    }
    if (n < 0 && err != EINTR) {
      self->LogThrottled(std::string("http: epoll_wait: ") + std::strerror(err));
      std::this_thread::sleep_for(10ms);
      continue;
    }
    if (n != 1 || ev.data.u64 == 0) continue;  // the stop event, or interrupted
    self->OnEvent(ev.data.u64, ev.events);
  }
}

void Server::Impl::TimerMain(std::shared_ptr<Impl> self) {
  const auto& L = self->limits;
  auto shortest = std::min({L.headerTimeout, L.bodyTimeout, L.requestTimeout, L.idleTimeout});
  std::unique_lock l(self->mu);
  while (!self->stopping) {
    std::int64_t now = Ns(Clock::now());
    std::int64_t next = now + std::chrono::duration_cast<std::chrono::nanoseconds>(shortest).count();
    bool slow = false;
    for (auto& [id, c] : self->conns) {
      if (c->phase == Conn::kHandling) {
        std::lock_guard cl(c->mu);
        if (c->phase == Conn::kHandling && Clock::now() - c->handlingSince >= kWatchAfter) {
          slow = true;
          if (!c->watched) {
            c->watched = true;
            self->Arm(c, true);
          }
        }
        continue;
      }
      std::int64_t d = c->deadline.load();
      if (d == 0 || c->closing) continue;
      if (d <= now) {
        // The owning thread sees the hang-up and closes it.
        c->closing = true;
        ++self->timedOut;
        ::shutdown(c->fd, SHUT_RDWR);
      } else {
        next = std::min(next, d);
      }
    }
    // While connections are open, look at running handlers often enough to
    // watch the slow ones for hang-up.
    if (slow) {
      l.unlock();
      for (int i = 0; i < self->limits.spareThreads; ++i) self->EnsureSpare();
      l.lock();
    }
    if (!self->conns.empty()) {
      next = std::min(next, now + std::chrono::duration_cast<std::chrono::nanoseconds>(kWatchAfter).count());
    }
    auto wake = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(next)));
    self->timerCv.wait_until(l, wake + 1ms);
  }
  self->timerAlive = false;
  self->cv.notify_all();
}

void Server::Impl::Arm(const std::shared_ptr<Conn>& c, bool watchOnly) {
  epoll_event ev{};
  ev.events = (watchOnly ? 0u : static_cast<std::uint32_t>(EPOLLIN)) | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = (c->id << 1) | (watchOnly ? kWatchBit : 0);
  if (::epoll_ctl(epfd, EPOLL_CTL_MOD, c->fd, &ev) != 0) {
    LogThrottled(std::string("http: epoll_ctl: ") + std::strerror(errno));
    if (!watchOnly) Close(c);
  }
}

void Server::Impl::Close(const std::shared_ptr<Conn>& c) {
  std::lock_guard l(mu);
  if (c->fd >= 0) {
    ::close(c->fd);  // also leaves the epoll set
    c->fd = -1;
  }
  conns.erase(c->id);
  cv.notify_all();
}

void Server::Impl::Refuse(const std::shared_ptr<Conn>& c, int status, const std::string& text) {
  std::string body = text + "\n";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  IgnoreError(WriteString(c->fd, out, limits.writeTimeout));
  // Unread request bytes must not turn the close into a reset that loses
  // the answer.
  ::shutdown(c->fd, SHUT_WR);
  Close(c);
}

void Server::Impl::OnEvent(std::uint64_t data, std::uint32_t events) {
  auto c = Find(data >> 1);
  if (!c) return;
  if (data & kWatchBit) {  // the client hung up while its handler runs
    std::lock_guard l(c->mu);
    c->peerGone = true;
    if (c->cancel) c->cancel();
    return;
  }
  (void)events;
  Serve(c);
}

// Reads and serves requests until the connection has nothing more to give.
void Server::Impl::Serve(const std::shared_ptr<Conn>& c) {
  char buf[kReadChunk];
  for (;;) {
    std::string_view in;
    std::string carried;
    if (!c->pending.empty()) {
      carried.swap(c->pending);
      in = carried;
    } else {
      ssize_t n = ::read(c->fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (c->closing) return Close(c);
        return Arm(c, false);
      }
      if (n <= 0) return Close(c);  // the client closed, or a time limit shut it
      if (c->closing) return Close(c);
      in = std::string_view(buf, static_cast<std::size_t>(n));
    }
    if (shuttingDown && c->phase == Conn::kIdle) return Close(c);
    if (!c->parser) c->parser = std::make_unique<RequestParser>(limits);
    auto& p = *c->parser;
    if (c->phase == Conn::kIdle) {
      c->phase = Conn::kReading;
      c->requestStart = Clock::now();
      // The first request's limit runs from the accept.
      if (c->served > 0) SetDeadline(*c, limits.headerTimeout);
    }
    bool headBefore = p.HeadDone();
    std::size_t used = p.Feed(in);
    if (p.Failed()) return Refuse(c, p.ErrorStatus(), p.ErrorText());
    if (!headBefore && p.HeadDone() && p.ExpectContinue() && !p.Done()) {
      if (!WriteString(c->fd, "HTTP/1.1 100 Continue\r\n\r\n", limits.writeTimeout)) return Close(c);
    }
    if (p.Done()) {
      if (used < in.size()) c->pending.assign(in.substr(used));
      if (!ServeRequest(c)) return;
      continue;
    }
    if (p.HeadDone()) {
      // Progress on the body: another wait, within the whole request's.
      auto end = c->requestStart + limits.requestTimeout;
      auto next = Clock::now() + limits.bodyTimeout;
      c->deadline = Ns(std::min(end, next));
    }
  }
}

bool Server::Impl::ServeRequest(const std::shared_ptr<Conn>& c) {
  auto parser = std::move(c->parser);
  Request& r = parser->request();
  c->phase = Conn::kHandling;
  c->deadline = 0;
  auto [ctx, cancel] = WithCancel(Context::Background());
  r.ctx = ctx;
  {
    std::lock_guard l(c->mu);
    c->cancel = cancel;
    c->peerGone = false;
    c->watched = false;
    c->handlingSince = Clock::now();
  }
  // Most handlers answer at once; the timer thread arms a hang-up watch
  // for the few that take longer, and adds threads while they run, so a
  // quick request costs no extra epoll_ctl and no thread.
  ConnWriter w(*c, r, parser->Http10(), limits, parser->KeepAlive() && keepAlive && !shuttingDown,
               keepAlive);
  try {
    handler(w, r);
  } catch (const std::exception& e) {
    // A handler that throws ends its own request, never the process (the
    // service's panic handler wraps its routes before this).
    LogThrottled(std::string("http: handler failed: ") + e.what());
    if (w.Reset()) WriteError(w, "Internal Server Error", 500);
  } catch (...) {
    LogThrottled("http: handler failed");
    if (w.Reset()) WriteError(w, "Internal Server Error", 500);
  }
  w.Finish();
  bool gone;
  {
    std::lock_guard l(c->mu);
    gone = c->peerGone || w.Failed();
    c->cancel = nullptr;
    c->phase = Conn::kReading;  // no more watch: the timer leaves it alone
  }
  cancel();
  ++c->served;
  if (gone || !w.KeepAlive() || !keepAlive || shuttingDown) {
    if (!w.Failed()) ::shutdown(c->fd, SHUT_WR);
    Close(c);
    return false;
  }
  c->phase = Conn::kIdle;
  SetDeadline(*c, limits.idleTimeout);
  // Go on reading on this thread: a busy client's next request is often
  // there already, and taking it here spares a hand-over to another thread.
  // (Nothing there: the read says so and the connection is re-armed.)
  return true;
}

void Server::Impl::Accept(int lfd) {
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      throw errno;  // handled by the caller's loop
    }
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    bool full;
    {
      std::lock_guard l(mu);
      full = conns.size() >= maxConns;
      if (full) {
        ++refused;
      } else {
        c->id = nextId++;
        conns.emplace(c->id, c);
      }
    }
    if (full) {
      LogThrottled("http: " + std::to_string(maxConns) + " connections open; refusing new ones");
      static const char kBusy[] =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Connection: close\r\nContent-Length: 21\r\n\r\ntoo many connections\n";
      [[maybe_unused]] ssize_t n = ::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      continue;
    }
    SetDeadline(*c, limits.headerTimeout);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = c->id << 1;
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      LogThrottled(std::string("http: epoll_ctl: ") + std::strerror(errno));
      Close(c);
    }
  }
}

Server::Server(Handler h, Limits limits) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(h);
  impl_->limits = limits;
  impl_->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl_->poolStopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::~Server() {
  auto& I = *impl_;
  // Nothing may outlive the handler: close what is left and wait.
  if (!I.shuttingDown) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 0s);
    IgnoreError(Shutdown(ctx));
    cancel();
  }
  std::unique_lock l(I.mu);
  I.stopping = true;
  if (I.poolStopFd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(I.poolStopFd, &one, sizeof one);
  }
  I.timerCv.notify_all();
  for (auto& [id, c] : I.conns) ::shutdown(c->fd, SHUT_RDWR);
  I.cv.wait(l, [&] { return I.conns.empty() && I.threads == 0 && !I.timerAlive; });
  if (I.epfd >= 0) ::close(I.epfd);
  if (I.stopFd >= 0) ::close(I.stopFd);
  if (I.poolStopFd >= 0) ::close(I.poolStopFd);
  I.epfd = I.stopFd = I.poolStopFd = -1;
}

void Server::SetKeepAlivesEnabled(bool on) { impl_->keepAlive = on; }
void Server::SetErrorLog(std::function<void(const std::string&)> log) { impl_->errorLog = std::move(log); }
const Limits& Server::GetLimits() const { return impl_->limits; }

ServerStats Server::Stats() const {
  std::lock_guard l(impl_->mu);
  return {impl_->conns.size(), impl_->threads, impl_->peakThreads, impl_->refused, impl_->timedOut};
}

Status Server::Serve(Listener& ln) {
  auto& I = *impl_;
  if (I.shuttingDown) return Fail(Error(ErrServerClosed));
  if (!I.Start()) return Fail(Error::FromErrno("serve", ln.path(), errno ? errno : EAGAIN));
  int flags = ::fcntl(ln.fd(), F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(ln.fd(), F_SETFL, flags | O_NONBLOCK);
  int backoff = 0;
  for (;;) {
    pollfd fds[2] = {{ln.fd(), POLLIN, 0}, {I.stopFd, POLLIN, 0}};
    int rc = ::poll(fds, 2, backoff > 0 ? backoff : -1);
    if (I.shuttingDown) return Fail(Error(ErrServerClosed));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("accept", ln.path(), errno));
    }
    if (rc == 0) backoff = 0;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return Fail("accept " + ln.path() + ": listener closed");
    if (!(fds[0].revents & POLLIN) && backoff == 0 && rc > 0) continue;
    try {
      I.Accept(ln.fd());
      backoff = 0;
    } catch (int e) {
      if (e == EBADF || e == EINVAL || e == ENOTSOCK || e == EOPNOTSUPP) {
        return Fail(Error::FromErrno("accept", ln.path(), e));
      }
      // Out of descriptors or memory: keep serving the open connections
      // and try again shortly.
      I.LogThrottled("http: accept error: " + std::string(std::strerror(e)) + "; retrying");
      backoff = 100;
    }
  }
}

Status Server::Shutdown(const Context& ctx) {
  auto& I = *impl_;
  I.shuttingDown = true;
  I.keepAlive = false;
  if (I.stopFd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(I.stopFd, &one, sizeof one);
  }
  std::unique_lock l(I.mu);
  for (;;) {
    for (auto& [id, c] : I.conns) {
      if (c->phase == Conn::kIdle && !c->closing) {
        c->closing = true;
        ::shutdown(c->fd, SHUT_RDWR);
      }
    }
    if (I.conns.empty()) return Ok();
    auto until = Clock::now() + 50ms;
    auto dl = ctx.Deadline();
    if (dl && *dl < until) until = *dl;
    I.cv.wait_until(l, until);
    if (ctx.Done()) {
      if (I.conns.empty()) return Ok();
      for (auto& [id, c] : I.conns) ::shutdown(c->fd, SHUT_RDWR);
      return Fail(*ctx.Err());
    }
  }
}

}  // namespace zelc::http
