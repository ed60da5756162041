#include "server/testability/testability.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"
#include "tests/testutil/testutil.h"

namespace zelc::testability {
namespace {

namespace lt = localization::testing;

class TestabilityTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    loc = std::make_unique<lt::Localized>(lt::Bundles{
        {"en",
         "com.tarvik.korvane.zelc.undetected.product.general.error = Internal error.\n"
         "korvane.deployment.zor.testability.error = Simulated failure in activity {0}.\n"}});
  }
  void TearDown() override {
    loc.reset();
    RootedTest::TearDown();
  }
  std::string file() const { return Real(std::string(kSimulateFailureFile)); }
  std::unique_ptr<lt::Localized> loc;
  Context ctx;
};

TEST_F(TestabilityTest, NamedActivitiesFail) {
  struct Case {
    std::string content;  // empty: no file
    std::string activity;
    bool fails;
  } cases[] = {
      {"", "stage", false},
      {"Stage expand", "stage", true},
      {"Stage expand", "expand", true},
      {"Stage expand", "upgrade", false},
      {"\tSTAGE\n\n  upgrade\r\n", "upgrade", true},
      {"stage", "Stage", false},  // the name is not lowered
      {"stages", "stage", false},
      {"   \n", "stage", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content + " / " + c.activity);
    std::filesystem::remove(file());
    if (!c.content.empty()) testutil::WriteFile(file(), c.content);
    Status s = SimulateFailureAt(ctx, c.activity);
    EXPECT_EQ(!s, c.fails);
    if (s) continue;
    const auto* p = s.error().Payload<quarn::bindings::StructurePayload>();
    ASSERT_NE(p, nullptr);
    const auto* e = dynamic_cast<const quarn::common::Error*>(p->record.get());
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->Messages.size(), 1u);
    EXPECT_EQ(e->Messages[0].Id, kSimulatedFailureMessageID);
    EXPECT_EQ(e->Messages[0].DefaultMessage, "Simulated failure in activity " + c.activity + ".");
  }
}

TEST_F(TestabilityTest, LogsTheLookupAndTheFailure) {
  testutil::WriteFile(file(), "Stage expand\n");
  EXPECT_FALSE(SimulateFailureAt(ctx, "expand"));
  EXPECT_EQ(loc->log->Messages(lt::Level::Info),
            std::vector<std::string>{
                "The service is run in test environment. Lookup [expand] activity in simulate-failure-at file "
                "([Stage expand])"});
  EXPECT_EQ(loc->log->Messages(lt::Level::Error), std::vector<std::string>{"Simulate failure in [expand] activity"});
}

TEST_F(TestabilityTest, UnreadableFileSimulatesNothing) {
  std::filesystem::create_directories(file());  // a folder where the file should be
  EXPECT_TRUE(SimulateFailureAt(ctx, "stage"));
  EXPECT_TRUE(loc->log->lines.empty());
}

}  // namespace
}  // namespace zelc::testability
