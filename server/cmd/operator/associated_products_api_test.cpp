// The associated products and the product catalog as the real zelc serves
// them in its sandbox root: over its own database pool (a PostgreSQL of the
// test's own on the appliance's socket folder) and the simulator as the
// local server, with a catalogue fixture.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "server/cmd/operator/sandbox_zelc.h"
#include "tests/pg/server.h"
#include "tests/sim/sim_server.h"

namespace zelc::cmd {
namespace {

using sandbox::Answer;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kWhitelist = R"({"products": {
  "Korvane Server": {"internal_name": "com.tarvik.Korvane"},
  "Tarvik CADRIX": {"internal_name": "com.tarvik.cadrix.management.cadrixt", "versions": ["4.1"]},
  "Tarvik Backup": {"internal_name": "com.tarvik.backup", "versions": ["1.0", "1.0"]},
  "alpha": {"internal_name": "com.tarvik.alpha", "versions": ["1"]},
  "Zeta": {"internal_name": "com.tarvik.zeta", "versions": ["2"]}}})";
constexpr const char* kWhitelistFile = "/var/lib/tarvik-zelc/operator/current/productWhitelist.json";

class AssociatedProductsApi : public sandbox::SandboxZelc {
 protected:
  void SetUp() override {
    SandboxZelc::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    restBase_ = "/lcm/rest/korvane/lcm/discovery/";
    // KRDB on the appliance's socket folder; the service connects as its
    // user over the socket (its pg_hba line says so).
    fs::permissions(pgDir_.path(), fs::perms(0755));
    pg_ = std::make_unique<testpg::Server>(
        testpg::ServerOptions{.dataDir = pgDir_ / "data", .socketDir = pgDir_ / "sock", .listen = "", .netns = "",
                              .settings = {}, .hba = {}});
    ASSERT_TRUE(pg_->Init());
    ASSERT_TRUE(pg_->Start());
    ASSERT_TRUE(pg_->Exec("postgres", "CREATE ROLE zelcuser LOGIN"));
    ASSERT_TRUE(pg_->Exec("postgres", "CREATE DATABASE \"KRDB\" OWNER zelcuser"));
    // As the appliance may hold it: no key on id.
    ASSERT_TRUE(pg_->Exec("KRDB",
                          "CREATE SCHEMA zelc AUTHORIZATION zelcuser; CREATE TABLE zelc.manual_discovery_products "
                          "(id text, name text, version text, internal_name text, deployments text[]);"
                          "ALTER TABLE zelc.manual_discovery_products OWNER TO zelcuser"));
    testutil::WriteFile(Path("/storage/db/zpostgres/pg_hba.conf"), "local KRDB zelcuser peer map=zelc\n");
    fs::create_directories(Path("/var/run"));
    fs::create_directory_symlink(pgDir_ / "sock", Path("/var/run/zpostgres"));
    testutil::WriteFile(Path(kWhitelistFile), kWhitelist);

    auto server = testsim::SimServer::Start({.args = {"--http-port", "1080"}});
    ASSERT_TRUE(server) << server.error().Text();
    sim_ = std::move(*server);
  }
  // The appliance of version 9.0.0 with its service account, whose token
  // the simulator issues.
  void StartAppliance() {
    std::vector<std::string> env = ApplianceEnv(*sim_);
    ASSERT_TRUE(sim_->Control("lcm_proxy", json{{"socket", sock_}}.dump()));
    // The server's own registration (the simulator's instance UUID), by
    // which the lookup finds its node,
    // and two registered extensions.
    ASSERT_TRUE(sim_->Control("lookup_registrations",
                              json{{"registrations",
                                    {{{"serviceId", "5f1c2b3a-0d4e-4f60-9a7b-8c9d0e1f2a3b"}, {"product", "com.tarvik.pqy"},
                                      {"type", "duduvodivirov"}, {"nodeId", "node-1"}}}}}
                                  .dump()));
    ASSERT_TRUE(sim_->Control(
        "extensions",
        json{{"extensions",
              {{{"key", "com.tarvik.cadrix.management.cadrixt"}, {"version", "4.1"},
                {"server", {{{"url", "https://cadrix.remote.test/api"}}}}},
               {{"key", "com.tarvik.backup"}, {"version", "1.0"}, {"server", {{{"url", "https://backup.remote.test/"}}}}}}}}
            .dump()));
    Start(env);
  }
  std::string Rows() { return pg_->Query("KRDB", "SELECT id, name, version, deployments FROM zelc.manual_discovery_products ORDER BY id"); }
  static std::vector<std::string> Args(const Answer& a) {
    std::vector<std::string> out;
    json j = a.Json();
    if (!j.contains("messages") || j["messages"].empty()) return out;
    const json& m = j["messages"][0];
    if (m.contains("params") && m["params"].is_object()) {
      for (size_t i = 0; i < m["params"].size(); ++i) out.push_back(m["params"][std::to_string(i)].value("s", ""));
    }
    return out;
  }

  testutil::TempDir pgDir_;
  std::unique_ptr<testpg::Server> pg_;
  std::unique_ptr<testsim::SimServer> sim_;
};

TEST_F(AssociatedProductsApi, AddChangeRemoveBesideTheDiscoveredOnes) {
  ASSERT_NO_FATAL_FAILURE(StartAppliance());
  const std::string id = "com.tarvik.cadrix.management.cadrixt_4.1";
  Answer made = Rest("POST", "associated-products", R"({"product_name":"Tarvik CADRIX","version":"4.1","deployments":["by.hand"]})");
  ASSERT_EQ(made.status, 201) << made.body << testutil::ReadFile(log_);
  EXPECT_EQ(made.Json(), id);
  const std::string stored = Rows();
  EXPECT_EQ(stored, id + "|Tarvik CADRIX|4.1|{by.hand}");

  Answer again = Rest("POST", "associated-products", R"({"product_name":"Tarvik CADRIX","version":"4.1"})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.FirstMessage(), "com.tarvik.korvane.lcm.discovery.product_already_exists") << again.body;
  EXPECT_EQ(Args(again), std::vector<std::string>{id}) << again.body;
  EXPECT_EQ(Rows(), stored);
  // The table gained its key at the first create.
  EXPECT_EQ(pg_->Query("KRDB", "SELECT count(*) FROM pg_indexes WHERE tablename = 'manual_discovery_products'"), "1");

  // Without a version the provider is not called: no "com.tarvik.alpha_".
  Answer noVersion = Rest("POST", "associated-products", R"({"product_name":"alpha"})");
  EXPECT_EQ(noVersion.status, 400);
  EXPECT_EQ(noVersion.Json().value("error_type", ""), "INVALID_ARGUMENT") << noVersion.body;
  Answer internal = Rest("POST", "associated-products", R"({"product_name":"com.tarvik.alpha","version":"1"})");
  EXPECT_EQ(internal.status, 400);
  EXPECT_EQ(internal.FirstMessage(), "com.tarvik.korvane.lcm.discovery.product_not_in_catalog") << internal.body;
  Answer forged = Rest("POST", "associated-products", R"({"product_name":"alpha","version":"1","deployments":["a\nb"]})");
  EXPECT_EQ(forged.status, 400);
  EXPECT_EQ(forged.FirstMessage(), "com.tarvik.korvane.lcm.discovery.invalid_deployments") << forged.body;
  EXPECT_EQ(Rows(), stored);

  // Listed twice under one identifier, hand-added first; get gives that one.
  Answer list = Rest("GET", "associated-products");
  ASSERT_EQ(list.status, 200) << list.body << testutil::ReadFile(log_);
  std::vector<std::string> seen;
  for (const auto& p : list.Json()) seen.push_back(p.value("installed_product", "") + (p.value("auto", false) ? " auto" : " hand"));
  EXPECT_EQ(seen, (std::vector<std::string>{id + " hand", id + " auto", "com.tarvik.backup_1.0 auto"})) << list.body;
  Answer one = Rest("GET", "associated-products/" + id);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_FALSE(one.Json().value("auto", true));
  EXPECT_EQ(Rest("GET", "associated-products/com.tarvik.CADRIX.management.cadrixt_4.1").status, 404);
  // The same over JSON-RPC.
  json rpc = Rpc("com.tarvik.korvane.lcm.discovery.associated_products", "get", {{"product", id}});
  ASSERT_TRUE(rpc.contains("output")) << rpc.dump();
  EXPECT_NE(rpc["output"].dump().find(R"("installed_product":")" + id), std::string::npos) << rpc.dump();
  EXPECT_EQ(sandbox::ErrorKind(Rpc("com.tarvik.korvane.lcm.discovery.associated_products", "get", {{"product", "nope"}})),
            "com.tarvik.quarn.std.errors.not_found");

  // The caller's language.
  headers_ = {"Accept-Language: fr"};
  Answer french = Rest("DELETE", "associated-products/com.tarvik.backup_1.0");
  headers_.clear();
  EXPECT_EQ(french.status, 404);
  EXPECT_NE(french.body.find("Aucun produit n'a l'identifiant com.tarvik.backup_1.0."), std::string::npos) << french.body;
  EXPECT_EQ(Rest("PATCH", "associated-products/com.tarvik.backup_1.0", "{}").status, 404);

  Answer cleared = Rest("PATCH", "associated-products/" + id, "{}");
  EXPECT_EQ(cleared.status, 204) << cleared.body;
  EXPECT_EQ(Rows(), id + "|Tarvik CADRIX|4.1|{}");
  Answer put = Rest("PUT", "associated-products/" + id, "{}");
  EXPECT_EQ(put.status, 404);
  EXPECT_EQ(put.FirstMessage(), "quarn.protocol.server.rest.http_not_found") << put.body;
  EXPECT_EQ(Rest("DELETE", "associated-products/" + id).status, 204);
  EXPECT_EQ(Rows(), "");
  EXPECT_EQ(Stop(), 0);
}

// The catalogue missing at the first call fails that call only; then its
// entries with versions in byte order, versions as the file has them.
TEST_F(AssociatedProductsApi, CatalogOfAddableProducts) {
  fs::remove(Path(kWhitelistFile));
  ASSERT_NO_FATAL_FAILURE(StartAppliance());
  EXPECT_EQ(Rest("GET", "product-catalog").status, 500);
  testutil::WriteFile(Path(kWhitelistFile), kWhitelist);
  Answer got = Rest("GET", "product-catalog");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.Json(), json::parse(R"([{"name":"Tarvik Backup","versions":["1.0","1.0"]},
    {"name":"Tarvik CADRIX","versions":["4.1"]},{"name":"Zeta","versions":["2"]},{"name":"alpha","versions":["1"]}])"));
  EXPECT_EQ(Rest("POST", "product-catalog", "{}").status, 404);
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace zelc::cmd
