#include "server/component/service/config/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "server/zor/internal/adapter/adapter_testing.h"
#include "server/zor/internal/adapter/json_lists.h"
#include "tests/fakes/standins.h"

namespace zelc::zor::internal::adapter {
namespace {

namespace fs = std::filesystem;
namespace svc = component::service::config;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

svc::Service S(std::string name, std::string start, std::string def = "", svc::Type t = svc::Type::kOS) {
  return {.Name = std::move(name), .Type = t, .StartType = std::move(start), .DefaultStartType = std::move(def)};
}

// The service-control, kmon-cli and systemctl stand-ins over one services
// file ("name kind runstate starttype pid").
class ServiceStepsTest : public testing::StepTest {
 protected:
  void SetUp() override {
    StepTest::SetUp();
    tools.emplace(root_.path().string());
    ::setenv("ZELC_FAKE_SERVICES", Real("/services").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZELC_FAKE_SERVICES");
    tools.reset();
    StepTest::TearDown();
  }
  void Stored(const std::string& peer, const std::vector<svc::Service>& list) {
    auto raw = steps::Elements(svc::ToJSON(list));
    ASSERT_TRUE(raw);
    Set(cfg::ServiceTarvik.For(peer), *raw);
  }
  std::vector<svc::Service> StoredList(const std::string& peer) {
    auto l = svc::ListFromJSON(steps::Array(Get(cfg::ServiceTarvik.For(peer))));
    EXPECT_TRUE(l);
    return l ? *l : std::vector<svc::Service>{};
  }
  std::shared_ptr<Service> a = NewService();
  std::optional<fakes::StandIns> tools;
};

TEST_F(ServiceStepsTest, ListsOfNoneAndOfAll) {
  // Nothing set to start automatically, or all of it excluded: the
  // component gets an empty list.
  Stored("target", {S("m1", "MANUAL"), S("d1", "DISABLED"), S("a1", "AUTOMATIC")});
  EXPECT_EQ(a->EnableAll("target", {"a1", "x"})->Name, "service.EnableAll(target,EXCLUDE:a1,x)");
  for (const auto& step : {a->EnableAll("target", {"a1"}), a->DisableAll("target", {"a1"})}) {
    auto r = Run(step);
    EXPECT_FALSE(r.Err) << step->Name;
    EXPECT_EQ(r.Outcome, "") << step->Name;
  }
  EXPECT_THAT(tools->Lines(), IsEmpty());

  // No services at all: nothing to start, and the step says so.
  Stored("source", {});
  EXPECT_EQ(Run(a->StartAll("source", {})).Outcome, "all services are excluded");
  Stored("source", {S("k1", "AUTOMATIC", "", svc::Type::kKMon)});
  EXPECT_EQ(Run(a->StopAll("source", {"k1"})).Outcome, "all services are excluded");
  EXPECT_THAT(tools->Lines(), IsEmpty());

  // No exclusions: one start of everything, the outcome lists the records.
  Put("/services", "k1 kmon STOPPED AUTOMATIC N/A\nk2 kmon STOPPED AUTOMATIC N/A\n");
  Stored("source", {S("k1", "AUTOMATIC", "", svc::Type::kKMon), S("k2", "AUTOMATIC", "", svc::Type::kKMon)});
  auto all = Run(a->StartAll("source", {}));
  ASSERT_FALSE(all.Err) << all.Err->Text();
  EXPECT_EQ(all.Outcome, svc::Format(StoredList("source")));
  EXPECT_THAT(tools->Calls("service-control"), ElementsAre("--start --all"));
  EXPECT_EQ(Run(a->Start("source", "nope")).Outcome, "unknown: nope");
}

TEST_F(ServiceStepsTest, HealthFindingsReachTheCollector) {
  Put("/services", "up os STARTED AUTOMATIC N/A\ndown os STOPPED AUTOMATIC N/A\n");
  auto found = std::make_shared<status::Notifications>(cfg::ZorValidateAll, nullptr);
  auto healthy = Run(a->ValidateHealth(found, {"up"}));
  EXPECT_EQ(healthy.Outcome, "");
  EXPECT_FALSE(Get(cfg::ZorValidateAll).Errors);
  auto r = Run(a->ValidateHealth(found, {"up", "down"}));
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Outcome, "errors:1; warnings:0");
  auto stored = Get(cfg::ZorValidateAll);
  ASSERT_TRUE(stored.Errors);
  ASSERT_EQ(stored.Errors->size(), 1u);
  EXPECT_EQ((*stored.Errors)[0].Id, "korvane.deployment.migration_upgrade.services_are_not_running.error");
}

TEST_F(ServiceStepsTest, StartTypesCarryOverOnlyWhereTheSourceLeftItsDefault) {
  Stored("target", {S("a", "MANUAL"), S("b", "MANUAL"), S("c", "AUTOMATIC"), S("d", "MANUAL")});
  Stored("source", {S("a", "DISABLED", "MANUAL"), S("b", "MANUAL", "MANUAL"), S("c", "DISABLED", "AUTOMATIC")});
  auto r = Run(a->AlignStartType("target", "source"));
  ASSERT_FALSE(r.Err);
  auto got = StoredList("target");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].StartType, "DISABLED");   // changed on the source
  EXPECT_EQ(got[1].StartType, "MANUAL");     // the source kept its default
  EXPECT_EQ(got[2].StartType, "AUTOMATIC");  // automatic on the target
  EXPECT_EQ(got[3].StartType, "MANUAL");     // unknown to the source
  EXPECT_EQ(r.Outcome, svc::Format(got));
}

TEST_F(ServiceStepsTest, SshdSwitchFailuresAndTestRunsOfSet) {
  // The flag's folder is a file: allowing fails bare.
  Put("/etc/tarvik-zelc", "not a folder");
  auto allow = Run(a->SshdAllowRunning(true));
  EXPECT_EQ(a->SshdAllowRunning(true)->Name, "service(sshd).AllowRunning(true)");
  ASSERT_TRUE(allow.Err);
  EXPECT_THAT(testing::IDs(allow.Err), IsEmpty());
  fs::remove(Real("/etc/tarvik-zelc"));
  fs::create_directories(Real("/etc/tarvik-zelc/upgrade_in_progress/x"));
  auto forbid = Run(a->SshdAllowRunning(false));
  EXPECT_THAT(testing::IDs(forbid.Err), ElementsAre("korvane.deployment.migration_upgrade.cleanup.warning",
                                                    "korvane.deployment.migration_upgrade.cleanup.resolution"));

  auto set = a->Set("target", "k1");
  EXPECT_TRUE(Supports(set));
  EXPECT_EQ(Run(set).Outcome, "unknown: k1");
  Set(cfg::ServiceOs.For("target").WithExt("k1"), cfg::RawJSON{svc::ToJSON(S("k1", "MANUAL"))});
  auto failed = RunWithSpec(set, "error");
  EXPECT_THAT(testing::IDs(failed.Err),
              Contains("korvane.deployment.migration_upgrade.service.failed_to_update_config.error"));
  EXPECT_EQ(RunWithSpec(set, "ok").Outcome, svc::String(S("k1", "MANUAL")));
  EXPECT_THAT(tools->Lines(), IsEmpty());
}

}  // namespace
}  // namespace zelc::zor::internal::adapter
