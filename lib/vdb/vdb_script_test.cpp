// The script runner against the database.
#include <gtest/gtest.h>

#include "lib/fennix/exception.h"
#include "tests/dbtest/vdb_fixture.h"

using namespace ZyvoVdb;
using vdb_test::VdbDbTest;

namespace {

class VdbScript : public VdbDbTest {
 protected:
  void Run(const std::string& text, bool ignoreErrors = false, bool whole = false, const std::string& skip = "",
           bool strip = false) {
    db->RunScript(dir.Write("script.sql", text), ignoreErrors, whole, skip, ';', strip);
  }
  std::string Rows() { return Scalar("SELECT coalesce(string_agg(A::text, ',' ORDER BY A), '') FROM T"); }
};

TEST_F(VdbScript, SequentialStatementsAndReading) {
  struct Case {
    const char* name;
    std::string text;
    const char* skip;
    bool strip;
    const char* rows;
  } cases[] = {
      {"three in order", "INSERT INTO T (A) VALUES (1);INSERT INTO T (A) VALUES (2);\n INSERT INTO T (A) VALUES (3)", "",
       false, "1,2,3"},
      {"nothing", " ;; \n\t;", "", false, ""},
      {"dollar body keeps its delimiters",
       "CREATE FUNCTION f() RETURNS int AS $$ BEGIN INSERT INTO T (A) VALUES (7); RETURN 1; END $$ LANGUAGE plpgsql;\n"
       "SELECT f();",
       "", false, "7"},
      {"skip prefix", "--skip INSERT INTO T (A) VALUES (1);INSERT INTO T (A) VALUES (2)", "--skip", false, "2"},
      {"slash after opening mark ends the comment", "/*/INSERT INTO T (A) VALUES (5);/* INSERT INTO T (A) VALUES (6); */",
       "", true, "5"},
      {"unterminated comment drops the rest", "INSERT INTO T (A) VALUES (4);/* INSERT INTO T (A) VALUES (6);", "", true,
       "4"},
      {"marker with other text runs nothing",
       "/*+ BEGIN CONCURRENT */ INSERT INTO T (A) VALUES (8);/*+ END CONCURRENT */;INSERT INTO T (A) VALUES (9)", "",
       false, "9"},
      {"end marker alone", "/*+ END CONCURRENT */;INSERT INTO T (A) VALUES (10)", "", false, "10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pg->Exec("DELETE FROM T; DROP FUNCTION IF EXISTS f()"));
    Run(c.text, false, false, c.skip, c.strip);
    EXPECT_EQ(Rows(), c.rows);
  }
  // The whole text in one go.
  ASSERT_TRUE(pg->Exec("DELETE FROM T"));
  Run("INSERT INTO T (A) VALUES (1); INSERT INTO T (A) VALUES (2)", false, true);
  EXPECT_EQ(Rows(), "1,2");
}

TEST_F(VdbScript, FirstSequentialFailureStopsTheScriptAfterWhatRan) {
  try {
    Run("INSERT INTO T (A) VALUES (1);INSERT INTO NOPE VALUES (1);INSERT INTO T (A) VALUES (2)");
    FAIL();
  } catch (const VdbSQLExecError& e) {
    EXPECT_EQ(e.GetSQL(), "INSERT INTO NOPE VALUES (1)");
  }
  EXPECT_EQ(Rows(), "1");
  Run("INSERT INTO NOPE VALUES (1);INSERT INTO T (A) VALUES (3)", true);
  EXPECT_EQ(Rows(), "1,3");
  EXPECT_THROW(db->RunScript(dir.File("missing.sql"), false, false, "", ';', false), Fennix::Exception);
}

TEST_F(VdbScript, ConcurrentBlockRunsAtMost32AtOnce) {
  ASSERT_TRUE(pg->Exec("CREATE TABLE CONC (N int, Q text)"));
  std::string text = "INSERT INTO T (A) VALUES (1);\n/*+ BEGIN CONCURRENT */;\n";
  for (int i = 0; i < 40; ++i)
    text +=
        "DO $$ BEGIN PERFORM pg_sleep(1); INSERT INTO CONC VALUES ((SELECT count(*) FROM pg_stat_activity WHERE "
        "state = 'active' AND query LIKE '%DO % PERFORM pg_sleep(1)%'), (SELECT query FROM pg_stat_activity WHERE pid = pg_backend_pid())); END $$;\n";
  text += "/*+ END CONCURRENT */;\nINSERT INTO T (A) VALUES (2);\n";
  Run(text);
  EXPECT_EQ(Scalar("SELECT count(*) FROM CONC"), "40");
  int peak = std::stoi(Scalar("SELECT max(N) FROM CONC"));
  EXPECT_LE(peak, 32);
  EXPECT_GE(peak, 4) << Scalar("SELECT Q FROM CONC LIMIT 1");  // they did run side by side
  EXPECT_EQ(Rows(), "1,2");
}

TEST_F(VdbScript, ConcurrentBlockRethrowsTheFirstFailure) {
  std::string text = "/*+ BEGIN CONCURRENT */;\n";
  for (int i = 0; i < 6; ++i) text += "INSERT INTO T (A) VALUES (" + std::to_string(i) + ");\n";
  text += "SELECT 1/0;\nSELECT * FROM NOPE;\n/*+ END CONCURRENT */;\nINSERT INTO T (A) VALUES (100);\n";
  try {
    Run(text);
    FAIL() << "no failure";
  } catch (const VdbSQLExecError&) {
    FAIL() << "the block's failure is a copy of the first error";
  } catch (const VdbError& e) {
    bool divide = e.GetMessage().find("division by zero") != std::string::npos;
    bool missing = e.GetMessage().find("NOPE") != std::string::npos;
    EXPECT_TRUE(divide != missing) << e.GetMessage();
    EXPECT_FALSE(e.GetBacktrace().empty());
  }
  EXPECT_GE(log.Find("] failed: ").size(), 1u);
  EXPECT_EQ(Scalar("SELECT count(*) FROM T WHERE A = 100"), "0");

  // With errors ignored the block completes.
  ASSERT_TRUE(pg->Exec("DELETE FROM T"));
  Run(text, true);
  EXPECT_EQ(Scalar("SELECT count(*) FROM T"), "7");
}

}  // namespace
