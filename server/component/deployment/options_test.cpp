/*
 * Runs the size selection end to end against layout files written under a test root and a fake
 * measurement of the machine. The fixture always starts with a source that matches "small"; each
 * test then writes a target table and checks the options, the notification IDs and the final
 * choice. The last test covers the two name mappings alone and needs no fixture.
 */
#include <gtest/gtest.h>

#include "quarnlib/quarn/std/errors/errors.h"
#include "server/component/deployment/planning.h"
#include "server/localization/localization_testing.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::deployment {
namespace {

constexpr const char* kFallback = "korvane.deployment.migration_upgrade.no_possible_target_option.warning";
constexpr const char* kNoStorage =
    "korvane.deployment.migration_upgrade.no_possible_target_option_with_enough_storage.error";
constexpr const char* kNotValid = "korvane.deployment.migration_upgrade.size.option_not_valid";
constexpr const char* kNoSource = "korvane.deployment.migration_upgrade.failed_to_retrieve_original_kr_deployment.error";
constexpr const char* kNoTarget = "korvane.deployment.migration_upgrade.failed_to_retrieve_new_kr_deployment.error";

// An absent notification list and an empty one both give an empty result, so the tests need not
// tell them apart.
std::vector<std::string> Ids(const std::optional<std::vector<util::notifications::Notification>>& v) {
  std::vector<std::string> out;
  for (const auto& n : v.value_or(std::vector<util::notifications::Notification>{})) out.push_back(n.Id);
  return out;
}
// Keeps the order of the options, so comparisons with it check the ranking as well as the
// contents.
std::vector<std::string> Names(const std::vector<VMResource>& v) {
  std::vector<std::string> out;
  for (const auto& r : v) out.push_back(r.TypeName);
  return out;
}

// The source's own table, the target release's table, and a measurement
// that stands in for this machine.
class Options : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    // The measurement hook is shared by the whole process. It is saved before being replaced so
    // that TearDown can restore it for later tests.
    saved_ = SourceMeasurement();
    // The lambda reads measured_ at each call, so a test can change the machine, or make measuring
    // fail by resetting it, without installing the hook again. It holds this, so it must not
    // outlive the fixture.
    SourceMeasurement() = [this](const Context&) -> Result<VMResource> {
      if (!measured_) return Fail("lsblk failed");
      return *measured_;
    };
    // The disks of "small" add up to 50 + 50 = 100, which is the storage that a target has to
    // match in the tests below.
    Put(std::string(kSourceLayout), R"({
      "tiny": {"cpu": 2, "memory": 14336, "disk-root": "50", "disk-seat": "25"},
      "small": {"cpu": 4, "memory": 21504, "disk-root": "50", "disk-seat": "50"},
      "small-lstorage": {"cpu": 4, "memory": 21504, "disk-root": "50", "disk-seat": "500"},
      "medium": {"cpu": 8, "memory": 30720, "disk-root": "50", "disk-seat": "100"}})");
    measured_ = VMResource{};
    // With 4 CPUs "tiny" is too small at 2, while "small" has exactly 4 and its 21504 of memory
    // covers the 20000 set here.
    measured_->CPU = 4;
    measured_->Memory = 20000;
    measured_->Disks["disk-seat"] = {10, 50};
    measured_->TotalDiskSpace = 100;
  }
  void TearDown() override {
    SourceMeasurement() = saved_;
    RootedTest::TearDown();
  }
  // Writes to the place that TargetLayoutPath names. A second call within a test replaces the
  // table, and the next query must see the new one.
  void Target(const std::string& json) { Put(std::string(kOperatorDir) + "/layout.json", json); }
  upgrade::datamodels::UpgradeParameters Params(std::string size, std::string disk) {
    upgrade::datamodels::UpgradeParameters p;
    p.Deployment.Size = std::move(size);
    p.Deployment.DiskSize = std::move(disk);
    return p;
  }
  Context ctx_ = Context::Background();
  static localization::testing::Bundles TestBundles() {
    auto b = localization::testing::FourLocales();
    // Only English gets these texts. The {0} lets a test see which argument was put into the
    // message.
    b["en"] += std::string(kNoSource) + " = no source size\n" + kNotValid + " = not for {0}\n";
    return b;
  }
  localization::testing::Localized loc_{TestBundles()};
  std::optional<VMResource> measured_;
  VMResourcesFunc saved_;
};

TEST_F(Options, SourceIsTheSmallestOptionThatHoldsIt) {
  auto s = GetSourceDeploymentSize(ctx_);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->TypeName, "small");
  // The largest memory in the source table is 30720, so no row can hold this machine.
  measured_->Memory = 64000;  // beyond every option
  auto none = GetSourceDeploymentSize(ctx_);
  ASSERT_FALSE(none);
  // The error must keep its message ID and not just its text, as the ID is what identifies it to
  // the user interface's message lookup.
  const auto* se = ::quarn::standard::errors::AsStandardError<::quarn::standard::errors::Error>(none.error());
  ASSERT_NE(se, nullptr) << none.error().Text();
  ASSERT_FALSE(se->Messages.empty());
  EXPECT_EQ(se->Messages[0].Id, kNoSource);
  // The same failure seen one level up: the target query reports the missing source size before it
  // looks for a target table, which this test has not written.
  auto t = GetTargetDeploymentOptions(ctx_, TargetLayoutPath());
  EXPECT_EQ(Ids(t.Notifications.Errors), std::vector<std::string>{kNoSource});
  // Now the measurement itself fails, which is a different path from a measurement that fits
  // nothing.
  measured_.reset();
  EXPECT_FALSE(GetSourceDeploymentSize(ctx_));
}

// The source is "small" with 4 CPUs, 21504 of memory and 100 of disk. "tiny" drops out on its 2
// CPUs and "small-light" on its single disk of 1, which leaves four options. Choices are then made
// by size and disk name from those four.
TEST_F(Options, TargetOptionsAndTheChosenSize) {
  ASSERT_TRUE(loc_.status);
  Target(R"({
    "small": {"cpu": 4, "memory": 24576, "disk-root": "60", "disk-seat": "60"},
    "Small-LStorage": {"cpu": 4, "memory": 24576, "disk-root": "60", "disk-seat": "600"},
    "small-xlstorage": {"cpu": 4, "memory": 24576, "disk-root": "60", "disk-seat": "1200"},
    "tiny": {"cpu": 2, "memory": 14336, "disk-root": "60", "disk-seat": "60"},
    "internal-minimal": {"cpu": 8, "memory": 32768, "disk-root": "60", "disk-seat": "60"},
    "small-light": {"cpu": 4, "memory": 24576, "disk-root": "1"}})");
  auto t = GetTargetDeploymentOptions(ctx_, TargetLayoutPath());
  EXPECT_TRUE(t.Notifications.Empty());
  EXPECT_EQ(t.SourceSizeName, "small");
  // "Small-LStorage" keeps its mixed case here, though it is later found through a lower-case
  // name.
  EXPECT_EQ(Names(t.Options), (std::vector<std::string>{"small", "Small-LStorage", "small-xlstorage",
                                                         "internal-minimal"}));
  struct Case {
    std::string size, disk, want;
  } cases[] = {{"small", "large", "Small-LStorage"}, {"SMALL", "xlarge", "small-xlstorage"},
               {"small", "regular", "small"},        {"small", "LARGE", "small"},
               {"internal-minimal", "", "internal-minimal"}};
  for (const auto& c : cases) {
    auto [r, w] = GetTargetVMResourcesWithValidation(ctx_, Params(c.size, c.disk));
    EXPECT_TRUE(w.Empty()) << c.size;
    EXPECT_EQ(r.TypeName, c.want) << c.size << " " << c.disk;
  }
  // Not offered: the error names the source's option, not the choice.
  auto [r, w] = GetTargetVMResourcesWithValidation(ctx_, Params("tiny", "regular"));
  EXPECT_TRUE(r.TypeName.empty());
  ASSERT_EQ(Ids(w.Errors), std::vector<std::string>{kNotValid});
  // The {0} in the test bundle was filled with the source size, giving "small" although "tiny" was
  // requested.
  EXPECT_EQ((*w.Errors)[0].Message.DefaultMessage, "not for small");
}

TEST_F(Options, FallbackOnTheLargestFamilyWithEnoughStorage) {
  // Every option has fewer CPUs than the source's "small".
  Target(R"({"tiny": {"cpu": 2, "memory": 14336, "disk-seat": "200"},
             "tiny-lstorage": {"cpu": 2, "memory": 14336, "disk-seat": "99"},
             "tiny-xlstorage": {"cpu": 2, "memory": 14336, "disk-seat": "1000"},
             "micro": {"cpu": 1, "memory": 8192, "disk-seat": "5000"}})");
  auto t = GetTargetDeploymentOptions(ctx_, TargetLayoutPath());
  // The family is "tiny" and the bar is the source's 100 of disk: 200 and 1000 pass, 99 does not.
  // "micro" is left out in spite of its 5000, because its name does not begin with the family's.
  EXPECT_EQ(Names(t.Options), (std::vector<std::string>{"tiny", "tiny-xlstorage"}));
  EXPECT_EQ(Ids(t.Notifications.Warnings), std::vector<std::string>{kFallback});
  EXPECT_FALSE(t.Notifications.HasErrors());
  // The warning must not block a valid choice, and it must still reach the caller along with the
  // resources.
  auto [r, w] = GetTargetVMResourcesWithValidation(ctx_, Params("tiny", "xlarge"));
  EXPECT_EQ(r.TypeName, "tiny-xlstorage");
  EXPECT_EQ(Ids(w.Warnings), std::vector<std::string>{kFallback});

  // The family exists but 20 is less than 100, so the fallback finds nothing and the warning turns
  // into an error.
  Target(R"({"tiny": {"cpu": 2, "memory": 14336, "disk-seat": "20"}})");
  t = GetTargetDeploymentOptions(ctx_, TargetLayoutPath());
  EXPECT_TRUE(t.Options.empty());
  EXPECT_EQ(Ids(t.Notifications.Errors), std::vector<std::string>{kNoStorage});
  // A valid but empty table has no largest option to start from. It must give the storage error,
  // not a crash.
  Target("{}");
  EXPECT_EQ(Ids(GetTargetDeploymentOptions(ctx_, TargetLayoutPath()).Notifications.Errors),
            std::vector<std::string>{kNoStorage});
  // A table that cannot be parsed has its own error ID, distinct from a table with no suitable
  // option.
  Target("{broken");
  EXPECT_EQ(Ids(GetTargetDeploymentOptions(ctx_, TargetLayoutPath()).Notifications.Errors),
            std::vector<std::string>{kNoTarget});
}

// Splits type names into size and disk, then checks that each supported pair survives the trip to
// a type name and back.
TEST(MapSizes, BothWaysAndBack) {
  Context ctx = Context::Background();
  struct Case {
    std::string type, size, disk;
  } cases[] = {{"internal-minimal", "internal-minimal", "regular"}, {"small", "small", "regular"},
               {"small-lstorage", "small", "large"},              {"small-xlstorage", "small", "xlarge"},
               {"small-light", "small", "regular"},              {"large-lstorage-x", "large", "large"}};
  for (const auto& c : cases)
    EXPECT_EQ(MapDeploymentTypeToApplianceSizes(c.type), std::make_pair(c.size, c.disk)) << c.type;
  // Five sizes by three disks give 15 pairs. "large" and "xlarge" are both sizes and disk names,
  // so the pairs that combine them would expose a mix-up of the two.
  for (std::string size : {"tiny", "small", "medium", "large", "xlarge"})
    for (std::string disk : {"regular", "large", "xlarge"}) {
      auto type = MapApplianceSizesToDeploymentType(ctx, size, disk);
      EXPECT_EQ(MapDeploymentTypeToApplianceSizes(type), std::make_pair(size, disk)) << type;
    }
  // The size is folded to lower case, but an upper-case disk name is not recognised and adds no
  // suffix.
  EXPECT_EQ(MapApplianceSizesToDeploymentType(ctx, "Medium", ""), "medium");
  EXPECT_EQ(MapApplianceSizesToDeploymentType(ctx, "medium", "LARGE"), "medium");
}

}  // namespace
}  // namespace zelc::component::deployment
