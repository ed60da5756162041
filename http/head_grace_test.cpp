// A head in flight beside a churn of connections that send nothing: its
// place is its own for its grace from its client's connect (past the
// 100 ms within which a head sent is read, however fast the churn comes),
// a connection that waited in the listener's queue has waited part of its
// grace there, and a head whose bytes are in its socket is read, never
// closed to make way.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/budget.h"
#include "http/http.h"
#include "http/listen_queue.h"
#include "http/test_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::http {
namespace {

using internal::Budget;
using internal::Share;

constexpr std::int64_t kMs = 1'000'000;

std::int64_t NsOf(std::chrono::milliseconds d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

// A cap of four: three seats held by one caller, one head's room.
struct Cap {
  std::vector<const Share*> cut;
  std::set<const Share*> sent;  // heads whose bytes their loop has not read
  Budget b{1u << 30, 1u << 30, [this](Share& s, Budget::Cut) { cut.push_back(&s); }};
  std::vector<std::unique_ptr<Share>> shares;
  explicit Cap(std::int64_t graceNs) {
    b.SetPlaces(4, 0, 16, graceNs);
    b.SetSent([this](const Share& s) { return sent.count(&s) > 0; });
    for (int i = 0; i < 3; ++i) {
      Share& f = New();
      EXPECT_TRUE(b.Enter(f, 1));
      EXPECT_TRUE(b.Seat(f, Budget::kAnonymous, {}));
    }
  }
  Share& New() { return *shares.emplace_back(std::make_unique<Share>()); }
  bool Cut(const Share& s) const { return std::find(cut.begin(), cut.end(), &s) != cut.end(); }
  ~Cap() {
    for (auto& s : shares) b.Leave(*s);
  }
};

// The service's own grace, beside a churn faster than the heads' room
// would turn over were it counted from a shorter grace: the head that
// connected first sends at 100 ms and is seated.
TEST(HeadGrace, AHeadSentAHundredMillisecondsAfterItsConnectKeepsItsPlaceBesideAPacedChurn) {
  const std::int64_t grace = NsOf(Limits{}.headGrace);
  for (const std::int64_t every : {kMs / 2, 2 * kMs, 7 * kMs, 20 * kMs}) {
    SCOPED_TRACE(every);
    Cap f(grace);
    Share& probe = f.New();
    const std::int64_t t0 = 1000 * kMs;
    ASSERT_TRUE(f.b.Enter(probe, t0));
    for (std::int64_t at = t0 + every; at <= t0 + 100 * kMs; at += every) {
      std::int64_t when = 0;
      EXPECT_FALSE(f.b.Enter(f.New(), at, &when)) << at - t0;
      EXPECT_EQ(when, t0 + grace) << at - t0;
    }
    EXPECT_FALSE(f.Cut(probe));
    EXPECT_TRUE(f.b.Seat(probe, Budget::kAnonymous, {}));
  }
}

// A connection that waited in the listener's queue connected before its
// accept: its grace runs from then, so the churn's queue goes through the
// heads' room faster once it waited as long; and a head whose bytes are in
// its socket never makes way.
TEST(HeadGrace, AHeadMakesWayAtItsGraceFromItsConnectAndNeverWithBytesUnread) {
  constexpr std::int64_t kGrace = 150 * kMs, t0 = 1000 * kMs;
  const struct {
    const char* name;
    std::int64_t connected;  // the probe's, before its accept at t0 (0: at it)
    bool sent;
    std::int64_t free;  // when a churn connection may take its place (0: never)
  } cases[] = {
      {"connected at its accept", 0, false, t0 + kGrace},
      {"waited 60 ms in the queue", t0 - 60 * kMs, false, t0 + kGrace - 60 * kMs},
      {"waited past its grace", t0 - 500 * kMs, false, t0},
      {"waited past its grace, its head sent", t0 - 500 * kMs, true, 0},
      {"its head sent", 0, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cap f(kGrace);
    Share& probe = f.New();
    ASSERT_TRUE(f.b.Enter(probe, t0, nullptr, c.connected));
    if (c.sent) f.sent.insert(&probe);
    if (c.free == 0) {
      std::int64_t when = 0;
      EXPECT_FALSE(f.b.Enter(f.New(), t0 + 10 * kGrace, &when));
      EXPECT_EQ(when, t0 + 10 * kGrace + Budget::kSentRecheckNs);
      EXPECT_TRUE(f.cut.empty());
      // Once its loop read what it sent, a head that is not whole yet makes way.
      f.sent.clear();
      EXPECT_EQ(f.b.WhenPlace(t0 + 10 * kGrace), 0);
      EXPECT_TRUE(f.b.Enter(f.New(), t0 + 10 * kGrace));
      EXPECT_TRUE(f.Cut(probe));
      continue;
    }
    if (c.free > t0) {
      EXPECT_EQ(f.b.WhenPlace(c.free - 1), c.free);
      EXPECT_FALSE(f.b.Enter(f.New(), c.free - 1));
    }
    EXPECT_TRUE(f.b.Enter(f.New(), c.free));
    EXPECT_TRUE(f.Cut(probe));
  }
}

// Two heads: of those past their grace, one sent is passed over for the
// next that sent nothing.
TEST(HeadGrace, TheOldestHeadThatSentNothingMakesWay) {
  std::vector<const Share*> cut;
  Budget places{1u << 30, 1u << 30, [&](Share& s, Budget::Cut) { cut.push_back(&s); }};
  Share a, c, d, e;
  places.SetPlaces(2, 0, 16, 0);
  places.SetSent([&](const Share& s) { return &s == &a; });
  ASSERT_TRUE(places.Enter(a, 1));
  ASSERT_TRUE(places.Enter(c, 2));
  ASSERT_TRUE(places.Enter(d, 3));
  EXPECT_EQ(cut, (std::vector<const Share*>{&c}));
  ASSERT_TRUE(places.Enter(e, 4));
  EXPECT_EQ(cut, (std::vector<const Share*>{&c, &d}));
  for (Share* s : {&a, &c, &d, &e}) places.Leave(*s);
}

// Descriptors closed on every path.
struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) ::close(fd);
  }
  int Keep(int fd) {
    if (fd >= 0) fds.push_back(fd);
    return fd;
  }
};

// The listener's queue, of a unix listener (told by the socket
// diagnostics) and of a TCP one (told by TCP_INFO: the connections waiting,
// not the backlog): the connections it held at a note connected by then,
// and are the next ones accepted.
TEST(HeadGrace, TheListenQueueTellsWhenItsConnectionsConnected) {
  for (const int family : {AF_UNIX, AF_INET}) {
    SCOPED_TRACE(family == AF_UNIX ? "unix" : "tcp");
    testutil::TempDir dir;
    Fds fds;
    const int lfd = fds.Keep(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_GE(lfd, 0);
    sockaddr_storage addr{};
    socklen_t addrLen = 0;
    if (family == AF_UNIX) {
      auto* a = reinterpret_cast<sockaddr_un*>(&addr);
      a->sun_family = AF_UNIX;
      std::strncpy(a->sun_path, (dir / "q.sock").c_str(), sizeof a->sun_path - 1);
      addrLen = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addrLen = sizeof *a;
    }
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), addrLen), 0);
    ASSERT_EQ(::listen(lfd, 16), 0);
    ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &addrLen), 0);  // the port the kernel gave
    // The test's own look; a unix listener's needs the diagnostics.
    const int diag = family == AF_UNIX ? fds.Keep(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) : -1;
    if (family == AF_UNIX) {
      ASSERT_GE(diag, 0);
      EXPECT_EQ(internal::ListenQueueLength(lfd, -1), -1);
    }
    EXPECT_EQ(internal::ListenQueueLength(lfd, diag), 0);
    // A TCP connect returns before the kernel has queued it on the
    // listener's side (the handshake's last ACK): the count is waited for.
    long queued = 0;
    auto connect = [&](int n) {
      for (int i = 0; i < n; ++i) {
        const int fd = fds.Keep(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), addrLen), 0) << std::strerror(errno);
      }
      queued += n;
      for (auto until = Clock::now() + std::chrono::seconds(10);
           internal::ListenQueueLength(lfd, diag) != queued && Clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_EQ(internal::ListenQueueLength(lfd, diag), queued);
    };
    auto accept = [&] {
      EXPECT_GE(fds.Keep(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC)), 0);
      --queued;
    };
    ASSERT_NO_FATAL_FAILURE(connect(3));
    internal::ListenQueue q(lfd);
    // A look once every 50 ms at most.
    constexpr std::int64_t first = 10 * kMs, second = first + 50 * kMs, later = second + 100 * kMs;
    q.Mark(first);
    ASSERT_NO_FATAL_FAILURE(connect(2));
    q.Mark(second - 1);  // too soon after the last look: not noted
    q.Mark(second);
    const std::int64_t want[] = {first, first, first, second, second, later};
    for (std::size_t i = 0; i < std::size(want); ++i) {
      if (i == 5) {
        ASSERT_NO_FATAL_FAILURE(connect(1));
      }
      accept();
      EXPECT_EQ(q.Accepted(later), want[i]) << i;
    }
    EXPECT_EQ(internal::ListenQueueLength(lfd, diag), 0);
    // An empty queue is not looked at: what comes after is noted at the
    // next look.
    q.Mark(later);
    ASSERT_NO_FATAL_FAILURE(connect(1));
    q.Mark(later + 1);
    accept();
    EXPECT_EQ(q.Accepted(later + 100 * kMs), later + 1);
  }
}

// The server on a listener of its own (its queue as short as the test
// asks), its requests answered "ok", and GET /block held till the test
// lets it go.
class HeadsInFlight : public ::testing::Test {
 protected:
  void Start(Limits limits, int backlog) {
    path = dir / ("s" + std::to_string(++started) + ".sock");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, backlog), 0);
    listener = Listener(fd, path);
    server = std::make_unique<Server>(
        [this](ResponseWriter& w, const Request& r) {
          if (r.path == "/block") {
            std::unique_lock l(mu);
            blocked = true;
            cv.notify_all();
            cv.wait_for(l, std::chrono::seconds(60), [&] { return released; });
          }
          w.Write("ok");
        },
        limits);
    server->SetErrorLog([](const std::string&) {});
    serving = std::jthread([this] { IgnoreError(server->Serve(listener)); });
  }
  void Release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
  void TearDown() override {
    Release();
    if (!server || !serving.joinable()) return;
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    IgnoreError(server->Shutdown(ctx));
    cancel();
    serving.join();
  }
  // Waits for the server's counters to show what done asks.
  template <typename F>
  bool WaitFor(F&& done) {
    for (auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until;) {
      if (done(server->Stats())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done(server->Stats());
  }
  // n idle callers seated, each answered once.
  void Fill(std::vector<std::unique_ptr<testing::Client>>& fill, int n) {
    for (int i = 0; i < n; ++i) {
      auto& c = fill.emplace_back(std::make_unique<testing::Client>(path));
      ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_NE(c->Answer().find("HTTP/1.1 200"), std::string::npos) << i;
    }
  }
  // A connection that sends nothing, made without waiting; false when the
  // listener's queue is full.
  bool Silent(std::vector<int>& fds) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      EXPECT_EQ(errno, EAGAIN);
      ::close(fd);
      return false;
    }
    fds.push_back(fd);
    return true;
  }
  // A connection made once the listener's queue has room, within 20 s;
  // -1 when none came.
  int Behind() {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    for (auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until;) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) return -1;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
      }
      ::close(fd);
      if (errno != EAGAIN) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
  }
  static void CloseAll(std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
  testutil::TempDir dir;
  std::string path;
  std::unique_ptr<Server> server;
  Listener listener;
  std::jthread serving;
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false, released = false;
  int started = 0;
};

constexpr const char* kGet = "GET /probe HTTP/1.1\r\nHost: x\r\n\r\n";

// The only loop held in a handler, so that nothing is read: a head sent
// at once stays in its socket while a churn comes, every head's grace over
// at once. The churn's heads make way, the one sent does not, and it is
// answered once its loop reads it.
TEST_F(HeadsInFlight, AHeadSentAtOnceIsNeverClosedToMakeWay) {
  Limits limits;
  limits.maxConnections = 64;  // 62 seats, two heads' room
  limits.maxThreads = 1;       // one loop, no thread to take it over
  limits.headGrace = std::chrono::milliseconds(0);
  Start(limits, 4096);
  std::vector<std::unique_ptr<testing::Client>> fill;
  Fill(fill, 61);
  testing::Client blocker(path);
  ASSERT_TRUE(blocker.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return blocked; }));
  }
  ASSERT_TRUE(WaitFor([](const ServerStats& st) { return st.seated == 62 && st.heads == 0; }));
  testing::Client probe(path);
  ASSERT_TRUE(probe.Send(kGet));
  ASSERT_TRUE(WaitFor([](const ServerStats& st) { return st.heads == 1; }));
  // The churn: one takes the last place, each of the others the place of
  // the oldest head that sent nothing.
  std::vector<int> churn;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Silent(churn));
  EXPECT_TRUE(WaitFor([](const ServerStats& st) { return st.displaced == 3 && st.heads == 2; }));
  Release();
  EXPECT_NE(probe.Answer().find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(blocker.Answer().find("HTTP/1.1 200"), std::string::npos);
  CloseAll(churn);
}

// The head that was to make way sends its head between the accept that
// took a connection for its place and that connection's look for it (the
// seam between the two): the head is read, never closed, and the
// connection taken is kept, not answered 503, and placed once the head's
// seat gives it one.
TEST_F(HeadsInFlight, AConnectionTakenForAPlaceThatWentMeanwhileIsKeptForTheNext) {
  Limits limits;
  limits.maxConnections = 32;  // 31 seats, one head's room
  limits.maxThreads = 1;       // one loop, held in a handler till the test lets it go
  limits.headGrace = std::chrono::milliseconds(0);
  Start(limits, 4096);
  std::vector<std::unique_ptr<testing::Client>> fill;
  Fill(fill, 30);
  testing::Client blocker(path);
  ASSERT_TRUE(blocker.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return blocked; }));
  }
  ASSERT_TRUE(WaitFor([](const ServerStats& st) { return st.seated == 31 && st.heads == 0; }));
  testing::Client head(path);
  ASSERT_TRUE(WaitFor([](const ServerStats& st) { return st.heads == 1; }));
  static std::atomic<int> headFd{-1};
  headFd = head.fd;
  struct Seam {
    Seam() {
      internal::afterAccept.store(+[](int) {
        if (const int fd = headFd.exchange(-1); fd >= 0) testutil::SendAll(fd, kGet);
      });
    }
    ~Seam() { internal::afterAccept.store(nullptr); }
  } seam;
  const std::size_t waitsBefore = server->Stats().acceptWaits;
  testing::Client late(path);
  ASSERT_TRUE(late.Send(kGet));
  EXPECT_TRUE(WaitFor([&](const ServerStats& st) { return st.acceptWaits > waitsBefore; }));
  EXPECT_EQ(headFd.load(), -1) << "the seam was not called";
  Release();
  EXPECT_NE(blocker.Answer().find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(head.Answer().find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(late.Answer().find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(server->Stats().refused, 0u);
}

// The listener's queue full of connections that send nothing, behind the
// heads' room, a grace past the test's own bounds: places come one at a
// time as the seated ones close. The connections that waited in the queue
// keep their grace from their connect (none makes way), and a head behind
// them, sent at once or once its connection is taken, is read and
// answered.
TEST_F(HeadsInFlight, BehindAFullListenQueueAHeadSentInItsGraceIsRead) {
  const struct {
    const char* name;
    bool atOnce;
  } cases[] = {{"sent at once", true}, {"sent once taken", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Limits limits;
    limits.maxConnections = 64;
    limits.headGrace = std::chrono::seconds(30);
    Start(limits, 2);  // the queue holds three
    std::vector<std::unique_ptr<testing::Client>> fill;
    Fill(fill, 62);
    std::vector<int> heads, churn;
    ASSERT_TRUE(Silent(heads));
    ASSERT_TRUE(Silent(heads));
    ASSERT_TRUE(WaitFor([](const ServerStats& st) { return st.heads == 2; }));
    int queued = 0;
    while (queued < 16 && Silent(churn)) ++queued;
    ASSERT_LT(queued, 16) << "the listener's queue never filled";
    ASSERT_TRUE(WaitFor([](const ServerStats& st) { return st.acceptWaits > 0; }));
    // The two heads go: two of the queue take their places, the others
    // find the cap, and the probe's connect finds room behind them.
    CloseAll(heads);
    auto probe = std::make_unique<testing::Client>(dir / "none.sock");
    probe->fd = Behind();
    ASSERT_GE(probe->fd, 0) << "no room in the listener's queue within 20 s";
    if (c.atOnce) {
      ASSERT_TRUE(probe->Send(kGet));
    }
    // Two seats go: the rest of the queue is taken.
    fill[0].reset();
    fill[1].reset();
    if (!c.atOnce) {
      const std::size_t want = static_cast<std::size_t>(queued) + 1;
      ASSERT_TRUE(WaitFor([&](const ServerStats& st) { return st.heads == want; }));
      ASSERT_TRUE(probe->Send(kGet));
    }
    EXPECT_NE(probe->Answer().find("HTTP/1.1 200"), std::string::npos);
    const ServerStats st = server->Stats();
    EXPECT_EQ(st.displaced, 0u);
    EXPECT_EQ(st.refused, 0u);
    probe.reset();
    CloseAll(churn);
    fill.clear();
    TearDown();
    server.reset();
    released = blocked = false;
  }
}

}  // namespace
}  // namespace zelc::http
