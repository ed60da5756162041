/*
 * Runs the supervisor lookup against a simulated server and checks the records, links and warnings
 * it returns. The simulator is shared by the suite, while the connection, the environment in sddc_
 * and the canned answers are rebuilt for each test. A test first sets an answer per model, then
 * opens a lookup and calls it, and may finally read back what the simulator recorded. Links are
 * compared as shared pointers, so an equal copy of a record does not pass.
 */
#include "server/interop/discovery/lookup/pakra.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/interop/discovery/lookup/lookup_testing.h"
#include "server/localization/localization_testing.h"

namespace zelc::interop::discovery::lookup {
namespace {

using json = nlohmann::json;
namespace lt = localization::testing;
using namespace datamodel;

// A null wrapper and one without warnings both give an empty list. Comparing the result with a
// one-element vector therefore checks the warning's id and also that it is the only one.
std::vector<std::string> WarningIDs(const Wrapper* w) {
  std::vector<std::string> out;
  if (w && w->Warnings) {
    for (const auto& n : *w->Warnings) out.push_back(n.Id);
  }
  return out;
}

class PAKRALookupTest : public testutil::RootedTest {
 protected:
  static void SetUpTestSuite() { env_ = new testing::DiscoverySim(false); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test talks to a simulator that
    // did not start.
    ASSERT_TRUE(env_->StartError().empty()) << env_->StartError();
    RootedTest::SetUp();
    // The simulator outlives the single test. Tests that expect exactly one request or one session
    // rely on this reset.
    ASSERT_TRUE(Sim().Control("reset"));
    conn_ = env_->Prepare(*this, root_.path().string());
    // The environment the lookups link to.
    sddc_.Korvane_ = std::make_shared<Korvane>();
    sddc_.Korvane_->Identifier = "kr";
    sddc_.Korvane_->InfraLoadBalancer = std::make_shared<ZEQ>();
    sddc_.Korvane_->InfraLoadBalancer->Identifier = "com.tarvik.velmora.zeq";
    sddc_.Korvane_->Network = std::make_shared<DVS>();
    sddc_.Korvane_->Network->Product = ProductInfo{"com.tarvik.velmora.networking", "", "INFRASTRUCTURE"};
    // These identifiers are bare, while answers may carry a suffix, as in "domain-c10:kr-uuid";
    // the lookup has to match on the part before the colon.
    for (auto id : {"domain-c10", "domain-c20"}) {
      auto c = std::make_shared<Cluster>();
      c->Identifier = id;
      sddc_.Korvane_->Clusters.push_back(c);
    }
    // Both lists hold the same pointers, so the identity checks hold whichever of the two a lookup
    // searches.
    sddc_.Clusters = sddc_.Korvane_->Clusters;
    sddc_.Cadrix = std::make_shared<CADRIX>();
    sddc_.Cadrix->Product = ProductInfo{"com.tarvik.cadrix.management.cadrixt", "", "INFRASTRUCTURE"};
  }
  void TearDown() override {
    testing::DiscoverySim::Finish();
    RootedTest::TearDown();
  }
  testsim::SimServer& Sim() { return env_->Sim(); }
  // A failed control call is recorded as a test failure and yields a null JSON value, so the
  // caller continues.
  json Control(std::string_view name, const json& args = json::object()) {
    auto r = Sim().Control(name, args.dump());
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? json::parse(*r) : json();
  }
  void Answer(std::string_view model, const json& body, int status = 200) {
    // Answers accumulate by model and the whole map is sent each time. Setting a second model
    // keeps the first, and setting the same model again replaces its answer.
    answers_[std::string(model)] = {{"status", status}, {"body", body}};
    Control("resource_models", {{"models", answers_}});
  }
  PAKRALookupPtr Lookup() {
    auto l = NewPAKRALookup(ctx_, conn_);
    EXPECT_TRUE(l) << l.error().Text();
    return l ? *l : nullptr;
  }

  // Static because the suite hooks create and delete it; the other members are new for each test,
  // so answers_ starts empty.
  static testing::DiscoverySim* env_;
  testing::ApplianceAddresses here_;
  lt::Localized loc_{lt::FourLocales()};
  Context ctx_;
  Connection conn_;
  SDDC sddc_;
  json answers_ = json::object();
};
testing::DiscoverySim* PAKRALookupTest::env_ = nullptr;

// Values are matched by the answer's property names, not the query's order;
// what cannot be linked or has another type is skipped.
TEST_F(PAKRALookupTest, SupervisorsLinkedToTheEnvironment) {
  // The first item mixes a known and an unknown cluster, the second has one value more than there
  // are property names, and the third has values of the wrong type.
  Answer(kSupervisorModel,
         {{"properties", {"name", "@modelKey", "clusters", "network_provider", "current_version", "config_status"}},
          {"items",
           {{{"v", {"sv-1", "sv1-key", {"domain-c10:kr-uuid", "domain-gone"}, "CADRIX-T", "8.0.1", "RUNNING"}}},
            {{"v", {"sv-2", "sv2-key", {"domain-c20"}, "VDS", "8.0.0", "RUNNING", "beyond the names"}}},
            {{"v", {7, "sv3-key", "domain-c10", nullptr, {"8"}}}}}}});
  auto l = Lookup();
  auto [svs, w] = l->GetSupervisors(ctx_, sddc_);
  EXPECT_TRUE(w.Empty());
  ASSERT_EQ(svs.size(), 3u);
  EXPECT_EQ(svs[0]->Identifier, "sv1-key");
  EXPECT_EQ(svs[0]->Name, "sv-1");
  EXPECT_EQ(svs[0]->Version, "8.0.1");
  // "domain-c10:kr-uuid" finds the first cluster and "domain-gone" finds none, so one of the two
  // listed clusters remains.
  ASSERT_EQ(svs[0]->Clusters.size(), 1u);
  EXPECT_EQ(svs[0]->Clusters[0], sddc_.Korvane_->Clusters[0]) << "the environment's record, not a copy";
  // The provider text selects the record: "CADRIX-T" gives the separate network product, and "VDS"
  // below gives the server's own network.
  EXPECT_EQ(svs[0]->NetworkProvider, sddc_.Cadrix);
  EXPECT_EQ(svs[0]->Korvane_.lock(), sddc_.Korvane_);
  EXPECT_EQ(svs[0]->Product->InternalName, "com.tarvik.korvane.supervisor");
  EXPECT_EQ(svs[0]->Product->DisplayName, "Korvane Supervisor");
  EXPECT_EQ(svs[1]->NetworkProvider, sddc_.Korvane_->Network);
  EXPECT_EQ(svs[1]->Clusters[0], sddc_.Korvane_->Clusters[1]);
  EXPECT_EQ(svs[2]->Name, "") << "a number where a text belongs";
  EXPECT_EQ(svs[2]->Identifier, "sv3-key");
  EXPECT_TRUE(svs[2]->Clusters.empty()) << "a text where a list belongs";
  EXPECT_EQ(svs[2]->Version, "");

  json reqs = Control("resource_models");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["query"], "action=query");
  // Compared as text, not as parsed JSON, because the order of the properties and the white space
  // are part of what is checked.
  EXPECT_EQ(reqs[0]["body"],
            "{\"properties\": [\"config_status\",\"clusters\",\"current_version\",\"@modelKey\",\"network_provider\","
            "\"name\"],\n\t\t\"resource_models\": [\"com.tarvik.pakra.SupervisorModel\"]}");

  // Without the network product each supervisor that names it warns.
  sddc_.Cadrix = nullptr;
  // The canned answer still applies. Only sv-1 names "CADRIX-T", so exactly one warning is
  // expected, and the supervisor itself is still returned.
  auto [again, w2] = l->GetSupervisors(ctx_, sddc_);
  EXPECT_EQ(WarningIDs(&w2), std::vector<std::string>{"com.tarvik.korvane.zelc.interop.discovery.network_provider.warning"});
  EXPECT_FALSE(again[0]->NetworkProvider);
}

TEST_F(PAKRALookupTest, ServicesAndEdgeProviders) {
  auto sv1 = std::make_shared<Supervisor>();
  sv1->Identifier = "sv1-key";
  // A service names a cluster and not its supervisor, so the supervisor is found through its
  // clusters: "domain-c20:x" leads to sv2 and "domain-c10" to sv1.
  sv1->Clusters = {sddc_.Korvane_->Clusters[0]};
  auto sv2 = std::make_shared<Supervisor>();
  sv2->Identifier = "sv2-key";
  sv2->Clusters = {sddc_.Korvane_->Clusters[1]};
  sddc_.Supervisors = {sv1, sv2};
  sddc_.Ulmar = std::make_shared<ULMAR>();
  Answer(kSupervisorServiceModel,
         {{"properties", {"@modelKey", "name", "desired_version", "cluster"}},
          {"items",
           {{{"v", {"s1", "runtime.pakra.tarvik.com", "1.2", "domain-c20:x"}}},
            {{"v", {"s2", "backup.service.example", "2.0", "domain-c10"}}},
            {{"v", {"s3", "nodots", "3.0", "domain-elsewhere"}}}}}});
  // Edges name their supervisor directly. Two items match sv1 and sv2; the unknown id and the null
  // one must be passed over without a warning.
  Answer(kEdgeModel, {{"properties", {"supervisor_id", "name", "provider", "edge"}},
                      {"items",
                       {{{"v", {"sv1-key", "e1", "ULMAR-controller", "x"}}},
                        {{"v", {"sv2-key", "e2", "haproxy", "y"}}},
                        {{"v", {"nobody", "e3", "ULMAR", "z"}}},
                        {{"v", {nullptr, "e4", "other", "w"}}}}}});
  auto l = Lookup();
  auto [svcs, sw] = l->GetSupervisorServices(ctx_, sddc_);
  EXPECT_FALSE(sw.has_value());
  ASSERT_EQ(svcs.size(), 3u);
  EXPECT_EQ(svcs[0]->Supervisor, "sv2-key");
  EXPECT_EQ(svcs[0]->Product->DisplayName, "Kubernetes Runtime");
  EXPECT_EQ(svcs[0]->Product->InternalName, "runtime.pakra.tarvik.com");
  EXPECT_EQ(svcs[0]->Product->Category_, "EXTENSION");
  EXPECT_EQ(svcs[0]->Version, "1.2");
  EXPECT_EQ(svcs[1]->Supervisor, "sv1-key");
  // Outside the Kubernetes runtime, the display name ends in the service name up to its first dot,
  // in capitals: "backup.service.example" gives BACKUP, and "nodots" is used whole.
  EXPECT_EQ(svcs[1]->Product->DisplayName, "Tarvik Velmora BACKUP");
  EXPECT_EQ(svcs[2]->Supervisor, "") << "a cluster of no discovered supervisor";
  EXPECT_EQ(svcs[2]->Product->DisplayName, "Tarvik Velmora NODOTS");

  auto [edges, ew] = l->GetEdgeProviders(ctx_, sddc_);
  EXPECT_TRUE(ew.Empty());
  // The call also writes the provider into the supervisor records of the environment, so sv1 and
  // sv2 are checked besides the returned list.
  EXPECT_EQ(sv1->EdgeProvider, sddc_.Ulmar);
  EXPECT_EQ(sv2->EdgeProvider, sddc_.Korvane_->InfraLoadBalancer);
  EXPECT_EQ(edges.size(), 2u) << "edges of no discovered supervisor are skipped";

  sddc_.Ulmar = nullptr;
  // The first call set this link. Clearing it lets the last check show that the second call linked
  // nothing.
  sv1->EdgeProvider = nullptr;
  auto [edges2, ew2] = l->GetEdgeProviders(ctx_, sddc_);
  // sv2 uses the server's load balancer, which is still present, so only sv1's edge warns.
  EXPECT_EQ(WarningIDs(&ew2), std::vector<std::string>{"com.tarvik.korvane.zelc.interop.discovery.edge_provider.warning"});
  EXPECT_FALSE(sv1->EdgeProvider);
}

TEST_F(PAKRALookupTest, AFailedQueryGivesOneWarning) {
  // The outer shape is valid, but "v" is a text where the list of values belongs, so the failure
  // appears only while the items are read.
  json notLists = {{"properties", {"name"}}, {"items", {{{"v", "not a list"}}}}};
  struct Case {
    const char* name;
    int status;
    json body;
  } cases[] = {{"a refused query", 500, json::object()}, {"an answer whose members are not lists", 200, notLists}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three models fail alike, so one lookup can show that each call reports its own warning
    // and not that of another.
    for (auto m : {kSupervisorModel, kSupervisorServiceModel, kEdgeModel}) Answer(m, c.body, c.status);
    auto l = Lookup();
    auto [svs, w1] = l->GetSupervisors(ctx_, sddc_);
    EXPECT_TRUE(svs.empty());
    EXPECT_EQ(WarningIDs(&w1), std::vector<std::string>{"com.tarvik.korvane.zelc.interop.discovery.supervisor.warning"});
    auto [svcs, w2] = l->GetSupervisorServices(ctx_, sddc_);
    EXPECT_TRUE(svcs.empty());
    // Fatal, because the next check dereferences the optional.
    ASSERT_TRUE(w2);
    EXPECT_EQ(WarningIDs(&*w2),
              std::vector<std::string>{"com.tarvik.korvane.zelc.interop.discovery.supervisor.services.warning"});
    auto [edges, w3] = l->GetEdgeProviders(ctx_, sddc_);
    EXPECT_EQ(WarningIDs(&w3), std::vector<std::string>{"com.tarvik.korvane.zelc.interop.discovery.edge_provider.warning"});
  }
}

// The API session opened for the lookup is logged out when it ends.
TEST_F(PAKRALookupTest, TheSessionEndsWithTheLookup) {
  auto l = Lookup();
  ASSERT_TRUE(l);
  // The live sessions come as an object keyed by session id, which is why the id is later read
  // with key().
  json live = Control("rest_sessions");
  ASSERT_EQ(live.size(), 1u);
  (void)l->GetSupervisors(ctx_, sddc_);
  json reqs = Control("resource_models");
  ASSERT_EQ(reqs.size(), 1u);
  std::string sessionHeader;
  for (const auto& h : reqs[0]["headers"]) {
    // HTTP header names ignore case, so the recorded name may come in either spelling.
    if (h[0] == "Tarvik-Api-Session-Id" || h[0] == "tarvik-api-session-id") sessionHeader = h[1];
  }
  EXPECT_EQ(sessionHeader, live.begin().key());
  // This is the only reference to the lookup, so the reset destroys it, and that must log the
  // session out.
  l.reset();
  EXPECT_TRUE(Control("rest_sessions").empty());
}

TEST(ResourceModelQuery, Bytes) {
  EXPECT_EQ(ResourceModelQuery("m", {"a", "b"}), "{\"properties\": [\"a\",\"b\"],\n\t\t\"resource_models\": [\"m\"]}");
}

}  // namespace
}  // namespace zelc::interop::discovery::lookup
