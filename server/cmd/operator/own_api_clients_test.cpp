// The clients of this service's own API against the real zelc binary: the
// upgrade status an operator switch asks on the current operator's socket
// (operatorctl's default GetRduStatus), and the peer's upgrade-controller
// that the target-health precheck asks through the peer's reverse proxy
// (the simulator's HTTPS port, routed to the sandbox's socket).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <string>

#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/common/std_errors.h"
#include "quarnrt/core/execution_context.h"
#include "server/component/upgradeprecheck/config/target.h"
#include "server/localization/localization_testing.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/upgrade/datamodels/upgrade_context.h"
#include "server/upgrade/zor/client/client.h"
#include "server/util/certificates/certificates.h"
#include "server/util/file/file.h"
#include "server/util/quarnurl/quarnurl.h"
#include "server/zor/operatorctl/controller.h"
#include "server/cmd/operator/sandbox_zelc.h"
#include "tests/sim/sim_server.h"

namespace zelc::cmd::sandbox {
namespace {

using namespace std::chrono_literals;

std::string MsgId(const Status& s) {
  if (s) return "";
  const auto* p = s.error().Payload<quarn::bindings::StructurePayload>();
  const auto* f = p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
  return f && !f->Messages.empty() ? f->Messages[0].Id : "<" + s.error().Text() + ">";
}

quarn::core::ExecutionContextPtr Caller(const std::string& session) {
  return quarn::core::NewExecutionContext(quarn::core::NewDefaultApplicationContext(),
                                          quarn::core::NewSessionSecurityContext(session));
}

class OwnApiClients : public SandboxZelc {
 protected:
  void TearDown() override {
    util::file::SetRoot("");
    SandboxZelc::TearDown();
  }
  // The upgrade the previous instance left, in the state given.
  void Seed(const std::string& state) {
    util::file::SetRoot(root_.path().string());
    auto store = upgrade::dataproviders::NewUpgradeContextProvider(
        upgrade::dataproviders::NewUpgradeContextFileProvider(Path("/var/lib/tarvik-zelc/zor.json").string()));
    auto c = upgrade::datamodels::NewUpgradeContext("uuid-1", {}, "9.0.1");
    c.StatusState = state;
    auto saved = store->Save(Context(), c);
    util::file::SetRoot("");
    ASSERT_TRUE(saved) << saved.error().Text();
  }
  localization::testing::Localized loc_{localization::testing::FourLocales()};
};

// The switch asks the running instance, with the caller's session: an
// upgrade under way refuses it, an ended one or none allows it, and so does
// nothing that answers not.
TEST_F(OwnApiClients, TheOperatorSwitchAsksTheRunningInstance) {
  auto read = zor::operatorctl::DefaultOps().GetRduStatus;
  zor::operatorctl::Controller ctl;
  struct Case {
    std::optional<std::string> state;
    bool allowed;
  } cases[] = {{std::nullopt, true}, {"UPGRADED", true}, {"CANCELED", true},
               {"INITIALIZED", false}, {"STAGING", false}, {"SWITCHOVER", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.state.value_or("none"));
    if (k.state) { ASSERT_NO_FATAL_FAILURE(Seed(*k.state)); }
    ASSERT_NO_FATAL_FAILURE(Start());
    util::file::SetRoot(root_.path().string());
    auto got = read(Context::Background(), Caller("s-root"));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, k.state);
    auto s = ctl.validateOperatorNotRunningRDU(Context::Background(), Caller("s-root"));
    EXPECT_EQ(static_cast<bool>(s), k.allowed);
    if (!s) {
      EXPECT_EQ(MsgId(s), "korvane.deployment.migration_upgrade.upgrade_operator.not_allowed.error");
    }
    // alice may not read the status: no switch either.
    auto alice = read(Context::Background(), Caller("s-alice"));
    EXPECT_FALSE(alice);
    EXPECT_FALSE(ctl.validateOperatorNotRunningRDU(Context::Background(), Caller("s-alice")));
    util::file::SetRoot("");
    EXPECT_EQ(Stop(), 0);
    std::filesystem::remove(Path("/var/lib/tarvik-zelc/zor.json"));
  }
  // Nothing on the socket: unreadable, refused.
  util::file::SetRoot(root_.path().string());
  EXPECT_FALSE(read(Context::Background(), Caller("s-root")));
  EXPECT_FALSE(ctl.validateOperatorNotRunningRDU(Context::Background(), Caller("s-root")));
}

// The target-health precheck against a peer that is this service: its
// upgrade-controller answers through the peer's proxy port, the peer's
// certificate pinned, the root password checked by the peer.
class PeerController : public OwnApiClients {
 protected:
  void SetUp() override {
    OwnApiClients::SetUp();
    if (IsSkipped()) return;
    auto sim = testsim::SimServer::Start();
    ASSERT_TRUE(sim) << sim.error().Text();
    sim_ = std::move(*sim);
    ASSERT_TRUE(sim_->Control("lcm_proxy", json{{"socket", sock_}}.dump()));
    // This appliance: its proxy's port is the peer's.
    testutil::WriteFile(here_.path() / "etc/tarvik-edgeproxy/config.xml",
                        fmt::format("<config><proxy><httpsPort>{}</httpsPort></proxy></config>", sim_->Info().httpsPort));
    util::quarnurl::ResetForTest(false);
  }
  void TearDown() override {
    util::quarnurl::ResetForTest();
    OwnApiClients::TearDown();
  }
  // The precheck's errors for the target given.
  std::vector<std::string> Health(const std::string& password, bool pinned) {
    component::upgradeprecheck::config::TargetHealthValidator v;
    v.retryDelay = 10ms;
    upgrade::datamodels::ValidationParams p;
    upgrade::datamodels::TargetDeployment t;
    t.Address = sim_->Info().host;
    t.Username = "root";
    t.Password = password;
    if (pinned) {
      auto cert = util::certificates::Parse(sim_->Info().certPem);
      EXPECT_TRUE(cert) << cert.error().Text();
      if (cert) t.PublicCert = *cert;
    }
    p.TargetDeployment = t;
    util::file::SetRoot(here_.path().string());
    auto o = v.Validate(Context::Background(), p);
    util::file::SetRoot("");
    EXPECT_FALSE(o.Err);
    std::vector<std::string> out;
    if (o.Notifications && o.Notifications->Errors) {
      for (const auto& n : *o.Notifications->Errors) out.push_back(n.Id);
    }
    return out;
  }
  testutil::TempDir here_;
  std::unique_ptr<testsim::SimServer> sim_;
};

TEST_F(PeerController, TheTargetHealthIsThePeersOwnAnswer) {
  ASSERT_NO_FATAL_FAILURE(Start());
  util::file::SetRoot(here_.path().string());
  auto c = upgrade::zor::client::NewZorUpgradeProtocolClient(sim_->Info().host, "root", "root-pw", sim_->Info().certPem);
  ASSERT_TRUE(c) << c.error().Text();
  auto info = (*c)->GetWithContext(Context::Background());
  util::file::SetRoot("");
  ASSERT_TRUE(info) << info.error().Text() << testutil::ReadFile(log_);
  EXPECT_TRUE(info->IsHealthy);
  EXPECT_FALSE(info->IsTarget);

  EXPECT_EQ(Health("root-pw", true), std::vector<std::string>{});
  const std::vector<std::string> unhealthy = {"korvane.deployment.migration_upgrade.target_health_error"};
  EXPECT_EQ(Health("wrong-pw", true), unhealthy) << "the peer checks the password";
  EXPECT_EQ(Health("root-pw", false), unhealthy) << "no certificate: the system's roots, which know not the peer's";
  for (const auto& l : loc_.log->lines) EXPECT_EQ(l.msg.find("root-pw"), std::string::npos) << l.msg;
  EXPECT_EQ(testutil::ReadFile(log_).find("root-pw"), std::string::npos);
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace zelc::cmd::sandbox
