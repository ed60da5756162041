/*
 * Checks the array texts, the connection-string verdicts and the pool, the last against a real
 * PostgreSQL server. The PoolTest cases open a pool on the fixture's own database, while the
 * InitDb test goes through the process-wide pool and closes it again. The limit test sends eight
 * threads through one pool while a connection outside it blocks their statements, so the count of
 * running statements can be sampled at leisure. The timeout test shows that a cancelled statement
 * leaves the pool usable.
 */
#include "server/database/database.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "tests/pg/testpg.h"
#include "tests/testutil/thread.h"
#include "tests/testutil/wait_for.h"

namespace zelc::database {
namespace {

using namespace std::chrono_literals;

// An unquoted NULL is dropped but a quoted one is ordinary text, so {a,NULL,"NULL"} gives two
// items, a and NULL. An empty array is valid, while an empty text, a trailing comma, a missing
// brace or quote and a nested array are errors.
TEST(TextArray, Literals) {
  struct Case {
    std::string in;
    bool ok;
    std::vector<std::string> out;
  } cases[] = {
      {"{}", true, {}},
      {"{a,b}", true, {"a", "b"}},
      {"{\"a b\",\"c\\\"d\",e}", true, {"a b", "c\"d", "e"}},
      {"{a,NULL,\"NULL\"}", true, {"a", "NULL"}},
      {"{ab}", true, {"ab"}},
      {"", false, {}},
      {"{a,}", false, {}},
      {"{a", false, {}},
      {"[a,b]", false, {}},
      {"{\"a}", false, {}},
      {"{{a}}", false, {}},
  };
  for (const auto& c : cases) {
    auto r = ParseTextArray(c.in);
    EXPECT_EQ(bool(r), c.ok) << c.in;
    if (r && c.ok) {
      EXPECT_EQ(*r, c.out) << c.in;
    }
  }
  // The empty item matters here: the parser refuses a bare empty element, as {a,} above shows, so
  // the formatter has to write it in a form the parser accepts.
  std::vector<std::string> round{"plain", "with space", "q\"uote", "back\\slash", ""};
  EXPECT_EQ(*ParseTextArray(FormatTextArray(round)), round);
}

// Opening checks the connection string without libpq when the string is of
// the plain form the configuration writes; whatever the string, the verdict
// and the message are libpq's own.
TEST(ConnectionString, OpenGivesLibpqsVerdict) {
  // The last case holds a zero byte, so its length of 19 is given explicitly. libpq reads a C
  // string and stops at that byte, seeing user='a with an open quote, so Open has to refuse the
  // whole string with the same message.
  const std::string cases[] = {
      "user=zelcuser dbname=KRDB host=/var/run/zpostgres sslmode=disable",
      "user='a b' dbname='it\\'s' host=localhost password='p\\\\w\\'' port=5432 sslmode=disable",
      "  user=x\tdbname=y  ",
      "user=''",
      "",
      "user",
      "user=x dbname",
      "user=x nosuchoption=1",
      "user='unterminated",
      "user='ends in a backslash\\",
      "user=a\\b",
      "user='a'dbname=b",
      "user= x",
      "user =x",
      "postgresql://u@localhost/KRDB",
      std::string("user='a\0b' dbname=c", 19),
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    char* err = nullptr;
    // On failure the result is null and err points to a message libpq allocated, which is copied
    // before PQfreemem releases it.
    PQconninfoOption* opts = PQconninfoParse(c.c_str(), &err);
    std::string want = err ? err : "";
    if (err) PQfreemem(err);
    if (opts) PQconninfoFree(opts);
    while (!want.empty() && want.back() == '\n') want.pop_back();
    auto pool = Pool::Open(c);
    EXPECT_EQ(bool(pool), opts != nullptr);
    if (!pool) {
      // libpq ends its messages with a newline; it is stripped from the expected text above, so
      // Open's error must come without one.
      EXPECT_EQ(pool.error().Text(), want);
    }
  }
}

// GoogleTest builds a new fixture for each test, so no test sees the tables, locks or connections
// of another.
class PoolTest : public ::testing::Test {
 protected:
  testpg::Database db;
  Context ctx = Context::Background();
};

TEST_F(PoolTest, QueriesWithParametersAndNulls) {
  auto pool = Pool::Open(db.Conninfo());
  ASSERT_TRUE(pool);
  // The quote and semicolon in the first value show that parameters travel apart from the SQL
  // text: the value comes back unchanged. The integer 42 comes back as the text "42", and nullopt
  // makes the round trip as NULL.
  auto r = (*pool)->Query(ctx, "SELECT $1::text AS a, $2::text AS b, 42 AS c", {std::string("x'; DROP"), std::nullopt});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->columns, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(r->rows[0][0], "x'; DROP");
  EXPECT_FALSE(r->rows[0][1]);
  EXPECT_EQ(r->rows[0][2], "42");
  auto bad = (*pool)->Query(ctx, "SELECT * FROM nowhere");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("nowhere"), std::string::npos);
  // The connection survives a failed statement.
  EXPECT_TRUE((*pool)->Query(ctx, "SELECT 1"));
}

// Eight queries wait on a lock the test holds on a connection of its own:
// three of them on the pool's connections, the rest for one, for as long as
// the test holds it, so the sampling sees them running however late a
// loaded machine starts them.
TEST_F(PoolTest, NeverMoreThanTheMaximumOpen) {
  auto pool = *Pool::Open(db.Conninfo());
  pool->SetMaxOpenConns(3);
  pool->SetMaxIdleConns(3);
  // This connection is opened directly with libpq, so it takes no slot in the pool and is not part
  // of OpenConnections.
  std::unique_ptr<PGconn, decltype(&PQfinish)> holder(PQconnectdb(db.Conninfo().c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(holder.get()), CONNECTION_OK) << PQerrorMessage(holder.get());
  auto exec = [&](const char* sql) {
    PGresult* r = PQexec(holder.get(), sql);
    const bool done = PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
    return done;
  };
  // An exclusive lock held by the session. The pool's statements ask for the same key in shared
  // mode, so they wait for this holder but not for one another, and their locks end with their own
  // transactions.
  ASSERT_TRUE(exec("SELECT pg_advisory_lock(7301)")) << PQerrorMessage(holder.get());
  std::atomic<int> entered{0}, ok{0};
  // On an early way out the lock is let go before each join.
  std::vector<testutil::Thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back(
        [&] {
          // Counted before the query starts, so entered reaches 8 even though at most three
          // statements can be running.
          ++entered;
          if (pool->Query(Context::Background(), "SELECT pg_advisory_xact_lock_shared(7301)")) ++ok;
        },
        [&] { exec("SELECT pg_advisory_unlock_all()"); });
  }
  auto running = [&] {
    // A statement waiting for a lock still has the state active. The pattern is anchored at the
    // start of the query text, so this counting statement, which merely contains the same words
    // further on, does not count itself.
    return std::stoi(db.Scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                               "AND state = 'active' AND query LIKE 'SELECT pg_advisory_xact_lock_shared(7301)%'"));
  };
  int most = 0;
  EXPECT_TRUE(testutil::WaitFor([&] {
    // Keeps the highest sample, so a brief excess is not hidden by a later, lower count.
    most = std::max(most, running());
    return entered == 8 && most >= 3;
  }, 60s)) << most << " running";
  // All waiting, however long: never more than the limit at once.
  for (int i = 0; i < 20; ++i) most = std::max(most, running());
  // Equality proves both halves: the pool did reach three at once, and no sample went above it.
  EXPECT_EQ(most, 3);
  EXPECT_LE(pool->OpenConnections(), 3);
  EXPECT_EQ(ok, 0);
  EXPECT_TRUE(exec("SELECT pg_advisory_unlock(7301)"));
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_LE(pool->OpenConnections(), 3);
}

TEST_F(PoolTest, CancellingTheContextCancelsTheStatement) {
  auto pool = *Pool::Open(db.Conninfo());
  // The statement would run 20 seconds and the context ends after 100 ms; the 5 second bound
  // leaves room for a slow machine yet still fails if the sleep runs to its end.
  auto [c, cancel] = WithTimeout(ctx, 100ms);
  auto start = Clock::now();
  auto r = pool->Query(c, "SELECT pg_sleep(20)");
  cancel();
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded));
  EXPECT_TRUE(pool->Query(ctx, "SELECT 1"));
}

// The socket directory does not exist, yet InitDb succeeds, as it makes no connection; the first
// statement reports the failure. InitDb also has to remove PGSERVICEFILE from the environment.
TEST(InitDb, OpensLazilyAndFailsAtTheFirstStatement) {
  serviceconfig::ServiceConfig cfg;
  cfg.Db.ConnectionString = "host=/nonexistent/socket/dir user=nobody dbname=KRDB sslmode=disable";
  cfg.Db.MaxDBConnections = 3;
  ::setenv("PGSERVICEFILE", "/x", 1);
  ASSERT_TRUE(InitDb(Context::Background(), cfg));
  EXPECT_EQ(std::getenv("PGSERVICEFILE"), nullptr);
  ASSERT_TRUE(HasSQLDb());
  auto r = GetSQLDb()->Query(Context::Background(), "SELECT 1");
  EXPECT_FALSE(r);
  EXPECT_TRUE(CloseDb(Context::Background()));
  // A closed pool can still be fetched, but its statements fail.
  EXPECT_FALSE(GetSQLDb()->Query(Context::Background(), "SELECT 1"));

  cfg.Db.ConnectionString = "user='unterminated";
  EXPECT_FALSE(InitDb(Context::Background(), cfg));
}

}  // namespace
}  // namespace zelc::database
