// The rows of the served-interface list that the service's API wiring
// mounts: built from the API dependencies, registered and served as the
// wiring does it, in the wiring's order.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "quarnrt/protocol/server/endpoints.h"
#include "quarnrt/provider/local/local_provider.h"
#include "server/cmd/operator/components.h"
#include "server/cmd/operator/served_api.h"
#include "server/quarn/korvane/lcm/deployment/migration_upgrade_api.h"
#include "server/quarn/korvane/lcm/deployment/status_api.h"
#include "http/http.h"
#include "server/localization/localization_testing.h"
#include "server/telemetry/telemetry.h"
#include "server/upgrade/iso/iso.h"
#include "server/upgrade/iso/stats/stats.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/netns.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::cmd {
namespace {

using namespace std::chrono_literals;
namespace core = ::quarn::core;
namespace dep = quarnapi::korvane::lcm::deployment;

struct Migration : dep::MigrationUpgradeProvider {
  zelc::Status Apply(const std::optional<dep::MigrationUpgradeApplySpec>&, core::ExecutionContext&) override { return Ok(); }
  zelc::Status Cancel(core::ExecutionContext&) override { return Ok(); }
  zelc::Result<std::string> Check(const std::optional<dep::MigrationUpgradeInitSpec>&, core::ExecutionContext&) override {
    return std::string("t");
  }
  zelc::Result<dep::MigrationUpgradeInitSpec> Get(core::ExecutionContext&) override { return dep::MigrationUpgradeInitSpec{}; }
  zelc::Result<std::string> PopulateUpgradeDefaults(const dep::MigrationUpgradeUpgradeDefaultsRequest&,
                                                    core::ExecutionContext&) override {
    return std::string("t");
  }
  zelc::Status Set(const dep::MigrationUpgradeInitSpec&, core::ExecutionContext&) override { return Ok(); }
  std::shared_ptr<::quarn::tasks::Manager> TaskResultsProvider() override { return nullptr; }
  zelc::Status UpgradeOperator(const std::optional<std::string>&, const std::optional<dep::MigrationUpgradeUpgradeOperatorSpec>&,
                               core::ExecutionContext&) override {
    return Ok();
  }
};
struct UpgradeStatus : dep::migration_upgrade::StatusProvider {
  zelc::Result<dep::migration_upgrade::StatusInfo> Get(core::ExecutionContext&) override {
    dep::migration_upgrade::StatusInfo s;
    s.Status = dep::common::StatusEnum("PENDING");
    return s;
  }
};
struct Downtime : dep::migration_upgrade::PlannedDowntimeProvider {
  std::atomic<std::int64_t> asked{0};
  zelc::Result<dep::migration_upgrade::PlannedDowntimeInfo> Get(std::int64_t d, core::ExecutionContext&) override {
    asked = d;
    dep::migration_upgrade::PlannedDowntimeInfo i;
    i.Expected = dep::migration_upgrade::PlannedDowntimeExpectedEnum("UNKNOWN");
    return i;
  }
};

std::string RoundTrip(const std::string& path, const std::string& raw) { return served::Exchange(path, raw); }
std::vector<core::DualInterfacePtr> Build(const ApiDeps& deps, std::vector<std::string>* names) {
  return served::ServedApi::Build(deps, names);
}

TEST(ServedInterfaces, UpgradeRowsServeTheProvidersTheyAreGiven) {
  const std::vector<std::string> upgrade = {"com.tarvik.korvane.lcm.deployment.migration_upgrade",
                                            "com.tarvik.korvane.lcm.deployment.migration_upgrade.status",
                                            "com.tarvik.korvane.lcm.deployment.migration_upgrade.planned_downtime"};
  std::vector<std::string> without;
  Build(ApiDeps{GetTaskManager()}, &without);
  for (const auto& n : upgrade) EXPECT_EQ(std::count(without.begin(), without.end(), n), 0) << n;

  auto downtime = std::make_shared<Downtime>();
  ApiDeps deps{GetTaskManager(), std::make_shared<Migration>(), std::make_shared<UpgradeStatus>(), downtime};
  std::vector<std::string> names;
  auto interfaces = Build(deps, &names);
  for (const auto& n : upgrade) EXPECT_EQ(std::count(names.begin(), names.end(), n), 1) << n;

  testutil::TempDir dir;
  const std::string sock = dir / "zelc.socket";
  served::ServedApi api;
  ASSERT_TRUE(api.Serve(interfaces, sock));

  auto request = [&](const std::string& line) {
    return RoundTrip(sock, line + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  };
  std::string r = request("GET /lcm/rest/korvane/lcm/deployment/migration-upgrade/planned-downtime?duration=15");
  EXPECT_NE(r.find("200 OK"), std::string::npos) << r;
  EXPECT_NE(r.find("\"UNKNOWN\""), std::string::npos) << r;
  EXPECT_EQ(downtime->asked, 15);
  r = request("GET /lcm/rest/korvane/lcm/deployment/migration-upgrade/status");
  EXPECT_NE(r.find("200 OK"), std::string::npos) << r;
  r = request("POST /lcm/rest/korvane/lcm/deployment/migration-upgrade?action=check");
  EXPECT_NE(r.find("404"), std::string::npos) << r;
  r = request("POST /lcm/rest/korvane/lcm/deployment/migration-upgrade?action=check&tvk-task=true");
  EXPECT_NE(r.find("202"), std::string::npos) << r;
}

TEST(ServedInterfaces, EveryRowStandsInTheOrderOfRegistration) {
  std::vector<std::string> order;
  for (const auto& e : ServedInterfaces()) order.push_back(e.name);
  std::vector<std::string> expected;
  for (const char* n : {"pqy.session",
                        "pqy.tasks",
                        "korvane.lcm.discovery.product_catalog",
                        "korvane.lcm.discovery.associated_products",
                        "korvane.lcm.discovery.interop_report",
                        "korvane.lcm.interop.interop_bundle",
                        "korvane.lcm.interop.interop_validation",
                        "korvane.lcm.topology.nodes",
                        "korvane.lcm.update.pending",
                        "korvane.lcm.update.precheck_report",
                        "korvane.lcm.reports",
                        "korvane.lcm.notifications.ndc.certificate",
                        "korvane.lcm.deployment.ZOR_upgrade_controller",
                        "korvane.lcm.deployment.desired_state",
                        "korvane.lcm.deployment.precheck_list",
                        "korvane.lcm.deployment.repository",
                        "korvane.lcm.deployment.migration_upgrade",
                        "korvane.lcm.deployment.migration_upgrade.status",
                        "korvane.lcm.deployment.capabilities",
                        "korvane.lcm.patcher",
                        "korvane.lcm.deployment.upgrade_draft",
                        "korvane.lcm.deployment.target",
                        "korvane.lcm.deployment.source_config",
                        "korvane.lcm.upgrade_payload",
                        "korvane.lcm.deployment.migration_upgrade_internal",
                        "korvane.lcm.deployment.container",
                        "korvane.lcm.deployment.migration_upgrade.recommendation.capacity",
                        "korvane.lcm.deployment.migration_upgrade.recommendation.time_estimates",
                        "korvane.lcm.deployment.migration_upgrade.planned_downtime",
                        "korvane.lcm.deployment.prechecks",
                        "korvane.lcm.depot.services"}) {
    expected.push_back(std::string("com.tarvik.") + n);
  }
  EXPECT_EQ(order, expected);

  // Each row is served only over what it needs (the precheck report over
  // its provider, which the wiring builds from the report tasks).
  std::vector<std::string> bare;
  Build(ApiDeps{GetTaskManager()}, &bare);
  for (const char* n : {"com.tarvik.korvane.lcm.update.pending", "com.tarvik.korvane.lcm.update.precheck_report",
                        "com.tarvik.korvane.lcm.upgrade_payload", "com.tarvik.korvane.lcm.discovery.interop_report"}) {
    EXPECT_EQ(std::count(bare.begin(), bare.end(), n), 0) << n;
  }
}

// A stage manager whose attached image is refused for its dual-stack
// network.
struct DualStackManager : upgrade::iso::Manager {
  zelc::Status RestoreSoftwarePolicyFile(const Context&) override { return Ok(); }
  upgrade::iso::StageOutcome Stage(const Context&, const std::string&, const std::optional<std::string>&) override {
    upgrade::iso::stats::StageTelemetryData t;
    t.SourceVersion = "9.0.1.00200";
    t.TargetVersion = "9.0.2.00000";
    return {.Details = std::nullopt,
            .Telemetry = t,
            .Err = upgrade::iso::NewError(upgrade::iso::ErrBlockedTopology,
                                          "targetVersion=9.0.2.00000,sourceTopology=Dual Stack")};
  }
  zelc::Status Unstage(const Context&) override { return Ok(); }
};

class PayloadRow : public testutil::RootedTest {};

TEST_F(PayloadRow, ABlockedTopologyIsOneErrorNotificationAndATelemetryRecord) {
  if (!fakes::EnterNetNamespace()) GTEST_SKIP() << "no network namespace";
  auto sim = testsim::SimServer::Start();
  ASSERT_TRUE(sim) << sim.error().Text();
  const std::string sink = (*sim)->Info().httpUrl;
  telemetry::SetLocalURLResolver(
      [sink](const Context&, std::string_view path) -> std::optional<std::string> { return sink + std::string(path); });
  struct Unset {
    ~Unset() { telemetry::SetLocalURLResolver({}); }
  } unset;
  fakes::FakePath tools;  // the domain ID's command
  Put("/etc/tarvik-yult/instance.cfg", "instanceUuid=kr-instance-1\n");
  localization::testing::Localized loc(localization::testing::Bundles{
      {"en", "com.tarvik.korvane.zelc.rdu_on_prem.invalid_topology.dual_stack = Dual stack blocks {0}.\n"}});

  ApiDeps deps{GetTaskManager()};
  deps.payloadStage = std::make_shared<DualStackManager>();
  std::vector<std::string> names;
  auto interfaces = Build(deps, &names);
  EXPECT_EQ(std::count(names.begin(), names.end(), "com.tarvik.korvane.lcm.upgrade_payload"), 1);
  testutil::TempDir dir;
  const std::string sock = dir / "zelc.socket";
  served::ServedApi api;
  ASSERT_TRUE(api.Serve(interfaces, sock));

  std::string r = RoundTrip(sock, "POST /lcm/rest/korvane/lcm/upgrade-payload?action=stage&type=ISO HTTP/1.1\r\n"
                                  "Host: localhost\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_NE(r.find("200 OK"), std::string::npos) << r;
  auto body = nlohmann::json::parse(r.substr(std::min(r.size(), r.find("\r\n\r\n") + 4)), nullptr, false);
  ASSERT_TRUE(body.is_object()) << r;
  EXPECT_EQ(body.size(), 1u) << r;
  const auto& n = body["notifications"]["errors"][0];
  EXPECT_EQ(n["id"], "com.tarvik.korvane.zelc.rdu_on_prem.invalid_topology.dual_stack") << r;
  EXPECT_EQ(n["message"]["default_message"], "Dual stack blocks 9.0.2.00000.") << r;
  EXPECT_EQ(n["message"]["params"]["0"]["s"], "9.0.2.00000") << r;

  auto seen = (*sim)->Control("analytics");
  ASSERT_TRUE(seen) << seen.error().Text();
  std::vector<nlohmann::json> records;
  for (const auto& post : nlohmann::json::parse(*seen)) {
    auto record = nlohmann::json::parse(post.value("body", ""), nullptr, false);
    if (record.is_object() && record.value("@type", "") == "stage_upgrade_payload") records.push_back(record);
  }
  ASSERT_EQ(records.size(), 1u) << *seen;
  EXPECT_EQ(records[0]["invalid_source_topology"], "Dual Stack");
  EXPECT_EQ(records[0]["kr_uuid"], "kr-instance-1");
  EXPECT_NE(records[0]["error"].get<std::string>().find("invalid_topology.dual_stack"), std::string::npos);
}

// Before the start has ended only the calls that the authentication filter
// passes on unchecked to an introspection service are answered: any
// credentials, or another service, wait for the rest of the start.
TEST(StartGate, OnlyIntrospectionWithoutCredentialsNeedsOnlyTheWiring) {
  const std::string kService = "com.tarvik.quarn.std.introspection.service";
  struct Case {
    std::string name, service;
    std::optional<core::PropertyMap> security;  // none: no security context
    bool onlyWiring;
  } cases[] = {
      {"no security context", kService, std::nullopt, true},
      {"no scheme", "com.tarvik.quarn.std.introspection.operation", core::PropertyMap{}, true},
      {"the no-authentication scheme", "com.tarvik.quarn.std.introspection.provider",
       core::PropertyMap{{core::kSchemeID, std::string(core::kNoAuthenticationSchemeID)}}, true},
      {"a session", kService,
       core::PropertyMap{{core::kSchemeID, std::string(core::kSessionSchemeID)}, {"sessionId", std::string("s")}}, false},
      {"a scheme that is no text", kService, core::PropertyMap{{core::kSchemeID, std::int64_t{1}}}, false},
      {"another service", "com.tarvik.pqy.tasks", std::nullopt, false},
      {"a name that only starts like one", kService + "x", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto ec = core::NewExecutionContext(core::NewDefaultApplicationContext(),
                                        c.security ? core::NewSecurityContextImpl(*c.security) : nullptr);
    EXPECT_EQ(NeedsOnlyTheWiring(c.service, *ec), c.onlyWiring) << c.name;
  }
}

}  // namespace
}  // namespace zelc::cmd
