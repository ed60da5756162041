/*
 * Tests the product catalogue by itself and the collector against a simulated server and a
 * PostgreSQL test database. The collector's fixture starts the simulator once for the suite and,
 * before each test, resets it, writes a catalogue file and fills the manual products table. The
 * tests then change the simulator through Control, collect, and compare the products as text.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/discovery/products/collector.h"
#include "server/discovery/products/whitelist.h"
#include "server/interop/discovery/lookup/lookup_testing.h"
#include "server/localization/localization_testing.h"
#include "tests/pg/testpg.h"

namespace zelc::discovery::products {
namespace {

using json = nlohmann::json;
using datamodels::Product;
namespace lt = localization::testing;
namespace dt = interop::discovery::testing;

constexpr std::string_view kFile = "/var/lib/tarvik-zelc/operator/current/productWhitelist.json";

// The catalogue instance outlives a test, since there is one for the process. It is reset before
// and after, so that each test loads the file it wrote itself.
class Catalogue : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    ResetForTest();
  }
  void TearDown() override {
    ResetForTest();
    RootedTest::TearDown();
  }
  Context ctx_;
};

TEST_F(Catalogue, ListsByPublicNameInByteOrder) {
  // B comes first because upper-case letters sort before lower-case ones in byte order. The
  // versions key counts in other letter cases too, and B, whose versions list is empty, is listed
  // but not manually discoverable.
  Put(std::string(kFile), R"({"products": {
    "b": {"internal_name": "i.b", "Versions": ["1"]},
    "B": {"internal_name": "i.B", "versions": []},
    "a": {"public_name": "other", "internal_name": "i.a", "VERSIONS": ["2", "3"], "bexim_product_id": 9}}})");
  auto wl = GetProductWhitelistInstance(ctx_);
  ASSERT_TRUE(wl) << wl.error().Text();
  std::vector<std::string> names;
  for (const auto& p : (*wl)->GetProducts()) names.push_back(p->PublicName);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
  names.clear();
  for (const auto& p : (*wl)->GetManuallyDiscoverableProducts()) names.push_back(p->PublicName);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE((*wl)->ByPublicName("a"));
  EXPECT_EQ((*wl)->ByPublicName("a")->BEXIMProductID, 9);
  EXPECT_FALSE((*wl)->ByPublicName("other")) << "known by its key";
  EXPECT_EQ((*wl)->ByInternalName("i.b")->PublicName, "b");
  EXPECT_EQ(*GetProductWhitelistInstance(ctx_), *wl) << "one instance for the process";
}

// A failed load is not kept: the file read once it is there again.
TEST_F(Catalogue, AFailedLoadIsTriedAgain) {
  Put(std::string(kFile), R"({"products": {}, "version": "1"})");
  EXPECT_FALSE(GetProductWhitelistInstance(ctx_)) << "a string beside products fails the file";
  Put(std::string(kFile), R"({"products": {"A": {"internal_name": "i.a"}}})");
  auto wl = GetProductWhitelistInstance(ctx_);
  ASSERT_TRUE(wl) << wl.error().Text();
  EXPECT_EQ((*wl)->GetProducts().size(), 1u);
}

// Writes one line for each product. An empty field still leaves its space, so a product without an
// identifier shows two spaces after its category.
std::string Text(const std::vector<Product>& ps) {
  std::string s;
  for (const auto& p : ps) {
    s += p.Category + " " + p.Identifier + " '" + p.Name + "' " + p.InternalName + " " + p.Version + " " +
         (p.Auto ? "auto" : "manual") + " [";
    for (size_t i = 0; i < p.Deployments.size(); ++i) s += (i ? "," : "") + p.Deployments[i];
    s += "]\n";
  }
  return s;
}

class ProductCollector : public testutil::RootedTest {
 protected:
  static void SetUpTestSuite() { env_ = new dt::DiscoverySim(false); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(env_->StartError().empty()) << env_->StartError();
    RootedTest::SetUp();
    ResetForTest();
    ASSERT_TRUE(env_->Sim().Control("reset"));
    conn_ = env_->Prepare(*this, root_.path().string());
    // The catalogue must be in place before the first NewCollector, which loads it. Products are
    // looked up by internal name, and the keys here are the names expected in the results.
    Put(std::string(kFile), std::string(R"({"products": {
      "Korvane Server": {"internal_name": "com.tarvik.Korvane"},
      "Nodri": {"internal_name": "com.tarvik.Nodri"},
      "Korvane Supervisor": {"internal_name": "com.tarvik.korvane.supervisor"},
      "Tarvik CADRIX": {"internal_name": "com.tarvik.cadrix.management.cadrixt"},
      "Quorm Manager": {"internal_name": "com.tarvik.QuormManager"}}})"));
    // The deployments column is text holding a PostgreSQL array literal; this row comes back as
    // the single deployment h.example.
    ASSERT_TRUE(db_.Exec(
        "CREATE SCHEMA zelc; CREATE TABLE zelc.manual_discovery_products (id text PRIMARY KEY, name text, "
        "version text, internal_name text, deployments text);"
        "INSERT INTO zelc.manual_discovery_products VALUES ('m1', 'Hand Added', '2.0', 'com.tarvik.hand', '{h.example}')"));
    auto pool = database::Pool::Open(db_.Conninfo());
    ASSERT_TRUE(pool);
    sources_.manualProducts = std::make_shared<dataproviders::ManualDiscoverProductProvider>(*pool);
    sources_.supervisorConnection = conn_;
    auto c = util::kaltoclient::Get(ctx_, conn_);
    ASSERT_TRUE(c) << c.error().Text();
    client_ = *c;
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so client_ may still be null.
    if (client_) util::kaltoclient::Release(ctx_, client_);
    dt::DiscoverySim::Finish();
    ResetForTest();
    RootedTest::TearDown();
  }
  json Control(std::string_view name, const json& args) {
    auto r = env_->Sim().Control(name, args.dump());
    // EXPECT records the failure but lets the test run on, so a failed command returns a null json
    // value and nothing is parsed.
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? json::parse(*r) : json();
  }
  Result<std::vector<Product>> Collect(std::optional<ProductFilter> f, stats::Interop* st) {
    auto c = NewCollector(ctx_, sources_);
    if (!c) return Fail(c.error());
    return (*c)->Collect(ctx_, client_->API(), f, st);
  }

  static dt::DiscoverySim* env_;
  dt::ApplianceAddresses here_;
  lt::Localized loc_{lt::FourLocales()};
  // Members are destroyed in reverse order, so sources_, with the provider built on this database,
  // goes before it.
  testpg::Database db_;
  Context ctx_;
  util::kaltoclient::Connection conn_;
  CollectorSources sources_;
  util::kaltoclient::ClientPtr client_;
};
dt::DiscoverySim* ProductCollector::env_ = nullptr;

TEST_F(ProductCollector, EverySourceInItsPlace) {
  // The first CADRIX URL is local and is passed over for the remote one, the Quorm Manager has no
  // URL and gets the appliance's address, and the unknown key has no catalogue entry and is
  // dropped.
  Control("extensions",
          {{"extensions",
            {{{"key", "com.tarvik.cadrix.management.cadrixt"}, {"version", "4.1"},
              {"server", {{{"url", "https://127.0.0.1/local"}}, {{"url", "https://cadrix.remote.test/api"}}}}},
             {{"key", "com.tarvik.QuormManager"}, {"version", "9.1"}},
             {{"key", "com.tarvik.unknown"}, {"version", "1"}}}}});
  auto quorm = [](const std::string& id, const std::string& version, const std::string& node) {
    return json{{"serviceId", id}, {"product", "com.tarvik.quorm"}, {"type", "com.tarvik.QuormManager"},
                {"version", version}, {"nodeId", node}, {"endpoints", {{{"url", "https://quorm.example:8443/q"}}}}};
  };
  // Of these, q2 and q3 reach the list, both of them although they are alike. The first
  // registration has another type, q1 repeats the extension's name and version 9.1, and q4 is on
  // another node.
  Control("lookup_registrations",
          {{"registrations",
            {{{"serviceId", "kr-uuid-1"}, {"product", "com.tarvik.pqy"}, {"type", "duduvodivirov"}, {"nodeId", "node-1"}},
             quorm("q1", "9.1", "node-1"), quorm("q2", "9.2", "node-1"), quorm("q3", "9.2", "node-1"),
             quorm("q4", "9.3", "node-other")}}});
  // The values in v follow the order of properties: sv1-key becomes the identifier and 8.0.1 the
  // version. The name sv-1 does not appear in the result, which shows the product's name instead.
  Control("resource_models",
          {{"models",
            {{"com.tarvik.pakra.SupervisorModel",
              {{"status", 200},
               {"body", {{"properties", {"@modelKey", "name", "current_version"}},
                         {"items", {{{"v", {"sv1-key", "sv-1", "8.0.1"}}}}}}}}}}}});
  stats::Interop st;
  auto got = Collect(std::nullopt, &st);
  ASSERT_TRUE(got) << got.error().Text();
  // The product with an empty version holds hoff and hnoopt, whose releases could not be read. The
  // supervisor's line begins with a space because it has no category.
  EXPECT_EQ(Text(*got),
            "KR  'Korvane Server' com.tarvik.Korvane 9.0.0 auto [127.0.0.1]\n"
            "Manual m1 'Hand Added' com.tarvik.hand 2.0 manual [h.example]\n"
            "ExtensionManager com.tarvik.cadrix.management.cadrixt_4.1 'Tarvik CADRIX' com.tarvik.cadrix.management.cadrixt 4.1 auto [cadrix.remote.test]\n"
            "ExtensionManager com.tarvik.QuormManager_9.1 'Quorm Manager' com.tarvik.QuormManager 9.1 auto [127.0.0.1]\n"
            "LookupService com.tarvik.QuormManager_9.2 'Quorm Manager' com.tarvik.QuormManager 9.2 auto [quorm.example]\n"
            "LookupService com.tarvik.QuormManager_9.2 'Quorm Manager' com.tarvik.QuormManager 9.2 auto [quorm.example]\n"
            "NODR  'Nodri' com.tarvik.Nodri 8.0 auto [h801.sim.local]\n"
            "NODR  'Nodri' com.tarvik.Nodri 8.0 U2 auto [h802.sim.local]\n"
            "NODR  'Nodri' com.tarvik.Nodri  auto [hoff.sim.local,hnoopt.sim.local]\n"
            "NODR  'Nodri' com.tarvik.Nodri 9.1. auto [hnr.sim.local]\n"
            "NODR  'Nodri' com.tarvik.Nodri 9.1.2 auto [h910.sim.local]\n"
            "NODR  'Nodri' com.tarvik.Nodri 8.0 U3 auto [h803.sim.local]\n"
            "NODR  'Nodri' com.tarvik.Nodri 9.0.1 auto [h900.sim.local]\n"
            " sv1-key 'Korvane Supervisor' com.tarvik.korvane.supervisor 8.0.1 auto []\n");
  EXPECT_EQ(st.ManualProducts, "Hand Added:2.0");
  EXPECT_EQ(st.Extensions, "Tarvik CADRIX:4.1,Quorm Manager:9.1");
  // Version 9.1 appears here though the list has no such registration, because the statistics are
  // written before duplicates are dropped.
  EXPECT_EQ(st.RegisteredProducts, "Quorm Manager:9.1,Quorm Manager:9.2,Quorm Manager:9.2");
  EXPECT_EQ(st.InventoryProducts.substr(0, 20), "Nodri:8.0,Nodri:8.0 ");
}

// Three hosts on one release and one on another: two products.
TEST_F(ProductCollector, HostsOfOneReleaseAreOneProduct) {
  ProductFilter only;
  only.Korvane = only.Products = only.Supervisor = false;
  // Takes out the simulator's own hosts, so that the four added below are the whole inventory.
  for (auto id : {"host-801", "host-802", "host-off", "host-nr", "host-910", "host-noopt", "host-803", "host-900"}) {
    Control("remove", {{"obj", std::string("HostSystem:") + id}});
  }
  json hosts = json::array();
  for (int i = 1; i <= 3; ++i) {
    // Patch level 1 turns 9.0.0 into 9.0.1 for all three hosts, which must end up in one product
    // with three deployments.
    hosts.push_back({{"type", "HostSystem"}, {"name", "a" + std::to_string(i)}, {"parent", "/dc1/host/cluster-a"},
                     {"id", "host-a" + std::to_string(i)}, {"version", "9.0.0"}, {"patchLevel", "1"}});
  }
  // This cluster has the same name as the other but lies under dc2. Update level 3 turns 8.0.2
  // into 8.0 U3.
  hosts.push_back({{"type", "HostSystem"}, {"name", "b1"}, {"parent", "/dc2/host/cluster-a"}, {"id", "host-b1"},
                   {"version", "8.0.2"}, {"options", {{"Misc.DeriZuderUpdateLevel", 3}}}});
  Control("entities", {{"entities", hosts}});
  stats::Interop st;
  auto got = Collect(only, &st);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Text(*got),
            "NODR  'Nodri' com.tarvik.Nodri 9.0.1 auto [a1,a2,a3]\n"
            "NODR  'Nodri' com.tarvik.Nodri 8.0 U3 auto [b1]\n");
  EXPECT_EQ(st.InventoryProducts, "Nodri:9.0.1,Nodri:8.0 U3");
  EXPECT_EQ(st.ManualProducts, "") << "a source not asked for";
}

TEST_F(ProductCollector, AFailingSourceFailsTheCall) {
  ProductFilter only;
  only.Korvane = only.NODR = only.Supervisor = false;
  // With the table gone the manual query fails, and no other source is asked for before it. The
  // null statistics pointer is exercised as well.
  ASSERT_TRUE(db_.Exec("DROP TABLE zelc.manual_discovery_products"));
  auto got = Collect(only, nullptr);
  ASSERT_FALSE(got);
  ProductFilter hosts;
  hosts.Korvane = hosts.Products = hosts.Supervisor = false;
  // This filter leaves Products out, so the dropped table plays no part and the failure has to
  // come from reading the hosts.
  Control("fault", {{"method", "CreateContainerView"}, {"fault", "RuntimeFault"}});
  EXPECT_FALSE(Collect(hosts, nullptr));
}

}  // namespace
}  // namespace zelc::discovery::products
