// The upgrade as the start-up assembles it: the pools built over the
// service's own step registry and adapter set, each step bound.
#include "server/cmd/operator/upgrade_wiring.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "server/telemetry/telemetry.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/util/file/file.h"
#include "server/util/quarnurl/quarnurl.h"
#include "server/zor/precheck/process/process.h"
#include "server/zor/upgrade/process/process.h"
#include "server/localization/localization_testing.h"
#include "server/zor/internal/adapter/infra.h"
#include "tests/fakes/namespaces.h"
#include "tests/fakes/standins.h"
#include "tests/testutil/testutil.h"

namespace zelc::cmd {
namespace {

namespace up = zor::upgrade::process;
namespace pp = zor::precheck::process;
namespace dp = upgrade::dataproviders;

class UpgradeWiring : public testutil::RootedTest {};

// A step that falls through to the registry fails when it runs, hours into
// an upgrade; an unbound adapter function the same. Both show here, at
// assembly. The pending slots are exactly those whose components are still
// to come: binding one means taking it off that list.
TEST_F(UpgradeWiring, EveryStepOfEveryPoolResolvesToABoundAdapter) {
  auto config = ConfigureUpgrade(Real("/var/log/zelc/zelc.log"));
  ASSERT_TRUE(config) << config.error().Text();
  auto ucp = dp::NewUpgradeContextProvider(dp::NewUpgradeContextFileProvider());
  auto adapters = up::CreateAdapters(nullptr);
  auto zor = up::CreateProcess(ucp, adapters, config->Pools);
  ASSERT_TRUE(zor) << zor.error().Text();
  ASSERT_EQ(zor->Pools.size(), 4u);
  for (const auto& p : zor->Pools) EXPECT_NE(p.Head, nullptr) << p.Name;
  EXPECT_EQ(UpgradeSteps()->Unresolved(), std::vector<std::string>{});

  for (const char* name : {pp::kPreCheck, pp::kReadiness, pp::kPopulateSpec}) {
    auto p = pp::CreateProcess(name, ucp, pp::CreateAdapters());
    ASSERT_TRUE(p) << name << ": " << p.error().Text();
    EXPECT_EQ(p->Pools.size(), 1u) << name;
  }
  EXPECT_EQ(UpgradeSteps()->Unresolved(), std::vector<std::string>{});

  std::vector<std::string> unbound;
  for (const auto& s : zor::internal::adapter::Slots(adapters)) {
    if (!s.Bound) unbound.push_back(s.Name);
  }
  EXPECT_EQ(unbound, up::PendingSlots());
  EXPECT_TRUE(config->Guest.UploadFile && config->Guest.StartProgram) << "\"connect\" events need guest operations";
  // The pooled sessions' token signer is bound by the start-up's own step
  // once it exists; this test runs without it.
  unbound.clear();
  for (const auto& s : ServiceSlots(*config)) {
    if (!s.Bound) unbound.push_back(s.Name);
  }
  EXPECT_EQ(unbound, PendingServiceSlots());
}

// The upgrade's and the prechecks' reports go beside the log: the log's
// real path under the file root is named without the root, which the
// report writers put in front again.
TEST_F(UpgradeWiring, TheReportsGoBesideTheLog) {
  auto config = ConfigureUpgrade(Real("/var/log/zelc/zelc.log"));
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->LogDir, "/var/log/zelc");
  EXPECT_EQ(util::file::Name(config->LogDir), Real("/var/log/zelc"));
  auto outside = ConfigureUpgrade("/nonexistent-logs/zelc.log");
  ASSERT_TRUE(outside) << outside.error().Text();
  EXPECT_EQ(outside->LogDir, "/nonexistent-logs");
}

// An adapter function left unset stops the assembly with its name.
TEST_F(UpgradeWiring, AnUnboundAdapterFunctionIsRefusedByName) {
  auto config = ConfigureUpgrade(Real("/var/log/zelc/zelc.log"));
  ASSERT_TRUE(config) << config.error().Text();
  auto ucp = dp::NewUpgradeContextProvider(dp::NewUpgradeContextFileProvider());
  auto adapters = up::CreateAdapters(nullptr);
  auto vm = std::make_shared<zor::internal::adapter::vmImpl>(
      *std::dynamic_pointer_cast<zor::internal::adapter::vmImpl>(adapters.VM));
  vm->ops.getCeip = nullptr;
  adapters.VM = vm;
  adapters.Telemetry = nullptr;
  auto refused = up::CreateProcess(ucp, adapters, config->Pools);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("vm.getCeip"), std::string::npos) << refused.error().Text();
  EXPECT_NE(refused.error().Text().find("telemetry."), std::string::npos) << refused.error().Text();
  auto precheck = pp::CreateAdapters();
  precheck.All = adapters;
  EXPECT_FALSE(pp::CreateProcess(pp::kPreCheck, ucp, precheck));

  // The same for the service's own bindings: no collector, no start.
  zor::upgrade::process::SetTelemetryCollector(nullptr);
  zor::upgrade::ControllerConfig bare;
  std::vector<std::string> unbound;
  for (const auto& s : ServiceSlots(bare)) {
    if (!s.Bound) unbound.push_back(s.Name);
  }
  EXPECT_EQ(unbound, (std::vector<std::string>{"guest.UploadFile", "guest.StartProgram", "pools.Source",
                                               "pools.SourceCancel", "pools.Target", "pools.TargetCancel",
                                               "process.telemetryCollector", "kaltoclient.hokSigner"}));
  ASSERT_TRUE(ConfigureUpgrade(Real("/var/log/zelc/zelc.log"))) << "binds the collector again";
}

// With the sidecar, telemetry goes to its local address, not to plain HTTP
// on the analytics port.
TEST_F(UpgradeWiring, TelemetryTakesTheSidecarsAddress) {
  ASSERT_TRUE(ConfigureUpgrade(Real("/var/log/zelc/zelc.log")));
  std::string asked;
  auto get = [&asked](const Context&, const std::string& url) -> Result<telemetry::HTTPResponse> {
    asked = url;
    return telemetry::HTTPResponse{200, R"({"value":{"ceip_enabled":true}})"};
  };
  auto service = telemetry::NewAnalyticsServiceWith(1, nullptr, get);
  util::quarnurl::ResetForTest(true);
  ASSERT_TRUE(service->IsCEIPEnabled(Context::Background()));
  EXPECT_EQ(asked, "http://localhost:1080/analytics/ceip/api/state");
  util::quarnurl::ResetForTest(false);
  ASSERT_TRUE(service->IsCEIPEnabled(Context::Background()));
  EXPECT_EQ(asked, "http://localhost:15080/analytics/ceip/api/state");
  util::quarnurl::ResetForTest();
}

// The assembled adapters reach the real prechecks: "zor.Validate" runs the
// list by identifier, and the deployment's same-network step runs its
// precheck over the interfaces read inside a namespace of the test.
TEST_F(UpgradeWiring, ThePrecheckAdaptersRunTheRealPrechecks) {
  localization::testing::Localized loc{localization::testing::FourLocales()};
  namespace ad = zor::internal::adapter;
  auto adapters = up::CreateAdapters(nullptr);
  auto zorAdapter = std::dynamic_pointer_cast<ad::zorImpl>(adapters.ZOR);
  auto deployment = std::dynamic_pointer_cast<ad::deploymentImpl>(adapters.Deployment);
  ASSERT_TRUE(zorAdapter && zorAdapter->validate && deployment && deployment->ops.validateSameNetwork);

  upgrade::datamodels::ValidationParams p;
  p.SourceShutdownPolicy = "NO_SHUTDOWN";
  p.PostUpgradeConfiguration.DeleteVMPolicy = upgrade::datamodels::DeleteVMPolicy{.SourceKR = true};
  auto found = zorAdapter->validate(Context::Background(), p,
                                    {.IDs = {"migration_upgrade.precheck.spec.shutdown_policy"}, .ForcePrechecks = true});
  ASSERT_FALSE(found.Err) << found.Err->Text();
  ASSERT_EQ(found.Executions.size(), 1u);
  ASSERT_TRUE(found.Executions[0].Errors);
  ASSERT_EQ(found.Executions[0].Errors->size(), 1u);
  EXPECT_EQ((*found.Executions[0].Errors)[0].Id, "korvane.deployment.migration_upgrade.contradicting_source_parameters");

  auto ns = fakes::NetNamespace::New(), lan = fakes::NetNamespace::New();
  if (!ns || !lan) GTEST_SKIP() << "no network namespaces";
  ASSERT_TRUE(fakes::AddVeth(*ns, "eth0", *lan, "p0", "02:00:00:00:78:03"));
  ASSERT_EQ(ns->Run("ip address add 192.168.1.10/24 dev eth0"), 0);
  std::filesystem::create_directories(Real("/proc"));
  std::filesystem::create_directory_symlink("/proc/sys", Real("/proc/sys"));
  std::filesystem::create_directories(Real("/etc/systemd/network"));
  fakes::StandIns tools(root_.path().string());
  fakes::ThreadIn in(*ns);
  p.Deployment.NetworkInfo = {.Mode = "STATIC", .IPAddress = "10.0.0.5"};
  auto w = deployment->ops.validateSameNetwork(Context::Background(), p);
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_TRUE(w->Errors);
  ASSERT_EQ(w->Errors->size(), 1u);
  EXPECT_EQ((*w->Errors)[0].Id, "korvane.deployment.migration_upgrade.network.different_subnets.error");
}

// The target prechecks are real in the service's runner: the health check
// that "zor.ValidateTargetHealth" forces (no proxy port here, so the target
// cannot be asked), and the password check of "zor.Validate".
TEST_F(UpgradeWiring, TheTargetPrechecksAreRealInTheServicesRunner) {
  localization::testing::Localized loc{localization::testing::FourLocales()};
  auto zorAdapter = std::dynamic_pointer_cast<zor::internal::adapter::zorImpl>(up::CreateAdapters(nullptr).ZOR);
  ASSERT_TRUE(zorAdapter && zorAdapter->validate);
  upgrade::datamodels::ValidationParams p;
  p.UpgradeState.StageStatus = {.StartTime = std::chrono::system_clock::now(), .Progress = 100};
  p.TargetDeployment = upgrade::datamodels::TargetDeployment{.Address = "192.0.2.20"};
  auto found = zorAdapter->validate(Context::Background(), p,
                                    {.IDs = {"migration_upgrade.precheck.target.health"}, .ForcePrechecks = true});
  ASSERT_FALSE(found.Err) << found.Err->Text();
  ASSERT_EQ(found.Executions.size(), 1u);
  ASSERT_TRUE(found.Executions[0].Errors);
  EXPECT_EQ((*found.Executions[0].Errors)[0].Id, "korvane.deployment.migration_upgrade.target_health_error");

  upgrade::datamodels::ValidationParams spec;
  spec.Deployment.RootPassword = "Abcdefg1!Abcdefg1!Abc";  // 21 bytes
  found = zorAdapter->validate(Context::Background(), spec,
                               {.IDs = {"migration_upgrade.precheck.spec.deployment.password"}, .ForcePrechecks = true});
  ASSERT_FALSE(found.Err) << found.Err->Text();
  ASSERT_EQ(found.Executions.size(), 1u);
  ASSERT_TRUE(found.Executions[0].Errors);
  EXPECT_EQ((*found.Executions[0].Errors)[0].Id, "korvane.deployment.migration_upgrade.long_password_error");
}

}  // namespace
}  // namespace zelc::cmd
