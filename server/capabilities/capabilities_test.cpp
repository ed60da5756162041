/*
 * Exercises the marker-file switch on real files below a test root: turning it on and off, what
 * happens when the file can't be looked at, and replacing the global question function. The
 * provider and the test must mean the same file, so one gets its path from util::file::Name and
 * the other from Real.
 */
#include "server/capabilities/capabilities.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "server/util/file/file.h"
#include "tests/testutil/testutil.h"

namespace zelc::capabilities {
namespace {

namespace fs = std::filesystem;

class CapabilitiesTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    // Only the folder is created, so each test starts with the capability off.
    fs::create_directories(Real("/storage/lifecycle/zelc/current"));
    marker = Real(std::string(kHaOptimisedDeploymentMarker));
  }
  Context ctx;
  std::string marker;
};

TEST_F(CapabilitiesTest, MarkerFileIsTheSwitch) {
  auto p = NewProvider(util::file::Name(kHaOptimisedDeploymentMarker));

  // Get succeeds without a marker: absence means off and is not a failure.
  auto off = p->Get(ctx);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->HAResourceOptimisedDeploymentEnabled);
  EXPECT_FALSE(off->Notifications.has_value());
  EXPECT_FALSE(IsZorHAIntegrationCapabilityEnabled(ctx));

  // Off while already off is no error.
  EXPECT_TRUE(p->Set(ctx, {.HAResourceOptimisedDeploymentEnabled = false}));
  EXPECT_FALSE(fs::exists(marker));

  ASSERT_TRUE(p->Set(ctx, {.HAResourceOptimisedDeploymentEnabled = true}));
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_EQ(fs::file_size(marker), 0u);
  auto on = p->Get(ctx);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->HAResourceOptimisedDeploymentEnabled);
  EXPECT_TRUE(IsZorHAIntegrationCapabilityEnabled(ctx));
  EXPECT_TRUE(IsZorHAAndResourceOptimisedEnabled(ctx));

  // Any content counts as on.
  testutil::WriteFile(marker, "false\n");
  // The content says false and the answer is still true, because nothing reads the file's text.
  EXPECT_TRUE(*p->GetHaResourceOptimisedEnabled(ctx));

  ASSERT_TRUE(p->Set(ctx, {.HAResourceOptimisedDeploymentEnabled = false}));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(IsZorHAAndResourceOptimisedEnabled(ctx));
}

TEST_F(CapabilitiesTest, FileErrorsReachGetAndCountAsNoForTheQuestion) {
  // The marker's folder is a file: every look at the marker fails.
  fs::remove_all(Real("/storage/lifecycle/zelc/current"));
  // With a plain file where the folder should be, the marker's path can't be resolved. That is an
  // error, unlike a marker that is merely missing.
  testutil::WriteFile(Real("/storage/lifecycle/zelc/current"), "not a folder");
  auto p = NewProvider(util::file::Name(kHaOptimisedDeploymentMarker));
  EXPECT_FALSE(p->GetHaResourceOptimisedEnabled(ctx));
  EXPECT_FALSE(p->Get(ctx));
  EXPECT_FALSE(p->Set(ctx, {.HAResourceOptimisedDeploymentEnabled = true}));
  EXPECT_FALSE(IsZorHAIntegrationCapabilityEnabled(ctx));
  // The failed Set must not replace or alter what stands in its way.
  EXPECT_EQ(testutil::ReadFile(Real("/storage/lifecycle/zelc/current")), "not a folder");
}

TEST_F(CapabilitiesTest, QuestionIsReplaceable) {
  // The function is a global shared by the whole test program, so the original has to be put back
  // or later tests would get the fixed yes.
  auto saved = IsZorHAAndResourceOptimisedEnabled;
  IsZorHAAndResourceOptimisedEnabled = [](const Context&) { return true; };
  EXPECT_TRUE(IsZorHAAndResourceOptimisedEnabled(ctx));
  IsZorHAAndResourceOptimisedEnabled = saved;
  EXPECT_FALSE(IsZorHAAndResourceOptimisedEnabled(ctx));
}

}  // namespace
}  // namespace zelc::capabilities
