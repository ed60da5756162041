#include "server/interop/discovery/collector.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>

#include "server/interop/discovery/lookup/lookup_testing.h"
#include "server/localization/localization_testing.h"
#include "server/logger/logger.h"
#include "server/pkg/logger/output.h"

namespace zelc::interop::discovery {
namespace {

using json = nlohmann::json;
namespace lt = localization::testing;
using namespace datamodel;

std::string Product(const ComponentInstance& c) {
  return c.Product ? "[" + c.Product->InternalName + "|" + c.Product->DisplayName + "|" + c.Product->Category_ + "]" : "[]";
}
std::string Line(const ComponentInstance& c) {
  return c.Identifier + " '" + c.Name + "' " + c.Version + " @" + c.Address + " " + Product(c);
}

// The environment as text, one record a line, shared records named by
// identifier where they are reached again.
std::string Render(const SDDC& s) {
  std::string out;
  if (const auto& k = s.Korvane_) {
    out += "server " + Line(*k) + "\n";
    for (const auto& h : k->StandaloneHosts) out += "  host " + Line(*h) + "\n";
    for (const auto& c : k->Clusters) {
      out += "  cluster " + Line(*c) + "\n";
      for (const auto& h : c->Hosts) out += "    host " + Line(*h) + "\n";
    }
    for (const auto& r : k->RegisteredComponents) out += "  extension " + Line(*r) + "\n";
  }
  if (s.Cadrix) out += "network " + Line(*s.Cadrix) + "\n";
  if (s.Ulmar) out += "balancer " + Line(*s.Ulmar) + "\n";
  for (const auto& sv : s.Supervisors) {
    out += "supervisor " + Line(*sv) + "\n";
    for (const auto& c : sv->Clusters) out += "  on " + c->Identifier + "\n";
    if (sv->NetworkProvider) out += "  network " + sv->NetworkProvider->Product->InternalName + "\n";
    if (sv->EdgeProvider) out += "  edge " + sv->EdgeProvider->Product->InternalName + "\n";
    for (const auto& svc : sv->Services) out += "  service " + Line(*svc) + "\n";
  }
  return out;
}

std::vector<std::string> IDs(const util::notifications::Wrapper* w) {
  std::vector<std::string> out;
  if (!w) return out;
  for (const auto* l : {&w->Info, &w->Warnings, &w->Errors}) {
    if (*l) {
      for (const auto& n : **l) out.push_back(n.Id);
    }
  }
  return out;
}

constexpr const char* kServerPart = R"(server kr-uuid-1 '127.0.0.1' 8.0.3. @127.0.0.1 [com.tarvik.Korvane|Korvane Server|INFRASTRUCTURE]
  host host-910 'h910.sim.local' 9.1.2 @h910.sim.local [com.tarvik.Nodri|Nodri|INFRASTRUCTURE]
  host host-803 'h803.sim.local' 8.0 U3 @h803.sim.local [com.tarvik.Nodri|Nodri|INFRASTRUCTURE]
  host host-900 'h900.sim.local' 9.0.1 @h900.sim.local [com.tarvik.Nodri|Nodri|INFRASTRUCTURE]
  cluster domain-c10 'cluster-a'  @ [com.tarvik.velmora.cluster|Tarvik Velmora Cluster|INFRASTRUCTURE]
    host host-801 'h801.sim.local' 8.0 @h801.sim.local [com.tarvik.Nodri|Nodri|INFRASTRUCTURE]
    host host-802 'h802.sim.local' 8.0 U2 @h802.sim.local [com.tarvik.Nodri|Nodri|INFRASTRUCTURE]
  cluster domain-c20 'cluster-a'  @ [com.tarvik.velmora.cluster|Tarvik Velmora Cluster|INFRASTRUCTURE]
    host host-noopt 'hnoopt.sim.local'  @hnoopt.sim.local [com.tarvik.Nodri|Nodri|INFRASTRUCTURE]
  extension com.tarvik.cadrix.management.cadrixt 'com.tarvik.cadrix.management.cadrixt' 4.1.0 @cadrix.remote.test [com.tarvik.cadrix.management.cadrixt|Tarvik CADRIX|INFRASTRUCTURE]
  extension com.tarvik.backup 'com.tarvik.backup' 2.0 @ [com.tarvik.backup|Tarvik Backup|EXTENSION]
network com.tarvik.cadrix.management.cadrixt 'com.tarvik.cadrix.management.cadrixt' 4.1.0 @cadrix.remote.test [com.tarvik.cadrix.management.cadrixt|Tarvik CADRIX|INFRASTRUCTURE]
)";

class Collector : public testutil::RootedTest {
 protected:
  static void SetUpTestSuite() { env_ = new testing::DiscoverySim(true); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(env_->StartError().empty()) << env_->StartError();
    RootedTest::SetUp();
    oldToken_ = SetCADRIXTokenSource([this](const Context&, const std::string& audience) -> Result<std::string> {
      audiences_.push_back(audience);
      if (tokenFails_) return Fail("no token");
      return std::string("cadrix-token");
    });
    Arrange();
  }
  // The simulator's products and the appliance's files, afresh.
  void Arrange() {
    ASSERT_TRUE(Sim().Control("reset"));
    util::kaltoclient::ReleaseAll(Context::Background());
    conn_ = env_->Prepare(*this, root_.path().string());
    tokenFails_ = false;
    audiences_.clear();
    const std::string pem = Sim().Info().certPem;
    Control("extensions",
            {{"extensions",
              {{{"key", "com.tarvik.cadrix.management.cadrixt"}, {"version", "4.1.0"},
                {"server", {{{"url", "https://cadrix.remote.test/api"}, {"certificate", pem}}}}},
               {{"key", "com.tarvik.backup"}, {"version", "2.0"}, {"server", {{{"url", "https://127.0.0.1/b"}}}}}}}});
    Control("cadrix_manager",
            {{"enforcement_point",
              {{"status", 200},
               {"body",
                {{"unique_id", "ep-1"},
                 {"connection_info",
                  {{"certificate", pem},
                   {"enforcement_point_address", "ulmar.remote.test"},
                   {"resource_type", "AlbUlmarEnforcementPointConnectionInfo"}}}}}}},
             {"token", {{"status", 200}, {"body", {{"token", "alb-token"}}}}}});
    Control("ulmar_controller", {{"status", 200}, {"body", R"({"Version": "22.1.3"})"}});
    models_ = {
        {"com.tarvik.pakra.SupervisorModel",
         Body({"@modelKey", "name", "current_version", "clusters", "network_provider"},
              {{"sv1-key", "sv-1", "8.0.1", {"domain-c10:kr"}, "CADRIX-T"},
               {"sv2-key", "sv-2", "8.0.0", {"domain-c20"}, "VDS"}})},
        {"com.tarvik.pakra.appplatform.ClusterSupervisorService",
         Body({"@modelKey", "name", "desired_version", "cluster"},
              {{"svc-1", "runtime.pakra.tarvik.com", "1.2", "domain-c20:x"},
               {"svc-2", "backup.service.example", "2.0", "domain-c10"}})},
        {"com.tarvik.pakra.EdgeModel",
         Body({"supervisor_id", "provider"}, {{"sv1-key", "ULMAR-controller"}, {"sv2-key", "haproxy"}})},
    };
    Control("resource_models", {{"models", models_}});
  }
  void TearDown() override {
    SetCADRIXTokenSource(oldToken_);
    testing::DiscoverySim::Finish();
    RootedTest::TearDown();
  }
  static json Body(const std::vector<std::string>& props, const std::vector<json>& rows) {
    json items = json::array();
    for (const auto& r : rows) items.push_back({{"values", r}});
    return {{"status", 200}, {"body", {{"properties", props}, {"items", items}}}};
  }
  testsim::SimServer& Sim() { return env_->Sim(); }
  json Control(std::string_view name, const json& args = json::object()) {
    auto r = Sim().Control(name, args.dump());
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? json::parse(*r) : json();
  }
  ComponentCollectorPtr New() {
    auto c = NewCollector(ctx_, conn_);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : nullptr;
  }
  static Collected ServerChain(ComponentCollector& c) {
    return c.SDDC().WithKorvane().WithHostsAndClusters().WithRegisteredComponents().And().WithSupervisors().Collect();
  }
  static Collected SupervisorChain(ComponentCollector& c) {
    return c.SDDC().WithSupervisors().WithServices().WithEdgeProviders().And().WithCADRIX().Collect();
  }

  static testing::DiscoverySim* env_;
  testing::ApplianceAddresses here_;
  lt::Localized loc_{lt::FourLocales()};
  Context ctx_;
  util::kaltoclient::Connection conn_;
  TokenSource oldToken_;
  std::vector<std::string> audiences_;
  bool tokenFails_ = false;
  json models_;
};
testing::DiscoverySim* Collector::env_ = nullptr;

TEST_F(Collector, TheServerChain) {
  auto c = New();
  auto [sddc, issues] = ServerChain(*c);
  EXPECT_TRUE(IDs(issues).empty());
  EXPECT_EQ(Render(sddc), std::string(kServerPart) + R"(supervisor sv1-key 'sv-1' 8.0.1 @ [com.tarvik.korvane.supervisor|Korvane Supervisor|INFRASTRUCTURE]
  on domain-c10
  network com.tarvik.cadrix.management.cadrixt
supervisor sv2-key 'sv-2' 8.0.0 @ [com.tarvik.korvane.supervisor|Korvane Supervisor|INFRASTRUCTURE]
  on domain-c20
  network com.tarvik.velmora.networking
)");
  EXPECT_TRUE(audiences_.empty()) << "the load balancer is not asked for";
  // One record, reached from the environment, the server and a supervisor.
  ASSERT_EQ(sddc.Clusters.size(), 2u);
  EXPECT_EQ(sddc.Clusters[0], sddc.Korvane_->Clusters[0]);
  EXPECT_EQ(sddc.Supervisors[0]->Clusters[0], sddc.Clusters[0]);
  EXPECT_EQ(sddc.Supervisors, sddc.Korvane_->Supervisors);
  EXPECT_EQ(sddc.Supervisors[0]->NetworkProvider, sddc.Cadrix);
  EXPECT_EQ(sddc.Supervisors[0]->Korvane_.lock(), sddc.Korvane_);
  EXPECT_EQ(sddc.Cadrix->Korvane_.lock(), sddc.Korvane_);
  // The back pointers do not own: the environment alone keeps the server.
  std::weak_ptr<Korvane> server = sddc.Korvane_;
  sddc = SDDC{};
  c->SDDC();
  EXPECT_TRUE(server.expired());
}

TEST_F(Collector, TheSupervisorChain) {
  auto c = New();
  auto [sddc, issues] = SupervisorChain(*c);
  EXPECT_TRUE(IDs(issues).empty());
  EXPECT_EQ(Render(sddc), std::string(kServerPart) +
                              R"(balancer ep-1 '' 22.1.3 @ulmar.remote.test [com.tarvik.cadrix.ulmar|Tarvik ULMAR|INFRASTRUCTURE]
supervisor sv1-key 'sv-1' 8.0.1 @ [com.tarvik.korvane.supervisor|Korvane Supervisor|INFRASTRUCTURE]
  on domain-c10
  network com.tarvik.cadrix.management.cadrixt
  edge com.tarvik.cadrix.ulmar
  service svc-2 'backup.service.example' 2.0 @ [backup.service.example|Tarvik Velmora BACKUP|EXTENSION]
supervisor sv2-key 'sv-2' 8.0.0 @ [com.tarvik.korvane.supervisor|Korvane Supervisor|INFRASTRUCTURE]
  on domain-c20
  network com.tarvik.velmora.networking
  edge com.tarvik.velmora.zeq
  service svc-1 'runtime.pakra.tarvik.com' 1.2 @ [runtime.pakra.tarvik.com|Kubernetes Runtime|EXTENSION]
)");
  EXPECT_EQ(audiences_, std::vector<std::string>{"tarvik-tes:kr:cadrixd:cadrix"});
  // The manager's token went only to the certificate the extension
  // registered; the controller's only to the one the manager named.
  json seen = Control("sidecar");
  std::vector<std::string> remote;
  for (const auto& s : seen) {
    if (s["host"] != Sim().Info().host && s["mode"] != "local") remote.push_back(std::string(s["mode"]) + " " + std::string(s["host"]) + ":" + std::string(s["port"]));
  }
  EXPECT_EQ(remote, (std::vector<std::string>{"external-cert cadrix.remote.test:443", "external-cert cadrix.remote.test:443",
                                               "external-cert ulmar.remote.test:443"}));
  // A second chain on the same collector: its notifications add to the
  // first's; services are attached again.
  auto [again, issues2] = c->SDDC().WithSupervisors().WithServices().WithServices().Collect();
  EXPECT_EQ(again.Supervisors[0]->Services.size(), 2u);
  EXPECT_EQ(issues2, issues);
}

// Each failing source: exactly one warning, as the source names it, and
// the rest of the environment. Without the extensions (or the server) the
// network product is missing too, which the supervisor that names it tells.
TEST_F(Collector, AFailingSourceGivesOneWarning) {
  const std::string W = "com.tarvik.korvane.zelc.interop.discovery.";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool serverChain;
    std::vector<std::string> warnings;
  } cases[] = {
      {"the token", [&] { tokenFails_ = true; }, false, {W + "edge_provider.warning"}},
      {"the network lookup", [&] { Control("cadrix_manager", {{"enforcement_point", {{"status", 500}}}}); }, false,
       {W + "edge_provider.warning"}},
      {"the supervisor query",
       [&] {
         models_["com.tarvik.pakra.SupervisorModel"]["status"] = 500;
         Control("resource_models", {{"models", models_}});
       },
       true, {W + "supervisor.warning"}},
      {"the service query",
       [&] {
         models_["com.tarvik.pakra.appplatform.ClusterSupervisorService"]["status"] = 500;
         Control("resource_models", {{"models", models_}});
       },
       false, {W + "supervisor.services.warning"}},
      {"the edge query",
       [&] {
         models_["com.tarvik.pakra.EdgeModel"]["status"] = 500;
         Control("resource_models", {{"models", models_}});
       },
       false, {W + "edge_provider.warning"}},
      {"the hosts", [&] { Control("fault", {{"method", "CreateContainerView"}, {"fault", "RuntimeFault"}}); }, true,
       {W + "inventory.warning"}},
      {"the clusters",
       [&] { Control("fault", {{"method", "CreateContainerView"}, {"fault", "RuntimeFault"}, {"skip", 1}}); }, true,
       {W + "inventory.warning"}},
      {"the extensions",
       [&] {
         Control("missing", {{"obj", "ExtensionManager:ExtensionManager"}, {"name", "extensionList"}, {"fault", "RuntimeFault"}});
       },
       true, {W + "extensions.warning", W + "network_provider.warning"}},
      {"the server", [&] { Control("fault", {{"method", "Login"}, {"fault", "InvalidLogin"}, {"count", 0}}); }, true,
       {W + "inventory.warning", W + "network_provider.warning"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Arrange();
    c.arrange();
    auto col = New();
    ASSERT_TRUE(col);
    auto [sddc, issues] = c.serverChain ? ServerChain(*col) : SupervisorChain(*col);
    EXPECT_EQ(IDs(issues), c.warnings) << Render(sddc);
    ASSERT_TRUE(issues->Warnings && issues->Warnings->front().Resolution);
    EXPECT_EQ(issues->Warnings->front().Resolution->Id, W + "generic.resolution");
  }
}

class Lines : public pkg::logger::Output {
 public:
  void Write(const pkg::logger::Entry& e) override {
    std::lock_guard l(mu_);
    lines_.emplace_back(e.message);
  }
  std::vector<std::string> Starting(std::string_view prefix) {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& m : lines_) {
      if (m.rfind(prefix, 0) == 0) out.push_back(m);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A source that failed in one chain is asked again by the next chain on
// the same environment, which then holds its lists; the failure's log line
// names the source's notification.
TEST_F(Collector, AFailedSourceIsAskedAgainByTheNextChain) {
  const std::string W = "com.tarvik.korvane.zelc.interop.discovery.";
  const json extensionList = {{"obj", "ExtensionManager:ExtensionManager"}, {"name", "extensionList"}};
  struct Case {
    const char* name;
    std::function<void()> fail, heal;
    std::function<void(KorvaneCollector&)> step;
    std::function<size_t(const SDDC&)> count;
    std::string warning, logged;
  } cases[] = {
      {"the inventory", [&] { Control("fault", {{"method", "CreateContainerView"}, {"fault", "RuntimeFault"}}); },
       [] {}, [](KorvaneCollector& k) { k.WithHostsAndClusters(); },
       [](const SDDC& s) { return s.Korvane_->Clusters.size() + s.Korvane_->StandaloneHosts.size(); },
       W + "inventory.warning", "Failed collecting Hosts & Clusters from Inventory: "},
      {"the extensions",
       [&] {
         json a = extensionList;
         a["fault"] = "RuntimeFault";
         Control("missing", a);
       },
       [&] {
         json a = extensionList;
         a["fault"] = nullptr;
         Control("missing", a);
       },
       [](KorvaneCollector& k) { k.WithRegisteredComponents(); },
       [](const SDDC& s) { return s.Korvane_->RegisteredComponents.size(); }, W + "extensions.warning",
       "Discovering Extensions failed: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Arrange();
    auto lines = std::make_shared<Lines>();
    logger::SetProcessLoggerForTest(logger::Logger(lines));
    c.fail();
    auto col = New();
    ASSERT_TRUE(col);
    auto& k = col->SDDC().WithKorvane();
    c.step(k);
    c.step(k);  // asked once in a chain
    auto [first, issues] = k.Collect();
    ASSERT_TRUE(first.Korvane_);
    EXPECT_EQ(c.count(first), 0u);
    EXPECT_EQ(IDs(issues), std::vector<std::string>{c.warning});
    auto logged = lines->Starting(c.logged);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find(c.warning), std::string::npos) << logged[0];
    c.heal();
    // The next chain, on the same environment (no SDDC()).
    auto& again = col->WithKorvane();
    c.step(again);
    auto [second, issues2] = again.Collect();
    logger::SetProcessLoggerForTest(pkg::logger::DefaultLogger());
    EXPECT_EQ(second.Korvane_, first.Korvane_);
    EXPECT_GT(c.count(second), 0u);
    EXPECT_EQ(IDs(issues2), std::vector<std::string>{c.warning}) << "the first chain's, and no new one";
  }
}

}  // namespace
}  // namespace zelc::interop::discovery
