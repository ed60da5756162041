// The associated-products and product-catalog providers over a real
// database table, the simulator as the server (registered extensions) and
// the shipped message bundles.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "quarnrt/common/std_errors.h"
#include "server/discovery/products/whitelist.h"
#include "server/interop/discovery/lookup/lookup_testing.h"
#include "server/localization/localization.h"
#include "server/quarn/impl/korvane/lcm/discovery/associated_products.h"
#include "server/quarn/impl/korvane/lcm/discovery/product_catalog.h"
#include "tests/pg/testpg.h"

namespace zelc::quarnimpl::korvane::lcm::discovery {
namespace {

using json = nlohmann::json;
namespace products = ::zelc::discovery::products;
namespace dt = interop::discovery::testing;
namespace core = ::quarn::core;

constexpr std::string_view kWhitelistFile = "/var/lib/tarvik-zelc/operator/current/productWhitelist.json";
constexpr const char* kWhitelist = R"({"products": {
  "Korvane Server": {"internal_name": "com.tarvik.Korvane"},
  "Tarvik CADRIX": {"internal_name": "com.tarvik.cadrix.management.cadrixt", "versions": ["4.1"]},
  "Tarvik Backup": {"internal_name": "com.tarvik.backup", "versions": ["1.0", "1.0"]},
  "alpha": {"internal_name": "com.tarvik.alpha", "versions": ["1"]},
  "Zeta": {"internal_name": "com.tarvik.zeta", "versions": ["2", "1"]}}})";

const json kServerRegistration = {
    {"serviceId", "kr-uuid-1"}, {"product", "com.tarvik.pqy"}, {"type", "duduvodivirov"}, {"nodeId", "node-1"}};

struct Failure {
  std::string kind;  // the standard error's wire name
  std::string msg, res, text;
  std::vector<std::string> args;
};
Failure Of(const Error& e) {
  Failure f{e.Text(), "", "", "", {}};
  const auto* p = e.Payload<::quarn::bindings::StructurePayload>();
  const auto* s = p ? dynamic_cast<const ::quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
  if (s && s->Messages.size() == 2) {
    f.msg = s->Messages[0].Id;
    const auto& m = s->Messages[0];
    f.args = m.Args;
    if (m.Params) {
      f.args.resize(m.Params->size());
      for (const auto& [pos, param] : *m.Params) f.args.at(std::stoul(pos)) = param.S.value_or("");
    }
    f.text = m.Localized.value_or(m.DefaultMessage);
    f.res = s->Messages[1].Id;
  }
  return f;
}

core::ExecutionContextPtr Caller(const std::string& language = "en") {
  return core::NewExecutionContext(core::NewApplicationContext({{"accept-language", language}}),
                                   core::NewUserPasswordSecurityContext("alice", "secret"));
}

class Providers : public testutil::RootedTest {
 protected:
  static void SetUpTestSuite() {
    env_ = new dt::DiscoverySim(false);
    const char* src = std::getenv("ZELC_SOURCE_DIR");
    ASSERT_TRUE(localization::Initialize(Context::Background(),
                                         std::string(src ? src : ".") + "/server/localization/locale"));
  }
  static void TearDownTestSuite() {
    localization::ResetForTest();
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(env_->StartError().empty()) << env_->StartError();
    RootedTest::SetUp();
    products::ResetForTest();
    ASSERT_TRUE(env_->Sim().Control("reset"));
    conn_ = env_->Prepare(*this, root_.path().string());
    // The server's own registration, by which the lookup finds its node.
    ASSERT_TRUE(env_->Sim().Control("lookup_registrations", json{{"registrations", {kServerRegistration}}}.dump()));
    Put(std::string(kWhitelistFile), kWhitelist);
    // As the service's table may be: no key on id.
    ASSERT_TRUE(db_.Exec(
        "CREATE SCHEMA zelc; CREATE TABLE zelc.manual_discovery_products (id text, name text, version text, "
        "internal_name text, deployments text[])"));
    pool_ = *database::Pool::Open(db_.Conninfo());
    pool_->SetMaxOpenConns(8);
    store_ = std::make_shared<dataproviders::ManualDiscoverProductProvider>(pool_);
  }
  void TearDown() override {
    dt::DiscoverySim::Finish();
    products::ResetForTest();
    RootedTest::TearDown();
  }
  // The provider over the test's table, collecting through the simulator.
  std::shared_ptr<AssociatedProductsImpl> Provider(util::kaltoclient::Connection conn) {
    AssociatedProductsDeps d;
    d.store = store_;
    d.connection = std::move(conn);
    d.newCollector = [this](const Context& ctx, products::CollectorSources s) {
      ++collectors_;
      s.supervisorConnection = conn_;
      return products::NewCollector(ctx, std::move(s));
    };
    return std::make_shared<AssociatedProductsImpl>(std::move(d));
  }
  std::shared_ptr<AssociatedProductsImpl> Provider() { return Provider(conn_); }
  std::string Rows() {
    std::string out;
    for (const auto& r : db_.Query("SELECT id, name, version, internal_name, coalesce(deployments::text, 'NULL') FROM "
                                   "zelc.manual_discovery_products ORDER BY id")) {
      out += r[0] + "|" + r[1] + "|" + r[2] + "|" + r[3] + "|" + r[4] + "\n";
    }
    return out;
  }

  static dt::DiscoverySim* env_;
  testpg::Database db_;
  std::shared_ptr<database::Pool> pool_;
  std::shared_ptr<dataproviders::ManualDiscoverProductProvider> store_;
  util::kaltoclient::Connection conn_;
  std::atomic<int> collectors_{0};
};
dt::DiscoverySim* Providers::env_ = nullptr;

api::AssociatedProductsCreateSpec Spec(std::string name, std::string version, std::vector<std::string> d = {}) {
  api::AssociatedProductsCreateSpec s;
  s.ProductName = std::move(name);
  s.Version = std::move(version);
  s.Deployments = std::move(d);
  return s;
}

TEST_F(Providers, CreateCases) {
  const std::string hostile = "1.0'); DROP TABLE zelc.manual_discovery_products; --$1";
  const std::string longName(kMaxDeploymentLength, 'h');
  struct Case {
    std::string what;
    api::AssociatedProductsCreateSpec spec;
    std::string id;    // the new identifier, or
    Failure failure;   // kind, message and its arguments
  };
  const std::string invalid = "com.tarvik.quarn.std.errors.invalid_argument";
  const std::string badDeployments = "com.tarvik.korvane.lcm.discovery.invalid_deployments";
  const std::vector<Case> cases = {
      {"caller text stays data", Spec("Tarvik Backup", hostile, {"a'b", "$1"}), "com.tarvik.backup_" + hostile, {}},
      {"a version the catalog does not list", Spec("Tarvik Backup", "7.7"), "com.tarvik.backup_7.7", {}},
      {"an empty version", Spec("Zeta", ""), "com.tarvik.zeta_", {}},
      {"an entry without versions", Spec("Korvane Server", "9.0"), "com.tarvik.Korvane_9.0", {}},
      {"the most deployments, each at its longest", Spec("alpha", "1", std::vector<std::string>(kMaxDeployments, longName)),
       "com.tarvik.alpha_1", {}},
      {"an internal name", Spec("com.tarvik.backup", "1.0"), "",
       {invalid, "com.tarvik.korvane.lcm.discovery.product_not_in_catalog",
        "com.tarvik.korvane.lcm.discovery.product_not_in_catalog.resolution", "", {"com.tarvik.backup"}}},
      {"letter case matters", Spec("zeta", "2"), "",
       {invalid, "com.tarvik.korvane.lcm.discovery.product_not_in_catalog", "", "", {"zeta"}}},
      {"a repeat", Spec("Tarvik Backup", "7.7", {"other"}), "",
       {"com.tarvik.quarn.std.errors.already_exists", "com.tarvik.korvane.lcm.discovery.product_already_exists",
        "com.tarvik.korvane.lcm.discovery.product_already_exists.resolution", "", {"com.tarvik.backup_7.7"}}},
      {"one deployment too many", Spec("alpha", "2", std::vector<std::string>(kMaxDeployments + 1, "h")), "",
       {invalid, badDeployments, "", "", {}}},
      {"a deployment too long", Spec("alpha", "2", {longName + "h"}), "", {invalid, badDeployments, "", "", {}}},
      {"a line break", Spec("alpha", "2", {"host\nforged,row"}), "", {invalid, badDeployments, "", "", {}}},
      {"a DEL", Spec("alpha", "2", {"host\x7f"}), "", {invalid, badDeployments, "", "", {}}},
      {"a C1 control in UTF-8", Spec("alpha", "2", {"host\xc2\x85"}), "", {invalid, badDeployments, "", "", {}}},
  };
  auto p = Provider();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = Rows();
    auto id = p->Create(c.spec, *Caller());
    if (!c.id.empty()) {
      ASSERT_TRUE(id) << id.error().Text();
      EXPECT_EQ(*id, c.id);
      continue;
    }
    ASSERT_FALSE(id);
    Failure f = Of(id.error());
    EXPECT_EQ(f.kind, c.failure.kind);
    EXPECT_EQ(f.msg, c.failure.msg);
    if (!c.failure.res.empty()) {
      EXPECT_EQ(f.res, c.failure.res);
    }
    if (c.failure.msg != badDeployments) {
      EXPECT_EQ(f.args, c.failure.args);
    }
    EXPECT_EQ(Rows(), before) << "a refused create writes nothing";
  }
  // Stored as sent, the hostile text included; the table still stands.
  EXPECT_NE(Rows().find("com.tarvik.backup_" + hostile + "|Tarvik Backup|" + hostile +
                        "|com.tarvik.backup|{a'b,$1}\n"),
            std::string::npos)
      << Rows();
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM zelc.manual_discovery_products"), "5");
}

// Creates of one product at once: one stores the row, every other answers
// already exists (the table gained its unique key).
TEST_F(Providers, ConcurrentCreatesOfOneProduct) {
  auto p = Provider();
  constexpr int kCallers = 8;
  std::vector<std::thread> callers;
  std::atomic<int> made{0}, exists{0}, other{0};
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      auto id = p->Create(Spec("alpha", "1"), *Caller());
      if (id) {
        ++made;
      } else if (Of(id.error()).kind == "com.tarvik.quarn.std.errors.already_exists") {
        ++exists;
      } else {
        ++other;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(made, 1);
  EXPECT_EQ(exists, kCallers - 1);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM zelc.manual_discovery_products"), "1");
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM pg_indexes WHERE tablename = 'manual_discovery_products'"), "1");
  // A create whose check ran before the other's write: the table's key
  // answers, as a repeat.
  struct LateCheck : dataproviders::ManualDiscoverProductProviderIf {
    std::shared_ptr<dataproviders::ManualDiscoverProductProviderIf> real;
    Status Delete(const Context& c, const datamodels::Product& p) override { return real->Delete(c, p); }
    Result<bool> Exists(const Context&, const std::string&) override { return false; }
    Result<std::vector<datamodels::Product>> QueryAll(const Context& c) override { return real->QueryAll(c); }
    Result<datamodels::Product> QueryByID(const Context& c, const std::string& id) override {
      return real->QueryByID(c, id);
    }
    Status Save(const Context& c, const datamodels::Product& p) override { return real->Save(c, p); }
    Status Update(const Context& c, const datamodels::Product& p) override { return real->Update(c, p); }
  };
  auto late = std::make_shared<LateCheck>();
  late->real = store_;
  AssociatedProductsImpl racing(AssociatedProductsDeps{.store = late});
  auto again = racing.Create(Spec("alpha", "1", {"other"}), *Caller());
  ASSERT_FALSE(again);
  EXPECT_EQ(Of(again.error()).kind, "com.tarvik.quarn.std.errors.already_exists");
  EXPECT_EQ(Of(again.error()).args, std::vector<std::string>{"com.tarvik.alpha_1"});
  EXPECT_EQ(db_.Scalar("SELECT coalesce(deployments::text, 'NULL') FROM zelc.manual_discovery_products"), "{}");
}

// A hand-added product with a registered product's identifier: both are
// listed (hand-added first), get gives the hand-added one; change and
// remove reach only hand-added rows.
TEST_F(Providers, ListGetUpdateDelete) {
  auto reg = env_->Sim().Control(
      "extensions", json{{"extensions",
                          {{{"key", "com.tarvik.cadrix.management.cadrixt"},
                            {"version", "4.1"},
                            {"server", {{{"url", "https://cadrix.remote.test/api"}}}}}}}}
                        .dump());
  ASSERT_TRUE(reg) << reg.error().Text();
  auto p = Provider();
  auto made = p->Create(Spec("Tarvik CADRIX", "4.1", {"by.hand"}), *Caller());
  ASSERT_TRUE(made) << made.error().Text();
  const std::string id = "com.tarvik.cadrix.management.cadrixt_4.1";
  EXPECT_EQ(*made, id);

  auto list = p->List(*Caller());
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].InstalledProduct, id);
  EXPECT_FALSE((*list)[0].Auto);
  EXPECT_EQ((*list)[0].Deployments, std::vector<std::string>{"by.hand"});
  EXPECT_EQ((*list)[1].InstalledProduct, id);
  EXPECT_TRUE((*list)[1].Auto);
  EXPECT_EQ((*list)[1].Name, "Tarvik CADRIX");
  EXPECT_FALSE((*list)[1].TargetVersion);

  auto one = p->Get(id, *Caller());
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_FALSE(one->Auto);
  auto cased = p->Get("com.tarvik.CADRIX.management.cadrixt_4.1", *Caller());
  ASSERT_FALSE(cased);
  EXPECT_EQ(Of(cased.error()).kind, "com.tarvik.quarn.std.errors.not_found");
  EXPECT_EQ(Of(cased.error()).args, std::vector<std::string>{"com.tarvik.CADRIX.management.cadrixt_4.1"});
  EXPECT_EQ(collectors_, 3) << "one collector a call";

  // An update without deployments clears them and keeps the rest.
  ASSERT_TRUE(p->Update(id, {}, *Caller()));
  EXPECT_EQ(Rows(), id + "|Tarvik CADRIX|4.1|com.tarvik.cadrix.management.cadrixt|{}\n");
  api::AssociatedProductsUpdateSpec bad;
  bad.Deployments = {"a\tb"};
  EXPECT_EQ(Of(p->Update(id, bad, *Caller()).error()).msg, "com.tarvik.korvane.lcm.discovery.invalid_deployments");
  ASSERT_TRUE(p->Delete(id, *Caller()));
  EXPECT_EQ(Rows(), "");
  // Now only the registered product has the identifier: not found.
  for (auto s : {p->Update(id, {}, *Caller()), p->Delete(id, *Caller())}) {
    ASSERT_FALSE(s);
    EXPECT_EQ(Of(s.error()).kind, "com.tarvik.quarn.std.errors.not_found");
    EXPECT_EQ(Of(s.error()).msg, "com.tarvik.korvane.lcm.discovery.product_not_found");
    EXPECT_EQ(Of(s.error()).args, std::vector<std::string>{id});
  }
}

// Without a session no collector is made; a source that fails fails the
// whole list, and the session goes back either way.
TEST_F(Providers, SessionAndSourceFailures) {
  util::kaltoclient::Connection refused = conn_;
  refused.Port = 1;  // nothing listens
  auto p = Provider(refused);
  for (bool list : {true, false}) {
    Error e = list ? p->List(*Caller()).error() : p->Get("x", *Caller()).error();
    Failure f = Of(e);
    EXPECT_EQ(f.kind, "com.tarvik.quarn.std.errors.error");
    EXPECT_EQ(f.msg, "com.tarvik.korvane.zelc.undetected.product.general.error");
    EXPECT_EQ(f.res, "korvane.deployment.migration_upgrade.general_resolution");
  }
  EXPECT_EQ(collectors_, 0);

  auto held = util::kaltoclient::Get(Context::Background(), conn_);
  ASSERT_TRUE(held) << held.error().Text();
  ASSERT_TRUE(db_.Exec("DROP TABLE zelc.manual_discovery_products"));
  auto good = Provider();
  auto list = good->List(*Caller());
  ASSERT_FALSE(list);
  EXPECT_EQ(Of(list.error()).msg, "com.tarvik.korvane.lcm.discovery.list_products");
  EXPECT_EQ(Of(list.error()).res, "com.tarvik.korvane.zelc.general_resolution");
  auto one = good->Get("x", *Caller());
  ASSERT_FALSE(one);
  EXPECT_EQ(Of(one.error()).msg, "com.tarvik.korvane.lcm.discovery.get_product");
  EXPECT_EQ(Of(one.error()).args, std::vector<std::string>{"x"});
  EXPECT_EQ(util::kaltoclient::UseCount(*held), 1) << "only the test's own Get is left";
  util::kaltoclient::Release(Context::Background(), *held);
}

// The texts follow the caller's accept-language.
TEST_F(Providers, ErrorsInTheCallersLanguage) {
  auto p = Provider();
  for (const auto& [language, text] : std::vector<std::pair<std::string, std::string>>{
           {"es", "Ningún producto tiene el identificador nope."}, {"fr", "Aucun produit n'a l'identifiant nope."}}) {
    auto s = p->Delete("nope", *Caller(language));
    ASSERT_FALSE(s);
    EXPECT_EQ(Of(s.error()).text, text);
  }
}

TEST_F(Providers, CatalogInByteOrderWithTheFilesVersions) {
  ProductCatalogImpl catalog;
  auto list = catalog.List(*Caller());
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> got;
  for (const auto& s : *list) got.push_back(s.Name + ":" + json(s.Versions).dump());
  EXPECT_EQ(got, (std::vector<std::string>{R"(Tarvik Backup:["1.0","1.0"])", R"(Tarvik CADRIX:["4.1"])",
                                           R"(Zeta:["2","1"])", R"(alpha:["1"])"}));
}

// A catalogue missing at the first call fails that call only.
TEST_F(Providers, CatalogLoadTriedAgain) {
  products::ResetForTest();
  ASSERT_EQ(::unlink(Real(std::string(kWhitelistFile)).c_str()), 0);
  ProductCatalogImpl catalog;
  auto missing = catalog.List(*Caller("es"));
  ASSERT_FALSE(missing);
  Failure f = Of(missing.error());
  EXPECT_EQ(f.kind, "com.tarvik.quarn.std.errors.error");
  EXPECT_EQ(f.msg, "com.tarvik.korvane.zelc.undetected.product.general.error");
  EXPECT_EQ(f.res, "com.tarvik.korvane.zelc.general_resolution");
  EXPECT_EQ(f.text, "Se ha producido un error interno.");
  Put(std::string(kWhitelistFile), kWhitelist);
  auto back = catalog.List(*Caller());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->size(), 4u);
}

}  // namespace
}  // namespace zelc::quarnimpl::korvane::lcm::discovery
