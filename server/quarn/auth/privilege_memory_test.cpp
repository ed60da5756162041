#include "server/quarn/auth/privilege_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zelc::quarnapi::auth {
namespace {

using namespace std::chrono_literals;

class PrivilegeMemoryTest : public ::testing::Test {
 protected:
  PrivilegeMemoryTest() { m.SetClockForTest([this] { return now; }); }
  PrivilegeMemory::Clock::time_point now = PrivilegeMemory::Clock::now();
  PrivilegeMemory m{10min, 3};
};

// The upgrade privilege's memory, as the service keeps it, holds a
// confirmation within the last ten minutes, and not a moment longer.
TEST_F(PrivilegeMemoryTest, TheServicesMemoryHoldsAConfirmationTenMinutes) {
  struct Case {
    PrivilegeMemory::Clock::duration since;  // the last confirmation
    bool holds;
  } cases[] = {
      {0s, true},
      {9min + 59s, true},
      {10min, false},
      {10min + 1s, false},
      {60min, false},
  };
  PrivilegeMemory byDefault;
  byDefault.SetClockForTest([this] { return now; });
  auto& service = UpgradeConfirmations();
  service.ClearForTest();
  service.SetClockForTest([this] { return now; });
  const auto start = now;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(c.since).count());
    now = start;
    byDefault.Confirm("alice@corp.local");
    service.Confirm("alice@corp.local");
    now = start + c.since;
    EXPECT_EQ(byDefault.Holds("alice@corp.local"), c.holds);
    EXPECT_EQ(service.Holds("alice@corp.local"), c.holds);
  }
  service.SetClockForTest(nullptr);
  service.ClearForTest();
}

// A confirmation stands for its lifetime from the last check that made it,
// and a refusal ends it at once.
TEST_F(PrivilegeMemoryTest, AConfirmationStandsForItsTimeFromTheLastCheck) {
  m.Confirm("alice@corp.local");
  now += 9min;
  EXPECT_TRUE(m.Holds("alice@corp.local"));
  EXPECT_FALSE(m.Holds("ALICE@corp.local"));  // named as the checks name it
  now += 1min;
  EXPECT_FALSE(m.Holds("alice@corp.local"));
  m.Confirm("alice@corp.local");
  now += 9min;
  EXPECT_TRUE(m.Holds("alice@corp.local"));
  m.Drop("alice@corp.local");
  EXPECT_FALSE(m.Holds("alice@corp.local"));
  m.Drop("nobody");
  EXPECT_EQ(m.Size(), 0u);
}

// Past the bound the user confirmed longest ago goes, a fresh check
// counting as new; those past their time go first, whatever the bound.
TEST_F(PrivilegeMemoryTest, ThePlacesGoToTheLatestConfirmed) {
  m.Confirm("a");
  now += 1min;
  m.Confirm("b");
  now += 1min;
  m.Confirm("c");
  now += 1min;
  m.Confirm("a");  // again: now b is the oldest
  m.Confirm("d");
  EXPECT_EQ(m.Size(), 3u);
  EXPECT_FALSE(m.Holds("b"));
  for (const char* u : {"a", "c", "d"}) EXPECT_TRUE(m.Holds(u)) << u;
  now += 9min;  // c's time is past
  m.Confirm("e");
  EXPECT_EQ(m.Size(), 3u);
  for (const char* u : {"a", "d", "e"}) EXPECT_TRUE(m.Holds(u)) << u;
  now += 10min;
  m.Confirm("f");
  EXPECT_EQ(m.Size(), 1u);
}

// Event loops ask while request threads confirm and drop (the
// ThreadSanitizer build runs this).
TEST_F(PrivilegeMemoryTest, LoopsAskWhileChecksConfirmAndDrop) {
  PrivilegeMemory shared(10min, 8);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) {
          const std::string user = "u" + std::to_string((i + t) % 12);
          if (i % 3 == 0) {
            shared.Drop(user);
          } else {
            shared.Confirm(user);
          }
        }
      });
    }
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) (void)shared.Holds("u" + std::to_string(i % 12));
      });
    }
  }
  EXPECT_LE(shared.Size(), 8u);
}

TEST(UpgradeConfirmations, IsBoundedInTimeAndUsers) {
  auto& m = UpgradeConfirmations();
  m.ClearForTest();
  auto now = PrivilegeMemory::Clock::now();
  m.SetClockForTest([&] { return now; });
  for (size_t i = 0; i <= kMaxUpgradeConfirmations; ++i) m.Confirm("user" + std::to_string(i) + "@corp.local");
  EXPECT_EQ(m.Size(), kMaxUpgradeConfirmations);
  EXPECT_FALSE(m.Holds("user0@corp.local"));
  EXPECT_TRUE(m.Holds("user1@corp.local"));
  now += kUpgradeConfirmationLifetime;
  EXPECT_FALSE(m.Holds("user1@corp.local"));
  m.SetClockForTest(nullptr);
  m.ClearForTest();
}

}  // namespace
}  // namespace zelc::quarnapi::auth
