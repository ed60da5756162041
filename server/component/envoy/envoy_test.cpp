#include "server/component/envoy/envoy.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>

#include "server/util/file/file.h"
#include "tests/fakes/fakes.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::envoy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

std::string Golden(const std::string& name) {
  const char* src = std::getenv("ZELC_SOURCE_DIR");
  std::string dir = src ? std::string(src) + "/server/component/envoy/testdata/" : "testdata/";
  return testutil::ReadFile(dir + name);
}

unsigned ModeOf(const std::string& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The proxy's folders under the test root, the clock at 2026-12-15 13:00:00
// UTC and the service in UTC.
class EnvoyTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    const char* tz = ::getenv("TZ");
    oldTZ_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    SetClockForTest([] { return std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 13h; });
    fs::create_directories(Real(kMaintenanceFolder));
    Put(std::string(kEndpointFolder) + kEndpointFile, "endpoint zelc\n");
    fs::permissions(Real(std::string(kEndpointFolder) + kEndpointFile), fs::perms(0640));
  }
  void TearDown() override {
    SetClockForTest(nullptr);
    if (oldTZ_) {
      ::setenv("TZ", oldTZ_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    RootedTest::TearDown();
  }
  std::string Maint(const std::string& name) const { return Real(std::string(kMaintenanceFolder) + name); }

  Context ctx_;
  std::optional<std::string> oldTZ_;
  fakes::LogCapture log_;
};

TEST(EnvoyAvailability, FromNineOn) {
  struct Case {
    const char* version;
    bool ok, want;
  } cases[] = {{"8.0.3", true, false}, {"9.0.0", true, true}, {"9.0.1", true, true}, {"10.0", true, true},
               {"nine", false, false}};
  Context ctx;
  for (const auto& c : cases) {
    auto got = MaintenanceAvailable(ctx, util::appliance::Version{.Version = c.version});
    ASSERT_EQ(got.has_value(), c.ok) << c.version;
    if (c.ok) { EXPECT_EQ(*got, c.want) << c.version; }
  }
}

TEST_F(EnvoyTest, DocumentsMatchGoldenAndCarryTheCompletionTime) {
  ASSERT_TRUE(EnableOverrideMode(ctx_));
  ASSERT_TRUE(EnableFailoverMode(ctx_));
  EXPECT_EQ(testutil::ReadFile(Maint(kOverrideFile)), Golden("override.json"));
  EXPECT_EQ(testutil::ReadFile(Maint(kFailoverFile)), Golden("failover.json"));
  EXPECT_EQ(ModeOf(Maint(kOverrideFile)), 0644u);
  EXPECT_EQ(ModeOf(Maint(kFailoverFile)), 0644u);
  EXPECT_EQ(testutil::ReadFile(Maint(kEndpointFile)), "endpoint zelc\n");
  EXPECT_EQ(ModeOf(Maint(kEndpointFile)), 0640u);

  const std::string when = "Tue, 15 Dec 2026 13:10:00 UTC";
  for (const char* name : {kOverrideFile, kFailoverFile}) {
    json doc = json::parse(testutil::ReadFile(Maint(name)));
    const json& route = doc["proxy_configuration"]["listeners"].back()["filter_chains"][0]["filters"][0]["config"]
                            ["route_config"]["virtual_hosts"][0]["routes"][0];
    EXPECT_EQ(route["direct_response"]["body"]["inline_string"],
              "Service upgrade is in progress. It is expected to complete at " + when + ".")
        << name;
    EXPECT_EQ(route["response_headers_to_add"][2]["header"]["value"], when) << name;
  }
  EXPECT_TRUE(log_.Has("Envoy configured for override."));
  EXPECT_TRUE(log_.Has("Envoy configured for failover."));

  // Enabling again writes a new completion time.
  SetClockForTest([] { return std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 14h; });
  ASSERT_TRUE(EnableOverrideMode(ctx_));
  EXPECT_NE(testutil::ReadFile(Maint(kOverrideFile)).find("15 Dec 2026 14:10:00 UTC"), std::string::npos);
}

TEST_F(EnvoyTest, DisableRemovesItsDocumentAndTheSharedCopy) {
  // Nothing enabled (a resumed run removing again): the absent document
  // counts as removed, and the endpoint copy goes too.
  Put(std::string(kMaintenanceFolder) + kEndpointFile, "left\n");
  ASSERT_TRUE(DisableOverrideMode(ctx_));
  EXPECT_FALSE(fs::exists(Maint(kEndpointFile)));
  EXPECT_TRUE(log_.Has("File [" + Maint(kOverrideFile) + "] was already removed."));

  ASSERT_TRUE(EnableFailoverMode(ctx_));
  ASSERT_TRUE(EnableOverrideMode(ctx_));
  ASSERT_TRUE(DisableOverrideMode(ctx_));
  EXPECT_FALSE(fs::exists(Maint(kOverrideFile)));
  EXPECT_TRUE(fs::exists(Maint(kFailoverFile)));
  EXPECT_FALSE(fs::exists(Maint(kEndpointFile)));
  EXPECT_TRUE(log_.Has("Envoy maintenance mode configuration files deleted."));
  // The other mode's removal finds the shared copy gone; removing twice
  // succeeds as well.
  EXPECT_TRUE(DisableFailoverMode(ctx_));
  EXPECT_FALSE(fs::exists(Maint(kFailoverFile)));
  EXPECT_TRUE(DisableFailoverMode(ctx_));
}

TEST_F(EnvoyTest, RemovalFailuresOtherThanAbsence) {
  // A document that cannot be unlinked (a non-empty folder in its place).
  Put(std::string(kMaintenanceFolder) + kOverrideFile + "/x", "x\n");
  EXPECT_FALSE(DisableOverrideMode(ctx_));
  EXPECT_FALSE(log_.Containing("Could not remove file [" + Maint(kOverrideFile) + "]: ").empty());
}

TEST_F(EnvoyTest, EnableFailures) {
  // No endpoint file: the document is written, the copy fails.
  fs::remove(Real(std::string(kEndpointFolder) + kEndpointFile));
  EXPECT_FALSE(EnableFailoverMode(ctx_));
  EXPECT_TRUE(fs::exists(Maint(kFailoverFile)));
  EXPECT_FALSE(fs::exists(Maint(kEndpointFile)));
  EXPECT_FALSE(log_.Containing("Could not copy file [").empty());

  // No maintenance folder: nothing is written, the override caller logs the line again.
  fs::remove_all(Real(kMaintenanceFolder));
  EXPECT_FALSE(EnableOverrideMode(ctx_));
  EXPECT_EQ(log_.Containing("Could not write file [" + Maint(kOverrideFile) + "]: ").size(), 2u);
  EXPECT_FALSE(fs::exists(Real(kMaintenanceFolder)));
}

}  // namespace
}  // namespace zelc::component::envoy
