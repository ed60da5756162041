#include "server/discovery/updateprovider/internal/rpm/rpm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "server/util/exec/exec.h"
#include "tests/testutil/testutil.h"

namespace zelc::discovery::updateprovider::rpm {
namespace {

namespace fs = std::filesystem;

class RebootList : public testutil::RootedTest {
 protected:
  void Write(const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    Put(std::string(kRebootListFile), text);
    fs::permissions(Real(std::string(kRebootListFile)), perms);
  }
  Context ctx_ = Context::Background();
};

TEST_F(RebootList, EntriesInOrderAndRefusals) {
  Write(R"([{"rpm_name":"b","command":["/bin/echo","b 1.0"]},{"rpm_name":"a","command":["/bin/true"]}])");
  auto l = GetRebootRPMs(ctx_);
  ASSERT_TRUE(l) << l.error().Text();
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0].RPMName, "b");
  EXPECT_EQ((*l)[0].Command, (std::vector<std::string>{"/bin/echo", "b 1.0"}));
  EXPECT_EQ((*l)[1].RPMName, "a");

  // Its commands run as written: a list others may change is refused.
  for (auto p : {fs::perms::group_write, fs::perms::others_write}) {
    Write(R"([])", fs::perms::owner_read | fs::perms::owner_write | p);
    auto refused = GetRebootRPMs(ctx_);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Text().find("refused"), std::string::npos) << refused.error().Text();
  }
  for (const char* bad : {R"({"rpm_name":"a"})", R"([{"command":"/bin/true"}])", "[1]", "not json"}) {
    SCOPED_TRACE(bad);
    Write(bad);
    EXPECT_FALSE(GetRebootRPMs(ctx_));
  }
  fs::remove(Real(std::string(kRebootListFile)));
  EXPECT_FALSE(GetRebootRPMs(ctx_));
}

TEST(RebootVersion, LastFieldOfTheFirstLine) {
  EXPECT_EQ(ParseVersionFromRPMCommandOutput("pkg version 1.2.3 \nother 9\n"), "");  // ends in a space
  EXPECT_EQ(ParseVersionFromRPMCommandOutput("pkg version 1.2.3\t\nother 9\n"), "1.2.3");
  EXPECT_EQ(ParseVersionFromRPMCommandOutput("1.2.3"), "1.2.3");
  EXPECT_EQ(ParseVersionFromRPMCommandOutput(""), "");
}

TEST(RebootVersion, TargetAgainstTheCommandsAnswer) {
  Context ctx = Context::Background();
  struct Case {
    std::string out, target;
    bool want;
  } cases[] = {
      {"kernel 5.10.1", "5.10.1", false},
      {"kernel 5.10.1", "5.10.2", true},
      {"kernel 5.10.10", "5.10.9", true},  // no version ordering: different is different
      {"5.10.1\nkernel 9.9", "5.10.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out + " / " + c.target);
    auto r = RequiresRebootOnUpdate(ctx, c.target, "kernel", {"/usr/bin/printf", "%s", c.out});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_FALSE(RequiresRebootOnUpdate(ctx, "1", "kernel", {}));
  EXPECT_FALSE(RequiresRebootOnUpdate(ctx, "1", "kernel", {"/nonexistent/version-tool"}));
  EXPECT_FALSE(RequiresRebootOnUpdate(ctx, "1", "kernel", {"/bin/false"}));
}

TEST(RebootVersion, AHungCommandEndsWithTheRequest) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto r = RequiresRebootOnUpdate(ctx, "1", "kernel", {"/bin/sleep", "600"});
  EXPECT_FALSE(r);
}

// With no target version: whether the installed package, as the real rpm
// reports it from a test database, agrees with the command's version.
class InstalledPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system("command -v rpmbuild >/dev/null 2>&1") != 0) return;
    dir_ = new testutil::TempDir();
    const std::string d = dir_->path().string();
    const std::string macros = "%_dbpath " + d + "/db\n%_topdir " + d + "/top\n%_tmppath " + d + "/tmp\n%_buildhost zelc-test\n";
    testutil::WriteFile(*dir_ / "home/.rpmmacros", macros);
    fs::create_directories(*dir_ / "tmp");
    testutil::WriteFile(*dir_ / "zelcboot.spec", "Name: zelcboot\nVersion: 4.2\nRelease: 7\nSummary: test\nLicense: none\n"
                                                 "BuildArch: noarch\nAutoReqProv: no\n%description\ntest\n%files\n");
    const std::string env = "HOME=" + d + "/home ";
    if (std::system((env + "rpmbuild -bb --quiet " + d + "/zelcboot.spec >/dev/null 2>&1 && " + env +
                     "rpm -i --nodeps " + d + "/top/RPMS/noarch/zelcboot-4.2-7.noarch.rpm >/dev/null 2>&1")
                        .c_str()) != 0)
      return;
    // The service finds "/usr/bin/rpm" as this stand-in, on the test database.
    testutil::WriteFile(*dir_ / "bin/rpm", "#!/bin/sh\nexec /usr/bin/rpm --dbpath '" + d + "/db' \"$@\"\n");
    fs::permissions(*dir_ / "bin/rpm", fs::perms::owner_all);
    tools_ = new util::exec::TestStandIns({d + "/bin"});
    built_ = true;
  }
  static void TearDownTestSuite() {
    delete tools_;
    tools_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!built_) GTEST_SKIP() << "rpmbuild not available";
  }
  static inline testutil::TempDir* dir_ = nullptr;
  static inline util::exec::TestStandIns* tools_ = nullptr;
  static inline bool built_ = false;
};

TEST_F(InstalledPackage, RebootWhenTheQueryDisagrees) {
  Context ctx = Context::Background();
  struct Case {
    std::string name, out;
    bool want;
  } cases[] = {
      {"zelcboot", "zelcboot 4.2-7", false},
      {"zelcboot", "zelcboot 4.3", true},
      {"zelcmissing", "zelcmissing 4.2", true},  // not installed: nothing lists it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.out);
    auto r = RequiresRebootOnUpdate(ctx, "", c.name, {"/usr/bin/printf", "%s", c.out});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.want);
  }
}

}  // namespace
}  // namespace zelc::discovery::updateprovider::rpm
