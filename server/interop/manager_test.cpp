#include "server/interop/manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "server/interop/compatibility/store.h"
#include "server/localization/localization_testing.h"
#include "tests/testutil/testutil.h"

namespace zelc::interop {
namespace {

using namespace datamodel;
namespace lookup = discovery::lookup;
using Strings = std::vector<std::string>;

template <class T>
std::shared_ptr<T> Make(const std::string& id, const std::string& name, const std::string& version,
                        const std::string& product, const std::string& category = "INFRASTRUCTURE") {
  auto c = std::make_shared<T>();
  c->Identifier = id;
  c->Name = name;
  c->Version = version;
  c->Product = ProductInfo{product, product + " display", category};
  return c;
}

NodriPtr Host(const std::string& id, const std::string& version, const std::string& state = "connected") {
  auto h = Make<Nodri>(id, id + ".sim", version, "com.tarvik.Nodri");
  h->ConnectionState = state;
  return h;
}

// The environment the collector gives: the server 8.0.3 with a standalone
// host (and one disconnected), two clusters, the network product's and one
// other extension, and a supervisor with its services and providers.
SDDC Environment() {
  SDDC env;
  auto kr = Make<Korvane>("kr-1", "kr.sim", "8.0.3", "com.tarvik.Korvane");
  kr->StandaloneHosts = {Host("h-sa", "8.0.2"), Host("h-off", "8.0.2", "disconnected")};
  auto a = Make<Cluster>("domain-c1", "cluster-a", "", "com.tarvik.velmora.cluster");
  a->Hosts = {Host("h1", "8.0.2"), Host("h2", "7.0.0"), Host("h3", "8.0.2", "notResponding")};
  auto b = Make<Cluster>("domain-c2", "cluster-b", "", "com.tarvik.velmora.cluster");
  b->Hosts = {Host("h4", "9.0.0")};
  kr->Clusters = {a, b};
  kr->RegisteredComponents = {Make<RegisteredComponent>("cadrix-ext", "cadrix", "4.1.0", "com.tarvik.cadrix.management.cadrixt"),
                              Make<RegisteredComponent>("backup-ext", "backup", "2.0", "com.tarvik.backup", "EXTENSION")};
  kr->InfraLoadBalancer = Make<ZEQ>("zeq-1", "zeq", "", "com.tarvik.velmora.zeq");
  kr->Network = Make<DVS>("dvs-1", "dvs", "", "com.tarvik.velmora.networking");
  auto sv = Make<Supervisor>("sv-1", "sv-1", "v1.26.1-vsc8.0.3", "com.tarvik.korvane.supervisor");
  sv->Clusters = {a};
  sv->Korvane_ = kr;
  sv->NetworkProvider = kr->Network;
  sv->EdgeProvider = kr->InfraLoadBalancer;
  sv->Services = {Make<SupervisorService>("svc-1", "runtime", "1.2.0", "runtime.pakra.tarvik.com", "EXTENSION")};
  kr->Supervisors = {sv};
  env.Korvane_ = kr;
  env.Clusters = kr->Clusters;
  env.Supervisors = kr->Supervisors;
  env.Cadrix = Make<CADRIX>("cadrix-1", "cadrix", "4.1.0", "com.tarvik.cadrix.management.cadrixt");
  env.Ulmar = Make<ULMAR>("ulmar-1", "ulmar", "22.1.3", "com.tarvik.cadrix.ulmar");
  return env;
}

// Hands out the environment; its first collection raises one discovery
// warning, which stays in its list as the collector's does.
class FakeCollector final : public discovery::ComponentCollector,
                            public discovery::KorvaneCollector,
                            public discovery::SupervisorCollector {
 public:
  ComponentCollector& And() override { return *this; }
  discovery::Collected Collect() override {
    if (!warned_) w_.WithWarning(kDiscoveryWarning.Notification());
    warned_ = true;
    return {Environment(), &w_};
  }
  ComponentCollector& SDDC() override { return *this; }
  ComponentCollector& WithCADRIX() override { return *this; }
  SupervisorCollector& WithSupervisors() override { return *this; }
  KorvaneCollector& WithKorvane() override { return *this; }
  KorvaneCollector& WithHostsAndClusters() override { return *this; }
  KorvaneCollector& WithRegisteredComponents() override { return *this; }
  SupervisorCollector& WithEdgeProviders() override { return *this; }
  SupervisorCollector& WithServices() override { return *this; }
  static constexpr util::message::Definition kDiscoveryWarning{
      "com.tarvik.korvane.zelc.interop.discovery.extensions.warning",
      "com.tarvik.korvane.zelc.interop.discovery.generic.resolution"};

 private:
  util::notifications::Wrapper w_;
  bool warned_ = false;
};

class NoSource final : public depot::DepotClient {
 public:
  Result<std::optional<ProductInterop>> GetCompatibilityData(const Context&, const std::string&) override {
    return Fail("no source in this test");
  }
};

ProductInteropRelease Rel(int64_t product, const std::string& version, bool compatible) {
  ProductInteropRelease r;
  r.ProductId = product;
  r.Version = version;
  r.Compatible = compatible;
  return r;
}

// The server's releases: 9.0.1 works with hosts 8.0.2 and 9.0.0 (not
// 7.0.0), the network product 4.1.0 and the supervisor's release; 8.0.3
// may be upgraded to 9.0.1.
ProductInterop Bundle() {
  ProductInteropRelease r901 = Rel(0, "9.0.1", false);
  r901.Interops = {Rel(2, "8.0.2", true), Rel(2, "7.0.0", false), Rel(2, "9.0.0", true), Rel(4, "4.1.0", true),
                   Rel(3, "v1.26.1-vsc8.0.3", true), Rel(7, "2.0", false)};
  ProductInteropRelease r803 = Rel(0, "8.0.3", false);
  r803.Upgrades = {Rel(1, "9.0.1", true)};
  ProductInteropRelease sv = Rel(0, "v1.30.0-vsc9.0.1", false);
  sv.Interops = {Rel(1, "8.0.3", true), Rel(6, "1.2.0", false)};
  ProductInterop doc;
  doc.ProductInteropInfos = {{1, "Korvane", {r901, r803}}, {3, "Supervisor", {sv}}};
  doc.Metadata = InteropBundleMetadata{
      1, "c1", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count()};
  return doc;
}

lookup::ProductWhitelistPtr Whitelist() {
  return std::make_shared<const lookup::ProductWhitelist>(std::vector<lookup::Product>{
      {"Korvane Server", "com.tarvik.Korvane", {}, 1},
      {"Nodri", "com.tarvik.Nodri", {}, 2},
      {"Korvane Supervisor", "com.tarvik.korvane.supervisor", {}, 3},
      {"Tarvik CADRIX", "com.tarvik.cadrix.management.cadrixt", {}, 4},
      {"Kubernetes Runtime", "runtime.pakra.tarvik.com", {}, 6},
      {"Tarvik Backup", "com.tarvik.backup", {}, 7}});
}

// A row as one line: target, then each component with its status (a
// cluster's hosts in brackets), then the counts.
std::string RowText(const iv::InteropValidationReportRow& r) {
  std::string out = r.TargetComponent.Product.Name + ":" + r.TargetComponent.Identifier.value_or("") + "@" +
                    r.TargetComponent.Version + " |";
  for (const auto& a : r.AssociatedComponents) {
    out += " " + a.Component.Identifier + "=" + a.Status.Text();
    if (a.LinkedComponents && !a.LinkedComponents->empty()) {
      out += "[";
      for (const auto& c : *a.LinkedComponents) out += c.Component.Identifier + "=" + c.Status.Text() + " ";
      out.back() = ']';
    }
    if (!a.CompatibleReleases.empty()) {
      out += "{";
      for (const auto& rel : a.CompatibleReleases) out += rel.Version + " ";
      out.back() = '}';
    }
  }
  return out + " | " + std::to_string(r.Summary.CompatibleCount) + "/" + std::to_string(r.Summary.IncompatibleCount) +
         "/" + std::to_string(r.Summary.UnknownCount);
}

iv::InteropValidationComponentSpec Spec(const std::string& product, std::optional<std::string> version,
                                        std::optional<std::string> id = std::nullopt,
                                        std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> targets =
                                            std::nullopt) {
  iv::InteropValidationComponentSpec s;
  s.ProductName = product;
  s.Version = std::move(version);
  s.Identifier = std::move(id);
  if (targets) {
    s.DeploymentConfig.emplace();
    for (auto& [p, i] : *targets) {
      iv::InteropValidationComponent c;
      c.ProductName = p;
      c.Identifier = i;
      s.DeploymentConfig->DeploymentTargets.push_back(c);
    }
  }
  return s;
}

std::string Short(const std::string& id) {
  const std::string prefix = "com.tarvik.korvane.zelc.interop.";
  std::string s = id.rfind(prefix, 0) == 0 ? id.substr(prefix.size()) : id;
  if (auto dot = s.rfind(".warning"); dot != std::string::npos && dot + 8 == s.size()) s.resize(dot);
  return s;
}

class ValidationManager : public testutil::RootedTest {
 protected:
  Result<iv::InteropValidationResult> Run(const std::vector<iv::InteropValidationComponentSpec>& specs,
                                          const std::optional<Strings>& filter) {
    auto store = compatibility::NewFileDataStore();
    if (auto s = store->Save(ctx_, Bundle()); !s) return Fail(s.error());
    auto bundles = compatibility::NewBundleManager(Whitelist(), store,
                                                   {std::make_shared<NoSource>(), std::make_shared<NoSource>(), {}});
    auto m = NewManager(ctx_, std::make_shared<FakeCollector>(), Whitelist(), bundles);
    std::optional<iv::InteropValidationFilterSpec> f;
    if (filter) f = iv::InteropValidationFilterSpec{{}, *filter};
    return m->Generate(ctx_, specs, f);
  }
  // The shipped English messages, whose placeholders take the arguments.
  static localization::testing::Bundles Shipped() {
    const char* src = std::getenv("ZELC_SOURCE_DIR");
    localization::testing::Bundles b;
    for (const char* l : {"en", "es", "fr", "ja"})
      b[l] = testutil::ReadFile(std::string(src ? src : ".") + "/server/localization/locale/" + l + "/zelc.kelmsg");
    return b;
  }
  localization::testing::Localized loc_{Shipped()};
  Context ctx_ = Context::Background();
};

TEST_F(ValidationManager, RowsAndWarnings) {
  const std::string kr = "com.tarvik.Korvane", sv = "com.tarvik.korvane.supervisor";
  const std::string everything =
      "com.tarvik.Korvane:kr-1@9.0.1 | kr-1=COMPATIBLE cadrix-ext=COMPATIBLE backup-ext=INCOMPATIBLE "
      "h-sa=COMPATIBLE{9.0.0} domain-c1=INCOMPATIBLE[h1=COMPATIBLE h2=INCOMPATIBLE] "
      "domain-c2=COMPATIBLE[h4=COMPATIBLE] sv-1=COMPATIBLE | 5/2/0";
  struct Case {
    std::string name;
    std::vector<iv::InteropValidationComponentSpec> specs;
    std::optional<Strings> filter;
    Strings rows, warnings;
  } cases[] = {
      {"no filter: everything; a disconnected host is left out", {Spec(kr, "9.0.1")}, std::nullopt, {everything},
       {"discovery.extensions"}},
      {"an empty filter: everything, no warning", {Spec(kr, "9.0.1")}, Strings{}, {everything}, {"discovery.extensions"}},
      {"a known and an unknown name: the clusters only, invalid_filter once",
       {Spec(kr, "9.0.1")},
       Strings{"com.tarvik.velmora.cluster", "com.tarvik.bogus"},
       {"com.tarvik.Korvane:kr-1@9.0.1 | domain-c1=INCOMPATIBLE[h1=COMPATIBLE h2=INCOMPATIBLE] "
        "domain-c2=COMPATIBLE[h4=COMPATIBLE] | 1/1/0"},
       {"invalid_filter", "discovery.extensions"}},
      {"only an unknown name: everything and invalid_filter", {Spec(kr, "9.0.1")}, Strings{"com.tarvik.bogus"},
       {everything}, {"invalid_filter", "discovery.extensions"}},
      // The network product's registration is judged under its own name;
      // the other extensions need a filter that does not narrow.
      {"the network product: its registration, no other extension",
       {Spec(kr, "9.0.1")},
       Strings{"com.tarvik.cadrix.management.cadrixt"},
       {"com.tarvik.Korvane:kr-1@9.0.1 | cadrix-ext=COMPATIBLE | 1/0/0"},
       {"discovery.extensions"}},
      {"the precheck's filter: the supervisors",
       {Spec(kr, "9.0.1")},
       Strings{sv},
       {"com.tarvik.Korvane:kr-1@9.0.1 | sv-1=COMPATIBLE | 1/0/0"},
       {"discovery.extensions"}},
      {"a downgrade: the server INCOMPATIBLE first",
       {Spec(kr, "8.0.0")},
       Strings{kr},
       {"com.tarvik.Korvane:kr-1@8.0.0 | kr-1=INCOMPATIBLE | 0/1/0"},
       {"discovery.extensions", "component_downgrade_not_supported"}},
      {"no version: the server's own release, no upgrade path", {Spec(kr, std::nullopt)}, Strings{kr},
       {"com.tarvik.Korvane:kr-1@8.0.3 | | 0/0/0"}, {"discovery.extensions"}},
      {"a supervisor with neither version nor identifier: no row", {Spec(sv, " ", "")}, std::nullopt, {},
       {"empty_target_version"}},
      {"a supervisor install naming both network providers: the server only, one warning",
       {Spec(sv, "v1.30.0-vsc9.0.1", std::nullopt,
             {{{"com.tarvik.cadrix.management.cadrixt", std::nullopt}, {"com.tarvik.velmora.networking", std::nullopt}}})},
       std::nullopt,
       {"com.tarvik.korvane.supervisor:@v1.30.0-vsc9.0.1 | kr-1=COMPATIBLE | 1/0/0"},
       {"discovery.extensions", "invalid_deployment_spec_providers"}},
      {"all four providers: the warning twice",
       {Spec(sv, "v1.30.0-vsc9.0.1", std::nullopt,
             {{{"com.tarvik.cadrix.management.cadrixt", std::nullopt},
               {"com.tarvik.velmora.networking", std::nullopt},
               {"com.tarvik.velmora.zeq", std::nullopt},
               {"com.tarvik.cadrix.ulmar", std::nullopt}}})},
       std::nullopt,
       {"com.tarvik.korvane.supervisor:@v1.30.0-vsc9.0.1 | kr-1=COMPATIBLE | 1/0/0"},
       {"discovery.extensions", "invalid_deployment_spec_providers", "invalid_deployment_spec_providers"}},
      {"a cluster named by its name, the built-in balancer with the server's status",
       {Spec(sv, "v1.30.0-vsc9.0.1", std::nullopt,
             {{{"com.tarvik.velmora.cluster", "cluster-b"}, {"com.tarvik.velmora.zeq", std::nullopt},
               {"com.tarvik.velmora.cluster", "nowhere"}, {"com.tarvik.Nodri", std::nullopt}}})},
       std::nullopt,
       {"com.tarvik.korvane.supervisor:@v1.30.0-vsc9.0.1 | kr-1=COMPATIBLE domain-c2=UNKNOWN[h4=UNKNOWN] "
        "zeq-1=COMPATIBLE | 2/0/1"},
       {"discovery.extensions", "invalid_deployment_target_instance", "invalid_deployment_spec"}},
      {"a supervisor upgrade: services whatever the filter, clusters by it",
       {Spec(sv, "v1.30.0-vsc9.0.1", "sv-1")},
       Strings{"com.tarvik.velmora.cluster"},
       {"com.tarvik.korvane.supervisor:sv-1@v1.30.0-vsc9.0.1 | domain-c1=UNKNOWN[h1=UNKNOWN h2=UNKNOWN] "
        "svc-1=INCOMPATIBLE | 0/1/1"},
       {"discovery.extensions"}},
      {"an unknown supervisor without version: an empty row, two warnings",
       {Spec(sv, std::nullopt, "sv-9")},
       std::nullopt,
       {"com.tarvik.korvane.supervisor:sv-9@ | | 0/0/0"},
       {"discovery.extensions", "invalid_target_instance", "empty_target_version"}},
      {"a release the bundle lacks: the validator's warning once for every check",
       {Spec(kr, "9.9.9")},
       Strings{"com.tarvik.velmora.cluster"},
       {"com.tarvik.Korvane:kr-1@9.9.9 | domain-c1=UNKNOWN[h1=UNKNOWN h2=UNKNOWN] domain-c2=UNKNOWN[h4=UNKNOWN] | 0/0/2"},
       {"discovery.extensions", "invalid_target_version"}},
      {"warnings once each, in the order they first came",
       {Spec("com.tarvik.Nodri", "8.0.2"), Spec(sv, std::nullopt), Spec("com.tarvik.Nodri", "8.0.2"), Spec(kr, "9.0.1"),
        Spec(sv, std::nullopt), Spec("com.tarvik.Nodri", "9.0.0")},
       Strings{kr},
       {"com.tarvik.Nodri:@8.0.2 | | 0/0/0", "com.tarvik.Nodri:@8.0.2 | | 0/0/0",
        "com.tarvik.Korvane:kr-1@9.0.1 | kr-1=COMPATIBLE | 1/0/0", "com.tarvik.Nodri:@9.0.0 | | 0/0/0"},
       {"invalid_target_component", "empty_target_version", "discovery.extensions"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run(c.specs, c.filter);
    ASSERT_TRUE(r) << r.error().Text();
    Strings rows, warnings;
    for (const auto& row : r->Report.Rows) rows.push_back(RowText(row));
    EXPECT_EQ(rows, c.rows);
    ASSERT_TRUE(r->Issues.has_value());
    for (const auto& n : r->Issues->Warnings.value_or(std::vector<util::notifications::Notification>{}))
      warnings.push_back(Short(n.Id));
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_TRUE(r->Issues->Errors.value_or(std::vector<util::notifications::Notification>{}).empty());
  }
}

// The downgrade's warning names the product and both versions; the
// unknown target's resolution names the two target kinds.
TEST_F(ValidationManager, WarningArguments) {
  auto r = Run({Spec("com.tarvik.Korvane", "8.0.0"), Spec("com.tarvik.Nodri", "9.0.0")}, Strings{"com.tarvik.Korvane"});
  ASSERT_TRUE(r) << r.error().Text();
  const auto& w = *r->Issues->Warnings;
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[1].Message.DefaultMessage, "com.tarvik.Korvane cannot move from 8.0.3 to the lower release 8.0.0.");
  EXPECT_EQ(w[1].Resolution->Id, "com.tarvik.korvane.zelc.interop.component_downgrade_not_supported.resolution");
  EXPECT_EQ(w[2].Message.DefaultMessage, "com.tarvik.Nodri cannot be validated as a target.");
  EXPECT_EQ(w[2].Resolution->DefaultMessage, "Validate com.tarvik.Korvane or com.tarvik.korvane.supervisor as the target.");
}

// Without a bundle the run fails and gives no result.
TEST_F(ValidationManager, NoBundleFailsTheRun) {
  auto bundles = compatibility::NewBundleManager(Whitelist(), compatibility::NewFileDataStore(),
                                                 {std::make_shared<NoSource>(), std::make_shared<NoSource>(), {}});
  auto m = NewManager(ctx_, std::make_shared<FakeCollector>(), Whitelist(), bundles);
  EXPECT_FALSE(m->Generate(ctx_, {Spec("com.tarvik.Korvane", "9.0.1")}, std::nullopt));
}

}  // namespace
}  // namespace zelc::interop
