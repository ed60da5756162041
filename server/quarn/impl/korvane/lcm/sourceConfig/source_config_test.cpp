// The source-configuration provider over a fake own server, VM search and
// feature switch, and a real marker file: self-management and the KRHA
// set-up's kind.
#include "server/quarn/impl/korvane/lcm/sourceConfig/source_config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "server/localization/localization.h"
#include "tests/testutil/testutil.h"

namespace zelc::quarnimpl::korvane::lcm::source_config {
namespace {

// Fakes the collaborators with lambdas that read the fixture's flags through `this`, so a test can
// flip a flag between calls and the next Get sees it. Only the marker is real, a file in a
// temporary directory.
class SourceConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deps_.createClient = [this](const Context&, const std::optional<upgrade::datamodels::Connection>& c) {
      EXPECT_FALSE(c) << "the appliance's own server";
      upgrade::zor::client::ClientResult r;
      // Returns before the count goes up, because a refused connection hands out no client and so
      // owes no release.
      if (refused_) {
        r.Err = Error("connection refused");
        return r;
      }
      r.Client = std::make_shared<kalto::Client>(api_);
      ++taken_;
      return r;
    };
    deps_.release = [this](const Context&, const util::kaltoclient::ClientPtr& c) {
      EXPECT_TRUE(c);
      ++released_;
    };
    deps_.findVM = [this](const Context&,
                          const kalto::zyvo25::ClientPtr& api) -> Result<std::optional<kalto::object::VirtualMachine>> {
      // The search must receive the very API client that was wrapped by createClient above.
      EXPECT_EQ(api, api_);
      if (findFails_) return Fail("search failed");
      if (!vmFound_) return std::optional<kalto::object::VirtualMachine>();
      return std::optional<kalto::object::VirtualMachine>(
          kalto::object::VirtualMachine(api, {"VirtualMachine", "vm-41", ""}));
    };
    deps_.featureEnabled = [this](const Context&, const std::string& name) -> Result<bool> {
      EXPECT_EQ(name, kKrhaManualSwitch);
      // An empty switch_ stands for a query that fails, as distinct from one that answers false.
      if (!switch_) return Fail("feature state unreadable");
      return *switch_;
    };
    deps_.marker = dir_ / "krha.aware";
  }
  // Runs after each test and checks that every client handed out was released once, on the error
  // paths too.
  void TearDown() override { EXPECT_EQ(taken_, released_); }
  // Builds a new provider from a copy of deps_ for each call.
  Result<SourceConfigSourceKRConfig> Get() { return NewSourceConfigImpl(deps_)->Get(*ec_); }

  testutil::TempDir dir_;
  quarn::core::ExecutionContextPtr ec_ = localization::NewEmptyExecutionContext();
  kalto::zyvo25::ClientPtr api_ = std::make_shared<kalto::zyvo25::Client>();
  Deps deps_;
  bool refused_ = false, findFails_ = false, vmFound_ = true;
  std::optional<bool> switch_ = true;
  int taken_ = 0, released_ = 0;
};

// Rows with the switch on cover the marker's content; in the last two the marker says "manual",
// yet the answer stays unset because the switch stops the call from reaching it.
TEST_F(SourceConfigTest, TheKindOfTheKrhaSetUp) {
  struct Case {
    const char* name;
    std::optional<std::string> marker;  // none: no file
    std::optional<bool> on;             // none: unreadable switch
    std::optional<bool> manual;
  } cases[] = {
      {"no marker", std::nullopt, true, std::nullopt},
      {"auto and a line break", "auto\n", true, false},
      {"auto in white space", " \tauto \n", true, false},
      {"upper case", "AUTO", true, true},
      {"automatic", "automatic", true, true},
      {"empty", "", true, true},
      {"switch off", "manual", false, std::nullopt},
      {"switch unreadable", "manual", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Clears the file left by the previous row; removing a path that does not exist is not an
    // error.
    std::filesystem::remove(deps_.marker);
    if (c.marker) testutil::WriteFile(deps_.marker, *c.marker);
    switch_ = c.on;
    auto got = Get();
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    // Holds for the switch rows as well: the early returns keep the self-management answer already
    // found.
    EXPECT_TRUE(got->SelfManaged) << c.name;
    EXPECT_EQ(got->KrhaManual, c.manual) << c.name;
  }
}

TEST_F(SourceConfigTest, SelfManagementAndFailures) {
  vmFound_ = false;
  auto alone = Get();
  ASSERT_TRUE(alone) << alone.error().Text();
  EXPECT_FALSE(alone->SelfManaged);
  vmFound_ = true;
  // A failing search still gives a successful result, with SelfManaged false, just as when no VM
  // is found.
  findFails_ = true;
  auto unsure = Get();
  ASSERT_TRUE(unsure);
  EXPECT_FALSE(unsure->SelfManaged);
  findFails_ = false;

  // A marker that is there and cannot be read.
  std::filesystem::create_directories(deps_.marker);
  // The marker path is now a directory, so stat succeeds but reading it as a file fails. The
  // switch is on by default, which lets the call get as far as the marker.
  auto unreadable = Get();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Text(), kKrhaManualError);
  std::filesystem::remove(deps_.marker);

  // The connection error must come back with its text unchanged, and TearDown then confirms that
  // nothing was released for it.
  refused_ = true;
  auto refused = Get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "connection refused");
}

}  // namespace
}  // namespace zelc::quarnimpl::korvane::lcm::source_config
