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
#include "server/quarn/auth/privilege_memory.h"
#include "server/quarn/auth/session_manager.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/appliance/pnid.h"
#include "server/util/crypto/crypto.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "server/util/quarnurl/quarnurl.h"
#include "server/util/svcaccount/svcaccount.h"
#include "tests/fakes/fakes.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/settable_clock.h"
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
// API's store, once the start-up has wired the API, is its user's, one
// caller for all its sessions; privileged for root and for a user the
// authorization filter lately confirmed may upgrade. The look moves no
// session's expiry.
TEST(KnownCaller, AHeadNamingALiveSessionOnceTheApiIsWired) {
  using std::chrono::system_clock;
  using http::Caller;
  quarnapi::auth::InitializeSessionManager(100);
  auto* store = quarnapi::auth::GetSessionManager();
  // The store's purge timer reads its clock on a thread of its own while
  // the test moves it.
  testutil::SettableClock<system_clock::time_point> now;
  store->SetClock([&now] { return now(); });
  auto& confirmed = quarnapi::auth::UpgradeConfirmations();
  confirmed.ClearForTest();
  testutil::SettableClock<quarnapi::auth::PrivilegeMemory::Clock::time_point> at;
  confirmed.SetClockForTest([&at] { return at(); });
  // The process's store and confirmations let go of the test's clocks on
  // every way out, a failed assertion's too, before the clocks go.
  struct Restore {
    quarnapi::auth::PrivilegeMemory& confirmed;
    ~Restore() {
      confirmed.SetClockForTest(nullptr);
      confirmed.ClearForTest();
      quarnapi::auth::InitializeSessionManager(100);
    }
  } restore{confirmed};
  const Context ctx = Context::Background();
  const auto live = now + std::chrono::minutes(10);
  struct Made {
    const char* id;
    const char* user;
    std::optional<std::string> domain;
  } made[] = {
      {"s-root", "root", std::nullopt},
      {"s-alice", "alice", "corp.local"},
      {"s-alice-2", "Alice", "CORP.local"},  // the same user key
      {"s-bob", "bob", "corp.local"},
      {"s-carol", "carol", "corp.local"},
      {"s-dave", "dave", "corp.local"},
      {"s-ops", "ops", "localos"},
      {"s-local-root", "root", "localos"},
      {"s-ROOT", "ROOT", std::nullopt},
  };
  for (const auto& m : made) ASSERT_TRUE(store->Create(ctx, m.id, live, m.user, m.domain, std::nullopt)) << m.id;
  // dave's confirmation is past its time by now; carol's was dropped by a
  // refusal.
  confirmed.Confirm("dave@corp.local");
  at += quarnapi::auth::kUpgradeConfirmationLifetime - std::chrono::minutes(1);
  confirmed.Confirm("bob@corp.local");
  confirmed.Confirm("carol@corp.local");
  confirmed.Drop("carol@corp.local");
  confirmed.Confirm("ops@localos");
  confirmed.Confirm("root@localos");
  at += std::chrono::minutes(1);

  auto wired = std::make_shared<StartGate>();
  const auto known = KnownCaller(wired);
  auto head = [](const std::string& name, const std::string& id) {
    http::Request r;
    if (!name.empty()) r.header.Set(name, id);
    return r;
  };
  const Caller anonymous{};
  auto same = [](const Caller& a, const Caller& b) { return a.rank == b.rank && a.id == b.id; };
  auto text = [](const Caller& c) { return std::to_string(c.rank) + " \"" + c.id + "\""; };
  // The start-up has not wired the API yet: no session counts.
  for (const auto& m : made) EXPECT_TRUE(same(known(head("tarvik-api-session-id", m.id)), anonymous)) << m.id;
  wired->Open();
  struct Case {
    const char* what;
    std::string name, id;
    Caller want;
  } cases[] = {
      {"root", "tarvik-api-session-id", "s-root", {Caller::kPrivileged, quarnapi::auth::kRootUserKey}},
      {"the header named in other letters", "Tarvik-Api-Session-Id", "s-root",
       {Caller::kPrivileged, quarnapi::auth::kRootUserKey}},
      {"a plain user", "tarvik-api-session-id", "s-alice", {Caller::kSignedIn, "alice@corp.local"}},
      {"another session of that user", "tarvik-api-session-id", "s-alice-2", {Caller::kSignedIn, "alice@corp.local"}},
      {"a user confirmed to upgrade", "tarvik-api-session-id", "s-bob", {Caller::kPrivileged, "bob@corp.local"}},
      {"a user dropped after a refusal", "tarvik-api-session-id", "s-carol", {Caller::kSignedIn, "carol@corp.local"}},
      {"a user whose confirmation is past", "tarvik-api-session-id", "s-dave", {Caller::kSignedIn, "dave@corp.local"}},
      {"a local user confirmed, asked about with its domain", "tarvik-api-session-id", "s-ops",
       {Caller::kPrivileged, "ops"}},
      // Names that fold to root's are users as any other, never root's caller.
      {"root of the local domain, confirmed", "tarvik-api-session-id", "s-local-root", {Caller::kPrivileged, "root"}},
      {"a name only like root's", "tarvik-api-session-id", "s-ROOT", {Caller::kSignedIn, "root"}},
      {"an unknown session", "tarvik-api-session-id", "s-other", anonymous},
      {"an empty session", "tarvik-api-session-id", "", anonymous},
      {"no session", "", "", anonymous},
  };
  for (const auto& c : cases) {
    const Caller got = known(head(c.name, c.id));
    EXPECT_TRUE(same(got, c.want)) << c.what << ": " << text(got) << ", want " << text(c.want);
  }
  const auto expiry = store->GetAllSessions().at(0).Expiration;
  now += std::chrono::minutes(5);
  EXPECT_EQ(known(head("tarvik-api-session-id", "s-alice")).rank, Caller::kSignedIn);
  for (const auto& s : store->GetAllSessions()) EXPECT_EQ(s.Expiration, expiry) << s.ID;
  now += std::chrono::minutes(6);  // past their idle expiry
  for (const auto& m : made) EXPECT_TRUE(same(known(head("tarvik-api-session-id", m.id)), anonymous)) << m.id;
}

}  // namespace
}  // namespace zelc::cmd
