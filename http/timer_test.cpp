// The server's timer: it sleeps long while no connection is open, and the
// first one wakes it; a kept-alive connection's idle time limit, from the
// end of its last answer, whatever its client does meanwhile.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "http/serve_file.h"
#include "http/test_server.h"

namespace zelc::http {
namespace {

using namespace std::chrono_literals;

class Timer : public testing::ServedOnASocket {};

// Every time limit far past the test: the timer, with nothing open, sleeps
// past the test's bounds. The only connection's handler runs long on the
// only loop: the timer, told of that connection at its accept, whether it
// came while the timer slept or in the timer's turn while it held no lock,
// hands the loop to another thread before any other connection comes;
// that thread then serves a second connection meanwhile.
TEST_F(Timer, TheFirstConnectionWakesTheTimerToWatchItsHandler) {
  const struct {
    const char* name;
    bool inTurn;  // accepted in the timer's turn, not in its sleep
  } cases[] = {
      {"accepted while the timer sleeps", false},
      {"accepted while the timer holds no lock in its turn", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Limits limits;
    limits.headerTimeout = limits.bodyTimeout = limits.requestTimeout = limits.idleTimeout = 600s;
    limits.maxThreads = 2;  // one loop, and a thread to take it over
    std::mutex mu;
    std::condition_variable cv;
    bool blocked = false, released = false;
    auto release = [&] {
      std::lock_guard l(mu);
      released = true;
      cv.notify_all();
    };
    // The server ends before what its handler uses, on every path.
    struct AtEnd {
      std::function<void()> f;
      ~AtEnd() { f(); }
    } endOfCase{[&] {
      release();
      TearDown();
      server.reset();
    }};
    // The timer's first turn sees nothing open: the first connection is
    // accepted within that turn, or once the timer sleeps after it.
    testing::TimerAct seam(tc.inTurn ? internal::timerLetGo : internal::timerSleeps,
                           [&](const std::atomic<bool>& stopping) {
                             if (tc.inTurn) testutil::WaitFor([&] { return stopping || Stats().connections == 1; });
                           });
    Start(
        [&](ResponseWriter& w, const Request& r) {
          if (r.path == "/block") {
            std::unique_lock l(mu);
            blocked = true;
            cv.notify_all();
            cv.wait_for(l, 60s, [&] { return released; });
          }
          w.Write("ok");
        },
        limits);
    ASSERT_TRUE(seam.Began(20s)) << "the timer took no turn";
    testing::Client first(sock);
    ASSERT_TRUE(first.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
    {
      std::unique_lock l(mu);
      ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return blocked; }));
    }
    // No other connection comes to wake it.
    const bool handedOver = testutil::WaitFor([&] { return Stats().handOvers >= 1; });
    EXPECT_TRUE(handedOver) << "the timer sleeps on, told of no connection";
    if (handedOver) {
      testing::Client second(sock);
      ASSERT_TRUE(second.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_NE(second.Answer().find("HTTP/1.1 200"), std::string::npos);
    }
    release();
    EXPECT_NE(first.Answer().find("HTTP/1.1 200"), std::string::npos);
  }
}

// What a client that polls for the close, reading with its short receive
// timeout in a loop, got: the bytes, when the last of them came (from,
// if none did), and when the server closed (or until passed).
struct ReadToClose {
  std::string got;
  Clock::time_point answered, closed;
};
ReadToClose ReadUntilClosed(int fd, Clock::time_point from, Clock::time_point until) {
  ReadToClose r{{}, from, from};
  char buf[4096];
  while (Clock::now() < until) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      r.got.append(buf, static_cast<std::size_t>(n));
      r.answered = Clock::now();
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      break;
    }
  }
  r.closed = Clock::now();
  return r;
}

// A kept-alive connection's idle time limit (the server's, handed to the
// test short) runs from the end of its last answer, whatever its client
// does meanwhile: one that polls for the close, reading with a short
// timeout in a loop after one GET, is closed no sooner than the limit
// after its answer went out (held, its handler slow, or its GET sent a
// while after its connect: none moves the clock back), and soon after it.
TEST_F(Timer, AnIdleConnectionIsClosedAtItsIdleLimitFromItsLastAnswer) {
  constexpr auto kIdle = 1500ms, kHold = 300ms, kPause = 300ms;
  Limits limits;
  limits.idleTimeout = kIdle;
  Start(
      [&](ResponseWriter& w, const Request& r) {
        if (r.path == "/held") HoldAnswerUntil(r.ctx, Clock::now() + kHold);
        if (r.path == "/slow") std::this_thread::sleep_for(kHold);  // the handler's own work
        w.Write("ok");
      },
      limits);
  const struct {
    const char* name;
    const char* path;
    std::chrono::milliseconds pause;  // between the connect and the GET
    std::chrono::milliseconds hold;   // of the answer, from the GET
  } cases[] = {
      {"answered at once", "/", 0ms, 0ms},
      {"its answer held", "/held", 0ms, kHold},
      {"its handler slow", "/slow", 0ms, kHold},
      {"its GET sent a while after its connect", "/", kPause, 0ms},
  };
  std::size_t timedOut = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Client client(sock);
    ASSERT_GE(client.fd, 0);
    timeval tv{0, 50'000};  // the client's read timeout
    ASSERT_EQ(::setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    if (c.pause > 0ms) std::this_thread::sleep_for(c.pause);  // the client's own pace, no hand-off
    const auto sent = Clock::now();
    ASSERT_TRUE(client.Send(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto [got, answered, closed] = ReadUntilClosed(client.fd, sent, sent + kIdle + 30s);
    EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos);
    EXPECT_GE(closed - sent, c.hold + kIdle);
    // Slow from hung: the timer looks at an open connection every 50 ms.
    EXPECT_LT(closed - answered, kIdle + 10s);
    EXPECT_EQ(Stats().timedOut, ++timedOut);
  }
}

// The idle limit of a connection whose slow handler had its loop handed to
// another thread runs from the end of its answer all the same: the handler
// is held past the hand-over (the timer's, seen in its count), then let go.
// Its answer written at its end, or a stream's first bytes at once and its
// end after the hand-over: the close comes no sooner than the limit after
// the release, and soon after it.
TEST_F(Timer, AnIdleConnectionWhoseLoopWasHandedOverIsClosedAtItsIdleLimitFromItsAnswer) {
  constexpr auto kIdle = 1500ms;
  Limits limits;
  limits.idleTimeout = kIdle;
  limits.maxThreads = 2;  // one loop, and a thread to take it over
  // A web client's file, larger than the socket takes at once: its loop
  // sends the rest from the file as the client reads.
  const std::string file = dir / "ui.js";
  std::string script(1 << 20, 'x');
  script.replace(script.size() - 4, 4, "end;");
  testutil::WriteFile(file, script);
  std::mutex mu;
  std::condition_variable cv;
  int blocked = 0;
  bool released = false;
  Start(
      [&](ResponseWriter& w, const Request& r) {
        if (r.path == "/stream") {
          w.Write("o");
          IgnoreError(w.Flush());
        }
        std::unique_lock l(mu);
        ++blocked;
        cv.notify_all();
        cv.wait_for(l, 60s, [&] { return released; });
        l.unlock();
        if (r.path == "/ui.js") return ServeFile(w, r, file);
        w.Write("k");
      },
      limits);
  auto release = [&](bool on) {
    std::lock_guard l(mu);
    released = on;
    cv.notify_all();
  };
  struct Released {
    decltype(release)& r;
    ~Released() { r(true); }
  } releasedOnEveryPath{release};
  const struct {
    const char* name;
    const char* path;
    const char* body;  // of the answer, as its client reads it whole
  } cases[] = {
      {"its answer written at its end", "/", "\r\n\r\nk"},
      {"a stream's first bytes at once, its end after the hand-over", "/stream", "1\r\no\r\n1\r\nk\r\n0\r\n\r\n"},
      {"a file answer sent from its file after the hand-over", "/ui.js", "xxend;"},
  };
  std::size_t timedOut = 0;
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    release(false);
    const std::size_t handOvers = Stats().handOvers;
    testing::Client client(sock);
    ASSERT_GE(client.fd, 0);
    timeval tv{0, 50'000};  // the client's read timeout
    ASSERT_EQ(::setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    ASSERT_TRUE(client.Send(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    {
      std::unique_lock l(mu);
      ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return blocked == i + 1; }));
    }
    for (auto until = Clock::now() + 20s; Stats().handOvers == handOvers && Clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(Stats().handOvers, handOvers);
    const auto let = Clock::now();
    release(true);
    const auto [got, answered, closed] = ReadUntilClosed(client.fd, let, let + kIdle + 30s);
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    EXPECT_TRUE(got.ends_with(c.body)) << got;
    EXPECT_GE(closed - let, kIdle);
    // Slow from hung: the timer looks at an open connection every 50 ms.
    EXPECT_LT(closed - answered, kIdle + 10s);
    EXPECT_EQ(Stats().timedOut, ++timedOut);
  }
}

}  // namespace
}  // namespace zelc::http
