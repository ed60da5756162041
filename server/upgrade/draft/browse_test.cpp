// The wizard's browsing over the simulated server: folders and compute
// resources level by level, the networks and datastores of a chosen
// resource, the deployment sizes, the source's own configuration as a
// "SAME" choice; and the size and byte-count tables. Every case ends with
// each pooled session it took handed back.
#include "server/upgrade/draft/browse.h"

#include <gtest/gtest.h>

#include "server/util/file/file.h"

#include <fstream>

#include "quarnrt/common/std_errors.h"
#include "quarnrt/data/serializers/cleanjson/cleanjson.h"
#include "server/localization/localization_testing.h"
#include "server/upgrade/draft/conversion.h"
#include "server/upgrade/draft/validation.h"
#include "tests/sim/login/sim_login.h"
#include "tests/testutil/testutil.h"

namespace zelc::upgrade::draft {
// Named: the unity build joins the module's tests.
namespace browse_test {

namespace lt = localization::testing;
namespace common = dep::common;
namespace config = component::deployment::config;
using V = std::vector<std::string>;
using json = nlohmann::json;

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

std::vector<component::network::Interface> Ifaces(const std::string& ip) {
  component::network::Interface i;
  i.Name = "eth0";
  component::network::config::Address a;
  a.Address = *component::network::IP::Parse(ip);
  i.Address.push_back(a);
  return {i};
}

// ---- the tables

TEST(DataSize, TheWizardsSpelling) {
  struct Case {
    std::int64_t n;
    std::string want;
  } cases[] = {
      {0, "0"},
      {1000, "1000"},
      {1024, "1024"},  // not above one kilobyte
      {1536, "1.5 KB"},
      {1073741824, "1024 MB"},
      {1288490189, "1.2 GB"},
      {1610612736, "1.5 GB"},
      {536870912000, "500 GB"},
      {1099511627776, "1024 GB"},  // not above one terabyte
      {2199023255552, "2 TB"},
      // Far above a terabyte: fixed notation, never an exponent.
      {std::int64_t{1099511627776} * 1500000, "1500000 TB"},
      {std::numeric_limits<std::int64_t>::max(), "8388608 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(getDataSize(c.n), c.want) << c.n;
}

TEST(SizeSummary, TheLayoutsUsableEntriesByPair) {
  auto layout = config::LayoutFromJSON(R"({
    "tiny": {"cpu": 2, "memory": 14336, "required-disk-space": "579GB", "host-count": 10, "vm-count": 100},
    "SMALL-XLSTORAGE": {"cpu": 4, "memory": 21504, "required-disk-space": "2283GB"},
    "small-lstorage": {"cpu": 4, "memory": 21504, "required-disk-space": "1478GB"},
    "small-light": {"cpu": 4, "memory": 8192, "required-disk-space": "100GB"},
    "medium": {"cpu": 8, "memory": 30720, "required-disk-space": "50 GB"},
    "huge": {"cpu": 64, "memory": 1, "required-disk-space": "1GB"},
    "large": {"cpu": 16, "memory": 39936, "required-disk-space": "1102GB"},
    "LARGE": {"cpu": 99, "memory": 1, "required-disk-space": "1GB"},
    "xlarge": {"cpu": 24, "memory": 58368, "required-disk-space": ""}
  })");
  ASSERT_TRUE(layout) << layout.error().Text();
  AvailableSizes got = parseDeploymentSizeSummary(Context::Background(), *layout);
  using A = common::ApplianceSizeEnum;
  using S = common::StorageSizeEnum;
  ASSERT_EQ(got.size(), 3u);
  const auto& tiny = got.at(A{"TINY"}).at(S{"REGULAR"});
  EXPECT_EQ(tiny.Cpu, 2);
  EXPECT_EQ(tiny.Memory, 14336);
  EXPECT_EQ(tiny.Storage, 579);
  EXPECT_EQ(tiny.HostCount, 10);
  EXPECT_EQ(tiny.VmCount, 100);
  ASSERT_EQ(got.at(A{"SMALL"}).size(), 2u);
  EXPECT_EQ(got.at(A{"SMALL"}).at(S{"LARGE"}).Storage, 1478);
  EXPECT_EQ(got.at(A{"SMALL"}).at(S{"XLARGE"}).Storage, 2283);
  // Of two entries for one pair the first in the file stays.
  EXPECT_EQ(got.at(A{"LARGE"}).at(S{"REGULAR"}).Cpu, 16);
  // "-light", "50 GB", an unknown size and an empty disk are left out.
  EXPECT_FALSE(got.contains(A{"MEDIUM"}));
  EXPECT_FALSE(got.contains(A{"XLARGE"}));

  auto empty = config::LayoutFromJSON("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(parseDeploymentSizeSummary(Context::Background(), *empty).empty());
}

// ---- over the simulator

struct FakeDriver : ValidationDriver {
  std::vector<UpgradeDraftUpdateSpec> seen;
  UpgradeDraftAppliancePlacementValidation answer;
  std::optional<Error> fail;
  DriverOutcome ValidateDraftPayload(ExecutionContext&, const UpgradeDraftUpdateSpec& patch,
                                     const UpgradeDraftInfo&) override {
    seen.push_back(patch);
    DriverOutcome out;
    out.result = answer;
    out.error = fail;
    return out;
  }
};

Notification Note(const std::string& id) {
  Notification n;
  n.Id = id;
  n.Message.Id = id;
  return n;
}

class BrowseTest : public testsim::LoggedInTest {
 public:
  void SetUp() override {
    testsim::LoggedInTest::SetUp();
    util::kaltoclient::ConfigurePool({});
    zor::client::SetInterfacesReader(
        [](const Context&) -> Result<std::vector<component::network::Interface>> { return Ifaces("192.0.2.7"); });
    const ServerAccess real = WithDefaults({});
    d_.access = real;
    d_.access.createClient = [this, real](const Context& ctx, const std::optional<datamodels::Connection>& c) {
      connected_.push_back(c ? c->Hostname : "");
      auto r = real.createClient(ctx, c);
      if (r.Client) ++taken_;
      return r;
    };
    d_.access.release = [this, real](const Context& ctx, const KaltoClient& c) {
      ++released_;
      real.release(ctx, c);
    };
    d_.access.findVM = [](const Context&, const ApiClient& api) -> Result<std::optional<kalto::object::VirtualMachine>> {
      return std::optional<kalto::object::VirtualMachine>(
          kalto::object::VirtualMachine(api, {"VirtualMachine", "vm-41", ""}));
    };
    d_.access.getNetwork = [this](const Context&, const kalto::object::VirtualMachine&,
                                  const ApiClient&) -> Result<SourceNetwork> {
      if (!network_) return Fail("failed to find the configured network for eth0");
      return *network_;
    };
    d_.access.sourceSize = [this](const Context&) -> Result<config::VMResource> {
      if (!sourceSize_) return Fail("no layout of the source");
      return *sourceSize_;
    };
    d_.datacenters = std::make_shared<deployment::datacenterInfo>();
    d_.fetchDraft = [this](ExecutionContext&) -> Result<UpgradeDraftInfo> {
      ++drafts_;
      if (!draft_) return Fail("no draft");
      return *draft_;
    };
    d_.readFile = &util::file::ReadBytes;
    layout_ = tmp_.path() / "layout.json";
    testutil::WriteFile(layout_, R"({"small": {"cpu": 4, "memory": 21504, "required-disk-space": "694GB"},
                                     "small-lstorage": {"cpu": 4, "memory": 21504, "required-disk-space": "1478GB"}})");
    d_.layoutFile = layout_.string();
    d_.driver = driver_;
    d_.deadline = std::chrono::seconds(30);

    config::VMResource src;
    src.TypeName = "small-lstorage";
    src.CPU = 4;
    src.Memory = 21504;
    src.TotalDiskSpace = 1478;
    sourceSize_ = src;
    draft_ = UpgradeDraftInfo{};
    draft_->Version = "7";
    draft_->TargetVersion = "9.0.2";
    draft_->ApplianceDeploymentConfig.Location.emplace().Korvane.emplace().Connection = Sim();
  }
  void TearDown() override {
    EXPECT_EQ(taken_, released_) << "a session was not handed back";
    util::kaltoclient::ReleaseAll(bg_);
    zor::client::SetInterfacesReader(nullptr);
  }

  common::Connection Sim() const {
    common::Connection c;
    c.Hostname = sim_->Info().host;
    c.HttpsPort = sim_->Info().httpsPort;
    c.Username = std::string(testsim::kAdminUser);
    c.Password = std::string(testsim::kAdminPassword);
    c.Certificate = sim_->Info().certPem;
    return c;
  }
  common::KrPlacementConfig& Placement() { return draft_->ApplianceDeploymentConfig.Location->Korvane->PlacementConfig; }
  void ChooseFolder() {
    Placement().VmFolderPath = "/dc1/vm/infra";
    draft_->VmFolderPathMoid = "/datacenter-1/group-f100/group-v40";
    draft_->VmFolderPathMoidType = "/Datacenter/Folder/FOLDER";
  }
  template <class T>
  static json Wire(const T& v) {
    auto dv = v.GetDataValue__();
    EXPECT_TRUE(dv) << (dv ? std::string() : dv.error().empty() ? "?" : dv.error()[0].Text());
    if (!dv) return json();
    auto text = quarn::data::serializers::cleanjson::DataValueToJsonEncoder().Encode(*dv);
    EXPECT_TRUE(text) << (text ? "" : text.error().Text());
    return text ? json::parse(*text) : json();
  }

  lt::Localized loc_{Shipped()};
  quarn::core::ExecutionContextPtr ec_ = lt::CallerIn("");
  testutil::TempDir tmp_;
  std::filesystem::path layout_;
  std::shared_ptr<FakeDriver> driver_ = std::make_shared<FakeDriver>();
  BrowseDeps d_;
  std::optional<UpgradeDraftInfo> draft_;
  std::optional<SourceNetwork> network_ = SourceNetwork{"pg-mgmt", "STATIC", {"IPV4"}};
  std::optional<config::VMResource> sourceSize_;
  V connected_;
  int taken_ = 0, released_ = 0, drafts_ = 0;
};

TEST_F(BrowseTest, FoldersLevelByLevel) {
  auto root = FetchFolder(d_, std::nullopt, *ec_);
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ(Wire(*root), json::parse(R"({"folders": [{"id": "datacenter-1", "name": "dc1", "path": "/dc1",
                                                       "type": "DATACENTER"}]})"))
      << Wire(*root).dump();
  EXPECT_EQ(connected_, V{sim_->Info().host});

  UpgradeDraftFolderMoRef dc{.Id = "datacenter-1", .Type_ = UpgradeDraftFolderTypeEnum{"DATACENTER"}};
  auto under = FetchFolder(d_, dc, *ec_);
  ASSERT_TRUE(under) << under.error().Text();
  // The VMs of the datacenter's VM folder are no choice.
  EXPECT_EQ(Wire(*under), json::parse(R"({"folders": [{"id": "group-v40", "name": "infra", "path": "/dc1/vm/infra",
                                                        "type": "FOLDER"}]})"))
      << Wire(*under).dump();

  ChooseFolder();
  UpgradeDraftFolderMoRef infra{.Id = "group-v40", .Type_ = UpgradeDraftFolderTypeEnum{"FOLDER"}};
  auto leaf = FetchFolder(d_, infra, *ec_);
  ASSERT_TRUE(leaf) << leaf.error().Text();
  EXPECT_EQ(Wire(*leaf), json::parse(R"({"folders": [], "previous_selection": {"vm_folder_path": "/dc1/vm/infra",
      "vm_folder_path_moid": "/datacenter-1/group-f100/group-v40", "vm_folder_path_moid_type": "/Datacenter/Folder/FOLDER"}})"))
      << Wire(*leaf).dump();

  // An unknown folder is the server's refusal: the general error.
  UpgradeDraftFolderMoRef gone{.Id = "group-v999", .Type_ = UpgradeDraftFolderTypeEnum{"FOLDER"}};
  auto missing = FetchFolder(d_, gone, *ec_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(MsgID(missing.error()), kGeneral.MsgID);
}

TEST_F(BrowseTest, ComputeResourcesLevelByLevel) {
  // Without a chosen folder there is no datacenter to list.
  auto none = FetchResources(d_, std::nullopt, *ec_);
  ASSERT_FALSE(none);
  EXPECT_EQ(MsgID(none.error()), kIncorrectFolder.MsgID);

  ChooseFolder();
  auto top = FetchResources(d_, std::nullopt, *ec_);
  ASSERT_TRUE(top) << top.error().Text();
  EXPECT_EQ(Wire(*top), json::parse(R"({"previous_selection": {"resource_path": "#$#dc1#$#", "resource_path_moid": "",
      "resource_path_moid_type": ""}, "resources": [
      {"id": "domain-c20", "name": "cluster1", "path": "/dc1/host/cluster1", "type": "CLUSTER_COMPUTE_RESOURCE"},
      {"id": "domain-s30", "name": "host03.sim.local", "path": "/dc1/host/host03.sim.local", "type": "COMPUTE_RESOURCE"}]})"))
      << Wire(*top).dump();

  // A cluster of three hosts, one disconnected, one in maintenance: the
  // usable one, then the root pool's child pools.
  Control("entities", {{"entities", json::array({{{"type", "HostSystem"}, {"name", "host04.sim.local"},
                                                  {"parent", "/dc1/host/cluster1"}, {"id", "host-24"},
                                                  {"connectionState", "disconnected"}}})}});
  Control("property", {{"obj", "HostSystem:host-22"}, {"name", "runtime.inMaintenanceMode"}, {"value", true}});
  Placement().ClusterPath = "/dc1/host/cluster1";
  draft_->ResourcePathMoid = "/datacenter-1/group-h5/domain-c20";
  draft_->ResourcePathMoidType = "/Datacenter/Folder/ClusterComputeResource";
  UpgradeDraftResourceMoRef cluster{.Id = "domain-c20", .Type_ = UpgradeDraftResourceTypeEnum{"CLUSTER_COMPUTE_RESOURCE"}};
  auto in = FetchResources(d_, cluster, *ec_);
  ASSERT_TRUE(in) << in.error().Text();
  EXPECT_EQ(Wire(*in), json::parse(R"({"previous_selection": {"resource_path": "#$#dc1#$#/dc1/host/cluster1",
      "resource_path_moid": "/datacenter-1/group-h5/domain-c20",
      "resource_path_moid_type": "/Datacenter/Folder/ClusterComputeResource"}, "resources": [
      {"id": "host-21", "name": "host01.sim.local", "path": "/dc1/host/cluster1/host01.sim.local", "type": "HOST_SYSTEM"},
      {"id": "resgroup-23", "name": "rp-mgmt", "path": "/dc1/host/cluster1/Resources/rp-mgmt", "type": "RESOURCE_POOL"}]})"))
      << Wire(*in).dump();

  UpgradeDraftResourceMoRef standalone{.Id = "domain-s30", .Type_ = UpgradeDraftResourceTypeEnum{"COMPUTE_RESOURCE"}};
  auto host = FetchResources(d_, standalone, *ec_);
  ASSERT_TRUE(host) << host.error().Text();
  EXPECT_EQ(Wire(*host)["resources"], json::parse(R"([{"id": "host-31", "name": "host03.sim.local",
      "path": "/dc1/host/host03.sim.local/host03.sim.local", "type": "HOST_SYSTEM"}])"))
      << Wire(*host).dump();

  // A folder whose datacenter cannot be found: the inventory-fetch error.
  draft_->VmFolderPathMoid = "/datacenter-1/group-f100/group-v999";
  auto lost = FetchResources(d_, std::nullopt, *ec_);
  ASSERT_FALSE(lost);
  EXPECT_EQ(MsgID(lost.error()), kInventoryFetch.MsgID);
}

TEST_F(BrowseTest, NetworksAndDatastoresOfTheChosenResource) {
  // No folder yet: every datacenter's networks (the switch is none) and
  // datastores.
  auto all = FetchNetworks(d_, *ec_);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(Wire(*all), json::parse(R"({"networks": ["VM Network", "pg-mgmt", "pg-vmotion"]})"))
      << Wire(*all).dump();

  // Only the known kinds and the accessible ones are listed.
  Control("property", {{"obj", "Datastore:datastore-11"}, {"name", "summary.type"}, {"value", "zolt"}});
  Control("property", {{"obj", "Datastore:datastore-12"}, {"name", "summary.type"}, {"value", "NFS41"}});
  Control("property", {{"obj", "Datastore:datastore-12"},
                       {"name", "capability"},
                       {"value", {{"_type", "DatastoreCapability"}, {"perFileThinProvisioningSupported", true}}}});
  auto stores = FetchDatastores(d_, *ec_);
  ASSERT_TRUE(stores) << stores.error().Text();
  EXPECT_EQ(Wire(*stores), json::parse(R"({"datastore": [
      {"name": "datastore1", "type": "ZOLT", "accessible": true, "free_space": "2 TB", "capacity": "4 TB",
       "provisioned": "2 TB", "multiple_host_access": true, "thin_provisioning_supported": false},
      {"name": "datastore2", "type": "NFS41", "accessible": true, "free_space": "512 GB", "capacity": "1024 GB",
       "provisioned": "512 GB", "multiple_host_access": true, "thin_provisioning_supported": true}]})"))
      << Wire(*stores).dump();

  // A host: its own networks and datastores; the chosen ones come back.
  ChooseFolder();
  Placement().HostPath = "/dc1/host/cluster1/host01.sim.local";
  Placement().DatastoreName = "datastore2";
  draft_->ResourcePathMoid = "/datacenter-1/group-h5/domain-c20/host-21";
  draft_->ApplianceDeploymentConfig.Appliance.ThinDiskMode = true;
  auto& ns = draft_->ApplianceDeploymentConfig.Appliance.NetworkSettings.emplace();
  ns.Mode = common::NetworkNetworkModeEnum{"STATIC"};
  ns.Ip = "10.0.0.9";
  ns.DnsServers = V{"10.0.0.1"};
  ns.Prefix = 24;
  ns.Gateway = "10.0.0.1";
  ns.Hostname = "target.example";
  Control("property", {{"obj", "Datastore:datastore-11"}, {"name", "summary.accessible"}, {"value", false}});
  auto nets = FetchNetworks(d_, *ec_);
  ASSERT_TRUE(nets) << nets.error().Text();
  EXPECT_EQ(Wire(*nets)["networks"], json::parse(R"(["VM Network", "pg-mgmt"])")) << Wire(*nets).dump();
  EXPECT_EQ(Wire(*nets)["previous_selection"]["hostname"], "target.example") << Wire(*nets).dump();
  auto on = FetchDatastores(d_, *ec_);
  ASSERT_TRUE(on) << on.error().Text();
  json w = Wire(*on);
  ASSERT_EQ(w["datastore"].size(), 1u) << w.dump();
  EXPECT_EQ(w["datastore"][0]["name"], "datastore2");
  EXPECT_EQ(w["previous_selection"], json::parse(R"({"name": "datastore2", "thin_disk_mode": true})")) << w.dump();

  // A pool: the networks of its cluster.
  Placement().HostPath.reset();
  Placement().ResourcePoolPath = "/dc1/host/cluster1/Resources/rp-mgmt";
  draft_->ResourcePathMoid = "/datacenter-1/group-h5/domain-c20/resgroup-19/resgroup-23";
  auto pool = FetchNetworks(d_, *ec_);
  ASSERT_TRUE(pool) << pool.error().Text();
  EXPECT_EQ(Wire(*pool)["networks"], json::parse(R"(["VM Network", "pg-mgmt"])")) << Wire(*pool).dump();

  // No resource chosen yet: nothing to list.
  draft_->ResourcePathMoid.reset();
  auto unchosen = FetchNetworks(d_, *ec_);
  ASSERT_TRUE(unchosen) << unchosen.error().Text();
  EXPECT_TRUE(unchosen->Networks.empty());

  // A host the server does not have: the network-fetch error.
  draft_->ResourcePathMoid = "/datacenter-1/host-99";
  Placement().ResourcePoolPath.reset();
  Placement().HostPath = "/dc1/host/gone";
  auto gone = FetchNetworks(d_, *ec_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(MsgID(gone.error()), kNetworkFetch.MsgID);
}

TEST_F(BrowseTest, SizesNextToTheSources) {
  Control("entities", {{"entities", json::array({{{"type", "HostSystem"}, {"name", "host05.sim.local"},
                                                  {"parent", "/dc1/host/cluster1"}, {"id", "host-25"}}})}});
  draft_->ApplianceDeploymentConfig.Appliance.Size = common::ApplianceSizeEnum{"SMALL"};
  auto sizes = FetchSizes(d_, *ec_);
  ASSERT_TRUE(sizes) << sizes.error().Text();
  EXPECT_EQ(Wire(*sizes), json::parse(R"({
      "source_size": {"cpu": 4, "memory": 21504, "storage": 1478, "host_count": 4, "vm_count": 3},
      "available_sizes": {"SMALL": {"REGULAR": {"cpu": 4, "memory": 21504, "storage": 694, "host_count": 0, "vm_count": 0},
                                    "LARGE": {"cpu": 4, "memory": 21504, "storage": 1478, "host_count": 0, "vm_count": 0}}},
      "previous_selection": {"appliance_size": "SMALL", "storage_size": "REGULAR"}})"))
      << Wire(*sizes).dump();

  // An unreachable target: no source size at all, the list still.
  draft_->ApplianceDeploymentConfig.Location->Korvane->Connection->Password = "wrong";
  auto blind = FetchSizes(d_, *ec_);
  ASSERT_TRUE(blind) << blind.error().Text();
  EXPECT_EQ(Wire(blind->SourceSize), json::parse(R"({"cpu": 0, "memory": 0, "storage": 0, "host_count": 0,
                                                    "vm_count": 0})"));
  EXPECT_EQ(blind->AvailableSizes.size(), 1u);

  // No layout: the size-fetch error.
  d_.layoutFile = (tmp_.path() / "none.json").string();
  auto nolayout = FetchSizes(d_, *ec_);
  ASSERT_FALSE(nolayout);
  EXPECT_EQ(MsgID(nolayout.error()), kSizeFetch.MsgID);
}

TEST_F(BrowseTest, TheSourcesOwnConfiguration) {
  Control("about", {{"set", {{"name", std::string(kKorvaneProduct)}}}});
  draft_->ApplianceDeploymentConfig.SourceContainer = Sim();
  draft_->DeploymentLocationConfig = UpgradeDraftDeploymentConfigEnum{"SAME"};
  driver_->answer.Network.emplace().Notifications.Warnings = std::vector<Notification>{Note("net.warn")};
  auto& app = driver_->answer.Appliance.emplace();
  app.Notifications.Warnings = std::vector<Notification>{Note("a.one"), Note("a.two")};
  driver_->answer.Folder.emplace().Notifications.Errors = std::vector<Notification>{Note("folder.not.carried")};
  auto got = FetchSourceConfig(d_, *ec_);
  ASSERT_TRUE(got) << got.error().Text();
  json w = Wire(*got);
  EXPECT_EQ(w["previous_selection"], json::parse(R"({"config": "SAME"})"));
  EXPECT_EQ(w["folder"]["path"], "/dc1/vm/infra") << w.dump();
  EXPECT_EQ(w["folder"]["id"], "infra");
  EXPECT_EQ(w["folder"]["path_moid"], "/datacenter-1/group-f100/group-v40") << w.dump();
  EXPECT_EQ(w["folder"]["path_type"], "/Datacenter/Folder/Folder");
  EXPECT_EQ(w["resource"]["path"], "/dc1/host/cluster1/Resources/rp-mgmt");
  EXPECT_EQ(w["resource"]["id"], "rp-mgmt");
  EXPECT_EQ(w["resource"]["path_type"], "/Datacenter/Folder/ClusterComputeResource/ResourcePool/ResourcePool");
  EXPECT_EQ(w["data_store"]["id"], "datastore1");
  EXPECT_EQ(w["network"]["id"], "pg-mgmt");
  EXPECT_EQ(w["network"]["type"], "STATIC");
  EXPECT_EQ(Ids(got->Network.Notifications.Warnings), V{"net.warn"});
  EXPECT_EQ(w["appliance"], "korvane-src");
  EXPECT_EQ(w["appliance_size"], "small");
  EXPECT_EQ(w["storage_size"], "large");
  EXPECT_EQ(Ids(got->Notifications.Warnings), (V{"a.one", "a.two"}));
  EXPECT_FALSE(got->Folder.Notifications.Errors) << w.dump();
  EXPECT_EQ(connected_, V{sim_->Info().host});

  // The patch validated: the pool as the placement, the mode still empty.
  ASSERT_EQ(driver_->seen.size(), 1u);
  const auto& p = driver_->seen[0];
  EXPECT_EQ(p.DeploymentLocationConfig->Text(), "SAME");
  EXPECT_EQ(p.Version, "7");
  EXPECT_EQ(p.VmFolderPathMoid, "/datacenter-1/group-f100/group-v40");
  const auto& kp = p.ApplianceDeploymentConfig->Location->Korvane->PlacementConfig;
  EXPECT_EQ(kp.ResourcePoolPath, "/dc1/host/cluster1/Resources/rp-mgmt");
  EXPECT_FALSE(kp.ClusterPath);
  EXPECT_EQ(kp.VmFolderPath, "/dc1/vm/infra");
  EXPECT_EQ(kp.DatastoreName, "datastore1");
  EXPECT_EQ(kp.NetworkName, "pg-mgmt");
  EXPECT_EQ(p.ApplianceDeploymentConfig->Location->Korvane->Connection->Hostname, sim_->Info().host);
  const auto& a = p.ApplianceDeploymentConfig->Appliance;
  EXPECT_EQ(a.NetworkSettings->Mode.Text(), "");
  EXPECT_EQ(a.Size->Text(), "small");
  EXPECT_EQ(a.DiskSize->Text(), "large");
  EXPECT_EQ(a.ThinDiskMode, true);
  EXPECT_TRUE(p.ApplianceDeploymentConfig->SourceContainer);
}

TEST_F(BrowseTest, TheSourcesConfigurationOnAHostAndItsFailures) {
  // The simulator's product is no server: a host, no folder or resource.
  draft_->ApplianceDeploymentConfig.SourceContainer = Sim();
  network_->Mode.clear();
  auto host = FetchSourceConfig(d_, *ec_);
  ASSERT_TRUE(host) << host.error().Text();
  EXPECT_FALSE(host->Folder.PathMoid);
  EXPECT_FALSE(host->Resource.Path);
  EXPECT_EQ(host->Network.Type_.Text(), "DHCP");
  ASSERT_EQ(driver_->seen.size(), 1u);
  const auto& n = driver_->seen[0].ApplianceDeploymentConfig->Location->Nodr;
  ASSERT_TRUE(n);
  EXPECT_EQ(n->PlacementConfig.DatastoreName, "datastore1");
  EXPECT_EQ(n->PlacementConfig.NetworkName, "pg-mgmt");
  EXPECT_EQ(n->Connection.Hostname, sim_->Info().host);

  // A failing network read: its section's error, nothing after it.
  network_.reset();
  auto nonet = FetchSourceConfig(d_, *ec_);
  ASSERT_TRUE(nonet) << nonet.error().Text();
  EXPECT_EQ(Ids(nonet->Network.Notifications.Errors), V{std::string(kSameConfigError)});
  EXPECT_EQ(nonet->Appliance, "");
  EXPECT_EQ(driver_->seen.size(), 1u);
  const auto& note = (*nonet->Network.Notifications.Errors)[0];
  EXPECT_EQ(note.Message.Id, kSameConfigError);
  EXPECT_EQ(note.Resolution->Id, kSameConfigErrorResolution);

  // The validation's own failure fails the call.
  network_ = SourceNetwork{"pg-mgmt", "DHCP", {"IPV4"}};
  driver_->fail = Error("status unreadable");
  auto invalid = FetchSourceConfig(d_, *ec_);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(MsgID(invalid.error()), kSameConfigValidation.MsgID);

  // An unreachable source container: the connection error.
  draft_->ApplianceDeploymentConfig.SourceContainer->Password = "wrong";
  auto refused = FetchSourceConfig(d_, *ec_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(MsgID(refused.error()), kConnectionError.MsgID);
}

TEST_F(BrowseTest, ACallPastItsDeadlineIsTheInventoryFetchError) {
  d_.deadline = std::chrono::milliseconds(300);
  Control("delay", {{"method", "RetrievePropertiesEx"}, {"ms", 2000}, {"count", 0}});
  auto late = FetchFolder(d_, std::nullopt, *ec_);
  Control("clear");
  ASSERT_FALSE(late);
  EXPECT_EQ(MsgID(late.error()), kInventoryFetch.MsgID);
}

}  // namespace browse_test
}  // namespace zelc::upgrade::draft
