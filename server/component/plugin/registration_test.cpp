// The plug-in's extension record on the simulated managed server: which
// certificate form each appliance version gets, register or update (never
// a second record), and a failed update logged and taken as success.
#include "server/component/plugin/registration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "kaltolib/object/common.h"
#include "server/util/appliance/pnid.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "tests/fakes/fakes.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::plugin {
namespace {

using json = nlohmann::json;

TEST(PluginManifestURL, OnlyAnIPv6AddressIsBracketed) {
  struct Case {
    std::string host, url;
  } cases[] = {
      {"korvane.example", "https://korvane.example:443/lcm-ui/plugin.zip"},
      {"192.0.2.101", "https://192.0.2.101:443/lcm-ui/plugin.zip"},
      {"2001:db8::65", "https://[2001:db8::65]:443/lcm-ui/plugin.zip"},
      {"fe80::1:2", "https://[fe80::1:2]:443/lcm-ui/plugin.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(pluginManifestURL(c.host, 443), c.url) << c.host;
}

TEST(PluginThumbprint, ABadCertificateIsAnError) {
  EXPECT_EQ(thumbprintOf("7.0.3", "no pem here").error().Text(), "certificate decoding failed");
  EXPECT_FALSE(thumbprintOf("7.0.3", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
}

class PluginRegistration : public testutil::RootedTest {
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
    util::kaltoclient::Connection conn;
    conn.Name = "local";
    conn.Auth = "password";
    conn.Host = sim_->Info().host;
    conn.Port = sim_->Info().httpsPort;
    conn.Username = "administrator@tarvik.local";
    conn.Password = util::crypto::Sensitive(std::string("Sim-Admin-1!"));
    conn.Certificate = sim_->Info().certPem;
    conn_ = conn;
    auto c = util::kaltoclient::Get(ctx_, conn);
    ASSERT_TRUE(c) << c.error().Text();
    client_ = *c;
    // The machine certificate in the stand-in certificate store.
    std::string store = Real("/lumbo/MACHINE_SSL_CERT");
    std::filesystem::create_directories(store);
    cert_ = store + "/__MACHINE_CERT.crt";
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=appliance -keyout " + store +
                      "/__MACHINE_CERT.key -out " + cert_ + " 2>/dev/null";
    ASSERT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 0);
    ::setenv("ZELC_FAKE_LUMBO_DIR", Real("/lumbo").c_str(), 1);
    Put("/etc/tarvik/systemname_info.json", R"({"PNID":"2001:db8::65"})");
    ASSERT_TRUE(util::appliance::ReadPNID(ctx_));
    cfg_.KrPort = 8443;
    cfg_.Build.Version = "9.1.0.0.200";
  }
  void TearDown() override {
    ::unsetenv("ZELC_FAKE_LUMBO_DIR");
    util::kaltoclient::ReleaseAll(ctx_);
    RootedTest::TearDown();
  }
  void Version(const std::string& v) { Put("/etc/plomvar/appliance/update.conf", R"({"version":")" + v + "\"}"); }
  // openssl's own fingerprint of the certificate.
  std::string Fingerprint(const std::string& alg) {
    std::string out = Real("/fp");
    std::string cmd = "openssl x509 -noout -fingerprint -" + alg + " -in " + cert_ + " > " + out;
    EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 0);
    std::string text = testutil::ReadFile(out);
    text = text.substr(text.find('=') + 1);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  std::optional<kalto::types::Extension> Registered() {
    auto em = kalto::object::GetExtensionManager(client_->API());
    EXPECT_TRUE(em) << em.error().Text();
    if (!em) return std::nullopt;
    auto e = em->Find(ctx_, kExtensionKey);
    EXPECT_TRUE(e) << e.error().Text();
    return e ? *e : std::nullopt;
  }
  static size_t Calls(const std::string& method) {
    return json::parse(*sim_->Control("requests", json{{"method", method}}.dump())).size();
  }

  static testsim::SimServer* sim_;
  fakes::FakePath path_;
  Context ctx_ = Context::Background();
  util::kaltoclient::Connection conn_;
  util::kaltoclient::ClientPtr client_;
  serviceconfig::ServiceConfig cfg_;
  std::string cert_;
};
testsim::SimServer* PluginRegistration::sim_ = nullptr;

TEST_F(PluginRegistration, EachVersionGetsItsCertificateForm) {
  struct Case {
    std::string version;
    std::string digest;  // "" : the full certificate
    size_t pairs;
  } cases[] = {
      {"7.0.3", "sha1", 20},        {"7.0.1.00200", "sha1", 20}, {"8.0.0", "sha256", 32},
      {"8.0.1.5", "sha256", 32},    {"8.0.10", "sha256", 32},    {"8.0.2", "", 0},
      {"8.0.3.00100", "", 0},       {"9.0.0", "", 0},
  };
  for (const auto& c : cases) {
    Version(c.version);
    auto e = buildPluginExtension(ctx_, cfg_);
    ASSERT_TRUE(e) << c.version << ": " << e.error().Text();
    ASSERT_EQ(e->Server.size(), 1u);
    const auto& server = e->Server[0];
    if (c.digest.empty()) {
      EXPECT_EQ(server.ServerThumbprint, "") << c.version;
      EXPECT_EQ(server.ServerCertificate, testutil::ReadFile(cert_)) << c.version;
    } else {
      std::string tp = server.ServerThumbprint;
      EXPECT_EQ(tp, Fingerprint(c.digest)) << c.version;
      EXPECT_EQ(std::count(tp.begin(), tp.end(), ':') + 1, static_cast<long>(c.pairs)) << c.version;
      EXPECT_EQ(server.ServerCertificate, "") << c.version;
    }
  }
}

TEST_F(PluginRegistration, RegistersOnceThenOnlyUpdates) {
  Version("9.0.0");
  ASSERT_FALSE(Registered());
  ASSERT_TRUE(RegisterZyvo(ctx_, cfg_, client_->API()));
  EXPECT_EQ(Calls("RegisterExtension"), 1u);
  EXPECT_EQ(Calls("UpdateExtension"), 0u);
  auto first = Registered();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Version, "9.1.0.0.200");
  ASSERT_EQ(first->Client.size(), 1u);
  EXPECT_EQ(first->Client[0].Url, "https://[2001:db8::65]:8443/lcm-ui/plugin.zip");
  ASSERT_EQ(first->Server.size(), 1u);
  EXPECT_EQ(first->Server[0].ServerCertificate, testutil::ReadFile(cert_));

  cfg_.Build.Version = "9.1.0.0.300";
  ASSERT_TRUE(Register(ctx_, cfg_, conn_));
  ASSERT_TRUE(RegisterZyvo(ctx_, cfg_, client_->API()));
  EXPECT_EQ(Calls("RegisterExtension"), 1u);
  EXPECT_EQ(Calls("UpdateExtension"), 2u);
  EXPECT_EQ(Registered()->Version, "9.1.0.0.300");
}

// A record that is there but cannot be replaced is logged at error, then
// at warning, and the call succeeds: the old record stays, and no second
// one is registered beside it. Through both entries: the caller's session
// and the pooled one.
TEST_F(PluginRegistration, AFailedUpdateIsLoggedAndIsSuccessTheOldRecordStays) {
  Version("9.0.0");
  ASSERT_TRUE(RegisterZyvo(ctx_, cfg_, client_->API()));
  ASSERT_TRUE(sim_->Control("fault", R"({"method":"UpdateExtension","fault":"InvalidArgument","message":"record is locked","count":0})"));
  cfg_.Build.Version = "9.1.0.0.300";
  const std::string ignored = "Register plugin extension: failed to update the existing extension: error is ignored";
  for (const bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "Register" : "RegisterZyvo");
    fakes::LogCapture log;
    Status s = pooled ? Register(ctx_, cfg_, conn_) : RegisterZyvo(ctx_, cfg_, client_->API());
    ASSERT_TRUE(s) << s.error().Text();
    // Every line above info, in order.
    std::vector<std::string> lines;
    for (const auto& l : log.Lines()) {
      if (l.level <= pkg::logger::Level::Warning) {
        lines.push_back(std::string(pkg::logger::LevelName(l.level)) + " " + l.msg);
      }
    }
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "ERROR Register plugin extension: failed to update the existing extension: ServerFaultCode: "
                        "record is locked");
    EXPECT_EQ(lines[1], "WARNING " + ignored);
    EXPECT_FALSE(log.Has("Register plugin extension completed: updated existing extension"));
  }
  EXPECT_EQ(Registered()->Version, "9.1.0.0.200");
  EXPECT_EQ(Calls("RegisterExtension"), 1u);
  EXPECT_EQ(Calls("UpdateExtension"), 2u);
}

TEST_F(PluginRegistration, NoCertificateMeansNoRecord) {
  Version("9.0.0");
  ::setenv("ZELC_FAKE_LUMBO_DIR", Real("/nowhere").c_str(), 1);
  EXPECT_FALSE(RegisterZyvo(ctx_, cfg_, client_->API()));
  EXPECT_EQ(Calls("RegisterExtension"), 0u);
  EXPECT_FALSE(Registered());
}

}  // namespace
}  // namespace zelc::component::plugin
