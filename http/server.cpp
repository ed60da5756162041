// The server's event loops. Connections are spread over loops (sixteen per
// core the process may run on, at most half the thread budget), each with
// its own epoll set, armed edge-triggered once at the accept. The thread
// that owns a loop reads, parses and, once a request is whole, runs the
// handler and writes the answer itself: a quick request costs no
// hand-over and no re-arming. A handler that runs long would hold its
// loop's other connections, so the timer thread hands such a loop to a
// spare thread (started up to Limits::maxThreads); the thread in the
// handler finishes its connection and becomes a spare itself. While a
// handler runs long, its loop's new owner sees the client hang up and
// cancels the request's context. The timer thread also closes connections
// whose time limit passed, and wakes those whose held answer's time came.
// What a socket does not take of an answer at once stays with the
// connection, and its loop writes it on EPOLLOUT as the client reads; the
// handler's thread goes on meanwhile. A connection that keeps sending gets a bounded
// turn, then its loop's others go first. New connections go to the loop
// with the fewest; a loop left with a single connection waits for that
// one's next request in a blocking read rather than in epoll_wait, for a
// while: one system call less per request, as a thread per connection has.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <linux/sockios.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "http/budget.h"
#include "http/http.h"
#include "http/request_parser.h"

namespace zelc::http {

namespace {

using namespace std::chrono_literals;
using internal::RequestParser;

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kFlushAt = 64 * 1024;  // buffered answer bytes sent without waiting for the end
constexpr std::size_t kThreadStack = 8u << 20;
constexpr int kLoopsPerCore = 16;
constexpr int kTurns = 64;
constexpr std::size_t kReservedFds = 64;  // descriptors left to the rest of the process
// A handler this old has its loop handed over and is watched for hang-up.
constexpr auto kWatchAfter = std::chrono::milliseconds(50);
// Longest blocking read of a loop's sole connection before its thread goes
// back to epoll_wait; a connection given to that loop meanwhile waits no
// longer than this for its first read.
constexpr auto kHoldFor = std::chrono::milliseconds(10);
// Longest hold of an answer by HoldAnswerUntil.
constexpr auto kMaxAnswerHold = std::chrono::seconds(60);

std::int64_t Ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

const std::string& HttpDate() {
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

// Moves the vectors past the done bytes that a write took.
void SkipWritten(struct iovec*& iov, int& n, std::size_t done) {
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

// Writes every byte of the vectors to a non-blocking socket, waiting at most
// timeout for each bit of progress.
Status WriteAll(int fd, struct iovec* iov, int n, std::chrono::milliseconds timeout) {
  while (n > 0) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<std::size_t>(n);
    ssize_t w = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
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
    SkipWritten(iov, n, static_cast<std::size_t>(w));
  }
  return Ok();
}

using internal::Owed;

Status WriteString(int fd, std::string_view s, std::chrono::milliseconds timeout) {
  iovec v{const_cast<char*>(s.data()), s.size()};
  return WriteAll(fd, &v, 1, timeout);
}

}  // namespace

// Where a request's context finds its connection's hold: set while the
// handler runs, read by the writer and, after the handler, by the server.
// Outside the unnamed namespace, as a connection holds one.
struct HoldSlot {
  mutable std::atomic<bool> handling{false};
  mutable std::atomic<std::int64_t> until{0};  // steady ns; 0: no hold
  // The request being handled: a context of an earlier one on the same
  // connection carries another number, whether or not it has ended.
  mutable std::atomic<std::uintptr_t> request{0};
};

namespace {

const ContextKey<HoldSlot> kHoldKey{"http.answerHold"};
// The request's number, as the value's address (it owns nothing).
const ContextKey<char> kRequestKey{"http.request"};

}  // namespace

struct Loop;

struct Conn {
  // kWriting: the answer is made and the connection writes what its
  // socket did not take yet (or holds it until its time).
  enum Phase { kIdle, kReading, kHandling, kWriting };
  // state: kBusy while a thread serves the connection, and the events that
  // came meanwhile, which that thread takes before it lets go. kGone: the
  // socket hung up both ways or failed.
  static constexpr std::uint32_t kIn = 1, kHup = 2, kBusy = 4, kGone = 8;
  std::uint64_t id = 0;
  int fd = -1;
  Loop* loop = nullptr;
  std::atomic<std::int64_t> deadline{0};  // steady ns; 0: none
  std::atomic<int> phase{kIdle};
  std::atomic<bool> closing{false};
  std::atomic<std::uint32_t> state{0};
  std::atomic<bool> halfClosed{false};  // the client shut its side
  std::atomic<bool> hungUp{false};      // no more can be written either
  bool holdTimeoutSet = false;          // the socket's receive time-out is kHoldFor
  // Owned by the thread that holds the connection.
  std::unique_ptr<RequestParser> parser;
  std::string pending;  // bytes of the next request
  // Bytes of the current request read with MSG_PEEK and still queued on
  // the socket: taken once the answer went out.
  std::size_t unread = 0;
  Clock::time_point requestStart;
  std::uint64_t served = 0;
  // Reading of requests waits for the client to read its answers: only
  // for unix sockets, whose queue counts what the client has not read.
  bool unixSocket = false;
  // At least the answer bytes queued and not yet read, as the socket's
  // queue counts them (its own overhead included); the queue is asked
  // once this passes the bound.
  std::size_t owed = 0;
  bool waitingForReader = false;  // it waits for EPOLLOUT to read on
  // Answer bytes the socket did not take yet, written by the holder as the
  // client reads; counted in the server's budget, as is the body of the
  // request being read.
  internal::KeptAnswer out;
  internal::Share share{this};
  // The budget chose its unfinished body to go: it is answered 503.
  std::atomic<bool> bodyCut{false};
  // The current request's body counts in the budget: it did not come
  // whole with one read (one that did is at most a read's 16 KiB).
  bool bodyCounted = false;
  bool closeAfter = false;  // the kept answer ends the connection
  // A held answer waits until then (steady ns), without a time limit; the
  // timer clears it and wakes the loop.
  std::atomic<std::int64_t> holdUntil{0};
  // The context requests derive from: it carries the hold.
  std::shared_ptr<HoldSlot> slot;
  Context base;
  // Shared with the loop's owner and the timer while a handler runs.
  std::mutex mu;
  CancelFunc cancel;
  bool wantOut = false;   // its kept answer waits for room
  bool armedOut = false;  // its events include EPOLLOUT
  bool peerGone = false;
  bool watched = false;             // past the watch time, its hang-up cancels it
  Clock::time_point handlingSince;  // when its handler started
};

// One epoll set and the thread that owns it. Its batch of events belongs
// to the loop, not the thread, so a thread that takes the loop over goes
// on where the one stuck in a handler stopped.
struct Loop {
  int epfd = -1;
  std::array<epoll_event, 64> batch{};
  int n = 0, at = 0;  // only the owner touches these
  // Connections that had their turn with more to do, held, served again
  // after the next batch of events; and how many of them this round.
  std::deque<Conn*> again;
  std::size_t againLeft = 0;
  std::mutex mu;
  bool owned = false;             // a thread runs the loop
  std::uint64_t generation = 0;   // counts hand-overs
  std::int64_t handlerSince = 0;  // steady ns when the owner entered a handler; 0: not in one
  // Closed connections, freed by the owner before it waits for events
  // again, once no event it fetched can point at them.
  std::vector<std::shared_ptr<Conn>> closed;
  std::atomic<std::size_t> open{0};  // connections given to this loop and not yet closed
  std::atomic<bool> running{false};  // a thread was started for it: it takes connections
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Handler handler;
  Limits limits;
  std::function<void(const std::string&)> errorLog;

  int stopFd = -1;      // eventfd: ends the accept loops
  int poolStopFd = -1;  // eventfd: ends the loops
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<std::size_t> nextLoop{0};

  mutable std::mutex mu;
  std::condition_variable cv;       // connections gone, threads gone
  std::condition_variable spareCv;  // a loop wants an owner, or stopping
  std::unordered_map<std::uint64_t, std::shared_ptr<Conn>> conns;
  std::deque<Loop*> orphans;  // loops whose owner is stuck in a handler
  std::uint64_t nextId = 1;
  bool started = false;
  bool startedOk = false;
  std::atomic<bool> shuttingDown{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> keepAlive{true};
  int threads = 0;  // loop and spare threads alive
  int spares = 0;   // threads waiting for a loop
  int peakThreads = 0;
  bool timerAlive = false;
  std::size_t refused = 0;
  std::size_t timedOut = 0;
  std::atomic<std::size_t> readsHeld{0};
  std::unique_ptr<internal::Budget> budget;  // kept answers and bodies being read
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
  // Starts the threads of loops [from, to).
  void StartLoops(std::size_t from, std::size_t to);
  bool SpawnThread(void (*body)(std::shared_ptr<Impl>, Loop*), Loop* loop);
  static void ThreadMain(std::shared_ptr<Impl> self, Loop* loop);
  static void TimerMain(std::shared_ptr<Impl> self, Loop*);
  // Runs the loop until this thread loses it to another (true) or the
  // server stops (false).
  bool RunLoop(Loop& L);
  // The thread that owns L (when mine is not null: it owns it as of
  // *generation) serves c, which it holds, until c wants more bytes or is
  // closed. Clears *mine when the loop was handed over meanwhile.
  void ServeConn(Conn* c, std::uint32_t events, Loop** mine, std::uint64_t generation);
  enum class Next { kWait, kClosed, kYield };
  Next Drive(Conn* c, Loop** mine, std::uint64_t generation);
  bool ServeRequest(Conn* c, Loop** mine, std::uint64_t generation);
  // Whether the thread, owning loop mine, waits for c's next request in a
  // blocking read: c is between requests and the loop has nothing else.
  bool Hold(Conn* c, Loop* mine);
  void Close(Conn* c);
  // Reads and drops the request bytes left queued by a peek; false when
  // the socket gave fewer.
  bool TakeUnread(Conn* c);
  // Whether c's client left more answer bytes unread than the bound; then
  // c's next event comes when it has read them down to a quarter of the
  // socket's buffer, and its time limit is the write time-out.
  bool WaitForReader(Conn* c);
  void Refuse(Conn* c, int status, const std::string& text);
  void Accept(int lfd);
  void HandOver(std::vector<Loop*>& stuck);
  void SetDeadline(Conn& c, Clock::duration d) { c.deadline = Ns(Clock::now() + d); }
  // Writes what the socket takes of the vectors, at once, and keeps the
  // rest in c's queue (taking *body's buffer when a vector is all of it);
  // a hold keeps all. Before a stream's next bytes go to a connection that
  // keeps its bound, and for a flush until c keeps nothing, this thread
  // waits for the client, while it reads (Limits::handlerWriteTimeout);
  // the end of an answer (final) never waits.
  Status Put(Conn* c, iovec* iov, int n, bool hold, bool flush, bool final, std::string* body);
  // Waits until c keeps at most most bytes, while its client takes some.
  Status WaitForClient(Conn* c, std::size_t most);
  // Writes what the socket takes of c's queue now.
  Status Drain(Conn* c);
  // Counts bytes added to c's queue; false when the budget closes c.
  bool Keep(Conn* c, std::size_t add);
  // Counts the memory of c's request body; false when the budget refuses it.
  bool KeepBody(Conn* c, const RequestParser& p);
  // The budget chose c to go.
  void Cut(Conn* c, internal::Budget::Cut why);
  // The loop's part of a kept answer: writes on, and once it is all
  // written lets c read its next request (true) or ends it.
  bool WriteOut(Conn* c, Next* next);
  // Sets c's events from what it waits for (c->mu held); force re-arms
  // so that a writable socket brings an event at once.
  bool Arm(Conn* c, bool wantOut, bool force = false);
};

namespace {

// The answer of one request, sent as it is written: buffered up to
// kFlushAt, then with the declared length, chunked, or (HTTP/1.0) up to the
// close of the connection.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Server::Impl& server, Conn& c, const Request& r, bool http10, bool keepAlive,
             const std::atomic<bool>& serverKeepAlive)
      : server_(server), c_(c), head_(r.method == "HEAD"), http10_(http10), keepAlive_(keepAlive),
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
  void WriteOwned(std::string&& d) override {
    WriteHeader(200);
    if (!err_ || d.empty() || noBody_ || !buf_.empty()) return Write(d);
    buf_ = std::move(d);
    if (buf_.size() >= kFlushAt) Send(false);
  }
  // A stream's frame reaches the client as written: this waits until the
  // socket took all (its thread is the stream's anyway).
  Status Flush() override {
    WriteHeader(200);
    Send(false, true);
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
  void Send(bool final, bool flush = false) {
    if (!err_) return;
    // Each thread's head buffer serves its answers in turn.
    thread_local std::string headBuf;
    std::string_view head;
    if (!headerSent_) {
      headBuf.clear();
      if (headBuf.capacity() > kFlushAt) headBuf.shrink_to_fit();
      Head(final, headBuf);
      head = headBuf;
    }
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
    if (!head.empty()) iov[n++] = {const_cast<char*>(head.data()), head.size()};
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
    if (n > 0 || (flush && !c_.out.empty())) {
      const bool hold = c_.slot && c_.slot->until.load(std::memory_order_relaxed) != 0;
      err_ = server_.Put(&c_, iov, n, hold, flush, final, body.size() == buf_.size() ? &buf_ : nullptr);
    }
    buf_.clear();
    if (!err_) {
      keepAlive_ = false;
      std::lock_guard l(c_.mu);  // the client is gone: so is the request
      if (c_.cancel) c_.cancel();
    }
  }

  void Head(bool final, std::string& out) {
    headerSent_ = true;
    if (!serverKeepAlive_) keepAlive_ = false;  // shutting down
    // The fields the head decides on, looked up in place; most answers
    // carry none of them.
    const auto& all = header_.All();
    const auto conn = all.find("Connection");
    const bool hasConnection = conn != all.end();
    if (hasConnection && conn->second.find("close") != std::string::npos) keepAlive_ = false;
    const auto length = all.find("Content-Length");
    const bool hasLength = length != all.end();
    std::string cl = hasLength ? length->second : std::string();
    const bool hasEncoding = all.find("Transfer-Encoding") != all.end();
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
    if (!valid && hasLength) header_.Del("Content-Length");
    if (hasEncoding) header_.Del("Transfer-Encoding");
    if (hasConnection) header_.Del("Connection");
    using namespace std::string_view_literals;
    out.reserve(256);
    out += http10_ ? "HTTP/1.0 "sv : "HTTP/1.1 "sv;
    char digits[16];
    out.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, status_).ptr - digits));
    out += ' ';
    out += internal::StatusReason(status_);
    out += "\r\n"sv;
    bool hasType = false, hasDate = false;
    for (const auto& [k, v] : header_.All()) {
      if (!ValidFieldName(k) || !ValidFieldValue(v)) continue;  // no answer splitting
      if (k.size() == 14 && ::strcasecmp(k.c_str(), "Content-Length") == 0) continue;
      if (k.size() == 12 && ::strcasecmp(k.c_str(), "Content-Type") == 0) hasType = true;
      if (k.size() == 4 && ::strcasecmp(k.c_str(), "Date") == 0) hasDate = true;
      out += k;
      out += ": "sv;
      out += v;
      out += "\r\n"sv;
    }
    if (!hasType && !noBody_ && !buf_.empty()) out += "Content-Type: text/plain; charset=utf-8\r\n"sv;
    if (!hasDate) out.append("Date: "sv).append(HttpDate()).append("\r\n"sv);
    if (!cl.empty()) out.append("Content-Length: "sv).append(cl).append("\r\n"sv);
    if (framing_ == kChunked) out += "Transfer-Encoding: chunked\r\n"sv;
    if (!keepAlive_) {
      out += "Connection: close\r\n"sv;
    } else if (http10_) {
      out += "Connection: keep-alive\r\n"sv;
    }
    out += "\r\n"sv;
  }

  enum Framing { kNone, kLength, kChunked, kClose };
  Server::Impl& server_;
  Conn& c_;
  const bool head_;
  const bool http10_;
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

namespace {

int Cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

constexpr std::int64_t kWatchAfterNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kWatchAfter).count();

}  // namespace

bool Server::Impl::SpawnThread(void (*body)(std::shared_ptr<Impl>, Loop*), Loop* loop) {
  // pthread directly: a fixed stack size, and a failure is an error code
  // rather than an exception.
  struct Arg {
    std::shared_ptr<Impl> self;
    void (*body)(std::shared_ptr<Impl>, Loop*);
    Loop* loop;
  };
  auto* arg = new Arg{shared_from_this(), body, loop};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        std::unique_ptr<Arg> a(static_cast<Arg*>(p));
        a->body(std::move(a->self), a->loop);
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
  if (started) return startedOk;
  started = true;
  // Connections never take the descriptors the rest of the process needs.
  maxConns = limits.maxConnections;
  std::size_t fdRoom = 0;  // descriptors connections may take; 0: no limit
  if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    fdRoom = rl.rlim_cur > kReservedFds + 16 ? static_cast<std::size_t>(rl.rlim_cur) - kReservedFds : 16;
    maxConns = std::min(maxConns, fdRoom);
  }
  // Several loops per core the process may run on: with only one, two
  // loops the scheduler put on one core leave another idle, and a loop
  // whose thread waits for a core holds all its connections. With as many
  // loops as clients, each client's loop holds it alone and waits in its
  // read. Half the thread budget stays for handlers that run long.
  int want = std::max(1, std::min(kLoopsPerCore * Cores(), limits.maxThreads / 2));
  // Each loop's epoll set is a descriptor out of the reserve: under a low
  // limit no more loops than an eighth of the connections it allows.
  if (fdRoom > 0) want = std::max(1, std::min(want, static_cast<int>(fdRoom / 8)));
  for (int i = 0; i < want; ++i) {
    auto L = std::make_unique<Loop>();
    L->epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (L->epfd < 0) break;
    epoll_event ev{};
    ev.events = EPOLLIN;  // level-triggered: wakes every loop when stopping
    ev.data.ptr = nullptr;
    ::epoll_ctl(L->epfd, EPOLL_CTL_ADD, poolStopFd, &ev);
    L->owned = true;
    loops.push_back(std::move(L));
  }
  if (loops.empty()) return false;
  l.unlock();
  // The first loop's thread starts now and the others' from the timer
  // thread, so serving begins without waiting for them all: a thread takes
  // up to a millisecond to start on a loaded machine.
  StartLoops(0, 1);
  {
    std::lock_guard g(mu);
    timerAlive = true;
  }
  if (!SpawnThread(&Impl::TimerMain, nullptr)) {
    {
      std::lock_guard g(mu);
      timerAlive = false;
    }
    StartLoops(1, loops.size());
  }
  std::lock_guard g(mu);
  startedOk = threads > 0;
  return startedOk;
}

void Server::Impl::StartLoops(std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to && !stopping; ++i) {
    Loop* L = loops[i].get();
    {
      std::lock_guard g(mu);
      ++threads;
      peakThreads = std::max(peakThreads, threads);
    }
    if (SpawnThread(&Impl::ThreadMain, L)) {
      L->running = true;
      continue;
    }
    // Its connections wait for a thread the timer starts later.
    std::lock_guard g(mu);
    --threads;
    {
      std::lock_guard lg(L->mu);
      L->owned = false;
    }
    orphans.push_back(L);
    cv.notify_all();
  }
}

void Server::Impl::ThreadMain(std::shared_ptr<Impl> self, Loop* loop) {
  for (;;) {
    if (loop && !self->RunLoop(*loop)) break;  // stopping
    // A spare now: wait for a loop whose owner is stuck in a handler.
    loop = nullptr;
    std::unique_lock l(self->mu);
    bool leave = false;
    while (!self->stopping && self->orphans.empty()) {
      ++self->spares;
      bool woke = self->spareCv.wait_for(l, 10s, [&] { return self->stopping || !self->orphans.empty(); });
      --self->spares;
      // Threads a burst made leave after a quiet while.
      if (!woke && self->spares >= self->limits.spareThreads) {
        leave = true;
        break;
      }
    }
    if (leave || self->stopping) break;
    loop = self->orphans.front();
    self->orphans.pop_front();
    l.unlock();
    std::lock_guard g(loop->mu);
    loop->owned = true;
    loop->handlerSince = 0;
    loop->running = true;
  }
  std::lock_guard l(self->mu);
  --self->threads;
  self->cv.notify_all();
}

bool Server::Impl::RunLoop(Loop& L) {
  std::uint64_t generation;
  {
    std::lock_guard g(L.mu);
    generation = L.generation;
  }
  Loop* mine = &L;
  std::vector<std::shared_ptr<Conn>> dead;
  for (;;) {
    if (L.at == L.n) {
      if (L.againLeft > 0) {
        Conn* c = L.again.front();
        L.again.pop_front();
        --L.againLeft;
        ServeConn(c, Conn::kIn, &mine, generation);
        if (!mine) return true;
        continue;
      }
      // No event fetched before now points at what was closed before now.
      {
        std::lock_guard g(L.mu);
        dead.swap(L.closed);
      }
      dead.clear();
      if (stopping) return false;
      int n = ::epoll_wait(L.epfd, L.batch.data(), static_cast<int>(L.batch.size()), L.again.empty() ? -1 : 0);
      if (n < 0) {
        if (errno != EINTR) {
          LogThrottled(std::string("http: epoll_wait: ") + std::strerror(errno));
          std::this_thread::sleep_for(10ms);
        }
        continue;
      }
      L.n = n;
      L.at = 0;
      L.againLeft = L.again.size();
      continue;
    }
    const epoll_event ev = L.batch[static_cast<std::size_t>(L.at++)];
    auto* c = static_cast<Conn*>(ev.data.ptr);
    if (!c) continue;  // the stop event: seen once the batch is done
    std::uint32_t got = Conn::kIn;
    if (ev.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) got |= Conn::kHup;
    if (ev.events & (EPOLLHUP | EPOLLERR)) got |= Conn::kGone;
    std::uint32_t old = c->state.fetch_or(Conn::kBusy | got);
    if (old & Conn::kBusy) {
      // Another thread holds it, in a handler that runs long: a client
      // that went away ends the request. The holder takes the events
      // before it lets go.
      if (got & Conn::kGone) c->hungUp = true;
      if (got & Conn::kHup) {
        c->halfClosed = true;
        std::lock_guard g(c->mu);
        c->peerGone = true;
        if (c->cancel) c->cancel();
      }
      continue;
    }
    std::uint32_t events = c->state.exchange(Conn::kBusy) & ~Conn::kBusy;
    ServeConn(c, events, &mine, generation);
    if (!mine) return true;
  }
}

void Server::Impl::ServeConn(Conn* c, std::uint32_t events, Loop** mine, std::uint64_t generation) {
  for (;;) {
    if (events & Conn::kHup) c->halfClosed = true;
    if (events & Conn::kGone) c->hungUp = true;
    Next next = Drive(c, mine, generation);
    if (next == Next::kClosed) return;
    if (next == Next::kYield) {
      // The loop's other connections come first; this one stays held.
      if (*mine) {
        (*mine)->again.push_back(c);
        return;
      }
      events = Conn::kIn;
      continue;
    }
    // Let go, unless events came while it was held.
    std::uint32_t expected = Conn::kBusy;
    if (c->state.compare_exchange_strong(expected, 0)) return;
    events = c->state.exchange(Conn::kBusy) & ~Conn::kBusy;
  }
}

void Server::Impl::Close(Conn* c) {
  std::shared_ptr<Conn> keep;
  {
    std::lock_guard l(mu);
    // Out of the budget before its descriptor goes: the budget's cut may
    // shut it down till then.
    if (budget) budget->Leave(c->share);
    if (c->fd >= 0) {
      // Closing leaves the epoll set only when no other descriptor refers
      // to the socket; a child between fork and exec still holds one, and
      // its events would point at the freed connection.
      if (c->loop) ::epoll_ctl(c->loop->epfd, EPOLL_CTL_DEL, c->fd, nullptr);
      ::close(c->fd);
      c->fd = -1;
    }
    if (auto it = conns.find(c->id); it != conns.end()) {
      keep = std::move(it->second);
      conns.erase(it);
      if (c->loop) c->loop->open.fetch_sub(1, std::memory_order_relaxed);
    }
    cv.notify_all();
  }
  // What it kept goes now, not when the loop frees it (the holder calls
  // this; no other thread touches the queue), and so does its body.
  c->out.Clear();
  c->parser.reset();
  // Events of it may still wait in the loop's batch: the loop frees it.
  if (keep && c->loop) {
    Loop* L = c->loop;
    std::lock_guard g(L->mu);
    L->closed.push_back(std::move(keep));
  }
}

bool Server::Impl::TakeUnread(Conn* c) {
  char sink[kReadChunk];
  while (c->unread > 0) {
    ssize_t k = ::recv(c->fd, sink, std::min(c->unread, sizeof sink), MSG_DONTWAIT);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      c->unread = 0;
      return false;
    }
    c->unread -= static_cast<std::size_t>(k);
  }
  return true;
}

void Server::Impl::Refuse(Conn* c, int status, const std::string& text) {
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

// Reads and serves requests until the connection has nothing more to give.
Server::Impl::Next Server::Impl::Drive(Conn* c, Loop** mine, std::uint64_t generation) {
  char buf[kReadChunk];
  bool mustRead = true;
  int turns = 0;
  for (;;) {
    // A client that keeps sending holds its loop's others no longer than
    // this many reads and answers at a time.
    if (turns >= kTurns && (mustRead || !c->pending.empty())) return Next::kYield;
    // The budget chose this unfinished body to go (its read side is shut).
    if (c->bodyCut) {
      Refuse(c, 503, "request bodies being read passed the server's bound; try again later");
      return Next::kClosed;
    }
    // An answer still being written, or held: no next request before it
    // is all out.
    if (c->phase == Conn::kWriting) {
      Next next;
      if (!WriteOut(c, &next)) return next;
    }
    // Between requests: no next one while the client leaves its answers
    // unread past the bound.
    if (c->phase == Conn::kIdle && (c->waitingForReader || c->owed > limits.maxUnreadAnswerBytes)) {
      if (c->closing) {
        Close(c);
        return Next::kClosed;
      }
      if (WaitForReader(c)) return Next::kWait;
    }
    std::string_view in;
    std::string carried;
    bool peeked = false;
    if (!c->pending.empty()) {
      carried.swap(c->pending);
      in = carried;
    } else {
      // Edge-triggered: once a read came back short, bytes that come later
      // bring another event. After the client shut its side, read to the end.
      bool hold = false;
      if (!mustRead && !c->halfClosed) {
        if (!Hold(c, *mine)) return Next::kWait;
        hold = true;
      }
      // The sockets block; only a held connection's wait does. The first
      // read of a request leaves its bytes queued until the answer is out:
      // taking them frees the client's send buffer, which wakes a client
      // waiting in a read for nothing when the answer is not there yet.
      const bool peek = c->phase == Conn::kIdle;
      ssize_t n = ::recv(c->fd, buf, sizeof buf, (hold ? 0 : MSG_DONTWAIT) | (peek ? MSG_PEEK : 0));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!c->closing) return Next::kWait;
        Close(c);
        return Next::kClosed;
      }
      if (n <= 0 || c->closing) {  // the client closed, or a time limit shut it
        if (n > 0 && peek) {
          c->unread = static_cast<std::size_t>(n);
          TakeUnread(c);  // closed either way
        }
        Close(c);
        return Next::kClosed;
      }
      mustRead = static_cast<std::size_t>(n) == sizeof buf;
      ++turns;
      in = std::string_view(buf, static_cast<std::size_t>(n));
      peeked = peek;
      if (peek) c->unread = in.size();
    }
    if (shuttingDown && c->phase == Conn::kIdle) {
      TakeUnread(c);  // closed either way
      Close(c);
      return Next::kClosed;
    }
    if (!c->parser) c->parser = std::make_unique<RequestParser>(limits);
    auto& p = *c->parser;
    if (c->phase == Conn::kIdle) {
      c->phase = Conn::kReading;
      c->requestStart = Clock::now();
      // The first request's limit runs from the accept.
      if (c->served > 0) c->deadline = Ns(c->requestStart + limits.headerTimeout);
    }
    bool headBefore = p.HeadDone();
    std::size_t used = p.Feed(in);
    if (peeked) {
      if (p.Done()) {
        // The rest stays queued for the next read.
        if (used < c->unread) mustRead = true;
        c->unread = used;
      } else if (!TakeUnread(c)) {
        Close(c);
        return Next::kClosed;
      }
    }
    if (p.Failed()) {
      Refuse(c, p.ErrorStatus(), p.ErrorText());
      return Next::kClosed;
    }
    if (p.HasBody() && !KeepBody(c, p)) {
      Refuse(c, 503, "request bodies being read passed the server's bound; try again later");
      return Next::kClosed;
    }
    if (!headBefore && p.HeadDone() && p.ExpectContinue() && !p.Done()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      c->owed += Owed(kContinue.size());
      if (!WriteString(c->fd, kContinue, limits.writeTimeout)) {
        Close(c);
        return Next::kClosed;
      }
    }
    if (p.Done()) {
      if (used < in.size() && !peeked) c->pending.assign(in.substr(used));
      if (!ServeRequest(c, mine, generation)) return Next::kClosed;
      ++turns;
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

bool Server::Impl::WaitForReader(Conn* c) {
  int queued = 0;
  if (!c->unixSocket || ::ioctl(c->fd, SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
  const bool wait = static_cast<std::size_t>(queued) > limits.maxUnreadAnswerBytes;
  if (!wait) c->owed = static_cast<std::size_t>(queued);
  if (wait == c->waitingForReader) return wait;
  {
    // Re-armed, the socket's state is looked at again: a client that read
    // meanwhile brings its event at once.
    std::lock_guard l(c->mu);
    c->waitingForReader = wait;
    if (!Arm(c, c->wantOut, true)) {
      c->waitingForReader = !wait;
      return false;  // served as before: its writes wait for the client
    }
  }
  if (wait) {
    readsHeld.fetch_add(1, std::memory_order_relaxed);
    SetDeadline(*c, limits.writeTimeout);
  } else {
    SetDeadline(*c, limits.idleTimeout);
  }
  return wait;
}

bool Server::Impl::Hold(Conn* c, Loop* mine) {
  if (!mine || c->loop != mine || c->phase != Conn::kIdle || c->served == 0) return false;
  if (mine->at != mine->n || !mine->again.empty() || mine->open.load(std::memory_order_relaxed) != 1) return false;
  // A time limit or a shutdown that shuts the socket ends the wait too.
  if (c->closing || shuttingDown || stopping) return false;
  if (!c->holdTimeoutSet) {
    timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(kHoldFor).count())};
    if (::setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    c->holdTimeoutSet = true;
  }
  return true;
}

bool Server::Impl::ServeRequest(Conn* c, Loop** mine, std::uint64_t generation) {
  // The body counts until its request is gone (after the parser below).
  struct Release {
    Impl* self;
    Conn* c;
    ~Release() {
      if (c->bodyCounted) self->budget->Body(c->share, 0, true);
      c->bodyCounted = false;
    }
  } release{this, c};
  auto parser = std::move(c->parser);
  Request& r = parser->request();
  c->phase = Conn::kHandling;
  c->deadline = 0;
  // Every thread derives its requests' contexts from one of its own, so
  // they share no reference count across threads.
  static thread_local const Context base = WithoutCancel(Context::Background());
  if (!c->slot) {
    c->slot = std::make_shared<HoldSlot>();
    c->base = WithValueErased(base, &kHoldKey, c->slot);
  }
  c->slot->until.store(0, std::memory_order_relaxed);
  const std::uintptr_t number = c->slot->request.load(std::memory_order_relaxed) + 1;
  c->slot->request.store(number, std::memory_order_relaxed);
  c->slot->handling.store(true, std::memory_order_release);
  const std::shared_ptr<const void> tag(std::shared_ptr<const void>(), reinterpret_cast<const void*>(number));
  auto [ctx, cancel] = WithCancel(WithValueErased(c->base, &kRequestKey, tag));
  r.ctx = std::move(ctx);
  auto now = Clock::now();
  {
    std::lock_guard l(c->mu);
    c->cancel = std::move(cancel);
    c->peerGone = false;
    c->watched = false;
    c->handlingSince = now;
  }
  // Most handlers answer at once, on the loop's own thread. The timer
  // thread hands the loop over when one takes longer.
  if (*mine) {
    std::lock_guard g((*mine)->mu);
    (*mine)->handlerSince = Ns(now);
  }
  ConnWriter w(*this, *c, r, parser->Http10(), parser->KeepAlive() && keepAlive && !shuttingDown,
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
  c->slot->handling.store(false, std::memory_order_release);
  w.Finish();
  const std::int64_t holdUntil = c->slot->until.exchange(0);
  const bool taken = TakeUnread(c);
  if (*mine) {
    std::lock_guard g((*mine)->mu);
    if ((*mine)->generation == generation) {
      (*mine)->handlerSince = 0;
    } else {
      *mine = nullptr;  // another thread runs the loop now
    }
  }
  // A client that only shut its side can still read: its answer goes out,
  // held or not, then the connection ends. One that hung up altogether, or
  // whose socket failed, cannot.
  bool gone, halfClosed;
  {
    std::lock_guard l(c->mu);
    gone = c->hungUp || w.Failed() || !taken;
    halfClosed = c->peerGone;
    cancel = std::move(c->cancel);
    c->cancel = nullptr;
    c->phase = Conn::kReading;  // no more watch: the timer leaves it alone
  }
  cancel();
  ++c->served;
  const bool last = gone || halfClosed || !w.KeepAlive() || !keepAlive || shuttingDown;
  if (!gone && !c->out.empty()) {
    // The rest goes out from the loop as the client reads, or at its time.
    c->closeAfter = last;
    c->phase = Conn::kWriting;
    if (holdUntil > Ns(Clock::now())) {
      c->deadline = 0;
      {
        std::lock_guard l(mu);
        c->holdUntil = holdUntil;
      }
      timerCv.notify_all();
    } else {
      SetDeadline(*c, limits.writeTimeout);
    }
    return true;
  }
  if (last) {
    if (!w.Failed()) ::shutdown(c->fd, SHUT_WR);
    Close(c);
    return false;
  }
  c->phase = Conn::kIdle;
  SetDeadline(*c, limits.idleTimeout);
  // Go on with the bytes already here; the next request of a busy client
  // often came with this one.
  return true;
}

void Server::Impl::HandOver(std::vector<Loop*>& stuck) {
  int spawn = 0;
  {
    std::lock_guard l(mu);
    for (Loop* L : stuck) orphans.push_back(L);
    if (orphans.empty() || stopping) return;
    // Spares take what they can; new threads, within the budget, the rest.
    int want = static_cast<int>(orphans.size()) - spares;
    for (; want > 0 && threads < limits.maxThreads; --want) {
      ++threads;
      ++spawn;
      peakThreads = std::max(peakThreads, threads);
    }
  }
  spareCv.notify_all();
  for (int i = 0; i < spawn; ++i) {
    if (!SpawnThread(&Impl::ThreadMain, nullptr)) {
      std::lock_guard l(mu);
      --threads;
      cv.notify_all();
    }
  }
}

void Server::Impl::TimerMain(std::shared_ptr<Impl> self, Loop*) {
  self->StartLoops(1, self->loops.size());
  const auto& L = self->limits;
  auto shortest = std::min({L.headerTimeout, L.bodyTimeout, L.requestTimeout, L.idleTimeout});
  std::vector<std::shared_ptr<Conn>> hungUp;
  std::vector<Loop*> stuck;
  std::unique_lock l(self->mu);
  while (!self->stopping) {
    std::int64_t now = Ns(Clock::now());
    std::int64_t next = now + std::chrono::duration_cast<std::chrono::nanoseconds>(shortest).count();
    for (auto& [id, c] : self->conns) {
      if (c->phase == Conn::kHandling) {
        // A handler past the watch time ends when its client is gone; one
        // that shut its side before is gone already.
        std::lock_guard cl(c->mu);
        if (c->phase == Conn::kHandling && !c->watched && Clock::now() - c->handlingSince >= kWatchAfter) {
          c->watched = true;
          if (c->halfClosed) hungUp.push_back(c);
        }
        continue;
      }
      if (std::int64_t h = c->holdUntil.load(); h != 0) {
        // A held answer's time: its loop writes it.
        if (h <= now) {
          std::lock_guard cl(c->mu);
          if (c->holdUntil.exchange(0) != 0 && !c->closing) self->Arm(c.get(), true, true);
        } else {
          next = std::min(next, h);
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
    bool any = !self->conns.empty();
    l.unlock();
    for (auto& c : hungUp) {
      std::lock_guard cl(c->mu);
      c->peerGone = true;
      if (c->cancel) c->cancel();
    }
    hungUp.clear();
    // A loop whose owner is stuck in a handler goes to another thread.
    std::int64_t at = Ns(Clock::now());
    for (auto& loop : self->loops) {
      std::lock_guard g(loop->mu);
      if (loop->owned && loop->handlerSince != 0 && at - loop->handlerSince >= kWatchAfterNs) {
        loop->owned = false;
        ++loop->generation;
        loop->handlerSince = 0;
        stuck.push_back(loop.get());
      }
    }
    self->HandOver(stuck);
    stuck.clear();
    l.lock();
    // While connections are open, look at running handlers often enough to
    // hand their loops over and watch them for hang-up.
    if (any) next = std::min(next, now + kWatchAfterNs);
    auto wake = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(next)));
    self->timerCv.wait_until(l, wake + 1ms);
  }
  self->timerAlive = false;
  self->cv.notify_all();
}

void Server::Impl::Accept(int lfd) {
  for (;;) {
    // Blocking: every read and write but a held connection's wait passes
    // MSG_DONTWAIT.
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      throw errno;  // handled by the caller's loop
    }
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    // The loop with the fewest connections among those whose thread was
    // started, so that a few clients get a loop each.
    std::size_t from = nextLoop.fetch_add(1, std::memory_order_relaxed);
    Loop* pick = nullptr;
    bool pickRunning = false;
    for (std::size_t i = 0; i < loops.size(); ++i) {
      Loop* L = loops[(from + i) % loops.size()].get();
      const bool running = L->running.load(std::memory_order_acquire);
      if (!pick || (running && !pickRunning) ||
          (running == pickRunning && L->open.load(std::memory_order_relaxed) < pick->open.load(std::memory_order_relaxed))) {
        pick = L;
        pickRunning = running;
      }
    }
    c->loop = pick;
    bool full;
    {
      std::lock_guard l(mu);
      full = conns.size() >= maxConns;
      if (full) {
        ++refused;
      } else {
        c->id = nextId++;
        conns.emplace(c->id, c);
        budget->Join(c->share);
        c->loop->open.fetch_add(1, std::memory_order_relaxed);
        // The timer sleeps long while nothing is open; from now on it
        // watches the handlers.
        if (conns.size() == 1) timerCv.notify_all();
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
    int domain = 0;
    socklen_t len = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX) {
      c->unixSocket = true;
      // The socket reports room to write once its queue is down to a
      // quarter of its buffer: that must come at or below the bound, or a
      // connection waiting for its reader would be woken while still past
      // it. The kernel doubles what is set.
      int sndbuf = 0;
      len = sizeof sndbuf;
      const std::size_t most = 4 * std::min<std::size_t>(limits.maxUnreadAnswerBytes, 1u << 28);
      if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) == 0 && sndbuf > 0 &&
          static_cast<std::size_t>(sndbuf) > most) {
        int half = static_cast<int>(most / 2);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &half, sizeof half);
      }
    }
    // Armed once, edge-triggered: its loop's owner reads until a read comes
    // back short, and the next bytes bring the next event.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = c.get();
    if (::epoll_ctl(c->loop->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      LogThrottled(std::string("http: epoll_ctl: ") + std::strerror(errno));
      Close(c.get());
    }
  }
}

Server::Server(Handler h, Limits limits) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(h);
  impl_->limits = limits;
  Impl* I = impl_.get();
  impl_->budget = std::make_unique<internal::Budget>(
      limits.maxHeldAnswerBytesTotal, limits.maxBodyBytesTotal,
      [I](internal::Share& s, internal::Budget::Cut why) { I->Cut(static_cast<Conn*>(s.owner()), why); });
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
  I.spareCv.notify_all();
  for (auto& [id, c] : I.conns) ::shutdown(c->fd, SHUT_RDWR);
  I.cv.wait(l, [&] { return I.threads == 0 && !I.timerAlive; });
  // No thread is left to close what stayed open.
  for (auto& [id, c] : I.conns) {
    if (c->fd >= 0) ::close(c->fd);
    c->fd = -1;
  }
  I.conns.clear();
  for (auto& loop : I.loops) {
    if (loop->epfd >= 0) ::close(loop->epfd);
    loop->epfd = -1;
  }
  if (I.stopFd >= 0) ::close(I.stopFd);
  if (I.poolStopFd >= 0) ::close(I.poolStopFd);
  I.stopFd = I.poolStopFd = -1;
}

void Server::SetKeepAlivesEnabled(bool on) { impl_->keepAlive = on; }
void Server::SetErrorLog(std::function<void(const std::string&)> log) { impl_->errorLog = std::move(log); }
const Limits& Server::GetLimits() const { return impl_->limits; }

ServerStats Server::Stats() const {
  const auto kept = impl_->budget->Get();
  std::lock_guard l(impl_->mu);
  ServerStats st;
  st.connections = impl_->conns.size();
  st.threads = impl_->threads;
  st.peakThreads = impl_->peakThreads;
  st.refused = impl_->refused;
  st.timedOut = impl_->timedOut;
  st.readsHeld = impl_->readsHeld.load();
  st.heldAnswerBytes = kept.answerBytes;
  st.heldClosed = kept.answerCuts;
  st.bodyBytes = kept.bodyBytes;
  st.bodiesRefused = kept.bodyCuts;
  return st;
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

bool HoldAnswerUntil(const Context& ctx, std::chrono::steady_clock::time_point until) {
  // Only the request being handled holds: a context of an ended one (a
  // later request on the same connection is another) gets false, and its
  // caller waits itself. One the server ended because its client shut its
  // side still holds: that client can still read its answer.
  const HoldSlot* slot = ctx.Value(kHoldKey);
  if (!slot || !slot->handling.load(std::memory_order_acquire)) return false;
  const auto number = reinterpret_cast<std::uintptr_t>(static_cast<const void*>(ctx.Value(kRequestKey)));
  if (number == 0 || number != slot->request.load(std::memory_order_acquire)) return false;
  std::int64_t at = Ns(std::min(until, Clock::now() + kMaxAnswerHold));
  slot->until.store(std::max<std::int64_t>(at, 1));
  return true;
}

bool Server::Impl::Arm(Conn* c, bool wantOut, bool force) {
  c->wantOut = wantOut;
  const bool out = wantOut || c->waitingForReader;
  if (out == c->armedOut && !force) return true;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (out ? EPOLLOUT : 0u);
  ev.data.ptr = c;
  if (::epoll_ctl(c->loop->epfd, EPOLL_CTL_MOD, c->fd, &ev) != 0) {
    LogThrottled(std::string("http: epoll_ctl: ") + std::strerror(errno));
    return false;
  }
  c->armedOut = out;
  return true;
}

void Server::Impl::Cut(Conn* c, internal::Budget::Cut why) {
  // Under the budget's mutex: the connection's own thread sees the shut
  // socket and closes it (a body's, after its 503).
  if (why == internal::Budget::Cut::kBody) {
    c->bodyCut = true;
    if (c->fd >= 0) ::shutdown(c->fd, SHUT_RD);
    return;
  }
  c->closing = true;
  if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
}

bool Server::Impl::Keep(Conn* c, std::size_t add) {
  std::size_t cuts = 0;
  const bool kept = budget->Answer(c->share, add, 0, false, Ns(Clock::now()), &cuts);
  if (cuts > 0) {
    LogThrottled("http: answers kept for slow readers passed " + std::to_string(limits.maxHeldAnswerBytesTotal) +
                 " bytes; closing the connections whose clients read nothing for longest");
  }
  return kept;
}

bool Server::Impl::KeepBody(Conn* c, const RequestParser& p) {
  if (!c->bodyCounted && p.Done()) return true;
  c->bodyCounted = true;
  std::size_t cuts = 0;
  const bool kept = budget->Body(c->share, p.BodyCapacity(), p.Done(), &cuts);
  if (cuts > 0) {
    LogThrottled("http: request bodies being read passed " + std::to_string(limits.maxBodyBytesTotal) +
                 " bytes; refusing the largest unfinished ones");
  }
  return kept && !c->bodyCut;
}

Status Server::Impl::Drain(Conn* c) {
  const auto sent = c->out.SendTo(c->fd);
  c->owed += sent.owed;
  if (sent.bytes > 0) budget->Answer(c->share, 0, sent.bytes, sent.read, Ns(Clock::now()));
  if (sent.error != 0) return Fail(Error::FromErrno("write", "connection", sent.error));
  return Ok();
}

Status Server::Impl::WaitForClient(Conn* c, std::size_t most) {
  // Only while the client takes bytes: one that takes none for the time
  // limit fails the write, and its connection closes.
  auto lastProgress = Clock::now();
  for (std::size_t kept = budget->Kept(c->share); kept > most;) {
    if (c->closing) return Fail("write: connection closed");
    const auto left = limits.handlerWriteTimeout - (Clock::now() - lastProgress);
    if (left <= Clock::duration::zero()) return Fail("write: client did not read the answer in time");
    pollfd p{c->fd, POLLOUT, 0};
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(ms, 1 << 30)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) continue;
    if (rc < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) || c->closing) return Fail("write: connection closed");
    if (auto st = Drain(c); !st) return st;
    const std::size_t now = budget->Kept(c->share);
    if (now < kept) lastProgress = Clock::now();
    kept = now;
  }
  return Ok();
}

Status Server::Impl::Put(Conn* c, iovec* iov, int n, bool hold, bool flush, bool final, std::string* body) {
  // A stream that writes on while its connection keeps the bound waits for
  // its client; an answer written at once, or its end, is kept whole: the
  // handler made its bytes already, and they count in the budget.
  if (!hold && !final && !c->out.empty()) {
    if (auto st = Drain(c); !st) return st;
    if (auto st = WaitForClient(c, limits.maxHeldAnswerBytes); !st) return st;
  }
  if (!hold && c->out.empty()) {
    // The common case: the socket takes it all at once.
    while (n > 0) {
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = static_cast<std::size_t>(n);
      ssize_t w = ::sendmsg(c->fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Error::FromErrno("write", "connection", errno));
        break;
      }
      c->owed += Owed(static_cast<std::size_t>(w));
      SkipWritten(iov, n, static_cast<std::size_t>(w));
    }
    if (n == 0) return Ok();
    c->out.SetFull();
  }
  // The rest stays with the connection.
  if (!Keep(c, c->out.Keep(iov, n, body)) || c->closing) return Fail("write: connection closed (answers kept past the bound)");
  if (hold) {
    return budget->Kept(c->share) <= limits.maxHeldAnswerBytes ? Ok() : Fail("write: held answer larger than the bound");
  }
  // A stream's frame reaches the client as written.
  if (flush) return WaitForClient(c, 0);
  return Ok();
}

bool Server::Impl::WriteOut(Conn* c, Next* next) {
  *next = Next::kWait;
  if (c->closing || c->hungUp) {
    Close(c);
    *next = Next::kClosed;
    return false;
  }
  if (c->holdUntil.load() != 0) return false;  // the timer wakes it at its time
  const std::size_t before = budget->Kept(c->share);
  if (auto st = Drain(c); !st) {
    Close(c);
    *next = Next::kClosed;
    return false;
  }
  if (!c->out.empty()) {
    // Its time limit runs from the last bit of progress.
    if (budget->Kept(c->share) != before || c->deadline.load() == 0) SetDeadline(*c, limits.writeTimeout);
    std::lock_guard l(c->mu);
    if (!c->wantOut) Arm(c, true);
    return false;
  }
  {
    std::lock_guard l(c->mu);
    Arm(c, false);
  }
  if (c->closeAfter) {
    ::shutdown(c->fd, SHUT_WR);
    Close(c);
    *next = Next::kClosed;
    return false;
  }
  c->phase = Conn::kIdle;
  SetDeadline(*c, limits.idleTimeout);
  return true;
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
