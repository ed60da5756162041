#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "server/component/kr/kr.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/util/crypto/crypto.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "server/zor/internal/adapter/adapter_testing.h"
#include "server/zor/internal/adapter/infra.h"
#include "tests/sim/sim_server.h"

namespace zelc::zor::internal::adapter {

namespace krtest {

namespace dp = zelc::upgrade::dataproviders;
namespace dm = zelc::upgrade::datamodels;
namespace vmc = component::vm::config;
using ::testing::ElementsAre;

const std::string kKr = "korvane.deployment.migration_upgrade.";

vmc::Connection Conn(std::string host) {
  vmc::Connection c;
  c.Host = std::move(host);
  c.Port = 443;
  c.Auth = "password";
  c.Username = "admin";
  c.Password = util::crypto::Sensitive("container secret");
  return c;
}
vmc::Reference Ref(std::string uuid, std::string name) {
  vmc::Reference r;
  r.UUID = std::move(uuid);
  r.Name = std::move(name);
  return r;
}

class KRStepsTest : public testing::ContextStepTest {
 protected:
  void SetUp() override {
    ContextStepTest::SetUp();
  }
  vmc::Connection LoadConn(const std::string& peer) {
    auto c = LoadConnection(ctx, cfg::VmConn.For(peer));
    EXPECT_TRUE(c);
    return c ? *c : vmc::Connection{};
  }
  krImpl k;
};

TEST_F(KRStepsTest, VersionIsThisAppliancesAndThePeerPicksTheFailure) {
  util::appliance::Version v{.Version = "9.0.2", .Build = 42, .Change = 7};
  k.ops.getVersion = [&](const Context&) { return std::pair{v, Ok()}; };
  auto r = Run(k.GetVersion("target"));
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Outcome, v.String());
  EXPECT_EQ(Get(cfg::KrApplianceVersion.For("target")), v);
  EXPECT_EQ(k.GetVersion("target")->Name, "kr.GetVersion(target)");

  k.ops.getVersion = [](const Context&) { return std::pair{util::appliance::Version{}, Status(Fail("no file"))}; };
  EXPECT_THAT(testing::IDs(Run(k.GetVersion("source")).Err),
              ElementsAre(kKr + "version_not_found_error", kKr + "general_resolution"));
  EXPECT_THAT(testing::IDs(Run(k.GetVersion("target")).Err),
              ElementsAre(kKr + "target_version_not_found_error", kKr + "general_resolution"));
  EXPECT_EQ(Get(cfg::KrApplianceVersion.For("target")), v);  // a failure stores nothing
}

TEST_F(KRStepsTest, SourceFoundOnlyInTheTargetContainerTakesThatContainer) {
  ASSERT_TRUE(StoreConnection(ctx, cfg::VmConn.For("source"), Conn("src-kr")));
  ASSERT_TRUE(StoreConnection(ctx, cfg::VmConn.For("target"), Conn("tgt-kr")));
  std::vector<std::string> asked;
  k.ops.findVirtualMachine = [&](const Context&, const vmc::Connection& c) -> Result<vmc::Reference> {
    asked.push_back(c.Host);
    if (c.Host == "tgt-kr") return Ref("4211-aa", "source-vm");
    return vmc::Reference{};
  };
  auto r = Run(k.FindVirtualMachine("source"));
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_THAT(asked, ElementsAre("src-kr", "tgt-kr"));
  EXPECT_EQ(LoadConn("source").Host, "tgt-kr");
  EXPECT_EQ(LoadConn("source").Password.Value(), "container secret");
  auto ref = LoadReference(ctx, cfg::VmVirtualMachine.For("source"));
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->UUID, "4211-aa");
  // The outcome names the container the step was given, and no password.
  EXPECT_EQ(r.Outcome, Conn("src-kr").String() + ", " + Ref("4211-aa", "source-vm").String());
  EXPECT_EQ(r.Outcome.find("secret"), std::string::npos);

  // The target's own VM not found: an empty reference, no failure, no
  // second container asked.
  asked.clear();
  k.ops.findVirtualMachine = [&](const Context& , const vmc::Connection& c) -> Result<vmc::Reference> {
    asked.push_back(c.Host);
    return vmc::Reference{};
  };
  auto t = Run(k.FindVirtualMachine("target"));
  ASSERT_FALSE(t.Err);
  EXPECT_THAT(asked, ElementsAre("tgt-kr"));
  ASSERT_TRUE(Has("target:vm.VirtualMachine"));
  EXPECT_TRUE(LoadReference(ctx, cfg::VmVirtualMachine.For("target"))->UUID.empty());
  // Nowhere at all: the source keeps its container.
  ASSERT_TRUE(StoreConnection(ctx, cfg::VmConn.For("source"), Conn("src-kr")));
  ASSERT_FALSE(Run(k.FindVirtualMachine("source")).Err);
  EXPECT_EQ(LoadConn("source").Host, "src-kr");
}

TEST_F(KRStepsTest, FindFailuresNameTheGivenContainer) {
  ASSERT_TRUE(StoreConnection(ctx, cfg::VmConn.For("source"), Conn("src-kr")));
  ASSERT_TRUE(StoreConnection(ctx, cfg::VmConn.For("target"), Conn("tgt-kr")));
  util::kaltoclient::Connection login;
  login.Auth = "password";
  login.Host = "tgt-kr";
  login.Port = 443;
  const Error connect(util::kaltoclient::ErrConnect().Wrap(Error("login refused")).Param("conn", login));
  struct Case {
    const char* name;
    std::function<Result<vmc::Reference>(const vmc::Connection&)> find;
    std::vector<std::string> ids;
    std::vector<std::string> args;
  } cases[] = {
      {"search failed", [](const vmc::Connection&) -> Result<vmc::Reference> { return Fail("property read failed"); },
       {kKr + "vm_not_found.source", kKr + "vm_not_found.source.resolution"}, {"src-kr"}},
      // The second look, through the target's container, still names the source's.
      {"target container failed",
       [](const vmc::Connection& c) -> Result<vmc::Reference> {
         if (c.Host == "src-kr") return vmc::Reference{};
         return Fail("search failed");
       },
       {kKr + "vm_not_found.source", kKr + "vm_not_found.source.resolution"}, {"src-kr"}},
      {"login failed",
       [&](const vmc::Connection& c) -> Result<vmc::Reference> {
         if (c.Host == "src-kr") return vmc::Reference{};
         return Fail(connect);
       },
       {kKr + "container.remote_sdk_unable_to_connect", kKr + "container.remote_sdk_unable_to_connect.resolution"},
       {"[tgt-kr:443]"}},
  };
  for (const auto& c : cases) {
    k.ops.findVirtualMachine = [&](const Context&, const vmc::Connection& conn) { return c.find(conn); };
    auto r = Run(k.FindVirtualMachine("source"));
    EXPECT_EQ(testing::IDs(r.Err), c.ids) << c.name;
    EXPECT_EQ(testing::Args(r.Err, 0), c.args) << c.name;
    EXPECT_FALSE(Has("source:vm.VirtualMachine")) << c.name;
    EXPECT_EQ(LoadConn("source").Host, "src-kr") << c.name;
  }
}

TEST_F(KRStepsTest, WaitConfiguredFailuresByKindAndTheAutoCancelResolution) {
  ASSERT_TRUE(StoreConnection(ctx, cfg::VmConn.For("target"), Conn("src-kr")));
  ASSERT_TRUE(StoreReference(ctx, cfg::VmVirtualMachine.For("target"), Ref("4211-bb", "new-appliance")));
  namespace kr = component::kr;
  struct Case {
    const char* name;
    Error err;
    const char* autoCancel;
    std::string msg, res;
  } cases[] = {
      {"cancelled", kr::ErrCanceled().Wrap(Error("context canceled")), "no", "deployment.operation_stopped",
       "deployment.operation_problem.resolution"},
      {"timed out, auto-cancel", kr::ErrTimeout().Wrap(), "yes", "deployment.operation_time_out",
       "deployment.operation_problem_auto_cancel.resolution"},
      {"unreachable", kr::ErrUnreachable().Wrap(Error("connection refused")), "no",
       "target_deployment_unreachable_error", "deployment.operation_problem.resolution"},
      {"deployment failed", kr::ErrWaitConfigured().Wrap(Error("state FAILED")), "yes", "target_deployment_failed_error",
       "deployment.operation_problem_auto_cancel.resolution"},
      // The kinds are tested in order: a cancel wrapped in a time-out is a cancel.
      {"cancel inside a time-out", kr::ErrTimeout().Wrap(kr::ErrCanceled().Wrap()), "no", "deployment.operation_stopped",
       "deployment.operation_problem.resolution"},
  };
  for (const auto& c : cases) {
    Set(cfg::ParamAutoCancel, std::string(c.autoCancel));
    k.ops.waitConfigured = [&](const Context&, const vmc::Connection&, const vmc::Reference&, cfg::Address a) {
      return std::pair{a, Status(Fail(c.err))};
    };
    auto r = Run(k.WaitConfigured("target"));
    EXPECT_THAT(testing::IDs(r.Err), ElementsAre(kKr + c.msg, kKr + c.res)) << c.name;
    EXPECT_THAT(testing::Args(r.Err, 0), ElementsAre("new-appliance")) << c.name;
    EXPECT_FALSE(Has("target:net.Address")) << c.name;
  }

  // Success: the address the guest reported is stored and shown.
  auto learnt = component::network::config::ParseCIDR("192.0.2.40/24");
  ASSERT_TRUE(learnt);
  learnt->Family = "inet";
  learnt->Type = "static";
  std::string uuid;
  k.ops.waitConfigured = [&](const Context&, const vmc::Connection&, const vmc::Reference& ref, cfg::Address a) {
    uuid = ref.UUID;
    EXPECT_TRUE(a.Address.Empty());
    return std::pair{*learnt, Ok()};
  };
  auto ok = Run(k.WaitConfigured("target"));
  ASSERT_FALSE(ok.Err) << ok.Err->Text();
  EXPECT_EQ(uuid, "4211-bb");
  EXPECT_EQ(ok.Outcome, "inet:static:192.0.2.40/24");
  EXPECT_EQ(Get(cfg::NetAddress.For("target")), *learnt);
}

TEST_F(KRStepsTest, ServerFeaturesKeepTheirDefaultsOnNoOrFailure) {
  // Outside the bundle the variable keeps "HVBASE".
  vmc::Connection asked;
  ASSERT_TRUE(StoreConnection(ctx, cfg::VmConnSelf.For("source"), Conn("self-kr")));
  k.ops.getHVFOLD = [&](const Context&, const vmc::Connection& c) -> Result<bool> {
    asked = c;
    return false;
  };
  auto h = k.GetHVFOLD("");
  EXPECT_EQ(h->Name, "kr.GetHVFOLD");
  ASSERT_FALSE(Run(h).Err);
  EXPECT_EQ(asked.Host, "self-kr");
  EXPECT_EQ(Get(cfg::KrHVFOLD), "HVBASE");
  k.ops.getHVFOLD = [](const Context&, const vmc::Connection&) -> Result<bool> { return true; };
  ASSERT_FALSE(Run(k.GetHVFOLD("source")).Err);
  EXPECT_EQ(Get(cfg::KrHVFOLD), "HVFOLD");

  // Linked mode: "no" stands when the question fails.
  k.ops.getYiq = [](const Context&) -> Result<bool> { return Fail("topology unreachable"); };
  EXPECT_THAT(testing::IDs(Run(k.GetYiq()).Err), ::testing::IsEmpty());
  EXPECT_TRUE(Run(k.GetYiq()).Err.has_value());
  EXPECT_EQ(Get(cfg::KrYIQ), "no");
  k.ops.getYiq = [](const Context&) -> Result<bool> { return true; };
  ASSERT_FALSE(Run(k.GetYiq()).Err);
  EXPECT_EQ(Get(cfg::KrYIQ), "yes");

  k.ops.getKRHA = [](const Context&, const Provider&) -> Result<std::string> { return std::string("manual"); };
  ASSERT_FALSE(Run(k.GetKRHA(ucp)).Err);
  EXPECT_EQ(Get(cfg::KrKRHA), "manual");
}

TEST_F(KRStepsTest, UsageDataFlagAndTheTargetCertificate) {
  std::vector<bool> set;
  k.ops.setCeip = [&](const Context&, bool on) -> Status {
    set.push_back(on);
    return set.size() < 3 ? Ok() : Status(Fail("api down"));
  };
  ASSERT_FALSE(Run(k.SetCeip(ucp)).Err);  // no flag in the spec: no consent, off
  auto p = ucp->Get().UpgradeParameters;
  p.Deployment.CEIP = true;
  ASSERT_TRUE(ucp->UpdateUpgradeParameters(ctx, p));
  ASSERT_FALSE(Run(k.SetCeip(ucp)).Err);
  EXPECT_THAT(testing::IDs(Run(k.SetCeip(ucp)).Err),
              ElementsAre(kKr + "set_ceip.error", kKr + "set_ceip.resolution"));
  EXPECT_THAT(set, ElementsAre(false, true, true));

  ASSERT_TRUE(StoreConnection(ctx, cfg::VmConn.For("target"), Conn("tgt-kr")));
  ASSERT_TRUE(StoreReference(ctx, cfg::VmVirtualMachine.For("target"), Ref("4211-bb", "new-appliance")));
  k.ops.publicCertificate = [](const Context&, const vmc::Connection& c, const vmc::Reference& r) -> Result<std::string> {
    if (c.Host != "tgt-kr" || r.UUID != "4211-bb") return Fail("wrong VM");
    return std::string("-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----\n");
  };
  ASSERT_FALSE(Run(k.CollectPublicCertificate()).Err);
  EXPECT_THAT(Get(cfg::KrTargetPublicCert), ::testing::StartsWith("-----BEGIN CERTIFICATE-----"));
  k.ops.publicCertificate = [](const Context&, const vmc::Connection&, const vmc::Reference&) -> Result<std::string> {
    return Fail("guest tools down");
  };
  EXPECT_THAT(testing::IDs(Run(k.CollectPublicCertificate()).Err),
              ElementsAre(kKr + "stage.cannot_download_target_cert_error",
                          kKr + "stage.cannot_download_target_cert_resolution"));

  // Passwords never left behind: the removal's connection failure is the
  // connection message, any other the bare error.
  k.ops.removeSensitiveConfig = [](const Context&, const vmc::Connection&, const vmc::Reference&) -> Status {
    return Fail("reconfigure failed");
  };
  auto rm = Run(k.RemoveSensitiveConfig("target"));
  ASSERT_TRUE(rm.Err);
  EXPECT_TRUE(testing::IDs(rm.Err).empty());
}

// The steps bound to the managed-server component, against the simulator:
// the passwords removed from the VM's configuration, the bundle option
// read from the server, and a refused login shown as the connection
// message with the container's address.
TEST_F(KRStepsTest, ComponentBindingAgainstTheSimulator) {
  auto sim = testsim::SimServer::Start();
  ASSERT_TRUE(sim) << sim.error().Text();
  util::kaltoclient::ConfigurePool(util::kaltoclient::PoolSettings{});
  vmc::Connection c = Conn((*sim)->Info().host);
  c.Port = (*sim)->Info().httpsPort;
  c.Username = "administrator@tarvik.local";
  c.Password = util::crypto::Sensitive("Sim-Admin-1!");
  c.Certificate = (*sim)->Info().certPem;
  ASSERT_TRUE(StoreConnection(ctx, cfg::VmConn.For("target"), c));
  ASSERT_TRUE(StoreConnection(ctx, cfg::VmConnSelf.For("source"), c));
  ASSERT_TRUE(StoreReference(ctx, cfg::VmVirtualMachine.For("target"), Ref("5010c0d1-2222-4e3f-9a4b-000000000041", "korvane-src")));
  k.ops = KRComponentOps();

  auto rm = Run(k.RemoveSensitiveConfig("target"));
  EXPECT_FALSE(rm.Err) << rm.Err->Text();
  ASSERT_FALSE(Run(k.GetHVFOLD("source")).Err);
  EXPECT_EQ(Get(cfg::KrHVFOLD), "HVBASE");
  ASSERT_TRUE((*sim)->Control("options", R"({"set":{"config.SDDC.Deployed.Type":"HVFOLD"}})"));
  ASSERT_FALSE(Run(k.GetHVFOLD("source")).Err);
  EXPECT_EQ(Get(cfg::KrHVFOLD), "HVFOLD");

  util::kaltoclient::ReleaseAll(ctx);
  c.Password = util::crypto::Sensitive("wrong");
  ASSERT_TRUE(StoreConnection(ctx, cfg::VmConn.For("target"), c));
  auto refused = Run(k.RemoveSensitiveConfig("target"));
  EXPECT_THAT(testing::IDs(refused.Err), ElementsAre(kKr + "container.remote_sdk_unable_to_connect",
                                                     kKr + "container.remote_sdk_unable_to_connect.resolution"));
  EXPECT_THAT(testing::Args(refused.Err, 0), ElementsAre(fmt::format("[{}:{}]", c.Host, c.Port)));
  util::kaltoclient::ReleaseAll(ctx);
}

}  // namespace krtest
}  // namespace zelc::zor::internal::adapter
