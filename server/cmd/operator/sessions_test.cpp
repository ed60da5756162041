// The service's start-up step for pooled managed-object sessions, with the
// simulator as the appliance's local server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/cmd/operator/components.h"
#include "server/component/vm/config/config.h"
#include "server/pkg/ssolib/ssolib.h"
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

}  // namespace
}  // namespace zelc::cmd
