#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "server/component/certrefresh/certrefresh.h"
#include "server/component/fss/overrides.h"
#include "server/component/quarnauth/sessions.h"
#include "server/quarn/auth/session_manager.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/zor/internal/adapter/adapter_testing.h"
#include "tests/fakes/fakes.h"

namespace zelc::zor::internal::adapter {
namespace {

namespace fs = std::filesystem;
namespace dp = zelc::upgrade::dataproviders;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SmallAdaptersTest : public testing::StepTest {};

TEST_F(SmallAdaptersTest, MaintenanceByRelease) {
  auto envoy = NewEnvoyProxy();
  struct Case {
    std::string version, want;
    bool failed;
  } cases[] = {{"9.0.0", "yes", false}, {"9.1.2", "yes", false}, {"8.0.3", "no", false}, {"", "no", true}};
  for (const auto& c : cases) {
    util::appliance::Version v;
    v.Version = c.version;
    Set(cfg::KrApplianceVersion.For("source"), v);
    auto step = envoy->MaintenanceAvailable("source");
    EXPECT_TRUE(Supports(step));
    auto r = Run(step);
    EXPECT_EQ(r.Outcome, c.want) << c.version;
    EXPECT_EQ(static_cast<bool>(r.Err), c.failed) << c.version;
  }
  // A resumed run removing again: the absent document counts as removed.
  EXPECT_FALSE(Run(envoy->DisableFailover()).Err);
  EXPECT_FALSE(Run(envoy->DisableOverride()).Err);
}

TEST_F(SmallAdaptersTest, OverridesTravelAsTheyWereFound) {
  std::optional<cfg::FlagMap> file;  // the "override file" of the port
  fssImpl f;
  f.port.getOverrides = [&](const Context&) -> Result<std::optional<cfg::FlagMap>> { return file; };
  f.port.setOverrides = [&](const Context&, const std::optional<cfg::FlagMap>& m) -> Status {
    file = m;
    return Ok();
  };
  f.port.enabled = [](const Context&, const std::string& n) -> Result<bool> {
    if (n == "BROKEN") return Fail("malformed override file");
    return n == "ON";
  };
  file = cfg::FlagMap{};
  EXPECT_EQ(Run(f.GetOverrides()).Outcome, "empty");
  file = cfg::FlagMap{{"A", true}, {"B", false}};
  EXPECT_EQ(Run(f.GetOverrides()).Outcome, "A:true B:false");
  file.reset();
  EXPECT_EQ(Run(f.GetOverrides()).Outcome, "");
  EXPECT_FALSE(Has("fss.overrides"));
  file = cfg::FlagMap{{"C", true}};
  EXPECT_EQ(Run(f.SetOverrides()).Outcome, "");  // no map found: the receiver's file goes
  EXPECT_FALSE(file);
  EXPECT_EQ(Run(f.Enabled("ON")).Outcome, "yes");
  auto broken = Run(f.Enabled("BROKEN"));
  EXPECT_EQ(broken.Outcome, "no");
  ASSERT_TRUE(broken.Err);
  // A switch source the service lacks fails the step, not the process.
  EXPECT_TRUE(Run(f.ApplyOverrides()).Err);
}

// Over the appliance's override file: source, then target of one engine.
TEST_F(SmallAdaptersTest, OverridesFileCarriedAndFolded) {
  fssImpl f;
  f.port.getOverrides = component::fss::GetOverrides;
  f.port.setOverrides = component::fss::SetOverrides;
  f.port.applyOverrides = component::fss::ApplyOverrides;
  Put(component::fss::kOverridesFile, "{}");
  EXPECT_EQ(Run(f.GetOverrides()).Outcome, "empty");
  Put(component::fss::kOverridesFile, "{\"B\": false, \"A\": true}\n");
  EXPECT_EQ(Run(f.GetOverrides()).Outcome, "A:true B:false");
  fs::remove(Real(component::fss::kOverridesFile));
  Put(component::fss::kFeaturesFile, "B = enabled\n");
  ASSERT_FALSE(Run(f.SetOverrides()).Err);
  ASSERT_FALSE(Run(f.ApplyOverrides()).Err);
  EXPECT_EQ(testutil::ReadFile(Real(component::fss::kFeaturesFile)), "B = disabled\nA = enabled\n");
  EXPECT_EQ(testutil::ReadFile(Real(component::fss::kOverridesFile)), "{\"A\":true,\"B\":false}\n");
  // The file found is malformed: the general error.
  Put(component::fss::kOverridesFile, "{broken");
  EXPECT_THAT(testing::IDs(Run(f.GetOverrides()).Err),
              ElementsAre("com.tarvik.korvane.zelc.undetected.product.general.error",
                          "com.tarvik.korvane.zelc.general_resolution"));
}

TEST_F(SmallAdaptersTest, RefreshHeldBackWhileTheSwitchIsOff) {
  int roots = 0, tokens = 0, released = 0;
  bool tokenFails = false;
  ndcImpl ndc;
  ndc.refresher = std::make_shared<component::certrefresh::Refresher>(
      component::certrefresh::Refresher::Actions{.reloadRoots = [&](const Context&) { ++roots; },
                                                 .reloadTokenClient = [&](const Context&) -> Status {
                                                   ++tokens;
                                                   return tokenFails ? Fail("token service down") : Ok();
                                                 },
                                                 .releaseSessions = [&](const Context&) { ++released; }});
  fakes::LogCapture log;
  EXPECT_EQ(ndc.Enable(false)->Name, "ndc.Enable(false)");
  ASSERT_FALSE(Run(ndc.Enable(false)).Err);
  EXPECT_FALSE(Run(ndc.Refresh()).Err);
  EXPECT_EQ(roots + tokens + released, 0);
  EXPECT_TRUE(log.Has("The zelc NDC functionality is not allowed in the current state of the service"));
  ASSERT_FALSE(Run(ndc.Enable(true)).Err);
  EXPECT_FALSE(Run(ndc.Refresh()).Err);
  EXPECT_EQ(roots, 1);
  EXPECT_EQ(tokens, 1);
  EXPECT_EQ(released, 1);
  tokenFails = true;
  auto r = Run(ndc.Refresh());
  EXPECT_THAT(testing::IDs(r.Err),
              ElementsAre("korvane.deployment.migration_upgrade.zelc.certificates_refresh.error",
                          "korvane.deployment.migration_upgrade.zelc.certificates_refresh.resolution"));
  EXPECT_EQ(released, 1);
  EXPECT_FALSE(Run(ndc.ReloadCertificates()).Err);
  EXPECT_EQ(roots, 3);
}

TEST_F(SmallAdaptersTest, SessionsCarriedWithTheirOwnOrAFreshExpiration) {
  quarnapi::auth::InitializeSessionManager(100);
  auto* store = quarnapi::auth::GetSessionManager();
  ASSERT_NE(store, nullptr);
  const auto now = std::chrono::system_clock::now();
  quarnapi::auth::Session s1{
      .ID = "s1", .Username = "alice", .CreatedAt = now - 1h, .LastAccessAt = now - 5min, .Expiration = now + 7min};
  quarnAuthImpl q;
  q.getSessions = [&](const Context&) { return std::vector<quarnapi::auth::Session>{s1}; };
  auto storeStep = q.StoreSessions("source");
  EXPECT_EQ(storeStep->Name, "quarnauth.GetZELCSessions(source)");
  ASSERT_FALSE(Run(storeStep).Err);
  EXPECT_EQ(Get(cfg::SessionSessions.For("source")).size(), 1u);

  EXPECT_EQ(q.SetSessions("source", true)->Name, "quarnauth.SetZELCSessions(source)");
  const auto before = std::chrono::system_clock::now();
  ASSERT_FALSE(Run(q.SetSessions("source", true)).Err);
  auto got = store->GetAllSessions();
  auto it = std::find_if(got.begin(), got.end(), [](const auto& s) { return s.ID == "s1"; });
  ASSERT_NE(it, got.end());
  EXPECT_GE(it->Expiration, before + 30min - 1s);
  EXPECT_LE(it->Expiration, std::chrono::system_clock::now() + 30min + 1s);

  // No qualifying user: an empty list, and setting it changes nothing.
  q.getSessions = nullptr;
  ASSERT_FALSE(Run(q.StoreSessions("target")).Err);
  EXPECT_THAT(Get(cfg::SessionSessions.For("target")), IsEmpty());
  EXPECT_FALSE(Run(q.SetSessions("target", false)).Err);

  ASSERT_FALSE(Run(q.DisableAuthorization()).Err);
  EXPECT_FALSE(component::quarnauth::AuthorizationEnabled());
  ASSERT_FALSE(Run(q.EnableAuthorization()).Err);
  EXPECT_TRUE(component::quarnauth::AuthorizationEnabled());
}

TEST_F(SmallAdaptersTest, PluginOperatorAndTelemetryFailures) {
  fakes::LogCapture log;
  pluginImpl plugin;
  plugin.registerPlugin = [](const Context&) -> Status { return Fail("extension manager: 403 forbidden"); };
  auto reg = Run(plugin.Register());
  EXPECT_THAT(testing::IDs(reg.Err),
              ElementsAre("korvane.deployment.migration_upgrade.zelc.certificates_refresh.error",
                          "korvane.deployment.migration_upgrade.zelc.certificates_refresh.resolution"));
  EXPECT_FALSE(log.Containing("extension manager: 403 forbidden").empty());

  operatorImpl op;
  fs::create_directories(Real("/var/lib/tarvik-zelc/operator/baseline"));
  fs::create_directories(Real("/var/lib/tarvik-zelc/operator/9.1.0"));
  auto staged = op.IsOperatorStaged();
  EXPECT_TRUE(Supports(staged));
  EXPECT_TRUE(Run(staged).Err);  // no link
  EXPECT_TRUE(log.Has("Could not check if operator is staged."));
  fs::create_directory_symlink("baseline", Real("/var/lib/tarvik-zelc/operator/current"));
  EXPECT_EQ(Run(staged).Outcome, "no");
  fs::remove(Real("/var/lib/tarvik-zelc/operator/current"));
  fs::create_directory_symlink("9.1.0", Real("/var/lib/tarvik-zelc/operator/current"));
  EXPECT_EQ(Run(staged).Outcome, "yes");
  EXPECT_EQ(RunWithSpec(staged, "no").Outcome, "no");

  const cfg::Cfg<std::string> stage{"", "upgRepo", "StageDir", ""};
  auto copy = op.CopyManifestToStageDir(stage);
  EXPECT_EQ(copy->Name, "operator.CopyManifestToStageDir(stageDir)");
  EXPECT_TRUE(Run(copy).Err);  // no stage folder set
  Put("/var/lib/tarvik-zelc/operator/9.1.0/operator-manifest.json", "{\"version\":\"9.1.0\"}\n");
  fs::create_directories(Real("/storage/stage"));
  Set(stage, std::string("/storage/stage"));
  ASSERT_FALSE(Run(copy).Err);
  EXPECT_EQ(testutil::ReadFile(Real("/storage/stage/rpm-manifest.json")), "{\"version\":\"9.1.0\"}\n");

  telemetryImpl t;
  int sent = 0;
  t.send = [&](const Context&, const cfg::RawJSON&) -> Status {
    ++sent;
    return Fail("analytics unreachable");
  };
  auto ucp = dp::NewUpgradeContextProvider(dp::NewInMemoryUpgradeContextProvider());
  auto failing = [](const Context&, const dp::UpgradeContext&) -> Result<cfg::RawJSON> { return Fail("no record"); };
  auto ok = [](const Context&, const dp::UpgradeContext&) -> Result<cfg::RawJSON> { return cfg::RawJSON{"{}"}; };
  EXPECT_FALSE(Run(t.Send(ucp, failing)).Err);
  EXPECT_EQ(sent, 0);
  EXPECT_FALSE(Run(t.Send(ucp, ok)).Err);
  EXPECT_EQ(sent, 1);

  // The service account steps over their functions.
  svcaccountImpl sa;
  sa.supported = [](const Context&) -> Result<bool> { return true; };
  EXPECT_EQ(Run(sa.Supported()).Outcome, "yes");
  EXPECT_THAT(testing::IDs(Run(sa.Reload()).Err),
              ElementsAre("korvane.deployment.migration_upgrade.database.svcaccount.reload_failed",
                          "com.tarvik.korvane.zelc.general_resolution"));
}

}  // namespace
}  // namespace zelc::zor::internal::adapter
