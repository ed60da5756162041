#include "server/quarn/sdk/appliance/update/pending.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quarnlib/quarn/std/errors/errors.h"
#include "quarnrt/l10n/error.h"
#include "server/quarn/sdk/appliance/update/history.h"
#include "server/quarn/sdk/call.h"
#include "server/util/http/http.h"
#include "tests/sim/sim_server.h"

namespace zelc::update {
namespace {

using json = nlohmann::json;

// The framework messages of a joined conversion error, each as
// "identifier fieldName".
std::string Refusal(const Error& e) {
  std::string out;
  if (const auto* m = e.Payload<quarn::l10n::Messages>()) {
    for (const auto& x : *m) {
      out += x.ID();
      if (x.Args().contains("fieldName")) out += " " + x.Args().at("fieldName");
      out += ";";
    }
  }
  return out;
}

// The simulator stands in for the appliance management's pending updates
// and update history.
class PendingClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testsim::SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = s->release();
  }
  static void TearDownTestSuite() { delete sim_; }
  void SetUp() override {
    ASSERT_TRUE(sim_->Control("reset"));
    conn_ = quarn::protocol::client::NewConnector(
        sim_->Info().httpUrl + "/api", {quarn::protocol::client::WithHttpClient(util::http::NewClient(ctx_))});
    client_ = NewPendingClient(conn_);
  }
  static json Pending(const json& args) { return json::parse(*sim_->Control("appliance_pending", args.dump())); }
  // The operation input of the last call.
  static json LastInput() {
    auto calls = json::parse(*sim_->Control("rest_requests"));
    auto body = json::parse(calls.back()["body"].get<std::string>());
    return body["params"]["input"]["STRUCTURE"]["operation-input"];
  }

  static testsim::SimServer* sim_;
  Context ctx_;
  quarn::protocol::client::ConnectorPtr conn_;
  PendingClientPtr client_;
};
testsim::SimServer* PendingClientTest::sim_ = nullptr;

TEST_F(PendingClientTest, ListSendsTheSourceTypeAndChecksEachSummarysCategory) {
  Pending({{"list", json::array({"9.0.2.0", {{"version", "10.0.0.0"},
                                             {"update_type", "UPGRADE"},
                                             {"upgrade_type", {{"OPTIONAL", "MAJOR"}}}}})}});
  auto l = client_->ListWithContext(ctx_, PendingSourceTypeEnum("LOCAL_AND_ONLINE"), std::nullopt, std::nullopt);
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(LastInput(), (json{{"source_type", "LOCAL_AND_ONLINE"},
                               {"url", {{"OPTIONAL", nullptr}}},
                               {"enable_list_major_upgrade_versions", {{"OPTIONAL", nullptr}}}}));
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0].Version, "9.0.2.0");
  EXPECT_FALSE((*l)[0].UpgradeType);
  EXPECT_EQ((*l)[1].UpgradeType, std::optional<CommonInfoUpgradeTypeEnum>(CommonInfoUpgradeTypeEnum("MAJOR")));
  EXPECT_EQ((*l)[1].Size, 1024);

  // An upgrade type belongs to an upgrade only: the whole list fails.
  Pending({{"list", json::array({"9.0.2.0", {{"version", "9.0.3.0"}, {"upgrade_type", {{"OPTIONAL", "MAJOR"}}}}})}});
  auto bad = client_->ListWithContext(ctx_, PendingSourceTypeEnum("LOCAL_AND_ONLINE"), std::nullopt, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_NE(Refusal(bad.error()).find("quarn.data.structure.union.extra upgrade_type;"), std::string::npos)
      << Refusal(bad.error());
}

TEST_F(PendingClientTest, PrecheckAnswersAndErrors) {
  struct Case {
    std::string name;
    json precheck;
    bool ok;
    std::string inError;  // part of the refusal
  } cases[] = {
      {"no issues at all", json::object(), true, ""},
      {"a plain-text question with its values", {{"questions", {{{"type", "PLAIN_TEXT"}, {"allowed_values", json::array({"a", "b"})}}}}},
       true, ""},
      {"a yes-no question with values", {{"questions", {{{"type", "BOOLEAN"}, {"allowed_values", {"yes"}}}}}}, false,
       "quarn.data.structure.union.extra allowed_values;"},
      {"an unknown question type with a pattern", {{"questions", {{{"type", "CHOICE"}, {"regexp", ".*"}}}}}, false,
       "quarn.data.structure.union.extra regexp;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pending({{"precheck", c.precheck}, {"clear", true}});
    auto r = client_->PrecheckWithContext(ctx_, "9.0.2.0", std::nullopt);
    ASSERT_EQ(bool(r), c.ok) << (r ? "" : r.error().Text());
    if (r) {
      EXPECT_FALSE(r->Issues);
      EXPECT_EQ(r->EstimatedTimeToInstall, std::optional<std::int64_t>(30));
    } else {
      EXPECT_NE(Refusal(r.error()).find(c.inError), std::string::npos) << Refusal(r.error());
    }
    EXPECT_EQ(Pending(json::object()), (json::array({{{"op", "precheck"}, {"version", "9.0.2.0"}, {"component", nullptr}}})));
  }
  EXPECT_EQ(LastInput(), (json{{"version", "9.0.2.0"}, {"component", {{"OPTIONAL", nullptr}}}}));

  // The appliance's identifiers are among the error's messages; its text is
  // the standard error's kind.
  const json disk = {{"name", "error"},
                     {"ids", json::array({"com.tarvik.appliance.precheck.failed", std::string(kNotEnoughDiskSpace)})}};
  Pending({{"precheck", {{"precheck_error", disk}}}});
  auto full = client_->PrecheckWithContext(ctx_, "9.0.2.0", std::nullopt);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "com.tarvik.quarn.std.errors.error");
  EXPECT_TRUE(quarnsdk::HasMessage(full.error(), kNotEnoughDiskSpace));
  Pending({{"precheck", {{"precheck_error", {{"name", "not_allowed_in_current_state"}, {"ids", {"other"}}}}}}});
  auto busy = client_->PrecheckWithContext(ctx_, "9.0.2.0", std::string("vmdir"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Text(), "com.tarvik.quarn.std.errors.not_allowed_in_current_state");
  EXPECT_FALSE(quarnsdk::HasMessage(busy.error(), kNotEnoughDiskSpace));
  EXPECT_EQ(LastInput()["component"], json({{"OPTIONAL", "vmdir"}}));
}

TEST_F(PendingClientTest, AHistoryFiledTwiceIsTheStandardAlreadyExists) {
  auto history = NewHistoryInternalClient(conn_);
  HistoryInternalInfo info;
  info.Name = "korvane";
  info.UpdateType = CommonInfoCategoryEnum("UPGRADE");
  info.UpgradeType = CommonInfoUpgradeTypeEnum("MAJOR");
  auto first = history->SetWithContext(ctx_, "9.0.2.0", info);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Name, "korvane");
  auto again = history->SetWithContext(ctx_, "9.0.2.0", info);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "com.tarvik.quarn.std.errors.already_exists");
  EXPECT_NE(quarn::standard::errors::AsStandardError<quarn::standard::errors::AlreadyExists>(again.error()), nullptr);
  // A record that breaks its category's rule is not sent.
  info.UpdateType = CommonInfoCategoryEnum("FIX");
  auto before = json::parse(*sim_->Control("rest_requests")).size();
  EXPECT_FALSE(history->SetWithContext(ctx_, "9.0.3.0", info));
  EXPECT_EQ(json::parse(*sim_->Control("rest_requests")).size(), before);
}

}  // namespace
}  // namespace zelc::update
