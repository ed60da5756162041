// Latency of the associated-products list: 50 hand-added rows in a
// PostgreSQL table and 200 whitelisted extensions registered with the
// simulator standing in for the server. Goal: median under 300 ms, one
// collector pass a call.
//
//   associated_products_bench [calls] 2>/dev/null   (default 100; run as root; the log goes to stderr)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/discovery/products/whitelist.h"
#include "server/interop/discovery/lookup/lookup_testing.h"
#include "server/quarn/impl/korvane/lcm/discovery/associated_products.h"
#include "tests/pg/testpg.h"

namespace {

using json = nlohmann::json;
namespace products = zelc::discovery::products;
namespace impl = zelc::quarnimpl::korvane::lcm::discovery;
namespace core = quarn::core;

constexpr int kRows = 50;
constexpr int kExtensions = 200;

// The file helper's root for the program, as a rooted test has it.
struct Root : zelc::testutil::RootedTest {
  void TestBody() override {}
  void Begin() { SetUp(); }
  std::string Path() const { return root_.path().string(); }
};

}  // namespace

int main(int argc, char** argv) {
  if (::getuid() != 0) {
    std::fprintf(stderr, "run as root (postgres user)\n");
    return 2;
  }
  const long calls = argc > 1 ? std::atol(argv[1]) : 100;
  if (calls <= 0 || calls > 100000) {
    std::fprintf(stderr, "calls: 1 to 100000\n");
    return 2;
  }
  Root root;
  root.Begin();
  zelc::interop::discovery::testing::ApplianceAddresses here;
  zelc::interop::discovery::testing::DiscoverySim env(false);
  if (!env.StartError().empty()) {
    std::fprintf(stderr, "simulator: %s\n", env.StartError().c_str());
    return 1;
  }
  auto conn = env.Prepare(root, root.Path());

  json whitelist = {{"products", json::object()}}, extensions = json::array();
  for (int i = 0; i < kExtensions; ++i) {
    const std::string name = "com.tarvik.bench" + std::to_string(i);
    whitelist["products"]["Bench " + std::to_string(i)] = {{"internal_name", name}, {"versions", {"1.0"}}};
    extensions.push_back({{"key", name}, {"version", "1." + std::to_string(i)},
                          {"server", {{{"url", "https://198.51.100." + std::to_string(1 + i % 250) + "/"}}}}});
  }
  zelc::testutil::WriteFile(root.Path() + "/var/lib/tarvik-zelc/operator/current/productWhitelist.json", whitelist.dump());
  products::ResetForTest();
  auto ok = env.Sim().Control("extensions", json{{"extensions", extensions}}.dump());
  auto node = env.Sim().Control(
      "lookup_registrations",
      json{{"registrations",
            {{{"serviceId", "kr-uuid-1"}, {"product", "com.tarvik.pqy"}, {"type", "duduvodivirov"}, {"nodeId", "node-1"}}}}}
          .dump());
  if (!ok || !node) {
    std::fprintf(stderr, "simulator control failed\n");
    return 1;
  }

  zelc::testpg::Database db("associated_products_bench");
  std::string sql =
      "CREATE SCHEMA zelc; CREATE TABLE zelc.manual_discovery_products (id text PRIMARY KEY, name text, version text, "
      "internal_name text, deployments text[]);";
  for (int i = 0; i < kRows; ++i) {
    const std::string n = std::to_string(i);
    sql += "INSERT INTO zelc.manual_discovery_products VALUES ('com.tarvik.hand" + n + "_1', 'Hand " + n +
           "', '1', 'com.tarvik.hand" + n + "', '{h" + n + ".example,10.0.0." + n + "}');";
  }
  if (!db.Exec(sql)) return 1;
  auto pool = zelc::database::Pool::Open(db.Conninfo());
  if (!pool) return 1;
  (*pool)->SetMaxOpenConns(3);

  std::atomic<long> passes{0};
  impl::AssociatedProductsDeps deps;
  deps.store = std::make_shared<zelc::dataproviders::ManualDiscoverProductProvider>(*pool);
  deps.connection = conn;
  deps.newCollector = [&](const zelc::Context& ctx, products::CollectorSources s) {
    ++passes;
    s.supervisorConnection = conn;
    return products::NewCollector(ctx, std::move(s));
  };
  impl::AssociatedProductsImpl provider(std::move(deps));
  auto ec = core::NewExecutionContext(core::NewApplicationContext({{"accept-language", std::string("en")}}),
                                      core::NewUserPasswordSecurityContext("alice", "secret"));

  auto once = [&]() -> double {
    auto t0 = std::chrono::steady_clock::now();
    auto list = provider.List(*ec);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!list || list->size() != static_cast<size_t>(kRows + kExtensions)) {
      std::fprintf(stderr, "list failed: %s\n", list ? std::to_string(list->size()).c_str() : list.error().Text().c_str());
      std::exit(1);
    }
    return ms;
  };
  for (int i = 0; i < 3; ++i) once();  // the pooled session and the connections
  passes = 0;
  std::vector<double> ms;
  for (long i = 0; i < calls; ++i) ms.push_back(once());
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))]; };
  std::printf("associated products list: %d hand-added + %d extensions, %ld calls\n", kRows, kExtensions, calls);
  std::printf("median %.1f ms  p99 %.1f ms  max %.1f ms  collector passes per call %.2f\n", at(0.5), at(0.99),
              ms.back(), static_cast<double>(passes.load()) / static_cast<double>(calls));
  zelc::interop::discovery::testing::DiscoverySim::Finish();
  return 0;
}
