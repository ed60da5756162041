#include "server/upgrade/deployment/finder.h"

#include <gtest/gtest.h>

#include "tests/sim/login/sim_login.h"

namespace zelc::upgrade::deployment {
namespace {

datamodels::KorvaneInventory Inv(std::string rp, std::string cl = "", std::string host = "", std::string ds = "") {
  datamodels::KorvaneInventory i;
  i.ResourcePoolPath = std::move(rp);
  i.ClusterPath = std::move(cl);
  i.HostPath = std::move(host);
  i.DatastoreName = std::move(ds);
  return i;
}

class FinderTest : public testsim::LoggedInTest {
 protected:
  kalto::types::ManagedObjectReference Ref(const std::string& path) {
    kalto::types::ManagedObjectReference r;
    EXPECT_TRUE(r.FromString(Control("lookup", {{"path", path}}).get<std::string>())) << path;
    return r;
  }
  resourceDeploymentFinder rdf_;
};

TEST_F(FinderTest, PlacementPicksTheFirstPathInPoolClusterHostOrder) {
  kalto::find::Finder f(api_, false);
  Control("entities", {{"entities", {{{"type", "ClusterComputeResource"}, {"name", "cluster2"}, {"parent", "/dc1/host"}}}}});
  const std::string rp = "/dc1/host/cluster1/Resources/rp-mgmt", cl = "/dc1/host/cluster1";
  struct Case {
    const char* name;
    datamodels::KorvaneInventory inv;
    std::string pool;  // path of the pool found, or empty for a failure
    std::string host;
    std::string errType, errPath;
    bool multiple = false;
  } cases[] = {
      {"pool beats cluster", Inv(rp, "/dc1/host/nope"), rp, "", "", ""},
      {"wrong pool fails despite a right cluster", Inv("/dc1/host/cluster1/Resources/x", cl),
       "", "", "ResourcePool", "/dc1/host/cluster1/Resources/x"},
      {"cluster: its root pool, no host", Inv("", cl), "/dc1/host/cluster1/Resources", "", "", ""},
      {"two clusters on one path", Inv("", "/dc1/host/cluster*"), "", "", "Cluster", "/dc1/host/cluster*", true},
      {"cluster host", Inv("", "", "/dc1/host/cluster1/host01.sim.local"), "/dc1/host/cluster1/Resources",
       "/dc1/host/cluster1/host01.sim.local", "", ""},
      {"standalone host", Inv("", "", "/dc1/host/host03.sim.local/host03.sim.local"),
       "/dc1/host/host03.sim.local/Resources", "/dc1/host/host03.sim.local/host03.sim.local", "", ""},
      {"missing host", Inv("", "", "/dc1/host/cluster1/host09"), "", "", "Host", "/dc1/host/cluster1/host09"},
      {"no path at all", Inv("", "", "", "datastore1"), "", "", "Unsupported", "unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rdf_.FindByKRInventory(bg_, f, c.inv);
    if (!c.pool.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->Pool.Reference(), Ref(c.pool));
      if (c.host.empty()) {
        EXPECT_FALSE(r->Host);
      } else {
        ASSERT_TRUE(r->Host);
        EXPECT_EQ(r->Host->Reference(), Ref(c.host));
      }
      continue;
    }
    ASSERT_FALSE(r);
    const ResourceFinderError* fe = AsFinderError(r.error());
    ASSERT_NE(fe, nullptr) << r.error().Text();
    EXPECT_EQ(fe->Type(), c.errType);
    EXPECT_EQ(fe->Path(), c.errPath);
    EXPECT_EQ(fe->IsMultipleFound(), c.multiple);
    EXPECT_EQ(fe->IsNotFound(), !c.multiple);
    EXPECT_EQ(r.error().Is(c.multiple ? kMultipleResourcesFound : kResourceNotFound), true);
    EXPECT_EQ(r.error().Text(), "The requested " + c.errType + "[" + c.errPath + "] is not found.");
  }
}

TEST_F(FinderTest, OtherFailuresBecomeTheGeneralError) {
  kalto::find::Finder f(api_, false);
  // A server fault during the search is neither "not found" nor "found twice".
  Control("fault", {{"method", "RetrievePropertiesEx"}, {"fault", "SystemError"}});
  auto r = rdf_.FindByCluster(bg_, f, "/dc1/host/cluster1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kGeneralLookup));
  EXPECT_EQ(AsFinderError(r.error()), nullptr);
  EXPECT_EQ(r.error().Text(), "general error while looking for requested resource");
}

}  // namespace
}  // namespace zelc::upgrade::deployment
