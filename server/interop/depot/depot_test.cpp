#include "server/interop/depot/depot.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/discovery/error.h"
#include "server/localization/localization_testing.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/crypto/sensitive.h"
#include "server/util/quarnurl/quarnurl.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::interop::depot {
namespace {

using json = nlohmann::json;
namespace lt = localization::testing;

constexpr const char* kBundle = R"({"products":[{"productId":7,"productName":"Korvane"}],"metadata":{"checksum":"c2"}})";
constexpr const char* kSecret = "2f7e6c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";

// The bundle sources against the simulator: the depot over plain HTTP, the
// versioning service over HTTPS with the simulator's certificate trusted.
class BundleSources : public testutil::RootedTest {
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
    util::quarnurl::ResetForTest(false);
    ASSERT_TRUE(sim_->Control("reset"));
    Put("/etc/tarvik-zelc/zelc_db/encrypt.txt", "a-key-of-the-test-appliance-0123");
    auto stored = util::crypto::Sensitive(kSecret).Marshal();
    ASSERT_TRUE(stored);
    const std::string base = "https://localhost:" + std::to_string(sim_->Info().httpsPort);
    Put("/var/lib/tarvik-zelc/operator/current/zelc_config.yaml",
        "timeouts:\n  default:\n    rsync-timeout: 60s\ninteroperability:\n  bundle-download-hostname: " + base +
            "\n  bundle-name: interop-v2\n  bexim-auth-url: " + base + "\n  bexim-client-secret: " + *stored + "\n");
    ASSERT_TRUE(serviceconfig::RefreshConfig(ctx_));
  }
  void TearDown() override {
    util::quarnurl::ResetForTest();
    serviceconfig::ResetForTest();
    RootedTest::TearDown();
  }
  json Requests(const char* control, json args = json::object()) {
    auto r = sim_->Control(control, args.dump());
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? json::parse(*r) : json::array();
  }
  static std::string Header(const json& req, const std::string& name) {
    for (const auto& h : req["headers"])
      if (h[0].get<std::string>() == name) return h[1];
    return "<absent>";
  }
  DepotClientPtr Bexim(const Context& ctx = Context()) {
    util::tls::Settings tls;
    tls.RootCAs = sim_->Info().certPem;
    return NewBEXIMClient(ctx, tls);
  }
  DepotClientPtr Depot(bool supported = true) {
    const std::string url = sim_->Info().httpUrl + "/depot";
    return NewDepotClient([url] { return component::upgraderepo::Repository{.URL = url}; },
                          [supported](const Context&) -> Result<bool> { return supported; });
  }

  static testsim::SimServer* sim_;
  lt::Localized loc_{lt::FourLocales()};
  Context ctx_;
};
testsim::SimServer* BundleSources::sim_ = nullptr;

TEST_F(BundleSources, TheDepotsThreeAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool ok;
    bool document;
  } cases[] = {
      {"204: the local copy is current", 204, "", true, false},
      {"200 with a bundle", 200, kBundle, true, true},
      {"200 with an empty body", 200, "", false, false},
      {"500", 500, "down", false, false},
  };
  for (const auto& c : cases) {
    Requests("depot", {{"status", c.status}, {"body", c.body}, {"clear", true}});
    auto got = Depot()->GetCompatibilityData(ctx_, "");
    EXPECT_EQ(bool(got), c.ok) << c.name;
    if (got) { EXPECT_EQ(got->has_value(), c.document) << c.name; }
    if (!got && c.status == 500) { EXPECT_EQ(got.error().Text(), "received unexpected response 500"); }
    auto seen = Requests("depot");
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0]["path"], "/depot/PROD/metadata/Compatibility/v2/TarvikCompatibilityData.json");
    // No local copy: the header is sent empty.
    EXPECT_EQ(Header(seen[0], "Checksum"), "") << c.name;
  }
}

TEST_F(BundleSources, TheDepotSwitchedOffIsNotAsked) {
  Requests("depot", {{"clear", true}});
  auto got = Depot(false)->GetCompatibilityData(ctx_, "c1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "depot endpoint is not available");
  EXPECT_TRUE(Requests("depot").empty());
}

TEST_F(BundleSources, AnUnconfiguredVersioningServiceIsNotAsked) {
  Put("/var/lib/tarvik-zelc/operator/current/zelc_config.yaml", "timeouts:\n  default:\n    rsync-timeout: 60s\n");
  ASSERT_TRUE(serviceconfig::RefreshConfig(ctx_));
  Requests("bexim", {{"clear", true}});
  auto got = Bexim()->GetCompatibilityData(ctx_, "c1");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("\"bexim-auth-url\""), std::string::npos) << got.error().Text();
  EXPECT_TRUE(Requests("bexim").empty());
}

TEST_F(BundleSources, OneTokenServesTheClientsFetches) {
  Requests("bexim", {{"bundle_status", 200}, {"bundle_body", kBundle}});
  auto c = Bexim();
  auto first = c->GetCompatibilityData(ctx_, "c1");
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().Text());
  EXPECT_EQ((*first)->Metadata->Checksum, "c2");
  ASSERT_TRUE(c->GetCompatibilityData(ctx_, "c1"));
  auto seen = Requests("bexim");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["path"], "/api/auth/v1/tokens");
  EXPECT_EQ(json::parse(seen[0]["body"].get<std::string>()),
            (json{{"client_id", "kr_prechecker"}, {"client_secret", kSecret}, {"grant_type", "client_credentials"}}));
  EXPECT_EQ(Header(seen[0], "Content-Type"), "application/json");
  for (int i : {1, 2}) {
    EXPECT_EQ(seen[i]["path"], "/v1/products/bundles/type/interop-v2");
    EXPECT_EQ(seen[i]["query"], "format=json");
    EXPECT_EQ(Header(seen[i], "X-Tvk-Esp-Client"), "sim-bexim-token");
    EXPECT_EQ(Header(seen[i], "Checksum"), "c1");
    EXPECT_EQ(Header(seen[i], "Authorization"), "<absent>");
  }
}

TEST_F(BundleSources, StatusesOfTheVersioningService) {
  struct Case {
    const char* name;
    json control;
    std::optional<int> code;  // none: success
    std::string text;
    bool document;
  } cases[] = {
      {"token refused", {{"token_status", 401}, {"token_body", "{}"}}, 401, "received response 401", false},
      {"bundle not found", {{"bundle_status", 404}}, 500, "received unexpected response 404", false},
      {"bundle current", {{"bundle_status", 204}}, std::nullopt, "", false},
      {"bundle of blanks", {{"bundle_status", 200}, {"bundle_body", " \n\t "}}, std::nullopt, "", false},
      {"bundle", {{"bundle_status", 200}, {"bundle_body", kBundle}}, std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(sim_->Control("reset"));
    Requests("bexim", c.control);
    auto got = Bexim()->GetCompatibilityData(ctx_, "");
    if (!c.code) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(got->has_value(), c.document) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(::zelc::discovery::CodeOf(got.error()), c.code) << c.name;
    EXPECT_NE(got.error().Text().find(c.text), std::string::npos) << c.name << ": " << got.error().Text();
  }
}

TEST_F(BundleSources, ARedirectCarriesNoHeaders) {
  const std::string moved = "https://localhost:" + std::to_string(sim_->Info().httpsPort) + "/v1/moved";
  Requests("bexim", {{"bundle_status", 200}, {"bundle_body", kBundle}, {"redirect", moved}});
  auto got = Bexim()->GetCompatibilityData(ctx_, "c1");
  ASSERT_TRUE(got && *got) << (got ? "" : got.error().Text());
  auto seen = Requests("bexim");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(Header(seen[1], "X-Tvk-Esp-Client"), "sim-bexim-token");
  EXPECT_EQ(seen[2]["path"], "/v1/moved");
  EXPECT_EQ(Header(seen[2], "X-Tvk-Esp-Client"), "<absent>");
  EXPECT_EQ(Header(seen[2], "Checksum"), "<absent>");
}

// Both sources follow as many redirects as the bound, and stop at one more.
TEST_F(BundleSources, BothSourcesFollowFiveRedirects) {
  for (const bool depot : {true, false}) {
    for (const int redirects : {kMaxRedirects, kMaxRedirects + 1}) {
      SCOPED_TRACE(std::string(depot ? "depot " : "versioning service ") + std::to_string(redirects));
      const char* control = depot ? "depot" : "bexim";
      Requests(control, depot ? json{{"status", 200}, {"body", kBundle}, {"redirects", redirects}, {"clear", true}}
                              : json{{"bundle_status", 200}, {"bundle_body", kBundle}, {"redirects", redirects},
                                     {"clear", true}});
      auto got = (depot ? Depot() : Bexim())->GetCompatibilityData(ctx_, "");
      if (redirects == kMaxRedirects) {
        ASSERT_TRUE(got && *got) << (got ? "" : got.error().Text());
      } else {
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().Text().find("stopped after 5 redirects"), std::string::npos) << got.error().Text();
      }
      // The first request and each redirect followed (after the token).
      EXPECT_EQ(Requests(control).size(), size_t(std::min(redirects, kMaxRedirects) + 1 + (depot ? 0 : 1)));
    }
  }
}

TEST_F(BundleSources, TheLogsShowNeitherSecretNorToken) {
  Requests("bexim", {{"bundle_status", 204}});
  ASSERT_TRUE(Bexim()->GetCompatibilityData(ctx_, ""));
  bool bodyShown = false, tokenShown = false;
  for (const auto& line : loc_.log->Messages(lt::Level::Debug)) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    EXPECT_EQ(line.find("sim-bexim-token"), std::string::npos) << line;
    if (line.find("Request body:") == 0 && line.find(R"("client_secret":"***")") != std::string::npos) bodyShown = true;
    if (line == "-H X-Tvk-Esp-Client: [***]") tokenShown = true;
  }
  EXPECT_TRUE(bodyShown);
  EXPECT_TRUE(tokenShown);
}

TEST_F(BundleSources, ACancelledCallerEndsTheRequest) {
  auto [ctx, cancel] = WithCancel(ctx_);
  cancel();
  auto got = Bexim(ctx)->GetCompatibilityData(ctx, "");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Requests("bexim").empty());
  EXPECT_FALSE(Depot()->GetCompatibilityData(ctx, ""));
}

}  // namespace
}  // namespace zelc::interop::depot
