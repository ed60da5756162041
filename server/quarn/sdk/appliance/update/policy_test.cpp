#include "server/quarn/sdk/appliance/update/policy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/util/http/http.h"
#include "tests/sim/sim_server.h"

namespace zelc::update {
namespace {

using json = nlohmann::json;

// The simulator stands in for the appliance management's policy interface.
class PolicyClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testsim::SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = s->release();
  }
  static void TearDownTestSuite() { delete sim_; }
  void SetUp() override {
    ASSERT_TRUE(sim_->Control("reset"));
    auto conn = quarn::protocol::client::NewConnector(
        sim_->Info().httpUrl + "/api", {quarn::protocol::client::WithHttpClient(util::http::NewClient(ctx_))});
    client_ = NewPolicyClient(conn);
  }
  static json Stored() { return json::parse(*sim_->Control("appliance_policy")); }
  // The "policy" member of the last call's input.
  static json LastPolicy() {
    auto calls = json::parse(*sim_->Control("rest_requests"));
    auto body = json::parse(calls.back()["body"].get<std::string>());
    EXPECT_EQ(body["params"]["serviceId"], "com.tarvik.appliance.update.policy");
    return body["params"]["input"]["STRUCTURE"]["operation-input"]["policy"]["STRUCTURE"]
               ["com.tarvik.appliance.update.policy.config"];
  }

  static testsim::SimServer* sim_;
  Context ctx_;
  PolicyClientPtr client_;
};
testsim::SimServer* PolicyClientTest::sim_ = nullptr;

TEST_F(PolicyClientTest, ReadSetAndReadBack) {
  auto first = client_->GetWithContext(ctx_);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(first->CustomURL.has_value());
  EXPECT_FALSE(first->Username.has_value());
  EXPECT_EQ(first->DefaultURL, "https://updates.sim.example/appliance");
  EXPECT_TRUE(first->CheckSchedule.empty());
  EXPECT_TRUE(first->CertificateCheck);

  // What payload staging sends: its repository, no credentials.
  PolicyConfig staged;
  staged.CustomURL = "https://127.0.0.1:5480/patcher-repo";
  staged.CertificateCheck = true;
  ASSERT_TRUE(client_->SetWithContext(ctx_, staged));
  json sent = LastPolicy();
  EXPECT_EQ(sent["custom_URL"], json({{"OPTIONAL", "https://127.0.0.1:5480/patcher-repo"}}));
  for (const char* unset : {"username", "password"}) EXPECT_EQ(sent[unset], json({{"OPTIONAL", nullptr}})) << unset;
  EXPECT_EQ(sent["check_schedule"], json::array());
  EXPECT_EQ(sent["auto_stage"], false);

  // A schedule and a password: the password travels as a secret.
  PolicyConfig full = staged;
  full.Username = "upd";
  full.Password = "p@ss";
  PolicyTime t;
  t.Day = PolicyDayOfWeekEnum("MONDAY");
  t.Hour = 3;
  t.Minute = 30;
  full.CheckSchedule = {t};
  full.CertificateCheck.reset();
  ASSERT_TRUE(client_->SetWithContext(ctx_, full));
  sent = LastPolicy();
  EXPECT_EQ(sent["password"], json({{"OPTIONAL", {{"SECRET", "p@ss"}}}}));
  EXPECT_EQ(sent["certificate_check"], json({{"OPTIONAL", nullptr}}));
  EXPECT_EQ(Stored()["password"], "p@ss");

  auto back = client_->GetWithContext(ctx_);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->CustomURL, std::optional<std::string>("https://127.0.0.1:5480/patcher-repo"));
  EXPECT_EQ(back->Username, std::optional<std::string>("upd"));
  ASSERT_EQ(back->CheckSchedule.size(), 1u);
  EXPECT_EQ(back->CheckSchedule[0].Day, PolicyDayOfWeekEnum("MONDAY"));
  EXPECT_EQ(back->CheckSchedule[0].Hour, 3);
  EXPECT_EQ(back->CheckSchedule[0].Minute, 30);
}

}  // namespace
}  // namespace zelc::update
