// The plug-in's extension record registered on the simulated managed
// server, then replaced on a second registration.
#include "server/zor/upgrade/process/plugin_registration.h"

#include <gtest/gtest.h>

#include "kaltolib/object/common.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::zor::upgrade::process {
namespace {

TEST(PluginManifestURL, AnIPv6HostIsBracketed) {
  struct Case {
    std::string host, url;
  } cases[] = {
      {"korvane.example", "https://korvane.example:443/lcm-ui/plugin.zip"},
      {"192.0.2.101", "https://192.0.2.101:443/lcm-ui/plugin.zip"},
      {"2001:db8::65", "https://[2001:db8::65]:443/lcm-ui/plugin.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(PluginManifestURL(c.host, 443), c.url) << c.host;
}

class PluginRegistration : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    auto s = testsim::SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = std::move(*s);
    util::kaltoclient::ConfigurePool(util::kaltoclient::PoolSettings{});
    util::kaltoclient::Connection conn;
    conn.Name = "local";
    conn.Auth = "password";
    conn.Host = sim_->Info().host;
    conn.Port = sim_->Info().httpsPort;
    conn.Username = "administrator@tarvik.local";
    conn.Password = util::crypto::Sensitive(std::string("Sim-Admin-1!"));
    conn.Certificate = sim_->Info().certPem;
    auto c = util::kaltoclient::Get(ctx_, conn);
    ASSERT_TRUE(c) << c.error().Text();
    client_ = *c;
  }
  void TearDown() override {
    util::kaltoclient::ReleaseAll(ctx_);
    RootedTest::TearDown();
  }
  std::optional<kalto::types::Extension> Registered() {
    auto em = kalto::object::GetExtensionManager(client_->API());
    EXPECT_TRUE(em) << em.error().Text();
    if (!em) return std::nullopt;
    auto e = em->Find(ctx_, kPluginKey);
    EXPECT_TRUE(e) << e.error().Text();
    return e ? *e : std::nullopt;
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<testsim::SimServer> sim_;
  util::kaltoclient::ClientPtr client_;
};

TEST_F(PluginRegistration, RegistersTheRecordThenReplacesIt) {
  ASSERT_FALSE(Registered());
  ASSERT_TRUE(RegisterPluginExtension(ctx_, client_->API()));
  auto first = Registered();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Type, "velmora-client-remote");
  ASSERT_EQ(first->Server.size(), 1u);
  EXPECT_EQ(first->Server[0].Type, "pqy.common.skipreg");
  ASSERT_EQ(first->Client.size(), 1u);
  EXPECT_NE(first->Client[0].Url.find("/lcm-ui/plugin.zip"), std::string::npos) << first->Client[0].Url;
  // A second registration finds the record and replaces it.
  ASSERT_TRUE(RegisterPluginExtension(ctx_, client_->API()));
  EXPECT_GE(Registered()->LastHeartbeatTime.Unix(), first->LastHeartbeatTime.Unix());
}

TEST(PluginExtension, TheRecordNamesThisReleaseAndItsPlugin) {
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  auto e = PluginExtension("9.1.0.0.200", "https://h:443/lcm-ui/plugin.zip", at);
  EXPECT_EQ(e.Key, "com.tarvik.lcm.client");
  EXPECT_EQ(e.Version, "9.1.0.0.200");
  ASSERT_TRUE(e.Description.Get());
  EXPECT_EQ(e.Description.Get()->Label, "Tarvik Korvane Server Lifecycle Manager");
  ASSERT_EQ(e.Client.size(), 1u);
  EXPECT_EQ(e.Client[0].Version, "9.1.0.0.200");
  EXPECT_EQ(e.Client[0].Url, "https://h:443/lcm-ui/plugin.zip");
  ASSERT_EQ(e.Server.size(), 1u);
  EXPECT_EQ(e.Server[0].Url, "https://h:443/lcm-ui/plugin.zip");
  EXPECT_EQ(e.Server[0].AdminEmail.size(), 1u);
  EXPECT_EQ(e.LastHeartbeatTime.Unix(), 1'800'000'000);
}

}  // namespace
}  // namespace zelc::zor::upgrade::process
