// What a handler's thread does with its connection: it runs the handler of
// a request that is whole, writes the answer as the handler makes it, and
// waits for a slow client only when a stream writes on past what its
// connection may keep, and then only as long as the request may still wait
// in all. What the socket does not take goes to the connection, whose loop
// writes it as the client reads (conn_loop.cpp), a file answer too.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "http/server_impl.h"

namespace zelc::http {

using namespace std::chrono_literals;

using internal::Ns;
using internal::Owed;

namespace {

const ContextKey<HoldSlot> kHoldKey{"http.answerHold"};
// The request's number, as the value's address (it owns nothing).
const ContextKey<char> kRequestKey{"http.request"};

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
    if (!err_ || d.empty() || fileSent_) return;
    if (noBody_) {
      if (head_) headBytes_ += d.size();
      return;
    }
    buf_.append(d);
    if (buf_.size() >= internal::kFlushAt) Send(false);
  }
  void WriteOwned(std::string&& d) override {
    WriteHeader(200);
    if (!err_ || d.empty() || noBody_ || !buf_.empty() || fileSent_) return Write(d);
    buf_ = std::move(d);
    if (buf_.size() >= internal::kFlushAt) Send(false);
  }
  // A stream's frame reaches the client as written: what the socket does
  // not take at once, the connection's loop writes as the client reads.
  Status Flush() override {
    WriteHeader(200);
    Send(false);
    return err_;
  }
  // The file's bytes go out from the connection's loop as the client takes
  // them, a piece at a time: the handler returns, and no thread waits for
  // a slow reader. Only as the whole answer's body, before anything of it
  // was sent, and not for a held answer.
  bool SendFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    WriteHeader(200);
    if (!err_ || noBody_ || headerSent_ || !buf_.empty() || length == 0 || fileSent_) return false;
    if (c_.slot && c_.slot->until.load(std::memory_order_relaxed) != 0) return false;
    if (!server_.TakeFileFd()) {
      // The open connections and file answers hold every descriptor the
      // server may take: the client tries again, nothing else waits.
      Reset();
      header_.Set("Retry-After", "1");
      WriteError(*this, "the file cannot be sent now (every descriptor the server may take is in use); try again later",
                 503);
      fileSent_ = true;
      return true;
    }
    // Out of descriptors all the same: nothing went out yet, so the caller
    // writes the bytes itself.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
      server_.budget->GiveFile();
      return false;
    }
    header_.Set("Content-Length", std::to_string(length));
    Send(false);  // the head
    if (!err_) {
      server_.CloseFile(own);
      return true;  // the client is gone: the answer failed either way
    }
    server_.AttachFile(&c_, own, offset, length);
    sent_ += length;
    fileSent_ = true;
    return true;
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
    // Each thread's head buffer serves its answers in turn.
    thread_local std::string headBuf;
    std::string_view head;
    if (!headerSent_) {
      headBuf.clear();
      if (headBuf.capacity() > internal::kFlushAt) headBuf.shrink_to_fit();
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
    if (n > 0) {
      const bool hold = c_.slot && c_.slot->until.load(std::memory_order_relaxed) != 0;
      err_ = server_.Put(&c_, iov, n, hold, final, body.size() == buf_.size() ? &buf_ : nullptr);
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
  bool fileSent_ = false;
  bool declared_ = false;
  std::uint64_t declaredLength_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t headBytes_ = 0;
  Framing framing_ = kNone;
  std::string buf_;
  Status err_;
};

}  // namespace

bool Server::Impl::ServeRequest(Conn* c, Loop** mine, std::uint64_t generation) {
  auto parser = std::move(c->parser);
  Request& r = parser->request();
  c->phase = Conn::kHandling;
  // While its handler runs it gives no place at the cap.
  budget->InUse(c->share, true);
  c->deadline = 0;
  c->waitLeft = limits.handlerWriteTimeout;
  // Every thread derives its requests' contexts from one of its own, so
  // they share no reference count across threads.
  static thread_local const Context base = WithoutCancel(Context::Background());
  if (!c->slot) {
    c->slot = std::make_shared<HoldSlot>();
    c->slot->longest.store(std::chrono::duration_cast<std::chrono::nanoseconds>(limits.maxAnswerHold).count(),
                           std::memory_order_relaxed);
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
  // The request's memory counts until its handler is done with it, and is
  // given back before anything below may close the connection.
  parser.reset();
  NoteSmall(c, 0);
  ReleaseRequest(c);
  budget->InUse(c->share, false);  // heard from now
  const std::int64_t holdUntil = c->slot->until.exchange(0);
  const bool taken = TakeUnread(c);
  if (*mine) {
    std::lock_guard g((*mine)->mu);
    if ((*mine)->generation == generation) {
      (*mine)->handlerSince = 0;
    } else {
      *mine = nullptr;  // another thread runs the loop now
      internal::pastHandOver = true;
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
  if (!gone && Keeps(c)) {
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

bool HoldAnswerUntil(const Context& ctx, std::chrono::steady_clock::time_point until) {
  // Only the request being handled holds: a context of an ended one (a
  // later request on the same connection is another) gets false, and its
  // caller waits itself. One the server ended because its client shut its
  // side still holds: that client can still read its answer.
  const HoldSlot* slot = ctx.Value(kHoldKey);
  if (!slot || !slot->handling.load(std::memory_order_acquire)) return false;
  const auto number = reinterpret_cast<std::uintptr_t>(static_cast<const void*>(ctx.Value(kRequestKey)));
  if (number == 0 || number != slot->request.load(std::memory_order_acquire)) return false;
  const std::int64_t cap = Ns(Clock::now()) + slot->longest.load(std::memory_order_relaxed);
  const std::int64_t at = std::min(Ns(until), cap);
  slot->until.store(std::max<std::int64_t>(at, 1));
  return true;
}

bool Server::Impl::TakeFileFd() { return budget->TakeFile(); }

void Server::Impl::CloseFile(int fd) {
  ::close(fd);
  budget->GiveFile();
}

void Server::Impl::AttachFile(Conn* c, int fd, std::uint64_t offset, std::uint64_t length) {
  std::lock_guard o(c->outMu);
  if (c->file.fd >= 0) CloseFile(c->file.fd);
  c->file = {fd, offset, length};
}

Status Server::Impl::WaitForClient(Conn* c, std::size_t most) {
  // The request's whole wait is bounded, however slowly the client keeps
  // reading: a trickle of reads holds the thread no longer than that.
  const auto start = Clock::now();
  const auto end = start + c->waitLeft;
  struct Spent {
    Conn* c;
    Clock::time_point start;
    ~Spent() { c->waitLeft = std::max(Clock::duration::zero(), c->waitLeft - (Clock::now() - start)); }
  } spent{c, start};
  while (budget->Kept(c->share) > most) {
    if (c->closing) return Fail("write: connection closed");
    const auto left = end - Clock::now();
    if (left <= Clock::duration::zero()) return Fail("write: client did not read the answer in time");
    int fd;
    {
      std::lock_guard o(c->outMu);
      fd = c->fd;
    }
    if (fd < 0) return Fail("write: connection closed");
    pollfd p{fd, POLLOUT, 0};
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(ms, 1 << 30)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) continue;
    if (rc < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) || c->closing) return Fail("write: connection closed");
    if (auto st = Drain(c); !st) return st;
  }
  return Ok();
}

Status Server::Impl::Put(Conn* c, iovec* iov, int n, bool hold, bool final, std::string* body) {
  // A stream that writes on while its connection keeps the bound waits for
  // its client; an answer written at once, or its end, is kept whole: the
  // handler made its bytes already, and they count in the budget.
  if (!hold && !final && budget->Kept(c->share) > 0) {
    if (auto st = Drain(c); !st) return st;
    if (auto st = WaitForClient(c, limits.maxHeldAnswerBytes); !st) return st;
  }
  bool kept;
  {
    std::lock_guard o(c->outMu);
    if (c->fd < 0) return Fail("write: connection closed");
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
        internal::SkipWritten(iov, n, static_cast<std::size_t>(w));
      }
      if (n == 0) return Ok();
      c->out.SetFull();
    }
    // The rest stays with the connection.
    kept = Keep(c, c->out.Keep(iov, n, body)) && !c->closing;
  }
  if (!kept) return Fail("write: connection closed (answers kept past the bound)");
  if (hold) {
    return budget->Kept(c->share) <= limits.maxHeldAnswerBytes ? Ok() : Fail("write: held answer larger than the bound");
  }
  if (!final) {
    // The loop's owner writes it as the client reads, while the handler
    // goes on (once the loop passed to another thread; until then, this
    // thread at its next write).
    std::lock_guard l(c->mu);
    if (!c->wantOut) Arm(c, true);
  }
  return Ok();
}

}  // namespace zelc::http
