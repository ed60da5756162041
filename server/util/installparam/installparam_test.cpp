#include "server/util/installparam/installparam.h"

#include <gtest/gtest.h>

#include "tests/fakes/fakes.h"
#include "tests/testutil/testutil.h"

namespace zelc::util::installparam {
namespace {

TEST(InstallParam, ValuesUnsetAndFailures) {
  fakes::FakePath path;
  fakes::LogCapture log;
  testutil::TempDir dir;
  testutil::WriteFile(dir / "params", "deployment.node.type=embedded\nsso.domain-name= tarvik.local \n");
  ::setenv("ZELC_FAKE_INSTALL_PARAMS", (dir / "params").c_str(), 1);

  EXPECT_EQ(*Get(Context::Background(), "deployment.node.type"), "embedded");
  EXPECT_EQ(*Get(Context::Background(), "sso.domain-name"), "tarvik.local");
  auto unset = Get(Context::Background(), "absent.param");
  ASSERT_TRUE(unset);
  EXPECT_EQ(*unset, "");
  EXPECT_TRUE(log.Containing("Failed to get install-parameter").empty());

  log.Clear();
  EXPECT_EQ(*Get(Context::Background(), ""), "");
  EXPECT_TRUE(log.Containing("Run command").empty());

  ::setenv("ZELC_FAKE_INSTALL_PARAMS", (dir / "missing").c_str(), 1);
  auto broken = Get(Context::Background(), "deployment.node.type");
  ::unsetenv("ZELC_FAKE_INSTALL_PARAMS");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "exit status 3");
  EXPECT_TRUE(log.Has(pkg::logger::Level::Error, "Failed to get install-parameter deployment.node.type"));
}

}  // namespace
}  // namespace zelc::util::installparam
