#include "server/component/svcaccount/svcaccount.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "server/util/exec/exec.h"
#include "tests/fakes/fakes.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::svcaccount {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A "python" of the test's own in front of the real one: it records its
// arguments and PYTHONPATH, prints a line and exits with ZELC_TEST_EXIT.
class SvcAccountTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    bin = Real("/bin-standins");
    testutil::WriteFile(bin + "/python",
                        "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$ZELC_TEST_ARGS\"\n"
                        "echo \"PYTHONPATH=${PYTHONPATH-unset}\" >> \"$ZELC_TEST_ARGS\"\n"
                        "echo platform says hello\nexit ${ZELC_TEST_EXIT:-0}\n");
    fs::permissions(bin + "/python", fs::perms::owner_all);
    tools.emplace(std::vector<std::string>{bin});
    ::setenv("ZELC_TEST_ARGS", Real("/args").c_str(), 1);
  }
  void TearDown() override {
    tools.reset();
    for (const char* v : {"ZELC_TEST_ARGS", "ZELC_TEST_EXIT", "TARVIK_PYTHON_PATH"}) ::unsetenv(v);
    RootedTest::TearDown();
  }
  std::string bin;
  std::optional<util::exec::TestStandIns> tools;
  Context ctx;
  fakes::LogCapture log;
};

TEST_F(SvcAccountTest, ClearFilesKeepsFoldersAndBearsAMissingCache) {
  EXPECT_TRUE(ClearFiles(ctx));
  EXPECT_TRUE(log.Has("Service accounts directory does not exist, skipping removal of files"));
  Put("/var/cache/svcaccounts/a", "x");
  Put("/var/cache/svcaccounts/sub/b", "y");
  fs::create_directories(Real("/var/cache/svcaccounts/empty"));
  ASSERT_TRUE(ClearFiles(ctx));
  EXPECT_FALSE(fs::exists(Real("/var/cache/svcaccounts/a")));
  EXPECT_FALSE(fs::exists(Real("/var/cache/svcaccounts/sub/b")));
  EXPECT_TRUE(fs::is_directory(Real("/var/cache/svcaccounts/sub")));
  EXPECT_TRUE(fs::is_directory(Real("/var/cache/svcaccounts/empty")));
}

TEST_F(SvcAccountTest, ClearFilesRemovesLinksNotWhatTheyNameOutside) {
  Put("/outside/dir/keep", "k");
  Put("/outside/file", "f");
  Put("/var/cache/svcaccounts/a", "x");
  fs::create_directory_symlink(Real("/outside/dir"), Real("/var/cache/svcaccounts/dirlink"));
  fs::create_symlink(Real("/outside/file"), Real("/var/cache/svcaccounts/filelink"));
  fs::create_symlink(Real("/nowhere"), Real("/var/cache/svcaccounts/dangling"));
  ASSERT_TRUE(ClearFiles(ctx));
  for (const char* gone : {"a", "dirlink", "filelink", "dangling"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(Real(std::string("/var/cache/svcaccounts/") + gone)))) << gone;
  EXPECT_EQ(testutil::ReadFile(Real("/outside/dir/keep")), "k");
  EXPECT_EQ(testutil::ReadFile(Real("/outside/file")), "f");
}

TEST_F(SvcAccountTest, RecreateRunsTheSetUpWithTheModulePath) {
  ASSERT_TRUE(RecreateIfNeeded(ctx));
  std::string args = testutil::ReadFile(Real("/args"));
  EXPECT_THAT(args, HasSubstr("-c\n"));
  EXPECT_THAT(args, HasSubstr("setup_service_account(\"zelc\")"));
  EXPECT_THAT(args, HasSubstr("PYTHONPATH=\n"));  // unset: an empty entry
  ::setenv("TARVIK_PYTHON_PATH", "/usr/lib/tarvik/site-packages", 1);
  ::setenv("ZELC_TEST_EXIT", "3", 1);
  EXPECT_FALSE(RecreateIfNeeded(ctx));
  EXPECT_THAT(testutil::ReadFile(Real("/args")), HasSubstr("PYTHONPATH=/usr/lib/tarvik/site-packages\n"));
  EXPECT_FALSE(log.Containing("Failed to run the service account pre-start utility").empty());
}

TEST_F(SvcAccountTest, ResetModeLogsTheOutputEitherWay) {
  ASSERT_TRUE(ResetMode(ctx));
  EXPECT_THAT(testutil::ReadFile(Real("/args")), HasSubstr("mirvoMode.resetMode()"));
  ::setenv("ZELC_TEST_EXIT", "1", 1);
  EXPECT_FALSE(ResetMode(ctx));
  EXPECT_EQ(log.Containing("Resetting mirvo got output:\nplatform says hello").size(), 2u);
}

}  // namespace
}  // namespace zelc::component::svcaccount
