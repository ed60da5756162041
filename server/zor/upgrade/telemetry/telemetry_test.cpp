#include "server/zor/upgrade/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "server/localization/localization_testing.h"
#include "server/upgrade/progress/gojson.h"
#include "server/util/message/message.h"
#include "server/workflow/engine/engine.h"
#include "server/workflow/engine/testing.h"
#include "server/workflow/state/db/db.h"
#include "server/zor/internal/cfg/catalogue.h"

namespace zelc::zor::upgrade::telemetry {
namespace {

namespace cfg = internal::cfg;
namespace dm = zelc::upgrade::datamodels;
namespace progress = zelc::upgrade::progress;
namespace engine = workflow::engine;
using namespace std::chrono_literals;

constexpr util::message::Definition kSwitchoverFailed{"test.switchover.error", "test.switchover.resolution"};
constexpr util::message::Definition kCancelFailed{"test.cancel.error", "test.cancel.resolution"};
constexpr util::message::Definition kResumed{"test.resumed.error", "test.resumed.resolution"};

const TimePoint kT0 = std::chrono::sys_days{std::chrono::year{2026} / 12 / 1} + 8h;

cfg::Interface Nic(std::string name, std::vector<std::pair<std::string, std::string>> addrs = {}) {
  cfg::Interface i;
  i.Name = std::move(name);
  for (const auto& [type, family] : addrs) {
    component::network::config::Address a;
    a.Type = type;
    a.Family = family;
    i.Address.push_back(a);
  }
  return i;
}

// An engine whose environment the record reads, as a step's context sees it.
class Collecting : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(loc_.status.has_value());
    engine_ = engine::CreateEngine(workflow::process::Process{"ZOR", {}}, nullptr, workflow::state::db::Fresh("u-1"));
    ctx_ = engine::WithExecCtx(Context(), engine::ExecuteContext{.Engine = engine_, .State = {}, .Event = {}});
    uc_.UUID = "u-1";
    uc_.UpgradeParameters.Version = "9.0.1";
  }
  void TearDown() override { engine::testing::Stop(engine_); }
  template <class T>
  void Set(const cfg::Cfg<T>& v, const T& value) {
    ASSERT_TRUE(v.Store(ctx_, value));
  }
  void Statuses(std::vector<progress::Status> s) {
    uc_.CombinedStatus = progress::NewCombinedStatus("zor", 14, std::move(s));
  }
  Result<Record> Run() {
    Sources from{.DomainID = [](const Context&) -> Result<std::string> { return std::string("domain-7"); },
                 .InstanceUUID = [](const Context&) -> Result<std::string> { return std::string("kr-uuid"); },
                 .Now = [] { return kT0 + 1h; }};
    return Collect(ctx_, uc_, from);
  }
  static localization::testing::Bundles Texts() {
    auto b = localization::testing::FourLocales();
    for (const char* id : {"test.switchover.error", "test.switchover.resolution", "test.cancel.error",
                           "test.cancel.resolution", "test.resumed.error", "test.resumed.resolution"}) {
      b["en"] += std::string(id) + " = " + id + "\n";
    }
    return b;
  }
  localization::testing::Localized loc_{Texts()};
  std::shared_ptr<engine::Engine> engine_;
  Context ctx_;
  dm::UpgradeContext uc_;
};

// One upgrade that switched over, failed there and was cancelled: the
// record as the analytics channel receives it.
TEST_F(Collecting, GoldenRecordOfAFailedSwitchover) {
  Statuses({{.Key = "Initialize", .StartTime = kT0, .EndTime = kT0 + 89500ms, .Progress = 100},
            {.Key = "Switchover", .StartTime = kT0 + 2min, .EndTime = kT0 + 2min + 89999ms,
             .FailureError = kSwitchoverFailed.Err()},
            {.Key = "Cancel", .StartTime = kT0 + 5min, .EndTime = kT0 + 6min, .FailureError = kCancelFailed.Err()},
            {.Key = "NoSuchState", .StartTime = kT0, .EndTime = kT0 + 1h}});
  Set(cfg::DbSize, cfg::Bytes{1572864});
  Set(cfg::KrApplianceVersion.For("source"), util::appliance::Version{.Version = "8.0.3"});
  Set(cfg::KrHVFOLD, std::string("onprem"));
  Set(cfg::ParamResumeCount, std::int64_t{2});
  std::string good = progress::gojson::Marshal(progress::gojson::ErrorToJSON(kResumed.Err()), false);
  Set(cfg::ParamResumeDetails, std::vector<cfg::ByteString>{cfg::ByteString(good.begin(), good.end()),
                                                            cfg::ByteString{'n', 'o', 't', ' ', 'j', 's', 'o', 'n'}});
  Set(cfg::ParamLinkLocal, std::string("yes"));
  uc_.UpgradeParameters.Deployment.Size = "small";
  uc_.UpgradeParameters.Deployment.NetworkInfo = {.AutoTargetNetwork = false, .IPFamily = "IPv6", .Mode = "STATIC"};
  uc_.ApplySpec.StartSwitchover = kT0 + 30min;
  Set(cfg::NetInterfaces.For("source"),
      std::vector<cfg::Interface>{Nic("all"), Nic("eth0", {{"static", "inet"}, {"slaac", "inet6"}}), Nic("eth1")});
  Set(cfg::NetInterfaces.For("target"), std::vector<cfg::Interface>{Nic("all"), Nic("eth0"), Nic("eth1")});
  uc_.Notifications = quarnapi::notifications::Notifications{};
  uc_.Notifications->Warnings = std::vector<quarnapi::notifications::Notification>{
      {.Id = "w", .Time = std::nullopt, .Message = {.Id = "com.tarvik.korvane.zelc.interop.warning"}, .Resolution = std::nullopt}};
  auto r = Run();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->Upgraded) << "the cancel ran";
  EXPECT_EQ(r->UpgradeErr, "test.switchover.error") << "the switchover's failure, not the cancel's";
  EXPECT_EQ(r->UpgradeErrRes, "test.switchover.resolution");
  EXPECT_EQ(r->OverallDuration, 90 + 90 + 60) << "89.5 s and 89.999 s round to 90; the unknown state is left out";
  EXPECT_EQ(r->SwitchoverDuration, 90);
  EXPECT_EQ(r->CancelDuration, 60);
  EXPECT_EQ(r->DBSize, 1);
  EXPECT_EQ(r->ResumeDetails, "[test.resumed.error, test.resumed.resolution]") << "the bad entry is left out";
  EXPECT_TRUE(std::any_of(loc_.log->lines.begin(), loc_.log->lines.end(), [](const auto& l) {
    return l.msg.find("resume detail 2 is not a recorded error") != std::string::npos;
  })) << "and logged";
  EXPECT_EQ(r->TargetVersion, "9.0.1") << "the requested version when the target's is unknown";
  EXPECT_EQ(r->Feature.MultipleNics, "preserved");
  EXPECT_EQ(r->Feature.TargetNetwork, "AUTO(IPv4)");
  EXPECT_EQ(r->Feature.SourceNetwork, "STATIC(IPv4) + SLAAC(IPv6)");
  EXPECT_TRUE(r->Feature.InteropWarning);
  EXPECT_TRUE(r->Feature.OptimalDowntimeBehavior);
  EXPECT_EQ(r->Feature.TshirtSize, "small");

  const std::string got = ToJSON(*r) + "\n";
  const std::string path = "testdata/failed_switchover.json";
  const char* update = std::getenv("ZELC_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << got;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "no golden file " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());
}

// The outcome and the interface comparison, case by case.
TEST_F(Collecting, OutcomeAndInterfaces) {
  struct Case {
    std::string name;
    std::vector<progress::Status> statuses;
    std::size_t source, target;
    bool upgraded;
    std::string nics;
  };
  const std::vector<Case> cases{
      {"no cancel yet", {{.Key = "Switchover", .StartTime = kT0, .EndTime = kT0 + 1s}}, 3, 3, true, "preserved"},
      {"cancel pending in the record", {{.Key = "Cancel"}}, 2, 5, true, ""},
      {"cancel succeeded", {{.Key = "Cancel", .StartTime = kT0, .EndTime = kT0 + 1s, .Progress = 100}}, 3, 4, false,
       "not_preserved"},
      {"no target interfaces", {}, 3, 0, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Statuses(c.statuses);
    Set(cfg::NetInterfaces.For("source"), std::vector<cfg::Interface>(c.source, Nic("x")));
    Set(cfg::NetInterfaces.For("target"), std::vector<cfg::Interface>(c.target, Nic("x")));
    auto r = Run();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Upgraded, c.upgraded);
    EXPECT_EQ(r->Feature.MultipleNics, c.nics);
    EXPECT_EQ(r->UpgradeErr, "");
  }
  // The placement through the managed server: its most specific part.
  struct Place {
    std::optional<dm::KorvaneInventory> kr;
    std::string want;
  };
  const std::vector<Place> places{
      {std::nullopt, "Standalone_Nodri"},
      {dm::KorvaneInventory{.ResourcePoolPath = "/dc/rp", .ClusterPath = "/dc/c1", .HostPath = "/dc/h1"}, "Cluster"},
      {dm::KorvaneInventory{.ResourcePoolPath = "/dc/rp", .HostPath = "/dc/h1"}, "Resource_pool"},
      {dm::KorvaneInventory{.HostPath = "/dc/h1"}, "Host"},
      {dm::KorvaneInventory{.VMFolderPath = "/dc/vm", .DatastoreName = "ds1"}, ""},
  };
  for (const auto& p : places) {
    uc_.UpgradeParameters.Location.KRDeployment = p.kr;
    auto r = Run();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Feature.TargetLocation, p.want) << p.want;
  }
  // Without link-local addresses the target network is the deployment's.
  uc_.UpgradeParameters.Deployment.NetworkInfo = {.AutoTargetNetwork = false, .IPFamily = "IPv6", .Mode = "STATIC"};
  auto r = Run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Feature.TargetNetwork, "STATIC(IPv6)");
}

// Only the two identifiers fail the record; without a running engine the
// task durations are zeros and the record is still made.
TEST_F(Collecting, IdentifiersFailItAndAMissingEngineGivesZeros) {
  Sources broken{.DomainID = [](const Context&) -> Result<std::string> { return Fail("no domain"); },
                 .InstanceUUID = [](const Context&) -> Result<std::string> { return std::string("kr"); },
                 .Now = [] { return kT0; }};
  EXPECT_FALSE(Collect(ctx_, uc_, broken));
  broken.DomainID = [](const Context&) -> Result<std::string> { return std::string("d"); };
  broken.InstanceUUID = [](const Context&) -> Result<std::string> { return Fail("no uuid"); };
  EXPECT_FALSE(Collect(ctx_, uc_, broken));
  broken.InstanceUUID = [](const Context&) -> Result<std::string> { return std::string("kr"); };
  auto r = Collect(Context(), uc_, broken);
  ASSERT_TRUE(r) << r.error().Text();
  for (const auto& [key, secs] : r->Duration.Seconds) EXPECT_EQ(secs, 0) << key;
  EXPECT_EQ(r->StartTime, kT0) << "no combined status: now";
}

// A phase span that occurs twice counts its last occurrence; durations are
// truncated seconds; a missing task gives 0.
TEST(TaskDurationsFromSpans, LastPhaseWinsAndSecondsAreTruncated) {
  using workflow::state::Span;
  std::vector<Span> spans{
      {.Name = "Stage phase", .Start = {}, .End = {}, .Duration = 0,
       .Children = std::vector<Span>{{.Name = "Download OVA", .Start = {}, .End = {}, .Duration = 5000, .Children = {}}}},
      {.Name = "Stage phase", .Start = {}, .End = {}, .Duration = 0,
       .Children = std::vector<Span>{{.Name = "Deploy Target KR VM", .Start = {}, .End = {}, .Duration = 89999, .Children = {}}}},
  };
  auto t = TasksFromSpans("u", spans);
  std::map<std::string, std::int64_t> by(t.Seconds.begin(), t.Seconds.end());
  EXPECT_EQ(t.Seconds.size(), 20u);
  EXPECT_EQ(by["target_deployment"], 89);
  EXPECT_EQ(by["target_ova_download"], 0) << "the earlier occurrence of the phase is replaced";
  EXPECT_EQ(by["precheck"], 0);
}

}  // namespace
}  // namespace zelc::zor::upgrade::telemetry
