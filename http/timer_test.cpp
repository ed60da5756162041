// The server's timer: it sleeps long while no connection is open, and the
// first one wakes it; a kept-alive connection's idle time limit, from the
// end of its last answer, whatever its client does meanwhile.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "http/test_server.h"

namespace zelc::http {
namespace {

using namespace std::chrono_literals;

class Timer : public testing::ServedOnASocket {};

// Every time limit far past the test: the timer, with nothing open, sleeps
// past the test's bounds. The only connection's handler runs long on the
// only loop: the timer, woken by that connection's accept, hands the loop
// to another thread, which serves a second connection meanwhile.
TEST_F(Timer, TheFirstConnectionWakesTheTimerToWatchItsHandler) {
  Limits limits;
  limits.headerTimeout = limits.bodyTimeout = limits.requestTimeout = limits.idleTimeout = 600s;
  limits.maxThreads = 2;  // one loop, and a thread to take it over
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false, released = false;
  testing::TimerTurns turns;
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
  auto release = [&] {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  };
  struct Released {
    decltype(release)& r;
    ~Released() { r(); }
  } releasedOnEveryPath{release};
  // Its first turn saw nothing open: it sleeps now.
  for (auto until = Clock::now() + 20s; turns.Get() == 0 && Clock::now() < until;) std::this_thread::sleep_for(1ms);
  ASSERT_GT(turns.Get(), 0u);
  testing::Client first(sock);
  ASSERT_TRUE(first.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return blocked; }));
  }
  testing::Client second(sock);
  ASSERT_TRUE(second.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(second.Answer().find("HTTP/1.1 200"), std::string::npos);
  EXPECT_GE(Stats().handOvers, 1u);
  release();
  EXPECT_NE(first.Answer().find("HTTP/1.1 200"), std::string::npos);
}

}  // namespace
}  // namespace zelc::http
