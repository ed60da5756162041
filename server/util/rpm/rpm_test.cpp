/*
 * Exercises the package functions against the real rpm program, with two tiny packages built once
 * for the whole suite and a private database. The fixture tests are skipped where the packages
 * could not be built, while the parsing test needs no rpm and runs regardless. Both the returned
 * records and the log lines are checked.
 */
#include "server/util/rpm/rpm.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "tests/fakes/fakes.h"
#include "tests/testutil/testutil.h"

namespace zelc::util::rpm {
namespace {

// Builds tiny packages and points rpm's database into a temporary folder
// (through HOME's .rpmmacros), so nothing touches the machine's own.
class RpmTest : public ::testing::Test {
 protected:
  // Each early return leaves built_ false, which makes SetUp skip the tests. The environment has
  // to be in place before rpmbuild runs, since rpmbuild reads .rpmmacros from HOME.
  static void SetUpTestSuite() {
    if (std::system("command -v rpmbuild >/dev/null 2>&1") != 0) return;
    dir_ = new testutil::TempDir();
    const char* home = std::getenv("HOME");
    // A copy is kept because setenv may invalidate the pointer that getenv returned.
    oldHome_ = new std::string(home ? home : "");
    ::setenv("HOME", dir_->path().c_str(), 1);
    std::filesystem::create_directories(*dir_ / "tmp");
    // A build host of its own: else rpmbuild looks up the machine's name,
    // a query to its name server.
    testutil::WriteFile(*dir_ / ".rpmmacros", "%_dbpath " + (*dir_ / "db") + "\n%_topdir " + (*dir_ / "top") +
                                                  "\n%_tmppath " + (*dir_ / "tmp") + "\n%_buildhost zelc-test\n");
    // Two versions of one name, 1.2-3 and 1.3-1, let a test offer a different version of a package
    // that is already installed.
    for (auto [ver, rel] : {std::pair{"1.2", "3"}, std::pair{"1.3", "1"}}) {
      std::string spec = *dir_ / ("zelctiny-" + std::string(ver) + ".spec");
      // The description holds a line shaped like a field, "Name: not a field". A parser that read
      // past the description would return that as the name and fail the comparisons with v12.
      testutil::WriteFile(spec, std::string("Name: zelctiny\nVersion: ") + ver + "\nRelease: " + rel +
                                    "\nSummary: tiny test package\nLicense: none\nBuildArch: noarch\n"
                                    "AutoReqProv: no\n%description\nA test package: it has a colon.\n"
                                    "Name: not a field\n%files\n");
      if (std::system(("rpmbuild -bb --quiet " + spec + " >/dev/null 2>&1").c_str()) != 0) return;
    }
    built_ = true;
  }
  // Also runs after an early return from the setup, when the pointers may still be null; deleting
  // null does nothing.
  static void TearDownTestSuite() {
    if (oldHome_) ::setenv("HOME", oldHome_->c_str(), 1);
    delete oldHome_;
    delete dir_;
    oldHome_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!built_) GTEST_SKIP() << "rpmbuild not available";
  }
  // Takes version and release joined, so "1.2-3" gives zelctiny-1.2-3.noarch.rpm below the build
  // folder.
  static std::string Pkg(const std::string& vr) { return *dir_ / ("top/RPMS/noarch/zelctiny-" + vr + ".noarch.rpm"); }

  // Static because the packages and database are shared by the suite; log_ below is a plain
  // member, so each test starts with a fresh capture.
  static inline testutil::TempDir* dir_ = nullptr;
  static inline std::string* oldHome_ = nullptr;
  static inline bool built_ = false;
  fakes::LogCapture log_;
};

// The steps build on each other: absent, read from file, installed, second version refused,
// removed, removed again. The package is gone from the shared database at the end.
TEST_F(RpmTest, QueryInstallRemove) {
  Context ctx = Context::Background();
  const RPM v12{"zelctiny", "1.2", "3", "noarch"};

  // Absence is a success with an empty record, so the result itself must be true.
  auto none = GetByName(ctx, "zelctiny");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(*none, RPM{});
  EXPECT_TRUE(log_.Has("RPM(info): byName [zelctiny] not installed"));

  auto file = GetByPath(ctx, Pkg("1.2-3"));
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(*file, v12);
  EXPECT_TRUE(log_.Has("RPM(info): byPath {Name:zelctiny Version:1.2 Release:3 Arch:noarch}"));

  auto inst = Install(ctx, Pkg("1.2-3"));
  ASSERT_TRUE(inst) << inst.error().Text();
  EXPECT_EQ(*inst, v12);
  EXPECT_TRUE(log_.Has("RPM(install): " + Pkg("1.2-3") + " installed as {Name:zelctiny Version:1.2 Release:3 Arch:noarch}"));
  EXPECT_EQ(*GetByName(ctx, "zelctiny"), v12);

  // Another version of an installed name installs nothing.
  log_.Clear();
  auto again = Install(ctx, Pkg("1.3-1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, v12);
  EXPECT_TRUE(log_.Has("RPM(install): " + Pkg("1.3-1") +
                       " already installed as {Name:zelctiny Version:1.2 Release:3 Arch:noarch}"));
  // The log was cleared after the first install, so its entries cannot hide or cause a failure
  // here.
  EXPECT_TRUE(log_.Containing("-iv").empty());

  // Removal goes by name, whatever version the record names.
  auto gone = Uninstall(ctx, RPM{"zelctiny", "9.9", "9", "noarch"});
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_EQ(*gone, v12);
  EXPECT_EQ(*GetByName(ctx, "zelctiny"), RPM{});
  auto twice = Uninstall(ctx, v12);
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, RPM{});
  EXPECT_TRUE(log_.Has("RPM(uninstall): {Name:zelctiny Version:1.2 Release:3 Arch:noarch} not installed"));
}

// The file query fails first, so Install returns before looking up a name or running the install
// command.
TEST_F(RpmTest, BrokenPackageFile) {
  testutil::WriteFile(*dir_ / "junk.rpm", "not an rpm");
  auto r = Install(Context::Background(), *dir_ / "junk.rpm");
  ASSERT_FALSE(r);
  EXPECT_TRUE(log_.Has("RPM(install): " + (*dir_ / "junk.rpm") + " failed"));
  EXPECT_FALSE(log_.Containing("RPM(info): byPath [" + (*dir_ / "junk.rpm") + "] failed: exit status").empty());
}

TEST(RpmInfo, ParsingStopsAtDescription) {
  fakes::LogCapture log;
  // The second Name replaces the first, the blank line is ignored, and Release keeps its inner
  // colon. Name c and Version 2 come after the description and must not show up.
  auto r = ParseInfo(Context::Background(),
                     "Name        : a\nVersion     : 1\nName: b\n\ngarbage line\nRelease: 7 : x\n"
                     "Architecture: x86_64\nDescription :\nName: c\nVersion: 2\n");
  EXPECT_EQ(r, (RPM{"b", "1", "7 : x", "x86_64"}));
  EXPECT_TRUE(log.Has(pkg::logger::Level::Warning, "Parse RPM info: invalid format: 'garbage line'"));
  EXPECT_EQ(ParseInfo(Context::Background(), "Name: only"), (RPM{"only", "", "", ""}));

  nlohmann::json j = RPM{"n", "v", "r", "a"};
  // The keys come out sorted because nlohmann::json keeps objects in an ordered map, not in the
  // order to_json lists them.
  EXPECT_EQ(j.dump(), R"({"arch":"a","name":"n","release":"r","version":"v"})");
  EXPECT_EQ(j.get<RPM>(), (RPM{"n", "v", "r", "a"}));
}

}  // namespace
}  // namespace zelc::util::rpm
