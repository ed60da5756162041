#include "server/component/quarnauth/sessions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "tests/testutil/testutil.h"

namespace zelc::component::quarnauth {
namespace {

using namespace std::chrono_literals;
using quarnapi::auth::SessionManager;
using quarnapi::auth::TimePoint;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_unique<SessionManager>(3);
    store->SetClock([this] { return now; });
  }
  TimePoint now = std::chrono::system_clock::now();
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
  now += 5min;
  std::this_thread::sleep_for(150ms);
  auto got = store->Get(ctx, "dup");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Username, "second");
}

class HandOverTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    std::filesystem::create_directories(Real("/var/lib/tarvik-zelc"));
    quarnapi::auth::InitializeSessionManager(2);
  }
  Context ctx;
};

TEST_F(HandOverTest, PersistAndLoad) {
  auto* m = quarnapi::auth::GetSessionManager();
  // Empty store: "null".
  ASSERT_TRUE(PersistSessions(ctx, SessionsFilePath()));
  EXPECT_EQ(testutil::ReadFile(SessionsFilePath()), "null\n");
  std::filesystem::remove(SessionsFilePath());
  auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(m->Create(ctx, "s1", now + 30min, "a<b>&c", "local", std::vector<std::string>{"G1"}));
  ASSERT_TRUE(PersistSessions(ctx, SessionsFilePath()));
  struct stat st{};
  ASSERT_EQ(::stat(SessionsFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  std::string text = testutil::ReadFile(SessionsFilePath());
  EXPECT_EQ(text.rfind("[{\"ID\":\"s1\",\"Username\":\"a<b>&c\",\"Domain\":\"local\",\"Groups\":[\"G1\"],\"CreatedAt\":\"", 0), 0u) << text;

  quarnapi::auth::InitializeSessionManager(2);  // the next instance
  ASSERT_TRUE(LoadSessions(ctx, SessionsFilePath()));
  auto s = quarnapi::auth::GetSessionManager()->Get(ctx, "s1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Username, "a<b>&c");
  EXPECT_EQ(s->Groups, std::vector<std::string>{"G1"});
}

TEST_F(HandOverTest, LoadCases) {
  auto now = std::chrono::system_clock::now();
  quarnapi::auth::Session live{"live", "u", std::nullopt, std::nullopt, now, now, now + 20min};
  quarnapi::auth::Session dead{"dead", "u", std::nullopt, std::nullopt, now, now, now - 1min};
  quarnapi::auth::Session more{"more", "u", std::nullopt, std::nullopt, now, now, now + 20min};
  quarnapi::auth::Session last{"last", "u", std::nullopt, std::nullopt, now, now, now + 20min};
  testutil::WriteFile(SessionsFilePath(), EncodeSessions({dead, live}));
  ASSERT_TRUE(LoadSessions(ctx, SessionsFilePath()));
  EXPECT_EQ(quarnapi::auth::GetSessionManager()->Size(), 1u);
  // More than the limit: restored in order until full, then the error.
  quarnapi::auth::InitializeSessionManager(2);
  testutil::WriteFile(SessionsFilePath(), EncodeSessions({live, more, last}));
  auto s = LoadSessions(ctx, SessionsFilePath());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "Maximum number of sessions reached.");
  EXPECT_EQ(quarnapi::auth::GetSessionManager()->Size(), 2u);
  for (const char* bad : {"", "{", "[1]", "[{\"CreatedAt\":\"yesterday\"}]", "\x01\x02",
                          "[{\"ID\":\"x\",\"Expiration\":\"2999-01-01T00:00:00Z\"}]"}) {
    quarnapi::auth::InitializeSessionManager(2);
    testutil::WriteFile(SessionsFilePath(), bad);
    EXPECT_FALSE(LoadSessions(ctx, SessionsFilePath())) << bad;
    EXPECT_EQ(quarnapi::auth::GetSessionManager()->Size(), 0u);
  }
  // A hand-over keeps the creation time, so the 8 hours from it still hold.
  quarnapi::auth::InitializeSessionManager(2);
  auto sec = [](TimePoint t) { return std::chrono::time_point_cast<std::chrono::seconds>(t); };
  quarnapi::auth::Session old{"old", "u", std::nullopt, std::nullopt, sec(now - 7h - 50min), sec(now - 5min),
                              sec(now + 20min)};
  quarnapi::auth::Session over{"over", "u", std::nullopt, std::nullopt, sec(now - 8h - 1min), sec(now - 5min),
                               sec(now + 20min)};
  testutil::WriteFile(SessionsFilePath(), EncodeSessions({old, over}));
  ASSERT_TRUE(LoadSessions(ctx, SessionsFilePath()));
  auto* m = quarnapi::auth::GetSessionManager();
  EXPECT_FALSE(m->Get(ctx, "over"));
  auto got = m->Get(ctx, "old");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->CreatedAt, old.CreatedAt);
  EXPECT_EQ(got->Expiration, old.CreatedAt + 8h);

  // With reset, even a passed expiry gets 30 minutes.
  quarnapi::auth::InitializeSessionManager(2);
  ASSERT_TRUE(SetSessions(ctx, {dead}, true));
  EXPECT_TRUE(quarnapi::auth::GetSessionManager()->Get(ctx, "dead"));
}

}  // namespace
}  // namespace zelc::component::quarnauth
