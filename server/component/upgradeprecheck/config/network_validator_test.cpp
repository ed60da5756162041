#include "server/component/upgradeprecheck/config/network_validator.h"
#include "server/component/upgradeprecheck/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "server/localization/localization_testing.h"
#include "server/upgrade/zor/client/client.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "tests/fakes/standins.h"
#include "tests/sim/login/sim_login.h"
#include "server/component/upgradeprecheck/config/notifications_testing.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::upgradeprecheck::config {
namespace network_precheck_test {

using json = nlohmann::json;
using network::config::Interface;
using util::notifications::Notification;
using V = std::vector<std::string>;
namespace dm = upgrade::datamodels;
namespace client = upgrade::zor::client;

const std::string M = "korvane.deployment.migration_upgrade.";
const std::string kSelfUuid = "4210a0b1-1111-4c2d-8e3f-000000000041";  // korvane-src, vm-41

V Show(const std::optional<std::vector<Notification>>& list) { return testing::Show(list, M); }

Interface Iface(std::string name, std::string type, std::string family = "inet", std::string mac = "") {
  Interface i;
  i.Name = std::move(name);
  i.MAC = std::move(mac);
  if (!type.empty()) {
    network::config::Address a;
    a.Family = std::move(family);
    a.Type = std::move(type);
    a.Address = *network::config::IP::Parse(a.Family == "inet" ? "192.0.2.10" : "2001:db8::10");
    i.Address.push_back(a);
  }
  return i;
}

// The simulator's inventory as target and source container; the source
// appliance is its VM "korvane-src", proved through the guest-tools and
// firmware stand-ins.
class NetworkValidatorTest : public testsim::LoggedInTest {
 protected:
  void SetUp() override {
    LoggedInTest::SetUp();
    util::kaltoclient::ConfigurePool({});
    client::SetInterfacesReader([](const Context&) -> Result<std::vector<Interface>> {
      return std::vector<Interface>{Iface("eth0", "Static")};
    });
    tools_ = std::make_unique<fakes::StandIns>(root_.path().string());
    ::setenv("ZELC_SIM_URL", sim_->Info().httpUrl.c_str(), 1);
    ::setenv("ZELC_SIM_SELF_VM", "vm-41", 1);
    ::setenv("ZELC_FAKE_BIOS_UUID", kSelfUuid.c_str(), 1);
  }
  void TearDown() override {
    util::kaltoclient::ReleaseAll(bg_);
    client::SetInterfacesReader(nullptr);
    for (auto v : {"ZELC_SIM_URL", "ZELC_SIM_SELF_VM", "ZELC_FAKE_BIOS_UUID"}) ::unsetenv(v);
    tools_.reset();
  }
  dm::Connection Sim() const {
    return {.Hostname = sim_->Info().host,
            .Username = std::string(testsim::kAdminUser),
            .Password = std::string(testsim::kAdminPassword),
            .HTTPSPort = sim_->Info().httpsPort,
            .SSLVerify = true,
            .Certificate = sim_->Info().certPem};
  }
  // The validator as the catalogue builds it, counting the VM clients made.
  NetworkValidator Validator(std::vector<Interface> ifaces) {
    PrecheckPtr built;
    for (const auto& p : GetPrechecks())
      if (p->ID() == "migration_upgrade.precheck.spec.location.mac_changes") built = p;
    auto* real = dynamic_cast<NetworkValidator*>(built.get());
    EXPECT_NE(real, nullptr) << "the catalogue builds a stand-in";
    NetworkValidator v = real ? *real : NetworkValidator{};
    auto factory = v.vmClientFactory;
    v.vmClientFactory = [this, factory](kalto::zyvo25::ClientPtr c) {
      ++vmClients_;
      return factory(std::move(c));
    };
    v.getInterfaces = [ifaces](const Context&) -> Result<NetworkValidator::Interfaces> { return ifaces; };
    return v;
  }
  static json Card(int key, const char* mac, json backing) {
    return {{"_type", "VirtualVmxnet3"},
            {"key", key},
            {"deviceInfo", {{"_type", "Description"}, {"label", "Network adapter " + std::to_string(key)}, {"summary", ""}}},
            {"backing", std::move(backing)},
            {"macAddress", mac}};
  }
  static json OnNetwork(const std::string& ref) {
    return {{"_type", "VirtualEthernetCardNetworkBackingInfo"}, {"deviceName", ""}, {"network", {{"_ref", ref}}}};
  }
  static json OnPortgroup(const std::string& key) {
    return {{"_type", "VirtualEthernetCardDistributedVirtualPortBackingInfo"},
            {"port", {{"_type", "DistributedVirtualSwitchPortConnection"}, {"switchUuid", "u"}, {"portgroupKey", key}}}};
  }
  // The source appliance's second card, found by eth1's address.
  void SecondCard(json backing) {
    Control("property", {{"obj", "VirtualMachine:vm-41"},
                         {"name", "config.hardware.device"},
                         {"value", {{"_type", "ArrayOfVirtualDevice"}, {"_items", {Card(4001, "00:50:56:aa:00:11", backing)}}}}});
  }
  void Set(const std::string& path, const std::string& name, const json& value) {
    Control("property", {{"path", path}, {"name", name}, {"value", value}});
  }
  static json Portgroups(std::vector<json> pgs) {
    std::vector<json> out;
    for (auto& pg : pgs) {
      json sec = {{"_type", "HostNetworkSecurityPolicy"}};
      for (const char* k : {"macChanges", "forgedTransmits"})
        if (pg.contains(k)) sec[k] = pg[k];
      out.push_back({{"_type", "HostPortGroup"},
                     {"spec", {{"_type", "HostPortGroupSpec"}, {"name", pg["name"]}, {"vlanId", 0},
                               {"vswitchName", "vSwitch0"}, {"policy", {{"_type", "HostNetworkPolicy"}}}}},
                     {"computedPolicy", {{"_type", "HostNetworkPolicy"}, {"security", sec}}}});
    }
    return {{"_type", "HostNetworkInfo"}, {"portgroup", out}};
  }

  localization::testing::Localized loc_{localization::testing::FourLocales()};
  testutil::TempDir root_;
  std::unique_ptr<fakes::StandIns> tools_;
  int vmClients_ = 0;
};

const std::string kCluster = "/dc1/host/cluster1", kHost01 = "/dc1/host/cluster1/host01.sim.local",
                  kHost02 = "/dc1/host/cluster1/host02.sim.local";

TEST_F(NetworkValidatorTest, PortGroupsOfTheDynamicInterfaces) {
  const Interface eth0dhcp = Iface("eth0", "DHCP"), eth1dhcp = Iface("eth1", "DHCP", "inet", "00:50:56:aa:00:11");
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string network;
    dm::KorvaneInventory placement;
    std::vector<Interface> ifaces;
    std::string mode;
    V errors, warnings;
    int vmClients = -1;  // -1: not checked
  };
  const dm::KorvaneInventory cluster{.ClusterPath = kCluster};
  const std::string pg = "/dc1/network/pg-mgmt";
  const std::string macDVPG = "mac_changes_disabled_dvpg.error";
  Case cases[] = {
      {"distributed, MAC changes refused", [&] { Set(pg, "config.defaultPortConfig.macManagementPolicy.macChanges", false); },
       "pg-mgmt", cluster, {eth0dhcp}, "", {macDVPG}, {}},
      {"distributed, forged transmits refused",
       [&] { Set(pg, "config.defaultPortConfig.macManagementPolicy.forgedTransmits", false); }, "pg-mgmt", cluster,
       {eth0dhcp}, "", {"forged_transmits_disabled_dvpg.error"}, {}},
      {"backed by the network product: not examined",
       [&] {
         Set(pg, "config.defaultPortConfig.macManagementPolicy.macChanges", false);
         Set(pg, "config.backingType", "cadrix");
       },
       "pg-mgmt", cluster, {eth0dhcp}, "", {}, {}},
      {"MAC changes absent passes",
       [&] { Set(pg, "config.defaultPortConfig.macManagementPolicy.macChanges", nullptr); }, "pg-mgmt", cluster,
       {eth0dhcp}, "", {}, {}},
      {"two interfaces on it: two errors",
       [&] {
         Set(pg, "config.defaultPortConfig.macManagementPolicy.macChanges", false);
         SecondCard(OnPortgroup("dvportgroup-16"));
       },
       "pg-mgmt", cluster, {Iface("all", ""), eth0dhcp, eth1dhcp}, "", {macDVPG, macDVPG}, {}},
      {"SLAAC on eth0 counts", [&] { Set(pg, "config.defaultPortConfig.macManagementPolicy.macChanges", false); },
       "pg-mgmt", cluster, {Iface("eth0", "SLAAC", "inet6")}, "", {macDVPG}, {}},
      {"no dynamic interface, mode dhcp in lower case: no lookup at all",
       [&] { Set(pg, "config.defaultPortConfig.macManagementPolicy.macChanges", false); }, "no-such-network",
       cluster, {Iface("eth0", "Static"), Iface("eth1", "SLAAC", "inet"), Iface("eth2", "DHCP", "inet6")}, "dhcp", {},
       {}, 0},
      {"mode DHCP checks static eth0", [&] { Set(pg, "config.defaultPortConfig.macManagementPolicy.macChanges", false); },
       "pg-mgmt", cluster, {Iface("eth0", "Static")}, "DHCP", {macDVPG}, {}},
      {"spec network unknown: that error alone, secondaries not looked at", [] {}, "no-such-network", cluster,
       {eth0dhcp, eth1dhcp}, "", {"prepare.network_name_does_not_exist.error"}, {}, 1},
      {"cluster: a disconnected host is skipped",
       [&] {
         Set(kHost02, "runtime.connectionState", json{{"_type", "HostSystemConnectionState"}, {"_value", "disconnected"}});
         Set(kHost02, "config.network", Portgroups({{{"name", "VM Network"}, {"macChanges", false}}}));
       },
       "VM Network", cluster, {eth0dhcp}, "", {}, {}},
      {"cluster: missing on one host, refused on others, each named once",
       [&] {
         Control("entities", {{"entities", {{{"type", "HostSystem"}, {"name", "host04.sim.local"}, {"parent", kCluster},
                                             {"portgroups", json::array()}}}}});
         Set(kHost01, "config.network", Portgroups({}));
         Set(kHost02, "config.network",
             Portgroups({{{"name", "VM Network"}, {"macChanges", false}, {"forgedTransmits", true}}}));
       },
       "VM Network", cluster, {eth0dhcp}, "", {"mac_changes_disabled.error(VM Network)"},
       {"missing_port_group_in_cluster.warning(VM Network;cluster1)"}},
      {"cluster through its pool: a computed policy without the value refuses",
       [&] { Set(kHost02, "config.network", Portgroups({{{"name", "VM Network"}, {"forgedTransmits", true}}})); },
       "VM Network", {.ResourcePoolPath = kCluster + "/Resources/rp-mgmt"}, {eth0dhcp}, "",
       {"mac_changes_disabled.error(VM Network)"}, {}},
      {"host placement: names joined, the host as resolution argument",
       [&] {
         Control("entities", {{"entities", {{{"type", "Network"}, {"name", "Net B"}, {"parent", "/dc1/network"},
                                             {"id", "network-80"}}}}});
         Set(kHost01, "config.network",
             Portgroups({{{"name", "VM Network"}, {"macChanges", false}, {"forgedTransmits", true}},
                         {{"name", "Net B"}, {"macChanges", false}, {"forgedTransmits", true}}}));
         SecondCard(OnNetwork("Network:network-80"));
       },
       "VM Network", {.HostPath = kHost01}, {eth0dhcp, eth1dhcp}, "",
       {"mac_changes_disabled.error(VM Network,Net B|host01.sim.local)"}, {}},
      {"host placement: a port group missing on the host",
       [&] { Set(kHost01, "config.network", Portgroups({})); }, "VM Network", {.HostPath = kHost01}, {eth0dhcp}, "",
       {"deployer.cannot_find_portgroup.error(VM Network)"}, {}},
      // Both given: the datacenter comes from the pool, the port groups
      // from the host, which does not exist; what was found before stays.
      // eth1's card is on the standard network, which the missing host
      // would have to carry.
      {"host not found is reported, not passed",
       [&] {
         Set(pg, "config.defaultPortConfig.macManagementPolicy.macChanges", false);
         SecondCard(OnNetwork("Network:network-14"));
       },
       "pg-mgmt", {.ResourcePoolPath = kCluster + "/Resources", .HostPath = kCluster + "/nohost"},
       {eth0dhcp, eth1dhcp}, "", {macDVPG, "failed_to_extract_information.error(" + kCluster + "/nohost)"}, {}},
      {"placement naming nothing is a placement error", [] {}, "VM Network", {}, {eth0dhcp}, "",
       {"deployer.cannot_find_datacenter_error"}, {}, 0},
      {"placement path not found", [] {}, "VM Network", {.ClusterPath = "/dc1/host/nocluster"}, {eth0dhcp}, "",
       {"deployer.cannot_find_cluster_error(/dc1/host/nocluster)"}, {}, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::kaltoclient::ReleaseAll(bg_);  // the reset ends their sessions
    Control("reset");
    c.setup();
    vmClients_ = 0;
    auto v = Validator(c.ifaces);
    dm::ValidationParams p;
    p.Location.Connection = Sim();
    c.placement.NetworkName = c.network;
    p.Location.KRDeployment = c.placement;
    p.SourceContainer = Sim();
    p.Deployment.NetworkInfo.Mode = c.mode;
    ASSERT_TRUE(*v.IsApplicable(bg_, p));
    auto o = v.Validate(bg_, p);
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Show(o.Notifications->Errors), c.errors);
    EXPECT_EQ(Show(o.Notifications->Warnings), c.warnings);
    if (c.vmClients >= 0) { EXPECT_EQ(vmClients_, c.vmClients); }
  }
}

TEST_F(NetworkValidatorTest, ContainersThatCannotBeReached) {
  auto v = Validator({Iface("eth0", "DHCP"), Iface("eth1", "DHCP", "inet", "00:50:56:aa:00:11")});
  dm::ValidationParams p;
  p.Location.KRDeployment = dm::KorvaneInventory{.ClusterPath = kCluster, .NetworkName = "pg-mgmt"};
  auto refused = Sim();
  refused.Password = "wrong";
  struct Case {
    std::string name;
    std::optional<dm::Connection> target, source;
    bool cancelled;
    V errors;
  } cases[] = {
      {"target refuses the login", refused, Sim(), false, {"network_validation.skipped_error"}},
      {"cancelled while connecting: nothing", Sim(), Sim(), true, {}},
      {"source refuses: its connection messages",
       Sim(), refused, false,
       {"container.remote_sdk_unable_to_connect([127.0.0.1:" + std::to_string(sim_->Info().httpsPort) + "])"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p.Location.Connection = c.target;
    p.SourceContainer = c.source;
    auto ctx = WithCancel(bg_);
    if (c.cancelled) ctx.second();
    auto o = v.Validate(ctx.first, p);
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Show(o.Notifications->Errors), c.errors);
  }
  // The source appliance's VM is not in the source container.
  ::setenv("ZELC_FAKE_BIOS_UUID", "00000000-0000-0000-0000-000000000000", 1);
  p.Location.Connection = p.SourceContainer = Sim();
  auto o = v.Validate(bg_, p);
  ASSERT_TRUE(o.Notifications);
  EXPECT_EQ(Show(o.Notifications->Errors), V{"vm_not_found.source(127.0.0.1)"});

  dm::ValidationParams deployed;
  deployed.TargetDeployment.emplace();
  EXPECT_FALSE(*v.IsApplicable(bg_, deployed));
  EXPECT_EQ(v.Name(), "*validator.NetworkValidator");
  EXPECT_EQ(v.Perspectives(), std::vector<Perspective>{kCheck});
}

}  // namespace network_precheck_test
}  // namespace zelc::component::upgradeprecheck::config
