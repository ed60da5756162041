#include "server/logger/bounds.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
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
  void Write(const Entry& e) override {
    msgs.emplace_back(e.message);
    std::string f;
    if (e.fields) {
      for (const auto& [k, v] : *e.fields) f += k + "=" + v + ";";
    }
    fields.push_back(std::move(f));
  }
  std::vector<std::string> msgs;
  std::vector<std::string> fields;
};

// The note that precedes the first line written after some were left out.
std::string Note(int n, unsigned line, std::string_view kind = {}) {
  if (kind.empty()) return fmt::format("{} lines of call site logger/bounds_test.cpp:{} left out", n, line);
  return fmt::format("{} lines of call site logger/bounds_test.cpp:{} ({}) left out", n, line, kind);
}

// A bounded logger on a recorded output and a clock the test moves, the
// test's thread serving a caller's request.
class BoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lines = std::make_shared<Lines>();
    lines->level = Level::Debug;
    bounded = NewBoundedOutput(lines, {3, std::chrono::seconds(5), [this] { return now; }});
    log = Logger(bounded);
  }
  std::optional<quarn::log::CallerScope> caller{std::in_place};
  std::shared_ptr<Lines> lines;
  std::shared_ptr<pkg::logger::Output> bounded;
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
  unsigned site = 0;
  struct Case {
    int calls;  // within one interval, at one site
    std::size_t written;
    int leftOut;  // told before the first line of the next interval
  } cases[] = {
      {1, 1, 0},
      {2, 2, 0},
      {3, 3, 1},  // the one more below
      {4, 3, 2},
      {10, 3, 8},
  };
  for (const auto& c : cases) {
    SetUp();
    // The site's line is the one the note names.
    auto refused = [&](int i) { site = std::source_location::current().line(); log.Warnf("refused {}", i); };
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
    if (c.leftOut > 0) want.insert(want.begin(), Note(c.leftOut, site));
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
  quarn::log::ErrorAt(quarn::log::Site{quarn::log::SiteKey("a.message.id")}, "by name");
  quarn::log::SetLogger(std::make_shared<quarn::log::DefaultLogger>());
  EXPECT_EQ(lines->msgs, (std::vector<std::string>{"framework flood 0", "framework flood 1", "framework flood 2",
                                                   "framework other", "by name"}));
}

// Only what a caller can repeat is thinned: the service's own lines, a
// listing written in one go and fatal or panic lines are all kept.
TEST_F(BoundsTest, ThinsOnlyWhatCallersRepeat) {
  struct Case {
    const char* name;
    bool servingCaller;
    bool whole;
    Level level;
    std::size_t written;  // of 10 at one site within one interval
  } cases[] = {
      {"a caller's request", true, false, Level::Warning, 3},
      {"the service's own work", false, false, Level::Warning, 10},
      {"a listing within a request", true, true, Level::Info, 10},
      {"fatal within a request", true, false, Level::Fatal, 10},
      {"panic within a request", true, false, Level::Panic, 10},
  };
  for (const auto& c : cases) {
    SetUp();
    if (!c.servingCaller) caller.reset();
    {
      std::optional<KeepWhole> whole;
      if (c.whole) whole.emplace();
      // Written to the output itself: a fatal or panic line through the
      // logger would end the test.
      for (int i = 0; i < 10; ++i)
        bounded->Write(Entry{std::chrono::system_clock::now(), c.level, "line", __FILE__, __LINE__, nullptr});
    }
    EXPECT_EQ(lines->msgs.size(), c.written) << c.name;
    caller.emplace();
  }

  SetUp();
  std::string out;
  for (int i = 0; i < 20; ++i) out += "line\n";
  LogOutputAndError(log, Level::Info, out, nullptr, "head");
  EXPECT_EQ(lines->msgs.size(), 1u + 1u + 20u + 1u);  // heading, ERR:-, the lines, OUT:021-
}

// One site that logs several kinds of line (a failure per scheme) keeps a
// budget per kind, and the note names the framework's site, not the
// logger that forwards its lines.
TEST_F(BoundsTest, KindsKeepTheirOwnBudgetsAndNotesNameTheRealSite) {
  auto tee = pkg::logger::NewTeeLogger("quarn");
  tee->Add(log);
  quarn::log::SetLogger(tee);
  struct Restore {
    ~Restore() { quarn::log::SetLogger(std::make_shared<quarn::log::DefaultLogger>()); }
  } restore;
  const unsigned site = __LINE__ + 1;
  auto failed = [](std::string_view kind, int i) { quarn::log::ErrorfOfKind(kind, "failed {}", i); };
  for (int i = 0; i < 10; ++i) failed("password", i);
  failed("session", 0);
  failed("token", 0);
  EXPECT_EQ(lines->msgs, (std::vector<std::string>{"failed 0", "failed 1", "failed 2", "failed 0", "failed 0"}));

  const unsigned plainSite = __LINE__ + 1;
  auto plain = [](int i) { quarn::log::Errorf("plain {}", i); };
  for (int i = 0; i < 10; ++i) plain(i);
  lines->msgs.clear();
  now += std::chrono::seconds(5);
  failed("password", 99);
  plain(99);
  EXPECT_EQ(lines->msgs,
            (std::vector<std::string>{Note(7, site, "password"), "failed 99", Note(7, plainSite), "plain 99"}));
}

// Every field of a line is bounded, not only its message: a caller's
// operation ID cannot swell the line either.
TEST_F(BoundsTest, EveryFieldIsBounded) {
  struct Case {
    std::size_t size;
    std::string want;
  } cases[] = {
      {kMaxFieldBytes, std::string(kMaxFieldBytes, 'o')},
      {kMaxFieldBytes + 1, std::string(kMaxFieldBytes, 'o') + "...truncated"},
      {16 << 20, std::string(kMaxFieldBytes, 'o') + "...truncated"},
  };
  for (const auto& c : cases) {
    lines->fields.clear();
    log.WithField("opID", std::string(c.size, 'o')).WithField("ObjectID", "x").Info("one");
    ASSERT_EQ(lines->fields.size(), 1u) << c.size;
    EXPECT_EQ(lines->fields[0], "opID=" + c.want + ";ObjectID=x;") << c.size;
  }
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
  const unsigned site = __LINE__ + 1;
  auto same = [&] { l.Info("same site"); };
  {
    std::vector<std::jthread> ws;
    for (int w = 0; w < 8; ++w)
      ws.emplace_back([&] {
        quarn::log::CallerScope serving;
        for (int i = 0; i < 500; ++i) same();
      });
  }
  EXPECT_EQ(counted->msgs.size(), 100u);
  t = std::chrono::nanoseconds(std::chrono::seconds(5)).count();
  same();
  ASSERT_EQ(counted->msgs.size(), 102u);
  EXPECT_EQ(counted->msgs[100], Note(3900, site));
}

}  // namespace
}  // namespace zelc::logger
