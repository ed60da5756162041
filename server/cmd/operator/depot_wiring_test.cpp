// The depot services manager of the API wiring: built once, and only while
// the depot integration is supported.
#include <gtest/gtest.h>

#include "server/cmd/operator/components.h"
#include "server/depot/depot.h"
#include "server/localization/localization.h"
#include "server/util/appliance/version.h"
#include "server/util/fss/fss.h"
#include "server/util/preld/preld.h"
#include "tests/fakes/fakes.h"
#include "tests/testutil/testutil.h"

namespace zelc::cmd {
namespace {

// Drives DepotServicesManager through two files that Appliance writes under the test's root: the
// update settings with the version, and the switch override. The tests then check the returned
// pointer and the captured log. The preld state outlives a single test, so it is reset before and
// after each one, while the localization catalogue is loaded once for the suite.
class DepotWiring : public testutil::RootedTest {
 protected:
  static void SetUpTestSuite() {
    // Without ZELC_SOURCE_DIR the locale path is relative, so the tests must then run from the
    // source root.
    const char* src = std::getenv("ZELC_SOURCE_DIR");
    ASSERT_TRUE(localization::Initialize(Context::Background(),
                                         std::string(src ? src : ".") + "/server/localization/locale"));
  }
  static void TearDownTestSuite() { localization::ResetForTest(); }
  void SetUp() override {
    RootedTest::SetUp();
    util::preld::ResetForTest();
  }
  void TearDown() override {
    util::preld::ResetForTest();
    RootedTest::TearDown();
  }
  // Appliance("9.1.0", true) writes {"version":"9.1.0","build":"1"} and
  // {"KORVANE_PRELD_INTEGRATION": true}. The version is inserted unescaped, so it must not contain
  // quotes or backslashes.
  void Appliance(const std::string& version, bool on) {
    Put(std::string(util::appliance::kUpdateFile), R"({"version":")" + version + R"(","build":"1"})");
    Put(std::string(util::fss::kOverrideFile),
        std::string("{\"KORVANE_PRELD_INTEGRATION\": ") + (on ? "true" : "false") + "}");
  }
  fakes::LogCapture log_;
  Context ctx_ = Context::Background();
};

TEST_F(DepotWiring, NoManagerWithoutTheIntegration) {
  struct Case {
    std::string name;
    std::optional<std::string> version;
    bool on;
  } cases[] = {{"switch off", "9.1.0", false}, {"appliance too old", "9.0.2", true}, {"no update settings", std::nullopt, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once per test, not per case, so the loop repeats the reset itself.
    util::preld::ResetForTest();
    // A skip line left by an earlier case would otherwise satisfy the check below.
    log_.Clear();
    if (c.version) Appliance(*c.version, c.on);
    EXPECT_EQ(DepotServicesManager(ctx_), nullptr);
    EXPECT_TRUE(log_.Has("Skipping Korvane PRELD integration APIs"));
    EXPECT_FALSE(log_.Has("Adding APIs for configuring PRELD with Korvane"));
  }
}

// Supported: one manager for the process, whose registration stores the
// configuration in the services file under the root prefix.
TEST_F(DepotWiring, OneManagerWhileSupported) {
  Appliance("9.1.0", true);
  auto m = DepotServicesManager(ctx_);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(log_.Has("Adding APIs for configuring PRELD with Korvane"));
  // Compares pointers: a second, equal manager would fail here.
  EXPECT_EQ(DepotServicesManager(ctx_), m);
  // Puts the directory in place before Set writes its file there.
  Put("/var/tarvik-zelc/.keep", "");
  auto st = m->Set(ctx_, {});
  ASSERT_TRUE(st) << st.error().Text();
  // The comparison is byte for byte, including the final newline; an empty set is stored as an
  // empty array.
  EXPECT_EQ(testutil::ReadFile(Real("/var/tarvik-zelc/servicesConfig.json")), "{\"Services\":[]}\n");
  // Nothing was registered, so looking up a service by name must fail.
  auto one = m->GetServiceSpec(ctx_, "HVFOLD_DEPOT");
  EXPECT_FALSE(one);
}

}  // namespace
}  // namespace zelc::cmd
