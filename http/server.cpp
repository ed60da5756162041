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
// cancels the request's context, and writes what the handler's stream left
// for a slow client. The timer thread also closes connections whose time
// limit passed, wakes those whose held answer's time came, and gives the
// heap's free memory back once a burst of large requests is over. What a
// socket does not take of an answer at once stays with the connection,
// and its loop writes it on EPOLLOUT as the client reads, a file answer
// straight from its file; the handler's thread goes on meanwhile. A
// connection that keeps sending gets a bounded turn, then its loop's
// others go first. New connections go to the loop with the fewest; a loop
// left with a single connection waits for that one's next request in a
// blocking read rather than in epoll_wait, for a while: one system call
// less per request, as a thread per connection has.
//
// This file: starting, the threads, the timer, accepting and stopping. The
// loops' side of a connection is conn_loop.cpp, a handler's thread's
// serve_request.cpp; conn.h says who may touch a connection, until when.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "http/server_impl.h"

namespace zelc::http {

using namespace std::chrono_literals;

using internal::Ns;

namespace {

constexpr std::size_t kThreadStack = 8u << 20;
constexpr int kLoopsPerCore = 16;
// Descriptors left to the rest of the process, a handler's own of the file
// it opens among them.
constexpr std::size_t kReservedFds = 64;
// Connections chosen to give their place at the cap whose sockets are not
// closed yet: the new ones pass the cap by at most this many, out of the
// reserve.
constexpr std::size_t kMostGiving = kReservedFds / 4;
// A handler this old has its loop handed over and is watched for hang-up.
constexpr auto kWatchAfter = std::chrono::milliseconds(50);
constexpr std::int64_t kWatchAfterNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kWatchAfter).count();
// Accepting that waits for a place looks again at least this often: a
// place no close tells of (a file answer's descriptor given back, another
// listener's wait woken first) is seen by then.
constexpr std::int64_t kPlaceRecheckNs = 20'000'000;

int Cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace

void Server::Impl::LogThrottled(const std::string& text) {
  std::int64_t now = Ns(Clock::now());
  std::int64_t last = lastLogNs.load();
  if (now - last < 1'000'000'000 || !lastLogNs.compare_exchange_strong(last, now)) return;
  Log(text);
}

namespace {

// The program's trim threshold (0: never set) and the servers whose burst
// has it lowered.
std::mutex trimMu;
std::size_t programTrim = 0;
std::size_t serversLowering = 0;

void SetTrimThreshold(std::size_t bytes) {
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::min<std::size_t>(bytes, INT_MAX)));
}

}  // namespace

void SetHeapTrimThreshold(std::size_t bytes) {
  std::lock_guard l(trimMu);
  programTrim = bytes;
  SetTrimThreshold(serversLowering > 0 ? std::min(bytes, internal::kBurstTrimThreshold) : bytes);
}

std::size_t internal::HeapTrimLowered() {
  std::lock_guard l(trimMu);
  return serversLowering;
}

void Server::Impl::LowerTrimThreshold(bool low) {
  if (low == trimLowered) return;
  trimLowered = low;
  std::lock_guard l(trimMu);
  serversLowering += low ? 1 : -1;
  // Only the first server to lower it and the last to let it go set it.
  if (programTrim == 0 || serversLowering != (low ? 1u : 0u)) return;
  SetTrimThreshold(low ? std::min(programTrim, internal::kBurstTrimThreshold) : programTrim);
}

bool Server::Impl::TrimAfterBurst() {
  // Large blocks come from the threads' arenas and stay there for the next
  // request (no fresh pages for each); once the burst is over, what they
  // left free goes back to the system.
  // Small requests count here too, though not against the budget's bound.
  const auto t = budget->Get();
  const std::size_t added = t.added + smallAdded.load(std::memory_order_relaxed);
  const std::size_t held = t.requestBytes + t.answerBytes + smallBytes.load(std::memory_order_relaxed);
  const internal::TrimClock clock = internal::trimClock.load(std::memory_order_acquire);
  const std::int64_t now = clock ? clock() : Ns(Clock::now());
  // The budget saw each byte of the large ones; the small ones the timer
  // sees as it passes.
  heldPeak = std::max({heldPeak, held, t.peak});
  // A thread arena's free end goes back only at a free, and only past the
  // threshold: with it at its usual megabytes, the frees of a cut of
  // thousands of requests would leave that much in each arena. Lowered
  // while the burst grows, and for a while after: then a large request's
  // blocks stay at an arena's end again, however much is held beside it.
  if (internal::BurstGrew(held, lowAt)) {
    lowAt = held;
    lowUntilNs = now + internal::kBurstTrimLowNs;
    LowerTrimThreshold(true);
  } else if (trimLowered && now >= lowUntilNs) {
    LowerTrimThreshold(false);
  }
  // A trim while much was still held (a cut of thousands of connections
  // goes over several turns) is not the burst's last: what goes after it
  // is given back once that is down to a quarter too.
  if (added - trimmedAt < internal::kBurstBytes && trimmedHeld <= internal::kBurstBytes / 4) return trimLowered;
  // At most once a second: large calls one after another are no burst.
  if (!internal::BurstOver(held, heldPeak) || now - lastTrimNs < 1'000'000'000) return true;
  trimmedAt = added;
  trimmedHeld = held;
  lastTrimNs = now;
  heldPeak = held;
  // What stays held is no growth of the next burst.
  lowAt = held;
  budget->ResetPeak();
  // Over unless much is still held: large requests keep their arenas'
  // ends again.
  if (held <= internal::kBurstBytes / 4) LowerTrimThreshold(false);
  ::malloc_trim(0);
  trims.fetch_add(1, std::memory_order_relaxed);
  return trimLowered;
}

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
  std::size_t fdRoom = 0;  // descriptors the loops and connections may take; 0: no limit
  if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    fdRoom = rl.rlim_cur > kReservedFds + 16 ? static_cast<std::size_t>(rl.rlim_cur) - kReservedFds : 16;
  }
  // Several loops per core the process may run on: with only one, two
  // loops the scheduler put on one core leave another idle, and a loop
  // whose thread waits for a core holds all its connections. With as many
  // loops as clients, each client's loop holds it alone and waits in its
  // read. Half the thread budget stays for handlers that run long.
  int want = std::max(1, std::min(kLoopsPerCore * Cores(), limits.maxThreads / 2));
  // Each loop's epoll set is a descriptor the connections cannot have: under
  // a low limit no more loops than a thirty-second of that room.
  if (fdRoom > 0) want = std::max(1, std::min(want, static_cast<int>(fdRoom / 32)));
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
  // What the loops' epoll sets leave, one descriptor a connection: most
  // hold only their socket. A file answer's own descriptor comes out of
  // what the open connections leave, and a file past it is answered 503.
  if (fdRoom > 0) {
    fds = std::max<std::size_t>(1, fdRoom - std::min(fdRoom, loops.size()));
    maxConns = std::min(maxConns, fds);
  }
  budget->SetPlaces(maxConns, fds, kMostGiving,
                    std::chrono::duration_cast<std::chrono::nanoseconds>(limits.headGrace).count());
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
      if (d <= now && c->waitingForRoom.load() && self->budget->Refuse(c->share)) {
        // Waited for room past its time: its loop answers 503.
        c->deadline = now + std::chrono::duration_cast<std::chrono::nanoseconds>(L.writeTimeout).count();
        continue;
      }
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
        self->handOvers.fetch_add(1, std::memory_order_relaxed);
        loop->handlerSince = 0;
        stuck.push_back(loop.get());
      }
    }
    self->HandOver(stuck);
    stuck.clear();
    // Requests waiting for room: quiet ones may go for them by now.
    if (self->budget->Get().waiting > 0) self->budget->Admit(Ns(Clock::now()));
    const bool burst = self->TrimAfterBurst();
    if (auto hook = internal::timerLetGo.load(std::memory_order_relaxed)) hook(self->stopping);
    l.lock();
    // A burst not over yet is looked at again soon.
    if (burst) next = std::min(next, now + 1'000'000'000);
    // While connections are open, look at running handlers often enough to
    // hand their loops over and watch them for hang-up.
    // One accepted while the lock was let go told no one yet.
    if (any || !self->conns.empty()) next = std::min(next, now + kWatchAfterNs);
    auto wake = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(next)));
    // A stop that came while the lock was let go is not waited out (it is
    // set, and told, under the lock held now).
    if (self->stopping) break;
    if (auto hook = internal::timerSleeps.load(std::memory_order_relaxed)) hook(self->stopping);
    self->timerCv.wait_until(l, wake + 1ms);
  }
  self->LowerTrimThreshold(false);
  self->timerAlive = false;
  self->cv.notify_all();
}

std::int64_t Server::Impl::Accept(int lfd, internal::ListenQueue& queue, Taken& taken) {
  auto wait = [&](std::int64_t at) {
    acceptWaits.fetch_add(1, std::memory_order_relaxed);
    LogThrottled("http: " + std::to_string(maxConns) +
                 " connections open; new ones wait for a head in flight to make way");
    // What waits now connected by now: its grace is not run out again
    // once it is taken.
    queue.Mark(Ns(Clock::now()));
    return at;
  };
  for (;;) {
    // At the cap with no head that may make way yet, new connections wait
    // in the listener's queue, which costs no descriptor of ours: a client
    // that sends its head at once has it read when taken, and one that
    // sends it later (within its grace from its connect) finds a place
    // that a churn of connections sending nothing cannot take from it
    // before. Told before looking, so that a close after the look wakes
    // the wait.
    acceptWaiting.store(true);
    if (taken.fd < 0) {
      if (const std::int64_t at = budget->WhenPlace(Ns(Clock::now())); at != 0) return wait(at);
    }
    int fd = taken.fd;
    std::int64_t connected = taken.connectedNs;
    taken = {};
    if (fd < 0) {
      // Blocking: every read and write but a held connection's wait passes
      // MSG_DONTWAIT.
      fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        acceptWaiting.store(false, std::memory_order_relaxed);
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        throw errno;  // handled by the caller's loop
      }
      connected = queue.Accepted(Ns(Clock::now()));
      if (auto hook = internal::afterAccept.load(std::memory_order_relaxed)) hook(fd);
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
    bool in;
    std::size_t displacedBefore;
    std::int64_t when = 0;
    {
      std::lock_guard l(mu);
      // A free place, or the oldest head in flight's: never the place of a
      // connection whose caller is known (the budget's policy of places).
      displacedBefore = budget->Get().displaced;
      in = budget->Enter(c->share, Ns(Clock::now()), &when, connected);
      if (!in) {
        if (when == 0) ++refused;
      } else {
        c->id = nextId++;
        conns.emplace(c->id, c);
        c->loop->open.fetch_add(1, std::memory_order_relaxed);
        // The timer sleeps long while nothing is open; from now on it
        // watches the handlers.
        if (conns.size() == 1) timerCv.notify_all();
      }
    }
    if (!in && when != 0) {
      // The head that was to make way has sent its head meanwhile: this
      // one waits, taken, for the next place.
      taken = {fd, connected};
      return wait(when);
    }
    acceptWaiting.store(false, std::memory_order_relaxed);
    if (!in) {
      LogThrottled("http: " + std::to_string(maxConns) +
                   " connections open; refusing new ones (no head in flight may make way)");
      [[maybe_unused]] ssize_t n = ::send(fd, kTooMany.data(), kTooMany.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      continue;
    }
    if (budget->Get().displaced != displacedBefore) {
      LogThrottled("http: " + std::to_string(maxConns) +
                   " connections open; closing the oldest whose head is not whole yet for a new one");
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
      [I](internal::Share& s, internal::Budget::Cut why) { I->Cut(static_cast<Conn*>(s.owner()), why); },
      [I](internal::Share& s) { I->Wake(static_cast<Conn*>(s.owner())); },
      std::chrono::duration_cast<std::chrono::nanoseconds>(limits.requestQuietAfter).count());
  // A head whose bytes its loop has not read yet is read, not closed to
  // make way. Under the budget's mutex: its Leave comes before Close
  // closes the descriptor.
  impl_->budget->SetSent([](const internal::Share& s) {
    const auto* c = static_cast<const Conn*>(s.owner());
    int queued = 0;
    return c->fd >= 0 && ::ioctl(c->fd, FIONREAD, &queued) == 0 && queued > 0;
  });
  impl_->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl_->poolStopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl_->placeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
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
    if (c->file.fd >= 0) I.CloseFile(c->file.fd);
    c->file = {};
  }
  I.conns.clear();
  for (auto& loop : I.loops) {
    if (loop->epfd >= 0) ::close(loop->epfd);
    loop->epfd = -1;
  }
  if (I.stopFd >= 0) ::close(I.stopFd);
  if (I.poolStopFd >= 0) ::close(I.poolStopFd);
  if (I.placeFd >= 0) ::close(I.placeFd);
  I.stopFd = I.poolStopFd = I.placeFd = -1;
}

void Server::SetKeepAlivesEnabled(bool on) { impl_->keepAlive = on; }
void Server::SetErrorLog(std::function<void(const std::string&)> log) { impl_->errorLog = std::move(log); }
void Server::SetKnownCaller(std::function<Caller(const Request&)> known) { impl_->knownCaller = std::move(known); }
const Limits& Server::GetLimits() const { return impl_->limits; }

ServerStats Server::Stats() const {
  const auto kept = impl_->budget->Get();
  std::lock_guard l(impl_->mu);
  ServerStats st;
  st.connections = impl_->conns.size();
  st.threads = impl_->threads;
  st.peakThreads = impl_->peakThreads;
  st.refused = impl_->refused + impl_->seatRefused.load();
  st.acceptWaits = impl_->acceptWaits.load();
  st.displaced = kept.displaced;
  st.heads = kept.heads;
  st.seated = kept.seated;
  st.inUse = kept.inUse;
  st.timedOut = impl_->timedOut;
  st.readsHeld = impl_->readsHeld.load();
  st.heldAnswerBytes = kept.answerBytes;
  st.heldClosed = kept.answerCuts;
  st.bodyBytes = kept.requestBytes + impl_->smallBytes.load();
  st.bodyBytesCounted = kept.requestCounted;
  st.bodiesWaiting = kept.waiting;
  st.bodiesRefused = kept.requestCuts;
  st.waitingTurns = impl_->waitingTurns.load();
  st.heapTrims = impl_->trims.load();
  st.handOvers = impl_->handOvers.load();
  return st;
}

Status Server::Serve(Listener& ln) {
  auto& I = *impl_;
  if (I.shuttingDown) return Fail(Error(ErrServerClosed));
  if (!I.Start()) return Fail(Error::FromErrno("serve", ln.path(), errno ? errno : EAGAIN));
  int flags = ::fcntl(ln.fd(), F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(ln.fd(), F_SETFL, flags | O_NONBLOCK);
  int backoff = 0;
  std::int64_t placeAt = 0;  // waiting for a place at the cap till then
  internal::ListenQueue queue(ln.fd());
  Impl::Taken taken;
  struct CloseTaken {
    Impl::Taken& t;
    ~CloseTaken() {
      if (t.fd >= 0) ::close(t.fd);
    }
  } closeTaken{taken};
  for (;;) {
    if (placeAt != 0) {
      // The listener's queue waits meanwhile; a close tells of a place.
      const std::int64_t left = std::min(placeAt - Ns(Clock::now()), kPlaceRecheckNs);
      pollfd w[2] = {{I.placeFd, POLLIN, 0}, {I.stopFd, POLLIN, 0}};
      const int ms = left <= 0 ? 0 : static_cast<int>((left + 999'999) / 1'000'000);
      if (::poll(w, 2, ms) < 0 && errno != EINTR) return Fail(Error::FromErrno("accept", ln.path(), errno));
      if (I.shuttingDown) return Fail(Error(ErrServerClosed));
      std::uint64_t n;
      [[maybe_unused]] ssize_t r = ::read(I.placeFd, &n, sizeof n);
      I.acceptWaiting.store(false, std::memory_order_relaxed);
      placeAt = 0;
      // What came meanwhile has waited since.
      queue.Mark(Ns(Clock::now()));
    } else {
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
    }
    try {
      placeAt = I.Accept(ln.fd(), queue, taken);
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
      // A request waiting for room gets none now: 503.
      if (c->waitingForRoom.load()) I.budget->Refuse(c->share);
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
