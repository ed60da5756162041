#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "server/krlib/lookup_service.h"
#include "server/krlib/vm_client.h"
#include "server/logger/logger.h"
#include "server/pkg/logger/output.h"
#include "tests/sim/login/sim_login.h"

namespace zelc::krlib {
namespace {

using json = nlohmann::json;
using kalto::object::VirtualMachine;
namespace netcfg = component::network::config;

constexpr const char* kServerInstance = "5f1c2b3a-0d4e-4f60-9a7b-8c9d0e1f2a3b";

class Lines : public pkg::logger::Output {
 public:
  void Write(const pkg::logger::Entry& e) override { msgs.emplace_back(e.message); }
  bool Has(std::string_view m) const { return std::find(msgs.begin(), msgs.end(), m) != msgs.end(); }
  size_t CountOf(std::string_view m) const { return std::count(msgs.begin(), msgs.end(), m); }
  std::vector<std::string> msgs;
};

class KrlibTest : public testsim::LoggedInTest {
 protected:
  void SetUp() override {
    LoggedInTest::SetUp();
    lines_ = std::make_shared<Lines>();
    lines_->level = pkg::logger::Level::Trace;
    ctx_ = logger::WithLogger(bg_, pkg::logger::Logger(lines_));
  }
  VirtualMachine Vm(const char* id) { return VirtualMachine(api_, {"VirtualMachine", id, ""}); }
  void SetProp(const std::string& obj, const std::string& name, const json& v) {
    Control("property", {{"obj", obj}, {"name", name}, {"value", v}});
  }
  static json Card(const char* type, int key, const char* label, const char* mac, json backing) {
    return json{{"_type", type},
                {"key", key},
                {"deviceInfo", {{"_type", "Description"}, {"label", label}, {"summary", ""}}},
                {"backing", std::move(backing)},
                {"macAddress", mac}};
  }
  static json NetBacking(const char* ref) {
    return {{"_type", "VirtualEthernetCardNetworkBackingInfo"}, {"deviceName", ""}, {"network", {{"_ref", ref}}}};
  }
  static json PortBacking(const char* key) {
    return {{"_type", "VirtualEthernetCardDistributedVirtualPortBackingInfo"},
            {"port", {{"_type", "DistributedVirtualSwitchPortConnection"}, {"switchUuid", "u"}, {"portgroupKey", key}}}};
  }
  static json OpaqueBacking(const char* id) {
    return {{"_type", "VirtualEthernetCardOpaqueNetworkBackingInfo"},
            {"opaqueNetworkId", id},
            {"opaqueNetworkType", "nsx.LogicalSwitch"}};
  }
  void SetDevices(const char* vm, std::vector<json> devs) {
    SetProp(std::string("VirtualMachine:") + vm, "config.hardware.device",
            {{"_type", "ArrayOfVirtualDevice"}, {"_items", devs}});
  }
  static NetInterface Iface(std::string mac, std::string bia, std::vector<std::string> families = {"inet"}) {
    NetInterface i;
    i.Name = "eth0";
    i.MAC = std::move(mac);
    i.BIA = std::move(bia);
    for (auto& f : families) {
      netcfg::Address a;
      a.Family = f;
      a.Type = "Static";
      i.Address.push_back(a);
    }
    return i;
  }
  static std::string NetName(const kalto::xml::Any& a) {
    if (a.Empty()) return "<none>";
    if (const auto* n = a.As<kalto::mo::Network>()) return "net:" + n->Name;
    if (const auto* n = a.As<kalto::mo::DistributedVirtualPortgroup>()) return "pg:" + n->Name;
    if (const auto* n = a.As<kalto::mo::OpaqueNetwork>()) return "opaque:" + n->Name;
    return "?";
  }

  std::shared_ptr<Lines> lines_;
  Context ctx_ = Context::Background();
};

TEST_F(KrlibTest, LookupNodeID) {
  auto reg = [](const char* id, const char* node) {
    return json{{"serviceId", id}, {"product", "com.tarvik.pqy"}, {"type", "duduvodivirov"}, {"nodeId", node}};
  };
  std::string upper = kServerInstance;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    const char* what;
    json regs;
    const char* node;  // nullptr: the failure
  } cases[] = {
      {"first of two matches", json::array({reg("other", "n0"), reg(kServerInstance, "n1"), reg(kServerInstance, "n2")}), "n1"},
      {"letter case differs", json::array({reg(upper.c_str(), "n3")}), nullptr},
      {"no registrations", json::array(), nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    Control("lookup_registrations", {{"registrations", tc.regs}});
    lines_->msgs.clear();
    auto ls = NewLookupServiceZyvo(ctx_, api_);
    if (tc.node == nullptr) {
      ASSERT_FALSE(ls);
      EXPECT_EQ(ls.error().Text(), "could not find the node ID of the KR, aborting");
      EXPECT_EQ(lines_->CountOf("NewLookupService failed: could not find the node ID of the KR, aborting"), 1u);
      continue;
    }
    ASSERT_TRUE(ls) << ls.error().Text();
    EXPECT_EQ((*ls)->GetKrNodeID(), tc.node);
    EXPECT_EQ((*ls)->GetKrNodeID(), tc.node);
    EXPECT_TRUE(lines_->Has("Filter: {com.tarvik.pqy duduvodivirov}"));
    // A filter with a node ID only goes to the service as it is.
    kalto::types::LookupServiceRegistrationFilter f;
    f.NodeId = "n2";
    auto regs = (*ls)->List(ctx_, f);
    ASSERT_TRUE(regs) << regs.error().Text();
    ASSERT_EQ(regs->size(), 1u);
    EXPECT_EQ((*regs)[0].NodeId, "n2");
  }
}

// The simulator with its sidecar stand-in on a unix socket.
class KrlibSidecarTest : public KrlibTest {
 protected:
  KrlibSidecarTest() {
    opts_.args = {"--sidecar-socket", sock_};
  }
  ~KrlibSidecarTest() override { ::unlink(sock_.c_str()); }
  // An API client whose URL is url, every connection dialled to the stand-in.
  Result<kalto::zyvo25::ClientPtr> Through(const std::string& url) {
    auto sc = kalto::soap::NewClient(url, true);
    if (!sc) return Fail(sc.error());
    (*sc)->HttpTransport().UnixSocket = sock_;
    return kalto::zyvo25::NewClient(bg_, *sc);
  }
  std::string sock_ = "/tmp/zelc-krlib-sidecar-" + std::to_string(::getpid()) + ".sock";
};

// The lookup service lies beside the API client's "/sdk": a remote
// connection through the sidecar keeps its route to the remote, a token
// connection to the sidecar goes to the appliance's own endpoint.
TEST_F(KrlibSidecarTest, LookupServiceKeepsTheSidecarRoute) {
  json regs = json::array(
      {{{"serviceId", kServerInstance}, {"product", "com.tarvik.pqy"}, {"type", "duduvodivirov"}, {"nodeId", "n1"}}});
  Control("lookup_registrations", {{"registrations", regs}});
  struct Case {
    const char* name;
    std::string url;
    const char* mode, *host, *port;
  };
  const Case cases[] = {
      {"token connection to the local sidecar", "http://localhost:1080/sdk", "local", "", ""},
      {"remote password connection", "http://localhost:1080/external-ca/http1/kr.example/443/sdk", "external-ca",
       "kr.example", "443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto api = Through(c.url);
    ASSERT_TRUE(api) << api.error().Text();
    Control("sidecar", {{"clear", true}});
    auto ls = NewLookupServiceZyvo(ctx_, *api);
    ASSERT_TRUE(ls) << ls.error().Text();
    EXPECT_EQ((*ls)->GetKrNodeID(), "n1");
    json seen = Control("sidecar", {{"clear", true}});
    ASSERT_FALSE(seen.empty());
    for (const auto& r : seen) {
      EXPECT_EQ(r["path"], "/lookupservice/sdk") << r.dump();
      EXPECT_EQ(r["mode"], c.mode) << r.dump();
      EXPECT_EQ(r["host"], c.host) << r.dump();
      EXPECT_EQ(r["port"], c.port) << r.dump();
    }
  }
}

TEST_F(KrlibTest, FindByNameIsLiteral) {
  auto f = kalto::find::NewFinder(api_);
  vmFinder vf;
  auto web = vf.FindByName(ctx_, "web01", f);
  ASSERT_TRUE(web) << web.error().Text();
  ASSERT_TRUE(*web);
  EXPECT_EQ((*web)->Reference().Value, "vm-42");
  auto none = vf.FindByName(ctx_, "nothing", f);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);
  EXPECT_TRUE(lines_->Has("Finding VM with name:nothing "));
  // "web*" would match web01 and web02 as a pattern; as a name it matches
  // only the VM that is called so.
  auto star = vf.FindByName(ctx_, "web*", f);
  ASSERT_TRUE(star) << star.error().Text();
  EXPECT_FALSE(*star);
  Control("entities", {{"entities", {{{"type", "VirtualMachine"}, {"name", "web*"}, {"parent", "/dc1/vm"}, {"id", "vm-60"}}}}});
  star = vf.FindByName(ctx_, "web*", f);
  ASSERT_TRUE(star) << star.error().Text();
  ASSERT_TRUE(*star);
  EXPECT_EQ((*star)->Reference().Value, "vm-60");
}

TEST_F(KrlibTest, EthernetCardsSortByLabel) {
  SetDevices("vm-42", {Card("VirtualVmxnet3", 4000, "Network adapter 10", "00:50:56:00:00:0a", NetBacking("Network:network-14")),
                       Card("VirtualE1000", 4001, "Network adapter 2", "00:50:56:00:00:02", NetBacking("Network:network-14")),
                       {{"_type", "VirtualDisk"}, {"key", 2000}, {"capacityInKB", {{"_type", "xsd:long"}, {"_value", 1}}}},
                       Card("VirtualVmxnet3", 4002, "Network adapter 1", "00:50:56:00:00:01", NetBacking("Network:network-14")),
                       Card("VirtualVmxnet3", 4003, "Network adapter 2", "00:50:56:00:00:03", NetBacking("Network:network-14"))});
  auto cards = NewVMClient(api_)->EthernetCard(ctx_, Vm("vm-42"));
  ASSERT_TRUE(cards) << cards.error().Text();
  std::vector<int> keys;
  for (const auto& c : *cards) keys.push_back(c.Get()->Key);
  EXPECT_EQ(keys, (std::vector<int>{4002, 4001, 4003, 4000}));
}

TEST_F(KrlibTest, PlacementPaths) {
  // A standalone host's VM, and a cluster whose name starts with
  // "Resources" with a VM in its root pool.
  Control("entities",
          {{"entities",
            {{{"type", "VirtualMachine"}, {"name", "solo"}, {"parent", "/dc1/vm"}, {"id", "vm-61"},
              {"pool", "/dc1/host/host03.sim.local/Resources"}, {"host", "/dc1/host/host03.sim.local/host03.sim.local"}},
             {{"type", "ClusterComputeResource"}, {"name", "Resources-a"}, {"parent", "/dc1/host"}, {"id", "domain-c62"}},
             {{"type", "HostSystem"}, {"name", "h62"}, {"parent", "/dc1/host/Resources-a"}, {"id", "host-63"}},
             {{"type", "ResourcePool"}, {"name", "Resources"}, {"parent", "/dc1/host/cluster1/Resources"}, {"id", "resgroup-64"}},
             {{"type", "VirtualMachine"}, {"name", "in-res"}, {"parent", "/dc1/vm"}, {"id", "vm-65"},
              {"pool", "/dc1/host/Resources-a/Resources"}, {"host", "/dc1/host/Resources-a/h62"}},
             {{"type", "VirtualMachine"}, {"name", "in-child"}, {"parent", "/dc1/vm"}, {"id", "vm-66"},
              {"pool", "/dc1/host/cluster1/Resources/Resources"}, {"host", "/dc1/host/cluster1/host01.sim.local"}}}}});
  struct Case {
    const char* vm;
    PlacementPath want;
  } cases[] = {
      {"vm-42", {"", "/dc1/host/cluster1", ""}},
      {"vm-41", {"", "", "/dc1/host/cluster1/Resources/rp-mgmt"}},
      {"vm-61", {"/dc1/host/host03.sim.local/host03.sim.local", "", ""}},
      {"vm-65", {"", "/dc1/host/Resources-a", ""}},
      {"vm-66", {"", "", "/dc1/host/cluster1/Resources/Resources"}},
  };
  auto vc = NewVMClient(api_);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.vm);
    auto p = vc->GetPlacementPath(ctx_, Vm(tc.vm));
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->HostPath, tc.want.HostPath);
    EXPECT_EQ(p->ClusterPath, tc.want.ClusterPath);
    EXPECT_EQ(p->ResourcePoolPath, tc.want.ResourcePoolPath);
  }
  EXPECT_TRUE(lines_->Has("This host is not part of any cluster"));
  // A VM without a pool or host has no placement.
  Control("entities", {{"entities", {{{"type", "VirtualMachine"}, {"name", "nowhere"}, {"parent", "/dc1/vm"}, {"id", "vm-67"}}}}});
  auto none = vc->GetPlacementPath(ctx_, Vm("vm-67"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "could not find source Korvane VM's placement path config");
}

TEST_F(KrlibTest, DatastoreAndFolder) {
  auto usage = [](const char* ds, int64_t committed, int64_t uncommitted) {
    return json{{"_type", "VirtualMachineUsageOnDatastore"},
                {"datastore", {{"_ref", ds}}},
                {"committed", {{"_type", "xsd:long"}, {"_value", committed}}},
                {"uncommitted", {{"_type", "xsd:long"}, {"_value", uncommitted}}},
                {"unshared", {{"_type", "xsd:long"}, {"_value", 999999}}}};
  };
  json two = {{"_type", "ArrayOfManagedObjectReference"},
              {"_items", {{{"_ref", "Datastore:datastore-11"}}, {{"_ref", "Datastore:datastore-12"}}}}};
  json one = {{"_type", "ArrayOfManagedObjectReference"}, {"_items", {{{"_ref", "Datastore:datastore-12"}}}}};
  json stamp = {{"_type", "xsd:dateTime"}, {"_value", "2026-01-01T00:00:00Z"}};
  struct Case {
    const char* what;
    json datastores;
    json storage;
    const char* want;  // the name, or the failure text
    bool ok;
  } cases[] = {
      {"one datastore, usage not read", one, nullptr, "datastore2", true},
      {"largest sum wins", two,
       {{"_type", "VirtualMachineStorageInfo"},
        {"perDatastoreUsage", {usage("Datastore:datastore-11", 10, 0), usage("Datastore:datastore-12", 5, 6)}},
        {"timestamp", stamp}},
       "datastore2", true},
      {"a tie takes the first entry", two,
       {{"_type", "VirtualMachineStorageInfo"},
        {"perDatastoreUsage", {usage("Datastore:datastore-12", 3, 3), usage("Datastore:datastore-11", 6, 0)}},
        {"timestamp", stamp}},
       "datastore2", true},
      {"empty usage", two, {{"_type", "VirtualMachineStorageInfo"}, {"timestamp", stamp}},
       "storage.perDatastoreUsage is empty", false},
      {"no storage", two, nullptr, ".storage property is nil", false},
      {"no datastore", {{"_type", "ArrayOfManagedObjectReference"}, {"_items", json::array()}}, nullptr,
       "can not find the datastore details", false},
  };
  auto vc = NewVMClient(api_);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    SetProp("VirtualMachine:vm-42", "datastore", tc.datastores);
    SetProp("VirtualMachine:vm-42", "storage", tc.storage);
    auto d = vc->GetDatastoreInfo(ctx_, Vm("vm-42"));
    if (tc.ok) {
      ASSERT_TRUE(d) << d.error().Text();
      EXPECT_EQ(d->DatastoreName, tc.want);
      EXPECT_EQ(d->DatastoreClusterName, "");
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().Text(), tc.want);
    }
  }
  auto folder = vc->GetVMFolderPath(ctx_, {"VirtualMachine", "vm-41", ""});
  ASSERT_TRUE(folder) << folder.error().Text();
  EXPECT_EQ(*folder, "/dc1/vm/infra");
  folder = vc->GetVMFolderPath(ctx_, {"VirtualMachine", "vm-42", ""});
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, "/dc1/vm");
}

TEST_F(KrlibTest, NetworksOfInterfacesAndDualStack) {
  Control("entities", {{"entities",
                        {{{"type", "OpaqueNetwork"}, {"name", "seg"}, {"parent", "/dc1/network"}, {"id", "network-o70"},
                          {"opaqueNetworkId", "seg-0070"}}}}});
  SetDevices("vm-42",
             {Card("VirtualVmxnet3", 4000, "Network adapter 1", "00:50:56:AA:00:01", NetBacking("Network:network-14")),
              Card("VirtualVmxnet3", 4001, "Network adapter 2", "00:50:56:aa:00:02", PortBacking("dvportgroup-16")),
              Card("VirtualVmxnet3", 4002, "Network adapter 3", "00:50:56:aa:00:03", OpaqueBacking("seg-0070")),
              // The same address as the first card: the first in device order wins.
              Card("VirtualE1000", 4003, "Network adapter 4", "00:50:56:aa:00:01", PortBacking("dvportgroup-17")),
              Card("VirtualE1000", 4004, "Network adapter 5", "00:50:56:aa:00:05", PortBacking("dvportgroup-99"))});
  auto vc = NewVMClient(api_);
  std::vector<NetInterface> ifaces = {
      Iface("00:50:56:aa:00:01", "00:50:56:aa:00:01"),      // card 1
      Iface("ff:ff:ff:ff:ff:ff", "00:50:56:AA:00:02"),      // card 2 by BIA, any letter case
      Iface("00:50:56:aa:00:03", ""),                       // card 3 by MAC
      Iface("00:50:56:aa:00:05", ""),                       // card on a port group that is not listed
      Iface("00:00:00:00:00:00", ""),                       // no card
  };
  auto nets = vc->GetNetworksForVM(ctx_, Vm("vm-42"), ifaces);
  ASSERT_TRUE(nets) << nets.error().Text();
  std::vector<std::string> got;
  for (const auto& n : *nets) got.push_back(NetName(n));
  EXPECT_EQ(got, (std::vector<std::string>{"net:VM Network", "pg:pg-mgmt", "opaque:seg", "pg:", "<none>"}));
  EXPECT_TRUE(lines_->Has("DVPG: [] assigned to the NIC with mac:[00:50:56:aa:00:05]"));
  EXPECT_TRUE(lines_->Has("lookupNetworkName: net: id:[network-o70], name:[seg], opaque id: [seg-0070]"));

  ifaces[0].Address[0].Type = "DHCP";
  auto modes = vc->GetNetworksWithModeForVM(ctx_, Vm("vm-42"), ifaces);
  ASSERT_TRUE(modes);
  EXPECT_EQ((*modes)[0].NetworkMode, "DHCP");
  EXPECT_EQ(NetName((*modes)[0].NetworkRef), "net:VM Network");
  EXPECT_TRUE((*modes)[4].NetworkRef.Empty());
  EXPECT_EQ((*modes)[4].NetworkMode, "");

  struct Case {
    std::vector<std::string> families;
    bool dual;
  } cases[] = {
      {{"inet", "inet6"}, true}, {{"inet", "inet"}, false}, {{"inet6", "inet6"}, false},
      {{"", "inet"}, false},     {{"inet", ""}, true},      {{}, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.families));
    auto d = vc->IsDualStackKRNetwork(ctx_, Vm("vm-42"), Iface("00:50:56:aa:00:02", "", tc.families));
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(*d, tc.dual);
  }
  auto nomatch = vc->IsDualStackKRNetwork(ctx_, Vm("vm-42"), Iface("00:00:00:00:00:00", "", {"inet", "inet6"}));
  ASSERT_TRUE(nomatch);
  EXPECT_FALSE(*nomatch);
}

TEST_F(KrlibTest, GetNetworksGroupsAndFails) {
  auto vc = NewVMClient(api_);
  auto all = vc->GetNetworks(ctx_, nullptr, "/...");
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->Standard.size(), 1u);
  EXPECT_EQ(all->Portgroups.size(), 2u);
  EXPECT_TRUE(all->Opaque.empty());
  kalto::object::Datacenter dc(api_, {"Datacenter", "datacenter-1", ""});
  dc.SetInventoryPath("/dc1");
  auto inDc = vc->GetNetworks(ctx_, &dc, "pg-*");
  ASSERT_TRUE(inDc) << inDc.error().Text();
  EXPECT_TRUE(inDc->Standard.empty());
  EXPECT_EQ(inDc->Portgroups.size(), 2u);
  auto none = vc->GetNetworks(ctx_, &dc, "no-such-net");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kalto::find::kNotFound)) << none.error().Text();
}

}  // namespace
}  // namespace zelc::krlib
