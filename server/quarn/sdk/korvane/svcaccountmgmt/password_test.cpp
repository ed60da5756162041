#include "server/quarn/sdk/korvane/svcaccountmgmt/password.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/util/http/http.h"
#include "tests/sim/sim_server.h"

namespace zelc::svcaccountmgmt {
namespace {

using json = nlohmann::json;

constexpr const char* kAccount = "zelc-7f0e";
constexpr const char* kUPN = "zelc-7f0e@tarvik.local";

// The simulator's password interface over JSON-RPC, the client's default.
class PasswordClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testsim::SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = s->release();
  }
  static void TearDownTestSuite() { delete sim_; }
  void SetUp() override {
    ASSERT_TRUE(sim_->Control("reset"));
    ASSERT_TRUE(sim_->Control("users", json{{"name", kUPN}, {"password", "Old-1!"}, {"validUpto", 1893456000}}.dump()));
    auto conn = quarn::protocol::client::NewConnector(
        sim_->Info().httpUrl + "/api", {quarn::protocol::client::WithHttpClient(util::http::NewClient(ctx_))});
    client_ = NewPasswordClient(conn);
  }
  // The JSON-RPC bodies the simulator received, oldest first.
  static std::vector<json> Bodies() {
    std::vector<json> out;
    for (const auto& r : json::parse(*sim_->Control("rest_requests", R"({"clear":true})")))
      out.push_back(json::parse(r["body"].get<std::string>()));
    return out;
  }
  Result<PasswordResultSpec> Status() {
    PasswordStatusSpec s;
    s.AccountName = kAccount;
    return client_->StatusWithContext(ctx_, s);
  }

  static testsim::SimServer* sim_;
  Context ctx_;
  PasswordClientPtr client_;
};
testsim::SimServer* PasswordClientTest::sim_ = nullptr;

TEST_F(PasswordClientTest, ChangeResetStatusAndExpire) {
  auto st = Status();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->Status, kPasswordStatusValid);
  EXPECT_EQ(st->ValidUpto, 1893456000);

  PasswordExpireSpec expire;
  expire.AccountName = kAccount;
  expire.AdminPassword = "not-the-admin's";
  auto refused = client_->ExpireWithContext(ctx_, expire);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "com.tarvik.quarn.std.errors.unauthorized");
  expire.AdminPassword = "Sim-Admin-1!";
  ASSERT_TRUE(client_->ExpireWithContext(ctx_, expire));
  EXPECT_EQ(Status()->Status, kPasswordStatusInvalid);

  PasswordChangeSpec change;
  change.AccountName = kAccount;
  change.OldPassword = "Old-1!";
  auto changed = client_->ChangeWithContext(ctx_, change);
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_NE(changed->NewPassword, "Old-1!");
  EXPECT_EQ(Status()->Status, kPasswordStatusValid);
  // The old password is no longer the account's.
  auto again = client_->ChangeWithContext(ctx_, change);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "com.tarvik.quarn.std.errors.unauthorized");

  PasswordResetSpec reset;
  reset.AccountName = kAccount;
  auto fresh = client_->ResetWithContext(ctx_, reset);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_NE(fresh->NewPassword, changed->NewPassword);
  reset.AccountName = "zelc-unknown";
  auto unknown = client_->ResetWithContext(ctx_, reset);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "com.tarvik.quarn.std.errors.not_found");

  // What went on the wire: one spec per operation, passwords as secrets.
  auto bodies = Bodies();
  std::vector<std::string> ops;
  for (const auto& b : bodies) {
    ops.push_back(b["params"]["operationId"]);
    EXPECT_EQ(b["params"]["serviceId"], "com.tarvik.korvane.svcaccountmgmt.password");
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"status", "expire", "expire", "status", "change", "status", "change",
                                           "reset", "reset"}));
  const json& in = bodies[2]["params"]["input"]["STRUCTURE"]["operation-input"];
  EXPECT_EQ(in["expire_spec"]["STRUCTURE"]["com.tarvik.korvane.svcaccountmgmt.password.expire_spec"]["admin_password"],
            json({{"SECRET", "Sim-Admin-1!"}}));
  EXPECT_TRUE(bodies[7]["params"]["input"]["STRUCTURE"]["operation-input"].contains("reset_spec"));
}

}  // namespace
}  // namespace zelc::svcaccountmgmt
