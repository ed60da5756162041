// The service's start-up step for pooled managed-object sessions, with the
// simulator as the appliance's local server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/cmd/operator/components.h"
#include "server/cmd/operator/serving.h"
#include "server/component/vm/config/config.h"
#include "server/pkg/ssolib/ssolib.h"
#include "server/quarn/auth/plugin_session.h"
#include "server/quarn/auth/handlers.h"
#include "server/quarn/auth/session_manager.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/appliance/pnid.h"
#include "server/util/crypto/crypto.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "server/util/quarnurl/quarnurl.h"
#include "server/util/svcaccount/svcaccount.h"
#include "tests/fakes/fakes.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::cmd {
namespace {

using json = nlohmann::json;

constexpr const char* kUPN = "zelc-5c0f9a2e-7a3b-4c7e-9d2f-1b2c3d4e5f60@tarvik.local";

// The appliance's network name is 127.0.0.1 and its reverse proxy's HTTPS
// port the simulator's, whose certificate stands for the system's roots.
class ManagedSessions : public testutil::RootedTest {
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
    ASSERT_TRUE(sim_->Control("reset"));
    ssolib::ResetForTest();
    util::svcaccount::ResetForTest();
    util::quarnurl::ResetForTest(false);
    serviceconfig::ResetForTest();
    Put("/etc/plomvar/appliance/update.conf", R"({"version":"9.0.0"})");
    Put("/etc/tarvik/systemname_info.json", R"({"PNID":"127.0.0.1"})");
    ASSERT_TRUE(util::appliance::ReadPNID(ctx_));
    Put("/etc/tarvik-zelc/zelc_db/zelc.properties", "username=zelcuser\npassword=secret\n");
    Put("/storage/db/zpostgres/pg_hba.conf", "local all all peer\n");
    Put("/etc/tarvik-edgeproxy/config.xml", fmt::format("<config><proxy><httpPort>80</httpPort><httpsPort>{}</httpsPort>"
                                                        "</proxy></config>", sim_->Info().httpsPort));
    Put("/var/lib/tarvik-zelc/operator/current/zelc_version_info.yaml", "VERSION: 9.0.1\nBUILDNUMBER: '1'\nCHANGESET: a\n");
    Put("/var/lib/tarvik-zelc/operator/current/zelc_config.yaml", "timeouts:\n  default:\n    rsync-timeout: 60s\n");
    ASSERT_TRUE(serviceconfig::Initialize(ctx_));
    Put("/params", "mirvo.domain-name=tarvik.local\n");
    ::setenv("ZELC_FAKE_INSTALL_PARAMS", Real("/params").c_str(), 1);
    ASSERT_TRUE(sim_->Control("users", json{{"name", kUPN}, {"password", "Svc-1!"}}.dump()));
    Put(std::string(util::svcaccount::kPasswordFile), util::crypto::Base64Encode("Svc-1!", true));
  }
  void TearDown() override {
    util::kaltoclient::ReleaseAll(ctx_);
    util::kaltoclient::ConfigurePool({});
    ssolib::ResetForTest();
    util::svcaccount::ResetForTest();
    util::quarnurl::ResetForTest();
    serviceconfig::ResetForTest();
    ::unsetenv("ZELC_FAKE_INSTALL_PARAMS");
    RootedTest::TearDown();
  }
  static size_t Count(std::string_view method) {
    return json::parse(*sim_->Control("requests", json{{"method", method}}.dump())).size();
  }

  static testsim::SimServer* sim_;
  fakes::FakePath path_;  // the machine ID and domain tools
  Context ctx_;
};
testsim::SimServer* ManagedSessions::sim_ = nullptr;

// A connection to the local server, made as the VM components make it,
// logs in with the service account's holder-of-key token.
TEST_F(ManagedSessions, TokenConnectionLogsInWithTheServiceAccountsToken) {
  ConfigureManagedObjectSessions(ctx_);
  auto conn = component::vm::config::CreateConnection(ctx_, nullptr, {});
  ASSERT_EQ(conn.Auth, "token");
  auto c = util::kaltoclient::Get(ctx_, conn);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(Count("RequestSecurityToken"), 1u);
  EXPECT_EQ(Count("LoginByToken"), 1u);
  auto sessions = json::parse(*sim_->Control("sessions"));
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["user"], kUPN);
  kalto::mo::Folder root;
  auto st = (*c)->RetrieveOne(ctx_, (*c)->API()->ServiceContent.RootFolder, {"name"}, &root);
  EXPECT_TRUE(st) << st.error().Text();
  util::kaltoclient::Release(ctx_, *c);
}

// The legacy plug-in session handler asks the lookup service (over a pooled
// token session) for the web-client hosts and pushes only to a listed one.
TEST_F(ManagedSessions, LegacyPluginSessionsPushOnlyToAListedWebClient) {
  ConfigureManagedObjectSessions(ctx_);
  json regs = json::array(
      {{{"serviceId", "5f1c2b3a-0d4e-4f60-9a7b-8c9d0e1f2a3b"}, {"product", "com.tarvik.pqy"}, {"type", "duduvodivirov"},
        {"nodeId", "n1"}},
       {{"serviceId", "h5"}, {"product", "com.tarvik.pqy"}, {"type", "velmoraui"}, {"nodeId", "n1"},
        {"endpoints", json::array({{{"url", "https://localhost:9443/ui"}, {"protocol", "http"},
                                    {"type", "com.tarvik.pqy.client"}}})}}});
  ASSERT_TRUE(sim_->Control("lookup_registrations", json{{"registrations", regs}}.dump()));
  auto handler = quarnapi::auth::NewLegacyPluginSessionAuthenticationHandler(quarnapi::auth::SharedTesClient());
  auto push = [&](const std::string& host) {
    return fmt::format("Pushing plugin session ID to https://{}:{}/api/ui/session/sso/local-domain/saml-token", host,
                       sim_->Info().httpsPort);
  };
  // The push itself fails here: the simulator's certificate is not trusted.
  struct Case {
    std::string name, host, error, pushedTo;  // pushedTo empty: no push
  } cases[] = {
      {"a listed host in other letter case, another port", "https://LOCALHOST:1234/x",
       "failed to authenticate with plugin session", "LOCALHOST"},
      {"a bare name", "h5", "h5 host is not registered in LS", ""},
      {"a name not listed", "https://other.invalid/", "h5 host is not registered in LS", ""},
      {"an address whose name is listed", "https://127.0.0.1/", "failed to authenticate with plugin session",
       "localhost"},
  };
  for (const auto& c : cases) {
    fakes::LogCapture log;
    quarn::core::SecurityContextImpl sc;
    sc.SetProperty(quarn::core::kSchemeID, std::string(quarnapi::auth::kPluginSessionSchemeID));
    sc.SetProperty(quarnapi::auth::kPluginSessionKey, std::string("legacy-1"));
    sc.SetProperty(quarnapi::auth::kPluginHostKey, c.host);
    auto r = handler->Authenticate(ctx_, sc);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
    std::string lines;
    for (const auto& m : log.Messages()) lines += "\n" + m;
    EXPECT_EQ(log.Containing("Pushing plugin session ID").size(), c.pushedTo.empty() ? 0u : 1u) << c.name << lines;
    if (!c.pushedTo.empty()) {
      EXPECT_TRUE(log.Has(push(c.pushedTo))) << c.name << lines;
    }
  }
  quarn::core::SecurityContextImpl noHost;
  noHost.SetProperty(quarn::core::kSchemeID, std::string(quarnapi::auth::kPluginSessionSchemeID));
  noHost.SetProperty(quarnapi::auth::kPluginSessionKey, std::string("legacy-1"));
  auto r = handler->Authenticate(ctx_, noHost);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "host/ip is required for plugin session authentication");
}

// The HTTP server's known callers: a head that names a live session of the
// API's store, once the start-up has wired the API; the look moves no
// session's expiry.
TEST(KnownCaller, AHeadNamingALiveSessionOnceTheApiIsWired) {
  using std::chrono::system_clock;
  quarnapi::auth::InitializeSessionManager(100);
  auto* store = quarnapi::auth::GetSessionManager();
  system_clock::time_point now = system_clock::now();
  store->SetClock([&] { return now; });
  const Context ctx = Context::Background();
  ASSERT_TRUE(store->Create(ctx, "s-live", now + std::chrono::minutes(10), "root", std::nullopt, std::nullopt));
  auto wired = std::make_shared<StartGate>();
  const auto known = KnownCaller(wired);
  auto head = [](const std::string& name, const std::string& id) {
    http::Request r;
    if (!name.empty()) r.header.Set(name, id);
    return r;
  };
  EXPECT_EQ(known(head("tarvik-api-session-id", "s-live")).rank, http::Caller::kAnonymous);  // the start-up has not wired it yet
  wired->Open();
  EXPECT_NE(known(head("tarvik-api-session-id", "s-live")).rank, http::Caller::kAnonymous);
  EXPECT_NE(known(head("Tarvik-Api-Session-Id", "s-live")).rank, http::Caller::kAnonymous);
  EXPECT_EQ(known(head("tarvik-api-session-id", "s-other")).rank, http::Caller::kAnonymous);
  EXPECT_EQ(known(head("tarvik-api-session-id", "")).rank, http::Caller::kAnonymous);
  EXPECT_EQ(known(head("", "")).rank, http::Caller::kAnonymous);
  const auto expiry = store->GetAllSessions().at(0).Expiration;
  now += std::chrono::minutes(5);
  EXPECT_NE(known(head("tarvik-api-session-id", "s-live")).rank, http::Caller::kAnonymous);
  EXPECT_EQ(store->GetAllSessions().at(0).Expiration, expiry);
  now += std::chrono::minutes(6);  // past its idle expiry
  EXPECT_EQ(known(head("tarvik-api-session-id", "s-live")).rank, http::Caller::kAnonymous);
  quarnapi::auth::InitializeSessionManager(100);
}

}  // namespace
}  // namespace zelc::cmd
