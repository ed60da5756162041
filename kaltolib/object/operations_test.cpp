#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kaltolib/fault/fault.h"
#include "kaltolib/object/common.h"
#include "tests/sim/login/sim_login.h"

namespace kalto::object {
namespace {

using json = nlohmann::json;

size_t Count(const std::string& hay, std::string_view needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

TEST(BootEntryTest, KindsAndKeys) {
  struct Case {
    const char* kind;
    const char* type;  // nullptr: no entry
    int32_t key;
  } cases[] = {
      {"-", "VirtualMachineBootOptionsBootableDevice", 0},
      {"cdrom", "VirtualMachineBootOptionsBootableCdromDevice", 0},
      {"disk", "VirtualMachineBootOptionsBootableDiskDevice", 2000},
      {"ethernet", "VirtualMachineBootOptionsBootableEthernetDevice", 4000},
      {"floppy", "VirtualMachineBootOptionsBootableFloppyDevice", 0},
      {"usb", nullptr, 0},
  };
  for (const Case& tc : cases) {
    auto e = BootEntry(tc.kind, 2000 + (std::string_view(tc.kind) == "ethernet" ? 2000 : 0));
    if (tc.type == nullptr) {
      EXPECT_TRUE(e.Empty()) << tc.kind;
      continue;
    }
    ASSERT_FALSE(e.Empty()) << tc.kind;
    EXPECT_EQ(e.ConcreteType()->name, tc.type);
    if (const auto* d = e.As<types::VirtualMachineBootOptionsBootableDiskDevice>()) { EXPECT_EQ(d->DeviceKey, tc.key); }
    if (const auto* d = e.As<types::VirtualMachineBootOptionsBootableEthernetDevice>()) { EXPECT_EQ(d->DeviceKey, tc.key); }
  }
}

class OperationsTest : public zelc::testsim::LoggedInTest {
 protected:
  VirtualMachine Vm(const char* id) { return VirtualMachine(api_, {"VirtualMachine", id, ""}); }

  // A device list in the simulator's JSON form: two adapters, a disk and a
  // plain device standing for a controller.
  static json Devices() {
    auto card = [](const char* type, int key, const char* label, const char* mac) {
      return json{{"_type", type},
                  {"key", key},
                  {"deviceInfo", {{"_type", "Description"}, {"label", label}, {"summary", "VM Network"}}},
                  {"backing",
                   {{"_type", "VirtualEthernetCardNetworkBackingInfo"},
                    {"deviceName", "VM Network"},
                    {"network", {{"_ref", "Network:network-14"}}}}},
                  {"macAddress", mac}};
    };
    return json{{"_type", "ArrayOfVirtualDevice"},
                {"_items",
                 {card("VirtualVmxnet3", 4000, "Network adapter 1", "00:50:56:aa:00:01"),
                  {{"_type", "VirtualDevice"},
                   {"key", 1000},
                   {"deviceInfo", {{"_type", "Description"}, {"label", "SCSI controller 0"}, {"summary", "LSI"}}}},
                  {{"_type", "VirtualDisk"},
                   {"key", 2000},
                   {"deviceInfo", {{"_type", "Description"}, {"label", "Hard disk 1"}, {"summary", "16 GB"}}},
                   {"capacityInKB", {{"_type", "xsd:long"}, {"_value", 16777216}}}},
                  card("VirtualE1000", 4001, "Network adapter 2", "00:50:56:aa:00:02")}}};
  }

  // Waits (bounded) until the simulator has seen a call of the method since
  // the last Mark.
  bool SawCall(std::string_view method) {
    for (int i = 0; i < 2000; ++i) {
      if (!Requests(method).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

TEST_F(OperationsTest, TaskWaitsAndFaults) {
  // web02 is powered on: powering it off succeeds, powering it on again fails
  // with the server's fault, which stays matchable by kind.
  auto off = Vm("vm-43").PowerOff(bg_);
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_EQ(off->Reference().Type, "Task");
  types::TaskInfo info;
  auto st = off->WaitForResult(bg_, &info);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(info.State, "success");
  EXPECT_EQ(*Vm("vm-43").PowerState(bg_), "poweredOff");

  auto on = Vm("vm-43").PowerOn(bg_);
  ASSERT_TRUE(on);
  ASSERT_TRUE(on->Wait(bg_));
  auto again = Vm("vm-43").PowerOn(bg_);
  ASSERT_TRUE(again);
  st = again->Wait(bg_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(fault::Is<types::InvalidPowerState>(st.error())) << st.error().Text();

  // Every private collector made for the waits is gone again.
  EXPECT_EQ(Requests("CreatePropertyCollector").size(), Requests("DestroyPropertyCollector").size());
}

TEST_F(OperationsTest, TaskCollectorDestroyedAfterCancelAndOnDestroyFailure) {
  // A held task; the caller's context ends while waiting.
  Control("task_schedule", {{"method", "PowerOffVM_Task"}, {"steps", {{{"state", "running"}, {"hold", true}}}}});
  auto t = Vm("vm-43").PowerOff(bg_);
  ASSERT_TRUE(t);
  Mark();  // start counting here
  auto ctx = zelc::WithCancel(bg_);
  auto waiting = std::async(std::launch::async, [&] { return t->Wait(ctx.first); });
  ASSERT_TRUE(SawCall("WaitForUpdatesEx"));
  ctx.second();
  auto st = waiting.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(zelc::ErrCanceled)) << st.error().Text();
  // Both collectors of the wait (the task's and the wait's own) were destroyed.
  EXPECT_EQ(Requests("DestroyPropertyCollector").size(), 2u);

  // The destruction fails too after the cancelled wait: the text names
  // both, and the wait's error is still found through it.
  Control("task_schedule", {{"method", "PowerOffVM_Task"}, {"steps", {{{"state", "running"}, {"hold", true}}}}});
  t = Vm("vm-41").PowerOff(bg_);
  ASSERT_TRUE(t);
  Mark();
  auto ctx2 = zelc::WithCancel(bg_);
  waiting = std::async(std::launch::async, [&] { return t->Wait(ctx2.first); });
  ASSERT_TRUE(SawCall("WaitForUpdatesEx"));
  Control("fault", {{"method", "DestroyPropertyCollector"}, {"fault", "NotAuthenticated"}, {"count", 2}});
  ctx2.second();
  st = waiting.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("destroy property collector failed with ServerFaultCode: "
                                            "NotAuthenticated after failing to wait for updates: "))
      << st.error().Text();
  EXPECT_TRUE(st.error().Is(zelc::ErrCanceled)) << st.error().Text();
  EXPECT_EQ(Requests("DestroyPropertyCollector").size(), 2u);
}

TEST_F(OperationsTest, WaitForIPFamilies) {
  struct Case {
    const char* what;
    std::optional<bool> v4;
    std::vector<const char*> assigned;  // in order; the first before the wait starts
    const char* want;
  } cases[] = {
      {"any family takes the first", std::nullopt, {"fe80::1"}, "fe80::1"},
      {"v4 false is no filter", false, {"fe80::1"}, "fe80::1"},
      {"v4 passes over IPv6", true, {"fe80::1", "10.0.0.5"}, "10.0.0.5"},
      {"v4-mapped IPv6 counts as v4", true, {"fe80::2", "::ffff:10.0.0.6"}, "::ffff:10.0.0.6"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    Control("property", {{"obj", "VirtualMachine:vm-42"}, {"name", "guest.ipAddress"}, {"value", tc.assigned[0]}});
    Mark();
    auto ip = std::async(std::launch::async, [&] { return Vm("vm-42").WaitForIP(bg_, tc.v4); });
    for (size_t i = 1; i < tc.assigned.size(); ++i) {
      ASSERT_TRUE(SawCall("WaitForUpdatesEx"));
      Control("property", {{"obj", "VirtualMachine:vm-42"}, {"name", "guest.ipAddress"}, {"value", tc.assigned[i]}});
    }
    auto got = ip.get();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, tc.want);
  }
}

TEST_F(OperationsTest, DevicesSelectAddRemove) {
  Control("property", {{"obj", "VirtualMachine:vm-42"}, {"name", "config.hardware.device"}, {"value", Devices()}});
  auto devs = Vm("vm-42").Device(bg_);
  ASSERT_TRUE(devs) << devs.error().Text();
  ASSERT_EQ(devs->size(), 4u);
  auto cards = devs->SelectByType<types::VirtualEthernetCard>();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].Get()->Key, 4000);
  EXPECT_EQ(cards[1].Get()->Key, 4001);
  EXPECT_EQ(devs->SelectByType<types::VirtualDisk>().size(), 1u);
  EXPECT_EQ(devs->SelectByType<types::VirtualE1000>().size(), 1u);
  EXPECT_TRUE(devs->SelectByType(xml::Any()).empty());
  EXPECT_EQ(devs->Select([](const DevicePtr& d) { return d.Get()->Key >= 2000; }).size(), 3u);

  // Which added devices ask for a new file.
  auto disk = [](int64_t kb, bool parent) {
    types::VirtualDisk d;
    d.Key = -100;
    d.CapacityInKB = kb;
    types::VirtualDiskFlatVer2BackingInfo b;
    b.FileName = "[datastore1] web01/web01.vmdk";
    b.DiskMode = "persistent";
    if (parent) b.Parent = types::VirtualDiskFlatVer2BackingInfo{};
    d.Backing = b;
    return DevicePtr(d);
  };
  types::VirtualVmxnet3 nic;
  nic.Key = -101;
  struct Case {
    const char* what;
    DevicePtr dev;
    bool create;
  } cases[] = {
      {"existing disk file is attached", disk(0, false), false},
      {"sized disk is created", disk(1024, false), true},
      {"delta disk on a parent is created", disk(0, true), true},
      {"network adapter", DevicePtr(nic), true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    Mark();
    ASSERT_TRUE(Vm("vm-42").AddDevice(bg_, VirtualDeviceList{tc.dev}));
    auto bodies = Requests("ReconfigVM_Task");
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(Count(bodies[0], "<operation>add</operation>"), 1u) << bodies[0];
    EXPECT_EQ(Count(bodies[0], "<fileOperation>create</fileOperation>"), tc.create ? 1u : 0u) << bodies[0];
  }

  // With storage profiles each device change carries them, typed.
  Mark();
  types::VirtualMachineDefinedProfileSpec gold;
  gold.ProfileId = "pol-gold";
  types::VirtualMachineEmptyProfileSpec empty;
  ASSERT_TRUE(Vm("vm-42").AddDeviceWithProfile(
      bg_, {xml::Poly<types::VirtualMachineProfileSpec>(gold), xml::Poly<types::VirtualMachineProfileSpec>(empty)},
      VirtualDeviceList{disk(2048, false), disk(0, false)}));
  auto withProfile = Requests("ReconfigVM_Task");
  ASSERT_EQ(withProfile.size(), 1u);
  EXPECT_EQ(Count(withProfile[0], "<fileOperation>create</fileOperation>"), 1u) << withProfile[0];
  EXPECT_EQ(Count(withProfile[0], ":type=\"VirtualMachineDefinedProfileSpec\"><profileId>pol-gold</profileId></profile>"),
            2u)
      << withProfile[0];
  EXPECT_EQ(Count(withProfile[0], ":type=\"VirtualMachineEmptyProfileSpec\"></profile>"), 2u) << withProfile[0];

  // Removing keeps the files and takes the devices out.
  Mark();
  ASSERT_TRUE(Vm("vm-42").RemoveDevice(bg_, true, cards));
  auto bodies = Requests("ReconfigVM_Task");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(Count(bodies[0], "<operation>remove</operation>"), 2u);
  EXPECT_EQ(Count(bodies[0], "fileOperation"), 0u);
  auto after = Vm("vm-42").Device(bg_);
  ASSERT_TRUE(after);
  auto left = after->SelectByType<types::VirtualEthernetCard>();  // the adapter added above
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Get()->Key, -101);

  // Without a configuration the error names the VM and its connection state.
  Control("property", {{"obj", "VirtualMachine:vm-42"}, {"name", "config"}, {"value", nullptr}});
  auto none = Vm("vm-42").Device(bg_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "VirtualMachine:vm-42 Config is not available, connectionState=connected");
}

TEST_F(OperationsTest, ReconfigureAndDestroy) {
  types::VirtualMachineConfigSpec spec;
  spec.NumCPUs = 4;
  auto t = Vm("vm-42").Reconfigure(bg_, spec);
  ASSERT_TRUE(t) << t.error().Text();
  ASSERT_TRUE(t->Wait(bg_));
  json cpus = Control("get", {{"obj", "VirtualMachine:vm-42"}, {"name", "config.hardware.numCPU"}});
  EXPECT_TRUE(cpus == 4 || cpus == "4") << cpus;  // the simulator keeps untyped request values as text

  auto d = Vm("vm-43").Destroy(bg_);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->Wait(bg_));
  EXPECT_EQ(Control("lookup", {{"path", "/dc1/vm/web02"}}), nullptr);
  // The wrapper of a vanished VM gets the server's fault.
  auto gone = Vm("vm-43").PowerOn(bg_);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(fault::Is<types::ManagedObjectNotFound>(gone.error())) << gone.error().Text();
}

TEST_F(OperationsTest, ClusterConfigurationPlacementAndReconfigure) {
  ClusterComputeResource cl(api_, {"ClusterComputeResource", "domain-c20", ""});
  auto cfg = cl.Configuration(bg_);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // A standalone compute resource has no cluster configuration.
  auto bad = ClusterComputeResource(api_, {"ComputeResource", "domain-s30", ""}).Configuration(bg_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "ComputeResource:domain-s30 unsupported cluster configuration type: <nil>");

  types::PlacementSpec ps;
  ps.PlacementType = "create";
  auto r = cl.PlaceVm(bg_, ps);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Recommendations.size(), 1u);
  ASSERT_EQ(r->Recommendations[0].Action.size(), 1u);
  const auto* a = r->Recommendations[0].Action[0].As<types::PlacementAction>();
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->TargetHost);
  EXPECT_EQ(a->TargetHost->Value, "host-21");
  // Only the hosts the spec names are candidates.
  ps.Hosts = {{"HostSystem", "host-22", ""}};
  r = cl.PlaceVm(bg_, ps);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Recommendations.at(0).Action.at(0).As<types::PlacementAction>()->TargetHost->Value, "host-22");
  Control("placement", {{"empty", true}});
  r = cl.PlaceVm(bg_, ps);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Recommendations.empty());

  types::ClusterConfigSpecEx spec;
  types::ClusterRuleSpec rule;
  rule.Operation = "add";
  types::ClusterVmHostRuleInfo info;
  info.Name = "keep-together";
  info.VmGroupName = "vms";
  info.AffineHostGroupName = "hosts";
  rule.Info = info;
  spec.RulesSpec.push_back(rule);
  Mark();
  auto t = cl.Reconfigure(bg_, spec, true);
  ASSERT_TRUE(t) << t.error().Text();
  ASSERT_TRUE(t->Wait(bg_));
  auto bodies = Requests("ReconfigureComputeResource_Task");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find(":type=\"ClusterConfigSpecEx\""), std::string::npos) << bodies[0];
  EXPECT_NE(bodies[0].find(":type=\"ClusterVmHostRuleInfo\""), std::string::npos) << bodies[0];
  EXPECT_NE(bodies[0].find("<modify>true</modify>"), std::string::npos) << bodies[0];
}

TEST_F(OperationsTest, SearchByUuid) {
  SearchIndex si(api_);
  struct Case {
    const char* what;
    const char* uuid;
    std::optional<bool> instance;
    std::vector<std::string> want;
  } cases[] = {
      {"instance UUID", "5010c0d1-2222-4e3f-9a4b-000000000041", true, {"VirtualMachine:vm-41"}},
      {"BIOS UUID without the flag", "4210a0b1-1111-4c2d-8e3f-000000000042", std::nullopt, {"VirtualMachine:vm-42"}},
      {"instance UUID is not a BIOS UUID", "5010c0d1-2222-4e3f-9a4b-000000000041", std::nullopt, {}},
      {"unknown", "00000000-0000-0000-0000-000000000000", true, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto one = si.FindByUuid(bg_, nullptr, tc.uuid, true, tc.instance);
    ASSERT_TRUE(one) << one.error().Text();
    auto all = si.FindAllByUuid(bg_, nullptr, tc.uuid, true, tc.instance);
    ASSERT_TRUE(all) << all.error().Text();
    std::vector<std::string> got;
    for (const auto& w : *all) got.push_back(w->Reference().String());
    EXPECT_EQ(got, tc.want);
    if (tc.want.empty()) {
      EXPECT_EQ(*one, nullptr);
    } else {
      ASSERT_NE(*one, nullptr);
      EXPECT_NE(dynamic_cast<VirtualMachine*>(one->get()), nullptr);
      EXPECT_EQ((*one)->Reference().String(), tc.want[0]);
    }
  }
  // The datacenter bounds the search and goes on the wire.
  Datacenter dc(api_, {"Datacenter", "datacenter-1", ""});
  Mark();
  auto in = si.FindByUuid(bg_, &dc, "5010c0d1-2222-4e3f-9a4b-000000000041", true, true);
  ASSERT_TRUE(in);
  ASSERT_NE(*in, nullptr);
  auto bodies = Requests("FindByUuid");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find("datacenter-1</datacenter>"), std::string::npos) << bodies[0];
}

TEST_F(OperationsTest, OpaqueNetworkSummary) {
  Control("entities", {{"entities",
                        {{{"type", "OpaqueNetwork"},
                          {"name", "nsx-seg"},
                          {"parent", "/dc1/network"},
                          {"id", "network-o50"},
                          {"opaqueNetworkId", "seg-0042"}}}}});
  auto s = OpaqueNetwork(api_, {"OpaqueNetwork", "network-o50", ""}).Summary(bg_);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->OpaqueNetworkId, "seg-0042");
  auto plain = OpaqueNetwork(api_, {"Network", "network-14", ""}).Summary(bg_);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Text(), "Network:network-14 unsupported network summary type: *types.NetworkSummary");
}

TEST_F(OperationsTest, ExtensionsOptionsAndPrivileges) {
  auto em = GetExtensionManager(api_);
  ASSERT_TRUE(em) << em.error().Text();
  auto none = em->Find(bg_, "com.zelc.plugin");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);
  types::Extension e;
  e.Key = "com.zelc.plugin";
  e.Version = "1.0";
  types::Description d;
  d.Label = "zelc";
  d.Summary = "lifecycle";
  e.Description = d;
  ASSERT_TRUE(em->Register(bg_, e));
  auto found = em->Find(bg_, e.Key);
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->Version, "1.0");
  e.Version = "2.0";
  ASSERT_TRUE(em->Update(bg_, e));
  auto list = em->List(bg_);
  ASSERT_TRUE(list) << list.error().Text();
  bool seen = false;
  for (const auto& x : *list) seen = seen || (x.Key == e.Key && x.Version == "2.0");
  EXPECT_TRUE(seen);

  // A server without an extension manager.
  auto bare = std::make_shared<zyvo25::Client>(*api_);
  bare->ServiceContent.ExtensionManager.reset();
  auto no = GetExtensionManager(bare);
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().Text(), "product/version specific feature not supported by target");

  OptionManager om(api_, *api_->ServiceContent.Setting);
  auto fqdn = om.Query(bg_, "VirtualCenter.FQDN");
  ASSERT_TRUE(fqdn) << fqdn.error().Text();
  ASSERT_EQ(fqdn->size(), 1u);
  EXPECT_EQ((*fqdn)[0].Get()->Key, "VirtualCenter.FQDN");
  EXPECT_EQ(*(*fqdn)[0].Get()->Value.As<std::string>(), "korvane.sim.local");
  auto all = om.Query(bg_, "");
  ASSERT_TRUE(all);
  EXPECT_GE(all->size(), 2u);
  auto missing = om.Query(bg_, "no.such.option");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fault::Is<types::InvalidName>(missing.error())) << missing.error().Text();

  Control("privileges", {{"user", "*"}, {"deny", {"VirtualMachine.Config.Rename"}}});
  AuthorizationManager am(api_);
  Mark();
  auto privs = am.HasUserPrivilegeOnEntities(bg_, {{"VirtualMachine", "vm-42", ""}}, "svc@tarvik.local",
                                             {"System.Read", "VirtualMachine.Config.Rename"});
  ASSERT_TRUE(privs) << privs.error().Text();
  ASSERT_EQ(privs->size(), 1u);
  ASSERT_EQ((*privs)[0].PrivAvailability.size(), 2u);
  EXPECT_TRUE((*privs)[0].PrivAvailability[0].IsGranted);
  EXPECT_FALSE((*privs)[0].PrivAvailability[1].IsGranted);
  auto empty = am.HasUserPrivilegeOnEntities(bg_, {{"VirtualMachine", "vm-42", ""}}, "svc@tarvik.local", {});
  ASSERT_TRUE(empty);
  auto bodies = Requests("HasUserPrivilegeOnEntities");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(Count(bodies[1], "privId"), 0u) << bodies[1];
}

}  // namespace
}  // namespace kalto::object
