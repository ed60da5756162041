#include "server/component/kr/version_validation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/localization/localization_testing.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::kr {
namespace {

using namespace std::chrono_literals;
using util::appliance::Time;
using util::appliance::Version;

constexpr std::string_view kPrefix = "korvane.deployment.migration_upgrade.";

localization::testing::Bundles Shipped() {
  const char* env = std::getenv("ZELC_SOURCE_DIR");
  const std::string root = env ? env : std::filesystem::path(__FILE__).parent_path().string() + "/../../..";
  localization::testing::Bundles b;
  for (const char* l : {"en", "es", "fr", "ja"}) {
    std::ifstream in(root + "/server/localization/locale/" + l + "/zelc.kelmsg");
    std::stringstream ss;
    ss << in.rdbuf();
    b[l] = ss.str();
  }
  return b;
}

std::vector<std::string> ArgsOf(const quarn::standard::LocalizableMessage& m) {
  std::vector<std::string> out;
  for (size_t i = 0; m.Params; ++i) {
    auto it = m.Params->find(std::to_string(i));
    if (it == m.Params->end() || !it->second.S) break;
    out.push_back(*it->second.S);
  }
  return out;
}

std::string Strip(const std::string& id) { return id.starts_with(kPrefix) ? id.substr(kPrefix.size()) : id; }

// "message args | resolution args", IDs without the common prefix.
std::vector<std::string> Short(const util::notifications::Wrapper& w) {
  std::vector<std::string> out;
  for (const auto& n : w.Errors.value_or(std::vector<util::notifications::Notification>{})) {
    std::string s = Strip(n.Id);
    for (const auto& a : ArgsOf(n.Message)) s += " " + a;
    if (n.Resolution) {
      s += " | " + Strip(n.Resolution->Id);
      for (const auto& a : ArgsOf(*n.Resolution)) s += " " + a;
    }
    out.push_back(s);
  }
  return out;
}

Time Day(int d) { return std::chrono::sys_days{std::chrono::year{2025} / 1 / 1} + std::chrono::days(d); }

Version V(std::string text, int64_t change, Time date, int cutoff = 0, int64_t build = 100) {
  return Version{std::move(text), build, change, date, cutoff};
}

class VersionValidationTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    ASSERT_TRUE(loc_.status) << loc_.status.error().Text();
  }
  void Minimum(const std::string& text) {
    Put(std::string(kOperatorCurrentDir) + "/" + std::string(kMinInventoryHostFile), text);
  }
  localization::testing::Localized loc_{Shipped()};
  Context ctx_ = Context::Background();
};

TEST_F(VersionValidationTest, Notifications) {
  const std::string notSupported = "version_not_supported_error ";
  struct Case {
    std::string name;
    std::optional<std::string> minimum;  // the inventory file, none: no file
    Version source, target;
    std::vector<std::string> errors;
  } cases[] = {
      {"source unusable", "MIN_HOST_VERSION: 8.0.0\n", V("9.0.1", 1, Day(0), 0, 0), V("9.0.2", 1, Day(9), 30),
       {"version_not_found_error | general_resolution"}},
      {"target unusable", "MIN_HOST_VERSION: 8.0.0\n", V("9.0.1", 1, Day(0)), V("9.x", 1, Day(9), 30),
       {"target_version_not_found_error | general_resolution"}},
      {"source higher: neither the minimum nor the dates are read", std::nullopt, V("9.1", 5, Day(90)),
       V("9.0.2", 1, Day(0)), {notSupported + "9.1 9.0.2 | back_in_time_upgrade.resolution 9.1"}},
      {"lower, above the minimum, within the cut-off", "MIN_HOST_VERSION: 8.0.0\n", V("9.0.1", 7, Day(0)),
       V("9.0.2", 1, Day(40), 30), {}},
      {"below a two-number minimum and after the cut-off", "MIN_HOST_VERSION: '9.1'\n", V("9.0.1", 7, Day(20)),
       V("9.2.0", 1, Day(40), 30),
       {notSupported + "9.0.1 9.2.0 | minimal.source.version.resolution 9.1.0 9.0.1 9.2.0",
        "back_in_time_upgrade.error 9.0.1 9.2.0 | back_in_time_upgrade.resolution 9.0.1"}},
      {"released after the target", "MIN_HOST_VERSION: 8.0.0\n", V("9.0.1", 7, Day(41)), V("9.0.2", 1, Day(40), 0),
       {"back_in_time_upgrade.error 9.0.1 9.0.2 | back_in_time_upgrade.resolution 9.0.1"}},
      {"cut-off 0, the same instant", "MIN_HOST_VERSION: 8.0.0\n", V("9.0.1", 7, Day(40)), V("9.0.2", 1, Day(40), 0),
       {}},
      {"no minimum file: its message, no date check", std::nullopt, V("9.0.1", 7, Day(41)), V("9.0.2", 1, Day(40)),
       {"krdb_validations.failed_to_parse_min_host_version.error min_supported_host_inventory.yaml | "
        "general_resolution"}},
      {"same version, equal change numbers", std::nullopt, V("9.0.2", 8, Day(40)), V("9.0.2", 8, Day(40)),
       {"back_in_time_upgrade.error 9.0.2 9.0.2 | back_in_time_upgrade.resolution 9.0.2"}},
      {"same version, lower source change number", std::nullopt, V("9.0.2", 7, Day(40)), V("9.0.2", 8, Day(40)), {}},
      {"same version, source change number 0", std::nullopt, V("9.0.2", 0, Day(40)), V("9.0.2", 8, Day(40)), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Real(std::string(kOperatorCurrentDir) + "/" + std::string(kMinInventoryHostFile)));
    if (c.minimum) Minimum(*c.minimum);
    auto w = ValidateApplianceVersion(ctx_, c.source, c.target);
    EXPECT_EQ(Short(w), c.errors);
    EXPECT_FALSE(w.Warnings && !w.Warnings->empty());
  }
}

TEST_F(VersionValidationTest, MinimumHostVersionFiles) {
  Put(std::string(kOperatorCurrentDir) + "/" + std::string(kMinDeploymentHostFile), "MIN_HOST_VERSION: 7.0.3-rc.1\n");
  auto d = GetMinimumDeploymentContainerVersion(ctx_);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(FormatVersion(*d), "7.0.3-rc.1");
  for (const std::string& bad : std::vector<std::string>{"MIN_HOST_VERSION: seven\n", "OTHER: 1.0\n",
                                                         "MIN_HOST_VERSION: [1, 2\n", "- 1.0\n",
                                                         std::string(70000, '#')}) {
    SCOPED_TRACE(bad.substr(0, 30));
    Minimum(bad);
    auto r = GetMinimumInventoryContainerVersion(ctx_);
    ASSERT_FALSE(r);
    auto w = util::notifications::NewWrapper();
    w.AppendQuarnError(r.error(), util::notifications::kError);
    EXPECT_EQ(Short(w), std::vector<std::string>{"krdb_validations.failed_to_parse_min_host_version.error "
                                                 "min_supported_host_inventory.yaml | general_resolution"});
  }
}

TEST(BackInTime, CutoffInCalendarDays) {
  auto ctx = Context::Background();
  EXPECT_TRUE(internal::isBackInTimeUpdate(ctx, Day(10) + 1s, Day(10), 0));
  EXPECT_FALSE(internal::isBackInTimeUpdate(ctx, Day(10), Day(10), 0));
  EXPECT_FALSE(internal::isBackInTimeUpdate(ctx, Day(0), Day(30), 30));
  EXPECT_TRUE(internal::isBackInTimeUpdate(ctx, Day(0) + 1s, Day(30), 30));
}

}  // namespace
}  // namespace zelc::component::kr
