// The draft validation driver over fake validators, a fake status reader
// and a counting session pool: the wizard's chain of choices, the
// switchover schedule, the placement and network checks. Every case ends
// with each session it took handed back and no layout folder left.
#include "server/upgrade/draft/validation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"
#include "tests/testutil/testutil.h"

namespace zelc::upgrade::draft {
// Named: the unity build joins the module's tests.
namespace validation_test {

namespace fs = std::filesystem;
namespace lt = localization::testing;
namespace mu = quarnapi::korvane::lcm::deployment::migration_upgrade;
namespace common = dep::common;
using namespace std::chrono_literals;
using util::notifications::Wrapper;
using V = std::vector<std::string>;

std::string Source(const std::string& rel) {
  const char* src = std::getenv("ZELC_SOURCE_DIR");
  return std::string(src != nullptr ? src : ".") + "/" + rel;
}

lt::Bundles Shipped() {
  lt::Bundles b;
  for (const char* loc : {"en", "es", "fr", "ja"}) {
    std::ifstream in(Source(std::string("server/localization/locale/") + loc + "/zelc.kelmsg"));
    b[loc] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return b;
}

std::string MsgID(const Error& e) {
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  const auto* f = p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
  return f && !f->Messages.empty() ? f->Messages[0].Id : "not a standard error: " + e.Text();
}

V Ids(const std::optional<std::vector<Notification>>& l) {
  V out;
  for (const auto& n : l.value_or(std::vector<Notification>{})) out.push_back(n.Id);
  return out;
}

V Args(const quarn::standard::LocalizableMessage& m) {
  V out;
  if (m.Params) {
    for (size_t i = 0; m.Params->contains(std::to_string(i)); ++i) out.push_back(m.Params->at(std::to_string(i)).S.value_or("?"));
  }
  return out;
}

Notification Note(const std::string& id) {
  Notification n;
  n.Id = id;
  n.Message.Id = id;
  return n;
}
Wrapper Errors(const std::string& id) {
  Wrapper w = util::notifications::NewWrapper();
  w.WithError(Note(id));
  return w;
}
Wrapper Warnings(const std::string& id) {
  Wrapper w = util::notifications::NewWrapper();
  w.WithWarning(Note(id));
  return w;
}

common::Connection Conn(const std::string& host, const std::string& password = "pw-1") {
  common::Connection c;
  c.Hostname = host;
  c.Username = "administrator@tarvik.local";
  c.Password = password;
  return c;
}

bool AllAbsent(const UpgradeDraftAppliancePlacementValidation& v) {
  return !v.Folder && !v.Resource && !v.Appliance && !v.DeploymentSize && !v.DataStore && !v.Network &&
         v.Notifications == Notifications{};
}

struct FakeStatus : StatusReader {
  std::optional<mu::StatusInfo> info;  // none: unreadable
  Result<mu::StatusInfo> Get(ExecutionContext&) override {
    if (!info) return Fail("status unreadable");
    return *info;
  }
};

struct FakeDep : DepValidator {
  std::vector<datamodels::KorvaneInventory>* asked = nullptr;
  std::optional<Wrapper> poolNotes;
  bool poolFound = true;
  bool dcFound = true;
  Wrapper vmNotes = util::notifications::NewWrapper();
  ApiClient api = std::make_shared<kalto::zyvo25::Client>();
  std::pair<Found, std::optional<kalto::object::ResourcePool>> GetValidKrResourcePool(
      const Context&, kalto::find::Finder&, const datamodels::KorvaneInventory& inv) override {
    if (asked) asked->push_back(inv);
    if (!poolFound) return {{poolNotes, std::nullopt}, std::nullopt};
    return {{poolNotes, std::nullopt}, kalto::object::ResourcePool(api, {"ResourcePool", "resgroup-23", ""})};
  }
  std::pair<Found, std::optional<kalto::object::Datacenter>> GetValidDatacenter(
      const Context&, const ApiClient&, const kalto::object::ResourcePool&) override {
    if (!dcFound) return {{Errors("korvane.deployment.migration_upgrade.deployment_validation_error"), std::nullopt}, std::nullopt};
    return {{util::notifications::NewWrapper(), std::nullopt}, kalto::object::Datacenter(api, {"Datacenter", "datacenter-1", ""})};
  }
  Found ValidateVM(const Context&, kalto::find::Finder&, const datamodels::ApplianceDeployment&) override {
    return {vmNotes, std::nullopt};
  }
};

class ValidationTest : public ::testing::Test {
 public:
  void SetUp() override {
    layout_ = tmp_.path() / "layout.json";
    testutil::WriteFile(layout_, R"({"small": {"cpu": 2}})");
    fs::create_directories(tmp_.path() / "temp");
    dep_->asked = &asked_;
    deps_.access.createClient = [this](const Context&, const std::optional<datamodels::Connection>& c) {
      const std::string host = c ? c->Hostname : "";
      connected_.push_back(c);
      zor::client::ClientResult r;
      if (refused_.contains(host)) {
        r.Err = Error("connection refused");
        return r;
      }
      r.Client = std::make_shared<kalto::Client>(dep_->api);
      ++taken_;
      return r;
    };
    deps_.access.release = [this](const Context&, const KaltoClient& c) {
      EXPECT_TRUE(c);
      ++released_;
    };
    deps_.access.findVM = [this](const Context&,
                                 const ApiClient& api) -> Result<std::optional<kalto::object::VirtualMachine>> {
      if (!vmFound_) return std::optional<kalto::object::VirtualMachine>();
      return std::optional<kalto::object::VirtualMachine>(
          kalto::object::VirtualMachine(api, {"VirtualMachine", "vm-41", ""}));
    };
    deps_.access.vmName = [](const Context&, const KaltoClient&, const kalto::object::VirtualMachine&) -> Result<std::string> {
      return std::string("korvane-src");
    };
    deps_.access.getNetwork = [this](const Context&, const kalto::object::VirtualMachine&,
                                     const ApiClient&) -> Result<SourceNetwork> {
      return SourceNetwork{"VM Network", "DHCP", families_};
    };
    deps_.access.sourceSize = [](const Context&) -> Result<component::deployment::config::VMResource> {
      component::deployment::config::VMResource r;
      r.TypeName = "medium-lstorage";
      return r;
    };
    deps_.depValidator = dep_;
    auto fake = [this](const std::string& name) {
      return [this, name](const Context& ctx, const datamodels::ValidationParams& p) {
        calls_.push_back(name);
        // Every call to the target is bounded.
        EXPECT_TRUE(ctx.Deadline() && *ctx.Deadline() <= Clock::now() + kValidationDeadline) << name;
        seen_[name] = p;
        if (name == "resources") layoutSeen_ = fs::exists(fs::path(p.ScriptsLocation.LocalPath) /
                                                            "scripts/patches/payload/components-script/hardware_component/config/layout.json");
        auto it = outcomes_.find(name);
        return it != outcomes_.end() ? it->second : precheck::Outcome{util::notifications::NewWrapper(), std::nullopt};
      };
    };
    deps_.sourceContainerValidator = fake("source");
    deps_.certificateValidator = fake("certificate");
    deps_.computeResourceValidator = fake("resources");
    deps_.targetNetworkValidator = fake("network");
    deps_.staticTargetValidator = fake("static");
    deps_.hostManagementValidator = fake("host");
    deps_.containerTypeValidator = fake("container");
    deps_.getTargetVMResourcesWithValidation = [this](const Context&, const datamodels::UpgradeParameters& p) {
      calls_.push_back("sizing");
      sized_ = p.Deployment;
      component::deployment::config::VMResource r;
      if (sizeNotes_.HasErrors()) return std::pair{r, sizeNotes_};
      r.CPU = 4;
      r.Memory = 16384;
      r.TypeName = "small";
      return std::pair{r, sizeNotes_};
    };
    deps_.findNetwork = [](const Context&, kalto::find::Finder&, const std::string& name) -> Status {
      if (name != "VM Network" && name != "pg-mgmt") return Fail("network '" + name + "' not found");
      return Ok();
    };
    // No default datacenter lookup: the fake client answers no call.
    deps_.finderFactory = [](const ApiClient& api, std::optional<bool> all) {
      return kalto::find::Finder(api, all.value_or(false));
    };
    deps_.tempRoot = (tmp_.path() / "temp").string();
    deps_.layoutFile = layout_.string();
    deps_.now = [this] { return now_; };
  }
  void TearDown() override {
    EXPECT_EQ(taken_, released_) << "a session was not handed back";
    for (const auto& e : fs::directory_iterator(tmp_.path() / "temp")) ADD_FAILURE() << "left behind: " << e.path();
  }

  DriverOutcome Run(const UpgradeDraftUpdateSpec& p, const UpgradeDraftInfo& d) {
    calls_.clear();
    return NewValidationDriver(status_, deps_)->ValidateDraftPayload(*ec_, p, d);
  }

  // A server-target patch: the source's own server, a folder, nothing else.
  static UpgradeDraftUpdateSpec ServerPatch() {
    UpgradeDraftUpdateSpec p;
    p.Version = "1";
    auto& adc = p.ApplianceDeploymentConfig.emplace();
    adc.SourceContainer = Conn("src.example");
    auto& k = adc.Location.emplace().Korvane.emplace();
    k.Connection = Conn("kr.example");
    k.PlacementConfig.VmFolderPath = "/dc1/vm/infra";
    p.VmFolderPathMoid = "/group-d1/group-v4/group-v40";
    p.VmFolderPathMoidType = "/Datacenter/Folder/Folder";
    return p;
  }
  // The draft as ServerPatch leaves it.
  static UpgradeDraftInfo FolderChosen() {
    UpgradeDraftInfo d;
    auto& adc = d.ApplianceDeploymentConfig;
    adc.SourceContainer = Conn("src.example");
    auto& k = adc.Location.emplace().Korvane.emplace();
    k.Connection = Conn("kr.example");
    k.PlacementConfig.VmFolderPath = "/dc1/vm/infra";
    d.VmFolderPathMoid = "/group-d1/group-v4/group-v40";
    return d;
  }
  // The draft with a resource, a size and a datastore chosen as well.
  static UpgradeDraftInfo Placed() {
    UpgradeDraftInfo d = FolderChosen();
    auto& kp = d.ApplianceDeploymentConfig.Location->Korvane->PlacementConfig;
    kp.ClusterPath = "/dc1/host/cluster1";
    kp.DatastoreName = "datastore1";
    kp.NetworkName = "VM Network";
    d.ResourcePathMoid = "domain-c20";
    d.ApplianceDeploymentConfig.Appliance.Size = common::ApplianceSizeEnum{"SMALL"};
    d.ApplianceDeploymentConfig.Appliance.DiskSize = common::StorageSizeEnum{"REGULAR"};
    d.ApplianceDeploymentConfig.Appliance.ThinDiskMode = true;
    return d;
  }
  static UpgradeDraftUpdateSpec PlacedPatch() {
    UpgradeDraftUpdateSpec p = ServerPatch();
    auto& kp = p.ApplianceDeploymentConfig->Location->Korvane->PlacementConfig;
    kp.ClusterPath = "/dc1/host/cluster1";
    kp.DatastoreName = "datastore1";
    p.ResourcePathMoid = "domain-c20";
    p.ApplianceDeploymentConfig->Appliance.Size = common::ApplianceSizeEnum{"SMALL"};
    p.ApplianceDeploymentConfig->Appliance.DiskSize = common::StorageSizeEnum{"REGULAR"};
    return p;
  }
  static common::KrPlacementConfig& Kp(UpgradeDraftUpdateSpec& p) {
    return p.ApplianceDeploymentConfig->Location->Korvane->PlacementConfig;
  }
  static const common::KrPlacementConfig& Kp(const UpgradeDraftInfo& d) {
    return d.ApplianceDeploymentConfig.Location->Korvane->PlacementConfig;
  }
  static common::KrPlacementConfig& Kp(UpgradeDraftInfo& d) {
    return d.ApplianceDeploymentConfig.Location->Korvane->PlacementConfig;
  }
  bool Called(const std::string& name) const { return std::ranges::find(calls_, name) != calls_.end(); }

  lt::Localized loc_{Shipped()};
  quarn::core::ExecutionContextPtr ec_ = lt::CallerIn("");
  testutil::TempDir tmp_;
  fs::path layout_;
  std::shared_ptr<FakeStatus> status_ = std::make_shared<FakeStatus>();
  std::shared_ptr<FakeDep> dep_ = std::make_shared<FakeDep>();
  ValidationDeps deps_;
  std::map<std::string, precheck::Outcome> outcomes_;
  std::map<std::string, datamodels::ValidationParams> seen_;
  std::vector<datamodels::KorvaneInventory> asked_;
  std::vector<std::optional<datamodels::Connection>> connected_;
  std::set<std::string> refused_;
  V calls_;
  V families_{"IPV4"};
  Wrapper sizeNotes_ = util::notifications::NewWrapper();
  datamodels::ApplianceDeployment sized_;
  bool vmFound_ = true;
  bool layoutSeen_ = false;
  int taken_ = 0, released_ = 0;
  TimePoint now_ = std::chrono::sys_days{std::chrono::year{2030} / 1 / 15} + 10h;
};

// The wizard's chain: what a changed earlier choice clears, and where the
// call stops.
TEST_F(ValidationTest, ChangedChoicesClearTheLaterOnes) {
  struct Case {
    const char* name;
    std::function<UpgradeDraftInfo()> draft;
    std::function<UpgradeDraftUpdateSpec()> patch;
    V calls;              // validators run, in order
    bool emptyResult;     // all six records absent
    std::function<void(const UpgradeDraftInfo&)> expect;
  } cases[] = {
      {"a changed source host name resets the draft and stops after the source check",
       [] { return Placed(); },
       [] {
         auto p = PlacedPatch();
         p.ApplianceDeploymentConfig->SourceContainer = Conn("other-src.example");
         return p;
       },
       {"source"}, false,
       [](const UpgradeDraftInfo& d) {
         EXPECT_FALSE(d.ApplianceDeploymentConfig.Location);
         EXPECT_FALSE(d.ResourcePathMoid);
         EXPECT_FALSE(d.VmFolderPathMoid);
         EXPECT_FALSE(d.ApplianceDeploymentConfig.Appliance.Size);
         EXPECT_EQ(d.ApplianceDeploymentConfig.Appliance.ThinDiskMode, false);
         EXPECT_EQ(d.ApplianceDeploymentConfig.SourceContainer->Hostname, "other-src.example");
       }},
      {"a changed source password resets nothing",
       [] { return Placed(); },
       [] {
         UpgradeDraftUpdateSpec p;
         p.ApplianceDeploymentConfig.emplace().SourceContainer = Conn("src.example", "new-password");
         return p;
       },
       {"source"}, false,
       [](const UpgradeDraftInfo& d) {
         EXPECT_EQ(Kp(d).ClusterPath, "/dc1/host/cluster1");
         EXPECT_EQ(d.ApplianceDeploymentConfig.Appliance.Size->Text(), "SMALL");
         EXPECT_EQ(d.ApplianceDeploymentConfig.SourceContainer->Password, "new-password");
       }},
      {"a target differing only in password clears the target choices",
       [] { return Placed(); },
       [] {
         auto p = PlacedPatch();
         p.ApplianceDeploymentConfig->Location->Korvane->Connection->Password = "changed";
         return p;
       },
       {"source", "certificate"}, true,
       [](const UpgradeDraftInfo& d) {
         EXPECT_EQ(d.ApplianceDeploymentConfig.Location->Korvane->Connection->Password, "changed");
         EXPECT_FALSE(Kp(d).ClusterPath);
         EXPECT_FALSE(Kp(d).DatastoreName);
         EXPECT_FALSE(d.ResourcePathMoid);
         EXPECT_FALSE(d.ApplianceDeploymentConfig.Appliance.Size);
         EXPECT_EQ(d.SourceVmName, "korvane-src");
       }},
      {"a new folder is stored and the call returns at once",
       [] {
         auto d = Placed();
         Kp(d).VmFolderPath.reset();
         return d;
       },
       [] { return PlacedPatch(); },
       {"source", "certificate"}, true,
       [](const UpgradeDraftInfo& d) {
         EXPECT_EQ(Kp(d).VmFolderPath, "/dc1/vm/infra");
         EXPECT_EQ(d.VmFolderPathMoidType, "/Datacenter/Folder/Folder");
         EXPECT_FALSE(d.ResourcePathMoid);
         EXPECT_FALSE(Kp(d).ClusterPath);
         EXPECT_FALSE(d.ApplianceDeploymentConfig.Appliance.Size);
       }},
      {"a new resource returns right after the resource check",
       [] { return FolderChosen(); },
       [] { return PlacedPatch(); },
       {"source", "certificate", "resources"}, false,
       [](const UpgradeDraftInfo& d) {
         EXPECT_EQ(Kp(d).ClusterPath, "/dc1/host/cluster1");
         EXPECT_EQ(d.ResourcePathMoid, "domain-c20");
         EXPECT_FALSE(d.ApplianceDeploymentConfig.Appliance.Size);
         EXPECT_FALSE(Kp(d).DatastoreName);
       }},
      {"SAME never clears and forces thin disks",
       [] {
         auto d = Placed();
         Kp(d).VmFolderPath = "/dc1/vm";
         d.ResourcePathMoid = "resgroup-23";
         return d;
       },
       [] {
         auto p = PlacedPatch();
         p.DeploymentLocationConfig = UpgradeDraftDeploymentConfigEnum{"SAME"};
         p.ApplianceDeploymentConfig->Appliance.ThinDiskMode = false;
         p.ApplianceDeploymentConfig->Appliance.Size = common::ApplianceSizeEnum{"medium"};
         Kp(p).DatastoreName = "datastore2";
         Kp(p).NetworkName = "VM Network";
         return p;
       },
       {"source", "certificate", "resources", "sizing", "resources", "network", "static"}, false,
       [](const UpgradeDraftInfo& d) {
         EXPECT_EQ(Kp(d).VmFolderPath, "/dc1/vm/infra");
         EXPECT_EQ(d.ResourcePathMoid, "domain-c20");
         EXPECT_EQ(d.ApplianceDeploymentConfig.Appliance.Size->Text(), "MEDIUM");
         EXPECT_EQ(Kp(d).DatastoreName, "datastore2");
         EXPECT_EQ(Kp(d).NetworkName, "VM Network");
         EXPECT_EQ(d.ApplianceDeploymentConfig.Appliance.ThinDiskMode, true);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Run(c.patch(), c.draft());
    ASSERT_FALSE(out.error) << out.error->Text();
    EXPECT_EQ(calls_, c.calls);
    EXPECT_EQ(AllAbsent(out.result), c.emptyResult);
    EXPECT_FALSE(HasError(out.result));
    c.expect(out.draft);
  }
  // The SAME patch's conversion already saw thin disks.
  EXPECT_EQ(seen_["resources"].Deployment.ThinDiskMode, true);
}

// A server target without a host name of its own, beside a source
// container, is the source's managing server; without either it is the
// appliance's own server.
TEST_F(ValidationTest, AServerTargetWithoutHostNameIsTheSourcesServer) {
  auto p = ServerPatch();
  p.ApplianceDeploymentConfig->Location->Korvane->Connection = Conn("");
  auto out = Run(p, UpgradeDraftInfo{});
  ASSERT_FALSE(out.error);
  ASSERT_GE(connected_.size(), 1u);
  ASSERT_TRUE(connected_[0]);
  EXPECT_EQ(connected_[0]->Hostname, "src.example");
  EXPECT_EQ(out.draft.ApplianceDeploymentConfig.Location->Korvane->Connection->Hostname, "src.example");

  p.ApplianceDeploymentConfig->SourceContainer.reset();
  connected_.clear();
  out = Run(p, UpgradeDraftInfo{});
  ASSERT_FALSE(out.error);
  ASSERT_GE(connected_.size(), 1u);
  EXPECT_FALSE(connected_[0]);
  EXPECT_FALSE(out.draft.ApplianceDeploymentConfig.Location->Korvane->Connection);
}

// What stops the call early, and with which notifications or error.
TEST_F(ValidationTest, FindingsAndFailuresOfTheSourceAndTarget) {
  struct Case {
    const char* name;
    std::function<void(ValidationTest&)> arrange;
    std::string error;          // a call error's message
    V topErrors;                // else these top-level errors
    bool sourceStored;          // the patch's source container reached the draft
  } cases[] = {
      {"the source check reports an error",
       [](ValidationTest& t) { t.outcomes_["source"] = {Errors("vm_not_found.source"), std::nullopt}; },
       "", {"vm_not_found.source"}, false},
      {"the source check cannot be done",
       [](ValidationTest& t) { t.outcomes_["source"] = {std::nullopt, Error("no")}; },
       "korvane.deployment.upgrade_draft.connection.error", {}, false},
      {"the certificate check cannot be done",
       [](ValidationTest& t) { t.outcomes_["certificate"] = {std::nullopt, Error("no")}; },
       "com.tarvik.korvane.zelc.undetected.product.general.error", {}, true},
      {"the certificate does not parse",
       [](ValidationTest& t) { t.outcomes_["certificate"] = {Errors("failed_to_parse.error"), std::nullopt}; },
       "", {"failed_to_parse.error"}, true},
      {"the target refuses the session",
       [](ValidationTest& t) { t.refused_.insert("kr.example"); },
       "", {"com.tarvik.korvane.zelc.undetected.product.general.error"}, true},
      {"the pool's datacenter is not found",
       [](ValidationTest& t) { t.dep_->dcFound = false; },
       "korvane.deployment.upgrade_draft.inventory_fetch.error", {}, true},
      {"the resources check cannot be done",
       [](ValidationTest& t) { t.outcomes_["resources"] = {std::nullopt, Error("no")}; },
       "korvane.deployment.upgrade_draft.inventory_fetch.error", {}, true},
      {"the target network check cannot be done",
       [](ValidationTest& t) { t.outcomes_["network"] = {std::nullopt, Error("no")}; },
       "korvane.deployment.upgrade_draft.network_fetch.error", {}, true},
      {"the source VM is not found for the IP family",
       [](ValidationTest& t) { t.vmFound_ = false; },
       "korvane.deployment.upgrade_draft.connection.error", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outcomes_.clear();
    refused_.clear();
    dep_->dcFound = true;
    vmFound_ = true;
    c.arrange(*this);
    auto p = PlacedPatch();
    p.ApplianceDeploymentConfig->SourceContainer = Conn("src.example", "pw-2");
    Kp(p).NetworkName = "VM Network";
    p.ApplianceDeploymentConfig->Appliance.NetworkSettings.emplace().Mode = common::NetworkNetworkModeEnum{"DHCP"};
    auto out = Run(p, Placed());
    if (!c.error.empty()) {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(MsgID(*out.error), c.error);
      continue;
    }
    ASSERT_FALSE(out.error) << out.error->Text();
    EXPECT_EQ(Ids(out.result.Notifications.Errors), c.topErrors);
    EXPECT_TRUE(HasError(out.result));
    EXPECT_EQ(out.draft.ApplianceDeploymentConfig.SourceContainer->Password, c.sourceStored ? "pw-2" : "pw-1");
  }
}

// The switchover start stays four hours ahead of the running upgrade's
// start, or of now.
TEST_F(ValidationTest, SwitchoverSchedule) {
  const TimePoint t0 = now_ - 1h;
  const TimePoint keptStart = now_ + 48h, keptEnd = now_ + 50h;
  struct Case {
    const char* name;
    std::optional<mu::StatusInfo> status;
    std::optional<TimePoint> start;
    std::optional<TimePoint> end;
    const char* switchover;  // "" for none
    bool early;
    std::optional<TimePoint> storedStart, storedEnd;
  };
  mu::StatusInfo running;
  running.Status = common::StatusEnum{"RUNNING"};
  running.StartTime = t0;
  mu::StatusInfo runningNoStart;
  runningNoStart.Status = common::StatusEnum{"RUNNING"};
  mu::StatusInfo prepared;
  prepared.Status = common::StatusEnum{"SUCCEEDED"};
  prepared.CurrentState = mu::StatusStateEnum{"PREPARED"};
  const Case cases[] = {
      {"exactly four hours ahead passes", std::nullopt, now_ + 4h, std::nullopt, "", false, now_ + 4h, keptEnd},
      {"a nanosecond less is too early", std::nullopt, now_ + 4h - 1ns, now_ + 9h, "OTHER", true, keptStart, keptEnd},
      {"measured from the running upgrade's start", running, t0 + 4h, t0 + 6h, "SCHEDULED", false, t0 + 4h, t0 + 6h},
      {"the running upgrade's start, too early", running, t0 + 4h - 1ns, std::nullopt, "", true, keptStart, keptEnd},
      {"a running upgrade without start time: now", runningNoStart, now_ + 4h - 1ns, std::nullopt, "", true, keptStart,
       keptEnd},
      {"PREPARED accepts any time", prepared, now_ - 24h, std::nullopt, "", false, now_ - 24h, keptEnd},
      {"not scheduled clears both, also this patch's", std::nullopt, now_ + 5h, now_ + 6h, "IMMEDIATE", false,
       std::nullopt, std::nullopt},
      {"no switchover kind keeps them", std::nullopt, std::nullopt, std::nullopt, "", false, keptStart, keptEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status_->info = c.status;
    UpgradeDraftInfo d = Placed();
    d.StartSwitchover = keptStart;
    d.EndSwitchover = keptEnd;
    auto p = PlacedPatch();
    p.StartSwitchover = c.start;
    p.EndSwitchover = c.end;
    if (*c.switchover) p.Switchover = UpgradeDraftSwitchoverTypeEnum{c.switchover};
    auto out = Run(p, d);
    ASSERT_FALSE(out.error);
    EXPECT_EQ(Ids(out.result.Notifications.Errors),
              c.early ? V{"korvane.deployment.upgrade_draft.early_switchover_time"} : V{});
    EXPECT_EQ(out.draft.StartSwitchover, c.storedStart);
    EXPECT_EQ(out.draft.EndSwitchover, c.storedEnd);
    // While an upgrade runs the target is not looked at.
    EXPECT_EQ(Called("certificate"), !(c.status && c.status->Status == std::string_view("RUNNING")));
  }
}

// Which of the three paths a valid compute resource leaves in the draft.
TEST_F(ValidationTest, ThePoolPathWinsOverTheClusterPathOverTheHostPath) {
  struct Case {
    std::optional<std::string> host, cluster, pool;
    V stored;  // host, cluster, pool
  } cases[] = {
      {"/dc1/host/cluster1/host01", "/dc1/host/cluster1", "/dc1/host/cluster1/Resources/rp-mgmt",
       {"", "", "/dc1/host/cluster1/Resources/rp-mgmt"}},
      {"/dc1/host/cluster1/host01", "/dc1/host/cluster1", std::nullopt, {"", "/dc1/host/cluster1", ""}},
      {"/dc1/host/host03", std::nullopt, "", {"/dc1/host/host03", "", ""}},
  };
  for (const auto& c : cases) {
    auto p = PlacedPatch();
    Kp(p).HostPath = c.host;
    Kp(p).ClusterPath = c.cluster;
    Kp(p).ResourcePoolPath = c.pool;
    auto out = Run(p, FolderChosen());
    ASSERT_FALSE(out.error);
    const auto& kp = Kp(out.draft);
    EXPECT_EQ((V{kp.HostPath.value_or(""), kp.ClusterPath.value_or(""), kp.ResourcePoolPath.value_or("")}), c.stored);
    EXPECT_TRUE(layoutSeen_);
  }
  // The lookup saw the patch's paths.
  ASSERT_FALSE(asked_.empty());
  EXPECT_EQ(asked_.back().HostPath, "/dc1/host/host03");
  EXPECT_EQ(asked_.back().DatastoreName, "datastore1");
}

// A resource lookup with a pool and an empty wrapper, or with errors, is
// not valid: the draft keeps its resource, and the patch is a resource
// change with the lookup's findings.
TEST_F(ValidationTest, AResourceLookupWithAnyWrapperFails) {
  for (const auto& notes : {util::notifications::NewWrapper(), Errors("cannot_find_cluster_error")}) {
    dep_->poolNotes = notes;
    auto p = PlacedPatch();
    p.ResourcePathMoid = "domain-c99";
    auto out = Run(p, Placed());
    ASSERT_FALSE(out.error);
    EXPECT_EQ(out.draft.ResourcePathMoid, "domain-c20");
    EXPECT_FALSE(out.draft.ApplianceDeploymentConfig.Appliance.Size);
    EXPECT_EQ(Ids(out.result.Resource->Notifications.Errors), Ids(notes.Errors));
    EXPECT_FALSE(Called("resources"));
  }
}

TEST_F(ValidationTest, SizesAndDatastore) {
  // Stored upper case; the validators see lower case.
  auto p = PlacedPatch();
  p.ApplianceDeploymentConfig->Appliance.Size = common::ApplianceSizeEnum{"large"};
  p.ApplianceDeploymentConfig->Appliance.DiskSize = common::StorageSizeEnum{"xLarge"};
  p.ApplianceDeploymentConfig->Appliance.RootPassword = "Root-Secret-9!";
  p.ApplianceDeploymentConfig->Appliance.Name = "korvane-new";
  auto out = Run(p, Placed());
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.draft.ApplianceDeploymentConfig.Appliance.Size->Text(), "LARGE");
  EXPECT_EQ(out.draft.ApplianceDeploymentConfig.Appliance.DiskSize->Text(), "XLARGE");
  EXPECT_EQ(sized_.Size, "large");
  EXPECT_EQ(sized_.DiskSize, "xlarge");
  EXPECT_EQ(out.draft.ApplianceDeploymentConfig.Appliance.Name, "korvane-new");
  // The size check's log line names the deployment without its password.
  bool logged = false;
  for (const auto& l : loc_.log->lines) {
    EXPECT_EQ(l.msg.find("Root-Secret-9!"), std::string::npos) << l.msg;
    logged = logged || l.msg.find("Validation spec is") != std::string::npos;
  }
  EXPECT_TRUE(logged);

  // A size without disk size: no check, neither stored.
  p = PlacedPatch();
  p.ApplianceDeploymentConfig->Appliance.DiskSize.reset();
  auto d = FolderChosen();
  d.ResourcePathMoid = "domain-c20";
  out = Run(p, d);
  ASSERT_FALSE(out.error);
  EXPECT_FALSE(Called("sizing"));
  EXPECT_FALSE(out.draft.ApplianceDeploymentConfig.Appliance.Size);
  EXPECT_FALSE(out.draft.ApplianceDeploymentConfig.Appliance.DiskSize);

  // A size the layout does not offer: its findings, nothing stored.
  sizeNotes_ = Errors("korvane.deployment.migration_upgrade.size.option_not_valid");
  out = Run(PlacedPatch(), d);
  ASSERT_FALSE(out.error);
  EXPECT_EQ(Ids(out.result.DeploymentSize->Notifications.Errors), V{"korvane.deployment.migration_upgrade.size.option_not_valid"});
  EXPECT_FALSE(out.draft.ApplianceDeploymentConfig.Appliance.Size);
  sizeNotes_ = util::notifications::NewWrapper();

  // A datastore with warnings only is stored, the warnings are dropped;
  // one with errors is not.
  d = Placed();
  Kp(d).DatastoreName = "datastore2";
  outcomes_["resources"] = {Warnings("datastore.low_space"), std::nullopt};
  out = Run(PlacedPatch(), d);
  ASSERT_FALSE(out.error);
  EXPECT_EQ(Kp(out.draft).DatastoreName, "datastore1");
  EXPECT_EQ(out.result.DataStore->Notifications, Notifications{});
  outcomes_["resources"] = {Errors("datastore.no_space"), std::nullopt};
  out = Run(PlacedPatch(), d);
  ASSERT_FALSE(out.error);
  EXPECT_EQ(Kp(out.draft).DatastoreName, "datastore2");
  EXPECT_EQ(Ids(out.result.DataStore->Notifications.Errors), V{"datastore.no_space"});
  // And the layout folder is gone after a failing check as well.
  outcomes_["resources"] = {std::nullopt, Error("cannot")};
  out = Run(PlacedPatch(), d);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(MsgID(*out.error), "korvane.deployment.upgrade_draft.inventory_fetch.error");
}

TEST_F(ValidationTest, NetworkChecks) {
  struct Case {
    const char* name;
    std::string network;
    V families;
    std::optional<std::string> target;  // the patch's IP family
    V errors;                           // in Network
    V args;                             // of the first error
    std::string storedName;             // "" keeps the old one
    std::string storedFamily;
  } cases[] = {
      {"an unknown network name", "No Such Net", {"IPV4"}, "IPV4",
       {"korvane.deployment.migration_upgrade.invalid_network_name"}, {"No Such Net"}, "", ""},
      {"IPV6 on a dual-stack source", "pg-mgmt", {"IPV4", "IPV6"}, "IPV6", {}, {}, "pg-mgmt", "IPV6"},
      {"IPV6 on an IPV4 source", "pg-mgmt", {"IPV4"}, "IPV6", {"korvane.deployment.upgrade_draft.incorrect_ip_family"},
       {"IPV4", "IPV6"}, "pg-mgmt", "IPV6"},
      {"no family takes the source's first", "pg-mgmt", {"IPV6", "IPV4"}, std::nullopt, {}, {}, "pg-mgmt", "IPV6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    families_ = c.families;
    auto p = PlacedPatch();
    Kp(p).NetworkName = c.network;
    auto& n = p.ApplianceDeploymentConfig->Appliance.NetworkSettings.emplace();
    n.Mode = common::NetworkNetworkModeEnum{"DHCP"};
    if (c.target) n.IpFamily = common::NetworkIpTypeEnum{*c.target};
    auto out = Run(p, Placed());
    ASSERT_FALSE(out.error) << out.error->Text();
    EXPECT_TRUE(Called("network"));
    EXPECT_TRUE(Called("static"));
    ASSERT_TRUE(out.result.Network);
    const auto& errs = out.result.Network->Notifications.Errors;
    EXPECT_EQ(Ids(errs), c.errors);
    if (!c.args.empty()) { EXPECT_EQ(Args(errs->front().Message), c.args); }
    const auto& dn = out.draft.ApplianceDeploymentConfig;
    EXPECT_EQ(Kp(out.draft).NetworkName, c.storedName.empty() ? "VM Network" : c.storedName);
    if (!c.storedFamily.empty()) {
      EXPECT_EQ(dn.Appliance.NetworkSettings->IpFamily->Text(), c.storedFamily);
    }
  }
  // The incorrect family is told in the caller's words.
  families_ = {"IPV4"};
  auto p = PlacedPatch();
  Kp(p).NetworkName = "pg-mgmt";
  p.ApplianceDeploymentConfig->Appliance.NetworkSettings.emplace().IpFamily = common::NetworkIpTypeEnum{"IPV6"};
  auto out = Run(p, Placed());
  ASSERT_TRUE(out.result.Network && out.result.Network->Notifications.Errors);
  const auto& n = out.result.Network->Notifications.Errors->front();
  EXPECT_FALSE(n.Time);
  EXPECT_NE(n.Message.DefaultMessage.find("IPV6"), std::string::npos) << n.Message.DefaultMessage;
  ASSERT_TRUE(n.Resolution);
  EXPECT_EQ(n.Resolution->Id, "korvane.deployment.upgrade_draft.incorrect_ip_family.resolution");
}

// A hypervisor host target: its own checks, its location replaced whole.
TEST_F(ValidationTest, AHostTarget) {
  UpgradeDraftUpdateSpec p;
  auto& adc = p.ApplianceDeploymentConfig.emplace();
  auto& nodr = adc.Location.emplace().Nodr.emplace();
  nodr.Connection = Conn("esx.example");
  nodr.PlacementConfig.DatastoreName = "datastore1";
  nodr.PlacementConfig.NetworkName = "VM Network";
  adc.Appliance.Size = common::ApplianceSizeEnum{"SMALL"};
  adc.Appliance.DiskSize = common::StorageSizeEnum{"REGULAR"};
  outcomes_["host"] = {Warnings("target_host_is_managed_by_kr.warning"), std::nullopt};
  auto out = Run(p, UpgradeDraftInfo{});
  ASSERT_FALSE(out.error) << out.error->Text();
  EXPECT_EQ(calls_, (V{"certificate", "host", "container", "sizing", "network", "static", "resources"}));
  EXPECT_EQ(Ids(out.result.Resource->Notifications.Warnings), V{"target_host_is_managed_by_kr.warning"});
  const auto& loc = *out.draft.ApplianceDeploymentConfig.Location;
  EXPECT_FALSE(loc.Korvane);
  EXPECT_EQ(loc.Nodr->Connection.Hostname, "esx.example");
  EXPECT_EQ(loc.Nodr->PlacementConfig.DatastoreName, "datastore1");
  EXPECT_EQ(loc.Nodr->PlacementConfig.NetworkName, "VM Network");
  EXPECT_EQ(seen_["host"].Location.NODRDeployment->DatastoreName, "datastore1");
  outcomes_["container"] = {std::nullopt, Error("cannot")};
  out = Run(p, UpgradeDraftInfo{});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(MsgID(*out.error), "com.tarvik.korvane.zelc.undetected.product.general.error");
}

}  // namespace validation_test
}  // namespace zelc::upgrade::draft
