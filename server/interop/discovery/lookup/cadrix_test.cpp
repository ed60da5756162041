// The network product's lookups over the product endpoint client, the
// products standing in the simulator, reached through its sidecar stand-in.
#include "server/interop/discovery/lookup/cadrix.h"

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "server/interop/discovery/lookup/lookup_testing.h"
#include "server/util/crypto/crypto.h"

namespace zelc::interop::discovery::lookup {
namespace {

using json = nlohmann::json;

std::string Header(const json& req, std::string_view name) {
  for (const auto& h : req["headers"]) {
    std::string k = h[0];
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (k == name) return h[1];
  }
  return "<none>";
}

class CADRIXLookupTest : public testutil::RootedTest {
 protected:
  static void SetUpTestSuite() { env_ = new testing::DiscoverySim(true); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(env_->StartError().empty()) << env_->StartError();
    RootedTest::SetUp();
    ASSERT_TRUE(Sim().Control("reset"));
    (void)env_->Prepare(*this, root_.path().string());
    ASSERT_TRUE(Sim().Control("sidecar", R"({"clear": true})"));
    conn_.Auth = "token";
    conn_.Host = "cadrix.remote.test";
    conn_.Password = util::crypto::Sensitive(std::string("cadrix-token"));
  }
  void TearDown() override {
    testing::DiscoverySim::Finish();
    RootedTest::TearDown();
  }
  testsim::SimServer& Sim() { return env_->Sim(); }
  json Control(std::string_view name, const json& args = json::object()) {
    auto r = Sim().Control(name, args.dump());
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? json::parse(*r) : json();
  }
  json EnforcementPoint(std::string type = "AlbUlmarEnforcementPointConnectionInfo") {
    return {{"unique_id", "ep-1"},
            {"connection_info",
             {{"username", "admin"},
              {"timestamp", "2026-01-02T03:04:05Z"},
              {"certificate", Sim().Info().certPem},
              {"is_default_cert", false},
              {"enforcement_point_address", "ulmar.remote.test"},
              {"resource_type", type}}}};
  }
  void Serve(const json& ep, const json& token, const json& version) {
    Control("cadrix_manager", {{"enforcement_point", {{"status", 200}, {"body", ep}}},
                               {"token", {{"status", 200}, {"body", token}}},
                               {"clear", true}});
    Control("ulmar_controller", {{"status", version.is_null() ? 404 : 200},
                                 {"body", version.is_string() ? version.get<std::string>() : version.dump()},
                                 {"clear", true}});
  }
  Result<ULMARPtr> Discover() {
    auto l = NewCADRIXLookup(ctx_, conn_);
    if (!l) return Fail(l.error());
    return (*l)->GetULMARController(ctx_);
  }

  static testing::DiscoverySim* env_;
  testing::ApplianceAddresses here_;
  Context ctx_;
  Connection conn_;
};
testing::DiscoverySim* CADRIXLookupTest::env_ = nullptr;

// Bearer to the manager, checked by the system's roots (no certificate was
// registered); Token to the controller, held to the certificate the manager
// named; port 0 is 443.
TEST_F(CADRIXLookupTest, TheLoadBalancerThroughTheManager) {
  Serve(EnforcementPoint(), {{"token", "alb-token"}}, json{{"Version", "22.1.3"}, {"build", 9}});
  auto u = Discover();
  ASSERT_TRUE(u) << u.error().Text();
  ASSERT_TRUE(*u);
  EXPECT_EQ((*u)->Identifier, "ep-1");
  EXPECT_EQ((*u)->Address, "ulmar.remote.test");
  EXPECT_EQ((*u)->Version, "22.1.3");
  EXPECT_EQ((*u)->Name, "");
  ASSERT_TRUE((*u)->Product);
  EXPECT_EQ((*u)->Product->InternalName, "com.tarvik.cadrix.ulmar");
  EXPECT_EQ((*u)->Product->DisplayName, "Tarvik ULMAR");
  EXPECT_EQ((*u)->Product->Category_, "INFRASTRUCTURE");

  json mgr = Control("cadrix_manager");
  ASSERT_EQ(mgr.size(), 2u);
  EXPECT_EQ(mgr[0]["method"], "GET");
  EXPECT_EQ(Header(mgr[0], "authorization"), "Bearer cadrix-token");
  EXPECT_EQ(Header(mgr[0], "content-type"), "application/json");
  EXPECT_EQ(mgr[1]["method"], "PUT");
  EXPECT_EQ(mgr[1]["path"], "/policy/api/v1/infra/alb-auth-token");
  EXPECT_EQ(mgr[1]["body"], R"({"username": "cadrixt-alb","hours": 1})");
  EXPECT_EQ(Header(mgr[1], "x-tarvik-server-tls-cert"), "<none>");
  json ctl = Control("ulmar_controller");
  ASSERT_EQ(ctl.size(), 1u);
  EXPECT_EQ(Header(ctl[0], "authorization"), "Token alb-token");

  json seen = Control("sidecar");
  ASSERT_EQ(seen.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(seen[i]["mode"], "external-os") << "no certificate: the system's roots decide";
    EXPECT_EQ(seen[i]["host"], "cadrix.remote.test");
    EXPECT_EQ(seen[i]["port"], "443");
  }
  EXPECT_EQ(seen[2]["mode"], "external-cert");
  EXPECT_EQ(seen[2]["host"], "ulmar.remote.test");
  EXPECT_EQ(seen[2]["port"], "443");
  auto der = util::quarnurl::CertificateDER(Sim().Info().certPem);
  ASSERT_TRUE(der);
  EXPECT_EQ(seen[2]["cert_header"], util::crypto::Base64Encode(*der));
}

TEST_F(CADRIXLookupTest, AnswersOfTheManagerAndTheController) {
  json ep = EnforcementPoint();
  json numberTime = ep;
  numberTime["connection_info"]["timestamp"] = 1767322000;
  json otherCase = ep;
  otherCase.erase("unique_id");
  otherCase["Unique_ID"] = "ep-2";
  struct Case {
    const char* name;
    json ep, token, version;
    std::string want;  // error text, "none", or the version
    size_t managerCalls;
  } cases[] = {
      {"another kind of enforcement point", EnforcementPoint("AlbEnforcementPoint"), {}, {}, "none", 1},
      {"a timestamp given as a number", numberTime, {}, {}, "json: cannot decode number into string timestamp", 1},
      {"a member named in another case", otherCase, {{"token", "t"}}, json{{"Version", "21"}}, "21", 2},
      {"a token answer without a token: the controller refuses", ep, json::object(), nullptr, "404", 2},
      {"a version answer without a version", ep, {{"token", "t"}}, json{{"build", 1}}, "", 2},
      {"an empty version answer", ep, {{"token", "t"}}, "", "json: ", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.ep, c.token, c.version);
    auto u = Discover();
    std::string got = !u ? u.error().Text() : (*u ? (*u)->Version : "none");
    if (c.want == "json: ") {
      EXPECT_TRUE(got.starts_with("json: ")) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(Control("cadrix_manager").size(), c.managerCalls);
  }
  // The refused request carried the empty token under its scheme.
  Serve(ep, json::object(), nullptr);
  (void)Discover();
  json ctl = Control("ulmar_controller");
  ASSERT_EQ(ctl.size(), 1u);
  EXPECT_EQ(Header(ctl[0], "authorization"), "Token ");
}

TEST_F(CADRIXLookupTest, OnlyStatus200Counts) {
  Control("cadrix_manager", {{"enforcement_point", {{"status", 201}, {"body", EnforcementPoint()}}}});
  auto u = Discover();
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "201");
  Control("cadrix_manager", {{"enforcement_point", {{"status", 200}, {"body", ""}}}});
  u = Discover();
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().Text().starts_with("json: ")) << u.error().Text();
}

// A manager that does not answer holds the lookup only until the caller
// gives up.
TEST_F(CADRIXLookupTest, TheCallersCancellationEndsARequest) {
  Control("cadrix_manager", {{"enforcement_point", {{"status", 200}, {"body", EnforcementPoint()}, {"hold_ms", 30000}}}});
  auto [ctx, cancel] = WithCancel(ctx_);
  auto l = NewCADRIXLookup(ctx, conn_);
  ASSERT_TRUE(l);
  auto started = std::chrono::steady_clock::now();
  auto f = std::async(std::launch::async, [&] { return (*l)->GetULMARController(ctx); });
  // Once the manager has the request.
  for (int i = 0; i < 2000 && Control("cadrix_manager").empty(); ++i) std::this_thread::yield();
  ASSERT_EQ(Control("cadrix_manager").size(), 1u);
  cancel();
  auto u = f.get();
  EXPECT_FALSE(u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(CADRIXLookupTest, CredentialsNeverGoUnchecked) {
  conn_.InsecureSkipVerify = true;
  auto l = NewCADRIXLookup(ctx_, conn_);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "certificate checking cannot be switched off for a connection that sends credentials");
}

TEST(AuthzSchema, Texts) {
  EXPECT_EQ(AuthzSchemaText(0), "Session");
  EXPECT_EQ(AuthzSchemaText(1), "Token");
  EXPECT_EQ(AuthzSchemaText(2), "Bearer");
  EXPECT_EQ(AuthzSchemaText(3), "Unknown");
  EXPECT_EQ(AuthzSchemaText(-1), "Unknown");
}

}  // namespace
}  // namespace zelc::interop::discovery::lookup
