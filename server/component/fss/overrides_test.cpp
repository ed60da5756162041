#include "server/component/fss/overrides.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "tests/fakes/fakes.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::fss {
namespace {

namespace fs = std::filesystem;

class OverridesTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    fs::create_directories(Real("/etc/tarvik/velmoraFeatures"));
  }
  Context ctx;
  fakes::LogCapture log;
};

TEST_F(OverridesTest, NoFileNoMapAndAnEmptyMapIsKept) {
  auto none = GetOverrides(ctx);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(log.Has("Get FSS overrides completed (file not exists)"));
  EXPECT_TRUE(ApplyOverrides(ctx));
  EXPECT_TRUE(SetOverrides(ctx, std::nullopt));  // nothing to remove

  ASSERT_TRUE(SetOverrides(ctx, Overrides{}));
  EXPECT_EQ(testutil::ReadFile(Real(kOverridesFile)), "{}\n");
  auto empty = GetOverrides(ctx);
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());
  Put(kFeaturesFile, "x = enabled\n");
  ASSERT_TRUE(ApplyOverrides(ctx));
  EXPECT_EQ(testutil::ReadFile(Real(kFeaturesFile)), "x = enabled\n");  // untouched
  ASSERT_TRUE(SetOverrides(ctx, std::nullopt));
  EXPECT_FALSE(fs::exists(Real(kOverridesFile)));
}

TEST_F(OverridesTest, MergedInNameOrderExistingKeysInPlace) {
  Put(kFeaturesFile, "b = enabled\nlonger_key = enabled\n[other]\nc = x\n");
  ASSERT_TRUE(SetOverrides(ctx, Overrides{{"b", false}, {"a", true}}));
  ASSERT_TRUE(ApplyOverrides(ctx));
  EXPECT_EQ(testutil::ReadFile(Real(kFeaturesFile)),
            "b          = disabled\nlonger_key = enabled\na          = enabled\n[other]\nc = x\n");
  EXPECT_TRUE(log.Has("Apply FSS overrides completed (count:3, overrides:2)"));
  // No features file: success, and none is made.
  fs::remove(Real(kFeaturesFile));
  ASSERT_TRUE(ApplyOverrides(ctx));
  EXPECT_FALSE(fs::exists(Real(kFeaturesFile)));
}

TEST_F(OverridesTest, MalformedFilesFailAndAreReplacedWithoutReading) {
  for (const char* bad : {"{not json", "[true]", "{\"a\": 1}"}) {
    Put(kOverridesFile, bad);
    EXPECT_FALSE(GetOverrides(ctx)) << bad;
    EXPECT_FALSE(ApplyOverrides(ctx)) << bad;
  }
  ASSERT_TRUE(SetOverrides(ctx, Overrides{{"<a&b>", true}}));
  EXPECT_EQ(testutil::ReadFile(Real(kOverridesFile)), "{\"<a&b>\":true}\n");
  // Names that would break the features file's lines are refused on both
  // sides, and the features file stays as it was.
  Put(kFeaturesFile, "a = enabled\n");
  for (const char* name : {"a=b", "[x]", "a]", "a\nb = enabled", "a\rb", "", "tab\tname"}) {
    EXPECT_FALSE(SetOverrides(ctx, Overrides{{"ok", true}, {name, true}})) << name;
    Put(kOverridesFile, nlohmann::json{{"ok", true}, {name, false}}.dump());
    EXPECT_FALSE(ApplyOverrides(ctx)) << name;
    EXPECT_EQ(testutil::ReadFile(Real(kFeaturesFile)), "a = enabled\n") << name;
  }
  Put(kOverridesFile, "null");
  auto none = GetOverrides(ctx);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace zelc::component::fss
