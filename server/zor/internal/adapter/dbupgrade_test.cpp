// Database engine upgrade steps: the package decision from both releases,
// the package path's pattern matched to one file before the package
// utility sees it, and removal of a package that is already gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/zor/internal/adapter/adapter_testing.h"

namespace zelc::zor::internal::adapter {
namespace {

using ::testing::ElementsAre;
using testing::IDs;

class DbUpgradeSteps : public testing::StepTest {
 protected:
  void Release(const std::string& peer, int major) {
    Set(cfg::DbUpgradeVersion.For(peer), cfg::RawJSON{"{\"Major\":" + std::to_string(major) + ",\"Patch\":2}"});
  }
  dbupgradeImpl u;
};

TEST_F(DbUpgradeSteps, PackageFromBothReleases) {
  struct Case {
    int source, target;
    std::string outcome;
  };
  for (const auto& c : std::vector<Case>{{1300, 1500, "Tarvik-Postgres-upgrade-13-15*"},
                                         {906, 1500, "Tarvik-Postgres-upgrade-96-15*"}}) {
    Release("source", c.source);
    Release("target", c.target);
    auto s = u.GetPackageName("source", "target");
    EXPECT_EQ(s->Name, "dbUpgrade.GetPackageName(source,target)");
    auto r = Run(s);
    ASSERT_FALSE(r.Err);
    EXPECT_EQ(r.Outcome, c.outcome);
    EXPECT_EQ(Get(cfg::DbUpgradePackagePath), "/tmp/mount/" + c.outcome);
  }
  Set(cfg::DbUpgradePackagePath, std::string());
  Release("source", 1500);
  auto r = Run(u.GetPackageName("source", "target"));
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Outcome, "");
  EXPECT_EQ(Get(cfg::DbUpgradePackagePath), "");
}

TEST_F(DbUpgradeSteps, PatternReachesThePackageUtilityAsOneFile) {
  std::vector<std::string> given;
  u.install = [&](const Context&, const std::string& path) -> Result<util::rpm::RPM> {
    given.push_back(path);
    return util::rpm::RPM{"Tarvik-Postgres-upgrade-13-15", "1.0", "1", "x86_64"};
  };
  Set(cfg::DbUpgradePackagePath, std::string("/tmp/mount/Tarvik-Postgres-upgrade-13-15*"));
  auto install = u.InstallUpgradeBinary(cfg::DbUpgradePackagePath, cfg::DbUpgradePackageRPM);
  // None there yet, then one, then two.
  auto r = Run(install);
  EXPECT_THAT(IDs(r.Err), ElementsAre("korvane.deployment.migration_upgrade.database.upgrade_binaries_installation",
                                      "korvane.deployment.migration_upgrade.database.upgrade_binaries_installation.resolution"));
  EXPECT_THAT(testing::Args(r.Err, 1), ElementsAre("/tmp/mount/Tarvik-Postgres-upgrade-13-15*"));
  Put("/tmp/mount/Tarvik-Postgres-upgrade-13-15-1.0-1.x86_64.rpm", "rpm");
  Put("/tmp/mount/other.rpm", "rpm");
  r = Run(install);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Outcome, "{Name:Tarvik-Postgres-upgrade-13-15 Version:1.0 Release:1 Arch:x86_64}");
  EXPECT_THAT(given, ElementsAre("/tmp/mount/Tarvik-Postgres-upgrade-13-15-1.0-1.x86_64.rpm"));
  EXPECT_EQ(Get(cfg::DbUpgradePackageRPM).Name, "Tarvik-Postgres-upgrade-13-15");
  EXPECT_EQ(Get(cfg::DbUpgradePackagePath), "/tmp/mount/Tarvik-Postgres-upgrade-13-15*");
  Put("/tmp/mount/Tarvik-Postgres-upgrade-13-15-2.0-1.x86_64.rpm", "rpm");
  EXPECT_TRUE(Run(install).Err);
  EXPECT_EQ(given.size(), 1u);
}

TEST_F(DbUpgradeSteps, RemovingTwiceSaysNotInstalled) {
  Set(cfg::DbUpgradePackageRPM, util::rpm::RPM{"Tarvik-Postgres-upgrade-13-15", "1.0", "1", "x86_64"});
  bool installed = true;
  u.uninstall = [&](const Context&, const util::rpm::RPM& p) -> Result<util::rpm::RPM> {
    if (!installed) return util::rpm::RPM{};
    installed = false;
    return p;
  };
  auto rm = u.RemoveUpgradeBinary(cfg::DbUpgradePackageRPM);
  EXPECT_EQ(Run(rm).Outcome, "{Name:Tarvik-Postgres-upgrade-13-15 Version:1.0 Release:1 Arch:x86_64}");
  EXPECT_EQ(Run(rm).Outcome, "not installed: {Name:Tarvik-Postgres-upgrade-13-15 Version:1.0 Release:1 Arch:x86_64}");
  EXPECT_EQ(u.StopDatabase("")->Name, "dbUpgrade.StopDatabase()");
}

}  // namespace
}  // namespace zelc::zor::internal::adapter
