// The heap given back after a burst while small unfinished requests stay
// open beside it.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/server_impl.h"
#include "http/test_server.h"
#include "http/test_trim.h"
#include "tests/testutil/fd_table.h"
#include "tests/testutil/wait_for.h"

// A namespace of its own: the module's tests share a unity unit.
namespace zelc::http::trim {
namespace {

using namespace std::chrono_literals;

TEST(BurstOver, WhenWhatIsHeldIsDownToAQuarterOfItsPeak) {
  constexpr std::size_t MB = 1u << 20;
  const struct {
    std::size_t held, peak;
    bool over;
  } cases[] = {
      {0, 0, true},
      {8 * MB, 8 * MB, true},          // under a quarter of a burst's bytes, whatever came
      {8 * MB + 1, 20 * MB, false},
      {19 * MB, 19 * MB, false},       // small requests alone: no burst to be over
      {19 * MB, 420 * MB, true},       // they stay open beside a burst that went
      {110 * MB, 420 * MB, false},     // most of the burst still held
      {105 * MB, 420 * MB, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::BurstOver(c.held, c.peak), c.over) << c.held << " of " << c.peak;
  }
}

// The threshold is lowered once 32 MiB are held, and again, for its time
// afresh, at each further 8 MiB from where it was last lowered.
TEST(BurstGrew, AtThirtyTwoMiBHeldThenAtEachFurtherEight) {
  constexpr std::size_t MiB = 1u << 20;
  const struct {
    std::size_t held, lowAt;
    bool grew;
  } cases[] = {
      {32 * MiB - 1, 0, false},
      {32 * MiB, 0, true},
      {40 * MiB - 1, 32 * MiB, false},
      {40 * MiB, 32 * MiB, true},
      {36 * MiB, 32 * MiB, false},       // half of the step
      {108 * MiB - 1, 100 * MiB, false},
      {108 * MiB, 100 * MiB, true},
      {33 * MiB, 30 * MiB, false},       // what a trim left held is no growth
      {38 * MiB, 30 * MiB, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::BurstGrew(c.held, c.lowAt), c.grew) << c.held << " held, lowered at " << c.lowAt;
  }
}

class TrimBesideSmall : public testing::ServedOnASocket {};

// Limits under which the holders' unfinished requests stay open for as long
// as any of these tests takes.
Limits HoldersLimits() {
  Limits limits;
  limits.headerTimeout = 120s;
  limits.bodyTimeout = 120s;
  limits.requestTimeout = 240s;
  return limits;
}

// Holds the server's timer in its turn, while it holds none of the
// server's locks, from its next turn till Release or the server's stop.
// Disarmed on every path, and only once a hold that began has ended.
class TimerHeld {
 public:
  ~TimerHeld() { Release(); }
  bool Holding(std::chrono::milliseconds limit) { return act_.Began(limit); }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  // Last: it is disarmed, and a hold that began ended, before the rest goes.
  testing::TimerAct act_{internal::timerLetGo, [this](const std::atomic<bool>& stopping) {
                           std::unique_lock l(mu_);
                           // The stop is not told here: looked at now and then.
                           while (!released_ && !stopping.load()) cv_.wait_for(l, 20ms);
                         }};
};

// 160 unfinished small bodies hold some 10 MB (past a quarter of a burst's
// 32 MiB) while a large body comes and goes: the heap is given back after
// it, with them still open. Also when the body came and went between two
// of the timer's turns, so that the timer never saw it held: the budget's
// own peak tells of it.
TEST_F(TrimBesideSmall, TheHeapIsGivenBackAfterABurstWhileSmallRequestsStayOpen) {
  constexpr std::size_t kHolders = 160, kSmall = 65'535;
  const struct {
    const char* name;
    std::size_t burst;
    bool timerHeld;  // through the burst
  } cases[] = {
      {"the timer turns meanwhile", 40u << 20, false},
      // A quarter of its peak well past what the small ones hold.
      {"the burst in and out between two turns", 60u << 20, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Limits limits;
    limits.headerTimeout = 120s;
    limits.bodyTimeout = 120s;
    limits.requestTimeout = 240s;
    limits.maxBodyBytes = 64u << 20;
    Start([](ResponseWriter& w, const Request& r) { w.Write("got " + std::to_string(r.body.size())); }, limits);
    {
      const std::string small =
          "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n" + std::string(kSmall, 's');
      std::vector<std::unique_ptr<testing::Client>> holders;
      for (std::size_t i = 0; i < kHolders; ++i) {
        holders.push_back(std::make_unique<testing::Client>(sock));
        ASSERT_TRUE(holders.back()->Send(small)) << i;
      }
      ASSERT_TRUE(testutil::WaitFor([&] { return Stats().bodyBytes >= kHolders * kSmall; })) << Stats().bodyBytes;
      const std::size_t held = Stats().bodyBytes;
      ASSERT_EQ(Stats().heapTrims, 0u);
      std::unique_ptr<TimerHeld> timer;
      if (tc.timerHeld) {
        timer = std::make_unique<TimerHeld>();
        ASSERT_TRUE(timer->Holding(20s)) << "the timer took no turn";
      }
      testing::Client c(sock);
      ASSERT_TRUE(c.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(tc.burst) +
                         "\r\n\r\n" + std::string(tc.burst, 'b')));
      ASSERT_NE(c.Answer().find("got " + std::to_string(tc.burst)), std::string::npos);
      // Its memory gone before the timer's next turn.
      ASSERT_TRUE(testutil::WaitFor([&] { return Stats().bodyBytes <= held; })) << Stats().bodyBytes;
      timer.reset();
      // The timer looks once a second at most while a burst is not over.
      EXPECT_TRUE(testutil::WaitFor([&] { return Stats().heapTrims > 0; }, 5s)) << Stats().bodyBytes;
      EXPECT_GE(Stats().bodyBytes, kHolders * kSmall) << "the small requests went";
    }
    TearDown();
    server.reset();
  }
}

// Many small unfinished requests, a burst in all, cut in two: most of them
// first, down to what is past a quarter of a burst's 32 MiB but under a
// quarter of what they held, and the heap is given back with the rest still
// open; then the rest, and it is given back again. A cut that goes over
// several of the timer's turns leaves nothing it freed after the first.
// The allocator's trim threshold is lowered from when the timer sees them
// held till the last trim, so that their frees leave nothing at the
// arenas' ends either.
TEST_F(TrimBesideSmall, WhatGoesAfterATrimIsGivenBackToo) {
  constexpr std::size_t kHolders = 800, kLeft = 140, kSmall = 65'535;
  // Their sockets, both ends, and the server's own.
  constexpr rlim_t kFds = 2 * kHolders + 512;
  testutil::FdLimitAtLeast fds(kFds);
  if (!fds.possible()) GTEST_SKIP() << "needs " << kFds << " descriptors";
  ASSERT_TRUE(fds.ok());
  const Limits limits = HoldersLimits();
  // Its time stands still but where the test moves it: the threshold stays
  // lowered however long the cut takes.
  testing::TrimClock clock;
  Start([](ResponseWriter& w, const Request&) { w.Write("ok"); }, limits);
  const std::string small = "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n" + std::string(kSmall, 's');
  std::vector<std::unique_ptr<testing::Client>> holders;
  for (std::size_t i = 0; i < kHolders; ++i) {
    holders.push_back(std::make_unique<testing::Client>(sock));
    ASSERT_TRUE(holders.back()->Send(small)) << i;
  }
  ASSERT_TRUE(testutil::WaitFor([&] { return Stats().bodyBytes >= kHolders * kSmall; })) << Stats().bodyBytes;
  {
    // The timer sees small requests as it passes: two whole turns after
    // they are all in, it saw them all.
    testing::TimerTurns turns;
    ASSERT_TRUE(testutil::WaitFor([&] { return turns.Get() >= 2; })) << "the timer took no turn";
  }
  ASSERT_EQ(Stats().heapTrims, 0u) << "given back while they are all open";
  EXPECT_EQ(internal::HeapTrimLowered(), 1u) << "their frees would leave the arenas' ends";
  holders.resize(kLeft);
  ASSERT_TRUE(testutil::WaitFor([&] { return Stats().heapTrims > 0; }, 10s))
      << "not given back with most of them gone: " << Stats().bodyBytes << " bytes held";
  EXPECT_GE(Stats().bodyBytes, kLeft * kSmall) << "the rest went";
  EXPECT_EQ(internal::HeapTrimLowered(), 1u) << "let go with much still held";
  const std::size_t first = Stats().heapTrims;
  holders.clear();
  // At most once a second: the next a second later.
  clock.Move(1s);
  EXPECT_TRUE(testutil::WaitFor([&] { return Stats().heapTrims > first; }, 10s))
      << "what went after the first trim is kept: " << Stats().bodyBytes << " bytes held";
  EXPECT_EQ(internal::HeapTrimLowered(), 0u) << "large requests would not keep their arenas' ends";
}

// One anonymous caller's 600 unfinished small bodies lower the threshold
// (a burst of some 39 MB); the caller cuts them to 300 (some 20 MB, more
// than a quarter of a burst: the burst is not over). The threshold is set
// again within its bound time of the burst's peak whatever is still held,
// not before, so that a large call beside them keeps its arena's end; a
// burst that grows again past its level lowers it again for as long.
TEST_F(TrimBesideSmall, TheThresholdIsSetAgainWithinItsTimeOfTheBurstsPeakWhateverIsStillHeld) {
  constexpr std::size_t kFirst = 600, kLeft = 300, kMore = 500, kSmall = 65'535;
  constexpr rlim_t kFds = 2 * (kLeft + kMore) + 512;
  testutil::FdLimitAtLeast fds(kFds);
  if (!fds.possible()) GTEST_SKIP() << "needs " << kFds << " descriptors";
  ASSERT_TRUE(fds.ok());
  const Limits limits = HoldersLimits();
  testing::TrimClock clock;
  Start([](ResponseWriter& w, const Request& r) { w.Write("got " + std::to_string(r.body.size())); }, limits);
  const std::string small = "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n" + std::string(kSmall, 's');
  std::vector<std::unique_ptr<testing::Client>> holders;
  auto hold = [&](std::size_t n) {
    for (std::size_t i = holders.size(); i < n; ++i) {
      holders.push_back(std::make_unique<testing::Client>(sock));
      if (!holders.back()->Send(small)) return false;
    }
    return testutil::WaitFor([&] { return Stats().bodyBytes >= n * kSmall; });
  };
  // Two whole turns of the timer after now: it saw what is held now.
  auto seen = [] {
    testing::TimerTurns turns;
    return testutil::WaitFor([&] { return turns.Get() >= 2; });
  };
  // 2 s from the burst's peak, whatever is still held.
  const auto bound = std::chrono::nanoseconds(2s);
  ASSERT_TRUE(hold(kFirst)) << Stats().bodyBytes;
  ASSERT_TRUE(seen()) << "the timer took no turn";
  ASSERT_EQ(internal::HeapTrimLowered(), 1u) << "a burst of " << Stats().bodyBytes << " bytes left it";
  holders.resize(kLeft);
  ASSERT_TRUE(testutil::WaitFor([&] { return Stats().bodyBytes <= kLeft * (kSmall + 100); })) << Stats().bodyBytes;
  ASSERT_TRUE(seen());
  // Its time is not over yet (the clock stood still).
  EXPECT_EQ(internal::HeapTrimLowered(), 1u) << "set again before its time";
  clock.Move(bound - 1ns);
  ASSERT_TRUE(seen());
  EXPECT_EQ(internal::HeapTrimLowered(), 1u) << "set again before its time";
  clock.Move(1ns);
  ASSERT_TRUE(seen());
  EXPECT_EQ(internal::HeapTrimLowered(), 0u) << "still lowered with " << Stats().bodyBytes << " bytes held";
  EXPECT_GE(Stats().bodyBytes, kLeft * kSmall) << "the rest went";
  EXPECT_EQ(Stats().heapTrims, 0u) << "given back with the burst not over";
  // The burst grows again, past where it was: lowered for as long again,
  // with 800 held at the end.
  ASSERT_TRUE(hold(kLeft + kMore)) << Stats().bodyBytes;
  ASSERT_TRUE(seen());
  EXPECT_EQ(internal::HeapTrimLowered(), 1u) << "not lowered as the burst grew";
  clock.Move(bound);
  ASSERT_TRUE(seen());
  EXPECT_EQ(internal::HeapTrimLowered(), 0u) << "still lowered with " << Stats().bodyBytes << " bytes held";
  for (int i = 0; i < 2; ++i) {
    // Large calls beside them, more than a burst's bytes held, lower it
    // no more.
    testing::Client c(sock);
    const std::size_t n = 1'000'000;
    ASSERT_TRUE(c.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
                       std::string(n, 'b')));
    EXPECT_NE(c.Answer().find("got " + std::to_string(n)), std::string::npos);
    ASSERT_TRUE(seen());
    EXPECT_EQ(internal::HeapTrimLowered(), 0u) << "lowered by a call beside them";
  }
  // All go: given back once, the threshold as the program keeps it.
  holders.clear();
  EXPECT_TRUE(testutil::WaitFor([&] { return Stats().heapTrims > 0; }, 10s)) << Stats().bodyBytes << " bytes held";
  EXPECT_EQ(internal::HeapTrimLowered(), 0u);
}

}  // namespace
}  // namespace zelc::http::trim
