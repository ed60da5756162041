/*
 * Runs the provider against a real table, from saving through listing, updating and deleting, and
 * reads back deployment texts written straight into the table. A counting log output stands in for
 * the process logger to show that huge products give small log lines. A last test uses a pool that
 * cannot connect.
 */
#include "server/dataproviders/manual_products.h"

#include <gtest/gtest.h>

#include <atomic>

#include "server/logger/logger.h"
#include "server/pkg/logger/output.h"
#include "tests/pg/testpg.h"

namespace zelc::dataproviders {
namespace {

using datamodels::Product;

// A product with nothing but its identifier, enough for calls that fail or match no row.
Product WithID(const std::string& id) {
  Product p;
  p.Identifier = id;
  return p;
}

class ManualProductsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The primary key makes a second insert of an id fail. Deployments is a plain text column, so
    // the tests can store forms that are not valid arrays.
    ASSERT_TRUE(db.Exec(
        "CREATE SCHEMA zelc; CREATE TABLE zelc.manual_discovery_products (id text PRIMARY KEY, name text, "
        "version text, internal_name text, deployments text)"));
    pool = *database::Pool::Open(db.Conninfo());
    provider = std::make_unique<ManualDiscoverProductProvider>(pool);
  }
  // Declared before the pool and the provider: members are destroyed in reverse order, so the
  // pool's last owner here goes before the database does.
  testpg::Database db;
  std::shared_ptr<database::Pool> pool;
  std::unique_ptr<ManualDiscoverProductProvider> provider;
  Context ctx = Context::Background();
};

TEST_F(ManualProductsTest, CreateListUpdateDelete) {
  // The third field is the internal name and the fourth the version, whereas the table has them
  // the other way round. "b example" keeps its space, since Save writes the brace form, which is
  // not stripped.
  Product p{"id-1", "NetProd", "netprod", "4.1", false, {"a.example", "b example"}, ""};
  ASSERT_TRUE(provider->Save(ctx, p));
  EXPECT_TRUE(*provider->Exists(ctx, "id-1"));
  EXPECT_FALSE(*provider->Exists(ctx, "id-2"));
  auto all = provider->QueryAll(ctx);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  Product want = p;
  // Saved with an empty category, the product comes back with the one that reading assigns.
  want.Category = "Manual";
  EXPECT_EQ((*all)[0], want);

  // Only the deployments change; an unknown ID is no error.
  Product delta = p;
  // Sent along to show that Update leaves the stored name alone.
  delta.Name = "ignored";
  delta.Deployments = {"c"};
  ASSERT_TRUE(provider->Update(ctx, delta));
  ASSERT_TRUE(provider->Update(ctx, WithID("id-unknown")));
  all = provider->QueryAll(ctx);
  EXPECT_EQ((*all)[0].Name, "NetProd");
  EXPECT_EQ((*all)[0].Deployments, std::vector<std::string>{"c"});

  auto dup = provider->Save(ctx, p);
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().Text().find("duplicate key"), std::string::npos);

  ASSERT_TRUE(provider->Delete(ctx, p));
  EXPECT_FALSE(*provider->Exists(ctx, "id-1"));
  EXPECT_TRUE(provider->QueryAll(ctx)->empty());
}

TEST_F(ManualProductsTest, AutoDiscoveredProductsAreNeverStored) {
  Product p{"auto-1", "x", "x", "1", true, {}, ""};
  auto s = provider->Save(ctx, p);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "not allowed product to save");
  // Asks the table itself, so the refusal is shown to come before any insert.
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM zelc.manual_discovery_products"), "0");
}

// Row 3 is the bracketed form with a space after the comma, row 4 shows that a space inside a name
// is lost, and row 5 that the quoted brace form keeps it.
TEST_F(ManualProductsTest, StoredDeploymentForms) {
  ASSERT_TRUE(db.Exec(
      "INSERT INTO zelc.manual_discovery_products VALUES "
      "('1','n','v','i',NULL),('2','n','v','i',''),('3','n','v','i','[host-a, host-b]'),"
      "('4','n','v','i','[a b]'),('5','n','v','i','{x,\"y z\"}')"));
  auto all = provider->QueryAll(ctx);
  ASSERT_TRUE(all) << all.error().Text();
  std::map<std::string, std::vector<std::string>> got;
  for (auto& p : *all) got[p.Identifier] = p.Deployments;
  EXPECT_EQ(got["1"], std::vector<std::string>{});
  EXPECT_EQ(got["2"], std::vector<std::string>{});
  EXPECT_EQ(got["3"], (std::vector<std::string>{"host-a", "host-b"}));
  EXPECT_EQ(got["4"], std::vector<std::string>{"ab"});
  EXPECT_EQ(got["5"], (std::vector<std::string>{"x", "y z"}));

  // One bad row fails the whole list.
  ASSERT_TRUE(db.Exec("INSERT INTO zelc.manual_discovery_products VALUES ('6','n','v','i','{broken')"));
  auto bad = provider->QueryAll(ctx);
  EXPECT_FALSE(bad);
  ASSERT_TRUE(db.Exec("INSERT INTO zelc.manual_discovery_products VALUES ('7',NULL,'v','i',NULL)"));
  EXPECT_FALSE(provider->QueryAll(ctx));
}

// The bytes the log lines take, whatever their level.
class LogBytes : public pkg::logger::Output {
 public:
  // The lowest level, so that debug lines, which carry the product too, are counted as well.
  LogBytes() { level = pkg::logger::Level::Trace; }
  void Write(const pkg::logger::Entry& e) override { bytes += e.message.size(); }
  // Atomic, so entries written from several threads would add up correctly.
  std::atomic<std::size_t> bytes{0};
};

// A caller's product of 100 KB fields, stored, refused as a duplicate,
// updated and deleted: the log takes a bounded part of it each time.
TEST_F(ManualProductsTest, AHugeProductTakesABoundedLog) {
  const std::string huge(100 * 1024, 'n');
  // The key a little over the bound: an index entry cannot hold 100 KB.
  Product p{"id-" + std::string(1500, 'i'), huge, huge, huge, false, {huge}, ""};
  // Kept to be put back after the four calls, as the logger is shared by the whole process.
  auto saved = logger::Process();
  auto counted = std::make_shared<LogBytes>();
  logger::SetProcessLoggerForTest(logger::Logger(counted));
  EXPECT_TRUE(provider->Save(ctx, p));
  // The same id again: this takes the error path, where the line carries both the product and the
  // database error.
  EXPECT_FALSE(provider->Save(ctx, p));
  EXPECT_TRUE(provider->Update(ctx, p));
  EXPECT_TRUE(provider->Delete(ctx, p));
  logger::SetProcessLoggerForTest(saved);
  // Shows that the counter was in use at all; without it, a logger that wrote nothing would pass
  // the next check.
  EXPECT_GT(counted->bytes.load(), 0u);
  // The bound covers all four calls together, while a single copy of the product is about 400 KB.
  EXPECT_LT(counted->bytes.load(), 16u * 1024u);
}

TEST(ManualProductsDown, ConnectionFailureIsReported) {
  // Opening succeeds because it only checks the string; each call below fails when it needs a
  // connection.
  auto pool = *database::Pool::Open("host=/nonexistent/dir user=x dbname=KRDB sslmode=disable");
  ManualDiscoverProductProvider provider(pool);
  Context ctx = Context::Background();
  EXPECT_FALSE(provider.QueryAll(ctx));
  EXPECT_FALSE(provider.Exists(ctx, "x"));
  EXPECT_FALSE(provider.Save(ctx, WithID("a")));
}

}  // namespace
}  // namespace zelc::dataproviders
