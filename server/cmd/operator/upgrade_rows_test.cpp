// The readiness and recommendation rows of the served-interface list over
// REST, with their real providers, as the wiring mounts them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "http/http.h"
#include "quarnrt/protocol/server/endpoints.h"
#include "quarnrt/provider/local/local_provider.h"
#include "server/cmd/operator/components.h"
#include "server/cmd/operator/served_api.h"
#include "server/localization/localization_testing.h"
#include "server/quarn/impl/korvane/lcm/deployment/migration_upgrade_provider.h"
#include "tests/testutil/testutil.h"

namespace zelc::cmd::upgrade_rows {
namespace {

using namespace std::chrono_literals;

class UpgradeRows : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    std::filesystem::create_directories(Real("/storage/lifecycle/zelc/current"));
    // The depot switch is off: no stored repository means none at all.
    Put("/etc/tarvik/velmoraFeatures/b2b_fss_override.json", R"({"KORVANE_PRELD_INTEGRATION": false})");
    // The migration-upgrade provider as the wiring makes it; no
    // orchestrator is published here.
    ApiDeps deps{GetTaskManager()};
    deps.migrationUpgrade = quarnimpl::korvane::lcm::deployment::NewMigrationUpgrade(deps.taskManager, true);
    auto served = api_.Serve(served::ServedApi::Build(deps), Real("/zelc.socket"));
    ASSERT_TRUE(served) << served.error().Text();
  }
  void TearDown() override {
    api_.Shutdown();
    RootedTest::TearDown();
  }
  std::string Request(const std::string& line, const std::string& body = "") { return api_.Request(line, body); }

  localization::testing::Localized loc_{localization::testing::FourLocales()};
  served::ServedApi api_;
};

TEST_F(UpgradeRows, ReadinessAndRecommendationsOverRest) {
  const std::string readiness = "POST /lcm/rest/korvane/lcm/deployment/migration-upgrade-internal";
  struct Case {
    std::string line, body;
    std::string status, text;  // text: part of the answer
  } cases[] = {
      {readiness + "?action=check-upgrade-readiness&tvk-task=true", "{}", "500",
       "korvane.deployment.migration_upgrade.repository.not_set_error"},
      {readiness + "?action=check-upgrade-readiness", "{}", "404", ""},
      {readiness + "?action=other&tvk-task=true", "{}", "404", ""},
      {"GET /lcm/rest/korvane/lcm/deployment/migration-upgrade/recommendation/time-estimates", "", "200",
       "\"total_time\":15090"},
      // No size table of the target release here: the planning's error.
      {"GET /lcm/rest/korvane/lcm/deployment/migration-upgrade/recommendation/capacity", "", "500",
       "korvane.deployment.migration_upgrade."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string r = Request(c.line, c.body);
    EXPECT_EQ(r.substr(9, 3), c.status) << r;
    if (!c.text.empty()) {
      EXPECT_NE(r.find(c.text), std::string::npos) << r;
    }
  }
  // A refused readiness check made no stage folder.
  for (const auto& e : std::filesystem::directory_iterator(Real("/storage/lifecycle/zelc/current")))
    ADD_FAILURE() << e.path();
}

// The init spec as a REST body: its location is checked before anything is
// made, and a spec the provider accepts goes on to the orchestrator.
TEST_F(UpgradeRows, InitSpecOverRest) {
  const std::string put = "PUT /lcm/rest/korvane/lcm/deployment/migration-upgrade";
  auto spec = [](const std::string& location) {
    return R"({"version":"9.0.1","repository":{"address":"https://repo.sandbox.local/u","password":"Repo-Pa55"},)"
           R"("deployment":{"appliance":{"root_password":"Root-Pa55","ova_info":{"location":"https://d/new.ova"}})" +
           location + "}}";
  };
  struct Case {
    std::string location;
    std::string status, text;
  } cases[] = {
      {R"(,"location":{"nodr":{"connection":{"hostname":"h","username":"u","password":"p"},)"
       R"("placement_config":{"datastore_name":"ds"}},"korvane":{"placement_config":{}}})",
       "400", "korvane.deployment.migration_upgrade.deployment_location_error"},
      {R"(,"location":{"korvane":{"placement_config":{"datastore_name":"ds","datastore_cluster_name":"dc",)"
       R"("cluster_path":"c","host_path":"h"}}})",
       "400", "korvane.deployment.migration_upgrade.incorrect_kr_datastore_error"},
      {"", "500", "com.tarvik.korvane.zelc.undetected.product.general.error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string r = Request(put, spec(c.location));
    EXPECT_EQ(r.substr(9, 3), c.status) << r;
    EXPECT_NE(r.find(c.text), std::string::npos) << r;
    EXPECT_EQ(r.find("Pa55"), std::string::npos) << r;
  }
  for (const auto& e : std::filesystem::directory_iterator(Real("/storage/lifecycle/zelc/current")))
    ADD_FAILURE() << e.path();
}

}  // namespace
}  // namespace zelc::cmd::upgrade_rows
