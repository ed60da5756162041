/*
 * Drives the VM operations end to end against a simulated server and checks both what they return
 * and what the server was asked to do. VmTest starts a fresh server for each test and reaches it
 * in two ways: through Conn(), as the code under test does, and through Control(), to plant
 * inventory, inject HTTP faults and read back objects and recorded requests. DeployTest adds an
 * OVA built on disk. Request counts run on from the server's start, so later assertions in a test
 * include its earlier calls.
 */
#include "server/component/vm/vm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "kaltolib/object/common.h"
#include "server/localization/localization_testing.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/kaltovm/kaltovm.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::vm {
namespace {

using json = nlohmann::json;
namespace types = kalto::types;

constexpr const char* kSrc = "5010c0d1-2222-4e3f-9a4b-000000000041";  // korvane-src, vm-41

// Holds the server and the context that the helpers and tests share. sim_ is a member and outlives
// TearDown, so sessions are released while the server is still there to answer.
class VmTest : public testutil::RootedTest {
 protected:
  // The order matters: the base class prepares the root before Put writes the config under it, and
  // the config must be written before RefreshConfig reads it. The 20 s timeout bounds PowerOn's
  // wait for an address, which would otherwise be 15 minutes.
  void SetUp() override {
    RootedTest::SetUp();
    serviceconfig::ResetForTest();
    Put("/var/lib/tarvik-zelc/operator/current/zelc_config.yaml",
        "timeouts:\n  default:\n    vm-power-on-timeout: 20s\n");
    ASSERT_TRUE(serviceconfig::RefreshConfig(ctx_));
    auto s = testsim::SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = std::move(*s);
    // A default-made PoolSettings puts the pool on its defaults, whatever an earlier test chose.
    util::kaltoclient::ConfigurePool(util::kaltoclient::PoolSettings{});
  }
  void TearDown() override {
    util::kaltoclient::ReleaseAll(ctx_);
    serviceconfig::ResetForTest();
    RootedTest::TearDown();
  }
  // Built on each call from the current sim_, so it follows a server that is replaced in mid-test.
  // A test can spoil its copy, for instance with port 1, to get a server that can't be reached.
  Connection Conn() const {
    Connection c;
    c.Name = "target";
    c.Auth = "password";
    c.Host = sim_->Info().host;
    c.Port = sim_->Info().httpsPort;
    c.Username = "administrator@tarvik.local";
    c.Password = util::crypto::Sensitive(std::string("Sim-Admin-1!"));
    c.Certificate = sim_->Info().certPem;
    return c;
  }
  // A failed control call records a test failure and yields null JSON, so the test runs on to its
  // own assertions.
  json Control(std::string_view name, const json& args) {
    auto r = sim_->Control(name, args.dump());
    EXPECT_TRUE(r) << r.error().Text();
    return r ? json::parse(*r) : json();
  }
  // obj is a type and an id joined by a colon, as in "VirtualMachine:vm-42".
  json Get(const std::string& obj, const std::string& name) { return Control("get", {{"obj", obj}, {"name", name}}); }
  // The conversion to std::string throws on null JSON, so the VM must exist and have a UUID.
  std::string InstanceUuid(const std::string& vm) { return Get("VirtualMachine:" + vm, "config.instanceUuid"); }
  // Name gets the object id, such as "vm-42", and not the inventory name; the operations find
  // their VM by UUID, so this does no harm.
  Reference Ref(const std::string& vm) { return Reference{.UUID = InstanceUuid(vm), .Name = vm}; }
  // Counts the recorded requests for one method. Iterating the null JSON of a failed control call
  // gives 0.
  size_t Tasks(const std::string& method) {
    size_t n = 0;
    for (const auto& r : Control("requests", {{"method", method}})) n += r.is_object() ? 1 : 0;
    return n;
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<testsim::SimServer> sim_;
};

// ---- deployment

class DeployTest : public VmTest {
 protected:
  void SetUp() override {
    VmTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so it must be asked for
    // here before sim_ is used.
    if (HasFatalFailure()) return;
    // The sizes 3000 and 5000 agree with the descriptor and with the lease's fileSize. A z at each
    // seventh byte gives the second disk a pattern, so data put in the wrong place can show in its
    // digest.
    disk1_ = std::string(3000, 'a');
    disk2_ = std::string(5000, 'b');
    for (size_t i = 0; i < disk2_.size(); i += 7) disk2_[i] = 'z';
    testutil::WriteFile(dir_ / "target.ovf", Descriptor());
    testutil::WriteFile(dir_ / "disk1.vmdk", disk1_);
    testutil::WriteFile(dir_ / "disk2.vmdk", disk2_);
    ova_ = dir_ / "target.ova";
    // With -C the members are bare file names, which is what the descriptor's href values hold.
    // The descriptor goes in first, as the OVF standard asks.
    std::string cmd = "tar -cf '" + ova_ + "' -C '" + dir_.path().string() + "' target.ovf disk1.vmdk disk2.vmdk";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    Devices("target");
  }
  // The lease's device URLs for the disks of the VM of that name.
  void Devices(const std::string& name) {
    // The import key begins with the VM's name, so a test that deploys under another name must
    // call this again first. Unit 0 takes the 3000-byte disk and unit 1 the 5000-byte one.
    Control("lease", {{"devices", {{{"importKey", "/" + name + "/VirtualLsiLogicController0:0"}, {"targetId", "disk-0.kvd"},
                                    {"fileSize", 3000}},
                                   {{"importKey", "/" + name + "/VirtualLsiLogicController0:1"}, {"targetId", "disk-1.kvd"},
                                    {"fileSize", 5000}}}}});
  }
  // Both properties start as not user-configurable; the import test checks that Deploy has turned
  // the two flags to true before sending them.
  static std::string Descriptor() {
    return R"(<?xml version="1.0"?>
<Envelope xmlns="http://schemas.dmtf.org/ovf/envelope/1" xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1">
  <References><File ovf:href="disk1.vmdk" ovf:id="file1" ovf:size="3000"/><File ovf:href="disk2.vmdk" ovf:id="file2" ovf:size="5000"/></References>
  <DiskSection><Info>disks</Info><Disk ovf:diskId="d1" ovf:fileRef="file1" ovf:capacity="1"/><Disk ovf:diskId="d2" ovf:fileRef="file2" ovf:capacity="1"/></DiskSection>
  <VirtualSystem ovf:id="appliance"><Name>appliance</Name>
    <ProductSection><Property ovf:key="guestinfo.a" ovf:userConfigurable="false"/><Property ovf:key="guestinfo.b" ovf:userConfigurable="false"/></ProductSection>
  </VirtualSystem>
</Envelope>
)";
  }
  config::Deploy Record() {
    config::Deploy d;
    d.OvaPath = ova_;
    // The lookup answers with type and id together. "ResourcePool:" is 13 characters, so
    // substr(13) leaves the bare id.
    d.ResourcePool = {"ResourcePool", Control("lookup", {{"path", "/dc1/host/cluster1/Resources"}}).get<std::string>().substr(13), ""};
    d.Datastore = {"Datastore", "datastore-11", ""};
    return d;
  }
  // Uses the system's sha256sum, so the expected digest comes from outside the code under test.
  // The output starts with the digest, 32 bytes written as 64 hex digits, and the file name after
  // it is cut off.
  static std::string Sha256(const std::string& s) {
    testutil::TempDir t;
    testutil::WriteFile(t / "f", s);
    std::string cmd = "sha256sum '" + (t / "f") + "' > '" + (t / "sum") + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return testutil::ReadFile(t / "sum").substr(0, 64);
  }

  testutil::TempDir dir_;
  std::string ova_, disk1_, disk2_;
};

// Devices keyed for another VM take no file of the OVA: the deployment
// fails before the lease is completed without its disks.
TEST_F(DeployTest, ALeaseThatTakesNoFileOfTheOvaFails) {
  // Replaces the keys SetUp planted for "target", so the deployment below finds no key that starts
  // with its own name.
  Devices("another-vm");
  Reference ref{.Name = "target"};
  auto out = Deploy(ctx_, Conn(), ref, Record());
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Text().find("no device of the lease takes a file of the OVA"), std::string::npos)
      << out.error().Text();
  auto requests = Control("requests", {{"method", "HttpNuvkLeaseComplete"}});
  EXPECT_TRUE(requests.empty()) << requests.dump();
}

TEST_F(DeployTest, ImportsUploadsEveryDiskAndReturnsTheInstanceUuid) {
  Reference ref{.Name = "target"};
  auto out = Deploy(ctx_, Conn(), ref, Record());
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_FALSE(out->UUID.empty());
  EXPECT_EQ(out->Name, "target");
  // The returned reference must be usable as it is: Exists finds the VM by the UUID that Deploy
  // filled in.
  EXPECT_TRUE(*Exists(ctx_, Conn(), *out));

  auto spec = Control("requests", {{"method", "CreateImportSpec"}});
  ASSERT_EQ(spec.size(), 1u);
  std::string body = spec[0]["body"];
  // The descriptor travels as escaped text inside the XML request, its quotes written as numeric
  // character references. Each pass turns one five-character reference back into a quote, so
  // searching from the start comes to an end.
  for (auto p = body.find("&#34;"); p != std::string::npos; p = body.find("&#34;")) body.replace(p, 5, "\"");
  EXPECT_EQ(body.find("userConfigurable=\"false\""), std::string::npos);
  size_t trues = 0;
  // The attribute with the value true is 16 + 7 = 23 characters long and is compared at each place
  // where the attribute name starts.
  for (auto p = body.find("userConfigurable="); p != std::string::npos; p = body.find("userConfigurable=", p + 1))
    trues += body.compare(p, 23, "userConfigurable=\"true\"") == 0;
  EXPECT_EQ(trues, 2u) << body;
  EXPECT_NE(body.find("<entityName>target</entityName>"), std::string::npos);

  // An empty argument plants nothing and just returns the uploads the server has taken.
  json uploads = Control("lease", json::object());
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0]["file"], "disk-0.kvd");
  EXPECT_EQ(uploads[0]["bytes"], 3000);
  // The digest is checked along with the size, so swapped or damaged content would be noticed.
  EXPECT_EQ(uploads[0]["sha256"], Sha256(disk1_));
  EXPECT_EQ(uploads[1]["bytes"], 5000);
  EXPECT_EQ(uploads[1]["sha256"], Sha256(disk2_));
  // Through a managed server the OVF properties are the server's to apply.
  EXPECT_EQ(Tasks("ReconfigVM_Task"), 0u);
}

TEST_F(DeployTest, HypervisorHostGetsThePropertiesAsExtraConfig) {
  // The same inventory, served as a hypervisor host's own API.
  std::string base = testutil::ReadFile(std::filesystem::path(__FILE__).parent_path() / "../../../tests/sim/fixtures/default.json");
  json fx = json::parse(base);
  // The inventory stays as it is; the API type is what makes Deploy treat the server as a single
  // host and send the properties itself.
  fx["about"] = {{"apiType", "HostAgent"}};
  testutil::WriteFile(dir_ / "host.json", fx.dump());
  auto s = testsim::SimServer::Start(testsim::SimOptions{.fixture = dir_ / "host.json", .args = {}});
  ASSERT_TRUE(s) << s.error().Text();
  // The lease settings planted by SetUp went to the old server, hence the second Devices call.
  // Record() comes after the swap as well, because it looks up the pool through sim_.
  sim_ = std::move(*s);
  Devices("target");
  auto d = Record();
  // Two mappings, to show that they arrive together in one reconfigure and in this order.
  for (auto [k, v] : {std::pair{"guestinfo.pqy.appliance.net.addr", "192.0.2.5"}, {"guestinfo.pqy.mirvo.password", "pw"}}) {
    types::KeyValue kv;
    kv.Key = k;
    kv.Value = v;
    d.ImportSpecParams.PropertyMapping.push_back(kv);
  }
  auto out = Deploy(ctx_, Conn(), Reference{.Name = "target"}, d);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(Tasks("ReconfigVM_Task"), 1u);
  // The answer already has the type in front of the id, which is the form Get needs.
  std::string vm = Control("lookup", {{"path", "/dc1/vm/target"}});
  json opts = Get(vm, "config.extraConfig")["_items"];
  ASSERT_EQ(opts.size(), 2u) << opts.dump();
  EXPECT_EQ(opts[0]["key"], "guestinfo.pqy.appliance.net.addr");
  EXPECT_EQ(opts[0]["value"], "192.0.2.5");
  EXPECT_EQ(opts[1]["key"], "guestinfo.pqy.mirvo.password");
}

TEST_F(DeployTest, OneFailedUploadIsRetriedTwoAbortTheLease) {
  // The single 500 hits the first upload attempt, and the retry gets through. The failed attempt
  // isn't listed as an upload, so the lease shows two.
  Control("http_status", {{"path", "/nuvk/*"}, {"status", 500}, {"count", 1}});
  auto ok = Deploy(ctx_, Conn(), Reference{.Name = "target"}, Record());
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(Control("lease", json::object()).size(), 2u);

  Devices("target-2");
  // Two 500s use up both attempts for disk1.vmdk, so the lease is aborted.
  Control("http_status", {{"path", "/nuvk/*"}, {"status", 500}, {"count", 2}});
  auto bad = Deploy(ctx_, Conn(), Reference{.Name = "target-2"}, Record());
  ASSERT_FALSE(bad);
  // Both kinds can be asked for, since the lease error stays in the chain under the deploy one.
  EXPECT_TRUE(bad.error().Is(ErrDeploy().Kind()));
  EXPECT_TRUE(bad.error().Is(ErrLease().Kind()));
  EXPECT_NE(bad.error().Text().find("upload(disk1.vmdk) failed"), std::string::npos) << bad.error().Text();
  EXPECT_EQ(Control("requests", {{"method", "HttpNuvkLeaseAbort"}}).size(), 1u);
  EXPECT_EQ(Control("requests", {{"method", "HttpNuvkLeaseComplete"}}).size(), 1u);  // the first deployment only
  // The aborted import leaves no VM behind.
  EXPECT_TRUE(Control("lookup", {{"path", "/dc1/vm/target-2"}}).is_null());
}

// A disk of many reads answered 500 on its first attempt: the retry
// reports into the item's queue, which the failed attempt closed, and still
// sends the whole disk. The deadline only bounds a fault: before the mend
// the retry waited on its third read until it.
TEST_F(DeployTest, ARetryAfterAFailedUploadSendsTheWholeDisk) {
  // 4 MiB with a marker every 4093 bytes. As 4093 is odd, the markers shift against buffers of a
  // power-of-two size, so a lost or repeated buffer changes the digest.
  std::string big(size_t{4} << 20, 'q');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = 'r';
  testutil::WriteFile(dir_ / "disk1.vmdk", big);
  // Packed again under the same path, so Record() picks up the larger disk.
  std::string cmd = "tar -cf '" + ova_ + "' -C '" + dir_.path().string() + "' target.ovf disk1.vmdk disk2.vmdk";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Control("http_status", {{"path", "/nuvk/*"}, {"status", 500}, {"count", 1}});
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(60));
  auto ok = Deploy(ctx, Conn(), Reference{.Name = "target"}, Record());
  ASSERT_TRUE(ok) << ok.error().Text();
  json uploads = Control("lease", json::object());
  ASSERT_EQ(uploads.size(), 2u);
  // The full size and digest show that the retry began at the start of the disk and not where the
  // failed attempt left off.
  EXPECT_EQ(uploads[0]["bytes"], big.size());
  EXPECT_EQ(uploads[0]["sha256"], Sha256(big));
  EXPECT_EQ(uploads[1]["sha256"], Sha256(disk2_));
  EXPECT_EQ(Control("requests", {{"method", "HttpNuvkLeaseComplete"}}).size(), 1u);
}

TEST_F(DeployTest, DescriptorBeyondTheBoundIsRefused) {
  testutil::TempDir big;
  std::string desc = Descriptor();
  // The padding alone equals the bound of 16 MiB, so the descriptor exceeds it by the length of
  // the real text. Spaces before the closing tag keep the XML well-formed, which leaves size as
  // the reason for the refusal.
  desc.insert(desc.find("</Envelope>"), std::string(kMaxDescriptorBytes, ' '));
  testutil::WriteFile(big / "x.ovf", desc);
  std::string ova = big / "x.ova";
  ASSERT_EQ(std::system(("tar -cf '" + ova + "' -C '" + big.path().string() + "' x.ovf").c_str()), 0);
  auto d = Record();
  d.OvaPath = ova;
  auto r = Deploy(ctx_, Conn(), Reference{.Name = "target"}, d);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("deploy: failed to read OVF descriptor"), std::string::npos) << r.error().Text();
  // The refusal comes before the server is asked for an import spec.
  EXPECT_TRUE(Control("requests", {{"method", "CreateImportSpec"}}).empty());
}

TEST_F(VmTest, ExistsAnswersWithoutErrorsForUnsetAndUnknown) {
  // The star reads the answer, so an unset or unknown UUID is a successful no. The last check
  // leaves the star out: with the server out of reach, Exists itself has to fail.
  EXPECT_FALSE(*Exists(ctx_, Conn(), Reference{}));
  EXPECT_FALSE(*Exists(ctx_, Conn(), Reference{.UUID = "nope"}));
  EXPECT_TRUE(*Exists(ctx_, Conn(), Reference{.UUID = kSrc}));
  auto down = Conn();
  down.Port = 1;
  EXPECT_FALSE(Exists(ctx_, down, Reference{.UUID = kSrc}));
}

// ---- power

TEST_F(VmTest, PowerOnWaitsForTheIPv4AddressAfterAnIPv6One) {
  // The IPv6 address is reported ahead of the IPv4 one, which follows after 300 ms; a wait that
  // took the first address it saw would return 2001:db8::42.
  Control("guest_ip", {{"vm", "vm-42"}, {"ipv6", "2001:db8::42"}, {"ipv4", "192.0.2.42"}, {"after_ms", 300}});
  auto ip = PowerOn(ctx_, true, Conn(), Ref("vm-42"));
  ASSERT_TRUE(ip) << ip.error().Text();
  EXPECT_EQ(*ip, "192.0.2.42");
  EXPECT_EQ(Get("VirtualMachine:vm-42", "runtime.powerState")["_value"], "poweredOn");
  // Running already: no second task, the address as it stands.
  auto again = PowerOn(ctx_, false, Conn(), Ref("vm-42"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "192.0.2.42");
  // Still 1 after two calls: the second found the VM running and went straight to the address.
  EXPECT_EQ(Tasks("PowerOnVM_Task"), 1u);
}

TEST_F(VmTest, DestroyPowersOffFirstAndNamesAnUnknownVm) {
  // vm-43 is web02 in the inventory and is running, so a power-off task comes before the destroy.
  auto st = Destroy(ctx_, Conn(), Ref("vm-43"));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Tasks("PowerOffVM_Task"), 1u);
  EXPECT_TRUE(Control("lookup", {{"path", "/dc1/vm/web02"}}).is_null());

  auto gone = Destroy(ctx_, Conn(), Reference{.UUID = "0000-unknown"});
  ASSERT_FALSE(gone);
  // Three kinds lie nested in the one error, and the exact text shows that each adds its part
  // once.
  EXPECT_TRUE(gone.error().Is(ErrDestroy().Kind()));
  EXPECT_TRUE(gone.error().Is(config::ErrFind().Kind()));
  EXPECT_TRUE(gone.error().Is(config::ErrNotFound().Kind()));
  EXPECT_EQ(gone.error().Text(), "destroy: find(uuid:0000-unknown): not found");
}

// ---- network adapters

json Nic(const std::string& type, int key, const std::string& label, const json& backing) {
  // Unit number and MAC are filled in so that the copy test can see that they don't reach the
  // target. The MAC's last part comes from the key: 4001 % 100 gives 1.
  return {{"_type", type},
          {"key", key},
          {"deviceInfo", {{"_type", "Description"}, {"label", label}, {"summary", label}}},
          {"backing", backing},
          {"controllerKey", 100},
          {"unitNumber", 7},
          {"addressType", "assigned"},
          {"macAddress", "00:50:56:00:00:" + std::to_string(key % 100)}};
}
// A standard backing holds the network twice, by name and by object reference; the copy keeps the
// name and drops the reference.
json Std(const std::string& name, const std::string& net) {
  return {{"_type", "VirtualEthernetCardNetworkBackingInfo"}, {"deviceName", name}, {"network", {{"_ref", net}}}};
}

TEST_F(VmTest, CopyNetworkAdaptersReplacesTheTargetsInLabelOrder) {
  // Port key 12 and cookie 99 belong to the source's own port. The checks below expect the key to
  // be gone and the switch and port group to remain.
  json dvs = {{"_type", "VirtualEthernetCardDistributedVirtualPortBackingInfo"},
              {"port", {{"_type", "DistributedVirtualSwitchPortConnection"}, {"switchUuid", "dvs-uuid-1"},
                        {"portgroupKey", "dvportgroup-17"}, {"portKey", "12"}, {"connectionCookie", 99}}}};
  // The adapters are listed as 1, 10, 2, which is also plain text order, so a copy made in list
  // order or in text order would fail the label check.
  Control("property", {{"obj", "VirtualMachine:vm-41"}, {"name", "config.hardware.device"},
                       {"value", {{"_type", "ArrayOfVirtualDevice"},
                                  {"_items", {Nic("VirtualVmxnet3", 4000, "Network adapter 1", Std("VM Network", "Network:network-14")),
                                              Nic("VirtualE1000", 4001, "Network adapter 10", dvs),
                                              Nic("VirtualVmxnet3", 4002, "Network adapter 2", Std("pg-mgmt", "Network:network-14"))}}}}});
  // The target has one adapter on network "T", which the first copy must take over in place of "VM
  // Network".
  Control("property", {{"obj", "VirtualMachine:vm-42"}, {"name", "config.hardware.device"},
                       {"value", {{"_type", "ArrayOfVirtualDevice"},
                                  {"_items", {Nic("VirtualVmxnet3", 4000, "Network adapter 1", Std("T", "Network:network-14"))}}}}});
  Reference src{.UUID = kSrc, .Name = "korvane-src"}, tgt = Ref("vm-42");
  auto st = CopyNetworkAdapters(ctx_, Conn(), src, Conn(), tgt);
  ASSERT_TRUE(st) << st.error().Text();

  json devs = Get("VirtualMachine:vm-42", "config.hardware.device")["_items"];
  ASSERT_EQ(devs.size(), 3u) << devs.dump();
  std::vector<std::string> labels;
  std::set<std::string> macs;
  for (const auto& d : devs) {
    labels.push_back(d["deviceInfo"]["label"]);
    EXPECT_NE(d["macAddress"], "") << d.dump();
    // rfind from position 0 matches a prefix, so npos means that the address doesn't start like
    // those Nic() makes.
    EXPECT_EQ(d["macAddress"].get<std::string>().rfind("00:50:56:00:00:", 0), std::string::npos) << "a copied MAC";
    macs.insert(d["macAddress"]);
    EXPECT_FALSE(d.contains("unitNumber")) << d.dump();
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Network adapter 1", "Network adapter 2", "Network adapter 10"}));
  // Three entries in the set mean that no two adapters share an address.
  EXPECT_EQ(macs.size(), 3u);
  EXPECT_EQ(devs[0]["_type"], "VirtualVmxnet3");
  EXPECT_EQ(devs[0]["backing"]["deviceName"], "T");  // the target's own first network
  EXPECT_FALSE(devs[1]["backing"].contains("network")) << devs[1].dump();  // by name only
  EXPECT_EQ(devs[1]["backing"]["deviceName"], "pg-mgmt");
  EXPECT_EQ(devs[2]["_type"], "VirtualE1000");
  EXPECT_EQ(devs[2]["backing"]["port"]["switchUuid"], "dvs-uuid-1");
  EXPECT_EQ(devs[2]["backing"]["port"]["portgroupKey"], "dvportgroup-17");
  // value() with a default lets the port key be either missing or empty.
  EXPECT_EQ(devs[2]["backing"]["port"].value("portKey", ""), "");
  // One removal, one addition; the source keeps its adapters.
  EXPECT_EQ(Tasks("ReconfigVM_Task"), 2u);
  EXPECT_EQ(Get("VirtualMachine:vm-41", "config.hardware.device")["_items"].size(), 3u);

  // A source without adapters leaves the target alone.
  Control("property", {{"obj", "VirtualMachine:vm-41"}, {"name", "config.hardware.device"},
                       {"value", {{"_type", "ArrayOfVirtualDevice"}, {"_items", json::array()}}}});
  ASSERT_TRUE(CopyNetworkAdapters(ctx_, Conn(), src, Conn(), tgt));
  EXPECT_EQ(Tasks("ReconfigVM_Task"), 2u);

  // An unknown target is named by its UUID.
  auto miss = CopyNetworkAdapters(ctx_, Conn(), src, Conn(), Reference{.UUID = "tgt-missing"});
  Control("property", {{"obj", "VirtualMachine:vm-41"}, {"name", "config.hardware.device"},
                       {"value", {{"_type", "ArrayOfVirtualDevice"}, {"_items", json::array()}}}});
  // The source has no adapters at this point and the call fails all the same, because both VMs are
  // looked up before Copy reads the adapters.
  ASSERT_FALSE(miss);
  EXPECT_TRUE(miss.error().Is(ErrCopyNetAdapters().Kind()));
  // The UUID is read as a parameter of the find error inside the chain, which doesn't depend on
  // the wording of the text.
  EXPECT_EQ(errorx::Param<std::string>(miss.error(), &config::ErrFind(), "uuid"), "tgt-missing");
}

// ---- rename and reservations

TEST_F(VmTest, RenameAndReservations) {
  auto r = Rename(ctx_, "web01-new", Conn(), Ref("vm-42"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Name, "web01-new");
  EXPECT_EQ(Get("VirtualMachine:vm-42", "name"), "web01-new");
  // The VM has this name already, so the one reconfigure counted below comes from the first call.
  auto same = Rename(ctx_, "web01-new", Conn(), *r);
  ASSERT_TRUE(same);
  EXPECT_EQ(Tasks("ReconfigVM_Task"), 1u);

  // cpu comes twice and "disk" is a type the function doesn't handle: 2000 must win over 1000, and
  // 5 must be ignored.
  ASSERT_TRUE(UpdateResourceAllocation(ctx_, {{"cpu", {1000}}, {"memory", {4096}}, {"cpu", {2000}}, {"disk", {5}}},
                                       Conn(), *r));
  // back() is the latest request. The absence of 1000 shows that the first cpu entry was
  // overwritten before sending, and the absence of a name element that the spec leaves the VM's
  // name alone.
  auto spec = Control("requests", {{"method", "ReconfigVM_Task"}}).back()["body"].get<std::string>();
  EXPECT_EQ(spec.find("1000"), std::string::npos) << spec;
  EXPECT_EQ(spec.find("<name>"), std::string::npos) << spec;
  auto got = GetResourceAllocation(ctx_, Conn(), *r);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->CPU && got->Memory);
  EXPECT_EQ(got->CPU->Allocation.Reservation, 2000);
  EXPECT_EQ(got->Memory->Allocation.Reservation, 4096);

  // A reservation written as 0 reads back as absent.
  ASSERT_TRUE(UpdateResourceAllocation(ctx_, {{"cpu", {0}}}, Conn(), *r));
  got = GetResourceAllocation(ctx_, Conn(), *r);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->CPU);

  // Gives the general error's two keys an English text to resolve to.
  localization::testing::Localized loc(localization::testing::Bundles{{"en",
                                         "com.tarvik.korvane.zelc.undetected.product.general.error = Internal error.\n"
                                         "korvane.deployment.migration_upgrade.general_resolution = Retry.\n"}});
  auto down = Conn();
  down.Port = 1;
  // The client can't be had, so the function returns before it looks for the VM. The caller gets
  // the general message, and the connect kind must not show through.
  auto general = GetResourceAllocation(ctx_, down, *r);
  ASSERT_FALSE(general);
  EXPECT_FALSE(general.error().Is(config::ErrConnect().Kind()));
  EXPECT_NE(general.error().Text().find("error"), std::string::npos) << general.error().Text();
}

TEST_F(VmTest, ThinDiskModeLooksForAThickFlatDisk) {
  // nullopt leaves the flag out of the JSON, which is a case apart from false.
  auto disk = [](int key, std::optional<bool> thin) {
    json b = {{"_type", "VirtualDiskFlatVer2BackingInfo"}, {"fileName", "[ds] d.vmdk"}, {"diskMode", "persistent"}};
    if (thin) b["thinProvisioned"] = *thin;
    return json{{"_type", "VirtualDisk"}, {"key", key}, {"deviceInfo", {{"_type", "Description"}, {"label", "d"}, {"summary", "d"}}},
                {"backing", b}, {"capacityInKB", {{"_type", "xsd:long"}, {"_value", 1}}}};
  };
  // One thick disk decides for the whole VM, while an unset flag and an empty device list both
  // count as thin.
  struct Case {
    json devices;
    bool thin;
  } cases[] = {
      {json::array({disk(2000, true), disk(2001, false)}), false},
      {json::array({disk(2000, true), disk(2001, std::nullopt)}), true},
      {json::array(), true},
  };
  // The property is overwritten for each case, so the cases can share one server.
  for (const auto& c : cases) {
    Control("property", {{"obj", "VirtualMachine:vm-41"}, {"name", "config.hardware.device"},
                         {"value", {{"_type", "ArrayOfVirtualDevice"}, {"_items", c.devices}}}});
    auto t = ThinkDiskMode(ctx_, Conn(), Reference{.UUID = kSrc});
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(*t, c.thin) << c.devices.dump();
  }
}

// ---- cluster rules and groups

TEST_F(VmTest, VmGroupsAndRulesFollowTheSourceToTheTarget) {
  Reference src{.UUID = kSrc}, tgt = Ref("vm-42");
  // Source and target are in the same cluster here, so the answer is yes. A target that doesn't
  // exist gives a plain no below, not an error.
  auto should = ShouldUpdateVmHostRules(ctx_, Conn(), src, tgt);
  ASSERT_TRUE(should) << should.error().Text();
  EXPECT_TRUE(*should);
  EXPECT_FALSE(*ShouldUpdateVmHostRules(ctx_, Conn(), src, Reference{.UUID = "gone"}));

  // Nothing mentions the source: no task.
  ASSERT_TRUE(UpdateVmHostRules(ctx_, Conn(), src, tgt));
  EXPECT_EQ(Tasks("ReconfigureComputeResource_Task"), 0u);

  auto ref = [](const std::string& v) { return json{{"_ref", "VirtualMachine:" + v}}; };
  // The source vm-41 stands in g1 twice. Its first place goes to vm-42 and the second stays, so
  // 43, 41, 40, 41 becomes 43, 42, 40, 41 with the order kept.
  Control("property", {{"obj", "ClusterComputeResource:domain-c20"}, {"name", "configurationEx.group"},
                       {"value", json::array({{{"_type", "ClusterVmGroup"}, {"name", "g1"},
                                               {"vm", json::array({ref("vm-43"), ref("vm-41"), ref("vm-40"), ref("vm-41")})}},
                                              {{"_type", "ClusterHostGroup"}, {"name", "hosts"}}})}});
  // The first rule lists VMs and has to change. The second names the group g1 and so follows the
  // change inside that group without being touched itself.
  Control("property", {{"obj", "ClusterComputeResource:domain-c20"}, {"name", "configurationEx.rule"},
                       {"value", json::array({{{"_type", "ClusterAntiAffinityRuleSpec"}, {"key", 7}, {"name", "apart"},
                                               {"vm", json::array({ref("vm-41"), ref("vm-43")})}},
                                              {{"_type", "ClusterVmHostRuleInfo"}, {"key", 8}, {"name", "on-hosts"},
                                               {"vmGroupName", "g1"}, {"affineHostGroupName", "hosts"}}})}});
  ASSERT_TRUE(UpdateVmHostRules(ctx_, Conn(), src, tgt));
  // The group and the rule change together in a single task.
  EXPECT_EQ(Tasks("ReconfigureComputeResource_Task"), 1u);
  json groups = Get("ClusterComputeResource:domain-c20", "configurationEx.group");
  std::vector<std::string> members;
  for (const auto& v : groups[0]["vm"]) members.push_back(v["_ref"]);
  EXPECT_EQ(members, (std::vector<std::string>{"VirtualMachine:vm-43", "VirtualMachine:vm-42", "VirtualMachine:vm-40",
                                               "VirtualMachine:vm-41"}));
  json rules = Get("ClusterComputeResource:domain-c20", "configurationEx.rule");
  EXPECT_EQ(rules[0]["vm"][0]["_ref"], "VirtualMachine:vm-42");
  EXPECT_EQ(rules[1]["vmGroupName"], "g1");
  std::string body = Control("requests", {{"method", "ReconfigureComputeResource_Task"}})[0]["body"];
  EXPECT_EQ(body.find("on-hosts"), std::string::npos) << "a VM-host rule is never sent";
  EXPECT_NE(body.find("<modify>true</modify>"), std::string::npos);

  // A target outside the cluster: the decision is no, the update refuses.
  Control("entities", {{"entities", json::array({{{"type", "VirtualMachine"}, {"name", "lone"}, {"parent", "/dc1/vm"},
                                                  {"id", "vm-77"}, {"instanceUuid", "lone-77"},
                                                  {"pool", "/dc1/host/host03.sim.local/Resources"},
                                                  {"host", "/dc1/host/host03.sim.local/host03.sim.local"}}})}});
  Reference lone{.UUID = "lone-77"};
  EXPECT_FALSE(*ShouldUpdateVmHostRules(ctx_, Conn(), src, lone));
  auto differ = UpdateVmHostRules(ctx_, Conn(), src, lone);
  ASSERT_FALSE(differ);
  EXPECT_EQ(differ.error().Text(), "vmHostRules: Different source and target cluster");
  // The count hasn't moved, so the refusal came before a task was started.
  EXPECT_EQ(Tasks("ReconfigureComputeResource_Task"), 1u);
}

}  // namespace
}  // namespace zelc::component::vm
