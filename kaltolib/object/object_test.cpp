#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "kaltolib/object/common.h"
#include "tests/sim/login/sim_login.h"

namespace kalto::object {
namespace {

using json = nlohmann::json;

TEST(ObjectTest, NameAndString) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {{"/dc1/vm/web01", "web01"}, {"/dc1/vm/", "vm"}, {"/", "/"}, {"///", "/"}, {"", ""}, {"web01", "web01"}};
  for (const Case& tc : cases) {
    Common c(nullptr, {"HostSystem", "host-12", ""});
    c.SetInventoryPath(tc.path);
    EXPECT_EQ(c.Name(), tc.name) << tc.path;
  }
  HostSystem h(nullptr, {"HostSystem", "host-12", ""});
  EXPECT_EQ(h.String(), "HostSystem:host-12");
  h.SetInventoryPath("/dc1/host/h1");
  EXPECT_EQ(h.String(), "HostSystem:host-12 @ /dc1/host/h1");
}

TEST(ObjectTest, ReferenceFromString) {
  struct Case {
    const char* in;
    const char* out;  // "Type:value", or nullptr for none
  } cases[] = {
      {"domain-c7", "ClusterComputeResource:domain-c7"},
      {"domain-s9", "ComputeResource:domain-s9"},
      {"group-p3", "StoragePod:group-p3"},
      {"group-v4", "Folder:group-v4"},
      {"resgroup-v5", "VirtualApp:resgroup-v5"},
      {"resgroup-8", "ResourcePool:resgroup-8"},
      {"vm-42", "VirtualMachine:vm-42"},
      {"dvportgroup-16", "DistributedVirtualPortgroup:dvportgroup-16"},
      {"VirtualMachine:vm-1", "VirtualMachine:vm-1"},
      {"HostSystem:weird-name", "HostSystem:weird-name"},
      {"Unknown:x", nullptr},
      {"foo-1", nullptr},
      {"web01", nullptr},
      {"", nullptr},
      {"-", nullptr},
  };
  for (const Case& tc : cases) {
    auto r = ReferenceFromString(tc.in);
    if (tc.out == nullptr) {
      EXPECT_FALSE(r) << tc.in << " gave " << r->String();
    } else {
      ASSERT_TRUE(r) << tc.in;
      EXPECT_EQ(r->String(), tc.out);
      EXPECT_EQ(r->ServerGUID, "");
    }
  }
}

TEST(ObjectTest, NewReferenceByType) {
  auto vapp = NewReference(nullptr, {"VirtualApp", "resgroup-v5", "guid-1"});
  ASSERT_TRUE(vapp);
  auto* rp = dynamic_cast<ResourcePool*>(vapp->get());
  ASSERT_NE(rp, nullptr);
  EXPECT_NE(dynamic_cast<VirtualApp*>(rp), nullptr);
  EXPECT_EQ(rp->Reference().ServerGUID, "guid-1");
  EXPECT_EQ(rp->InventoryPath(), "");
  auto pod = NewReference(nullptr, {"StoragePod", "group-p3", ""});
  ASSERT_TRUE(pod);
  EXPECT_NE(dynamic_cast<Folder*>(pod->get()), nullptr);
  EXPECT_NE(dynamic_cast<StoragePod*>(pod->get()), nullptr);
  auto cl = NewReference(nullptr, {"ClusterComputeResource", "domain-c7", ""});
  ASSERT_TRUE(cl);
  EXPECT_NE(dynamic_cast<ComputeResource*>(cl->get()), nullptr);
  // A type without a wrapper, as a hostile server may send, is an error.
  auto bad = NewReference(nullptr, {"Alarm", "alarm-1", ""});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Unknown managed entity: Alarm");
}

TEST(ObjectTest, InventoryPathOfChain) {
  mo::ManagedEntity root, dc, vm;
  root.Name = "Datacenters";
  dc.Name = "dc1";
  dc.Parent = types::ManagedObjectReference{"Folder", "group-d1", ""};
  vm.Name = "web01";
  vm.Parent = types::ManagedObjectReference{"Folder", "group-v3", ""};
  mo::ManagedEntity vmf = vm;
  vmf.Name = "vm";
  EXPECT_EQ(internal::InventoryPath({}), "/");
  EXPECT_EQ(internal::InventoryPath({root}), "/");
  EXPECT_EQ(internal::InventoryPath({root, dc, vmf, vm}), "/dc1/vm/web01");
}

class ObjectSimTest : public zelc::testsim::LoggedInTest {
 protected:
  static std::vector<std::string> Refs(const std::vector<HostSystem>& hs) {
    std::vector<std::string> out;
    for (const auto& h : hs) out.push_back(h.Reference().Value + (h.InventoryPath().empty() ? "" : " " + h.InventoryPath()));
    return out;
  }
};

TEST_F(ObjectSimTest, HostsFoldersAndPools) {
  ClusterComputeResource cl(api_, {"ClusterComputeResource", "domain-c20", ""});
  cl.SetInventoryPath("/dc1/host/cluster1");
  auto hosts = cl.Hosts(bg_);
  ASSERT_TRUE(hosts) << hosts.error().Text();
  EXPECT_EQ(Refs(*hosts), (std::vector<std::string>{"host-21 /dc1/host/cluster1/host01.sim.local",
                                                     "host-22 /dc1/host/cluster1/host02.sim.local"}));
  // Without a path the hosts get just their names.
  auto bare = ComputeResource(api_, {"ComputeResource", "domain-s30", ""}).Hosts(bg_);
  ASSERT_TRUE(bare);
  EXPECT_EQ(Refs(*bare), (std::vector<std::string>{"host-31 host03.sim.local"}));

  auto f = Datacenter(api_, {"Datacenter", "datacenter-1", ""}).Folders(bg_);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->VmFolder.InventoryPath(), "/dc1/vm");
  EXPECT_EQ(f->HostFolder.InventoryPath(), "/dc1/host");
  EXPECT_EQ(f->DatastoreFolder.InventoryPath(), "/dc1/datastore");
  EXPECT_EQ(f->NetworkFolder.InventoryPath(), "/dc1/network");
  EXPECT_EQ(f->VmFolder.Reference().Type, "Folder");

  auto rp = HostSystem(api_, {"HostSystem", "host-21", ""}).ResourcePool(bg_);
  ASSERT_TRUE(rp) << rp.error().Text();
  auto owner = rp->Owner(bg_);
  ASSERT_TRUE(owner) << owner.error().Text();
  EXPECT_NE(dynamic_cast<ClusterComputeResource*>(owner->get()), nullptr);
  EXPECT_EQ((*owner)->Reference().Value, "domain-c20");

  auto vmHost = VirtualMachine(api_, {"VirtualMachine", "vm-42", ""}).HostSystem(bg_);
  ASSERT_TRUE(vmHost);
  EXPECT_EQ(vmHost->Reference().Value, "host-22");

  SearchIndex si(api_);
  auto byPath = si.FindByInventoryPath(bg_, "/dc1/vm/web01");
  ASSERT_TRUE(byPath) << byPath.error().Text();
  ASSERT_NE(*byPath, nullptr);
  EXPECT_EQ((*byPath)->String(), "VirtualMachine:vm-42 @ /dc1/vm/web01");
  auto none = si.FindByInventoryPath(bg_, "/dc1/vm/nothing");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
}

TEST_F(ObjectSimTest, AttachedHostsFilter) {
  auto mount = [](const char* host, const char* mode) {
    return json{{"_type", "DatastoreHostMount"},
                {"key", {{"_ref", std::string("HostSystem:") + host}}},
                {"mountInfo",
                 {{"_type", "HostMountInfo"}, {"accessMode", mode}, {"mounted", true}, {"accessible", true}}}};
  };
  struct Case {
    const char* what;
    const char* conn;
    const char* power;
    const char* mode;
    bool duplicateReadOnly;  // a later mount of host-22 that is read-only
    std::vector<std::string> want;
  } cases[] = {
      {"all fit", "connected", "poweredOn", "readWrite", false, {"host-21", "host-22"}},
      {"powered off", "connected", "poweredOff", "readWrite", false, {"host-21"}},
      {"disconnected", "disconnected", "poweredOn", "readWrite", false, {"host-21"}},
      {"read-only mount", "connected", "poweredOn", "readOnly", false, {"host-21"}},
      {"later duplicate wins", "connected", "poweredOn", "readWrite", true, {"host-21"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    Control("property", {{"obj", "HostSystem:host-22"},
                         {"name", "runtime.connectionState"},
                         {"value", {{"_type", "HostSystemConnectionState"}, {"_value", tc.conn}}}});
    Control("property", {{"obj", "HostSystem:host-22"},
                         {"name", "runtime.powerState"},
                         {"value", {{"_type", "HostSystemPowerState"}, {"_value", tc.power}}}});
    json items = json::array({mount("host-21", "readWrite"), mount("host-22", tc.mode)});
    if (tc.duplicateReadOnly) items.push_back(mount("host-22", "readOnly"));
    Control("property", {{"obj", "Datastore:datastore-11"},
                         {"name", "host"},
                         {"value", {{"_type", "ArrayOfDatastoreHostMount"}, {"_items", items}}}});
    auto hs = Datastore(api_, {"Datastore", "datastore-11", ""}).AttachedHosts(bg_);
    ASSERT_TRUE(hs) << hs.error().Text();
    auto got = Refs(*hs);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, tc.want);
  }
  // No mounts: the collector's refusal of an empty request.
  Control("property", {{"obj", "Datastore:datastore-11"},
                       {"name", "host"},
                       {"value", {{"_type", "ArrayOfDatastoreHostMount"}, {"_items", json::array()}}}});
  auto empty = Datastore(api_, {"Datastore", "datastore-11", ""}).AttachedHosts(bg_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "object references is empty");
}

}  // namespace
}  // namespace kalto::object
