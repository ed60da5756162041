// The SSO user check against the simulator as the local server: the token
// service, the token exchange, the key set and the discovery document.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"
#include "server/pkg/ssolib/ssolib.h"
#include "server/pkg/tes/tes.h"
#include "server/quarn/auth/handlers.h"
#include "server/quarn/auth/identity.h"
#include "server/quarn/auth/plugin_session.h"
#include "server/component/plugin/session_store.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/appliance/pnid.h"
#include "server/util/crypto/crypto.h"
#include "server/util/quarnurl/quarnurl.h"
#include "server/util/svcaccount/svcaccount.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/standins.h"
#include "tests/sim/sim_server.h"

namespace zelc::quarnapi::auth {
namespace {

namespace core = quarn::core;
namespace lt = localization::testing;
using json = nlohmann::json;

constexpr const char* kUPN = "zelc-5c0f9a2e-7a3b-4c7e-9d2f-1b2c3d4e5f60@tarvik.local";

class TokenFlowTest : public testutil::RootedTest {
 protected:
  static void SetUpTestSuite() {
    auto s = testsim::SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = s->release();
    ::setenv("SSL_CERT_FILE", sim_->CertFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    delete sim_;
  }
  void SetUp() override {
    RootedTest::SetUp();
    tools = std::make_unique<fakes::StandIns>(root_.path().string());
    ASSERT_TRUE(sim_->Control("reset"));
    ssolib::ResetForTest();
    util::svcaccount::ResetForTest();
    util::quarnurl::ResetForTest(false);
    serviceconfig::ResetForTest();
    ResetIdentityForTest();
    Put("/etc/plomvar/appliance/update.conf", R"({"version":"9.0.0"})");
    Put("/etc/tarvik/systemname_info.json", R"({"PNID":"127.0.0.1"})");
    ASSERT_TRUE(util::appliance::ReadPNID(ctx_));
    Put("/etc/tarvik-zelc/zelc_db/zelc.properties", "username=zelcuser\npassword=secret\n");
    Put("/storage/db/zpostgres/pg_hba.conf", "local all all peer\n");
    Put("/etc/tarvik-edgeproxy/config.xml", fmt::format("<config><proxy><httpsPort>{}</httpsPort></proxy></config>",
                                                        sim_->Info().httpsPort));
    Put("/var/lib/tarvik-zelc/operator/current/zelc_version_info.yaml", "VERSION: 9.0.1\nBUILDNUMBER: '1'\nCHANGESET: a\n");
    Put("/var/lib/tarvik-zelc/operator/current/zelc_config.yaml",
        // A stored plugin session outlives a loaded machine's slowest call
        // (the service's default validity is 10 s).
        "timeouts:\n  default:\n    retry-interval-sts-certificate: 0s\n    session-validity: 30m\n");
    auto cfg = serviceconfig::Initialize(ctx_);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    Put("/params", "mirvo.domain-name=tarvik.local\n");
    ::setenv("ZELC_FAKE_INSTALL_PARAMS", Real("/params").c_str(), 1);
    ASSERT_TRUE(sim_->Control("users", json{{"name", kUPN}, {"password", "Svc-1!"}}.dump()));
    Put(std::string(util::svcaccount::kPasswordFile), util::crypto::Base64Encode("Svc-1!", true));
    // The key set and the discovery document over the simulator's plain
    // port: the outbound client trusts only the system's authorities.
    IdentityHooks h;
    h.localURL = [](const Context&, const std::string& p) -> Result<std::string> {
      return "http://" + sim_->Info().host + ":" + std::to_string(sim_->Info().httpPort) + p;
    };
    SetIdentityHooksForTest(h);
    auto init = Initialize(ctx_);
    ASSERT_TRUE(init) << init.error().Text() << Logged();
    auto tes = NewTesClient(ctx_);
    ASSERT_TRUE(tes) << tes.error().Text();
    handler = NewUserPasswordAuthenticationHandler(*tes);
  }
  void TearDown() override {
    handler.reset();
    tes::ResetForTest(ctx_);
    util::svcaccount::ResetForTest();
    util::quarnurl::ResetForTest();
    serviceconfig::ResetForTest();
    ssolib::ResetForTest();
    ResetIdentityForTest();
    ::unsetenv("ZELC_FAKE_INSTALL_PARAMS");
    tools.reset();
    RootedTest::TearDown();
  }
  Result<UserIdentityPtr> Login(core::SecurityContextImpl& sc, const char* user, const char* password) {
    sc.SetProperty(core::kSchemeID, std::string(core::kUserPasswordSchemeID));
    sc.SetProperty(core::kUserKey, std::string(user));
    sc.SetProperty(core::kPasswordKey, std::string(password));
    return handler->Authenticate(ctx_, sc);
  }

  std::string Logged() const {
    std::string out;
    for (const auto& l : loc.log->lines) out += "\n" + l.msg;
    return out;
  }
  static testsim::SimServer* sim_;
  lt::Localized loc{{{"en", "korvane.zelc.authentication.general = Authentication failed.\n"
                            "korvane.zelc.authentication.general.resolution = Log in again.\n"}}};
  fakes::FakePath path_;
  std::unique_ptr<fakes::StandIns> tools;
  std::shared_ptr<quarn::security::AuthenticationHandler> handler;
  Context ctx_;
};
testsim::SimServer* TokenFlowTest::sim_ = nullptr;

TEST_F(TokenFlowTest, SsoUserByPassword) {
  core::SecurityContextImpl sc;
  auto id = Login(sc, "administrator@tarvik.local", "Sim-Admin-1!");
  ASSERT_TRUE(id && *id) << (id ? "none" : id.error().Text());
  EXPECT_EQ((*id)->UserName(), "administrator");
  EXPECT_EQ((*id)->Domain(), "tarvik.local");
  EXPECT_EQ((*id)->Groups(), (std::vector<std::string>{"tarvik.local\\Users", "tarvik.local\\Administrators"}));
  // The claims and the JWT stay in the security context.
  ASSERT_NE(sc.Property(kTokenClaimsKey), nullptr);
  EXPECT_EQ(std::any_cast<Claims>(*sc.Property(kTokenClaimsKey))["sub"], "administrator@tarvik.local");
  const std::string jwt = sc.StringProperty(core::kSessionID);
  EXPECT_EQ(std::count(jwt.begin(), jwt.end(), '.'), 2) << jwt;

  core::SecurityContextImpl wrong;
  auto refused = Login(wrong, "administrator@tarvik.local", "guess");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "com.tarvik.quarn.std.errors.unauthenticated");
}

// The domain's published keys and issuer decide: an empty key set refuses
// the user, and so does a token whose issuer differs by a trailing slash
// from the discovered one.
TEST_F(TokenFlowTest, KeySetAndIssuerDecide) {
  ASSERT_TRUE(sim_->Control("oidc", R"({"keys": []})"));
  core::SecurityContextImpl a;
  EXPECT_FALSE(Login(a, "administrator@tarvik.local", "Sim-Admin-1!"));
  ASSERT_TRUE(sim_->Control("oidc", R"({"keys": null})"));
  core::SecurityContextImpl b;
  auto ok = Login(b, "administrator@tarvik.local", "Sim-Admin-1!");
  EXPECT_TRUE(ok && *ok) << (ok ? "" : ok.error().Text());
  // The discovered issuer is kept for a while; the next token names another.
  ASSERT_TRUE(sim_->Control("oidc", R"({"issuer": "https://localhost/sim/tes/"})"));
  core::SecurityContextImpl c;
  EXPECT_FALSE(Login(c, "administrator@tarvik.local", "Sim-Admin-1!"));
}

// The web-client plug-in's session: the push to the local server's web
// client (the simulator's, here without pushing: the test stores what the
// hook would), the exchange, then the identity from the store.
class PluginSessionFlow : public TokenFlowTest {
 protected:
  void SetUp() override {
    TokenFlowTest::SetUp();
    auto sts = ssolib::GetSTSClient(ctx_);
    ASSERT_TRUE(sts) << sts.error().Text();
    kalto::sts::TokenRequest req;
    req.Userinfo = kalto::sts::UserInfo{"administrator@tarvik.local", std::string("Sim-Admin-1!")};
    auto signer = (*sts)->Issue(ctx_, req);
    ASSERT_TRUE(signer) << signer.error().Text();
    saml_ = (*signer)->Token;
    // The web client of the local server over the simulator's plain port.
    SetLocalURLForTest([](const Context&, const std::string& p) -> Result<std::string> {
      return "http://" + sim_->Info().host + ":" + std::to_string(sim_->Info().httpPort) + p;
    });
    auto tes = NewTesClient(ctx_);
    ASSERT_TRUE(tes) << tes.error().Text();
    plugin_ = NewDefaultPluginSessionAuthenticationHandler(*tes);
  }
  void TearDown() override {
    SetLocalURLForTest(nullptr);
    TokenFlowTest::TearDown();
  }
  void WebClient(const json& args) { ASSERT_TRUE(sim_->Control("webclient", args.dump())); }
  size_t Pushes() { return json::parse(*sim_->Control("webclient", "{}")).size(); }
  Result<UserIdentityPtr> Call(const std::optional<std::any>& session) {
    core::SecurityContextImpl sc;
    sc.SetProperty(core::kSchemeID, std::string(kPluginSessionSchemeID));
    if (session) sc.SetProperty(kPluginSessionKey, *session);
    return plugin_->Authenticate(ctx_, sc);
  }

  static std::string Captured(const fakes::LogCapture& log) {
    std::string out;
    for (const auto& m : log.Messages()) out += "\n" + m;
    return out;
  }

  std::string saml_;
  std::shared_ptr<quarn::security::AuthenticationHandler> plugin_;
};

TEST_F(PluginSessionFlow, OnePushThenTheStoreAnswers) {
  fakes::LogCapture log;
  const std::string id = "ui-7f3a9c-session";
  WebClient({{"push", false}, {"answer", 204}, {"clear", true}});
  component::plugin::Sessions()->Update(ctx_, id, {}, saml_, std::nullopt);
  auto first = Call(std::any(id));
  ASSERT_TRUE(first && *first) << (first ? "none" : first.error().Text()) << Captured(log);
  EXPECT_EQ((*first)->UserName(), "administrator");
  EXPECT_EQ(Pushes(), 1u);
  EXPECT_TRUE(log.Has("Hashed session ID [" + component::plugin::Mask(id) + "] is already authenticated"));
  auto second = Call(std::any(id));
  ASSERT_TRUE(second && *second) << (second ? "none" : second.error().Text());
  EXPECT_EQ((*second)->UserName(), "administrator");
  EXPECT_EQ(Pushes(), 1u);
  for (const auto& m : log.Messages()) EXPECT_EQ(m.find(id), std::string::npos) << m;
}

TEST_F(PluginSessionFlow, FailuresEndTheChainWithTheirError) {
  component::plugin::Sessions()->Update(ctx_, "stored", {}, saml_, std::nullopt);
  struct Case {
    std::string name;
    json webClient;
    std::optional<std::any> session;
    std::string error;
  } cases[] = {
      {"no session property", {{"push", false}, {"answer", 204}}, std::nullopt, "empty plugin session id received"},
      {"a session that is no text", {{"push", false}, {"answer", 204}}, std::any(int64_t{5}),
       "invalid plugin session id format"},
      {"the push answered 200", {{"push", false}, {"answer", 200}}, std::any(std::string("stored")),
       "failed to authenticate with plugin session"},
      {"nothing stored by the push", {{"push", false}, {"answer", 204}}, std::any(std::string("")), "No session found"},
  };
  for (const auto& c : cases) {
    WebClient(c.webClient);
    auto r = Call(c.session);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }
  // Another scheme is not the handler's.
  core::SecurityContextImpl other;
  other.SetProperty(core::kSchemeID, std::string(core::kSessionSchemeID));
  auto none = plugin_->Authenticate(ctx_, other);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(PluginSessionVariant, TheApplianceVersionPicksIt) {
  struct Case {
    const char* version;
    bool isDefault;
  } cases[] = {{"7.0.1.00200", true}, {"7.0.1.00300", true}, {"8.0.0", true},      {"9.0.1.00000", true},
               {"7.0.1.00100", false}, {"7.0.0.99999", false}, {"6.7.0", false}};
  for (const auto& c : cases) EXPECT_EQ(IsDefaultPluginSessionVersion(c.version), c.isDefault) << c.version;
}

TEST(PluginSessionHosts, MatchIgnoringCase) {
  std::vector<std::string> hosts{"h5.example", "Other.Example"};
  EXPECT_TRUE(contains(hosts, "H5.EXAMPLE"));
  EXPECT_TRUE(contains(hosts, "other.example"));
  EXPECT_FALSE(contains(hosts, "h5"));
  EXPECT_FALSE(contains(hosts, ""));
}

}  // namespace
}  // namespace zelc::quarnapi::auth
