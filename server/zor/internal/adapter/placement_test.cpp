#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/component/vm/config/config.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/util/crypto/crypto.h"
#include "server/zor/internal/adapter/adapter_testing.h"
#include "server/zor/internal/adapter/steps.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "server/util/kaltovm/kaltovm.h"
#include "tests/fakes/fakes.h"
#include "tests/sim/sim_server.h"

namespace zelc::zor::internal::adapter {
namespace {

namespace dp = zelc::upgrade::dataproviders;
namespace dm = zelc::upgrade::datamodels;
namespace vmc = component::vm::config;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kPl = "korvane.deployment.migration_upgrade.";

// The inventory as the placement questions see it; a question that was
// asked is counted.
struct PlInventory {
  std::string apiType = "KorvaneHub";
  std::optional<Error> findVM;
  Result<placementOps::Paths> paths = placementOps::Paths{"", "/dc/host/cl-1", ""};
  Result<std::string> folder = std::string("/dc/vm/upgrades");
  Result<std::pair<std::string, std::string>> datastore = std::pair<std::string, std::string>{"ds-1", ""};
  std::vector<std::string> interfaces = {"all", "eth0"};
  std::optional<std::string> network = "VM Network";
  Result<std::string> hostDatastore = std::string("datastore1");
  Result<std::vector<std::string>> hostNetworks = std::vector<std::string>{"VM Network"};
  std::map<std::string, int> asked;
};

placementOps PlOps(PlInventory& inv) {
  placementOps o;
  o.apiType = [&inv](const Context&, const vmc::Connection&) -> Result<std::string> { return inv.apiType; };
  o.withSourceVM = [&inv](const Context&, const vmc::Connection&, const std::string& uuid,
                          const std::function<Status(const placementOps::SourceVM&)>& fill) -> Status {
    EXPECT_EQ(uuid, "src-uuid");
    if (inv.findVM) return Fail(*inv.findVM);
    placementOps::SourceVM q;
    q.placementPath = [&inv] { ++inv.asked["paths"]; return inv.paths; };
    q.folderPath = [&inv] { ++inv.asked["folder"]; return inv.folder; };
    q.datastoreInfo = [&inv] { ++inv.asked["datastore"]; return inv.datastore; };
    q.networkOf = [&inv](const cfg::Interface& i) -> Result<std::optional<std::string>> {
      ++inv.asked["network"];
      EXPECT_EQ(i.Name, "eth0");
      return inv.network;
    };
    return fill(q);
  };
  o.interfaces = [&inv](const Context&) -> Result<std::vector<cfg::Interface>> {
    std::vector<cfg::Interface> out;
    for (const auto& n : inv.interfaces) {
      cfg::Interface i;
      i.Name = n;
      out.push_back(i);
    }
    return out;
  };
  o.hostDatastore = [&inv](const Context&, const vmc::Connection&) { return inv.hostDatastore; };
  o.hostStandardNetworks = [&inv](const Context&, const vmc::Connection&) { return inv.hostNetworks; };
  return o;
}

class PlacementTest : public testing::ContextStepTest {
 protected:
  void SetUp() override {
    ContextStepTest::SetUp();
    vmc::Connection tc;
    tc.Name = "target";
    tc.Host = "esx.example";
    tc.Port = 443;
    ASSERT_TRUE(StoreConnection(ctx, cfg::VmConn.For("target"), tc));
    vmc::Reference src;
    src.UUID = "src-uuid";
    src.Name = "kr-1";
    ASSERT_TRUE(StoreReference(ctx, cfg::VmVirtualMachine.For("source"), src));
    a.placement = PlOps(inv);
  }
  void SetParams(const std::function<void(dm::UpgradeParameters&)>& f) {
    auto p = ucp->Get().UpgradeParameters;
    f(p);
    ASSERT_TRUE(ucp->UpdateUpgradeParameters(ctx, p));
  }
  dm::UpgradeParameters Spec() { return ucp->Get().UpgradeParameters; }
  // The filling variables that read "yes", by name.
  std::vector<std::string> Yes() {
    std::vector<std::string> out;
    for (const auto* v : {&cfg::AutopopulationPopulateDeploymentViaKR, &cfg::AutopopulationPopulateDeploymentViaNODR,
                          &cfg::AutopopulationPopulateTargetApplianceSize, &cfg::AutopopulationPopulateTargetName,
                          &cfg::AutopopulationPopulateThinDiskMode, &cfg::AutopopulationPopulateCEIP,
                          &cfg::AutopopulationPopulateReservations}) {
      if (Get(*v) == "yes") out.push_back(v->Name);
    }
    return out;
  }

  PlInventory inv;
  autoPopulationImpl a;
};

dm::KorvaneInventory PlComplete() {
  dm::KorvaneInventory k;
  k.ClusterPath = "/dc/host/cl-1";
  k.DatastoreName = "ds-1";
  k.NetworkName = "VM Network";
  return k;
}

TEST_F(PlacementTest, InitRecordsWhatTheSpecLacks) {
  const dm::ResourceAllocationInfo alloc{};
  struct Case {
    const char* name;
    std::string apiType;
    std::function<void(dm::UpgradeParameters&)> spec;
    std::vector<std::string> yes;
    std::vector<std::string> failure;  // message IDs
    std::vector<std::string> args;     // of the first message
  } cases[] = {
      {"no placement", "KorvaneHub", [](dm::UpgradeParameters&) {}, {},
       {kPl + "missing_deployment_config.error", kPl + "missing_deployment_config.resolution"}, {}},
      {"managed placement on a host", "DeriZuder",
       [](dm::UpgradeParameters& p) { p.Location.KRDeployment = dm::KorvaneInventory{}; }, {},
       {kPl + "deployment_type.error", kPl + "deployment_type.resolution"}, {"esx.example", "KorvaneHub", "DeriZuder"}},
      {"host placement on a managed server", "KorvaneHub",
       [](dm::UpgradeParameters& p) { p.Location.NODRDeployment = dm::NodrInventory{}; }, {},
       {kPl + "deployment_type.error", kPl + "deployment_type.resolution"}, {"esx.example", "DeriZuder", "KorvaneHub"}},
      // Only the folder missing needs no placement; "unknown" size alone is enough.
      {"complete but folder, unknown size", "KorvaneHub",
       [&](dm::UpgradeParameters& p) {
         p.Location.KRDeployment = PlComplete();
         p.Deployment.Size = "unknown";
         p.Deployment.DiskSize = "large";
         p.Deployment.Name = "kr-new";
         p.Deployment.ThinDiskMode = true;
         p.Deployment.CEIP = false;
         p.Deployment.CPUAllocation = alloc;
         p.Deployment.MemoryAllocation = alloc;
       },
       {"PopulateTargetApplianceSize"}, {}, {}},
      // Both given: the managed placement is the one tested.
      {"both, managed incomplete", "KorvaneHub",
       [&](dm::UpgradeParameters& p) {
         auto k = PlComplete();
         k.NetworkName.clear();
         p.Location.KRDeployment = k;
         p.Location.NODRDeployment = dm::NodrInventory{};
         p.Deployment.Size = "small";
         p.Deployment.DiskSize = "regular";
         p.Deployment.CPUAllocation = alloc;
       },
       {"PopulateDeploymentViaKR", "PopulateTargetName", "PopulateThinDiskMode", "PopulateCEIP", "PopulateReservations"},
       {}, {}},
      {"host placement without network", "DeriZuder",
       [](dm::UpgradeParameters& p) {
         p.Location.NODRDeployment = dm::NodrInventory{"", "datastore1", ""};
         p.Deployment.Size = "small";
         p.Deployment.DiskSize = "unknown";
       },
       {"PopulateDeploymentViaNODR", "PopulateTargetApplianceSize", "PopulateTargetName", "PopulateThinDiskMode",
        "PopulateCEIP", "PopulateReservations"},
       {}, {}},
  };
  for (const auto& c : cases) {
    // A fresh execution each time: Init never writes "no".
    TearDown();
    SetUp();
    inv.apiType = c.apiType;
    SetParams(c.spec);
    auto r = Run(a.Init(ucp));
    EXPECT_EQ(testing::IDs(r.Err), c.failure) << c.name;
    if (!c.failure.empty()) { EXPECT_EQ(testing::Args(r.Err, 0), c.args) << c.name; }
    EXPECT_EQ(Yes(), c.yes) << c.name;
  }
}

TEST_F(PlacementTest, InitWithoutPlacementIsAnInvalidArgument) {
  auto r = Run(a.Init(ucp));
  ASSERT_TRUE(r.Err);
  const auto* f = testing::Std(*r.Err);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->ErrorType);
  EXPECT_EQ(f->ErrorType->Text(), "INVALID_ARGUMENT");
}

TEST_F(PlacementTest, ManagedPlacementFillsOnlyWhatIsMissing) {
  struct Case {
    const char* name;
    dm::KorvaneInventory given;
    placementOps::Paths found;
    dm::KorvaneInventory want;
    std::map<std::string, int> asked;
  } cases[] = {
      {"nothing given, only a host found", {}, {"/dc/host/esx-1", "", ""},
       {"/dc/vm/upgrades", "", "", "/dc/host/esx-1", "ds-1", "", "VM Network"},
       {{"paths", 1}, {"folder", 1}, {"datastore", 1}, {"network", 1}}},
      // The folder is filled only together with the compute placement.
      {"cluster given, datastore and network missing", {"", "", "/dc/host/cl-9", "", "", "", ""}, {},
       {"", "", "/dc/host/cl-9", "", "ds-1", "", "VM Network"}, {{"datastore", 1}, {"network", 1}}},
      {"resource pool wins", {"", "", "", "", "ds-2", "", "Net-2"}, {"/h", "/c", "/dc/host/cl-1/Resources/rp"},
       {"/dc/vm/upgrades", "/dc/host/cl-1/Resources/rp", "", "", "ds-2", "", "Net-2"}, {{"paths", 1}, {"folder", 1}}},
  };
  for (const auto& c : cases) {
    inv.asked.clear();
    inv.paths = c.found;
    SetParams([&](dm::UpgradeParameters& p) { p.Location.KRDeployment = c.given; });
    auto r = Run(a.PopulateDeploymentViaKR(ucp));
    ASSERT_FALSE(r.Err) << c.name << ": " << r.Err->Text();
    EXPECT_EQ(*Spec().Location.KRDeployment, c.want) << c.name;
    EXPECT_EQ(inv.asked, c.asked) << c.name;
  }
}

TEST_F(PlacementTest, ManagedPlacementFailuresLeaveTheSpecAsItWas) {
  struct Case {
    const char* name;
    std::function<void(PlInventory&)> break_;
    std::vector<std::string> failure;
    std::vector<std::string> args;
    std::string logged;  // the question's error line; empty: none
  } cases[] = {
      {"source VM not in the container",
       [](PlInventory& i) { i.findVM = Error(vmc::ErrFind().Wrap(vmc::ErrNotFound().AsError())); },
       {kPl + "vm_not_found.source", kPl + "vm_not_found.source.resolution"}, {"esx.example"}, ""},
      {"placement look-up fails", [](PlInventory& i) { i.paths = Fail("no resource pool"); },
       {kPl + "auto_population.placement_path.error", kPl + "auto_population.placement_path.resolution"}, {},
       "Failure occurred while retrieving source Korvane VM placement path; err: no resource pool"},
      {"folder look-up fails", [](PlInventory& i) { i.folder = Fail("no parent folder"); },
       {kPl + "auto_population.vm_folder_path.error", kPl + "auto_population.vm_folder_path.resolution"}, {},
       "Failure occurred while retrieving source Korvane VM folder path; err: no parent folder"},
      {"datastore look-up fails", [](PlInventory& i) { i.datastore = Fail("property collector down"); },
       {kPl + "auto_population.datastore.error", kPl + "auto_population.datastore.resolution"}, {},
       "Failure occurred while retrieving source Korvane VM datastore info; err: property collector down"},
      {"a framework error passes as it is",
       [](PlInventory& i) { i.paths = Fail(steps::Localized("some.component.error", "some.component.resolution")); },
       {"some.component.error", "some.component.resolution"}, {}, "<any>"},
      // An appliance without eth0 has nothing to match: a step failure.
      {"no eth0", [](PlInventory& i) { i.interfaces = {"all"}; },
       {kPl + "auto_population.network.error", kPl + "auto_population.network.resolution"}, {},
       "Failure occurred while retrieving source Korvane VM network info; err: failed to find the configured network "
       "for eth0"},
      {"no card on the network", [](PlInventory& i) { i.network.reset(); },
       {kPl + "auto_population.network.error", kPl + "auto_population.network.resolution"}, {},
       "Failure occurred while retrieving source Korvane VM network info; err: failed to find the configured network "
       "for eth0"},
      {"other failure", [](PlInventory& i) { i.findVM = Error("connection reset"); },
       {"com.tarvik.korvane.zelc.undetected.product.general.error", kPl + "general_resolution"}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inv = PlInventory{};
    c.break_(inv);
    SetParams([&](dm::UpgradeParameters& p) { p.Location.KRDeployment = dm::KorvaneInventory{}; });
    fakes::LogCapture log;
    auto r = Run(a.PopulateDeploymentViaKR(ucp));
    EXPECT_EQ(testing::IDs(r.Err), c.failure);
    if (!c.args.empty()) { EXPECT_EQ(testing::Args(r.Err, 0), c.args); }
    EXPECT_EQ(*Spec().Location.KRDeployment, dm::KorvaneInventory{});
    auto questions = log.Containing("Failure occurred while retrieving source Korvane ");
    std::vector<std::string> seen;
    for (const auto& l : questions) seen.push_back(std::string(pkg::logger::LevelName(l.level)) + " " + l.msg);
    if (c.logged.empty()) {
      EXPECT_THAT(seen, IsEmpty());
    } else if (c.logged == "<any>") {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_TRUE(seen[0].starts_with("ERROR Failure occurred while retrieving source Korvane VM placement path; err: "))
          << seen[0];
    } else {
      EXPECT_THAT(seen, ElementsAre("ERROR " + c.logged));
    }
  }
}

TEST_F(PlacementTest, HostPlacementNeedsOneDatastoreAndOneStandardNetwork) {
  struct Case {
    const char* name;
    dm::NodrInventory given;
    Result<std::string> datastore;
    Result<std::vector<std::string>> networks;
    std::string failure;  // first message ID; empty: filled
    dm::NodrInventory want;
  } cases[] = {
      {"both found", {}, std::string("datastore1"), std::vector<std::string>{"VM Network"}, "",
       {"", "datastore1", "VM Network"}},
      {"two standard networks", {}, std::string("datastore1"), std::vector<std::string>{"VM Network", "Storage"},
       "multiple_networks_on_host.error", {}},
      {"no standard network", {"", "given-ds", ""}, std::string("unused"), std::vector<std::string>{},
       "failed_to_find_network_on_host.error", {"", "given-ds", ""}},
      {"two datastores", {}, Fail("path '/...' resolves to multiple datastores"), std::vector<std::string>{"n"},
       "failed_to_find_datastore_on_host.error", {}},
      {"nameless datastore", {}, std::string(""), std::vector<std::string>{"n"}, "failed_to_find_datastore_on_host.error",
       {}},
  };
  for (const auto& c : cases) {
    inv.hostDatastore = c.datastore;
    inv.hostNetworks = c.networks;
    SetParams([&](dm::UpgradeParameters& p) { p.Location.NODRDeployment = c.given; });
    auto r = Run(a.PopulateDeploymentViaNODR(ucp));
    if (c.failure.empty()) {
      ASSERT_FALSE(r.Err) << c.name << ": " << r.Err->Text();
      EXPECT_EQ(*Spec().Location.NODRDeployment, c.want) << c.name;
      continue;
    }
    auto ids = testing::IDs(r.Err);
    ASSERT_EQ(ids.size(), 2u) << c.name;
    EXPECT_EQ(ids[0], kPl + c.failure) << c.name;
    EXPECT_THAT(testing::Args(r.Err, 0), ElementsAre("esx.example")) << c.name;
    EXPECT_EQ(*Spec().Location.NODRDeployment, c.given) << c.name;
  }
}

}  // namespace
}  // namespace zelc::zor::internal::adapter

namespace zelc::zor::internal::adapter {

// The placement questions bound to the inventory client, asked of the
// managed-server simulator: its API type, the source VM found by its
// instance UUID with its placement, folder and datastore, a standalone
// host's standard networks, and a VM that is not there.
TEST(PlacementComponentBinding, AnswersFromTheSimulator) {
  auto sim = testsim::SimServer::Start();
  ASSERT_TRUE(sim) << sim.error().Text();
  util::kaltoclient::ConfigurePool(util::kaltoclient::PoolSettings{});
  vmc::Connection c;
  c.Name = "sim";
  c.Auth = "password";
  c.Host = (*sim)->Info().host;
  c.Port = (*sim)->Info().httpsPort;
  c.Username = "administrator@tarvik.local";
  c.Password = util::crypto::Sensitive("Sim-Admin-1!");
  c.Certificate = (*sim)->Info().certPem;
  Context ctx;
  placementOps o = PlacementComponentOps();

  auto api = o.apiType(ctx, c);
  ASSERT_TRUE(api) << api.error().Text();
  EXPECT_EQ(*api, "KorvaneHub");

  placementOps::Paths paths;
  std::string folder;
  std::pair<std::string, std::string> ds;
  std::optional<std::string> net = "unset";
  Status found = o.withSourceVM(ctx, c, "5010c0d1-2222-4e3f-9a4b-000000000041", [&](const placementOps::SourceVM& vm) {
    auto p = vm.placementPath();
    if (!p) return Status(Fail(p.error()));
    paths = *p;
    auto f = vm.folderPath();
    if (!f) return Status(Fail(f.error()));
    folder = *f;
    auto d = vm.datastoreInfo();
    if (!d) return Status(Fail(d.error()));
    ds = *d;
    cfg::Interface eth0;
    eth0.Name = "eth0";
    auto n = vm.networkOf(eth0);  // a card with no MAC of the VM's
    if (!n) return Status(Fail(n.error()));
    net = *n;
    return Ok();
  });
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(paths.ResourcePool, "/dc1/host/cluster1/Resources/rp-mgmt");
  EXPECT_EQ(folder, "/dc1/vm/infra");
  EXPECT_EQ(ds.first, "datastore1");
  EXPECT_EQ(net, std::nullopt);

  Status missing = o.withSourceVM(ctx, c, "5010c0d1-0000-0000-0000-000000000000",
                                  [](const placementOps::SourceVM&) { return Ok(); });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(util::kaltovm::ErrNotFound().Kind())) << missing.error().Text();

  auto nets = o.hostStandardNetworks(ctx, c);
  ASSERT_TRUE(nets) << nets.error().Text();
  EXPECT_THAT(*nets, ElementsAre("VM Network"));
  // Two datastores in the inventory: not the one a standalone host has.
  EXPECT_FALSE(o.hostDatastore(ctx, c));
  util::kaltoclient::ReleaseAll(ctx);
}

}  // namespace zelc::zor::internal::adapter
