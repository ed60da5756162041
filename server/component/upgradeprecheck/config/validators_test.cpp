#include "server/component/upgradeprecheck/config/validators.h"
#include "server/component/upgradeprecheck/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "server/component/deployment/address.h"
#include "server/component/upgraderepo/upgraderepo.h"
#include "server/localization/localization_testing.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/certificates/certificates.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/namespaces.h"
#include "tests/fakes/netns.h"
#include "tests/fakes/standins.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::upgradeprecheck::config {
namespace {

namespace fs = std::filesystem;
using network::config::Interface;
using PStatus = upgrade::progress::Status;
using util::notifications::Notification;
using V = std::vector<std::string>;
using namespace std::chrono_literals;

const std::string M = "korvane.deployment.migration_upgrade.";

V Ids(const std::optional<std::vector<Notification>>& list) {
  V out;
  for (const auto& n : list.value_or(std::vector<Notification>{})) out.push_back(n.Id);
  return out;
}

PStatus Pending() { return {}; }
PStatus Running() { return {.StartTime = std::chrono::system_clock::now(), .Progress = 40}; }
PStatus Succeeded() { return {.StartTime = std::chrono::system_clock::now(), .Progress = 100}; }
PStatus FailedUnstarted() { return {.FailureError = Error("no space")}; }
PStatus Paused() { return {.StartTime = std::chrono::system_clock::now(), .PausedAt = "BEFORE_SWITCHOVER"}; }

Interface Iface(std::string name, const std::vector<std::string>& cidrs) {
  Interface i;
  i.Name = std::move(name);
  for (const auto& c : cidrs) i.Address.push_back(*network::config::ParseCIDR(c));
  return i;
}

class ValidatorTest : public ::testing::Test {
 protected:
  localization::testing::Localized loc{localization::testing::FourLocales()};
  Context ctx;
};

// A failure that never started reads FAILED, a paused stage is neither
// before nor after, and empty parameters make the three shared rules true.
TEST_F(ValidatorTest, PredicatesFollowTheStatusText) {
  struct Case {
    std::string name;
    PStatus stage, switchover;
    bool deployed;
    std::vector<bool> want;  // deployed, before stage, before switchover, staged, on target
  } cases[] = {
      {"empty", Pending(), Pending(), false, {false, true, true, false, false}},
      {"failed before start", FailedUnstarted(), FailedUnstarted(), false, {false, false, false, true, true}},
      {"paused", Paused(), Paused(), false, {false, false, false, false, false}},
      {"blocked", {.StartTime = std::chrono::system_clock::now(), .Blocked = true}, Pending(), false,
       {false, false, true, false, false}},
      {"running", Running(), Running(), true, {true, false, false, false, false}},
      {"succeeded", Succeeded(), Succeeded(), true, {true, false, false, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Params p;
    p.UpgradeState.StageStatus = c.stage;
    p.UpgradeState.SwitchoverStatus = c.switchover;
    if (c.deployed) p.TargetDeployment.emplace();
    EXPECT_EQ((std::vector<bool>{IsTargetDeployed(p), IsBeforeStage(p), IsBeforeSwitchover(p), IsStaged(p),
                                 IsOnTarget(p)}),
              c.want);
  }
}

// A throwing injected function becomes an error notification, never an
// exception or an error return.
TEST_F(ValidatorTest, ThrowingFunctionsBecomeErrorNotifications) {
  DeferImportValidator d;
  d.getDeferImportStatus = [](const Context&) -> Result<kr::DeferImportState> { throw std::runtime_error("boom"); };
  SameNetworkValidator s;
  s.getInterfaces = [](const Context&) -> Result<SameNetworkValidator::Interfaces> { throw 7; };
  Params p;
  p.Deployment.NetworkInfo = {.Mode = "STATIC", .IPAddress = "192.168.1.50"};
  for (Precheck* v : std::vector<Precheck*>{&d, &s}) {
    SCOPED_TRACE(v->Name());
    Outcome o;
    EXPECT_NO_THROW(o = v->Validate(ctx, p));
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(o.Notifications->Errors.value_or(std::vector<Notification>{}).size(), 1u);
  }
}

TEST_F(ValidatorTest, SameNetworkAgainstTheNetworksOfEth0) {
  const std::vector<Interface> v4 = {Iface("all", {}), Iface("eth0", {"192.168.1.10/24"}),
                                     Iface("eth1", {"10.0.0.1/8", "2001:db8:1::1/64"})};
  const std::vector<Interface> v6with128 = {Iface("eth0", {"192.168.1.10/24", "2001:db8::10/128"})};
  const std::vector<Interface> v6with64 = {Iface("eth0", {"2001:db8::10/64"})};
  const std::vector<Interface> noEth0 = {Iface("all", {}), Iface("eth1", {"192.168.1.10/24"})};
  struct Case {
    std::string name, mode, address;
    std::optional<std::string> deployedAt;
    std::optional<std::vector<Interface>> ifaces;  // none: the read fails
    V errors, warnings;
    bool reads = true;
  };
  const std::string diff = M + "network.different_subnets.error", skip = M + "network.skipping_subnet_precheck";
  const Case cases[] = {
      {"static inside", "STATIC", "192.168.1.50", {}, v4, {}, {}},
      {"static outside, another interface holds it", "STATIC", "10.0.0.5", {}, v4, {diff}, {}},
      {"mapped form counts as IPv4", "STATIC", "::ffff:192.168.1.50", {}, v4, {}, {}},
      {"IPv6 outside beside a /128", "STATIC", "2001:db8:2::5", {}, v6with128, {}, {skip}},
      {"IPv4 outside beside a /128", "STATIC", "192.168.2.5", {}, v6with128, {diff}, {}},
      {"IPv6 target, no IPv6 on eth0", "STATIC", "2001:db8:1::5", {}, v4, {diff}, {}},
      {"IPv6 DHCP outside", "DHCP", "", "2001:db8:2::5", v6with64, {}, {skip}},
      {"IPv6 DHCP, no IPv6 on eth0", "DHCP", "", "2001:db8:2::5", v4, {diff}, {}},
      {"DHCP deployed compares its address", "DHCP", "192.168.1.50", "192.168.9.9", v4, {diff}, {}},
      {"DHCP before deployment", "DHCP", "", {}, v4, {}, {}, false},
      {"autodiscovered", "", "", {}, v4, {}, {}, false},
      {"address does not parse", "STATIC", "192.168.1.300", {}, v4, {M + "network.unable_to_find_temp_ip.error"}, {},
       false},
      {"no eth0", "STATIC", "192.168.1.50", {}, noEth0, {M + "network.missing_eth0.error"}, {}},
      {"interfaces unreadable", "STATIC", "192.168.1.50", {}, std::nullopt,
       {M + "network.unable_to_find_eth0_networks.error"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool read = false;
    SameNetworkValidator v;
    v.getInterfaces = [&](const Context&) -> Result<SameNetworkValidator::Interfaces> {
      read = true;
      if (!c.ifaces) return Fail("netlink: permission denied");
      return *c.ifaces;
    };
    Params p;
    p.Deployment.NetworkInfo = {.Mode = c.mode, .IPAddress = c.address};
    if (c.deployedAt) p.TargetDeployment = upgrade::datamodels::TargetDeployment{.Address = *c.deployedAt};
    auto o = v.Validate(ctx, p);
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Ids(o.Notifications->Errors), c.errors);
    EXPECT_EQ(Ids(o.Notifications->Warnings), c.warnings);
    EXPECT_EQ(read, c.reads);
  }
  SameNetworkValidator v;
  EXPECT_EQ(v.Name(), "*validator.SameNetworkValidator");
  Params switching;
  switching.UpgradeState.SwitchoverStatus = Running();
  EXPECT_FALSE(*v.IsApplicable(ctx, switching));
}

TEST_F(ValidatorTest, StaticNetworkRunsEveryStepUnlessTheAddressCannotBeProbed) {
  const std::string collect = M + "network.config_collection_error";
  struct Case {
    std::string name, mode, address;
    bool ifacesFail = false;
    std::string failing;  // the step that reports an error
    std::string erring;   // the step that returns an error
    V calls, errors;
    bool err = false;
  } cases[] = {
      {"all pass", "STATIC", "192.0.2.10", false, "", "",
       {"interfaces", "address", "dns", "availability 192.0.2.10", "hostname 192.0.2.10 kr.example [192.0.2.53]"}, {}},
      {"a finding does not stop the next step", "STATIC", "192.0.2.10/24", false, "address", "",
       {"interfaces", "address", "dns", "availability 192.0.2.10", "hostname 192.0.2.10 kr.example [192.0.2.53]"},
       {"address"}},
      {"not static", "DHCP", "192.0.2.10", false, "", "", {"interfaces"}, {}},
      {"interfaces unreadable", "STATIC", "192.0.2.10", true, "", "", {"interfaces"}, {collect}},
      {"address does not parse", "STATIC", "192.0.2.300", false, "address", "", {"interfaces", "address", "dns"},
       {"address"}},
      {"availability unanswered", "STATIC", "192.0.2.10", false, "availability", "availability",
       {"interfaces", "address", "dns", "availability 192.0.2.10"}, {"availability"}, true},
      {"reverse lookup fails", "STATIC", "192.0.2.10", false, "", "hostname",
       {"interfaces", "address", "dns", "availability 192.0.2.10", "hostname 192.0.2.10 kr.example [192.0.2.53]"}, {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    V calls;
    auto step = [&](const std::string& name) {
      calls.push_back(name);
      Wrapper w = util::notifications::NewWrapper();
      if (name.starts_with(c.failing) && !c.failing.empty()) w.WithError({.Id = c.failing});
      return w;
    };
    TargetStaticNetworkValidator v;
    v.getInterfaces = [&](const Context&) -> Result<TargetStaticNetworkValidator::Interfaces> {
      calls.push_back("interfaces");
      if (c.ifacesFail) return Fail("netlink: permission denied");
      return TargetStaticNetworkValidator::Interfaces{};
    };
    v.validateIPAddress = [&](const Context&, std::string_view, std::string_view) { return step("address"); };
    v.validateDNSCount = [&](const Context&, const V&) { return step("dns"); };
    v.validateIPAvailability = [&](const Context&, const network::config::IP& ip, const auto&) {
      auto w = step("availability " + ip.String());
      return std::pair{std::optional(w), c.erring == "availability" ? std::optional(Error("probe")) : std::nullopt};
    };
    v.validateTargetHostname = [&](const Context&, const std::string& a, const std::string& name, const V& dns) {
      std::string line = "hostname " + a + " " + name + " [";
      for (const auto& d : dns) line += d;
      auto w = step(line + "]");
      return std::pair{w, c.erring == "hostname" ? Status(Fail("lookup")) : Status(Ok())};
    };
    Params p;
    p.Deployment.NetworkInfo = {.IPFamily = "IPv4", .Mode = c.mode, .IPAddress = c.address,
                                .DNSServers = {"dns.example", "192.0.2.53"}, .Hostname = "kr.example"};
    ASSERT_TRUE(*v.IsApplicable(ctx, p));
    auto o = v.Validate(ctx, p);
    EXPECT_EQ(o.Err.has_value(), c.err);
    EXPECT_EQ(calls, c.calls);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Ids(o.Notifications->Errors), c.errors);
  }
  TargetStaticNetworkValidator v;
  Params deployed;
  deployed.Deployment.NetworkInfo.Mode = "STATIC";
  deployed.TargetDeployment.emplace();
  EXPECT_FALSE(*v.IsApplicable(ctx, deployed));
}

// The shipped English texts, so that messages keep their arguments.
localization::testing::Bundles English() {
  const char* src = std::getenv("ZELC_SOURCE_DIR");
  std::ifstream in(std::string(src != nullptr ? src : ".") + "/server/localization/locale/en/zelc.kelmsg");
  return {{"en", std::string(std::istreambuf_iterator<char>(in), {})}};
}

TEST_F(ValidatorTest, CertificatesOfTheSpecMustBeReadable) {
  localization::testing::Localized english{English()};
  const auto now = std::chrono::system_clock::now();
  auto good = util::certificates::GenerateSelfSigned("kr.example", now - 1h, now + 24h);
  auto expired = util::certificates::GenerateSelfSigned("old.example", now - 48h, now - 24h);
  ASSERT_TRUE(good && expired);
  const std::string pem = good->first, key = good->second;
  // The Base64 body alone, without the block's header and footer lines.
  std::string body = pem.substr(pem.find('\n') + 1);
  body = body.substr(0, body.find("-----END"));
  const std::string bad = "not a certificate";
  const std::string parse = M + "certificate_validations.failed_to_parse.error";
  using Conn = upgrade::datamodels::Connection;
  struct Case {
    std::string name;
    std::function<void(Params&)> set;
    V args;  // of each error, in order
  } cases[] = {
      {"none supplied", [](Params&) {}, {}},
      {"verification off skips garbage",
       [&](Params& p) { p.Location.Connection = Conn{.SSLVerify = false, .Certificate = bad}; }, {}},
      {"good and expired pass",
       [&](Params& p) {
         p.Location.Connection = Conn{.SSLVerify = true, .Certificate = pem};
         p.Deployment.Ova = {.SSLVerify = true, .Certificate = expired->first};
       },
       {}},
      {"body without PEM lines", [&](Params& p) { p.Deployment.Ova = {.SSLVerify = true, .Certificate = body}; },
       {body}},
      {"every place in order",
       [&](Params& p) {
         p.Location.Connection = Conn{.SSLVerify = true, .Certificate = "target"};
         p.Deployment.Ova = {.SSLVerify = true, .Certificate = "ova"};
         p.ScriptsLocation.RepositorySettings.SSLVerify = true;
         p.ScriptsLocation.RepositorySettings.Certificate = "repo";
         p.KrhaConfiguration = upgrade::datamodels::KrhaConfiguration{
             .PassiveNodeContainerConnection = Conn{.SSLVerify = true, .Certificate = "passive"},
             .WitnessNodeContainerConnection = Conn{.SSLVerify = true, .Certificate = "witness"}};
       },
       {"target", "ova", "repo", "witness", "passive"}},
      {"a private key is never quoted",
       [&](Params& p) { p.Deployment.Ova = {.SSLVerify = true, .Certificate = "x\n" + key + "y\n"}; }, {"x\ny\n"}},
      {"quoted in full at the bound",
       [&](Params& p) {
         p.Deployment.Ova = {.SSLVerify = true, .Certificate = std::string(CertificateValidator::kMaxQuoted, 'a')};
       },
       {std::string(CertificateValidator::kMaxQuoted, 'a')}},
      {"cut above it",
       [&](Params& p) {
         p.Deployment.Ova = {.SSLVerify = true, .Certificate = std::string(CertificateValidator::kMaxQuoted + 1, 'a')};
       },
       {std::string(CertificateValidator::kMaxQuoted, 'a') + "..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Params p;
    c.set(p);
    CertificateValidator v;
    auto o = v.Validate(ctx, p);
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    V args;
    for (const auto& n : o.Notifications->Errors.value_or(std::vector<Notification>{})) {
      EXPECT_EQ(n.Id, parse);
      ASSERT_TRUE(n.Message.Params);
      auto a = n.Message.Params->find("0");
      ASSERT_TRUE(a != n.Message.Params->end() && a->second.S);
      args.push_back(*a->second.S);
    }
    EXPECT_EQ(args, c.args);
    EXPECT_FALSE(o.Notifications->HasWarnings());
  }
  CertificateValidator v;
  Params deployed;
  deployed.TargetDeployment.emplace();
  EXPECT_FALSE(*v.IsApplicable(ctx, deployed));
}

TEST_F(ValidatorTest, ServiceVersionAgainstSpecAndManifest) {
  testutil::TempDir scripts;
  using Ver = util::appliance::Version;
  struct Case {
    std::string name, spec;
    std::optional<std::string> manifest;  // header version; none: no manifest file
    Ver own;
    V errors;
  } cases[] = {
      {"all equal", "9.0.2.100", "9.0.2.100", {.Version = "9.0.2", .Build = 100}, {}},
      {"build 0 has no build part", "9.0.2", "9.0.2", {.Version = "9.0.2"}, {}},
      {"spec unparsable, manifest still compared", "nine", "9.0.3", {.Version = "9.0.2"},
       {M + "spec.version.invalid_format", M + "operator_validation.version_mismatch"}},
      {"no manifest", "9.0.3", std::nullopt, {.Version = "9.0.2"},
       {M + "operator_validation.spec_version_mismatch", M + "zelc_validation.load_rpm_manifest_error"}},
      {"own version unparsable: once", "9.0.2", "9.0.2", {.Version = "x.y"},
       {M + "zelc_validation.invalid_version_format_error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(scripts / "rpm-manifest.json");
    if (c.manifest)
      testutil::WriteFile(scripts / "rpm-manifest.json", R"({"header":{"version":")" + *c.manifest + "\"}}");
    ZELCVersionValidator v;
    v.getRPMManifest = upgraderepo::config::ReadRPMManifest;
    v.getZELCVersion = [&](const Context&) { return c.own; };
    v.validateZELCVersion = upgraderepo::ValidateZELCVersion;
    v.validateZelcVersionWithSpecVersion = upgraderepo::ValidateZelcVersionWithSpecVersion;
    Params p;
    p.Version = c.spec;
    p.ScriptsLocation.LocalPath = scripts.path().string();
    auto o = v.Validate(ctx, p);
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Ids(o.Notifications->Errors), c.errors);
  }
  ZELCVersionValidator v;
  for (const auto& [s, applies] : std::vector<std::pair<PStatus, bool>>{
           {Pending(), true}, {Running(), true}, {Paused(), true}, {Succeeded(), false}, {FailedUnstarted(), false}}) {
    Params p;
    p.UpgradeState.SwitchoverStatus = s;
    EXPECT_EQ(*v.IsApplicable(ctx, p), applies) << s.TaskStatus();
  }
}

TEST_F(ValidatorTest, CancellationAndShutdownPolicies) {
  using upgrade::datamodels::CancellationPolicy;
  using upgrade::datamodels::SourceConnection;
  const CancellationPolicy direct{.SourceConnection = SourceConnection{"DIRECT"}};
  struct Case {
    std::string shutdown;
    std::optional<CancellationPolicy> policy;
    bool deleteSource;
    std::optional<V> cancellation;  // none: does not apply
    V shutdownErrors;
  } cases[] = {
      {"DURING_UPGRADE", direct, false, V{M + "cancellation_policy_validation.shutdown_during_upgrade"}, {}},
      {"ON_SUCCESSFUL_UPGRADE", direct, false, V{}, {}},
      {"ON_SUCCESSFUL_UPGRADE", std::nullopt, false, std::nullopt,
       {M + "source_shutdown_policy.source_connection_value_error"}},
      {"ON_SUCCESSFUL_UPGRADE", CancellationPolicy{.AutoCancel = true}, false, V{},
       {M + "source_shutdown_policy.source_connection_value_error"}},
      {"ON_SUCCESSFUL_UPGRADE", CancellationPolicy{.SourceConnection = SourceConnection{"direct"}}, false, V{},
       {M + "source_shutdown_policy.source_connection_type_value_error"}},
      {"DURING_UPGRADE", CancellationPolicy{.SourceConnection = SourceConnection{"direct"}}, false, V{}, {}},
      {"NO_SHUTDOWN", std::nullopt, false, std::nullopt, {}},
      {"NO_SHUTDOWN", std::nullopt, true, std::nullopt, {M + "contradicting_source_parameters"}},
      {"", std::nullopt, true, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shutdown + (c.policy ? " with policy" : "") + (c.deleteSource ? " deleting the source" : ""));
    Params p;
    p.SourceShutdownPolicy = c.shutdown;
    p.CancellationPolicy = c.policy;
    p.PostUpgradeConfiguration.DeleteVMPolicy = upgrade::datamodels::DeleteVMPolicy{.SourceKR = c.deleteSource};
    CancellationPolicyValidator cancel;
    EXPECT_EQ(*cancel.IsApplicable(ctx, p), c.cancellation.has_value());
    if (c.cancellation) {
      auto o = cancel.Validate(ctx, p);
      EXPECT_FALSE(o.Err);
      EXPECT_EQ(Ids(o.Notifications->Errors), *c.cancellation);
    }
    SourceShutdownPolicyValidator shut;
    ASSERT_TRUE(*shut.IsApplicable(ctx, p));
    auto o = shut.Validate(ctx, p);
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Ids(o.Notifications->Errors), c.shutdownErrors);
    EXPECT_FALSE(o.Notifications->HasWarnings());
  }
  Params switching;
  switching.CancellationPolicy = direct;
  switching.UpgradeState.SwitchoverStatus = Running();
  EXPECT_FALSE(*CancellationPolicyValidator{}.IsApplicable(ctx, switching));
  EXPECT_FALSE(*SourceShutdownPolicyValidator{}.IsApplicable(ctx, switching));
}

// Through the import-history stand-in and the status reader the list uses.
class ToolsTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    serviceconfig::ResetForTest();
    fs::create_directories(root_.path() / "tmp");
    ::setenv("TMPDIR", (root_.path() / "tmp").c_str(), 1);
  }
  void TearDown() override {
    for (auto v : {"TMPDIR", "ZELC_FAKE_IMPORT_HISTORY", "ZELC_FAKE_IMPORT_HISTORY_EXIT"}) ::unsetenv(v);
    serviceconfig::ResetForTest();
    RootedTest::TearDown();
  }
  localization::testing::Localized loc{localization::testing::FourLocales()};
  fakes::FakePath path;
  Context ctx;
};

TEST_F(ToolsTest, OnlyARunningImportStopsTheUpgrade) {
  const std::string running = M + "defer_import.running";
  struct Case {
    std::string status;
    int exit;
    V errors;
  } cases[] = {
      {"PENDING", 0, {}}, {"SUCCEEDED", 0, {}}, {"FAILED", 0, {}},
      {"RUNNING", 0, {running}}, {"", 0, {running}}, {"failed", 0, {running}},
      {"PENDING", 4, {M + "defer_import.error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " exit " + std::to_string(c.exit));
    ::setenv("ZELC_FAKE_IMPORT_HISTORY", (R"({"status":")" + c.status + "\"}").c_str(), 1);
    ::setenv("ZELC_FAKE_IMPORT_HISTORY_EXIT", std::to_string(c.exit).c_str(), 1);
    DeferImportValidator v;
    v.getDeferImportStatus = kr::GetDeferImportStatus;
    auto o = v.Validate(ctx, Params{});
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Ids(o.Notifications->Errors), c.errors);
  }
  DeferImportValidator v;
  for (const auto& [s, applies] : std::vector<std::pair<PStatus, bool>>{
           {Pending(), true}, {Running(), true}, {Paused(), true}, {Succeeded(), false}, {FailedUnstarted(), false}}) {
    Params p;
    p.UpgradeState.StageStatus = s;
    EXPECT_EQ(*v.IsApplicable(ctx, p), applies) << s.TaskStatus();
  }
}

// Through the PatchRunner.py stand-in of a staged scripts folder.
TEST_F(ToolsTest, AnswersGoThroughTheScriptsValidatePhase) {
  // The stage as the steps name it, an appliance path under the root.
  const fs::path stage = root_.path() / "storage/lifecycle/stage";
  fs::create_directories(stage / "scripts/patches");
  fs::copy_file(fakes::PythonDir() + "/PatchRunner.py", stage / "scripts/patches/PatchRunner.py");
  Params p;
  p.ScriptsLocation.LocalPath = "/storage/lifecycle/stage";
  p.Answers = {{"q", "yes"}};
  p.Location.Connection = upgrade::datamodels::Connection{.Hostname = "kr.example", .Password = "Pw-1"};
  AnswersValidator v;
  auto none = v.Validate(ctx, p);
  EXPECT_FALSE(none.Err);
  ASSERT_TRUE(none.Notifications);
  EXPECT_EQ(Ids(none.Notifications->Errors), V{M + "services_extended_verification_failed"});

  testutil::WriteFile(stage / "patch_stage_directory/patch_phase_context.json", "{}");
  testutil::WriteFile(stage / "scripts/patches/plan.json",
                      R"({"validate":{"exit":0,"output":{"mismatches":[{"problemId":"q.bad","severity":"Error"}]}}})");
  auto o = v.Validate(ctx, p);
  EXPECT_FALSE(o.Err);
  ASSERT_TRUE(o.Notifications);
  EXPECT_EQ(Ids(o.Notifications->Errors), V{"q.bad"});
  // The script got the answers and the endpoints' entry.
  auto calls = testutil::ReadFile(stage / "scripts/patches/calls.jsonl");
  EXPECT_THAT(calls, ::testing::HasSubstr(R"(\"q\":\"yes\")"));
  EXPECT_THAT(calls, ::testing::HasSubstr("targetManagementAddress"));
}

// The static precheck of the list with its real steps: the source's "eth0"
// joined to a peer that holds 192.0.2.20, arping probing there, and a
// dnsmasq inside the namespace answering the reverse names.
class StaticNetworkRunTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    if (access(deployment::Probes().arping.c_str(), X_OK) != 0) GTEST_SKIP() << "arping missing";
    lan_ = fakes::NetNamespace::New();
    app_ = fakes::NetNamespace::New();
    if (!lan_ || !app_) GTEST_SKIP() << "no network namespaces";
    ASSERT_TRUE(fakes::AddVeth(*app_, "eth0", *lan_, "p0", "02:00:00:00:78:01"));
    ASSERT_EQ(app_->Run("ip address add 192.0.2.10/24 dev eth0 && ip address add 198.51.100.53/32 dev lo"), 0);
    ASSERT_EQ(lan_->Run("ip address add 192.0.2.20/24 dev p0"), 0);
    fs::create_directories(Real("/proc"));
    fs::create_directory_symlink("/proc/sys", Real("/proc/sys"));
    fs::create_directories(Real("/etc/systemd/network"));
    saved_ = deployment::Probes();
    deployment::Probes().count = 1;
  }
  void TearDown() override {
    if (saved_) deployment::Probes() = *saved_;
    RootedTest::TearDown();
  }
  localization::testing::Localized loc{localization::testing::FourLocales()};
  std::unique_ptr<fakes::NetNamespace> lan_, app_;
  std::optional<deployment::ProbePrograms> saved_;
  Context ctx;
};

TEST_F(StaticNetworkRunTest, FreeAddressWithItsNamePassesAHeldOneDoesNot) {
  fakes::StandIns tools(root_.path().string());
  fakes::ThreadIn in(*app_);
  ASSERT_TRUE(in.ok());
  fakes::Dnsmasq dns("198.51.100.53", {"--ptr-record=30.2.0.192.in-addr.arpa,kr.test.local",
                                       "--ptr-record=20.2.0.192.in-addr.arpa,kr.test.local"});
  ASSERT_TRUE(dns.Running());
  PrecheckPtr v;
  for (const auto& p : GetPrechecks())
    if (p->ID() == "migration_upgrade.precheck.spec.deployment.network.static") v = p;
  ASSERT_TRUE(v);
  struct Case {
    std::string address;
    V errors;
  } cases[] = {{"192.0.2.30", {}}, {"192.0.2.20", {M + "network_validation.ip_availability_error"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Params p;
    p.Deployment.NetworkInfo = {.IPFamily = "IPv4", .Mode = "STATIC", .IPAddress = c.address,
                                .DNSServers = {"198.51.100.53"}, .Hostname = "kr.test.local"};
    ASSERT_TRUE(*v->IsApplicable(ctx, p));
    auto o = v->Validate(ctx, p);
    ASSERT_FALSE(o.Err) << o.Err->Text();
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Ids(o.Notifications->Errors), c.errors);
  }
}

}  // namespace
}  // namespace zelc::component::upgradeprecheck::config
