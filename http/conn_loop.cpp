// The loops' side of a connection: reading and parsing its requests, the
// answer bytes it keeps for a slow client, a file answer sent piece by
// piece as the client takes it, and closing. A loop's thread runs the
// handler of a request that is whole on the spot (serve_request.cpp); the
// rest of an answer its socket did not take goes out from here, on
// EPOLLOUT, with no thread waiting for the client.
#include <linux/sockios.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "http/server_impl.h"

namespace zelc::http {

using namespace std::chrono_literals;

using internal::Ns;
using internal::Owed;
using internal::RequestParser;

namespace {

// Longest blocking read of a loop's sole connection before its thread goes
// back to epoll_wait; a connection given to that loop meanwhile waits no
// longer than this for its first read.
constexpr auto kHoldFor = std::chrono::milliseconds(10);
constexpr int kTurns = 64;

constexpr std::string_view kRequestsPastBound = "requests being read passed the server's bound; try again later";

// The connection chosen, within the budget's Seat on this thread, to give
// its place to the request it seats: this thread closes it once the seat
// is taken, unless another holds it (SeatRequest).
thread_local std::shared_ptr<Conn>* givenForSeat = nullptr;

// Writes every byte to a non-blocking socket, waiting at most timeout for
// each bit of progress: the short texts of a refusal and of "100 Continue".
Status WriteString(int fd, std::string_view s, std::chrono::milliseconds timeout) {
  while (!s.empty()) {
    ssize_t w = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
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
    s.remove_prefix(static_cast<std::size_t>(w));
  }
  return Ok();
}

}  // namespace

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
      std::uint64_t taking;
      {
        std::lock_guard g(L.mu);
        dead.swap(L.closed);
        taking = ++L.takings;
      }
      dead.clear();
      L.freed.store(taking, std::memory_order_release);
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
      // that went away ends the request; one that reads takes the kept
      // answer's next bytes. The holder takes the events before it lets go.
      if (got & Conn::kGone) c->hungUp = true;
      if (got & Conn::kHup) {
        c->halfClosed = true;
        std::lock_guard g(c->mu);
        c->peerGone = true;
        if (c->cancel) c->cancel();
      }
      if ((ev.events & EPOLLOUT) && c->phase.load() == Conn::kHandling) DrainForHandler(c);
      continue;
    }
    std::uint32_t events = c->state.exchange(Conn::kBusy) & ~Conn::kBusy;
    ServeConn(c, events, &mine, generation);
    if (!mine) return true;
  }
}

void Server::Impl::ServeConn(Conn* c, std::uint32_t events, Loop** mine, std::uint64_t generation) {
  // The holder's own reference: once it closes c, the loop's owner may
  // drop the closed list's at any time.
  const std::shared_ptr<Conn> hold = c->shared_from_this();
  internal::pastHandOver = false;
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
  int file = -1;
  {
    std::lock_guard l(mu);
    // Out of the budget before its descriptor goes: the budget's cut may
    // shut it down till then.
    if (budget) budget->Leave(c->share, Ns(Clock::now()));
    PlaceFreed();
    c->requestCounted = false;
    std::lock_guard o(c->outMu);
    if (c->fd >= 0) {
      // Closing leaves the epoll set only when no other descriptor refers
      // to the socket; a child between fork and exec still holds one, and
      // its events would point at the freed connection.
      if (c->loop) ::epoll_ctl(c->loop->epfd, EPOLL_CTL_DEL, c->fd, nullptr);
      ::close(c->fd);
      c->fd = -1;
    }
    file = c->file.fd;
    c->file = {};
    if (auto it = conns.find(c->id); it != conns.end()) {
      keep = std::move(it->second);
      conns.erase(it);
      if (c->loop) c->loop->open.fetch_sub(1, std::memory_order_relaxed);
    }
    cv.notify_all();
  }
  if (file >= 0) CloseFile(file);
  // What it kept goes now, not when the loop frees it, and so does its
  // request's memory.
  {
    std::lock_guard o(c->outMu);
    c->out.Clear();
  }
  c->parser.reset();
  NoteSmall(c, 0);
  // Events of it may still wait in the loop's batch: the loop frees it.
  if (keep && c->loop) {
    Loop* L = c->loop;
    {
      std::lock_guard g(L->mu);
      L->closed.push_back(std::move(keep));
    }
    if (auto hook = internal::closedAfterHandOver.load(std::memory_order_relaxed); hook && internal::pastHandOver) {
      hook(*L, c);
    }
  }
}

bool Server::Impl::TakeUnread(Conn* c) {
  char sink[internal::kReadChunk];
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
  char buf[internal::kReadChunk];
  bool mustRead = true;
  int turns = 0;
  for (;;) {
    // A client that keeps sending holds its loop's others no longer than
    // this many reads and answers at a time.
    if (turns >= kTurns && (mustRead || !c->pending.empty())) return Next::kYield;
    // The budget chose this unfinished request to go (its read side is shut).
    if (c->requestCut) {
      Refuse(c, 503, std::string(kRequestsPastBound));
      return Next::kClosed;
    }
    // Its request waits for room: nothing of it is read until the budget
    // lets it in, so its sender waits in its own socket.
    if (c->waitingForRoom) {
      if (c->closing || c->hungUp || !c->parser) {
        Close(c);
        return Next::kClosed;
      }
      const auto room = budget->StateOf(c->share);
      if (room == internal::Budget::Room::kOut) {
        Refuse(c, 503, std::string(kRequestsPastBound));
        return Next::kClosed;
      }
      if (room == internal::Budget::Room::kWait) {
        waitingTurns.fetch_add(1, std::memory_order_relaxed);
        return Next::kWait;
      }
      c->waitingForRoom = false;
      {
        // Watched for input again, and no longer for the wake's output.
        std::lock_guard l(c->mu);
        Arm(c, c->wantOut, true);
      }
      if (!SendContinue(c)) {
        Close(c);
        return Next::kClosed;
      }
      SetBodyDeadline(*c);
    }
    // An answer still being written, or held: no next request before it
    // is all out.
    if (c->phase == Conn::kWriting) {
      Next next;
      if (!WriteOut(c, &next)) return next;
    }
    // Between requests: no next one while the client leaves its answers
    // unread past the bound.
    if (c->phase == Conn::kIdle && (c->waitingForReader || c->owed.load() > limits.maxUnreadAnswerBytes)) {
      if (c->closing) {
        Close(c);
        return Next::kClosed;
      }
      if (WaitForReader(c)) return Next::kWait;
    }
    std::string_view in;
    std::string carried;
    bool peeked = false;
    std::size_t direct = 0;  // body bytes read straight into the body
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
      // A body's bytes go straight into its room, not through buf: a copy
      // less of every large body. A read takes what room there is (at least
      // a chunk, at most kBodyRead), so a large body takes fewer reads too.
      const std::size_t left = !peek && c->parser ? c->parser->BodyLeft() : 0;
      std::size_t asked = sizeof buf;
      ssize_t n;
      if (left >= sizeof buf) {
        const std::string& body = c->parser->request().body;
        const std::size_t spare = body.capacity() - body.size();
        // Before the room grows: what the client has sent already, which
        // lets it grow once rather than in steps.
        std::size_t queued = 0;
        if (int q = 0; spare < sizeof buf && ::ioctl(c->fd, FIONREAD, &q) == 0 && q > 0) {
          queued = static_cast<std::size_t>(q);
        }
        asked = std::min({left, internal::kBodyRead, std::max({spare, queued, sizeof buf})});
        n = c->parser->ReadBody(asked, queued, [&](char* into, std::size_t k) {
          return ::recv(c->fd, into, k, hold ? 0 : MSG_DONTWAIT);
        });
        direct = n > 0 ? static_cast<std::size_t>(n) : 0;
      } else {
        n = ::recv(c->fd, buf, sizeof buf, (hold ? 0 : MSG_DONTWAIT) | (peek ? MSG_PEEK : 0));
      }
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
      mustRead = static_cast<std::size_t>(n) == asked;
      ++turns;
      if (direct == 0) in = std::string_view(buf, static_cast<std::size_t>(n));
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
      c->continueOwed = false;
      c->heardFed = c->headHeard = 0;
      c->requestStart = Clock::now();
      // The first request's limit runs from the accept.
      if (c->served > 0) c->deadline = Ns(c->requestStart + limits.headerTimeout);
    }
    bool headBefore = p.HeadDone();
    std::size_t used = direct > 0 ? direct : p.Feed(in);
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
    // Chosen to give its place at the cap (or its time passed): never served.
    if (c->closing) {
      Close(c);
      return Next::kClosed;
    }
    if (!headBefore && p.HeadDone() && !SeatRequest(c, p)) {
      if (c->closing) {  // chosen to give its place meanwhile
        Close(c);
        return Next::kClosed;
      }
      seatRefused.fetch_add(1, std::memory_order_relaxed);
      LogThrottled("http: " + std::to_string(maxConns) +
                   " connections open; refusing a request whose caller may take none of their places");
      IgnoreError(WriteString(c->fd, kTooMany, limits.writeTimeout));
      ::shutdown(c->fd, SHUT_WR);
      Close(c);
      return Next::kClosed;
    }
    if (!headBefore && !p.HeadDone() && c->seated && p.Fed() >= c->headHeard + internal::kReadChunk) {
      // A read's worth of a kept connection's next head is progress; a
      // byte now and then is none.
      c->headHeard = p.Fed();
      budget->Progress(c->share);
    }
    const auto room = KeepRequest(c, p);
    if (room == internal::Budget::Room::kOut) {
      Refuse(c, 503, std::string(kRequestsPastBound));
      return Next::kClosed;
    }
    if (!headBefore && p.HeadDone() && p.ExpectContinue() && !p.Done()) c->continueOwed = true;
    if (room == internal::Budget::Room::kWait) {
      // Read no further until there is room; a client that waits for
      // "100 Continue" gets it then. Its wait is a body's. Its socket is
      // not watched for input meanwhile: what its sender sends costs
      // nothing till the budget's wake re-arms it.
      c->waitingForRoom = true;
      SetBodyDeadline(*c);
      if (auto hook = internal::beforeUnwatch.load(std::memory_order_relaxed)) hook(c);
      Unwatch(c);
      // Let in or cut before it was unwatched: the wake's event may be lost.
      const bool waits = budget->StateOf(c->share) == internal::Budget::Room::kWait;
      if (auto hook = internal::afterWaitCheck.load(std::memory_order_relaxed)) hook(c);
      if (waits) return Next::kWait;
      continue;
    }
    if (!SendContinue(c)) {
      Close(c);
      return Next::kClosed;
    }
    if (p.Done()) {
      if (used < in.size() && !peeked) c->pending.assign(in.substr(used));
      if (!ServeRequest(c, mine, generation)) return Next::kClosed;
      ++turns;
      continue;
    }
    if (p.HeadDone()) {
      // Progress on the body: another wait, within the whole request's.
      SetBodyDeadline(*c);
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

void Server::Impl::Unwatch(Conn* c) {
  std::lock_guard l(c->mu);
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLET;  // a hang-up still comes
  ev.data.ptr = c;
  if (::epoll_ctl(c->loop->epfd, EPOLL_CTL_MOD, c->fd, &ev) != 0) {
    // Watched as before: its bytes only bring events that find it waiting.
    LogThrottled(std::string("http: epoll_ctl: ") + std::strerror(errno));
    return;
  }
  c->armedOut = false;
}

void Server::Impl::Kick(Conn* c) {
  // Under the budget's mutex: its Leave comes before Close closes the
  // descriptor, so it is open. Re-armed, the socket brings an event at
  // once: its bytes, or, with none (a client that waits for "100
  // Continue"), its room to write. The holder re-arms it as it reads on.
  if (c->fd < 0 || !c->loop) return;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = c;
  if (::epoll_ctl(c->loop->epfd, EPOLL_CTL_MOD, c->fd, &ev) != 0) {
    // Its time limit ends it.
    LogThrottled(std::string("http: epoll_ctl: ") + std::strerror(errno));
  }
}

void Server::Impl::Wake(Conn* c) { Kick(c); }

void Server::Impl::Cut(Conn* c, internal::Budget::Cut why) {
  // Under the budget's mutex: the connection's own thread sees the shut
  // socket and closes it (a request's, after its 503; one that gives its
  // place at the cap, without an answer).
  if (why == internal::Budget::Cut::kPlace) {
    c->closing = true;
    if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    if (c->waitingForRoom) Kick(c);
    // Not closed yet: a reference keeps it for the seat's thread.
    if (givenForSeat && !*givenForSeat) *givenForSeat = c->shared_from_this();
    return;
  }
  if (why == internal::Budget::Cut::kRequest) {
    c->requestCut = true;
    if (c->fd >= 0) ::shutdown(c->fd, SHUT_RD);
    // One that waits is not watched for input: it is told.
    if (c->waitingForRoom) Kick(c);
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

bool Server::Impl::SeatRequest(Conn* c, const RequestParser& p) {
  const Caller who = knownCaller ? knownCaller(p.request()) : Caller{};
  if (c->seated && who.rank == c->seatRank && who.id == c->seatId) {
    // Its next request, by the same caller: progress, unless its handler
    // comes at once (that tells the budget anyway).
    if (!p.Done()) budget->Progress(c->share);
    return true;
  }
  std::shared_ptr<Conn> given;
  givenForSeat = &given;
  const bool seated = budget->Seat(c->share, who.rank, who.id);
  givenForSeat = nullptr;
  // The place given stays taken till its connection is closed, and its own
  // loop's thread may wait long for a core: when nobody holds it, it is
  // closed here, so that its seat is free before this request is served
  // and the next connection finds its place at once.
  if (std::uint32_t idle = 0; given && given.get() != c && given->state.compare_exchange_strong(idle, Conn::kBusy)) {
    // Its holder now, never past a hand-over of its loop.
    const bool past = std::exchange(internal::pastHandOver, false);
    Close(given.get());
    internal::pastHandOver = past;
  }
  if (!seated) return false;
  c->seated = true;
  c->seatRank = who.rank;
  c->seatId = who.id;
  return true;
}

void Server::Impl::NoteSmall(Conn* c, std::size_t memory) {
  if (memory == c->smallHeld) return;
  if (memory > c->smallHeld) {
    smallAdded.fetch_add(memory - c->smallHeld, std::memory_order_relaxed);
    smallBytes.fetch_add(memory - c->smallHeld, std::memory_order_relaxed);
  } else {
    smallBytes.fetch_sub(c->smallHeld - memory, std::memory_order_relaxed);
  }
  c->smallHeld = memory;
}

internal::Budget::Room Server::Impl::KeepRequest(Conn* c, const RequestParser& p) {
  using Room = internal::Budget::Room;
  // A head, and a body declared at most kSmallBody (or chunked and no
  // larger so far), take no turn at the budget: they never wait nor are
  // refused for it, and the connection cap bounds what they hold in all.
  // Their memory counts where the trim after a burst looks.
  if (!c->requestCounted && (!p.HeadDone() || p.Done() || p.Small(internal::kSmallBody))) {
    NoteSmall(c, p.Memory());
    if (c->seated && p.HeadDone() && !p.Done() && p.Fed() >= c->heardFed + internal::kReadChunk) {
      c->heardFed = p.Fed();
      budget->Progress(c->share);
    }
    return Room::kIn;
  }
  NoteSmall(c, 0);  // the budget counts it from now on
  const std::int64_t now = Ns(Clock::now());
  // Its sender is heard for a read's worth of progress, or the end of the
  // request: a byte now and then is no progress.
  if (!c->requestCounted || p.Done() || p.Fed() >= c->heardFed + internal::kReadChunk) {
    c->share.Heard(now);
    c->heardFed = p.Fed();
    if (c->seated) budget->Progress(c->share);
  }
  c->requestCounted = true;
  std::size_t cuts = 0;
  const std::size_t whole = p.Done() ? 0 : p.Whole();
  Room room;
  if (whole > 0) {
    room = budget->Claim(c->share, p.Memory(), whole, now, &cuts);
  } else {
    room = budget->Request(c->share, p.Memory(), p.Done(), now, &cuts) ? Room::kIn : Room::kOut;
  }
  if (cuts > 0) {
    LogThrottled("http: requests being read passed " + std::to_string(limits.maxBodyBytesTotal) +
                 " bytes; refusing unfinished ones of callers without privilege, past their share, or quiet");
  }
  return c->requestCut ? Room::kOut : room;
}

bool Server::Impl::SendContinue(Conn* c) {
  if (!c->continueOwed) return true;
  c->continueOwed = false;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  c->owed += Owed(kContinue.size());
  return static_cast<bool>(WriteString(c->fd, kContinue, limits.writeTimeout));
}

void Server::Impl::ReleaseRequest(Conn* c) {
  if (!c->requestCounted) return;
  c->requestCounted = false;
  budget->Request(c->share, 0, true, Ns(Clock::now()));
}

bool Server::Impl::Keeps(Conn* c) {
  std::lock_guard o(c->outMu);
  return !c->out.empty() || c->file.left > 0;
}

Status Server::Impl::Drain(Conn* c, bool files, bool* more) {
  std::lock_guard o(c->outMu);
  if (c->fd < 0) return Fail("write: connection closed");
  for (int pieces = 0;;) {
    const auto sent = c->out.SendTo(c->fd);
    c->owed += sent.owed;
    if (sent.bytes > 0) budget->Answer(c->share, 0, sent.bytes, sent.read, Ns(Clock::now()));
    if (sent.error != 0) return Fail(Error::FromErrno("write", "connection", sent.error));
    if (!c->out.empty() || !files || c->file.left == 0) return Ok();
    if (pieces++ == internal::kFilePiecesPerTurn) {
      if (more) *more = true;
      return Ok();
    }
    // The socket took all: the file's next piece.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(c->file.left, internal::kFilePiece));
    std::string piece(want, '\0');
    ssize_t n;
    do {
      n = ::pread(c->file.fd, piece.data(), want, static_cast<off_t>(c->file.offset));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return Fail("write: the file is shorter than its answer");
    piece.resize(static_cast<std::size_t>(n));
    c->file.offset += static_cast<std::uint64_t>(n);
    c->file.left -= static_cast<std::uint64_t>(n);
    if (c->file.left == 0) {
      CloseFile(c->file.fd);
      c->file.fd = -1;
    }
    if (!Keep(c, c->out.Keep(std::move(piece))) || c->closing) return Fail("write: connection closed (answers kept past the bound)");
  }
}

void Server::Impl::DrainForHandler(Conn* c) {
  // A failure is the handler's to see at its next write, or the server's
  // once it returns.
  IgnoreError(Drain(c));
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
  bool more = false;
  if (auto st = Drain(c, true, &more); !st) {
    Close(c);
    *next = Next::kClosed;
    return false;
  }
  if (more) {
    // A fast reader of a file: the loop's others get their turn first.
    SetDeadline(*c, limits.writeTimeout);
    *next = Next::kYield;
    return false;
  }
  if (Keeps(c)) {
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
  budget->Progress(c->share);  // its answer is all out
  SetDeadline(*c, limits.idleTimeout);
  return true;
}

}  // namespace zelc::http
