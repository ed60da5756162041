#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <thread>

#include "server/component/ha/cluster.h"
#include "server/component/ha/preemptible.h"
#include "server/upgrade/highavailability/database/database.h"
#include "server/upgrade/zor/client/client.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "tests/sim/sim_server.h"

namespace zelc::component::ha {
namespace {

using nlohmann::json;
namespace zc = upgrade::zor::client;
namespace hadb = upgrade::highavailability::database;

// The simulator's default inventory: "cluster1" (domain-c20) with two
// hosts, a standalone host beside it.
class ClusterInventory : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testsim::SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = std::move(*s);
    util::kaltoclient::ConfigurePool(util::kaltoclient::PoolSettings{});
    util::kaltoclient::Connection conn;
    conn.Name = "target";
    conn.Auth = "password";
    conn.Host = sim_->Info().host;
    conn.Port = sim_->Info().httpsPort;
    conn.Username = "administrator@tarvik.local";
    conn.Password = util::crypto::Sensitive(std::string("Sim-Admin-1!"));
    conn.Certificate = sim_->Info().certPem;
    zc::SetConnectionCreator([conn](const Context&, const std::optional<datamodels::Connection>&) {
      return zc::Created{conn, std::nullopt};
    });
    ResetCachesForTest();
    hadb::SetCachedClusterID("");
    Set("ClusterComputeResource:domain-c20", "configurationEx.dasConfig.enabled", true);
    Das("host-21", "slave");
    Das("host-22", "master");
  }
  void TearDown() override {
    zc::SetConnectionCreator(zc::DefaultConnectionCreator);
    util::kaltoclient::ReleaseAll(Context());
    ResetCachesForTest();
  }
  void Set(const std::string& obj, const std::string& name, const json& value) {
    auto r = sim_->Control("property", json{{"obj", obj}, {"name", name}, {"value", value}}.dump());
    ASSERT_TRUE(r) << r.error().Text();
  }
  void Das(const std::string& host, const std::string& state) {
    Set("HostSystem:" + host, "runtime.dasHostState", {{"_type", "ClusterDasFdmHostState"}, {"state", state}});
  }
  static datamodels::Location At(std::string pool, std::string cluster) {
    datamodels::Location l;
    l.KRDeployment = datamodels::KorvaneInventory{};
    l.KRDeployment->ResourcePoolPath = std::move(pool);
    l.KRDeployment->ClusterPath = std::move(cluster);
    return l;
  }

  std::unique_ptr<testsim::SimServer> sim_;
  std::shared_ptr<HAInventory> inv_ = NewHAInventory();
  Context ctx_;
};

TEST_F(ClusterInventory, HostsAndPrimaryOfTheLocationsCluster) {
  auto hosts = inv_->GetHostList(ctx_, At("", "/dc1/host/cluster1"));
  ASSERT_TRUE(hosts) << hosts.error().Text();
  ASSERT_EQ(hosts->size(), 2u);
  EXPECT_EQ((*hosts)[0].Name, "host01.sim.local");
  EXPECT_EQ((*hosts)[0].ConnectionState, "connected");
  EXPECT_EQ((*hosts)[0].DasHostState, "slave");
  EXPECT_EQ(hadb::CachedClusterID(), "domain-c20");

  auto primary = inv_->ScanForHAPrimary(ctx_, At("", "/dc1/host/cluster1"), *hosts);
  ASSERT_TRUE(primary && *primary) << (primary ? "none" : primary.error().Text());
  EXPECT_EQ((*primary)->Name, "host02.sim.local");

  // A pool path wins over the cluster path and leads to its cluster.
  auto byPool = inv_->GetClusterComputeObject(ctx_, At("/dc1/host/cluster1/Resources/rp-mgmt", "/dc1/host/nowhere"));
  ASSERT_TRUE(byPool) << byPool.error().Text();
  EXPECT_EQ(byPool->Reference().Value, "domain-c20");

  struct Case {
    const char* name;
    datamodels::Location loc;
    const char* error;
  } failing[] = {
      {"pool of a standalone host", At("/dc1/host/host03.sim.local/Resources", ""),
       "Resourcepool is not part of any cluster"},
      {"no path", At("", ""), "ClusterPath or Resourcepool path is not present in the input spec"},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.name);
    auto r = inv_->GetClusterComputeObject(ctx_, c.loc);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
  }

  // HA switched off on the cluster, or the flag left out: no primary, no error.
  for (const json& das : {json{{"_type", "ClusterDasConfigInfo"}, {"enabled", false}},
                          json{{"_type", "ClusterDasConfigInfo"}}}) {
    Set("ClusterComputeResource:domain-c20", "configurationEx.dasConfig", das);
    auto off = inv_->ScanForHAPrimary(ctx_, At("", "/dc1/host/cluster1"), *hosts);
    ASSERT_TRUE(off) << off.error().Text();
    EXPECT_FALSE(*off);
  }

  // A hypervisor placement has no hosts and no HA.
  datamodels::Location nodr;
  nodr.NODRDeployment = datamodels::NodrInventory{};
  auto none = inv_->GetHostList(ctx_, nodr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto noHa = inv_->ScanForHAPrimary(ctx_, nodr, {});
  ASSERT_TRUE(noHa);
  EXPECT_FALSE(*noHa);
}

// Reads that fail fall back to the last list that held a host; with
// nothing cached the error comes back.
TEST_F(ClusterInventory, FailedReadsGiveTheCachedHostsOrTheError) {
  const auto gone = At("", "/dc1/host/gone");
  auto first = inv_->GetHostList(ctx_, gone);
  ASSERT_FALSE(first);

  ASSERT_TRUE(sim_->Control("entities", json{{"entities",
                                              {{{"type", "ClusterComputeResource"}, {"name", "empty"},
                                                {"parent", "/dc1/host"}, {"id", "domain-c90"}}}}}
                                            .dump()));
  EXPECT_FALSE(inv_->GetHostList(ctx_, At("", "/dc1/host/empty")));

  ASSERT_TRUE(inv_->GetHostList(ctx_, At("", "/dc1/host/cluster1")));
  for (const char* path : {"/dc1/host/gone", "/dc1/host/empty"}) {
    SCOPED_TRACE(path);
    auto cached = inv_->GetHostList(ctx_, At("", path));
    ASSERT_TRUE(cached) << cached.error().Text();
    EXPECT_EQ(cached->size(), 2u);
  }
  ASSERT_TRUE(sim_->Control("fault", R"({"method":"RetrievePropertiesEx","fault":"SystemError","count":0})"));
  ASSERT_TRUE(sim_->Control("fault", R"({"method":"RetrieveProperties","fault":"SystemError","count":0})"));
  auto cached = inv_->GetHostList(ctx_, At("", "/dc1/host/cluster1"));
  ASSERT_TRUE(cached) << cached.error().Text();
  EXPECT_EQ(cached->size(), 2u);
}

// The process's reconfiguration object exists without a set-up and is made
// once, whichever task asks first.
TEST_F(ClusterInventory, OneDefaultReconfigurationObject) {
  SetClusterReconfigureObject(nullptr);
  std::vector<std::shared_ptr<ClusterReconfigureIf>> seen(4);
  std::vector<std::thread> ts;
  for (auto& s : seen) ts.emplace_back([&s] { s = GetClusterReconfigureObject(); });
  for (auto& t : ts) t.join();
  ASSERT_TRUE(seen[0]);
  EXPECT_EQ(std::set<ClusterReconfigureIf*>({seen[0].get(), seen[1].get(), seen[2].get(), seen[3].get()}).size(), 1u);
  SetClusterReconfigureObject(nullptr);
}

}  // namespace
}  // namespace zelc::component::ha
