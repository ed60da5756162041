/*
 * Runs the script runners on files written by each test and checks what reached the database and
 * what was printed. The SchemupRunners fixture works against PostgreSQL through an OdbcConnection,
 * with a table log whose rows show which statements ran and in what order. Rules specific to SQL
 * Server and Oracle are checked on a FakeConnection, which records the statement texts instead of
 * running them. Printed text is read from a Captured, which has to be in place before the runner
 * starts.
 */
#include "schemup/runners.h"

#include <gtest/gtest.h>

#include "schemup/options.h"
#include "schemup/testdata/helpers.h"

namespace schemup {
namespace {

using testing::Captured;
using testing::FakeConnection;
using testing::FakeDb;
using zelc::testutil::WriteFile;

// Two routes lead to the same database: db_ prepares and inspects it directly, while conn_ is the
// ODBC connection handed to the runners. A fault in a runner therefore cannot hide itself in the
// check.
class SchemupRunners : public testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // The serial id records the insertion order that Log() sorts by.
    ASSERT_TRUE(db_.Exec("CREATE TABLE log (id serial, v text)"));
    conn_ = Connect();
    ASSERT_TRUE(conn_);
  }
  std::string Script(const std::string& name, const std::string& text) {
    std::string path = dir_ / name;
    WriteFile(path, text);
    return path;
  }
  // Each value is followed by a comma, the last one too: rows a and b read as "a,b,".
  std::string Log() {
    std::string all;
    for (const auto& r : db_.Query("SELECT v FROM log ORDER BY id")) all += r[0] + ",";
    return all;
  }
  // The value is placed between the quotes as it is, so it must not contain a quote itself.
  static std::string Ins(const std::string& v) { return "INSERT INTO log(v) VALUES ('" + v + "')"; }
  std::unique_ptr<OdbcConnection> conn_;
};

// Line two holds the statement for b, a ";" and the one for c with its own ";". The runner cuts
// only at the first, so c and d travel as one text that the server runs as two statements. The
// blank lines before the lone ";" are trimmed off the statement for e, and the blank line after it
// sends nothing.
TEST_F(SchemupRunners, CommandScriptCutsAtFirstSemicolon) {
  Captured cap;
  auto path = Script("c.sql", Ins("a") + ";\n" + Ins("b") + "; " + Ins("c") + ";\n" + Ins("d") + ";\n" + Ins("e") +
                                  "\n\n;\n\n");
  ASSERT_TRUE(RunCommandScript(path, *conn_)) << cap.err.str();
  EXPECT_EQ(Log(), "a,b,c,d,e,");
  const std::string out = cap.out.str();
  EXPECT_TRUE(out.starts_with("** " + path + " **\nExecuting SQL commands:\n" + Ins("a") + "\n")) << out;
  // The second statement carries the rest of its line into the next one.
  EXPECT_NE(out.find("\n" + Ins("c") + ";" + Ins("d") + "\n"), std::string::npos) << out;
  EXPECT_EQ(cap.err.str(), "");
}

TEST_F(SchemupRunners, CommandScriptStopsAtFailure) {
  Captured cap;
  auto path = Script("c.sql", Ins("a") + ";\nINSERT INTO nowhere VALUES (1);\n" + Ins("z") + ";\n");
  auto s = RunCommandScript(path, *conn_);
  ASSERT_FALSE(s);
  EXPECT_EQ(Log(), "a,");
  // The returned error quotes the statement without its ";", since the runner cuts that off.
  EXPECT_TRUE(s.error().Text().starts_with("Statement failure(rc=-1).\nINSERT INTO nowhere VALUES (1)\n"));
  EXPECT_TRUE(cap.err.str().starts_with("Error while executing " + path + ":2, reason: Statement failure(rc=-1).\n"))
      << cap.err.str();
  auto missing = RunCommandScript(dir_ / "none.sql", *conn_);
  ASSERT_FALSE(missing);
  // An unopened file gives this text alone, without the "Error while executing" prefix.
  EXPECT_EQ(missing.error().Text(), "Cannot open command script file '" + (dir_ / "none.sql") + "'.");
}

// The first three lines must all be dropped: "THIS IS NOT SQL" would fail if sent, and f0 has
// three spaces after "create", so it does not count as a start. f1 keeps the semicolons in its
// body and is sent when the line of f2 is reached; f2 is sent at the end of the file.
TEST_F(SchemupRunners, ProcedureFileDefinitions) {
  Captured cap;
  auto path = Script("p.sql",
                     "-- header comment, never sent\n"
                     "THIS IS NOT SQL\n"
                     "create   function f0() returns int language sql as 'select 0';\n"
                     "CREATE OR REPLACE FUNCTION f1() RETURNS int\n"
                     "LANGUAGE plpgsql AS $$\n"
                     "BEGIN\n"
                     "  RETURN 1;\n"
                     "END $$;\n"
                     "\n"
                     "create function f2() returns int language sql as 'select 2';\n");
  ASSERT_TRUE(RunProcedureFile(path, *conn_)) << cap.err.str();
  // The pattern would also find f0, so the list proves that f0 was not created.
  EXPECT_EQ(db_.Scalar("SELECT string_agg(proname, ',' ORDER BY proname) FROM pg_proc WHERE proname ~ '^f[0-9]$'"),
            "f1,f2");
  EXPECT_EQ(db_.Scalar("SELECT f1() + f2()"), "3");

  // PostgreSQL checks the body of an SQL function on creation, so the unknown column fails at
  // once. The definition is run after the last line, hence ":1".
  auto bad = Script("bad.sql", "create function g() returns int language sql as 'select nope';\n");
  auto s = RunProcedureFile(bad, *conn_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(cap.err.str().find("Error while executing " + bad + ":1, reason: Statement failure(rc=-1).") !=
              std::string::npos)
      << cap.err.str();
  EXPECT_EQ(RunProcedureFile(dir_ / "none.sql", *conn_).error().Text(),
            "Cannot open procedures definition file '" + (dir_ / "none.sql") + "'.");
}

// For PostgreSQL only "/" separates. The line "go" has to remain text, where it becomes the column
// alias after "AS"; if it were taken as a separator, the statement would end in a bare "AS" and
// fail. The final DELETE has no separator and must run all the same.
TEST_F(SchemupRunners, BlockScriptSeparators) {
  ASSERT_TRUE(db_.Exec("INSERT INTO log(v) VALUES ('old'), ('gone')"));
  Captured cap;
  auto path = Script("b.sql",
                     "  UPDATE log SET v = 'new' WHERE v = 'old'  \n"
                     "\n"
                     "/\n"
                     "INSERT INTO log(v) SELECT 'x' AS\n"
                     "go\n"
                     "/\n"
                     "DELETE FROM log WHERE v = 'gone'\n");
  ASSERT_TRUE(RunSqlBlockCommandScript(path, *conn_, kDbPostgres)) << cap.err.str();
  EXPECT_EQ(Log(), "new,x,");
  EXPECT_TRUE(cap.out.str().starts_with("Patch content exists: false\nExecuting SQL commands:\n")) << cap.out.str();
}

// Every script begins with a good statement and ends with another, with the faulty line between
// them. Only the first may leave a row.
TEST_F(SchemupRunners, BlockScriptErrorsStopTheFile) {
  struct Case {
    std::string third_line;
    std::string reason;
  } cases[] = {
      {"/* a comment */", "Comments not allowed"},
      {"<tag name=\"x\"/>", "Tags are not expected in inplace upgrade. Allowed only in b2b upgrade."},
      {"<", "Tags are not expected in inplace upgrade. Allowed only in b2b upgrade."},
      {"INSERT INTO nowhere VALUES (1)\n/", "Statement failure(rc=-1)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.third_line);
    // The table lives through all the cases, so rows of the previous one must go first.
    ASSERT_TRUE(db_.Exec("TRUNCATE log"));
    Captured cap;
    auto path = Script("b.sql", Ins("a") + "\n/\n" + c.third_line + "\n" + Ins("b") + "\n/\n");
    auto s = RunSqlBlockCommandScript(path, *conn_, kDbPostgres);
    ASSERT_FALSE(s);
    // Reported, then returned so the upgrade does not go on half-done.
    EXPECT_TRUE(s.error().Is(kBlockScriptError));
    // The insert before the fault keeps its row and the one after it is not reached.
    EXPECT_EQ(Log(), "a,");
    // Indexes count from 0: the insert is 0, "/" is 1 and the third line is 2. A refused line is
    // reported where it stands, a failing statement at the separator that triggers it, which is 3.
    std::string at = c.reason.starts_with("Statement") ? "3" : "2";
    EXPECT_NE(cap.out.str().find("Error while executing line:" + at + ", reason: " + c.reason), std::string::npos)
        << cap.out.str();
    EXPECT_TRUE(cap.err.str().starts_with("Error while executing " + path + ", reason: " + c.reason))
        << cap.err.str();
  }
  auto missing = RunSqlBlockCommandScript(dir_ / "none.sql", *conn_, kDbPostgres);
  ASSERT_FALSE(missing);
  // The mark belongs to errors in the script's content, so a file that cannot be opened must not
  // carry it.
  EXPECT_FALSE(missing.error().Is(kBlockScriptError));
  EXPECT_EQ(missing.error().Text(), "Cannot open block command script file '" + (dir_ / "none.sql") + "'.");
}

// The semicolons inside the DO block must not cut it, which is what sets this runner apart from
// the command script.
TEST_F(SchemupRunners, BatchFileIsOneStatement) {
  Captured cap;
  auto path = Script("j.sql",
                     "DO $$\nBEGIN\n  INSERT INTO log(v) VALUES ('one');\n  INSERT INTO log(v) VALUES ('two');\n"
                     "END $$;\n\n");
  ASSERT_TRUE(RunBatchFile(path, *conn_, kDbPostgres)) << cap.err.str();
  EXPECT_EQ(Log(), "one,two,");
  const std::string out = cap.out.str();
  // The path heading is expected twice, once from RunBatchFile and once from ReadBatchFile, which
  // it calls.
  EXPECT_TRUE(out.starts_with("** " + path + " **\nExecuting SQL commands:\n** " + path + " **\nCommand: DO $$\n"))
      << out;
  auto bad = Script("bad.sql", "SELECT * FROM nowhere\n");
  auto s = RunBatchFile(bad, *conn_, kDbPostgres);
  ASSERT_FALSE(s);
  // A single statement has no useful line number, so the report names just the file.
  EXPECT_TRUE(cap.err.str().starts_with("Error while executing " + bad + ", reason: Statement failure(rc=-1).\n"))
      << cap.err.str();
  EXPECT_EQ(RunBatchFile(dir_ / "none.sql", *conn_, kDbPostgres).error().Text(),
            "Cannot open batch file '" + (dir_ / "none.sql") + "'.");
}

// Checks the two directions separately, with UTF-8 given as byte escapes so that the source
// encoding plays no part. First text stored through db_ is read over ODBC, then text sent by a
// runner is read back through db_ and over ODBC.
TEST_F(SchemupRunners, NonAsciiTextArrivesUnchanged) {
  ASSERT_TRUE(db_.Exec("INSERT INTO log(v) VALUES ('\xC3\xA9t\xC3\xA9')"));
  {
    // The inner scope ends this statement before the table is truncated.
    auto st = AllocStatement(*conn_);
    ASSERT_TRUE(ExecuteStatement(**st, "SELECT v FROM log"));
    ASSERT_TRUE(FetchRow(**st).value());
    EXPECT_EQ(GetText(**st, 1, 64).value(), "\xC3\xA9t\xC3\xA9");
  }
  ASSERT_TRUE(db_.Exec("TRUNCATE log"));
  Captured cap;
  auto path = Script("u.sql", "INSERT INTO log(v) VALUES ('caf\xC3\xA9 \xE2\x82\xAC')\n/\n");
  ASSERT_TRUE(RunSqlBlockCommandScript(path, *conn_, kDbPostgres)) << cap.err.str();
  // Reading through db_ shows the stored bytes independently of the ODBC route; otherwise two
  // opposite conversions could cancel out unnoticed.
  EXPECT_EQ(Log(), "caf\xC3\xA9 \xE2\x82\xAC,");
  auto st = AllocStatement(*conn_);
  ASSERT_TRUE(ExecuteStatement(**st, "SELECT v FROM log"));
  ASSERT_TRUE(FetchRow(**st).value());
  EXPECT_EQ(GetText(**st, 1, 64).value(), "caf\xC3\xA9 \xE2\x82\xAC");
}

// The SQL Server and Oracle forms, through the scripted database.
TEST(SchemupRunnersFake, KindSpecificCutting) {
  // These dialects need no server here, since only the recorded texts are compared.
  zelc::testutil::TempDir dir;
  FakeDb db;
  FakeConnection conn(db);
  Captured cap;
  // Holds "go", "/" and "GO" in one file, to show that exactly the lower-case "go" cuts for SQL
  // Server.
  WriteFile(dir / "b.sql", "UPDATE a\ngo\n/\nDELETE b\nGO\n");
  ASSERT_TRUE(RunSqlBlockCommandScript(dir / "b.sql", conn, kDbMssql));
  // "/" is text for SQL Server; the rest after the last "go" goes unchanged.
  EXPECT_EQ(db.executed, (std::vector<std::string>{"UPDATE a", "/\nDELETE b\nGO\n"}));
  // The list keeps growing across runs, so it is emptied before each new comparison.
  db.executed.clear();
  WriteFile(dir / "j.sql", "BEGIN\n  x;\nEND;\n");
  // One file is run for two kinds, so the difference in the recorded texts comes from the way the
  // lines are joined.
  ASSERT_TRUE(RunBatchFile(dir / "j.sql", conn, kDbOracle));
  ASSERT_TRUE(RunBatchFile(dir / "j.sql", conn, kDbPostgres));
  EXPECT_EQ(db.executed, (std::vector<std::string>{"BEGIN   x; END;", "BEGIN\n  x;\nEND;"}));
  // The file exists and can be opened; the refusal comes from the kind, which has no separator.
  auto bad = RunSqlBlockCommandScript(dir / "b.sql", conn, kDbDb2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "RunSqlBlockCommandScript() Invalid DB type.");
  // An empty batch file still sends its (empty) statement.
  db.executed.clear();
  WriteFile(dir / "e.sql", "\n\n");
  ASSERT_TRUE(RunBatchFile(dir / "e.sql", conn, kDbPostgres));
  EXPECT_EQ(db.executed, (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace schemup
