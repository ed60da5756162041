#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/util/crypto/crypto.h"
#include "server/util/message/message.h"
#include "server/zor/internal/adapter/adapter_testing.h"
#include "server/zor/internal/adapter/infra.h"
#include "server/zor/internal/status/notifications.h"

namespace zelc::zor::internal::adapter {
namespace {

namespace dp = zelc::upgrade::dataproviders;
namespace dm = zelc::upgrade::datamodels;
namespace vmc = component::vm::config;
using ::testing::ElementsAre;

constexpr const char* kDp = "korvane.deployment.migration_upgrade.";

util::notifications::Notification DpNote(const char* id) {
  return util::message::Definition{id, "r"}.Notification();
}

class DeploymentStepsTest : public testing::ContextStepTest {
 protected:
  void SetUp() override {
    ContextStepTest::SetUp();
    a.ops = DeploymentComponentOps();
    collector = std::make_shared<status::Notifications>(cfg::DeploymentValidateDeploySpec, ucp);
    vmc::Connection tc;
    tc.Name = "target";
    tc.Host = "tgt.example";
    tc.Port = 443;
    ASSERT_TRUE(StoreConnection(ctx, cfg::VmConn.For("target"), tc));
  }
  void SetParams(const std::function<void(dm::UpgradeParameters&)>& f) {
    auto p = ucp->Get().UpgradeParameters;
    f(p);
    ASSERT_TRUE(ucp->UpdateUpgradeParameters(ctx, p));
  }
  std::size_t Count(const std::optional<std::vector<util::notifications::Notification>>& l) { return l ? l->size() : 0; }

  deploymentImpl a;
  std::shared_ptr<status::Notifications> collector;
};

TEST_F(DeploymentStepsTest, CustomLocationIsAnOvaOrAnIsoImageAroundIt) {
  // Long and random-looking: no cipher text holds it by chance.
  const std::string secret = "Vq7hZ2mXk9Tr4bWs";
  struct Case {
    const char* location;
    bool iso;
    std::string outcomeEnd;  // empty: the step fails
  } cases[] = {
      {"https://user:Vq7hZ2mXk9Tr4bWs@depot.example/rel/target.ova", false, ",file:https://depot.example/rel/target.ova"},
      {"https://depot.example/rel/target.iso", true, ",file:https://depot.example/rel/target.iso"},
      // Only the exact extension marks an image.
      {"https://depot.example/rel/target.ISO", false, ",file:https://depot.example/rel/target.ISO"},
      {"http://[::1/broken.ova", false, ""},
  };
  for (const auto& c : cases) {
    cfg::File untouched;
    untouched.Path = "untouched";
    Set(cfg::DeploymentFile, untouched);
    Set(cfg::DeploymentIsoFile, untouched);
    Set(cfg::DeploymentIsoWrappingOva, std::string("no"));
    Set(cfg::DeploymentIsoMountDir, std::string());
    cfg::Repository stale;
    stale.URL = "untouched";
    Set(cfg::DeploymentRepository, stale);
    ASSERT_EQ(Run(a.SetDeploymentDir("/storage/lifecycle/zelc")).Outcome, "dir:/storage/lifecycle/zelc");
    SetParams([&](dm::UpgradeParameters& p) { p.Deployment.Ova.Location = c.location; });
    auto r = Run(a.SetCustomFileLocation(ucp));
    if (c.outcomeEnd.empty()) {
      EXPECT_THAT(testing::IDs(r.Err), ElementsAre()) << c.location;  // the bare error
      EXPECT_TRUE(r.Err.has_value()) << c.location;
      EXPECT_EQ(Get(cfg::DeploymentRepository).URL, "untouched") << c.location;
      EXPECT_EQ(Get(cfg::DeploymentFile).Path, "untouched") << c.location;
      continue;
    }
    ASSERT_FALSE(r.Err) << c.location << ": " << r.Err->Text();
    EXPECT_EQ(r.Outcome, "dir:/storage/lifecycle/zelc" + c.outcomeEnd) << c.location;
    // Credentials of the location are kept encrypted, not in the URL.
    cfg::Repository repo = Get(cfg::DeploymentRepository);
    EXPECT_EQ(repo.URL, "https://depot.example/rel") << c.location;
    EXPECT_EQ(repo.Username, c.iso || std::string(c.location).find('@') == std::string::npos ? "" : "user");
    EXPECT_EQ(repo.Password.Value(), repo.Username.empty() ? "" : secret) << c.location;
    EXPECT_EQ(e->Env()->Get("deployment.Repository")->find(secret), std::string::npos) << c.location;
    EXPECT_EQ(Get(cfg::DeploymentFile).Path == "untouched", c.iso) << c.location;
    EXPECT_EQ(Get(cfg::DeploymentIsoFile).Path == "untouched", !c.iso) << c.location;
    EXPECT_EQ(Get(cfg::DeploymentIsoWrappingOva), c.iso ? "yes" : "no") << c.location;
    EXPECT_EQ(Get(cfg::DeploymentIsoMountDir), c.iso ? "/storage/lifecycle/zelc/iso-mount" : "") << c.location;
    cfg::File f = Get(c.iso ? cfg::DeploymentIsoFile : cfg::DeploymentFile);
    EXPECT_EQ(f.ChecksumAlgorithm, "sha256") << c.location;
    EXPECT_GT(f.DownloadTimeout, 0) << c.location;
  }
}

TEST_F(DeploymentStepsTest, OvaInsideTheIsoImageMustBeTheOnlyOne) {
  const std::string mount = Real("/storage/lifecycle/zelc/iso-mount");
  Set(cfg::DeploymentIsoMountDir, mount);
  Put("/storage/lifecycle/zelc/iso-mount/krsa/target-9.0.0.ova", "ova");
  auto one = Run(a.SetOvaFromIso(cfg::DeploymentIsoMountDir));
  ASSERT_FALSE(one.Err) << one.Err->Text();
  cfg::File f = Get(cfg::DeploymentFile);
  EXPECT_EQ(f.LocalPath, mount + "/krsa/target-9.0.0.ova");
  EXPECT_EQ(f.PackageName, f.LocalPath);
  EXPECT_TRUE(f.SkipLocalCopy);  // nothing to download
  EXPECT_EQ(Get(cfg::DeploymentFileLocalPath), f.LocalPath);

  Put("/storage/lifecycle/zelc/iso-mount/krsa/other.ova", "ova");
  auto two = Run(a.SetOvaFromIso(cfg::DeploymentIsoMountDir));
  EXPECT_THAT(testing::IDs(two.Err), ElementsAre(std::string(kDp) + "unable_to_use_ova_in_iso",
                                                 std::string(kDp) + "unable_to_use_ova_in_iso.resolution"));
  EXPECT_EQ(Get(cfg::DeploymentFile), f);
}

TEST_F(DeploymentStepsTest, VersionsDifferAsACountedFindingNotAFailure) {
  a.ops.getOvaVersion = [](const Context&, const std::string& path) -> Result<util::appliance::Version> {
    if (path.empty()) return Fail("no OVA");
    util::appliance::Version v;
    v.Version = path == "/o/none.ova" ? "" : "9.0.0";
    return v;
  };
  auto versions = std::make_shared<status::Notifications>(cfg::DeploymentValidateOvaVersion, ucp);
  auto step = a.GetOvaVersion(cfg::DeploymentFileVersion, cfg::DeploymentFileLocalPath);
  EXPECT_EQ(step->Name, "deployment.GetOvaVersion(deployment.File.Version,deployment.File+LocalPath)");
  auto missing = Run(step);  // no OVA path stored yet
  EXPECT_THAT(testing::IDs(missing.Err),
              ElementsAre("com.tarvik.korvane.zelc.failed_to_retrieve_ova_version.error",
                          std::string(kDp) + "ova_signature_mismatch_resolution"));
  EXPECT_FALSE(Has(cfg::DeploymentFileVersion.String()));

  cfg::File ova;
  ova.LocalPath = "/o/none.ova";
  Set(cfg::DeploymentFile, ova);
  auto empty = Run(step);
  ASSERT_FALSE(empty.Err);
  EXPECT_TRUE(empty.Outcome.starts_with(", Build 0, Change 0, Date ")) << empty.Outcome;

  ova.LocalPath = "/o/t.ova";
  Set(cfg::DeploymentFile, ova);
  ASSERT_FALSE(Run(step).Err);
  util::appliance::Version repo;
  repo.Version = "9.0.1";
  Set(cfg::UpgRepoRepositoryVersion, repo);
  auto differ = Run(a.ValidateOvaVersion(versions, cfg::DeploymentFileVersion, cfg::UpgRepoRepositoryVersion));
  ASSERT_FALSE(differ.Err);
  EXPECT_EQ(differ.Outcome, "errors:1");
  auto held = Get(cfg::DeploymentValidateOvaVersion);
  ASSERT_EQ(Count(held.Errors), 1u);
  EXPECT_EQ((*held.Errors)[0].Message.Id, "com.tarvik.korvane.zelc.different_ova_update_repo_versions.error");

  repo.Version = "9.0.0";
  Set(cfg::UpgRepoRepositoryVersion, repo);
  EXPECT_EQ(Run(a.ValidateOvaVersion(versions, cfg::DeploymentFileVersion, cfg::UpgRepoRepositoryVersion)).Outcome, "");
}

TEST_F(DeploymentStepsTest, OvaSpecKeepsALocalCopyOnlyWithItsChecksum) {
  struct Case {
    std::string local, sum, wantLocal, wantSum;
  } cases[] = {
      {"/storage/ova/t.ova", "ab12", "/storage/ova/t.ova", "ab12"},
      {"/storage/ova/t.ova", "", "", ""},
      {"", "ab12", "", ""},
  };
  for (const auto& c : cases) {
    SetParams([](dm::UpgradeParameters& p) {
      p.Deployment.Ova.LocalStorage = "stale";
      p.Deployment.Ova.Checksum = "stale";
    });
    cfg::File f;
    f.LocalPath = c.local;
    f.Checksum = c.sum;
    f.ChecksumAlgorithm = "sha512";
    Set(cfg::DeploymentFile, f);
    ASSERT_FALSE(Run(a.UpdateOvaSpec(ucp)).Err);
    const auto& ova = ucp->Get().UpgradeParameters.Deployment.Ova;
    EXPECT_EQ(ova.LocalStorage, c.wantLocal);
    EXPECT_EQ(ova.Checksum, c.wantSum);
    EXPECT_EQ(ova.ChecksumAlgorithm, "sha512");
  }
}

TEST_F(DeploymentStepsTest, DeploySpecIsStoredOnlyWithoutErrors) {
  struct Case {
    const char* name;
    int errors, warnings;
    bool unreachable;
    std::string outcome;
    std::vector<std::string> failure;
  } cases[] = {
      {"one error, two warnings", 1, 2, false, "errors:1, warnings:2", {}},
      {"warnings only", 0, 2, false, "", {}},
      {"container unreachable", 1, 0, true, "",
       {std::string(kDp) + "validation_failure_error", std::string(kDp) + "validation_failure_resolution"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(collector->Clear(ctx));
    Set(cfg::VmDeploy, cfg::RawJSON{"{}"});
    std::string host;
    a.ops.createDeploySpec = [&](const Context&, const vmc::Connection& conn, const dm::UpgradeContext&) {
      host = conn.Host;
      component::deployment::CreateDeploySpecResult r;
      r.Notifications = util::notifications::NewWrapper();
      for (int i = 0; i < c.errors; ++i) r.Notifications.WithError(DpNote("spec.error"));
      for (int i = 0; i < c.warnings; ++i) r.Notifications.WithWarning(DpNote(i ? "spec.warning.b" : "spec.warning.a"));
      r.InventoryLocation = "cluster";
      r.DatastoreType = "VSAN";
      r.Spec.ResourcePool.Value = "resgroup-9";
      if (c.unreachable) r.Err = Fail("no session");
      return r;
    };
    auto step = a.CreateDeploySpec("target", collector, ucp);
    EXPECT_EQ(step->Name, "deployment.CreateDeploySpec(deployment.ValidateDeploySpec)");
    auto r = Run(step);
    EXPECT_EQ(host, "tgt.example") << c.name;
    EXPECT_EQ(r.Outcome, c.outcome) << c.name;
    EXPECT_EQ(testing::IDs(r.Err), c.failure) << c.name;
    // The findings reach the collector also when the step fails.
    auto held = Get(cfg::DeploymentValidateDeploySpec);
    EXPECT_EQ(Count(held.Errors), std::size_t(c.errors)) << c.name;
    EXPECT_EQ(Count(held.Warnings), std::size_t(c.warnings)) << c.name;
    bool stored = c.errors == 0;
    EXPECT_EQ(Get(cfg::VmDeploy).Text != "{}", stored) << c.name;
    if (stored) {
      vmc::Deploy d;
      ASSERT_TRUE(vmc::UnmarshalDeploy(Get(cfg::VmDeploy).Text, &d));
      EXPECT_EQ(d.ResourcePool.Value, "resgroup-9");
      EXPECT_EQ(Get(cfg::DeploymentInventoryLocation), "cluster");
      EXPECT_EQ(Get(cfg::DeploymentInventoryDatastoreType), "VSAN");
    }
  }
}

TEST_F(DeploymentStepsTest, SignatureAndSameNetworkFailures) {
  cfg::File ova;
  ova.LocalPath = "/storage/ova/t.ova";
  Set(cfg::DeploymentFile, ova);
  std::string checked;
  a.ops.verifyOvaSignature = [&](const Context&, const std::string& path) -> Status {
    checked = path;
    return path.empty() ? Ok() : Fail("OVA signing certificate is not trusted: x509: self-signed certificate");
  };
  auto bad = Run(a.VerifyOvaSignature(cfg::DeploymentFileLocalPath));
  EXPECT_EQ(checked, "/storage/ova/t.ova");
  EXPECT_THAT(testing::IDs(bad.Err), ElementsAre(std::string(kDp) + "ova_signature_mismatch_error",
                                                 std::string(kDp) + "ova_signature_mismatch_resolution"));

  auto network = std::make_shared<status::Notifications>(cfg::DeploymentValidateSameNetwork, ucp);
  int prechecks = 0;
  a.ops.validateSameNetwork = [&](const Context&, const dm::ValidationParams&) -> Result<util::notifications::Wrapper> {
    ++prechecks;
    auto w = util::notifications::NewWrapper();
    w.WithError(DpNote("net.differs"));
    return w;
  };
  auto step = a.ValidateSameNetwork(network, ucp);
  EXPECT_EQ(step->Name, "deployment.ValidateSameNetwork(deployment.ValidateSameNetwork)");
  EXPECT_EQ(Run(step).Outcome, "errors:1");
  EXPECT_EQ(prechecks, 1);
  // A simulated failure at "stage" stops the step before the precheck.
  Put("/storage/lifecycle/zelc/current/simulate-failure-at", "deploy STAGE\n");
  auto simulated = Run(step);
  EXPECT_THAT(testing::IDs(simulated.Err), ElementsAre("korvane.deployment.zor.testability.error"));
  EXPECT_EQ(prechecks, 1);
}

}  // namespace
}  // namespace zelc::zor::internal::adapter
