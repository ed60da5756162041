// A client that sends requests and does not read their answers: the server
// stops reading its requests while its unread answers pass the bound, then
// answers every one in order once it reads; one that never reads is dropped
// by the write time-out.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "tests/testutil/testutil.h"
#include "tests/testutil/unix_socket.h"
#include "tests/testutil/wait_for.h"

// A namespace of its own: the module's tests share a unity unit.
namespace zelc::http::unread {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPad = 1000;  // body bytes of an answer beside its number

using testutil::Dial;
using testutil::SendAll;

using testutil::WaitFor;

// A connection closed on every path; shut first, so that a thread blocked
// in a send on it returns before it is joined.
struct Conn {
  explicit Conn(int f) : fd(f) {}
  ~Conn() {
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }
  int fd;
};

// Requests /0 ... /n-1 on fd, pipelined, from a thread of their own. Its
// end shuts fd, so that a send still blocked returns and the thread joins.
struct Pipeliner {
  Pipeliner(int fd, int n)
      : fd(fd), t([fd, n] {
          std::string batch;
          for (int i = 0; i < n; ++i) {
            batch += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
            if (batch.size() > 8192 || i + 1 == n) {
              if (!SendAll(fd, batch)) return;
              batch.clear();
            }
          }
        }) {}
  ~Pipeliner() { ::shutdown(fd, SHUT_RDWR); }
  int fd;
  std::jthread t;
};

// What the peer sends until it closes, at most limit long.
std::string ReadToEnd(int fd, std::chrono::milliseconds limit = 20s) {
  std::string got;
  char buf[4096];
  for (auto until = Clock::now() + limit; Clock::now() < until;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class UnreadAnswers : public ::testing::Test {
 protected:
  void Start(Limits limits) {
    server = std::make_unique<Server>(
        [this](ResponseWriter& w, const Request& r) {
          ++calls;
          w.Write("answer " + r.path + "\n" + std::string(kPad, 'x'));
        },
        limits);
    server->SetErrorLog([](const std::string&) {});
    auto ln = ListenUnix(sock);
    ASSERT_TRUE(ln) << ln.error().Text();
    listener = std::move(*ln);
    serving = std::jthread([this] { IgnoreError(server->Serve(listener)); });
  }
  void TearDown() override {
    if (!server) return;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    EXPECT_TRUE(server->Shutdown(ctx));
    cancel();
    serving.join();
  }
  testutil::TempDir dir;
  std::string sock = dir / "s.sock";
  std::atomic<int> calls{0};
  std::unique_ptr<Server> server;
  Listener listener;
  std::jthread serving;
};

TEST_F(UnreadAnswers, ReadingStopsPastTheBoundAndEveryAnswerComesInOrderOnceTheClientReads) {
  const Limits limits;
  Start(limits);
  constexpr int kRequests = 3000;
  Conn c(Dial(sock));
  ASSERT_GE(c.fd, 0);
  Pipeliner sender(c.fd, kRequests);
  ASSERT_TRUE(WaitFor([&] { return server->Stats().readsHeld > 0; })) << "reading never stopped; calls " << calls;
  // Every answer lies unread, each more than kPad bytes of the socket's
  // queue: no more were made than the bound lets pass, and the next one.
  const int held = calls;
  EXPECT_LE(static_cast<std::size_t>(held), limits.maxUnreadAnswerBytes / kPad + 1);
  int queued = 0;
  ASSERT_EQ(::ioctl(c.fd, FIONREAD, &queued), 0);
  EXPECT_LE(static_cast<std::size_t>(queued), limits.maxUnreadAnswerBytes + 2 * kPad);
  // The connection holds no thread: another client is answered meanwhile,
  // and this one's requests still wait.
  {
    Conn other(Dial(sock));
    ASSERT_TRUE(SendAll(other.fd, "GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string got = ReadToEnd(other.fd);
    EXPECT_NE(got.find("answer /other"), std::string::npos) << got;
  }
  EXPECT_EQ(calls, held + 1);
  // The client reads: every answer, in the order asked.
  std::string carry;
  char buf[65536];
  int next = 0;
  while (next < kRequests) {
    pollfd p{c.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "no answer after " << next;
    ssize_t n = ::read(c.fd, buf, sizeof buf);
    ASSERT_GT(n, 0) << "closed after " << next;
    carry.append(buf, static_cast<size_t>(n));
    for (std::size_t at; (at = carry.find("answer /")) != std::string::npos;) {
      const std::size_t end = carry.find('\n', at);
      if (end == std::string::npos || carry.size() < end + 1 + kPad) break;
      ASSERT_EQ(carry.substr(at + 8, end - at - 8), std::to_string(next)) << "out of order";
      ++next;
      carry.erase(0, end + 1 + kPad);
    }
  }
  EXPECT_EQ(calls, kRequests + 1);
}

TEST_F(UnreadAnswers, AClientThatNeverReadsIsDroppedByTheWriteTimeOut) {
  Limits limits;
  limits.writeTimeout = 500ms;
  Start(limits);
  Conn c(Dial(sock));
  ASSERT_GE(c.fd, 0);
  const auto start = Clock::now();
  Pipeliner sender(c.fd, 3000);
  pollfd p{c.fd, POLLRDHUP, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1) << "never dropped";
  EXPECT_GE(Clock::now() - start, limits.writeTimeout - 50ms);
  EXPECT_GE(server->Stats().readsHeld, 1u);
  EXPECT_GE(server->Stats().timedOut, 1u);
  EXPECT_TRUE(WaitFor([&] { return server->Stats().connections == 0; }));
  // And the server goes on serving.
  for (int i = 0; i < 100; ++i) {
    Conn next(Dial(sock));
    ASSERT_TRUE(SendAll(next.fd, "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_NE(ReadToEnd(next.fd, 5s).find("answer /next"), std::string::npos) << i;
  }
}

// A server with a handler of the test's own, and raw clients of it.
class Kept : public ::testing::Test {
 protected:
  void Start(Handler h, Limits limits) {
    server = std::make_unique<Server>(std::move(h), limits);
    server->SetErrorLog([](const std::string&) {});
    auto ln = ListenUnix(sock);
    ASSERT_TRUE(ln) << ln.error().Text();
    listener = std::move(*ln);
    serving = std::jthread([this] { IgnoreError(server->Serve(listener)); });
  }
  void TearDown() override {
    if (!server) return;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    IgnoreError(server->Shutdown(ctx));
    cancel();
    serving.join();
  }
  // A client whose socket takes little, sent one request.
  std::unique_ptr<Conn> Ask(const std::string& path, int rcvbuf = 0) {
    auto c = std::make_unique<Conn>(Dial(sock));
    if (rcvbuf > 0) ::setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (c->fd < 0 || !SendAll(c->fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) c.reset();
    return c;
  }
  // Beside the held answers of far, another client is answered at once,
  // and none of far's has come.
  void AQuickAnswerBeside(const std::vector<std::unique_ptr<Conn>>& far);
  testutil::TempDir dir;
  std::string sock = dir / "s.sock";
  std::unique_ptr<Server> server;
  Listener listener;
  std::jthread serving;
};

// Reads one answer of n body bytes from fd (its head first), at most limit
// long; the bytes read, which are fewer when the peer closed.
std::string ReadAnswer(int fd, std::chrono::milliseconds limit = 20s) {
  std::string got;
  char buf[65536];
  for (auto until = Clock::now() + limit; Clock::now() < until;) {
    const std::size_t head = got.find("\r\n\r\n");
    if (head != std::string::npos) {
      const std::size_t at = got.find("Content-Length: ");
      if (at != std::string::npos && got.size() >= head + 4 + std::stoul(got.substr(at + 16))) return got;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// What fd gives until text came, at most limit long.
std::string ReadUntil(int fd, const std::string& text, std::chrono::milliseconds limit = 20s) {
  std::string got;
  char buf[65536];
  for (auto until = Clock::now() + limit; Clock::now() < until && got.find(text) == std::string::npos;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

void Kept::AQuickAnswerBeside(const std::vector<std::unique_ptr<Conn>>& far) {
  auto other = Ask("/quick");
  ASSERT_TRUE(other);
  const std::string quick = ReadAnswer(other->fd, 20s);
  EXPECT_NE(quick.find("quick"), std::string::npos) << "the quick answer waited for the held ones: " << quick;
  for (auto& c : far) EXPECT_FALSE(Readable(c->fd)) << "an answer came before its time";
}

// When each of fds first had bytes (or its end) to read: the clock read
// after the poll that saw them, so never before they came. The end of
// limit for those that had none by then.
std::vector<Clock::time_point> FirstBytes(const std::vector<int>& fds, std::chrono::milliseconds limit = 20s) {
  std::vector<Clock::time_point> seen(fds.size());
  std::vector<bool> got(fds.size(), false);
  const auto end = Clock::now() + limit;
  for (std::size_t left = fds.size(); left > 0 && Clock::now() < end;) {
    std::vector<pollfd> p;
    for (std::size_t i = 0; i < fds.size(); ++i) p.push_back({got[i] ? -1 : fds[i], POLLIN, 0});
    if (::poll(p.data(), p.size(), 100) <= 0) continue;
    const auto now = Clock::now();
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (got[i] || p[i].revents == 0) continue;
      got[i] = true;
      seen[i] = now;
      --left;
    }
  }
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (!got[i]) seen[i] = end;
  }
  return seen;
}

TEST(HoldAnswer, OutsideAServedRequestTheCallerWaitsItself) {
  EXPECT_FALSE(HoldAnswerUntil(Context::Background(), Clock::now() + 1s));
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(HoldAnswerUntil(ctx, Clock::now() + 1s));
  cancel();
}

// Held answers take no thread: with a budget of four threads, a dozen
// answers held past the test's end leave the server free to answer another
// client at once. Answers held for a moment each come no sooner than their
// time, in order with the next request of their connection.
TEST_F(Kept, AHeldAnswerComesAtItsTimeAndHoldsNoThread) {
  constexpr int kClients = 12;
  constexpr auto kHold = 1s;
  std::atomic<int> held{0}, waited{0};
  std::mutex mu;
  std::map<std::string, Clock::time_point> due;  // each held answer's time, by path
  Limits limits;
  limits.maxThreads = 4;
  Start(
      [&](ResponseWriter& w, const Request& r) {
        if (r.path == "/quick") return w.Write("quick");
        if (r.path == "/second") return w.Write("second");
        // "/far/N": held past the test's end (at the cap, a minute).
        const bool far = r.path.starts_with("/far/");
        const auto until = Clock::now() + (far ? std::chrono::milliseconds(1h) : kHold);
        {
          std::lock_guard l(mu);
          due[r.path] = until;
        }
        // A context derived from the request's finds its hold.
        auto [ctx, cancel] = WithCancel(WithValue(r.ctx, ContextKey<int>{"x"}, 1));
        if (HoldAnswerUntil(ctx, until)) {
          ++held;
        } else {
          ++waited;
          if (!far) std::this_thread::sleep_until(until);  // as a caller without the hold does
        }
        cancel();
        w.Write("held " + r.path);
      },
      limits);
  {
    std::vector<std::unique_ptr<Conn>> far;
    for (int i = 0; i < kClients; ++i) {
      far.push_back(Ask("/far/" + std::to_string(i)));
      ASSERT_TRUE(far.back());
    }
    ASSERT_TRUE(WaitFor([&] { return held + waited == kClients; })) << held << " held, " << waited << " waited";
    ASSERT_NO_FATAL_FAILURE(AQuickAnswerBeside(far));
  }
  // Their clients went: the held answers end with their connections.
  ASSERT_TRUE(WaitFor([&] { return server->Stats().connections == 0; }));
  std::vector<std::unique_ptr<Conn>> clients;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Ask("/" + std::to_string(i)));
    ASSERT_TRUE(clients.back());
    fds.push_back(clients.back()->fd);
    // And the next request on the same connection, read only once the
    // held answer went out.
    ASSERT_TRUE(SendAll(clients.back()->fd, "GET /second HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  const auto seen = FirstBytes(fds);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const std::string path = "/" + std::to_string(i);
    const std::string got = ReadUntil(clients[i]->fd, "second");
    {
      std::lock_guard l(mu);
      EXPECT_GE(seen[i], due[path]) << "the answer of " << path << " came before its time";
    }
    const std::size_t first = got.find("held " + path);
    EXPECT_NE(first, std::string::npos) << got;
    EXPECT_GT(got.find("second"), first) << got;
  }
  EXPECT_EQ(held, 2 * kClients);
  EXPECT_EQ(waited, 0);
  EXPECT_LE(server->Stats().peakThreads, limits.maxThreads);
}

// The time limits on writing and on waiting for the next request do not
// close a connection whose answer waits for its time.
// A hold is capped (Limits::maxAnswerHold): one asked for an hour answers
// at the cap.
TEST_F(Kept, AHoldPastItsCapAnswersAtTheCap) {
  Limits limits;
  limits.maxAnswerHold = 300ms;
  std::atomic<bool> held{false};
  Start(
      [&](ResponseWriter& w, const Request& r) {
        held = HoldAnswerUntil(r.ctx, Clock::now() + 1h);
        w.Write("held");
      },
      limits);
  const auto start = Clock::now();
  auto c = Ask("/x");
  ASSERT_TRUE(c);
  const std::string got = ReadAnswer(c->fd, 15s);
  EXPECT_NE(got.find("held"), std::string::npos) << "no answer at the cap";
  EXPECT_TRUE(held);
  EXPECT_GE(Clock::now() - start, limits.maxAnswerHold);
}

TEST_F(Kept, AHeldAnswerOutlivesTheWriteAndIdleTimeLimits) {
  Limits limits;
  limits.writeTimeout = 100ms;
  limits.idleTimeout = 100ms;
  std::atomic<Clock::time_point> until{};
  std::atomic<bool> held{false};
  Start(
      [&](ResponseWriter& w, const Request& r) {
        until = Clock::now() + 1s;
        held = HoldAnswerUntil(r.ctx, until.load());
        w.Write("late");
      },
      limits);
  auto c = Ask("/x");
  ASSERT_TRUE(c);
  const std::string got = ReadUntil(c->fd, "late");
  EXPECT_TRUE(held);
  EXPECT_NE(got.find("late"), std::string::npos) << got;
  EXPECT_GE(Clock::now(), until.load());
}

// A client that goes away while its answer is held: the connection closes
// at once, before the answer's time.
TEST_F(Kept, AHeldAnswersClientThatGoesAwayEndsItsConnection) {
  const auto until = Clock::now() + 20s;
  std::atomic<int> held{0};
  Start(
      [&](ResponseWriter& w, const Request& r) {
        if (HoldAnswerUntil(r.ctx, until)) ++held;
        w.Write("late");
      },
      Limits{});
  {
    auto c = Ask("/x");
    ASSERT_TRUE(c);
    ASSERT_TRUE(WaitFor([&] { return held == 1; }));
  }
  EXPECT_TRUE(WaitFor([&] { return server->Stats().connections == 0; }, 10s));
  EXPECT_LT(Clock::now(), until);
}

// A client that shut its side after its request can still read: the
// server ends the request's context when it sees the half-close, yet the
// handler's hold still holds, with no thread (a dozen such answers held
// past the test's end leave the server free to answer another client), and
// an answer held for a moment comes at its time, not sooner, then the
// connection ends.
TEST_F(Kept, AHalfClosedClientsHeldAnswerComesAtItsTimeAndHoldsNoThread) {
  constexpr int kClients = 12;
  constexpr auto kHold = 1s;
  std::atomic<int> held{0}, waited{0}, cancelled{0};
  std::mutex mu;
  std::map<std::string, Clock::time_point> due;  // each held answer's time, by path
  Limits limits;
  limits.maxThreads = 8;
  Start(
      [&](ResponseWriter& w, const Request& r) {
        if (r.path == "/quick") return w.Write("quick");
        // Once the server has seen the half-close (a safety net bounds it).
        for (auto end = Clock::now() + 20s; !r.ctx.Done() && Clock::now() < end;) std::this_thread::sleep_for(1ms);
        if (r.ctx.Done()) ++cancelled;
        // "/far/N": held past the test's end (at the cap, a minute).
        const bool far = r.path.starts_with("/far/");
        const auto until = Clock::now() + (far ? std::chrono::milliseconds(1h) : kHold);
        {
          std::lock_guard l(mu);
          due[r.path] = until;
        }
        auto [ctx, cancel] = WithCancel(WithValue(r.ctx, ContextKey<int>{"x"}, 1));
        if (HoldAnswerUntil(ctx, until)) {
          ++held;
        } else {
          ++waited;
          if (!far) std::this_thread::sleep_until(until);  // as a caller without the hold does
        }
        cancel();
        w.Write("held " + r.path);
      },
      limits);
  // Clients that each ask for path + N and shut their side.
  auto ask = [&](const std::string& path, std::vector<std::unique_ptr<Conn>>& into) {
    for (int i = 0; i < kClients; ++i) {
      into.push_back(Ask(path + std::to_string(i)));
      if (!into.back() || ::shutdown(into.back()->fd, SHUT_WR) != 0) return false;
    }
    return true;
  };
  {
    std::vector<std::unique_ptr<Conn>> far;
    ASSERT_TRUE(ask("/far/", far));
    ASSERT_TRUE(WaitFor([&] { return held + waited == kClients; }, 30s)) << held << " held, " << waited << " waited";
    EXPECT_EQ(cancelled, kClients);
    ASSERT_NO_FATAL_FAILURE(AQuickAnswerBeside(far));
  }
  // Their clients went altogether: the held answers end with their connections.
  ASSERT_TRUE(WaitFor([&] { return server->Stats().connections == 0; }));
  std::vector<std::unique_ptr<Conn>> clients;
  ASSERT_TRUE(ask("/", clients));
  std::vector<int> fds;
  for (auto& c : clients) fds.push_back(c->fd);
  const auto seen = FirstBytes(fds, 30s);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const std::string path = "/" + std::to_string(i);
    const std::string got = ReadToEnd(clients[i]->fd);  // the server closes it after the answer
    {
      std::lock_guard l(mu);
      EXPECT_GE(seen[i], due[path]) << "the answer of " << path << " came before its time";
    }
    EXPECT_NE(got.find("held " + path), std::string::npos) << got;
  }
  EXPECT_EQ(cancelled, 2 * kClients);
  EXPECT_EQ(held, 2 * kClients);
  EXPECT_EQ(waited, 0);
  EXPECT_LE(server->Stats().peakThreads, limits.maxThreads);
  EXPECT_TRUE(WaitFor([&] { return server->Stats().connections == 0; }));
}

// The context of a request whose handler returned holds nothing, also
// while the connection's next request is handled; that one's own does.
TEST_F(Kept, AnEndedRequestsContextHoldsNoLaterAnswer) {
  std::mutex mu;
  std::optional<Context> first;
  std::atomic<int> staleHeld{0}, ownHeld{0};
  Start(
      [&](ResponseWriter& w, const Request& r) {
        std::lock_guard l(mu);
        if (!first) {
          first = r.ctx;
        } else {
          staleHeld += HoldAnswerUntil(*first, Clock::now() + 20s);
          ownHeld += HoldAnswerUntil(r.ctx, Clock::now() + 10ms);
        }
        w.Write("answer " + r.path);
      },
      Limits{});
  auto c = Ask("/1");
  ASSERT_TRUE(c);
  ASSERT_TRUE(SendAll(c->fd, "GET /2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string got = ReadUntil(c->fd, "answer /2", 10s);
  EXPECT_NE(got.find("answer /2"), std::string::npos) << got;
  EXPECT_EQ(staleHeld, 0);
  EXPECT_EQ(ownHeld, 1);
}

// Answers "/N" with N bytes; "/quick" with a few.
void Sized(ResponseWriter& w, const Request& r) {
  if (r.path == "/quick") return w.Write("quick");
  const std::size_t n = std::stoul(r.path.substr(1));
  w.GetHeader().Set("Content-Length", std::to_string(n));
  w.Write(std::string(n, 'a'));
}

// The body of an answer read whole from fd, or what came before the close.
std::size_t BodyBytes(const std::string& answer) {
  const std::size_t head = answer.find("\r\n\r\n");
  return head == std::string::npos ? 0 : answer.size() - head - 4;
}

// Clients that ask for a large answer and never read take no thread: a
// budget of eight threads and sixteen such clients, and another client is
// answered at once, far within the write time-out; their answers stay with
// their connections, and one read slowly comes whole.
TEST_F(Kept, ClientsThatNeverReadHoldNoThread) {
  constexpr std::size_t kAnswer = 1u << 20;
  Limits limits;
  limits.maxThreads = 8;
  Start(Sized, limits);
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(Ask("/" + std::to_string(kAnswer), 4096));
    ASSERT_TRUE(idle.back());
  }
  ASSERT_TRUE(WaitFor([&] { return server->Stats().heldAnswerBytes > 15 * (kAnswer / 2); }))
      << server->Stats().heldAnswerBytes;
  // Each within less than the write time-out (30 s): a caller that waited
  // for a client that does not read to be dropped gets nothing in time.
  for (int i = 0; i < 20; ++i) {
    auto other = Ask("/quick");
    ASSERT_TRUE(other);
    EXPECT_NE(ReadAnswer(other->fd, limits.writeTimeout / 2).find("quick"), std::string::npos)
        << "a caller waited beside clients that do not read";
    EXPECT_EQ(server->Stats().timedOut, 0u);
  }
  EXPECT_TRUE(WaitFor([&] { return server->Stats().connections == idle.size(); }));
  EXPECT_EQ(server->Stats().timedOut, 0u);
  // Read in small steps with pauses, the answer still comes whole.
  std::string got;
  char buf[4096];
  for (auto until = Clock::now() + 20s; BodyBytes(got) < kAnswer && Clock::now() < until;) {
    pollfd p{idle[0]->fd, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    ssize_t n = ::read(idle[0]->fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(100us);
  }
  EXPECT_EQ(BodyBytes(got), kAnswer);
  EXPECT_EQ(got.find_first_not_of('a', got.find("\r\n\r\n") + 4), std::string::npos);
  idle.clear();
  EXPECT_TRUE(WaitFor([&] { return server->Stats().connections == 0; }));
  EXPECT_EQ(server->Stats().heldAnswerBytes, 0u);
}

// Past the bound on what all connections keep, the connection whose client
// read nothing for longest (here the first, which keeps the most) is
// closed, and the others' answers come whole.
TEST_F(Kept, PastTheTotalBoundTheOldestNeverReadIsClosedFirst) {
  Limits limits;
  limits.maxHeldAnswerBytesTotal = 3u << 20;
  Start(Sized, limits);
  auto held = [&] { return server->Stats().heldAnswerBytes; };
  auto big = Ask("/" + std::to_string(2u << 20));
  ASSERT_TRUE(big);
  ASSERT_TRUE(WaitFor([&] { return held() > (1u << 20); }));
  // Read before the next call: its answer may be kept by the time the call
  // returns.
  const std::size_t before = held();
  auto mid = Ask("/" + std::to_string(1u << 20));
  ASSERT_TRUE(mid);
  ASSERT_TRUE(WaitFor([&] { return held() > before + (1u << 19); }));
  EXPECT_EQ(server->Stats().heldClosed, 0u);
  std::vector<std::unique_ptr<Conn>> small;
  for (int i = 0; i < 4; ++i) {
    small.push_back(Ask("/" + std::to_string(600'000)));
    ASSERT_TRUE(small.back());
  }
  ASSERT_TRUE(WaitFor([&] { return server->Stats().heldClosed > 0; }));
  EXPECT_LT(BodyBytes(ReadToEnd(big->fd)), 2u << 20);
  EXPECT_EQ(BodyBytes(ReadAnswer(mid->fd)), 1u << 20);
  for (auto& c : small) EXPECT_EQ(BodyBytes(ReadAnswer(c->fd)), 600'000u);
  EXPECT_EQ(server->Stats().heldClosed, 1u);
  EXPECT_LE(server->Stats().heldAnswerBytes, limits.maxHeldAnswerBytesTotal);
}

// A handler that writes a long answer to a client that does not read
// waits in its Write once its connection keeps the bound, and goes on as
// the client reads.
TEST_F(Kept, AnAnswerThatPassesItsConnectionsBoundWaitsForTheClient) {
  constexpr int kPieces = 64;
  constexpr std::size_t kPiece = 64 * 1024;
  Limits limits;
  limits.maxHeldAnswerBytes = 256 * 1024;
  limits.handlerWriteTimeout = 60s;  // the client reads only once the test saw the wait
  std::atomic<int> flushed{0};
  std::atomic<bool> done{false};
  Start(
      [&](ResponseWriter& w, const Request&) {
        for (int i = 0; i < kPieces; ++i) {
          w.Write(std::string(kPiece, 'a'));  // each sent as it comes, without a Flush
          ++flushed;
        }
        done = true;
      },
      limits);
  auto c = Ask("/stream");
  ASSERT_TRUE(c);
  ASSERT_TRUE(WaitFor([&] { return server->Stats().heldAnswerBytes > limits.maxHeldAnswerBytes - kPiece; }));
  EXPECT_LE(server->Stats().heldAnswerBytes, limits.maxHeldAnswerBytes + kPiece + 64);
  EXPECT_FALSE(done);
  EXPECT_LT(flushed, kPieces);
  // Chunked: the pieces, each with its size line, then the last chunk.
  const std::string got = ReadUntil(c->fd, "\r\n0\r\n\r\n");
  EXPECT_TRUE(done);
  EXPECT_EQ(flushed, kPieces);
  const std::size_t head = std::min(got.size(), got.find("\r\n\r\n"));
  EXPECT_EQ(std::count(got.begin() + static_cast<long>(head), got.end(), 'a'), static_cast<long>(kPieces * kPiece));
}

}  // namespace
}  // namespace zelc::http::unread
