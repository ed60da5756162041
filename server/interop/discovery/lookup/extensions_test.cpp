#include "server/interop/discovery/lookup/extensions.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/interop/discovery/lookup/lookup_testing.h"
#include "server/localization/localization_testing.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::interop::discovery::lookup {
namespace {

using json = nlohmann::json;
namespace lt = localization::testing;

using testing::ApplianceAddresses;

constexpr const char* kWhitelist = R"({"products": {
  "Tarvik CADRIX": {"internal_name": "com.tarvik.cadrix.management.cadrixt", "bexim_product_id": 3},
  "Tarvik Backup": {"internal_name": "com.tarvik.backup", "bexim_product_id": 4},
  "Tarvik Quorm": {"internal_name": "com.tarvik.QuormManager", "bexim_product_id": 5}}})";

class ExtensionsLookupTest : public testutil::RootedTest {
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
    ASSERT_TRUE(sim_->Control("reset"));
    util::kaltoclient::ConfigurePool(util::kaltoclient::PoolSettings{});
    conn_.Name = "local";
    conn_.Auth = "password";
    conn_.Host = sim_->Info().host;
    conn_.Port = sim_->Info().httpsPort;
    conn_.Username = "administrator@tarvik.local";
    conn_.Password = util::crypto::Sensitive(std::string("Sim-Admin-1!"));
    conn_.Certificate = sim_->Info().certPem;
    Put(std::string(kWhitelistFile), kWhitelist);
  }
  void TearDown() override {
    util::kaltoclient::ReleaseAll(Context());
    RootedTest::TearDown();
  }

  static testsim::SimServer* sim_;
  ApplianceAddresses here_;
  lt::Localized loc_{lt::FourLocales()};
  Context ctx_;
  Connection conn_;
};
testsim::SimServer* ExtensionsLookupTest::sim_ = nullptr;

TEST_F(ExtensionsLookupTest, WhitelistedExtensionsAsComponents) {
  json exts = {
      {{"key", "com.tarvik.cadrix.management.cadrixt"}, {"version", "4.1.0"},
       {"server", {{{"url", "https://192.0.2.10/api"}, {"thumbprint", "AA:BB"}, {"certificate", "PEM-1"}},
                   {{"url", "https://localhost/second"}}}}},
      // Served by this appliance, with a port: no address.
      {{"key", "com.tarvik.backup"}, {"version", "2.0"},
       {"server", {{{"url", "https://127.0.0.1:8443/backup"}, {"thumbprint", "CC"}}}}},
      {{"key", "com.tarvik.QuormManager"}, {"version", "9.0"}},
      {{"key", "com.tarvik.unknown"}, {"version", "1.0"}, {"server", {{{"url", "https://192.0.2.20/"}}}}},
  };
  ASSERT_TRUE(sim_->Control("extensions", json{{"extensions", exts}}.dump()));
  auto l = NewExtensionsLookup(ctx_, conn_);
  ASSERT_TRUE(l) << l.error().Text();
  auto [components, issues] = (*l)->GetRegisteredComponents(ctx_);
  EXPECT_FALSE(issues.has_value());
  ASSERT_EQ(components.size(), 3u);

  const auto& cadrix = *components[0];
  EXPECT_EQ(cadrix.Identifier, "com.tarvik.cadrix.management.cadrixt");
  EXPECT_EQ(cadrix.Name, cadrix.Identifier);
  EXPECT_EQ(cadrix.Version, "4.1.0");
  EXPECT_EQ(cadrix.Address, "192.0.2.10") << "only the first server entry counts";
  ASSERT_TRUE(cadrix.Server);
  EXPECT_EQ(cadrix.Server->Url, "https://192.0.2.10/api");
  EXPECT_EQ(cadrix.Server->ServerThumbprint, "AA:BB");
  EXPECT_EQ(cadrix.Server->ServerCertificate, "PEM-1");
  ASSERT_TRUE(cadrix.Product);
  EXPECT_EQ(cadrix.Product->DisplayName, "Tarvik CADRIX");
  EXPECT_EQ(cadrix.Product->Category_, "INFRASTRUCTURE") << "the network product alone";

  const auto& backup = *components[1];
  EXPECT_EQ(backup.Address, "");
  ASSERT_TRUE(backup.Server);
  EXPECT_EQ(backup.Server->ServerThumbprint, "CC");
  EXPECT_EQ(backup.Product->Category_, "EXTENSION");

  const auto& quorm = *components[2];
  EXPECT_FALSE(quorm.Server.has_value());
  EXPECT_EQ(quorm.Address, "");
  EXPECT_EQ(quorm.Product->Category_, "EXTENSION");
}

TEST_F(ExtensionsLookupTest, ExtensionsThatCannotBeListedGiveOneWarning) {
  conn_.Password = util::crypto::Sensitive(std::string("wrong"));
  auto l = NewExtensionsLookup(ctx_, conn_);
  ASSERT_TRUE(l);
  auto [components, issues] = (*l)->GetRegisteredComponents(ctx_);
  EXPECT_TRUE(components.empty());
  ASSERT_TRUE(issues && issues->Warnings);
  ASSERT_EQ(issues->Warnings->size(), 1u);
  EXPECT_EQ(issues->Warnings->front().Id, "com.tarvik.korvane.zelc.interop.discovery.extensions.warning");
  ASSERT_TRUE(issues->Warnings->front().Resolution);
  EXPECT_EQ(issues->Warnings->front().Resolution->Id, "com.tarvik.korvane.zelc.interop.discovery.generic.resolution");
}

TEST_F(ExtensionsLookupTest, NoWhitelistNoLookup) {
  std::filesystem::remove(Real(std::string(kWhitelistFile)));
  EXPECT_FALSE(NewExtensionsLookup(ctx_, conn_));
}

TEST(RemoteAddress, OfServerURLs) {
  ApplianceAddresses here;
  Context ctx;
  struct Case {
    std::string url, want;
  } cases[] = {
      {"", ""},
      {"https://192.0.2.10:8443/x", "192.0.2.10"},
      {"https://[2001:db8::5]:443/x", "2001:db8::5"},
      {"https://localhost:443/x", ""},
      {"https://[::1]/x", ""},
      {"https://127.0.0.1/x", ""},
      {"https://appliance.example.test:8443/x", ""},
      {"https://192.0.2.50/x", ""},
      {"https://unknown.example.test/x", ""},
      {"https://bad host/x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractRemoteAddress(ctx, c.url), c.want) << c.url;
}

}  // namespace
}  // namespace zelc::interop::discovery::lookup
