#include "server/quarn/impl/korvane/lcm/deployment/migration_upgrade/recommendation/recommendation.h"

#include <gtest/gtest.h>

#include "quarnlib/quarn/std/errors/errors.h"
#include "server/component/deployment/planning.h"
#include "server/localization/localization_testing.h"
#include "tests/testutil/testutil.h"

namespace zelc::quarnimpl::korvane::lcm::deployment::migration_upgrade::recommendation {
namespace {

namespace dep = component::deployment;
namespace errors = ::quarn::standard::errors;

std::vector<std::string> MessageIds(const Error& e) {
  std::vector<std::string> out;
  if (const auto* s = errors::AsStandardError<errors::Error>(e)) {
    for (const auto& m : s->Messages) out.push_back(m.Id);
  } else if (const auto* a = errors::AsStandardError<errors::InvalidArgument>(e)) {
    for (const auto& m : a->Messages) out.push_back(m.Id);
  } else {
    out.push_back("<" + e.Text() + ">");
  }
  return out;
}

// The source's own size table, a stand-in measurement of this appliance,
// and the target release's table in the operator folder.
class CapacityTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    saved_ = dep::SourceMeasurement();
    dep::SourceMeasurement() = [this](const Context&) -> Result<dep::VMResource> { return measured_; };
    Put(std::string(dep::kSourceLayout), R"({
      "small": {"cpu": 4, "memory": 21504, "disk-root": "50", "disk-seat": "50"},
      "medium": {"cpu": 8, "memory": 30720, "disk-root": "50", "disk-seat": "100"}})");
    measured_.CPU = 4;
    measured_.Memory = 20000;
    measured_.Disks["disk-seat"] = {10, 50};
    measured_.TotalDiskSpace = 100;
  }
  void TearDown() override {
    dep::SourceMeasurement() = saved_;
    RootedTest::TearDown();
  }
  void Target(const std::string& json) { Put(std::string(dep::kOperatorDir) + "/layout.json", json); }
  Result<api::CapacityInfo> Get() { return Capacity().Get(*localization::NewEmptyExecutionContext()); }

  localization::testing::Localized loc_{localization::testing::FourLocales()};
  dep::VMResource measured_;
  dep::VMResourcesFunc saved_;
};

TEST_F(CapacityTest, SmallestFitFirstWithItsSizes) {
  Target(R"({
    "medium": {"cpu": 8, "memory": 32768, "host-count": 400, "vm-count": 4000, "disk-root": "60", "disk-seat": "100"},
    "small-xlstorage": {"cpu": 4, "memory": 24576, "disk-root": "60", "disk-seat": "1200"},
    "small": {"cpu": 4, "memory": 24576, "host-count": 100, "vm-count": 1000, "disk-root": "60", "disk-seat": "60"},
    "medium-lstorage": {"cpu": 8, "memory": 32768, "disk-root": "60", "disk-seat": "600"},
    "tiny": {"cpu": 2, "memory": 14336, "disk-root": "60", "disk-seat": "60"},
    "small-light": {"cpu": 4, "memory": 24576, "disk-root": "1"}})");
  auto info = Get();
  ASSERT_TRUE(info) << info.error().Text();
  struct Want {
    const char* size;
    const char* storage;
    std::int64_t cpu, storageGB;
  } want[] = {{"SMALL", "REGULAR", 4, 120},
              {"SMALL", "XLARGE", 4, 1260},
              {"MEDIUM", "REGULAR", 8, 160},
              {"MEDIUM", "LARGE", 8, 660}};
  ASSERT_EQ(info->AvailableSizes.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& c = info->AvailableSizes[i];
    EXPECT_EQ(c.Size, want[i].size) << i;
    EXPECT_EQ(c.StorageSize, want[i].storage) << i;
    EXPECT_EQ(c.RequiredCpu, want[i].cpu) << i;
    EXPECT_EQ(c.RequiredStorage, want[i].storageGB) << i;
  }
  EXPECT_EQ(info->RecommendedSize.Size, "SMALL");
  EXPECT_EQ(info->RecommendedSize.RequiredMemory, 24576);
  EXPECT_EQ(info->RecommendedSize.HostCount, 100);
  EXPECT_EQ(info->RecommendedSize.VmCount, 1000);
  ASSERT_TRUE(info->Notifications);
  EXPECT_FALSE(info->Notifications->Errors || info->Notifications->Warnings);
}

TEST_F(CapacityTest, FailuresOfThePlanningAndOfTheSizes) {
  struct Case {
    const char* name;
    std::string layout;  // empty: no target table
    std::vector<std::string> ids;
  } cases[] = {
      {"no target table", "", {"korvane.deployment.migration_upgrade.failed_to_retrieve_new_kr_deployment.error",
                               "korvane.deployment.migration_upgrade.general_resolution"}},
      {"an internal size", R"({"internal-minimal": {"cpu": 8, "memory": 32768, "disk-root": "60", "disk-seat": "60"}})",
       {"korvane.deployment.migration_upgrade.spec.unknown_appliance_size",
        "korvane.deployment.migration_upgrade.spec.unknown_appliance_size.resolution"}},
      {"an unknown storage size", R"({"small-hugestorage": {"cpu": 4, "memory": 24576, "disk-root": "60", "disk-seat": "60"}})",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(Real(std::string(dep::kOperatorDir) + "/layout.json").c_str());
    if (!c.layout.empty()) Target(c.layout);
    auto info = Get();
    if (c.ids.empty()) {
      // Any second part other than the two storage names is regular.
      ASSERT_TRUE(info) << info.error().Text();
      EXPECT_EQ(info->RecommendedSize.StorageSize, "REGULAR");
      continue;
    }
    ASSERT_FALSE(info);
    EXPECT_EQ(MessageIds(info.error()), c.ids);
  }
}

TEST(TimeEstimatesTest, FixedFiguresWithoutNotifications) {
  auto info = TimeEstimates().Get(*localization::NewEmptyExecutionContext());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->PreparationTime, 14400);
  EXPECT_EQ(info->SwitchoverTime, 600);
  EXPECT_EQ(info->TotalTime, 15090);
  EXPECT_FALSE(info->Notifications);
}

}  // namespace
}  // namespace zelc::quarnimpl::korvane::lcm::deployment::migration_upgrade::recommendation
