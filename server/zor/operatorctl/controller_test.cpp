#include "server/zor/operatorctl/controller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/testutil/testutil.h"

namespace zelc::zor::operatorctl {
namespace {

using namespace std::chrono_literals;

TEST(WatchController, EndOfInputBecomesSigterm) {
  struct Case {
    std::string input;
  } cases[] = {{""}, {"a line\nanother\n"}, {std::string(70000, 'x')}};  // too long a line ends it too
  for (const auto& c : cases) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    auto q = std::make_shared<Channel<int>>(1);
    Controller ctl;
    ctl.WatchController(Context::Background(), q, p[0]);
    ASSERT_EQ(::write(p[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    if (c.input.size() < 65536) {
      // Still open: nothing yet.
      std::this_thread::sleep_for(30ms);
      EXPECT_FALSE(q->TryReceive());
    }
    ::close(p[1]);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    auto sig = q->Receive(ctx);
    cancel();
    ASSERT_TRUE(sig);
    EXPECT_EQ(*sig, SIGTERM);
    // Exactly one: the watcher has ended.
    EXPECT_FALSE(q->TryReceive());
    ::close(p[0]);
  }
}

TEST(WatchController, WaitsForRoomOnTheQueue) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto q = std::make_shared<Channel<int>>(1);
  ASSERT_TRUE(q->TrySend(SIGINT));
  Controller ctl;
  ctl.WatchController(Context::Background(), q, p[0]);
  ::close(p[1]);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(*q->Receive(Context::Background()), SIGINT);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  EXPECT_EQ(*q->Receive(ctx), SIGTERM);
  cancel();
  ::close(p[0]);
}

class FlagTest : public testutil::RootedTest {};

TEST_F(FlagTest, CreateAndDetect) {
  std::filesystem::create_directories(Real("/var/lib/tarvik-zelc/operator"));
  EXPECT_FALSE(UpgradeFlagExists());
  ASSERT_TRUE(CreateUpgradeFlag());
  EXPECT_TRUE(UpgradeFlagExists());
  struct stat st{};
  ASSERT_EQ(::stat(UpgradeFlagPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace zelc::zor::operatorctl
