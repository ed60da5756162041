#include "kaltolib/find/find.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kaltolib/session/session.h"
#include "tests/sim/sim_server.h"

namespace kalto::find {
namespace {

using json = nlohmann::json;

TEST(MatchNameTest, Patterns) {
  struct Case {
    const char* pattern;
    const char* name;
    int want;  // 1 match, 0 no match, -1 syntax error
  } cases[] = {
      {"*", "web01", 1},       {"*", "", 1},          {"*", "a/b", 0},          {"web-*", "web-01", 1},
      {"web-*", "web", 0},     {"w?b", "web", 1},     {"w?b", "w/b", 0},        {"?", "é", 1},
      {"[a-c]x", "bx", 1},     {"[a-c]x", "dx", 0},   {"[^a-c]x", "dx", 1},     {"[^a-c]x", "ax", 0},
      {"\\*", "*", 1},         {"\\*", "a", 0},       {"[\\]]", "]", 1},        {"a*b*c", "aXbYbZc", 1},
      {"a*b*c", "aXbYbZ", 0},  {"web01", "web01", 1}, {"web01", "web012", 0},   {"[a", "a", -1},
      {"[", "x", -1},          {"\\", "x", -1},       {"[]", "x", -1},          {"[z-a]", "x", -1},
      {"[a-]", "a", -1},       {"**", "x", 1},
  };
  for (const Case& tc : cases) {
    auto m = MatchName(tc.pattern, tc.name);
    if (tc.want < 0) {
      ASSERT_FALSE(m) << tc.pattern;
      EXPECT_EQ(m.error().Text(), "syntax error in pattern");
    } else {
      ASSERT_TRUE(m) << tc.pattern;
      EXPECT_EQ(*m, tc.want == 1) << tc.pattern << " vs " << tc.name;
    }
  }
  // Many stars against a long name stay cheap (no backtracking blow-up).
  std::string stars(200, '*');
  auto m = MatchName(stars + "b", std::string(4000, 'a'));
  ASSERT_TRUE(m);
  EXPECT_FALSE(*m);
}

class FinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = zelc::testsim::SimServer::Start();
    ASSERT_TRUE(sim) << sim.error().Text();
    sim_ = std::move(*sim);
    auto sc = *soap::NewClient(sim_->SdkUrl(), false);
    sc->SetThumbprint(sim_->Info().host + ":" + std::to_string(sim_->Info().httpsPort), sim_->Info().thumbprintSha256);
    api_ = *zyvo25::NewClient(bg_, sc);
    session::Manager sm(api_);
    ASSERT_TRUE(sm.Login(bg_, session::UserInfo{"administrator@tarvik.local", "Sim-Admin-1!"}));
  }
  void Control(std::string_view name, const json& args) {
    auto r = sim_->Control(name, args.dump());
    ASSERT_TRUE(r) << r.error().Text();
  }

  template <class W>
  static std::string Show(const W& w) {
    if constexpr (requires { w->Reference(); }) {
      return w->Reference().Value + " " + w->InventoryPath();
    } else {
      return w.Reference().Value + " " + w.InventoryPath();
    }
  }
  template <class R>
  static std::string One(const R& r) {
    return r ? Show(*r) : "error: " + r.error().Text();
  }
  template <class R>
  static std::string Many(const R& r) {
    if (!r) return "error: " + r.error().Text();
    std::string s;
    for (const auto& w : *r) s += (s.empty() ? "" : ", ") + Show(w);
    return s;
  }
  static std::string Run(Finder& f, std::string_view op, const std::string& path) {
    auto ctx = zelc::Context::Background();
    if (op == "Datacenter") return One(f.Datacenter(ctx, path));
    if (op == "DatacenterList") return Many(f.DatacenterList(ctx, path));
    if (op == "Datastore") return One(f.Datastore(ctx, path));
    if (op == "DatastoreList") return Many(f.DatastoreList(ctx, path));
    if (op == "DatastoreCluster") return One(f.DatastoreCluster(ctx, path));
    if (op == "ComputeResourceList") return Many(f.ComputeResourceList(ctx, path));
    if (op == "ClusterComputeResourceList") return Many(f.ClusterComputeResourceList(ctx, path));
    if (op == "HostSystem") return One(f.HostSystem(ctx, path));
    if (op == "HostSystemList") return Many(f.HostSystemList(ctx, path));
    if (op == "Network") return One(f.Network(ctx, path));
    if (op == "NetworkList") return Many(f.NetworkList(ctx, path));
    if (op == "ResourcePool") return One(f.ResourcePool(ctx, path));
    if (op == "ResourcePoolList") return Many(f.ResourcePoolList(ctx, path));
    if (op == "VirtualMachine") return One(f.VirtualMachine(ctx, path));
    if (op == "VirtualMachineList") return Many(f.VirtualMachineList(ctx, path));
    if (op == "FolderList") return Many(f.FolderList(ctx, path));
    if (op == "FolderOrDefault") return One(f.FolderOrDefault(ctx, path));
    if (op == "DefaultHostSystem") return One(f.DefaultHostSystem(ctx));
    if (op == "DefaultDatacenter") return One(f.DefaultDatacenter(ctx));
    if (op == "DefaultFolder") return One(f.DefaultFolder(ctx));
    return "no such operation";
  }

  zelc::Context bg_ = zelc::Context::Background();
  std::unique_ptr<zelc::testsim::SimServer> sim_;
  zyvo25::ClientPtr api_;
};

TEST_F(FinderTest, EdgeCases) {
  Finder withDc = NewFinder(api_);  // the only datacenter becomes the default
  ASSERT_TRUE(withDc.Datacenter());
  EXPECT_EQ(withDc.Datacenter()->InventoryPath(), "/dc1");
  Finder noDc = NewFinder(api_, false);
  ASSERT_FALSE(noDc.Datacenter());

  struct Case {
    bool dc;
    const char* op;
    const char* path;
    const char* want;
  } cases[] = {
      // Reference strings are direct hits with their computed path; a gone
      // one is looked up as a name.
      {true, "VirtualMachine", "vm-42", "vm-42 /dc1/vm/web01"},
      {false, "VirtualMachine", "vm-42", "vm-42 /dc1/vm/web01"},
      {true, "VirtualMachine", "vm-999", "error: vm 'vm-999' not found"},
      {true, "HostSystem", "host-21", "host-21 /dc1/host/cluster1/host01.sim.local"},
      // Relative names and patterns search the whole subtree of the kind's folder.
      {true, "VirtualMachine", "korvane-src", "vm-41 /dc1/vm/infra/korvane-src"},
      {true, "VirtualMachineList", "web0?", "vm-42 /dc1/vm/web01, vm-43 /dc1/vm/web02"},
      {true, "VirtualMachine", "web0*", "error: path 'web0*' resolves to multiple vms"},
      {true, "VirtualMachine", "nothing*", "error: vm 'nothing*' not found"},
      {true, "VirtualMachine", "", "error: vm '' not found"},
      {true, "VirtualMachine", "[a", "error: syntax error in pattern"},
      {true, "VirtualMachine", "../web01", "error: cannot traverse up a tree"},
      {true, "VirtualMachine", "a/../..", "error: cannot traverse up a tree"},
      {true, "VirtualMachine", "/dc1/vm/web01/disk", "error: cannot traverse type VirtualMachine"},
      {true, "VirtualMachine", "/dc1/vm/infra/korvane-src", "vm-41 /dc1/vm/infra/korvane-src"},
      {true, "VirtualMachine", "/dc1//vm/./web01/", "vm-42 /dc1/vm/web01"},
      // Hosts: a cluster expands to its hosts, a standalone compute resource to its one.
      {true, "HostSystem", "/dc1/host/cluster1", "error: path '/dc1/host/cluster1' resolves to multiple hosts"},
      {true, "HostSystem", "/dc1/host/host03.sim.local", "host-31 /dc1/host/host03.sim.local/host03.sim.local"},
      {false, "HostSystem", "/dc1/host/host03.sim.local", "host-31 /dc1/host/host03.sim.local/host03.sim.local"},
      {false, "HostSystem", "host03.sim.local", "error: please specify a datacenter"},
      {true, "HostSystemList", "host0*",
       "host-21 /dc1/host/cluster1/host01.sim.local, host-22 /dc1/host/cluster1/host02.sim.local, "
       "host-31 /dc1/host/host03.sim.local/host03.sim.local"},
      {true, "DefaultHostSystem", "", "error: default host resolves to multiple instances, please specify"},
      {true, "ClusterComputeResourceList", "*", "domain-c20 /dc1/host/cluster1"},
      {true, "ComputeResourceList", "*", "domain-c20 /dc1/host/cluster1, domain-s30 /dc1/host/host03.sim.local"},
      // Pools: a cluster's path gives its root pool; "..." searches below it.
      {true, "ResourcePool", "/dc1/host/cluster1", "resgroup-104 /dc1/host/cluster1/Resources"},
      {true, "ResourcePool", "/dc1/host/cluster1/...", "error: path '/dc1/host/cluster1/...' resolves to multiple resource pools"},
      {true, "ResourcePool", "rp-mgmt", "resgroup-23 /dc1/host/cluster1/Resources/rp-mgmt"},
      // Datastores anywhere; datastore clusters.
      {true, "Datastore", "/...", "error: path '/...' resolves to multiple datastores"},
      {true, "DatastoreList", "datastore*", "datastore-11 /dc1/datastore/datastore1, datastore-12 /dc1/datastore/datastore2"},
      {true, "DatastoreCluster", "pod1", "group-p13 /dc1/datastore/pod1"},
      // Networks by path, and by segment ID or logical-switch UUID.
      {true, "NetworkList", "pg-*", "dvportgroup-16 /dc1/network/pg-mgmt, dvportgroup-17 /dc1/network/pg-vmotion"},
      {true, "Network", "dvs1", "dvs-15 /dc1/network/dvs1"},
      {true, "Network", "seg-mgmt", "dvportgroup-16 "},
      {true, "Network", "ls-0f7d3c2a", "dvportgroup-16 "},
      {true, "Network", "nowhere", "error: network 'nowhere' not found"},
      {false, "Network", "pg-mgmt", "error: please specify a datacenter"},
      // Datacenters and folders.
      {false, "DatacenterList", "*", "datacenter-1 /dc1"},
      {false, "Datacenter", "/dc1", "datacenter-1 /dc1"},
      {false, "FolderList", "/", "group-d1 /"},
      {true, "FolderOrDefault", "", "group-f100 /dc1/vm"},
      {true, "FolderOrDefault", "/dc1/vm/infra", "group-v40 /dc1/vm/infra"},
      {false, "DefaultFolder", "", "error: please specify a datacenter"},
  };
  for (const Case& tc : cases) {
    Finder& f = tc.dc ? withDc : noDc;
    EXPECT_EQ(Run(f, tc.op, tc.path), tc.want) << tc.op << "(" << tc.path << ")" << (tc.dc ? "" : " without datacenter");
  }
}

TEST_F(FinderTest, DefaultsAndSharedSegment) {
  // A second datacenter in a folder: "*" finds datacenters at any depth.
  Control("entities", {{"entities",
                        {{{"type", "Folder"}, {"name", "groupA"}, {"parent", "/"}, {"childType", {"Folder", "Datacenter"}}},
                         {{"type", "Datacenter"}, {"name", "dc2"}, {"parent", "/groupA"}}}}});
  Finder f = NewFinder(api_);
  EXPECT_FALSE(f.Datacenter());  // no single default
  EXPECT_EQ(Run(f, "DefaultDatacenter", ""), "error: default datacenter resolves to multiple instances, please specify");
  auto dcs = f.DatacenterList(bg_, "*");
  ASSERT_TRUE(dcs) << dcs.error().Text();
  ASSERT_EQ(dcs->size(), 2u);
  EXPECT_EQ(Show(dcs->back()), Show(*f.Datacenter(bg_, "/groupA/dc2")));

  // The empty datacenter has no hosts.
  auto dc2 = f.Datacenter(bg_, "dc2");
  ASSERT_TRUE(dc2) << dc2.error().Text();
  f.SetDatacenter(*dc2);
  EXPECT_EQ(Run(f, "DefaultHostSystem", ""), "error: no default host found");
  auto nf = f.DefaultHostSystem(bg_);
  ASSERT_FALSE(nf);
  EXPECT_TRUE(nf.error().Is(kDefaultNotFound));
  EXPECT_EQ(Run(f, "DefaultFolder", ""), Run(f, "FolderOrDefault", ""));

  // A datastore found without a datacenter learns its datacenter's path.
  Finder bare = NewFinder(api_, true);
  auto ds = bare.Datastore(bg_, "/groupA/../dc1/datastore/datastore1");
  ASSERT_TRUE(ds) << ds.error().Text();
  EXPECT_EQ(ds->DatacenterPath, "/dc1");

  // Two port groups with one segment ID: not found, not a multiple match.
  Control("property", {{"obj", "DistributedVirtualPortgroup:dvportgroup-17"}, {"name", "config.segmentId"}, {"value", "seg-mgmt"}});
  f.SetDatacenter(*bare.Datacenter(bg_, "/dc1"));
  auto shared = f.Network(bg_, "seg-mgmt");
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().Text(), "network 'seg-mgmt' not found");
  EXPECT_TRUE(shared.error().Is(kNotFound));
  auto multi = f.VirtualMachine(bg_, "web*");
  ASSERT_FALSE(multi);
  ASSERT_TRUE(multi.error().Is(kMultipleFound));
  EXPECT_EQ(multi.error().Payload<Lookup>()->Kind, "vm");
  // The view made for the identifier search is gone afterwards.
  auto views = sim_->Control("requests", R"({"method":"DestroyView"})");
  ASSERT_TRUE(views) << views.error().Text();
  EXPECT_NE(views->find("DestroyView"), std::string::npos);
}

TEST_F(FinderTest, ServerErrorsPassThrough) {
  Finder f = NewFinder(api_);
  auto [ctx, cancel] = zelc::WithCancel(bg_);
  cancel();
  auto r = f.VirtualMachine(ctx, "web01");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(zelc::ErrCanceled)) << r.error().Text();
  EXPECT_FALSE(r.error().Is(kNotFound));
}

}  // namespace
}  // namespace kalto::find
