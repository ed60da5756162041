#include "server/interop/discovery/lookup/inventory.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/interop/discovery/lookup/lookup_testing.h"
#include "server/localization/localization_testing.h"

namespace zelc::interop::discovery::lookup {
namespace {

using json = nlohmann::json;
namespace lt = localization::testing;

class InventoryLookupTest : public testutil::RootedTest {
 protected:
  static void SetUpTestSuite() { env_ = new testing::DiscoverySim(false); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(env_->StartError().empty()) << env_->StartError();
    RootedTest::SetUp();
    ASSERT_TRUE(env_->Sim().Control("reset"));
    conn_ = env_->Prepare(*this, root_.path().string());
  }
  void TearDown() override {
    testing::DiscoverySim::Finish();
    RootedTest::TearDown();
  }
  InventoryLookupPtr Lookup() {
    auto l = NewInventoryLookup(ctx_, conn_);
    EXPECT_TRUE(l) << l.error().Text();
    return l ? *l : nullptr;
  }

  static testing::DiscoverySim* env_;
  testing::ApplianceAddresses here_;
  lt::Localized loc_{lt::FourLocales()};
  Context ctx_;
  Connection conn_;
};
testing::DiscoverySim* InventoryLookupTest::env_ = nullptr;

std::string Hosts(const std::vector<datamodel::NodriPtr>& hs) {
  std::string s;
  for (const auto& h : hs) s += (s.empty() ? "" : ", ") + h->Identifier + "=" + h->Version;
  return s;
}

TEST_F(InventoryLookupTest, TheServerRecord) {
  auto k = Lookup()->GetKorvane(ctx_);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Identifier, "kr-uuid-1");
  EXPECT_EQ(k->Name, "127.0.0.1");
  EXPECT_EQ(k->Address, "127.0.0.1");
  EXPECT_EQ(k->Version, "8.0.3.") << "version and an empty patch level, joined as they are";
  ASSERT_TRUE(k->Product);
  EXPECT_EQ(k->Product->DisplayName, "Korvane Server");
  ASSERT_TRUE(k->InfraLoadBalancer && k->Network);
  EXPECT_EQ(k->InfraLoadBalancer->Product->DisplayName, "Tarvik Velmora Infrastructure Load Balancer");
  EXPECT_EQ(k->Network->Identifier, "com.tarvik.velmora.networking");

  conn_.Password = util::crypto::Sensitive(std::string("wrong"));
  EXPECT_FALSE(Lookup()->GetKorvane(ctx_)) << "no session: no record";
}

// Connected hosts only; versions by major version and update level; like-
// named clusters of two datacenters stay two records, each listed once.
TEST_F(InventoryLookupTest, HostsAndClusters) {
  auto [standalone, clusters, issues] = Lookup()->GetHostsAndClusters(ctx_);
  EXPECT_FALSE(issues.has_value());
  EXPECT_EQ(Hosts(standalone), "host-910=9.1.2, host-803=8.0 U3, host-900=9.0.1");
  ASSERT_EQ(clusters.size(), 2u) << "the cluster without a connected host is left out";
  EXPECT_EQ(clusters[0]->Identifier, "domain-c10");
  EXPECT_EQ(clusters[0]->Name, "cluster-a");
  EXPECT_EQ(Hosts(clusters[0]->Hosts), "host-801=8.0, host-802=8.0 U2");
  EXPECT_EQ(clusters[1]->Identifier, "domain-c20");
  EXPECT_EQ(clusters[1]->Name, "cluster-a");
  EXPECT_EQ(Hosts(clusters[1]->Hosts), "host-noopt=") << "an update level that cannot be read: no version";
  const auto& h = *clusters[0]->Hosts[0];
  EXPECT_EQ(h.Name, "h801.sim.local");
  EXPECT_EQ(h.Address, "h801.sim.local");
  EXPECT_EQ(h.ConnectionState, "connected");
  EXPECT_EQ(h.ConfigurationState, "configured");
  EXPECT_EQ(h.Product->DisplayName, "Nodri");
  EXPECT_EQ(clusters[0]->Product->InternalName, "com.tarvik.velmora.cluster");
}

TEST_F(InventoryLookupTest, AFailingReadGivesOneWarningAndNoHosts) {
  struct Case {
    const char* name;
    json fault;  // null: the session fails
  } cases[] = {
      {"no session", nullptr},
      {"the host view", {{"method", "CreateContainerView"}, {"fault", "RuntimeFault"}}},
      {"the cluster view", {{"method", "CreateContainerView"}, {"fault", "RuntimeFault"}, {"skip", 1}}},
      {"the cluster retrieval", {{"method", "RetrievePropertiesEx"}, {"fault", "RuntimeFault"}, {"skip", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(env_->Sim().Control("clear"));
    Connection conn = conn_;
    if (c.fault.is_null()) {
      conn.Password = util::crypto::Sensitive(std::string("wrong"));
    } else {
      ASSERT_TRUE(env_->Sim().Control("fault", c.fault.dump()));
    }
    auto l = NewInventoryLookup(ctx_, conn);
    ASSERT_TRUE(l);
    auto [standalone, clusters, issues] = (*l)->GetHostsAndClusters(ctx_);
    EXPECT_TRUE(standalone.empty());
    EXPECT_TRUE(clusters.empty());
    ASSERT_TRUE(issues && issues->Warnings);
    ASSERT_EQ(issues->Warnings->size(), 1u);
    EXPECT_EQ(issues->Warnings->front().Id, "com.tarvik.korvane.zelc.interop.discovery.inventory.warning");
    EXPECT_FALSE(issues->Errors.has_value() && !issues->Errors->empty());
  }
}

TEST(NodriVersion, UpdateLevelsAndPatchLevels) {
  // No client is needed at 9 and above: the update level is not read.
  ::kalto::mo::HostSystem h;
  auto with = [&](std::string v, std::string patch) {
    h.Summary.Config = ::kalto::types::HostConfigSummary{};
    h.Summary.Config->Product = ::kalto::types::AboutInfo{};
    h.Summary.Config->Product->Version = std::move(v);
    h.Summary.Config->Product->PatchLevel = std::move(patch);
    return getNODRIVersion(Context(), nullptr, h);
  };
  EXPECT_EQ(with("9.0.0", "1"), "9.0.1");
  EXPECT_EQ(with("9.1.0", ""), "9.1.");
  EXPECT_EQ(with("10.2.7.1", "3"), "10.2.3");
  // Below 9 without an option manager: the level cannot be read.
  EXPECT_EQ(with("8.0.2", ""), "");
  EXPECT_EQ(with("", ""), "") << "a host without a product version";
}

}  // namespace
}  // namespace zelc::interop::discovery::lookup
