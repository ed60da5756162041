#include "server/component/dbupgrade/dbupgrade.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "server/component/dbreplication/internal/internal.h"
#include "server/util/exec/exec.h"
#include "tests/fakes/standins.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::dbupgrade {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

TEST(DbUpgrade, PackageName) {
  EXPECT_EQ(GetPackageName({1300, 0}, {1400, 0}), "Tarvik-Postgres-upgrade-13-14*");
  EXPECT_EQ(GetPackageName({906, 24}, {1300, 1}), "Tarvik-Postgres-upgrade-96-13*");
  EXPECT_EQ(GetPackageName({1400, 2}, {1400, 9}), "");
}

// The engine's scripts and tool are recorders under the test root.
class DbUpgradeFiles : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    tools_.emplace(root_.path().string());
    for (const char* s : {"scripts/pg_start", "scripts/pg_stop", "bin/tvk_dxq_config/tvk_dxq_config.py"}) {
      Put(std::string("/opt/tarvik/zpostgres/current/") + s,
          std::string("echo \"") + s + " $*\" >> \"$ZELC_FAKE_ARGV\"\necho line one\n[ -z \"$FAIL\" ] || exit 3\n");
    }
    // The tool stand-in is a shell script: the test's python is the shell.
    fs::create_directories(Real("/test-bin"));
    fs::create_symlink("/bin/sh", Real("/test-bin/python"));
    shell_.emplace(std::vector<std::string>{Real("/test-bin")});
    fs::create_directories(Real("/storage/db/zpostgres"));
    fs::create_directories(Real("/storage/lifecycle/zelc/current"));
  }
  void TearDown() override {
    ::unsetenv("FAIL");
    shell_.reset();
    tools_.reset();
    RootedTest::TearDown();
  }
  Context ctx_;
  std::optional<fakes::StandIns> tools_;
  std::optional<util::exec::TestStandIns> shell_;
};

TEST_F(DbUpgradeFiles, StartAndStopRunTheScriptOnlyWhenNeeded) {
  ASSERT_TRUE(StopDatabase(ctx_, {1300, 0}));  // no postmaster.pid: already stopped
  ASSERT_TRUE(StartDatabase(ctx_, {}));
  ASSERT_TRUE(StartDatabase(ctx_, {1300, 2}));
  Put("/storage/db/zpostgres/postmaster.pid", "1");
  ASSERT_TRUE(StartDatabase(ctx_, {}));  // already running
  ASSERT_TRUE(StopDatabase(ctx_, {1300, 0}));
  EXPECT_THAT(tools_->Lines(), ElementsAre("scripts/pg_start ", "scripts/pg_start 13", "scripts/pg_stop 13"));
  ::setenv("FAIL", "1", 1);
  auto s = StopDatabase(ctx_, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "dbupgrade: stop failed");
}

TEST_F(DbUpgradeFiles, UpgradeDropsTheStandbyBlockThenRunsTheTool) {
  Put("/storage/db/zpostgres/postgresql.conf",
      "port = 5432\n# ZOR_CONFIGURATION_BEGIN\nprimary_conninfo = 'x'\n# ZOR_CONFIGURATION_END\nwal_level = logical\n");
  ASSERT_TRUE(Upgrade(ctx_));
  EXPECT_EQ(testutil::ReadFile(Real("/storage/db/zpostgres/postgresql.conf")), "port = 5432\nwal_level = logical\n");
  EXPECT_THAT(tools_->Lines(), ElementsAre("bin/tvk_dxq_config/tvk_dxq_config.py --action upgrade_inplace --PQY-mode"));
  ::setenv("FAIL", "1", 1);
  EXPECT_FALSE(Upgrade(ctx_));
}

TEST_F(DbUpgradeFiles, SavedConfigurationKeepsTheFirstCopy) {
  const std::string data = "/storage/db/zpostgres/", saved = "/storage/lifecycle/zelc/current/pg_conf_backup/";
  Put(data + "pg_hba.conf", "own hba\n");
  Put(data + "pg_ident.conf", "own ident\n");
  ::chmod(Real(data + "pg_hba.conf").c_str(), 0640);
  ASSERT_EQ(::chown(Real(data + "pg_hba.conf").c_str(), 65534, 65534), 0);
  ASSERT_TRUE(BackupConfigFiles(ctx_));
  struct stat st;
  ASSERT_EQ(::stat(Real(saved).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The copy brings the source's files; a retry must not save those.
  Put(data + "pg_hba.conf", "source hba\n");
  ASSERT_TRUE(BackupConfigFiles(ctx_));
  EXPECT_EQ(testutil::ReadFile(Real(saved + "pg_hba.conf")), "own hba\n");
  EXPECT_FALSE(fs::exists(Real(saved + "telemetry.conf")));
  ASSERT_TRUE(RestoreConfigFiles(ctx_));
  EXPECT_EQ(testutil::ReadFile(Real(data + "pg_hba.conf")), "own hba\n");
  ASSERT_EQ(::stat(Real(data + "pg_hba.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_FALSE(fs::exists(Real(saved)));
  ASSERT_TRUE(RestoreConfigFiles(ctx_));  // nothing saved: every file missing, success
}

}  // namespace
}  // namespace zelc::component::dbupgrade
