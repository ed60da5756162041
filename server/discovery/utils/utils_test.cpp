/*
 * Runs the retention against real files in a scratch directory, with modification times set by
 * hand so that age does not depend on how fast the test runs. Each check compares what is left on
 * disk with what the limit allows. The last test reads the interoperability switch in its default
 * state.
 */
#include "server/discovery/utils/utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "tests/testutil/testutil.h"

namespace zelc::discovery::utils {
namespace {

namespace fs = std::filesystem;

class Retention : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    dir = root_.path() / "reports";
    fs::create_directories(dir);
    settings.PreCheckPrefix = "precheck_";
    settings.SoftwareInteropPrefix = "interop_";
    settings.CsvExtension = "csv";
    settings.DirPath = dir.string();
  }
  // A file whose modification time is second n.
  void Make(const std::string& name, int n) {
    testutil::WriteFile(dir / name, "x");
    // Set after the write, which would itself stamp the file with the current time.
    struct timespec t[2] = {{1700000000 + n, 0}, {1700000000 + n, 0}};
    ::utimensat(AT_FDCWD, (dir / name).c_str(), t, 0);
  }
  // A set, so that comparisons do not depend on the directory's order.
  std::set<std::string> Left() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  Context ctx = Context::Background();
  fs::path dir;
  config::ReportGeneratorConfig settings;
};

TEST_F(Retention, KeepsOneLessThanTheLimitAndAlwaysTheNewest) {
  // In {5, 4, 4} the count is below the limit and nothing goes; in {-3, 2, 1} the bound of count -
  // 1 leaves one file.
  struct Case {
    long long max;
    int files;
    size_t left;
  } cases[] = {{5, 5, 4}, {5, 4, 4}, {5, 7, 4}, {2, 3, 1}, {1, 3, 1}, {0, 3, 1}, {-3, 2, 1}};
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Times fall as names rise, so deleting by name order alone would remove precheck_10, the
    // newest, and fail the check below.
    for (int i = 0; i < c.files; ++i) Make("precheck_" + std::to_string(10 + i) + ".csv", c.files - i);
    // Not of the kind: another prefix, another extension.
    Make("interop_1.csv", 0);
    Make("precheck_1.txt", 0);
    settings.MaxReports = c.max;
    ASSERT_TRUE(DeleteOldReports(ctx, settings, ReportTypePrecheck)) << c.max;
    auto left = Left();
    // The two extra files are the ones not of the kind.
    EXPECT_EQ(left.size(), c.left + 2) << "max " << c.max << " files " << c.files;
    EXPECT_TRUE(left.count("interop_1.csv") && left.count("precheck_1.txt"));
    // The newest (modification time), written last, is the first name here.
    EXPECT_TRUE(left.count("precheck_10.csv")) << c.max;
  }
}

TEST_F(Retention, TrailingSeparatorAndUnknownKind) {
  for (int i = 0; i < 3; ++i) Make("interop_" + std::to_string(i) + ".csv", i);
  settings.MaxReports = 2;
  settings.DirPath = dir.string() + "/";
  ASSERT_TRUE(DeleteOldReports(ctx, settings, ReportTypeSoftwareInterop));
  EXPECT_EQ(Left(), (std::set<std::string>{"interop_2.csv"}));
  // Kind 7 has no prefix, so the list is empty, 0 is below the limit of 2 and the call succeeds
  // without deleting.
  ASSERT_TRUE(DeleteOldReports(ctx, settings, 7));
  EXPECT_EQ(Left().size(), 1u);
  settings.DirPath = (dir / "missing").string();
  EXPECT_FALSE(DeleteOldReports(ctx, settings, ReportTypePrecheck));
}

TEST_F(Retention, InteropSwitchIsOnByDefault) {
  EXPECT_TRUE(IsZeZInteropSupportedLocally(ctx));
}

}  // namespace
}  // namespace zelc::discovery::utils
