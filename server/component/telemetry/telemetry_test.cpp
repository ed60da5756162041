#include "server/component/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include "server/helper/instance_uuid.h"
#include "tests/fakes/fakes.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::telemetry {
namespace {

namespace t = zelc::telemetry;

struct Rec : t::Record {
  bool writes = true;
  Result<std::string> MarshalJSON() const override {
    if (!writes) return Fail("json: unsupported value");
    return std::string(R"({"phase":"switchover"})");
  }
  std::string String() const override { return "switchover"; }
};

// The real analytics client against a loopback port nobody listens on.
class SendTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    Put(std::string(helper::kInstanceFile), "instanceUuid=4a3b2c1d-0000-4000-8000-000000000001\n");
    t::SetLocalURLResolver(
        [](const Context&, std::string_view path) { return "http://127.0.0.1:9" + std::string(path); });
  }
  void TearDown() override {
    t::SetLocalURLResolver(nullptr);
    RootedTest::TearDown();
  }
  fakes::LogCapture log_;
  Context ctx;
};

TEST_F(SendTest, AnalyticsDownIsNoFailure) {
  EXPECT_TRUE(Send(ctx, Rec{}));
  EXPECT_FALSE(log_.Containing("Tarvik Analytics service Telemetry failed").empty());
  EXPECT_TRUE(log_.Has("Finished sending telemetry data."));
}

TEST_F(SendTest, RecordThatDoesNotWriteFailsWithoutAPost) {
  Rec r;
  r.writes = false;
  EXPECT_FALSE(Send(ctx, r));
  EXPECT_TRUE(log_.Containing("Pushing telemetry to").empty());
}

}  // namespace
}  // namespace zelc::component::telemetry
