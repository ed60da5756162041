#include "server/component/plomvar/plomvar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/testutil/testutil.h"

namespace zelc::component::plomvar {
namespace {

namespace fs = std::filesystem;

class PlomvarTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    fs::create_directories(Real("/storage/lifecycle/zelc/current"));
  }
  nlohmann::json State() { return nlohmann::json::parse(testutil::ReadFile(Real(kStateFile))); }
  Context ctx;
};

TEST_F(PlomvarTest, InProgressThenCompletedKeepsTheServicesOwnKeys) {
  Put(kStateFile, R"({"version":"9.0.1","build":12,"state":"UP_TO_DATE"})");
  ASSERT_TRUE(SetUpgradeInProgress(ctx));
  auto s = State();
  EXPECT_EQ(s["state"], "INSTALL_IN_PROGRESS");
  EXPECT_EQ(s["operation_id"], kInstallOperationFile);
  EXPECT_EQ(s["build"], 12);
  EXPECT_EQ(s["version"], "9.0.1");
  auto rec = nlohmann::json::parse(testutil::ReadFile(Real(kInstallOperationFile)));
  EXPECT_EQ(rec["status"], "RUNNING");
  EXPECT_EQ(rec["progress"]["completed"], 50);
  struct stat st {};
  ASSERT_EQ(::stat(Real(kInstallOperationFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(SetUpgradeCompleted(ctx));
  s = State();
  EXPECT_EQ(s["state"], "UP_TO_DATE");
  EXPECT_FALSE(s.contains("operation_id"));
  EXPECT_EQ(s["build"], 12);
  EXPECT_FALSE(fs::exists(Real(kInstallOperationFile)));
  EXPECT_TRUE(SetUpgradeCompleted(ctx));  // the record already gone
}

TEST_F(PlomvarTest, AStateFileThatIsNoObjectIsLeftAlone) {
  EXPECT_FALSE(SetUpgradeInProgress(ctx));  // missing
  for (const char* bad : {"[1]", "{broken", "\"text\""}) {
    Put(kStateFile, bad);
    EXPECT_FALSE(SetUpgradeCompleted(ctx)) << bad;
    EXPECT_EQ(testutil::ReadFile(Real(kStateFile)), bad);
  }
}

}  // namespace
}  // namespace zelc::component::plomvar
