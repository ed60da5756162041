/*
 * Checks the step functions directly and the recovery mode guard through whole runs. The first two
 * tests call the folder, catalogue and command line functions and compare exact strings. The
 * fixture tests script a FakeDb, run on it through a replaced Environment and then read the
 * statements the fake recorded. Since GetScripts refuses SQL Server and Oracle, the upgrade runs
 * there end with status 1 and do not reach the shell.
 */
#include "schemup/steps.h"

#include <gtest/gtest.h>

#include "schemup/base64.h"
#include "schemup/options.h"
#include "schemup/testdata/helpers.h"

namespace schemup {
namespace {

using testing::Captured;
using testing::FakeConnection;
using testing::FakeDb;
using testing::FakeResult;
using testing::RunMain;

TEST(SchemupSteps, FoldersAndCatalogue) {
  Captured cap;
  EXPECT_EQ(GetScriptFolder(600, kDbPostgres).value(), "Upgrade-v2015-to-v2016/postgresql");
  EXPECT_EQ(GetScriptFolder(650, kDbMssql).value(), "Upgrade-v2016-to-v2017/mssql");
  EXPECT_EQ(GetScriptFolder(700, kDbOracle).value(), "Upgrade-v2017-to-v2018/oracle");
  EXPECT_EQ(GetScriptFolder(800, kDbPostgres).value(), "Upgrade-v2017-to-v2018/postgresql");
  EXPECT_EQ(GetScriptFolder(550, kDbPostgres).error().Text(), "GetScriptFolder() Invalid base version.");
  // A valid step gets past the version switch, so this one fails on the kind.
  EXPECT_EQ(GetScriptFolder(600, kDbDb2).error().Text(), "GetScriptFolder() Invalid DB type.");

  EXPECT_EQ(GetScripts(600, kDbPostgres, false).value(), std::vector<std::string>{"block:upgrade_PostgreSQL.sql"});
  EXPECT_EQ(GetScripts(650, kDbPostgres, true).value(), std::vector<std::string>{"block:orm_PostgreSQL.sql"});
  auto full = GetScripts(700, kDbPostgres, false).value();
  ASSERT_EQ(full.size(), 37u);
  EXPECT_EQ(full.front(), "block:upgrade_PostgreSQL.sql");
  EXPECT_EQ(full[1], "cmds:KRDB_views_PostgreSQL.sql");
  EXPECT_EQ(full.back(), "batch:job_dbm_performance_data_PostgreSQL.sql");
  EXPECT_TRUE(GetScripts(800, kDbPostgres, true).value().empty());
  EXPECT_EQ(GetScripts(550, kDbPostgres, false).error().Text(), "GetScripts() Invalid base version.");
  EXPECT_EQ(GetScripts(600, kDbMssql, false).error().Text(), "GetScripts() Invalid DB type.");
  EXPECT_NE(cap.out.str().find("GetScripts is called for baseVersion700\n"), std::string::npos);
}

TEST(SchemupSteps, RowmendCommandLine) {
  const std::string dsn = Base64Encode(kDefaultDsn);
  EXPECT_EQ(RunRowmend(800, kDefaultDsn, "kr", "pw", true).value(), "./rowmend 800 '" + dsn + "' 'a3I=' '*****'");
  EXPECT_EQ(RunRowmend(800, kDefaultDsn, "kr", "pw", false).value(), "./rowmend 800 '" + dsn + "' 'a3I=' 'cHc='");
  // An empty password still takes its place as ''; the empty user on the next line drops both, so
  // "ignored" appears nowhere.
  EXPECT_EQ(RunRowmend(600, kDefaultDsn, "kr", "", false).value(), "./rowmend 600 '" + dsn + "' 'a3I=' ''");
  EXPECT_EQ(RunRowmend(650, "x", "", "ignored", false).value(), "./rowmend 650 'eA=='");
  // Quotes or shell syntax in the values never reach the command.
  EXPECT_EQ(RunRowmend(650, "a'; rm -rf /; '", "u$(id)", "p`x`", false).value(),
            "./rowmend 650 '" + Base64Encode("a'; rm -rf /; '") + "' '" + Base64Encode("u$(id)") + "' '" +
                Base64Encode("p`x`") + "'");
  // "ab+/==" passes although its length is no multiple of four, so the characters are tested and
  // not the length. The empty string passes too, which the empty password above relies on.
  for (const char* ok : {"", "123", "a3I=", "ab+/=="}) EXPECT_TRUE(IsShellSafeArgument(ok)) << ok;
  for (const char* bad : {"a'b", "a b", "$(id)", "1;2", "-1", "x\n"}) EXPECT_FALSE(IsShellSafeArgument(bad)) << bad;
}

// Main on a scripted SQL Server or Oracle database.
class SchemupRecovery : public ::testing::Test {
 protected:
  FakeDb db;
  Environment Env() {
    Environment env;
    env.odbc_ini = "/nonexistent";
    env.connect = [this](const std::string&, const std::string&, const std::string&) {
      // Each connection refers to the fixture's db, so the recorded statements outlive the
      // connection that the run frees.
      return std::unique_ptr<Connection>(new FakeConnection(db));
    };
    env.shell = [](const std::string&) { return 0; };
    return env;
  }
  void SqlServer(const std::string& name, const std::string& mode, const std::string& perm = "1") {
    // The semicolon and the letter case keep this rule from answering the permission and recovery
    // mode queries, which also contain the function's name.
    db.On("select DB_NAME();", FakeResult::Rows({{name}}));
    db.On("HAS_PERMS_BY_NAME", FakeResult::Rows({{perm}}));
    db.On("databasepropertyex", FakeResult::Rows({{mode}}));
  }
  // Keeps execution order and includes ALTERs that failed, because the fake records a statement
  // before answering it.
  std::vector<std::string> Alters() const {
    std::vector<std::string> out;
    for (const auto& s : db.executed) {
      if (s.starts_with("alter database")) out.push_back(s);
    }
    return out;
  }
};

TEST_F(SchemupRecovery, SqlServerUpgradeSwitchesAndRestores) {
  SqlServer("kr", "FULL");
  Captured cap;
  // Status 1 comes from GetScripts refusing SQL Server in step 800, after Begin has switched the
  // mode; the restore must still happen.
  EXPECT_EQ(RunMain({"-b", "800", "-t", "mssql", "-y"}, Env()), 1);
  EXPECT_EQ(Alters(), (std::vector<std::string>{"alter database [kr] set recovery simple",
                                                "alter database [kr] set recovery FULL"}));
  const std::string out = cap.out.str();
  EXPECT_NE(out.find("Original recovery mode is FULL\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Executed query: alter database [kr] set recovery simple\n"), std::string::npos);
  EXPECT_NE(out.find("baseVersion : '800'\nWhat baseVersion is given to Upgrade SCU tool:800\n"
                     "GetScripts is called for baseVersion800\n"),
            std::string::npos)
      << out;
  // Pins the order: restore first, closing line second.
  EXPECT_NE(out.find("Executed query: alter database [kr] set recovery FULL\nExiting. Status=1\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(cap.err.str(), "ERROR: GetScripts() Invalid DB type.\n");
}

TEST_F(SchemupRecovery, GuardCases) {
  struct Case {
    std::string name, mode, perm;
    std::vector<std::string> mode_args;
    std::vector<std::string> alters;
  } cases[] = {
      {"kr", "SIMPLE", "1", {"-y"}, {}},   // already simple: nothing to restore
      {"kr", "FULL", "0", {"-y"}, {}},     // no ALTER permission
      {"a]b", "BULK_LOGGED", "1", {"-y"},
       {"alter database [a]]b] set recovery simple", "alter database [a]]b] set recovery BULK_LOGGED"}},
      {"kr", "FULL", "1", {"-y", "-v", "out.txt", "-i"}, {}},  // validation mode never switches
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.mode + " " + c.perm);
    // Assigning in place drops the rules and statements of the previous case, while connections
    // from Env still refer to the same object.
    db = FakeDb();
    SqlServer(c.name, c.mode, c.perm);
    Captured cap;
    std::vector<std::string> args = {"-b", "800", "-t", "mssql"};
    args.insert(args.end(), c.mode_args.begin(), c.mode_args.end());
    RunMain(args, Env());
    EXPECT_EQ(Alters(), c.alters);
  }
}

TEST_F(SchemupRecovery, FailedSwitchGoesOnAndFailedRestoreIsReported) {
  SqlServer("kr", "FULL");
  // Put first so that it wins over later rules and front() reaches it in the next two lines.
  db.rules.insert(db.rules.begin(), {"set recovery simple", FakeResult{}});
  db.rules.front().second.exec_rc = kError;
  db.rules.front().second.diag = {{"42000", 5011, "no alter"}};
  {
    Captured cap;
    // The failed switch itself returns Ok; the 1 comes from GetScripts later on.
    EXPECT_EQ(RunMain({"-b", "800", "-t", "mssql", "-y"}, Env()), 1);
    EXPECT_NE(cap.out.str().find("Failed to set [kr] to simple recovery.\nStatement failure(rc=-1).\n"),
              std::string::npos)
        << cap.out.str();
    EXPECT_EQ(Alters(), std::vector<std::string>{"alter database [kr] set recovery simple"});  // no restore
  }
  db = FakeDb();
  SqlServer("kr", "FULL");
  // The rule matches only the restoring ALTER, so the switch to simple succeeds and End fails to
  // undo it, which gives a warning and not an error.
  db.Fail("set recovery FULL", "cannot restore");
  {
    Captured cap;
    EXPECT_EQ(RunMain({"-b", "800", "-t", "mssql", "-y"}, Env()), 1);
    EXPECT_NE(cap.err.str().find("WARNING: Failed to restore [kr] to FULL recovery.\n"), std::string::npos)
        << cap.err.str();
    EXPECT_NE(cap.out.str().find("Exiting. Status=1\n"), std::string::npos);
  }
  // Without rules the name query succeeds with no rows, which GetDatabaseName turns into the
  // error. End then asks for the permission, gets no row and prints nothing, so the exact match on
  // the error text holds.
  db = FakeDb();  // no database name at all
  {
    Captured cap;
    EXPECT_EQ(RunMain({"-b", "800", "-t", "mssql", "-y"}, Env()), 1);
    EXPECT_EQ(cap.err.str(),
              "ERROR: The operation cannot be performed because a database name was not specified.\n");
  }
}

// Base 650 makes 650 the first step. The folder lookup accepts Oracle and GetScripts refuses it,
// so the error comes before any DELETE; the guard sends no statement for this kind.
TEST_F(SchemupRecovery, OracleUpgradeEndsAtFirstStep) {
  Captured cap;
  EXPECT_EQ(RunMain({"-b", "650", "-t", "oracle", "-y"}, Env()), 1);
  EXPECT_EQ(cap.err.str(), "ERROR: GetScripts() Invalid DB type.\n");
  EXPECT_NE(cap.out.str().find("What baseVersion is given to Upgrade SCU tool:650\n"), std::string::npos);
  EXPECT_TRUE(Alters().empty());
  EXPECT_FALSE(db.Ran("DB_NAME"));
  EXPECT_FALSE(db.Ran("DELETE FROM YULT_TABLE"));
}

}  // namespace
}  // namespace schemup
