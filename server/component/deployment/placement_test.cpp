/*
 * Checks how a deployment target is described, judged and chosen. Most tests shape a simulated
 * inventory through Control, have Collect turn it into a data record, then pass that record to the
 * CPU, memory or datastore checks and to GetTargetDeploymentHost. Others build the record by hand
 * and need no server. Outcomes are compared by message id and arguments, so the shipped English
 * texts are loaded first. Several hooks are shared by the whole process, and whoever replaces one
 * has to put it back.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

#include "server/component/deployment/internal/internal.h"
#include "server/component/deployment/internal/quall/quall.h"
#include "server/component/deployment/planning.h"
#include "server/localization/localization_testing.h"
#include "server/quarn/connector/connector.h"
#include "server/util/finder/finder.h"
#include "tests/sim/login/sim_login.h"

namespace zelc::component::deployment {
namespace {

using json = nlohmann::json;
namespace dm = upgrade::datamodels;
using util::notifications::Notification;

constexpr std::string_view kPrefix = "korvane.deployment.migration_upgrade.";

std::string MsgId(std::string_view tail) { return std::string(kPrefix) + std::string(tail); }

// An absent list and an empty one both give an empty vector, so a test can expect "no messages"
// without telling them apart.
std::vector<std::string> IdsOf(const std::optional<std::vector<Notification>>& v) {
  std::vector<std::string> out;
  for (const auto& n : v.value_or(std::vector<Notification>{})) out.push_back(n.Id);
  return out;
}
// The text arguments of a message, in order.
std::vector<std::string> MsgArgsOf(const ::quarn::standard::LocalizableMessage& m) {
  // The parameter keys are decimal positions held as text, and the map sorts them as text, with
  // "10" before "2". Each value is therefore stored by its parsed index. A parameter without text
  // shows as "?", and a key past the end is dropped.
  std::vector<std::string> out(m.Params ? m.Params->size() : 0);
  for (const auto& [k, p] : m.Params.value_or(std::map<std::string, ::quarn::standard::LocalizationParam>{}))
    if (size_t i = std::stoul(k); i < out.size()) out[i] = p.S.value_or("?");
  return out;
}

// The service's own English texts, so that messages keep their arguments.
localization::testing::Bundles ShippedEn() {
  // Without the variable the path is taken from the working directory. A file that cannot be
  // opened yields an empty bundle instead of an error here.
  const char* src = std::getenv("ZELC_SOURCE_DIR");
  std::ifstream in(std::string(src != nullptr ? src : ".") + "/server/localization/locale/en/zelc.kelmsg");
  return {{"en", std::string(std::istreambuf_iterator<char>(in), {})}};
}

// The size behind the figures expected below: 16384 MB is 16 GB of memory, and a thick disk needs
// the full 300 GB.
VMResource SmallSize() {
  VMResource r;
  r.TypeName = "small";
  r.CPU = 4;
  r.Memory = 16384;
  r.TotalDiskSpace = 300;
  return r;
}

// The simulator's inventory: cluster1 (DRS on, fully automated) with
// host01 (datastore1, datastore2) and host02 (datastore1), both on "VM
// Network"; the standalone host03 on datastore2.
class Placement : public testsim::LoggedInTest {
 protected:
  void SetUp() override {
    LoggedInTest::SetUp();
    loc_ = std::make_unique<localization::testing::Localized>(ShippedEn());
    saved_ = internal::MinimumSupportedContainerVersion();
    // The accessor returns a reference, so this assignment swaps the function for the whole
    // process. The lambda captures the fixture, which is why TearDown must put the saved function
    // back before the fixture is destroyed.
    internal::MinimumSupportedContainerVersion() = [this](const Context&, const std::string&)
        -> Result<util::appliance::SemVer> {
      // minVersion_ is read at each call, so a test can change the minimum between two
      // collections. Clearing it plays a minimum that cannot be read.
      if (minVersion_.empty()) return Fail("open min_supported_host_deployment.yaml: no such file");
      return util::appliance::ParseVersion(minVersion_);
    };
  }
  void TearDown() override {
    internal::MinimumSupportedContainerVersion() = saved_;
    PlaceVmOperation() = saved_place_;
    loc_.reset();
  }
  // The valid starting point that the tests bend: thin disk mode is set, because collection stops
  // without it, and the location is cluster1. Tests that place elsewhere clear ClusterPath and set
  // another path.
  static dm::ValidationParams Cluster(std::string datastore = "datastore1", std::string network = "VM Network") {
    dm::ValidationParams p;
    p.Deployment.ThinDiskMode = true;
    dm::KorvaneInventory kr;
    kr.ClusterPath = "/dc1/host/cluster1";
    kr.DatastoreName = std::move(datastore);
    kr.NetworkName = std::move(network);
    p.Location.KRDeployment = kr;
    return p;
  }
  void Set(const std::string& obj, const std::string& name, const json& value) {
    Control("property", {{"obj", obj}, {"name", name}, {"value", value}});
  }
  // domain-c20 is cluster1. The switch stays in the simulator until it is set again, so it also
  // affects later collections in the same test.
  void DRS(bool on) { Set("ClusterComputeResource:domain-c20", "configurationEx.drsConfig.enabled", on); }
  // The size is the same in every collection, so differences in the result come from the
  // parameters or the inventory.
  std::pair<config::TargetResourcesData, Wrapper> Collect(const dm::ValidationParams& p) {
    return CollectTargetResourcesData(bg_, api_, p, SmallSize());
  }

  std::unique_ptr<localization::testing::Localized> loc_;
  internal::MinVersionFunc saved_;
  // Taken when the fixture is constructed, before a test body can replace the operation.
  PlaceVmFunc saved_place_ = PlaceVmOperation();
  std::string minVersion_ = "9.0.0";
};

TEST_F(Placement, UnsuitableHostsAndWhyTheyAreLeftOut) {
  // host04 joins the cluster with the network but no datastore, so it fails for a reason other
  // than its state.
  Control("entities", {{"entities", json::array({{{"type", "HostSystem"}, {"name", "host04.sim.local"},
                                                   {"parent", "/dc1/host/cluster1"}, {"id", "host-24"},
                                                   {"networks", json::array({"/dc1/network/VM Network"})}}})}});
  auto disconnected = json{{"_type", "HostSystemConnectionState"}, {"_value", "disconnected"}};
  Set("HostSystem:host-21", "runtime.connectionState", disconnected);
  Set("HostSystem:host-22", "runtime.inMaintenanceMode", true);
  // Disconnected, in maintenance, on the network only: no candidate, but
  // only one host counts as unavailable.
  auto [data, w] = Collect(Cluster());
  EXPECT_EQ(IdsOf(w.Errors), std::vector<std::string>{MsgId("failed_to_find_suitable_hosts_for_deployment.error")});
  ASSERT_TRUE(w.Errors);
  // The arguments name the datastore first and the network second, as the request gave them.
  EXPECT_EQ(MsgArgsOf((*w.Errors)[0].Message), (std::vector<std::string>{"datastore1", "VM Network"}));
  EXPECT_TRUE(data.Hosts.HostsMO.empty());  // an empty record on error

  // Locked down and in maintenance: both unavailable.
  Set("HostSystem:host-21", "runtime.connectionState", json{{"_type", "HostSystemConnectionState"}, {"_value", "connected"}});
  Set("HostSystem:host-21", "config.lockdownMode", json{{"_type", "HostLockdownMode"}, {"_value", "lockdownNormal"}});
  // host02 is still in maintenance from the first part. With host04 gone, the cluster's two hosts
  // are both unavailable, and that adds the maintenance and lockdown error ahead of the general
  // one.
  Control("remove", {{"obj", "HostSystem:host-24"}});
  std::tie(data, w) = Collect(Cluster());
  EXPECT_EQ(IdsOf(w.Errors), (std::vector<std::string>{MsgId("hosts_in_maintenance_lockdown_mode.error"),
                                                      MsgId("failed_to_find_suitable_hosts_for_deployment.error")}));
}

TEST_F(Placement, HostVersionAgainstTheMinimum) {
  // With the minimum at 9.1.0, 8.0.3 is left out while an equal version is kept, so the comparison
  // includes the minimum itself.
  Set("HostSystem:host-22", "config.product.version", "8.0.3");
  minVersion_ = "9.1.0";  // host01 equals it, host02 is below
  auto [data, w] = Collect(Cluster());
  ASSERT_FALSE(w.HasErrors()) << IdsOf(w.Errors).front();
  ASSERT_EQ(data.Hosts.HostsMO.size(), 1u);
  EXPECT_EQ(data.Hosts.HostsMO[0].HostSystem.Name, "host01.sim.local");

  // Without the minimum only the version test is skipped: a disconnected
  // host stays out.
  minVersion_.clear();
  Set("HostSystem:host-21", "runtime.connectionState",
      json{{"_type", "HostSystemConnectionState"}, {"_value", "disconnected"}});
  // host02 still reports 8.0.3, below the earlier minimum. Its being chosen now shows that the
  // version test was skipped, while the connection test still removed host01.
  std::tie(data, w) = Collect(Cluster());
  ASSERT_FALSE(w.HasErrors());
  ASSERT_EQ(data.Hosts.HostsMO.size(), 1u);
  EXPECT_EQ(data.Hosts.HostsMO[0].HostSystem.Name, "host02.sim.local");
}

TEST_F(Placement, ThinDiskModeIsRequiredFirst) {
  // Both names are wrong as well, so the single message shows which check comes first: disk mode,
  // then datastore, then network.
  auto p = Cluster("no-such-datastore", "no-such-network");
  p.Deployment.ThinDiskMode.reset();
  auto [data, w] = Collect(p);
  EXPECT_EQ(IdsOf(w.Errors), std::vector<std::string>{MsgId("thin_disk_mode.unpopulated.error")});
  // False is a valid answer; what the first check refuses is a value that was not given.
  // Collection now gets as far as the datastore.
  p.Deployment.ThinDiskMode = false;
  std::tie(data, w) = Collect(p);
  EXPECT_EQ(IdsOf(w.Errors), std::vector<std::string>{MsgId("deployer.cannot_find_datastore_error")});
  std::tie(data, w) = Collect(Cluster("datastore1", "no-such-network"));
  EXPECT_EQ(IdsOf(w.Errors), std::vector<std::string>{MsgId("deployer.cannot_find_network_error")});
}

TEST_F(Placement, ClusterWithAndWithoutDRS) {
  auto p = Cluster();
  // The request is in MB and the record in GB: 1536 / 1024 = 1.5. The CPU figure is carried over
  // unchanged.
  p.Deployment.MemoryAllocation = dm::ResourceAllocationInfo{1536, "ON_DEPLOYMENT"};
  p.Deployment.CPUAllocation = dm::ResourceAllocationInfo{2000, "ON_DEPLOYMENT"};
  auto [data, w] = Collect(p);
  ASSERT_FALSE(w.HasErrors());
  EXPECT_EQ(data.TelemetryLocation, "DRS_cluster");
  EXPECT_EQ(data.FullPath, "DRS_cluster /dc1/host/cluster1");
  EXPECT_TRUE(data.ClusterInfo.IsDRSEnabled);
  EXPECT_EQ(data.ClusterInfo.DRSBehavior, "fullyAutomated");
  EXPECT_EQ(data.ClusterInfo.Cluster.Value, "domain-c20");
  EXPECT_EQ(data.DatastoreInfo.Type, "normal");
  EXPECT_EQ(data.DatastoreInfo.Reference.Value, "datastore-11");
  EXPECT_EQ(data.NetworkInfo.Reference.Value, "network-14");
  EXPECT_DOUBLE_EQ(data.TargetResource.MemoryReservation, 1.5);
  EXPECT_EQ(data.TargetResource.CPUReservation, 2000);
  EXPECT_TRUE(data.Hosts.HostsMO[0].ResourceUsage.ResourceName.empty());  // the scheduler judges

  // The same request is collected again with DRS off. The telemetry name changes, and the usage of
  // each host is now filled in, since the hosts have to be judged here.
  DRS(false);
  std::tie(data, w) = Collect(p);
  ASSERT_FALSE(w.HasErrors());
  EXPECT_EQ(data.TelemetryLocation, "Cluster");
  ASSERT_EQ(data.Hosts.HostsMO.size(), 2u);
  const auto& u = data.Hosts.HostsMO[0].ResourceUsage;
  EXPECT_EQ(u.ResourceName, "Cluster /dc1/host/cluster1 (host host01.sim.local)");
  // Nothing is in use on host01, so the whole 12 * 2400 = 28800 MHz is free.
  EXPECT_DOUBLE_EQ(u.CPU.FreeResources, 12 * 2400);
  EXPECT_DOUBLE_EQ(u.CPU.VCPUs, 24);
  EXPECT_DOUBLE_EQ(u.Memory.FreeResources, 128);
  EXPECT_TRUE(ValidateNonDRSResources(bg_, data).Empty());
  // The choice comes from the same record that was just validated, and the candidate in the record
  // agrees with the returned host.
  auto host = GetTargetDeploymentHost(bg_, api_, data);
  ASSERT_FALSE(host.Notifications);
  EXPECT_EQ(data.Hosts.TargetCandidate.Value, "host-21");
  EXPECT_EQ(host.Host->Reference().Value, "host-21");
  // The request names no pool, so the default pool found during collection is used.
  EXPECT_EQ(host.Pool->Reference().Value, data.ResourcePool.DefaultResourcePoolReference.Value);
  EXPECT_EQ(host.Datastore->Reference().Value, "datastore-11");
  EXPECT_EQ(host.Network->Reference().Value, "network-14");
  EXPECT_FALSE(host.Folder->Reference().Value.empty());
}

TEST_F(Placement, HostPathInAFullyAutomatedCluster) {
  auto p = Cluster();
  // The cluster path is emptied so that the host path alone gives the location. cluster1 has DRS
  // on and fully automated, and naming one of its hosts directly is refused there.
  p.Location.KRDeployment->ClusterPath.clear();
  p.Location.KRDeployment->HostPath = "/dc1/host/cluster1/host01.sim.local";
  auto [data, w] = Collect(p);
  EXPECT_EQ(IdsOf(w.Errors), std::vector<std::string>{MsgId("host_part_of_fully_automated_drs_cluster_error")});
}

// Pools of the standalone host03: their reservations, expansion and usage.
class Pools : public Placement {
 protected:
  // The parent is given by its inventory path, so an outer pool is created before the pool inside
  // it. Values left out of the JSON are up to the simulator's defaults.
  void Pool(const std::string& name, const std::string& parent, json cpu, json mem, json usage) {
    Control("entities", {{"entities", json::array({{{"type", "ResourcePool"}, {"name", name}, {"parent", parent},
                                                    {"cpu", cpu}, {"memory", mem}, {"usage", usage}}})}});
  }
  // host03 is on datastore2, hence the other datastore. The cluster path is emptied so that the
  // pool path alone gives the location.
  static dm::ValidationParams In(const std::string& pool) {
    auto p = Cluster("datastore2");
    p.Location.KRDeployment->ClusterPath.clear();
    p.Location.KRDeployment->ResourcePoolPath = pool;
    return p;
  }
  const std::string root_ = "/dc1/host/host03.sim.local/Resources";
};

TEST_F(Pools, ExpandablePoolsAddTheirUnusedReservations) {
  Pool("a", root_, {{"reservation", 1000}}, {{"reservation", 2048}}, {{"cpu", 200}, {"memory", 1024}});
  Pool("b", root_ + "/a", {{"reservation", 500}}, {{"reservation", 1024}}, {{"cpu", 100}});
  auto [data, w] = Collect(In(root_ + "/a/b"));
  ASSERT_FALSE(w.HasErrors()) << IdsOf(w.Errors).front();
  EXPECT_EQ(data.TelemetryLocation, "Host_resource_pool");
  EXPECT_EQ(data.FullPath, "Host_resource_pool " + root_ + "/a/b");
  ASSERT_FALSE(data.Hosts.HostsMO.empty());
  const auto& u = data.Hosts.HostsMO[0].ResourceUsage;
  EXPECT_EQ(u.ResourceName, data.FullPath);
  // Each expandable level adds what it has not used. For CPU, b gives 500 - 100 = 400, a gives
  // 1000 - 200 = 800 and the root 28800, 30000 in all. For memory, b gives 1024 MB, a 2048 - 1024
  // = 1024 MB and the root 128 GB, 130 GB in all.
  EXPECT_DOUBLE_EQ(u.CPU.FreeResources, 400 + 800 + 12 * 2400);
  EXPECT_DOUBLE_EQ(u.Memory.FreeResources, 1 + 1 + 128);
}

TEST_F(Pools, FixedPoolsAndTheirFaults) {
  // Usage beyond the reservation: negative free memory, a memory error.
  Pool("fixed", root_, {{"reservation", 20000}, {"expandable", false}},
       {{"reservation", 1024}, {"expandable", false}}, {{"memory", 2048}});
  auto [data, w] = Collect(In(root_ + "/fixed"));
  ASSERT_FALSE(w.HasErrors());
  // 1024 - 2048 = -1024 MB, or -1 GB: the shortfall is kept negative, not cut to zero. The CPU
  // figure stays at the pool's own 20000, since a pool that cannot expand takes nothing from the
  // root.
  EXPECT_DOUBLE_EQ(data.Hosts.HostsMO[0].ResourceUsage.Memory.FreeResources, -1);
  EXPECT_DOUBLE_EQ(data.Hosts.HostsMO[0].ResourceUsage.CPU.FreeResources, 20000);
  auto v = ValidateNonDRSResources(bg_, data);
  EXPECT_EQ(IdsOf(v.Errors), std::vector<std::string>{MsgId("not_enough_resources_available_error")});
  EXPECT_EQ(IdsOf(v.Warnings), std::vector<std::string>{});

  // Neither reserved nor expandable: the CPU side reports it, memory is
  // not computed.
  Pool("empty", root_, {{"reservation", 0}, {"expandable", false}}, {{"reservation", 0}, {"expandable", false}}, json::object());
  std::tie(data, w) = Collect(In(root_ + "/empty"));
  ASSERT_EQ(IdsOf(w.Errors), std::vector<std::string>{MsgId("resource_pool.not_expandable_and_no_reservation_set_error")});
  EXPECT_EQ(MsgArgsOf((*w.Errors)[0].Message), std::vector<std::string>{"CPU"});

  // A pool of a cluster without DRS.
  DRS(false);
  auto p = Cluster();
  p.Location.KRDeployment->ClusterPath.clear();
  p.Location.KRDeployment->ResourcePoolPath = "/dc1/host/cluster1/Resources/rp-mgmt";
  std::tie(data, w) = Collect(p);
  EXPECT_EQ(IdsOf(w.Errors), std::vector<std::string>{MsgId("incorrect_resource_pool_configuration.error")});
  DRS(true);
  std::tie(data, w) = Collect(p);
  ASSERT_FALSE(w.HasErrors());
  EXPECT_EQ(data.TelemetryLocation, "DRS_resource_pool");
  EXPECT_EQ(data.ResourcePool.ResourcePoolReference.Value, "resgroup-23");
}

TEST_F(Placement, SchedulerFaultsAndRecommendations) {
  auto [data, w] = Collect(Cluster());
  ASSERT_FALSE(w.HasErrors());
  // No faults, a recommendation: the recommended host.
  EXPECT_TRUE(ValidateDRSResources(bg_, api_, data).Empty());
  auto host = GetTargetDeploymentHost(bg_, api_, data);
  ASSERT_FALSE(host.Notifications) << IdsOf(host.Notifications->Errors).front();
  EXPECT_EQ(host.Host->Reference().Value, "host-21");

  // Faults for two VMs, three messages: three errors, and no host.
  json fault = {{"reason", "xvmotionPlacement"},
                {"faultsByVm", json::array({{{"vm", "VirtualMachine:vm-1"}, {"faults", json::array({"no room", "no memory"})}},
                                            {{"vm", "VirtualMachine:vm-2"}, {"faults", json::array({"no cpu"})}}})}};
  Control("placement", {{"drsFault", fault}});
  auto v = ValidateDRSResources(bg_, api_, data);
  ASSERT_EQ(IdsOf(v.Errors), std::vector<std::string>(3, MsgId("cluster.drs_error")));
  EXPECT_EQ(MsgArgsOf((*v.Errors)[2].Message), std::vector<std::string>{"no cpu"});
  host = GetTargetDeploymentHost(bg_, api_, data);
  ASSERT_TRUE(host.Notifications);
  EXPECT_EQ(IdsOf(host.Notifications->Errors), std::vector<std::string>{MsgId("no_target_deployment_host.error")});
  EXPECT_FALSE(host.Host);

  // Neither faults nor recommendations: the check passes, the choice fails.
  Control("placement", {{"empty", true}});
  EXPECT_TRUE(ValidateDRSResources(bg_, api_, data).Empty());
  host = GetTargetDeploymentHost(bg_, api_, data);
  ASSERT_TRUE(host.Notifications);
  EXPECT_EQ(IdsOf(host.Notifications->Errors), std::vector<std::string>{MsgId("no_target_deployment_host.error")});

  // A refused request: one error naming the placement.
  Control("fault", {{"method", "PlaceVm"}, {"fault", "InvalidState"}, {"message", "busy"}});
  v = ValidateDRSResources(bg_, api_, data);
  EXPECT_EQ(IdsOf(v.Errors), std::vector<std::string>{MsgId("unable_to_validate_resources")});
  EXPECT_EQ(MsgArgsOf((*v.Errors)[0].Message), std::vector<std::string>{"DRS_cluster /dc1/host/cluster1"});
}

// A data record of a host placement, without the server.
config::TargetResourcesData HostRecord() {
  config::TargetResourcesData d;
  d.FullPath = "Host /dc1/host/h1";
  d.TelemetryLocation = "Host";
  d.TargetResource.RequiredResource = SmallSize();
  d.DatastoreInfo.Name = "ds1";
  d.DatastoreInfo.Reference.Type = "Datastore";
  d.DatastoreInfo.Reference.Value = "datastore-1";
  return d;
}

TEST(PlacementSpec, ReservationsAndConstraints) {
  localization::testing::Localized loc{ShippedEn()};
  Context ctx = Context::Background();
  auto d = HostRecord();
  config::HostResource h;
  h.HostSystem.Self.Type = "HostSystem";
  h.HostSystem.Self.Value = "host-9";
  d.Hosts.HostsMO.push_back(h);
  // Memory is turned from GB to MB and capped at the size's own: 1.5 gives 1536, while 64 would
  // give 65536 and ends at 16384. A zero reservation becomes 100 for memory and CPU alike. That
  // 100 is no lower limit, since a CPU reservation of 1 stays 1.
  struct Case {
    double memGB;
    int64_t cpu;
    int64_t wantMB, wantMHz;
  } cases[] = {{1.5, 0, 1536, 100}, {0, 0, 100, 100}, {64, 3000, 16384, 3000}, {0.25, 1, 256, 1}};
  for (const auto& c : cases) {
    d.TargetResource.MemoryReservation = c.memGB;
    d.TargetResource.CPUReservation = c.cpu;
    auto spec = createPlacementSpec(ctx, d);
    ASSERT_TRUE(spec) << spec.error().Text();
    ASSERT_TRUE(spec->ConfigSpec && spec->ConfigSpec->MemoryAllocation && spec->ConfigSpec->CpuAllocation);
    EXPECT_EQ(spec->ConfigSpec->MemoryAllocation->Reservation, c.wantMB) << c.memGB;
    EXPECT_EQ(spec->ConfigSpec->CpuAllocation->Reservation, c.wantMHz);
    EXPECT_EQ(spec->ConfigSpec->MemoryAllocation->Limit, -1);
    EXPECT_EQ(spec->ConfigSpec->NumCPUs, 4);
    EXPECT_EQ(spec->PlacementType, "relocate");
    ASSERT_TRUE(spec->RelocateSpec && spec->RelocateSpec->Host && spec->RelocateSpec->Datastore);
    EXPECT_EQ(spec->RelocateSpec->Host->Value, "host-9");
    // The record names no pool, so the spec must leave it unset.
    EXPECT_FALSE(spec->RelocateSpec->Pool);
    EXPECT_TRUE(spec->ConfigSpec->ExtraConfig.empty());
  }
  // The earlier cases expected no extra configuration; this option adds exactly one entry.
  d.TargetResource.HAOptimized = true;
  auto spec = createPlacementSpec(ctx, d);
  ASSERT_EQ(spec->ConfigSpec->ExtraConfig.size(), 1u);
  EXPECT_EQ(spec->ConfigSpec->ExtraConfig[0].Get()->Key, "haPreemptible");

  // A host placement without a host never reaches the server.
  d.Hosts.HostsMO.clear();
  int calls = 0;
  auto saved = PlaceVmOperation();
  // The replacement counts its calls, so the test can tell a request that was never sent from one
  // that failed. The client is null, which works because the missing host is noticed first.
  PlaceVmOperation() = [&](const Context&, const kalto::object::ClusterComputeResource&, kalto::types::PlacementSpec)
      -> Result<kalto::types::PlacementResult> {
    ++calls;
    return kalto::types::PlacementResult{};
  };
  auto [answer, w] = performDRSValidation(ctx, nullptr, d);
  // There is no fixture here to restore the hook. It holds a reference to the local counter, so it
  // must not outlive this test.
  PlaceVmOperation() = saved;
  EXPECT_FALSE(answer);
  EXPECT_EQ(IdsOf(w.Errors), std::vector<std::string>{MsgId("no_host_for_drs_validation.error")});
  EXPECT_EQ(calls, 0);
}

TEST(NonDRSResources, FirstHostThatFitsAndTheWarningsBeforeIt) {
  localization::testing::Localized loc{ShippedEn()};
  Context ctx = Context::Background();
  auto d = HostRecord();
  // The braces fill the usage fields by position, with the free amount second in both. 4 GB free
  // against the 16 GB of the small size is a quarter, below the 0.5 minimum, so that host fails.
  // 5000 MHz only warns, so it lies between the minimum and the recommended share.
  auto host = [](std::string name, double freeMHz, double freeGB) {
    config::HostResource h;
    h.HostSystem.Name = name;
    h.HostSystem.Self.Type = "HostSystem";
    h.HostSystem.Self.Value = name;
    auto& u = h.ResourceUsage;
    u.ResourceName = "Host /dc1/host/h1 (host " + name + ")";
    u.CPU = {4, freeMHz, 0, 16, 2000};
    u.Memory = {16, freeGB, 0};
    u.MinResources = 0.5;
    u.RecommendedResources = 0.75;
    return h;
  };
  // The first fails on memory and warns on CPU; the second fits.
  d.Hosts.HostsMO = {host("h1", 5000, 4), host("h2", 8000, 16)};
  auto w = ValidateNonDRSResources(ctx, d);
  EXPECT_FALSE(w.HasErrors());
  // The CPU warning of the rejected h1 is kept although h2 is accepted; its memory failure is not
  // reported, because a later host fits.
  EXPECT_EQ(IdsOf(w.Warnings), std::vector<std::string>{MsgId("resources_not_enough_cpu_available_warning")});
  // No client is passed: without DRS the choice is made from the record alone.
  auto choice = GetTargetDeploymentHost(ctx, nullptr, d);
  ASSERT_FALSE(choice.Notifications);
  EXPECT_EQ(d.Hosts.TargetCandidate.Value, "h2");
  // None fits: one error with the placement, the warnings of every host.
  d.Hosts.HostsMO = {host("h1", 5000, 4), host("h2", 5000, 4)};
  w = ValidateNonDRSResources(ctx, d);
  EXPECT_EQ(IdsOf(w.Errors), std::vector<std::string>{MsgId("not_enough_resources_available_error")});
  EXPECT_EQ(MsgArgsOf((*w.Errors)[0].Message), std::vector<std::string>{"Host /dc1/host/h1"});
  // Both hosts fail on memory, yet there is one error for the placement as a whole, next to one
  // CPU warning from each host.
  EXPECT_EQ(IdsOf(w.Warnings).size(), 2u);
  choice = GetTargetDeploymentHost(ctx, nullptr, d);
  ASSERT_TRUE(choice.Notifications);
  EXPECT_EQ(IdsOf(choice.Notifications->Errors), std::vector<std::string>{MsgId("no_target_deployment_host.error")});
}

// Datastore space: plain, thin, and a storage-product datastore whose
// default policy the server gives.
class Space : public Placement {
 protected:
  void SetUp() override {
    Placement::SetUp();
    connector::SetLocalAddressCheck([](const Context&, std::string_view) -> Result<bool> { return false; });
  }
  void TearDown() override {
    connector::SetLocalAddressCheck(nullptr);
    Placement::TearDown();
  }
  // The inventory is left empty: its presence alone marks the kind of placement. The connection
  // must be complete, because the storage policy lookup is given it besides the logged-in client.
  dm::Location Kr() const {
    dm::Location l;
    l.KRDeployment = dm::KorvaneInventory{};
    dm::Connection c;
    c.Hostname = "127.0.0.1";
    c.HTTPSPort = sim_->Info().httpsPort;
    c.Username = std::string(testsim::kAdminUser);
    c.Password = std::string(testsim::kAdminPassword);
    c.SSLVerify = true;
    c.Certificate = sim_->Info().certPem;
    l.Connection = c;
    return l;
  }
  static config::TargetResourcesData Record(double freeGB, bool thin, std::string type = "normal") {
    auto d = HostRecord();
    d.TargetResource.IsThinDiskMode = thin;
    d.TargetResource.RequiredDatastoreSpace = 300;
    // Free space is held in bytes, at 1073741824 to the GB, so 65 GB is 69793218560.
    d.DatastoreInfo.FreeSpace = int64_t(freeGB * 1073741824.0);
    d.DatastoreInfo.Type = std::move(type);
    d.DatastoreInfo.ManagedObjectID = "datastore-50";
    return d;
  }
  // Two links have to agree: the datastore id, which Record also uses, leads to the policy id, and
  // the profile of that id holds the capabilities. Tests call this repeatedly and rely on the
  // newest policy being the one read.
  void Policy(const json& capabilities) {
    Control("datastore_policies", {{"policies", {{"datastore-50", "pol-1"}}}});
    Control("vexo_profiles",
            {{"profiles", json::array({{{"uniqueId", "pol-1"}, {"name", "quall default"},
                                        {"subProfiles", json::array({{{"name", "s1"}, {"capabilities", capabilities}}})}}})}});
  }
};

TEST_F(Space, ThinNeedsSixtyFiveGigabytesExactly) {
  auto loc = Kr();
  EXPECT_TRUE(ValidateDatastoreResources(bg_, "Host h1", loc, api_, Record(65, true)).Empty());
  auto d = Record(65, true);
  // One byte under the limit is enough to fail, so exactly 65 GB passes. The message gives the
  // missing amount, and a single byte rounds to 0.00 GB.
  d.DatastoreInfo.FreeSpace -= 1;
  auto w = ValidateDatastoreResources(bg_, "Host h1", loc, api_, d);
  ASSERT_EQ(IdsOf(w.Errors), std::vector<std::string>{MsgId("resources_not_enough_diskspace_available_error")});
  EXPECT_EQ(MsgArgsOf((*w.Errors)[0].Message), (std::vector<std::string>{"Host h1", "0.00 GB"}));
  EXPECT_EQ(MsgArgsOf(*(*w.Errors)[0].Resolution), std::vector<std::string>{"disk space"});
  // Thick: the size's total.
  w = ValidateDatastoreResources(bg_, "Host h1", loc, api_, Record(250, false));
  ASSERT_EQ(IdsOf(w.Errors), std::vector<std::string>{MsgId("resources_not_enough_diskspace_available_error")});
  EXPECT_EQ(MsgArgsOf((*w.Errors)[0].Message)[1], "50.00 GB");
}

TEST_F(Space, StoragePolicyMultipliesTheNeed) {
  auto loc = Kr();
  // One tolerated failure means the data is kept twice, so the thin need of 65 GB becomes 65 * 2 =
  // 130. 130 passes and 129 does not.
  json ftt1 = json::array({{{"id", "hostFailuresToTolerate"}, {"properties", {{{"id", "hostFailuresToTolerate"}, {"value", 1}}}}}});
  Policy(ftt1);
  EXPECT_TRUE(ValidateDatastoreResources(bg_, "Host h1", loc, api_, Record(130, true, "quall")).Empty());
  auto w = ValidateDatastoreResources(bg_, "Host h1", loc, api_, Record(129, true, "quall"));
  EXPECT_EQ(IdsOf(w.Errors), std::vector<std::string>{MsgId("resources_not_enough_diskspace_available_error")});

  // Automatically managed RAID first: 1, whatever follows.
  json raid = json::array({{{"id", "autoManagedRAID"}},
                           {{"id", "hostFailuresToTolerate"}, {"properties", {{{"id", "hostFailuresToTolerate"}, {"value", 2}}}}}});
  Policy(raid);
  // The order of the capabilities decides: the RAID entry comes first and gives 1, so the 2 of the
  // entry after it is not used.
  auto [fd, fw] = internal::quall::GetDatastoreFDNumber(bg_, loc.Connection, api_, "datastore-50");
  EXPECT_EQ(fd, 1);
  EXPECT_TRUE(fw.Empty());
  // Zero tolerated: the space once.
  Policy(json::array({{{"id", "hostFailuresToTolerate"}, {"properties", {{{"id", "hostFailuresToTolerate"}, {"value", 0}}}}}}));
  EXPECT_EQ(internal::quall::GetDatastoreFDNumber(bg_, loc.Connection, api_, "datastore-50").first, 0);

  // A policy that states nothing: its own error.
  Policy(json::array({{{"id", "stripeWidth"}, {"properties", {{{"id", "stripeWidth"}, {"value", 2}}}}}}));
  // 500 GB is ample, so the error can come only from the policy. A policy without a usable number
  // and a datastore without a policy have separate messages.
  w = ValidateDatastoreResources(bg_, "Host h1", loc, api_, Record(500, true, "quall"));
  EXPECT_EQ(IdsOf(w.Errors), std::vector<std::string>{MsgId("failed_to_retrieve_quall_fd_number.error")});
  // No default policy.
  Control("datastore_policies", {{"policies", {{"datastore-50", nullptr}}}});
  w = ValidateDatastoreResources(bg_, "Host h1", loc, api_, Record(500, true, "quall"));
  EXPECT_EQ(IdsOf(w.Errors), std::vector<std::string>{MsgId("failed_to_verify_policy.error")});
  // A standalone placement skips the policy with a warning.
  dm::Location nodr;
  nodr.NODRDeployment = dm::NodrInventory{};
  // 65 GB is enough here although the datastore type is "quall", since the need is not multiplied
  // when the policy is skipped. The warning states the need that was used, 65.00 GB.
  w = ValidateDatastoreResources(bg_, "Standalone_Nodri", nodr, api_, Record(65, true, "quall"));
  EXPECT_FALSE(w.HasErrors());
  EXPECT_EQ(IdsOf(w.Warnings), std::vector<std::string>{MsgId("validation.quall_datastore_skipped")});
  EXPECT_EQ(MsgArgsOf(*(*w.Warnings)[0].Resolution), std::vector<std::string>{"65.00 GB"});
}

TEST_F(Placement, DatastoreClusterAndStorageProductTypes) {
  Control("entities", {{"entities", json::array({{{"type", "Datastore"}, {"name", "qpod"},
                                                   {"parent", "/dc1/datastore"}, {"id", "datastore-60"},
                                                   {"fsType", "quall"}, {"freeSpace", 1073741824}}})}});
  auto p = Cluster();
  p.Location.KRDeployment->DatastoreClusterName = "qpod";
  // The finder is built once and used for the three lookups below; between them only the
  // parameters or the simulator change.
  auto [f, fw] = util::finder::Get(bg_, api_, p.Location);
  ASSERT_TRUE(f) << IdsOf(fw.Errors).front();
  config::TargetResourcesData d;
  // Cluster() also set the datastore name datastore1, but the record ends up with qpod: the
  // datastore cluster name takes precedence.
  EXPECT_TRUE(internal::getDatastore(bg_, *f, api_, d, p).Empty());
  EXPECT_EQ(d.DatastoreInfo.Type, "quall");
  EXPECT_EQ(d.DatastoreInfo.ManagedObjectID, "datastore-60");
  EXPECT_EQ(d.DatastoreInfo.Name, "qpod");
  EXPECT_EQ(d.DatastoreInfo.FreeSpace, 1073741824);
  // A cluster name whose object is a plain datastore keeps "cluster".
  p.Location.KRDeployment->DatastoreClusterName = "datastore1";
  config::TargetResourcesData plain;
  EXPECT_TRUE(internal::getDatastore(bg_, *f, api_, plain, p).Empty());
  EXPECT_EQ(plain.DatastoreInfo.Type, "cluster");
  EXPECT_TRUE(plain.DatastoreInfo.ManagedObjectID.empty());
  // A summary that cannot be read stops with the extraction error.
  Control("missing", {{"obj", "Datastore:datastore-11"}, {"name", "summary"}, {"fault", "NoPermission"}});
  config::TargetResourcesData unread;
  auto w = internal::getDatastore(bg_, *f, api_, unread, p);
  EXPECT_EQ(IdsOf(w.Errors), std::vector<std::string>{MsgId("failed_to_extract_information.error")});
}

// A standalone hypervisor placement: the datacenter left with host03 alone.
TEST_F(Placement, StandaloneHostKinds) {
  // Collection has to end with a single host, so the cluster is removed together with its hosts
  // before anything is collected.
  Control("remove", {{"obj", "ClusterComputeResource:domain-c20"}});
  dm::ValidationParams p;
  p.Deployment.ThinDiskMode = true;
  p.Location.NODRDeployment = dm::NodrInventory{"", "datastore2", "VM Network"};
  auto [data, w] = Collect(p);
  ASSERT_FALSE(w.HasErrors()) << IdsOf(w.Errors).front();
  EXPECT_EQ(data.TelemetryLocation, "Standalone_Nodri");
  EXPECT_EQ(data.FullPath, "Standalone_Nodri");
  ASSERT_EQ(data.Hosts.HostsMO.size(), 1u);
  EXPECT_EQ(data.Hosts.HostsMO[0].ResourceUsage.ResourceName, "Standalone_Nodri (host host03.sim.local)");
  EXPECT_TRUE(data.VMFolder.Value.empty());  // no folder on a standalone host

  // Without a pool path the full path is the bare kind of placement; with one, the path is added
  // after it and the record also holds the pool's reference.
  p.Location.NODRDeployment->ResourcePoolPath = "/dc1/host/host03.sim.local/Resources";
  std::tie(data, w) = Collect(p);
  ASSERT_FALSE(w.HasErrors());
  EXPECT_EQ(data.FullPath, "Standalone_Nodri /dc1/host/host03.sim.local/Resources");
  EXPECT_FALSE(data.ResourcePool.ResourcePoolReference.Value.empty());

  // A pool path that leads nowhere is an error; it does not fall back to the host's root pool.
  p.Location.NODRDeployment->ResourcePoolPath = "/dc1/host/host03.sim.local/Resources/none";
  std::tie(data, w) = Collect(p);
  EXPECT_EQ(IdsOf(w.Errors), std::vector<std::string>{MsgId("deployer.cannot_find_resource_pool_error")});
}

}  // namespace
}  // namespace zelc::component::deployment
