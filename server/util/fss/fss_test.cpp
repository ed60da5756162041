/*
 * Drives fss::Enabled through a fake feature-state module and an override file under a test root,
 * and uses the captured log to tell which source answered. A lookup that reaches Python leaves a
 * "Run command [" line, so the tests clear the log and then count those lines. The tests cover the
 * order of the sources, the override file with its malformed forms, and failed runs with refused
 * names.
 */
#include "server/util/fss/fss.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/fakes/fakes.h"
#include "tests/testutil/testutil.h"

namespace zelc::util::fss {
namespace {

class FssTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    ::setenv("TARVIK_PYTHON_PATH", fakes::PythonDir().c_str(), 1);
    ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);  // nothing written into the source tree
    // The values exercise the output parser: LOUD_SWITCH needs trimming and lower-casing, ONE
    // prints 1, and NONE_SWITCH prints None, which is no boolean. ZEZ_INTEROP_V2 is false here so
    // that a true answer proves the built-in table was asked first.
    testutil::WriteFile(dir_ / "state.json",
                        R"({"ON_SWITCH": true, "OFF_SWITCH": false, "ZEZ_INTEROP_V2": false,
                            "NONE_SWITCH": null, "LOUD_SWITCH": "  TRUE  ", "ONE": 1})");
    ::setenv("ZELC_FAKE_FEATURE_STATE", (dir_ / "state.json").c_str(), 1);
  }
  // The variables are process-wide, so one left set would leak into the next test.
  void TearDown() override {
    ::unsetenv("ZELC_FAKE_FEATURE_STATE");
    ::unsetenv("ZELC_FAKE_FEATURE_STATE_FAIL");
    ::unsetenv("TARVIK_PYTHON_PATH");
    RootedTest::TearDown();
  }
  // Counts since the last log_.Clear().
  size_t ModuleRuns() const { return log_.Containing("Run command [").size(); }
  fakes::FakePath path_;
  fakes::LogCapture log_;
  testutil::TempDir dir_;
};

TEST_F(FssTest, SourcesInOrder) {
  struct Case {
    std::string name;
    std::optional<bool> want;  // nullopt: an error
    size_t runs;
  } cases[] = {
      {"ZEZ_INTEROP_V2", true, 0},  {"RDU_KRHA_MANUAL", true, 0}, {"ON_SWITCH", true, 1},
      {"OFF_SWITCH", false, 1},     {"UNKNOWN_SWITCH", false, 1}, {"LOUD_SWITCH", true, 1},
      {"ONE", true, 1},             {"NONE_SWITCH", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    log_.Clear();
    auto r = Enabled(Context::Background(), c.name);
    if (c.want) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(*r, *c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // None is lower-cased before parsing, hence "none" in the text.
      EXPECT_EQ(r.error().Text(), "strconv.ParseBool: parsing \"none\": invalid syntax");
      EXPECT_FALSE(log_.Containing("fss(" + c.name + ") failed: parse output: err: ").empty());
    }
    EXPECT_EQ(ModuleRuns(), c.runs) << c.name;
  }
  // A successful module run is logged at debug level.
  log_.Clear();
  ASSERT_TRUE(Enabled(Context::Background(), "ON_SWITCH"));
  auto runs = log_.Containing("Run command [");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].level, pkg::logger::Level::Debug);
  EXPECT_NE(runs[0].msg.find(" -c import featureState as f; f.init(False); n=\"getON_SWITCH\"; print(hasattr(f, n) "
                             "and getattr(f, n)(), end = '')]"),
            std::string::npos)
      << runs[0].msg;
}

TEST_F(FssTest, OverrideFile) {
  // ON_SWITCH contradicts the module's true, so the answer shows which source was used.
  Put(std::string(kOverrideFile), R"({"ON_SWITCH": false, "ZEZ_INTEROP_V2": false, "EXTRA": true})");
  log_.Clear();
  EXPECT_FALSE(*Enabled(Context::Background(), "ON_SWITCH"));
  EXPECT_TRUE(*Enabled(Context::Background(), "EXTRA"));
  EXPECT_TRUE(*Enabled(Context::Background(), "ZEZ_INTEROP_V2"));  // built-in wins
  EXPECT_EQ(ModuleRuns(), 0u);
  EXPECT_FALSE(*Enabled(Context::Background(), "OFF_SWITCH"));  // not in the file: asks the module
  EXPECT_EQ(ModuleRuns(), 1u);

  // Broken syntax, a value of the wrong type and a top-level array each stop the lookup before
  // Python runs.
  for (std::string bad : {"{not json", R"({"ON_SWITCH": "yes"})", "[true]"}) {
    Put(std::string(kOverrideFile), bad);
    log_.Clear();
    auto r = Enabled(Context::Background(), "ON_SWITCH");
    EXPECT_FALSE(r) << bad;
    EXPECT_EQ(ModuleRuns(), 0u);
    EXPECT_FALSE(log_.Containing("fss(ON_SWITCH) file failed: err: ").empty());
    // A built-in name is answered before the broken file is read.
    EXPECT_TRUE(*Enabled(Context::Background(), "RDU_KRHA_MANUAL"));
  }
}

TEST_F(FssTest, FailuresAndNames) {
  ::setenv("ZELC_FAKE_FEATURE_STATE_FAIL", "1", 1);
  auto r = Enabled(Context::Background(), "ON_SWITCH");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "exit status 1");
  auto lines = log_.Containing("fss(ON_SWITCH) failed: err: exit status 1, out: ");
  ASSERT_EQ(lines.size(), 1u);
  // The module's own message goes to the log, not into the returned error.
  EXPECT_NE(lines[0].msg.find("feature state service unavailable"), std::string::npos);
  ::unsetenv("ZELC_FAKE_FEATURE_STATE_FAIL");

  log_.Clear();
  for (std::string bad : {"X\"; import os; os.system(\"id\"); n=\"", "A-B", "", "A B", "ÄB"}) {
    auto b = Enabled(Context::Background(), bad);
    ASSERT_FALSE(b) << bad;
    EXPECT_NE(b.error().Text().find("invalid feature switch name"), std::string::npos);
  }
  EXPECT_EQ(ModuleRuns(), 0u);
}

}  // namespace
}  // namespace zelc::util::fss
