#include "server/component/operator/operator.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "server/util/file/file.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::operatorversion {
namespace {

namespace fs = std::filesystem;

class OperatorTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    fs::create_directories(Real(std::string(kOperatorDir) + "/baseline"));
    fs::create_directories(Real(std::string(kOperatorDir) + "/9.0.1"));
  }
  void Link(const std::string& target) {
    const std::string link = Real(std::string(kOperatorDir) + "/current");
    fs::remove(link);
    fs::create_symlink(target, link);
  }
  Context ctx;
};

TEST_F(OperatorTest, BaselineOnlyByItsFullPath) {
  EXPECT_FALSE(IsOperatorAtBaseline(ctx));  // no link
  struct Case {
    std::string target;
    bool want;
  };
  const Case cases[] = {
      {util::file::Name(kOperatorDir, "baseline"), true},
      {"baseline", false},  // relative: not compared resolved
      {util::file::Name(kOperatorDir, "9.0.1"), false},
      {util::file::Name(kOperatorDir, "baseline") + "/", false},
  };
  for (const auto& c : cases) {
    Link(c.target);
    auto at = IsOperatorAtBaseline(ctx);
    ASSERT_TRUE(at) << c.target;
    EXPECT_EQ(*at, c.want) << c.target;
    auto empty = IsOperatorAtVersion(ctx, "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, c.want) << c.target;
  }
}

TEST_F(OperatorTest, VersionWithTheBuildNumber) {
  Put(std::string(kOperatorDir) + "/current/zelc_version_info.yaml",
      "VERSION: 9.0.0.0\nBUILDNUMBER: 12345\nCHANGESET: abc\n");
  struct Case {
    const char* version;
    bool ok, want;
  };
  const Case cases[] = {
      {"9.0.0.0.12345", true, true}, {"9.0.0.0", true, true},         {"9.0.0.0.12346", true, false},
      {"9.0.0.1", true, false},      {"9.0.0.0.1.2", false, false},   {"nine", false, false},
  };
  for (const auto& c : cases) {
    auto at = IsOperatorAtVersion(ctx, c.version);
    ASSERT_EQ(static_cast<bool>(at), c.ok) << c.version;
    if (c.ok) { EXPECT_EQ(*at, c.want) << c.version; }
  }
  Put(std::string(kOperatorDir) + "/current/zelc_version_info.yaml", "VERSION: 9.0.0.0\nBUILDNUMBER: x\n");
  EXPECT_FALSE(IsOperatorAtVersion(ctx, "9.0.0.0"));
}

}  // namespace
}  // namespace zelc::component::operatorversion
