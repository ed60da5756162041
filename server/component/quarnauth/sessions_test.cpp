#include "server/component/quarnauth/sessions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "quarnrt/log/logger.h"
#include "server/logger/bounds.h"
#include "server/logger/logger.h"
#include "server/pkg/logger/output.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::quarnauth {
namespace {

using namespace std::chrono_literals;
using quarnapi::auth::Session;
using quarnapi::auth::TimePoint;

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
  quarnapi::auth::Session more{"more", "v", std::nullopt, std::nullopt, now, now, now + 20min};
  quarnapi::auth::Session last{"last", "w", std::nullopt, std::nullopt, now, now, now + 20min};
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

// A restored file keeps each user within its share: the user's records past
// it are left out, every other record is restored and the load succeeds.
TEST_F(HandOverTest, ARestoreKeepsEachUserWithinItsShare) {
  quarnapi::auth::InitializeSessionManager(1000);
  auto now = std::chrono::system_clock::now();
  std::vector<Session> file;
  auto add = [&](const std::string& id, const std::string& user, std::optional<std::string> domain) {
    file.push_back(Session{id, user, std::move(domain), std::vector<std::string>{}, now, now, now + 20min});
  };
  add("root", "root", std::nullopt);
  for (int i = 0; i < 150; ++i) add("eve" + std::to_string(i), i % 2 ? "eve" : "EVE", "corp.local");
  add("bob", "bob", "corp.local");
  testutil::WriteFile(SessionsFilePath(), EncodeSessions(file));
  ASSERT_TRUE(LoadSessions(ctx, SessionsFilePath()));
  auto* m = quarnapi::auth::GetSessionManager();
  EXPECT_EQ(m->Size(), 102u);
  EXPECT_TRUE(m->Get(ctx, "root"));
  EXPECT_TRUE(m->Get(ctx, "bob"));
  EXPECT_TRUE(m->Get(ctx, "eve99"));
  EXPECT_FALSE(m->Get(ctx, "eve100"));
  // The upgrade's hand-over with the reset flag keeps the share too.
  quarnapi::auth::InitializeSessionManager(1000);
  ASSERT_TRUE(SetSessions(ctx, file, true));
  EXPECT_EQ(quarnapi::auth::GetSessionManager()->Size(), 102u);
}

// A restore logs each session it creates as one listing: the log's burst
// limit leaves none out, even when a caller's request is what restores.
TEST_F(HandOverTest, ARestoreLogsEverySessionItCreates) {
  struct Lines : pkg::logger::Output {
    void Write(const pkg::logger::Entry& e) override { created += e.message.starts_with("Created session for "); }
    int created = 0;
  };
  auto lines = std::make_shared<Lines>();
  lines->level = pkg::logger::Level::Info;
  logger::SetProcessLoggerForTest(logger::Logger(logger::NewBoundedOutput(lines, {3, std::chrono::seconds(5), {}})));
  struct Restore {
    ~Restore() { logger::SetProcessLoggerForTest(pkg::logger::DefaultLogger()); }
  } restore;
  quarnapi::auth::InitializeSessionManager(1000);
  auto now = std::chrono::system_clock::now();
  std::vector<Session> file;
  for (int i = 0; i < 50; ++i) file.push_back(Session{"s" + std::to_string(i), "user" + std::to_string(i),
                                                      std::nullopt, std::nullopt, now, now, now + 20min});
  quarn::log::CallerScope serving;
  ASSERT_TRUE(SetSessions(ctx, file, false));
  EXPECT_EQ(lines->created, 50);
}

}  // namespace
}  // namespace zelc::component::quarnauth
