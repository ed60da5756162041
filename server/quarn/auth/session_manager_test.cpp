#include "server/quarn/auth/session_manager.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "quarnrt/log/logger.h"
#include "server/logger/bounds.h"
#include "server/logger/logger.h"
#include "server/pkg/logger/logger.h"
#include "server/pkg/logger/output.h"

namespace zelc::quarnapi::auth {
namespace {

using namespace std::chrono_literals;

// The store's clock: its purge thread reads it while the test moves it.
class TestClock {
 public:
  operator TimePoint() const { return t_.load(); }
  TestClock& operator=(TimePoint t) {
    t_.store(t);
    return *this;
  }
  // Only the test's own thread moves it.
  TestClock& operator+=(std::chrono::system_clock::duration d) { return *this = TimePoint(*this) + d; }
  friend TimePoint operator+(const TestClock& c, std::chrono::system_clock::duration d) { return TimePoint(c) + d; }
  friend TimePoint operator-(const TestClock& c, std::chrono::system_clock::duration d) { return TimePoint(c) - d; }

 private:
  std::atomic<TimePoint> t_{std::chrono::system_clock::now()};
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(3); }
  void Make(unsigned limit) {
    store = std::make_unique<SessionManager>(limit);
    store->SetClock([this] { return TimePoint(now); });
  }
  TestClock now;
  std::unique_ptr<SessionManager> store;
  Context ctx;
};

TEST_F(StoreTest, LimitsAndLifetimes) {
  ASSERT_TRUE(store->Create(ctx, "a", now + 30min, "alice", "local", std::vector<std::string>{}));
  ASSERT_TRUE(store->Create(ctx, "b", now + 30min, "bob", std::nullopt, std::nullopt));
  ASSERT_TRUE(store->Create(ctx, "c", now + 1min, "carl", std::nullopt, std::nullopt));
  auto full = store->Create(ctx, "d", now + 30min, "dora", std::nullopt, std::nullopt);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "Maximum number of sessions reached.");
  store->Cancel(ctx, "c");
  store->Cancel(ctx, "unknown");
  EXPECT_TRUE(store->Create(ctx, "d", now + 30min, "dora", std::nullopt, std::nullopt));
  // A past expiration stores nothing and is no error.
  store->Cancel(ctx, "d");
  EXPECT_TRUE(store->Create(ctx, "e", now - 1s, "eve", std::nullopt, std::nullopt));
  EXPECT_FALSE(store->Get(ctx, "e"));

  // Lookups move the idle expiry, never past 8 hours from creation: "a"
  // would have expired after 30 min without them.
  for (int i = 0; i < 47; ++i) {
    now += 10min;
    ASSERT_TRUE(store->Get(ctx, "a")) << i;
  }
  auto s = store->Get(ctx, "a");  // 7h50m after creation
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Expiration, s->CreatedAt + 8h);
  now = s->CreatedAt + 8h;
  EXPECT_FALSE(store->Get(ctx, "a"));  // at the exact limit: not valid
}

TEST_F(StoreTest, PurgeRemovesExpiredAndDisarms) {
  ASSERT_TRUE(store->Create(ctx, "x", now + 1min, "u", std::nullopt, std::nullopt));
  EXPECT_TRUE(store->TimerArmed());
  now += 2min;
  for (int i = 0; i < 3000 && store->Size() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(store->Size(), 0u);
  for (int i = 0; i < 3000 && store->TimerArmed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(store->TimerArmed());
  // The same identifier twice: the later record stays when the earlier one's time comes.
  ASSERT_TRUE(store->Create(ctx, "dup", now + 1min, "first", std::nullopt, std::nullopt));
  ASSERT_TRUE(store->Create(ctx, "dup", now + 30min, "second", std::nullopt, std::nullopt));
  // Due with the first one: once the purge has taken it, it has gone past
  // the first one's time too (one pass takes all that are due).
  ASSERT_TRUE(store->Create(ctx, "probe", now + 1min, "u", std::nullopt, std::nullopt));
  ASSERT_EQ(store->Size(), 2u);
  now += 5min;
  for (int i = 0; i < 3000 && store->Size() == 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(store->Size(), 1u);
  auto got = store->Get(ctx, "dup");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Username, "second");
}

// One key per user: case and the domain's root dot fold, an absent or
// "localos" domain is none; every other character stays the caller's own.
TEST(SessionUserKey, FoldsCaseAndTheDomainsRootDot) {
  struct Case {
    const char* user;
    std::optional<std::string> domain;
    const char* key;
  } cases[] = {
      {"alice", "example.local", "alice@example.local"},
      {"alice", "example.local.", "alice@example.local"},
      {"Alice", "Example.LOCAL.", "alice@example.local"},
      {"alice", std::nullopt, "alice"},
      {"alice", "localos", "alice"},
      {"alice", "localos.", "alice"},
      {"alice", "LocalOS.", "alice@localos"},  // as "LocalOS" is
      // A dot of the name, or one that ends no domain name, stays.
      {"alice.", std::nullopt, "alice."},
      {"alice.", "localos", "alice."},
      {"alice", ".", "alice@."},
      {"alice", "", "alice@"},
      {"alice", "example.local..", "alice@example.local.."},
      {"alice", "localos..", "alice@localos.."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SessionUserKey(c.user, c.domain), c.key) << c.user << " @ " << c.domain.value_or("(none)");
  }
}

// The key a request's lookup counts the caller as: root's own key for root,
// whatever its name's case or domain, and the folded user key for others.
TEST_F(StoreTest, PeekGivesRootsKeyAndEachUsersKey) {
  Make(10);
  struct Case {
    const char* id;
    const char* user;
    std::optional<std::string> domain;
    const char* key;
    bool root;
  } cases[] = {
      {"r", "root", std::nullopt, kRootUserKey, true},
      // Only a name like root's: a user of its own, not root.
      {"r2", "root", "localos", "root", false},
      {"u", "Alice", "Example.Local.", "alice@example.local", false},
      {"v", "bob", "localos", "bob", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store->Create(ctx, c.id, now + 30min, c.user, c.domain, std::nullopt)) << c.id;
    auto u = store->Peek(c.id);
    ASSERT_TRUE(u) << c.id;
    EXPECT_EQ(u->Key, c.key) << c.id;
    EXPECT_EQ(u->Root, c.root) << c.id;
    EXPECT_EQ(u->Username, c.user) << c.id;
  }
  EXPECT_FALSE(store->Peek("none"));
}

// The log's burst limit thins a caller's repeated lines per call site; root's
// session line is never among them, however many logins of others came first.
TEST_F(StoreTest, RootsSessionLineIsNeverThinned) {
  struct Lines : pkg::logger::Output {
    void Write(const pkg::logger::Entry& e) override {
      std::lock_guard l(mu);
      if (e.message.starts_with("Created session for ")) created.emplace_back(e.message);
    }
    std::mutex mu;
    std::vector<std::string> created;
  };
  auto lines = std::make_shared<Lines>();
  lines->level = pkg::logger::Level::Info;
  logger::SetProcessLoggerForTest(logger::Logger(logger::NewBoundedOutput(lines, {3, std::chrono::seconds(3600), {}})));
  struct Restore {
    ~Restore() { logger::SetProcessLoggerForTest(pkg::logger::DefaultLogger()); }
  } restore;
  Make(100);
  quarn::log::CallerScope serving;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(store->Create(ctx, "a" + std::to_string(i), now + 30min, "u" + std::to_string(i), std::nullopt,
                              std::nullopt));
  }
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(store->Create(ctx, "r" + std::to_string(i), now + 30min, "root", std::nullopt, std::nullopt));
  }
  std::lock_guard l(lines->mu);
  EXPECT_EQ(std::count(lines->created.begin(), lines->created.end(), "Created session for root"), 5);
  EXPECT_EQ(std::count(lines->created.begin(), lines->created.end(), "Created session for u0"), 1);
  EXPECT_EQ(std::count(lines->created.begin(), lines->created.end(), "Created session for u5"), 0);
}

// One user holds at most a tenth of the store; past it only that user's
// create is refused, and a session that leaves (cancelled or purged) frees
// its place.
TEST_F(StoreTest, OneUserHoldsATenthOfTheStore) {
  EXPECT_EQ(MaxSessionsPerUser(1000), 100u);
  EXPECT_EQ(MaxSessionsPerUser(3), 1u);
  Make(1000);
  auto create = [&](const std::string& id, const std::string& user, std::optional<std::string> domain,
                    TimePoint exp) { return store->Create(ctx, id, exp, user, std::move(domain), std::nullopt); };
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(create("e" + std::to_string(i), "eve", "corp.local", now + 30min)) << i;
  ASSERT_TRUE(create("e99", "eve", "corp.local", now + 1min)) << "the 100th fits";
  struct Case {
    const char* id;
    const char* user;
    std::optional<std::string> domain;
    std::string want;  // "" stored, else the error's text
  } cases[] = {
      {"x1", "eve", "corp.local", "Maximum number of sessions of one user reached."},
      {"x2", "EVE", "Corp.Local", "Maximum number of sessions of one user reached."},
      // The domain's root dot names the same domain.
      {"x7", "eve", "corp.local.", "Maximum number of sessions of one user reached."},
      {"x8", "EVE", "CORP.LOCAL.", "Maximum number of sessions of one user reached."},
      // Replacing one of its own records takes no more of its share.
      {"e5", "eve", "corp.local", ""},
      {"y1", "eve", std::nullopt, ""},
      {"y2", "eve", "localos", ""},  // the bare "eve" again: its second
      {"y3", "root", std::nullopt, ""},
      {"y4", "mallory", "corp.local", ""},
  };
  for (const auto& c : cases) {
    auto s = create(c.id, c.user, c.domain, now + 30min);
    EXPECT_EQ(s ? "" : s.error().Text(), c.want) << c.id;
  }
  EXPECT_EQ(store->Size(), 104u);
  store->Cancel(ctx, "e0");
  EXPECT_TRUE(create("x3", "eve", "corp.local", now + 30min));
  EXPECT_FALSE(create("x4", "eve", "corp.local", now + 30min));
  // The purge frees a place too.
  now += 2min;
  for (int i = 0; i < 3000 && store->Size() == 104u; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(store->Size(), 103u);
  EXPECT_TRUE(create("x5", "eve", "corp.local", now + 30min));
  EXPECT_FALSE(create("x6", "eve", "corp.local", now + 30min));

  // The store's own limit still comes first, with its own text.
  Make(20);
  ASSERT_TRUE(create("a", "ann", std::nullopt, now + 30min));
  ASSERT_TRUE(create("b", "ann", std::nullopt, now + 30min));
  auto second = create("c", "ann", std::nullopt, now + 30min);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrTooManyUserSessions));
  for (int i = 0; i < 18; ++i) ASSERT_TRUE(create("u" + std::to_string(i), "u" + std::to_string(i / 2), {}, now + 30min));
  for (const char* user : {"zed", "ann"}) {
    auto full = create("z", user, std::nullopt, now + 30min);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().Text(), "Maximum number of sessions reached.") << user;
  }
}

// Ten users without privilege, each filling its share, leave root its
// login: the store keeps its last places for root.
TEST_F(StoreTest, TenUsersFillingTheirSharesLeaveRootItsLogin) {
  EXPECT_EQ(SessionsKeptForRoot(1000), 10u);
  Make(1000);
  int stored = 0, refusedByShare = 0, refusedByStore = 0;
  for (int u = 0; u < 10; ++u) {
    const std::string user = "user" + std::to_string(u);
    for (int i = 0; i < 110; ++i) {
      auto s = store->Create(ctx, user + "-" + std::to_string(i), now + 30min, user, "corp.local", std::nullopt);
      if (s) {
        ++stored;
      } else if (s.error().Is(ErrTooManyUserSessions)) {
        ++refusedByShare;
      } else {
        EXPECT_EQ(s.error().Text(), "Maximum number of sessions reached.");
        ++refusedByStore;
      }
    }
  }
  EXPECT_EQ(stored, 990);
  EXPECT_EQ(refusedByShare + refusedByStore, 1100 - 990);
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(store->Create(ctx, "root-" + std::to_string(i), now + 30min, "root", std::nullopt, std::nullopt)) << i;
  }
  // The kept places taken, the store is full for root too.
  auto full = store->Create(ctx, "root-10", now + 30min, "root", std::nullopt, std::nullopt);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "Maximum number of sessions reached.");
}

// Exactly at the bound the other users are refused with the store's text
// while root is not; root's own records never narrow the others' part.
TEST_F(StoreTest, RootsKeptPlacesAtTheBound) {
  const std::string kFull = "Maximum number of sessions reached.";
  struct Case {
    unsigned others, roots;  // records in the store before the create
    const char* user;
    std::optional<std::string> domain;
    std::string want;  // "" stored, else the error's text
  } cases[] = {
      {989, 0, "bob", "corp.local", ""},
      {990, 0, "bob", "corp.local", kFull},
      {990, 0, "root", std::nullopt, ""},
      // Root is the local "root" without a domain: names only like it take
      // no kept place.
      {990, 0, "root", "localos", kFull},
      {990, 0, "Root", "localos", kFull},
      {990, 0, "ROOT", std::nullopt, kFull},
      {990, 0, "root", "corp.local", kFull},
      {990, 9, "root", std::nullopt, ""},
      {990, 10, "root", std::nullopt, kFull},
      {980, 10, "bob", "corp.local", ""},
      {890, 100, "bob", "corp.local", ""},
      // Root keeps its share like any user.
      {800, 100, "root", std::nullopt, "Maximum number of sessions of one user reached."},
  };
  for (const auto& c : cases) {
    Make(1000);
    // The others as users of 99 records each, below their shares.
    for (unsigned i = 0; i < c.others; ++i) {
      const std::string user = "u" + std::to_string(i / 99);
      ASSERT_TRUE(store->Create(ctx, "o" + std::to_string(i), now + 30min, user, "corp.local", std::nullopt)) << i;
    }
    for (unsigned i = 0; i < c.roots; ++i) {
      ASSERT_TRUE(store->Create(ctx, "r" + std::to_string(i), now + 30min, "root", std::nullopt, std::nullopt)) << i;
    }
    auto s = store->Create(ctx, "new", now + 30min, c.user, c.domain, std::nullopt);
    EXPECT_EQ(s ? "" : s.error().Text(), c.want)
        << c.others << " others, " << c.roots << " of root, then " << c.user << "@" << c.domain.value_or("-");
  }
  // A record another user's replaces leaves its place: no refusal at the bound.
  Make(1000);
  for (unsigned i = 0; i < 990; ++i) {
    ASSERT_TRUE(store->Create(ctx, "o" + std::to_string(i), now + 30min, "u" + std::to_string(i / 99), "corp.local",
                              std::nullopt));
  }
  EXPECT_TRUE(store->Create(ctx, "o0", now + 30min, "bob", "corp.local", std::nullopt));
  EXPECT_EQ(store->Size(), 990u);
}

// Names that fold to root's ("ROOT", "Root@localos") share one user's share,
// which is not root's: filling it leaves root its own.
TEST_F(StoreTest, NamesOnlyLikeRootsHoldAShareOfTheirOwn) {
  Make(1000);
  for (unsigned i = 0; i < MaxSessionsPerUser(1000); ++i) {
    ASSERT_TRUE(store->Create(ctx, "l" + std::to_string(i), now + 30min, i % 2 ? "ROOT" : "Root",
                              i % 2 ? std::nullopt : std::optional<std::string>("localos"), std::nullopt))
        << i;
  }
  auto past = store->Create(ctx, "l-past", now + 30min, "root", "localos", std::nullopt);
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().Is(ErrTooManyUserSessions));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(store->Create(ctx, "r" + std::to_string(i), now + 30min, "root", std::nullopt, std::nullopt)) << i;
  }
  // Replacing a record across the line moves it between the two.
  EXPECT_TRUE(store->Create(ctx, "l0", now + 30min, "root", std::nullopt, std::nullopt));
  EXPECT_TRUE(store->Create(ctx, "l-again", now + 30min, "ROOT", std::nullopt, std::nullopt));
  EXPECT_FALSE(store->Create(ctx, "l-more", now + 30min, "ROOT", std::nullopt, std::nullopt));
  EXPECT_EQ(store->Size(), 104u);
}

// Each request's caller is looked up on the server's event loop (Peek)
// while the handlers look their sessions up (Get): no lookup waits for
// another in progress, of the same session or another. The seam holds the
// first Get in the store until the second call is done; the wait is only
// the failure's bound.
TEST_F(StoreTest, NoLookupWaitsForAGetInProgress) {
  ASSERT_TRUE(store->Create(ctx, "a", now + 30min, "alice", std::nullopt, std::nullopt));
  ASSERT_TRUE(store->Create(ctx, "r", now + 30min, "root", std::nullopt, std::nullopt));
  struct Case {
    const char* name;
    std::function<bool(SessionManager&, const Context&)> second;
  } cases[] = {
      {"Peek of its session", [](SessionManager& m, const Context&) { return m.Peek("a").has_value(); }},
      {"Peek of another", [](SessionManager& m, const Context&) { return m.Peek("r").has_value(); }},
      {"Get of its session", [](SessionManager& m, const Context& c) { return m.Get(c, "a").has_value(); }},
      {"Get of another", [](SessionManager& m, const Context& c) { return m.Get(c, "r").has_value(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> found;  // the second call's answer, once done
    bool inTime = false;        // done while the first was held
    std::atomic<bool> held{false};
    std::jthread second;
    store->SetLookupSeam([&] {
      if (held.exchange(true)) return;  // the second call's own Get
      second = std::jthread([&] {
        const bool got = c.second(*store, ctx);
        std::lock_guard l(mu);
        found = got;
        cv.notify_all();
      });
      std::unique_lock l(mu);
      inTime = cv.wait_for(l, 5s, [&] { return found.has_value(); });
    });
    const auto first = store->Get(ctx, "a");
    store->SetLookupSeam({});
    if (second.joinable()) second.join();
    EXPECT_TRUE(first);
    std::lock_guard l(mu);
    ASSERT_TRUE(held.load());
    EXPECT_TRUE(inTime);
    EXPECT_EQ(found, std::optional<bool>(true));  // it found its session
  }
}

// A lookup moves the expiry without resorting the purge's queue: the purge
// keeps the record past the time it was queued for, removes the records
// due before it, and removes it once its moved expiry has passed.
TEST_F(StoreTest, APurgeFindsTheExpiryALookupMoved) {
  const TimePoint t0 = now;
  ASSERT_TRUE(store->Create(ctx, "kept", now + 1min, "alice", std::nullopt, std::nullopt));
  ASSERT_TRUE(store->Create(ctx, "due", now + 2min, "bob", std::nullopt, std::nullopt));
  now += 30s;
  auto s = store->Get(ctx, "kept");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Expiration, t0 + 30s + kIdleLifetime);
  EXPECT_EQ(s->LastAccessAt, t0 + 30s);
  now = t0 + 3min;  // past both queued times
  for (int i = 0; i < 3000 && store->Size() > 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(store->Size(), 1u);
  EXPECT_TRUE(store->Peek("kept"));
  EXPECT_FALSE(store->Peek("due"));
  auto all = store->GetAllSessions();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Expiration, t0 + 30s + kIdleLifetime);
  EXPECT_TRUE(store->TimerArmed());
  now = t0 + 30s + kIdleLifetime + 1s;
  EXPECT_FALSE(store->Peek("kept"));
  for (int i = 0; i < 3000 && store->Size() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(store->Size(), 0u);
}

}  // namespace
}  // namespace zelc::quarnapi::auth
