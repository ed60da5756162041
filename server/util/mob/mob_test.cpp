#include "server/util/mob/mob.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "server/localization/localization_testing.h"
#include "server/logger/logger.h"
#include "server/pkg/logger/output.h"
#include "tests/sim/login/sim_login.h"

namespace zelc::util::mob {
namespace {

using json = nlohmann::json;
using upgrade::datamodels::KorvaneInventory;
using upgrade::datamodels::Location;

class Lines : public pkg::logger::Output {
 public:
  void Write(const pkg::logger::Entry& e) override { msgs.emplace_back(e.message); }
  std::vector<std::string> msgs;
};

class MobTest : public testsim::LoggedInTest {
 protected:
  void SetUp() override {
    LoggedInTest::SetUp();
    lines_ = std::make_shared<Lines>();
    lines_->level = pkg::logger::Level::Trace;
    ctx_ = logger::WithLogger(bg_, pkg::logger::Logger(lines_));
  }
  static Location Kr(std::string pool, std::string cluster, std::string host) {
    Location l;
    l.KRDeployment = KorvaneInventory{};
    l.KRDeployment->ResourcePoolPath = std::move(pool);
    l.KRDeployment->ClusterPath = std::move(cluster);
    l.KRDeployment->HostPath = std::move(host);
    return l;
  }
  // The text arguments of a message, in order.
  static std::string Args(const ::quarn::standard::LocalizableMessage& m) {
    std::vector<std::string> out;
    for (const auto& [k, p] : m.Params.value_or(std::map<std::string, ::quarn::standard::LocalizationParam>{})) {
      out.push_back(p.S.value_or("?"));
    }
    return fmt::format("{}", fmt::join(out, ","));
  }
  // "id(msg args|res args)" of each error notification.
  static std::vector<std::string> Errors(const Wrapper& w) {
    std::vector<std::string> out;
    for (const auto& n : w.Errors.value_or(std::vector<notifications::Notification>{})) {
      out.push_back(n.Message.Id + "(" + Args(n.Message) + "|" + (n.Resolution ? Args(*n.Resolution) : "") + ")");
    }
    return out;
  }
  static std::vector<std::string> Refs(const std::vector<k::object::HostSystem>& hs) {
    std::vector<std::string> out;
    for (const auto& h : hs) out.push_back(h.Reference().Value);
    return out;
  }

  // The service's own English texts, so that messages keep their arguments.
  static localization::testing::Bundles Shipped() {
    const char* src = std::getenv("ZELC_SOURCE_DIR");
    std::ifstream in(std::string(src != nullptr ? src : ".") + "/server/localization/locale/en/zelc.kelmsg");
    return {{"en", std::string(std::istreambuf_iterator<char>(in), {})}};
  }
  localization::testing::Localized loc_{Shipped()};
  std::shared_ptr<Lines> lines_;
  Context ctx_ = Context::Background();
};

TEST_F(MobTest, PlacementCases) {
  const std::string rp = std::string(kResourcePoolNotFound.MsgID);
  const std::string host = std::string(kHostUnreadable.MsgID);
  struct Case {
    const char* what;
    Location loc;
    std::vector<std::string> errors;
    std::vector<std::string> hosts;
    bool pool;
  } cases[] = {
      {"pool path", Kr("/dc1/host/cluster1/Resources/rp-mgmt", "", ""), {}, {"host-21", "host-22"}, true},
      {"pool path wins over a bad cluster path", Kr("/dc1/host/cluster1/Resources", "/dc1/host/nope", ""), {},
       {"host-21", "host-22"}, true},
      {"bad pool path", Kr("/dc1/host/nope/Resources", "", ""), {rp + "(/dc1/host/nope/Resources|)"}, {}, false},
      {"cluster path", Kr("", "/dc1/host/cluster1", ""), {}, {"host-21", "host-22"}, true},
      {"bad cluster path", Kr("", "/dc1/host/nope", ""),
       {std::string(kClusterNotFound.MsgID) + "(/dc1/host/nope|)"}, {}, false},
      {"host path", Kr("", "", "/dc1/host/host03.sim.local/host03.sim.local"), {}, {"host-31"}, true},
      {"bad host path", Kr("", "", "/dc1/host/nope/h"), {host + "(/dc1/host/nope/h|/dc1/host/nope/h)"}, {}, false},
      {"no path", Kr("", "", ""), {}, {}, false},
      {"hypervisor placement with three hosts", Location{}, {std::string(kStandaloneHostNotFound.MsgID) + "(|)"}, {},
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto f = k::find::NewFinder(api_);
    auto r = GetHostsAndResourcePoolFromInventory(ctx_, f, api_, tc.loc);
    EXPECT_EQ(Errors(r.Notifications), tc.errors);
    EXPECT_EQ(Refs(r.Hosts), tc.hosts);
    EXPECT_EQ(r.Pool.has_value(), tc.pool);
    auto [pool, w] = GetResourcePoolFromInventory(ctx_, f, api_, tc.loc);
    EXPECT_EQ(Errors(w), tc.errors);
    EXPECT_EQ(pool.has_value(), tc.pool);
  }
  // The lookup's line, then the placement case's.
  auto it = std::find_if(lines_->msgs.begin(), lines_->msgs.end(), [](const std::string& m) {
    return m.starts_with("Failed to get resource pool in the given path /dc1/host/nope/Resources; err: ");
  });
  ASSERT_NE(it, lines_->msgs.end());
  ASSERT_NE(it + 1, lines_->msgs.end());
  EXPECT_TRUE(it[1].starts_with("Failed to get resource pool object from /dc1/host/nope/Resources; err: ")) << it[1];
}

TEST_F(MobTest, HostsOfTheOwner) {
  auto f = k::find::NewFinder(api_);
  // A cluster whose host list names a host that is gone.
  Control("property", {{"obj", "ClusterComputeResource:domain-c20"},
                       {"name", "host"},
                       {"value", {{"_type", "ArrayOfManagedObjectReference"}, {"_items", {{{"_ref", "HostSystem:host-999"}}}}}}});
  auto r = GetHostsAndResourcePoolFromInventory(ctx_, f, api_, Kr("/dc1/host/cluster1/Resources/rp-mgmt", "", ""));
  EXPECT_EQ(Errors(r.Notifications),
            (std::vector<std::string>{std::string(kPoolHostsUnreadable.MsgID) + "(/dc1/host/cluster1/Resources/rp-mgmt|)"}));
  EXPECT_FALSE(r.Pool);
  r = GetHostsAndResourcePoolFromInventory(ctx_, f, api_, Kr("", "/dc1/host/cluster1", ""));
  EXPECT_EQ(Errors(r.Notifications),
            (std::vector<std::string>{std::string(kClusterHostsUnreadable.MsgID) + "(/dc1/host/cluster1|)"}));
  // Without hosts: an empty list, the pool and no notification.
  Control("property", {{"obj", "ClusterComputeResource:domain-c20"},
                       {"name", "host"},
                       {"value", {{"_type", "ArrayOfManagedObjectReference"}, {"_items", json::array()}}}});
  r = GetHostsAndResourcePoolFromInventory(ctx_, f, api_, Kr("", "/dc1/host/cluster1", ""));
  EXPECT_TRUE(Errors(r.Notifications).empty());
  EXPECT_TRUE(r.Hosts.empty());
  EXPECT_TRUE(r.Pool);

  auto po = GetResourcePoolAndPoolOwner(ctx_, f, "/dc1/host/host03.sim.local/Resources");
  ASSERT_TRUE(po.Pool);
  ASSERT_NE(po.Owner, nullptr);
  EXPECT_EQ(po.Owner->Reference().String(), "ComputeResource:domain-s30");
  po = GetResourcePoolAndPoolOwner(ctx_, f, "/dc1/host/x");
  EXPECT_EQ(Errors(po.Notifications), (std::vector<std::string>{std::string(kResourcePoolNotFound.MsgID) + "(/dc1/host/x|)"}));
}

TEST_F(MobTest, HypervisorHostPlacement) {
  // A datacenter with a single standalone host, as a hypervisor host shows itself.
  Control("entities", {{"entities",
                        {{{"type", "Datacenter"}, {"name", "ha-datacenter"}, {"parent", "/"}, {"id", "datacenter-80"}},
                         {{"type", "ComputeResource"}, {"name", "esx"}, {"parent", "/ha-datacenter/host"}, {"id", "domain-s81"}},
                         {{"type", "HostSystem"}, {"name", "esx"}, {"parent", "/ha-datacenter/host/esx"}, {"id", "host-82"}}}}});
  auto f = k::find::NewFinder(api_, false);
  k::object::Datacenter dc(api_, {"Datacenter", "datacenter-80", ""});
  dc.SetInventoryPath("/ha-datacenter");
  f.SetDatacenter(dc);
  Location loc;
  loc.Connection = upgrade::datamodels::Connection{};
  loc.Connection->Hostname = "esx.example";
  auto h = GetStandaloneHostAndInventoryPath(ctx_, f, api_);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->second, "/ha-datacenter/host/esx/esx");
  auto r = GetHostsAndResourcePoolFromInventory(ctx_, f, api_, loc);
  EXPECT_TRUE(Errors(r.Notifications).empty());
  EXPECT_EQ(Refs(r.Hosts), (std::vector<std::string>{"host-82"}));
  ASSERT_TRUE(r.Pool);

  Control("property", {{"obj", "ComputeResource:domain-s81"}, {"name", "resourcePool"}, {"value", nullptr}});
  auto [pool, w] = GetResourcePoolFromInventory(ctx_, f, api_, loc);
  EXPECT_FALSE(pool);
  EXPECT_EQ(Errors(w), (std::vector<std::string>{std::string(kStandaloneHostNoDefaultPool.MsgID) + "(esx.example|)"}));
}

TEST_F(MobTest, LookupsAndRetrievals) {
  auto f = k::find::NewFinder(api_);
  auto folder = GetVMFolder(ctx_, f, "");
  ASSERT_TRUE(folder) << folder.error().Text();
  EXPECT_EQ(folder->InventoryPath(), "/dc1/vm");
  auto ds = GetDatastore(ctx_, f, "nope");
  ASSERT_FALSE(ds);
  EXPECT_TRUE(ds.error().Is(k::find::kNotFound));
  EXPECT_EQ(lines_->msgs.back(), "Failed to find datastore in the given path (nope); err: " + ds.error().Text());
  auto net = GetNetwork(ctx_, f, "pg-*");
  ASSERT_FALSE(net);
  EXPECT_TRUE(net.error().Is(k::find::kMultipleFound)) << net.error().Text();

  auto hosts = GetHostMoObjects(ctx_, api_, {k::object::HostSystem(api_, {"HostSystem", "host-21", ""})}, {"name"});
  ASSERT_TRUE(hosts) << hosts.error().Text();
  EXPECT_EQ(hosts->at(0).Name, "host01.sim.local");
  auto empty = GetHostMoObjects(ctx_, api_, {}, {"name"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "object references is empty");
  EXPECT_EQ(lines_->msgs.back(), "Failed to retrieve host properties [name] from hosts; err: object references is empty");
  auto dsr = GetDatastoreMO(ctx_, api_, {"Datastore", "datastore-12", ""}, {"summary"});
  ASSERT_TRUE(dsr) << dsr.error().Text();
  EXPECT_EQ(dsr->Summary.Capacity, 1099511627776);
  auto cl = GetClusterMO(ctx_, api_, {"ClusterComputeResource", "domain-c20", ""}, {"name"});
  ASSERT_TRUE(cl);
  EXPECT_EQ(cl->Name, "cluster1");
  auto rp = GetResourcePoolMO(ctx_, api_, {"ResourcePool", "resgroup-23", ""}, {});  // every property
  ASSERT_TRUE(rp) << rp.error().Text();
  EXPECT_EQ(rp->Name, "rp-mgmt");
  EXPECT_EQ(rp->Owner.Value, "domain-c20");
}

}  // namespace
}  // namespace zelc::util::mob
