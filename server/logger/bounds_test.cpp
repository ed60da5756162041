#include "server/logger/bounds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "quarnrt/log/logger.h"
#include "server/logger/logger.h"
#include "server/pkg/logger/logger.h"

namespace zelc::logger {
namespace {

using pkg::logger::Entry;
using pkg::logger::Level;
using Clock = std::chrono::steady_clock;

class Lines : public pkg::logger::Output {
 public:
  void Write(const Entry& e) override { msgs.emplace_back(e.message); }
  std::vector<std::string> msgs;
};

// A bounded logger on a recorded output and a clock the test moves.
class BoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lines = std::make_shared<Lines>();
    lines->level = Level::Debug;
    log = Logger(NewBoundedOutput(lines, {3, std::chrono::seconds(5), [this] { return now; }}));
  }
  std::shared_ptr<Lines> lines;
  Logger log;
  Clock::time_point now{std::chrono::hours(1)};
};

TEST_F(BoundsTest, MessageOverTheGuardIsCutWithAMarker) {
  struct Case {
    std::size_t size;
    std::string want;
  } cases[] = {
      {kMaxLineBytes - 1, std::string(kMaxLineBytes - 1, 'x')},
      {kMaxLineBytes, std::string(kMaxLineBytes, 'x')},
      {kMaxLineBytes + 1, std::string(kMaxLineBytes, 'x') + "...truncated"},
      {100 * 1024, std::string(kMaxLineBytes, 'x') + "...truncated"},
  };
  for (const auto& c : cases) {
    lines->msgs.clear();
    now += std::chrono::seconds(5);  // each case a fresh interval
    log.Errorf("{}", std::string(c.size, 'x'));
    ASSERT_EQ(lines->msgs.size(), 1u) << c.size;
    EXPECT_EQ(lines->msgs[0], c.want) << c.size;
  }
  EXPECT_EQ(log.GetLevel(), Level::Debug);  // the file's level
}

TEST_F(BoundsTest, BurstAtOneSiteIsThinnedAndCounted) {
  struct Case {
    int calls;  // within one interval, at one site
    std::size_t written;
    std::string note;  // before the first line of the next interval
  } cases[] = {
      {1, 1, ""},
      {2, 2, ""},
      {3, 3, "1 lines of this call site left out"},  // the one more below
      {4, 3, "2 lines of this call site left out"},
      {10, 3, "8 lines of this call site left out"},
  };
  for (const auto& c : cases) {
    SetUp();
    auto refused = [&](int i) { log.Warnf("refused {}", i); };
    for (int i = 0; i < c.calls; ++i) refused(i);
    EXPECT_EQ(lines->msgs.size(), c.written) << c.calls;
    // Still within the interval: nothing more.
    now += std::chrono::seconds(5) - std::chrono::nanoseconds(1);
    refused(-1);
    EXPECT_EQ(lines->msgs.size(), std::min<std::size_t>(c.calls + 1, 3)) << c.calls;
    // The interval over, the count comes first.
    lines->msgs.clear();
    now += std::chrono::nanoseconds(1);
    refused(99);
    std::vector<std::string> want{"refused 99"};
    if (!c.note.empty()) want.insert(want.begin(), c.note);
    EXPECT_EQ(lines->msgs, want) << c.calls;
  }
}

TEST_F(BoundsTest, SitesKeepTheirOwnBudgets) {
  for (int i = 0; i < 10; ++i) log.Warn("flood");
  log.Warn("other site");
  log.Error("a third");
  ASSERT_EQ(lines->msgs.size(), 5u);
  EXPECT_EQ(lines->msgs[3], "other site");
  EXPECT_EQ(lines->msgs[4], "a third");

  // The framework's lines all pass one forwarding logger: each counts
  // against the site that wrote it, not the forwarder's.
  lines->msgs.clear();
  auto tee = pkg::logger::NewTeeLogger("quarn");
  tee->Add(log);
  quarn::log::SetLogger(tee);
  for (int i = 0; i < 10; ++i) quarn::log::Errorf("framework flood {}", i);
  quarn::log::Error("framework other");
  quarn::log::ErrorAt(quarn::log::SiteKey("a.message.id"), "by name");
  quarn::log::SetLogger(std::make_shared<quarn::log::DefaultLogger>());
  EXPECT_EQ(lines->msgs, (std::vector<std::string>{"framework flood 0", "framework flood 1", "framework flood 2",
                                                   "framework other", "by name"}));
}

TEST_F(BoundsTest, CommandListingIsNeverThinned) {
  std::string out;
  for (int i = 0; i < 20; ++i) out += "line\n";
  LogOutputAndError(log, Level::Info, out, nullptr, "head");
  EXPECT_EQ(lines->msgs.size(), 1u + 1u + 20u + 1u);  // heading, ERR:-, the lines, OUT:021-
}

// Many writers at one site: exactly the budget is written, the rest is
// counted, and the count comes out whole.
TEST_F(BoundsTest, ConcurrentWritersShareTheSiteBudget) {
  auto counted = std::make_shared<Lines>();
  std::mutex mu;
  struct Locked : pkg::logger::Output {
    std::shared_ptr<Lines> in;
    std::mutex* mu;
    void Write(const Entry& e) override {
      std::lock_guard l(*mu);
      in->Write(e);
    }
  };
  auto locked = std::make_shared<Locked>();
  locked->in = counted;
  locked->mu = &mu;
  locked->level = Level::Info;
  std::atomic<std::int64_t> t{0};
  Logger l(NewBoundedOutput(locked, {100, std::chrono::seconds(5),
                                     [&] { return Clock::time_point(std::chrono::nanoseconds(t.load())); }}));
  auto same = [&] { l.Info("same site"); };
  {
    std::vector<std::jthread> ws;
    for (int w = 0; w < 8; ++w)
      ws.emplace_back([&] {
        for (int i = 0; i < 500; ++i) same();
      });
  }
  EXPECT_EQ(counted->msgs.size(), 100u);
  t = std::chrono::nanoseconds(std::chrono::seconds(5)).count();
  same();
  ASSERT_EQ(counted->msgs.size(), 102u);
  EXPECT_EQ(counted->msgs[100], "3900 lines of this call site left out");
}

}  // namespace
}  // namespace zelc::logger
