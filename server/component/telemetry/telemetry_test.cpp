#include "server/component/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include "server/helper/instance_uuid.h"
#include <nlohmann/json.hpp>

#include "server/serviceconfig/serviceconfig.h"
#include "tests/fakes/fakes.h"
#include "tests/sim/sim_server.h"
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

// The real analytics client against the simulator's analytics sink.
class SendTest : public testutil::RootedTest {
 protected:
  static void SetUpTestSuite() {
    auto s = testsim::SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = s->release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    RootedTest::SetUp();
    ASSERT_TRUE(sim_);
    ASSERT_TRUE(sim_->Control("reset"));
    Put(std::string(helper::kInstanceFile), "instanceUuid=4a3b2c1d-0000-4000-8000-000000000001\n");
    Sink(sim_->Info().httpUrl);
    // A short pause between the tries keeps the down cases quick.
    Put("/var/lib/tarvik-zelc/operator/current/zelc_config.yaml",
        "timeouts:\n  default:\n    analytics-service-send-delay: 10ms\n");
    ASSERT_TRUE(serviceconfig::RefreshConfig(ctx));
  }
  void TearDown() override {
    serviceconfig::ResetForTest();
    t::SetLocalURLResolver(nullptr);
    RootedTest::TearDown();
  }
  static void Sink(std::string base) {
    t::SetLocalURLResolver([base](const Context&, std::string_view path) { return base + std::string(path); });
  }
  static nlohmann::json Analytics(const nlohmann::json& args = nlohmann::json::object()) {
    auto r = sim_->Control("analytics", args.dump());
    EXPECT_TRUE(r);
    return r ? nlohmann::json::parse(*r) : nlohmann::json::array();
  }
  static inline testsim::SimServer* sim_ = nullptr;
  fakes::LogCapture log_;
  Context ctx;
};

TEST_F(SendTest, RecordReachesTheSink) {
  ASSERT_TRUE(Send(ctx, Rec{}));
  auto seen = Analytics();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["body"], R"({"phase":"switchover"})");
  EXPECT_EQ(seen[0]["contentType"], "application/json");
  EXPECT_EQ(seen[0]["query"], "_c=kr_zelc_zez_7.0&_i=4a3b2c1d-0000-4000-8000-000000000001");
  EXPECT_TRUE(log_.Has("Finished sending telemetry data."));
}

// Down as an error answer, as a dropped connection and as nobody listening:
// each is tried again, logged, and no failure of the send.
TEST_F(SendTest, AnalyticsDownIsNoFailure) {
  for (const char* mode : {"down", "drop", "nobody"}) {
    SCOPED_TRACE(mode);
    Analytics({{"mode", std::string(mode) == "nobody" ? "up" : mode}, {"clear", true}});
    if (std::string(mode) == "nobody") Sink("http://127.0.0.1:9");
    log_.Clear();
    EXPECT_TRUE(Send(ctx, Rec{}));
    EXPECT_EQ(log_.Containing("Tarvik Analytics service Telemetry failed").size(), 3u);
    EXPECT_TRUE(log_.Has("Finished sending telemetry data."));
    EXPECT_EQ(Analytics().size(), std::string(mode) == "nobody" ? 0u : 3u);
  }
}

TEST_F(SendTest, RecordThatDoesNotWriteFailsWithoutAPost) {
  Rec r;
  r.writes = false;
  EXPECT_FALSE(Send(ctx, r));
  EXPECT_TRUE(log_.Containing("Pushing telemetry to").empty());
  EXPECT_TRUE(Analytics().empty());
}

}  // namespace
}  // namespace zelc::component::telemetry
