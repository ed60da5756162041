// The draft's wire records as upgrade parameters, and the network reader
// of the source appliance over a fake VM client.
#include "server/upgrade/draft/conversion.h"

#include <gtest/gtest.h>

#include "server/upgrade/draft/source.h"

namespace zelc::upgrade::draft {
// Named: the unity build joins the module's tests.
namespace conversion_test {

namespace common = dep::common;
using V = std::vector<std::string>;

UpgradeDraftUpdateSpec KrPatch() {
  UpgradeDraftUpdateSpec p;
  auto& adc = p.ApplianceDeploymentConfig.emplace();
  auto& k = adc.Location.emplace().Korvane.emplace();
  k.PlacementConfig.VmFolderPath = "/dc1/vm/infra";
  k.PlacementConfig.ClusterPath = "/dc1/host/cluster1";
  k.PlacementConfig.DatastoreName = "datastore1";
  return p;
}

TEST(Conversion, ToUpgradeParameters) {
  const Context ctx = Context::Background();
  int asked = 0;
  SourceSizeFunc source = [&](const Context&) -> Result<std::pair<std::string, std::string>> {
    ++asked;
    return std::pair<std::string, std::string>{"Medium", "xlarge"};
  };
  SourceSizeFunc unknown = [&](const Context&) -> Result<std::pair<std::string, std::string>> {
    ++asked;
    return Fail("no size");
  };
  struct Case {
    const char* name;
    std::function<void(UpgradeDraftUpdateSpec&)> patch;
    const SourceSizeFunc* sizes;
    std::function<void(const datamodels::ValidationParams&)> expect;
  } cases[] = {
      {"both sizes given stand, in lower case",
       [](UpgradeDraftUpdateSpec& p) {
         p.ApplianceDeploymentConfig->Appliance.Size = common::ApplianceSizeEnum{"SMALL"};
         p.ApplianceDeploymentConfig->Appliance.DiskSize = common::StorageSizeEnum{"LARGE"};
       },
       &source,
       [&](const datamodels::ValidationParams& v) {
         EXPECT_EQ(v.Deployment.Size, "small");
         EXPECT_EQ(v.Deployment.DiskSize, "large");
         EXPECT_EQ(asked, 0);
       }},
      {"a size alone takes the source's sizes",
       [](UpgradeDraftUpdateSpec& p) { p.ApplianceDeploymentConfig->Appliance.Size = common::ApplianceSizeEnum{"SMALL"}; },
       &source,
       [&](const datamodels::ValidationParams& v) {
         EXPECT_EQ(v.Deployment.Size, "medium");
         EXPECT_EQ(v.Deployment.DiskSize, "xlarge");
         EXPECT_EQ(asked, 1);
       }},
      {"an unknown source size keeps the patch's",
       [](UpgradeDraftUpdateSpec& p) { p.ApplianceDeploymentConfig->Appliance.Size = common::ApplianceSizeEnum{"SMALL"}; },
       &unknown,
       [](const datamodels::ValidationParams& v) {
         EXPECT_EQ(v.Deployment.Size, "small");
         EXPECT_EQ(v.Deployment.DiskSize, "");
       }},
      {"no thin-disk flag gives thin disks; no network gives no network information",
       [](UpgradeDraftUpdateSpec&) {}, &unknown,
       [](const datamodels::ValidationParams& v) {
         EXPECT_EQ(v.Deployment.ThinDiskMode, true);
         EXPECT_EQ(v.Deployment.NetworkInfo, datamodels::NetworkInformation{});
       }},
      {"an explicit thick disk stays",
       [](UpgradeDraftUpdateSpec& p) { p.ApplianceDeploymentConfig->Appliance.ThinDiskMode = false; }, &unknown,
       [](const datamodels::ValidationParams& v) { EXPECT_EQ(v.Deployment.ThinDiskMode, false); }},
      {"the network settings, prefix 24 as text",
       [](UpgradeDraftUpdateSpec& p) {
         auto& n = p.ApplianceDeploymentConfig->Appliance.NetworkSettings.emplace();
         n.IpFamily = common::NetworkIpTypeEnum{"IPV4"};
         n.Mode = common::NetworkNetworkModeEnum{"STATIC"};
         n.Ip = "192.0.2.10";
         n.Prefix = 24;
         n.Gateway = "192.0.2.1";
         n.DnsServers = V{"192.0.2.53"};
         n.Hostname = "kr-new.example";
       },
       &unknown,
       [](const datamodels::ValidationParams& v) {
         const auto& n = v.Deployment.NetworkInfo;
         EXPECT_EQ((V{n.IPFamily, n.Mode, n.IPAddress, n.IPPrefix, n.IPGateway, n.Hostname}),
                   (V{"IPV4", "STATIC", "192.0.2.10", "24", "192.0.2.1", "kr-new.example"}));
         EXPECT_EQ(n.DNSServers, V{"192.0.2.53"});
         EXPECT_FALSE(n.AutoTargetNetwork);
       }},
      {"a server placement: paths, datastore, never the folder",
       [](UpgradeDraftUpdateSpec&) {}, &unknown,
       [](const datamodels::ValidationParams& v) {
         ASSERT_TRUE(v.Location.KRDeployment);
         EXPECT_FALSE(v.Location.NODRDeployment);
         EXPECT_EQ(v.Location.KRDeployment->ClusterPath, "/dc1/host/cluster1");
         EXPECT_EQ(v.Location.KRDeployment->DatastoreName, "datastore1");
         EXPECT_EQ(v.Location.KRDeployment->VMFolderPath, "");
         EXPECT_FALSE(v.Location.Connection);
       }},
      {"a host placement without network name",
       [](UpgradeDraftUpdateSpec& p) {
         auto& loc = *p.ApplianceDeploymentConfig->Location;
         loc.Korvane.reset();
         auto& n = loc.Nodr.emplace();
         n.Connection.Hostname = "esx.example";
         n.PlacementConfig.DatastoreName = "datastore2";
       },
       &unknown,
       [](const datamodels::ValidationParams& v) {
         ASSERT_TRUE(v.Location.NODRDeployment);
         EXPECT_EQ(v.Location.NODRDeployment->DatastoreName, "datastore2");
         EXPECT_EQ(v.Location.NODRDeployment->NetworkName, "");
         ASSERT_TRUE(v.Location.Connection);
         EXPECT_EQ(v.Location.Connection->Hostname, "esx.example");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asked = 0;
    auto p = KrPatch();
    c.patch(p);
    c.expect(ConvertToUpgradeParam(ctx, p, *c.sizes));
  }
}

TEST(Conversion, Connection) {
  const Context ctx = Context::Background();
  common::Connection c;
  c.Hostname = "kr.example";
  c.Username = "u";
  c.Password = "p";
  c.HttpsPort = 0;
  auto out = ConvertConnection(ctx, c);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->HTTPSPort, 0);
  EXPECT_FALSE(out->SSLVerify);
  EXPECT_EQ(out->Certificate, "");
  c.HttpsPort = 8443;
  c.Certificate = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  out = ConvertConnection(ctx, c);
  EXPECT_EQ(out->HTTPSPort, 8443);
  // A given certificate is verified against, whatever the flag says.
  EXPECT_TRUE(out->SSLVerify);
  c.SslVerify = false;
  EXPECT_TRUE(ConvertConnection(ctx, c)->SSLVerify);
  c.Hostname.clear();
  EXPECT_FALSE(ConvertConnection(ctx, c));
  EXPECT_FALSE(ConvertConnection(ctx, std::nullopt));
}

TEST(Conversion, TargetContainerConnection) {
  const Context ctx = Context::Background();
  UpgradeDraftInfo d;
  EXPECT_FALSE(TargetContainerConnection(ctx, d));
  auto& loc = d.ApplianceDeploymentConfig.Location.emplace();
  EXPECT_FALSE(TargetContainerConnection(ctx, d));
  loc.Korvane.emplace();
  EXPECT_FALSE(TargetContainerConnection(ctx, d));
  loc.Korvane->Connection.emplace().Hostname = "kr.example";
  EXPECT_EQ(TargetContainerConnection(ctx, d)->Hostname, "kr.example");
  loc.Nodr.emplace().Connection.Hostname = "esx.example";
  EXPECT_EQ(TargetContainerConnection(ctx, d)->Hostname, "esx.example");
}

// A VM client that answers one network for the VM's cards.
struct FakeVMClient : krlib::VMClient {
  kalto::xml::Any network;
  std::string mode = "DHCP";
  Result<kalto::object::VirtualDeviceList> EthernetCard(const Context&, const kalto::object::VirtualMachine&) override {
    return Fail("unused");
  }
  Result<krlib::DatastoreInfo> GetDatastoreInfo(const Context&, const kalto::object::VirtualMachine&) override {
    return Fail("unused");
  }
  Result<krlib::Networks> GetNetworks(const Context&, const kalto::object::Datacenter*, const std::string&) override {
    return Fail("unused");
  }
  Result<std::vector<kalto::xml::Any>> GetNetworksForVM(const Context&, const kalto::object::VirtualMachine&,
                                                        const std::vector<krlib::NetInterface>&) override {
    return Fail("unused");
  }
  Result<std::vector<krlib::NetworkInfo>> GetNetworksWithModeForVM(const Context&, const kalto::object::VirtualMachine&,
                                                                   const std::vector<krlib::NetInterface>& ifs) override {
    EXPECT_EQ(ifs.size(), 1u);
    return std::vector<krlib::NetworkInfo>{{network, mode}};
  }
  Result<krlib::PlacementPath> GetPlacementPath(const Context&, const kalto::object::VirtualMachine&) override {
    return Fail("unused");
  }
  Result<std::string> GetVMFolderPath(const Context&, const kalto::types::ManagedObjectReference&) override {
    return Fail("unused");
  }
  Result<bool> IsDualStackKRNetwork(const Context&, const kalto::object::VirtualMachine&,
                                    const krlib::NetInterface&) override {
    return Fail("unused");
  }
};

Interfaces Ifaces(const V& families) {
  Interfaces out(2);
  out[0].Name = "all";
  out[1].Name = "eth0";
  for (const auto& f : families) out[1].Address.push_back({.Family = f});
  return out;
}

TEST(SourceNetworkReader, FamiliesAndNetwork) {
  const Context ctx = Context::Background();
  const kalto::object::VirtualMachine vm(std::make_shared<kalto::zyvo25::Client>(), {"VirtualMachine", "vm-41", ""});
  FakeVMClient vc;
  kalto::mo::DistributedVirtualPortgroup pg;
  pg.Name = "pg-mgmt";
  vc.network = kalto::xml::Any::Of(pg);
  vc.mode = "static";
  auto n = GetKRNetwork(ctx, vm, vc, Ifaces({"inet", "inet6", "inet"}));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(n->Name, "pg-mgmt");
  EXPECT_EQ(n->Mode, "STATIC");
  EXPECT_EQ(n->Families, (V{"IPV4", "IPV6", "IPV4"}));

  struct Case {
    const char* name;
    Interfaces ifaces;
    bool network;
    std::string error;
  } cases[] = {
      {"no address", Ifaces({}), true, "cannot determine ip family"},
      {"no address of a known family", Ifaces({"link"}), true, "unknown ip family"},
      {"no ethernet interface", Interfaces(1), true, "failed to find the configured network for eth0"},
      {"no network on the card", Ifaces({"inet"}), false, "failed to find the configured network for eth0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.network) vc.network = kalto::xml::Any();
    auto r = GetKRNetwork(ctx, vm, vc, c.ifaces);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

}  // namespace conversion_test
}  // namespace zelc::upgrade::draft
