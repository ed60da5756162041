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

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "http/http.h"
#include "tests/testutil/testutil.h"
#include "tests/testutil/unix_socket.h"

// A namespace of its own: the module's tests share a unity unit.
namespace zelc::http::unread {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPad = 1000;  // body bytes of an answer beside its number

using testutil::Dial;
using testutil::SendAll;

// Waits for cond, at most limit (a safety net; the tests wait for events).
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit = 20s) {
  for (auto until = Clock::now() + limit; !cond();) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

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

}  // namespace
}  // namespace zelc::http::unread
