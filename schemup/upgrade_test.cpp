// The whole upgrade run of the schemup executable against the test
// database, with a stand-in rowmend in its working directory (and once
// with the real one).
#include <gtest/gtest.h>

#include <filesystem>

#include "schemup/base64.h"
#include "schemup/steps.h"
#include "schemup/testdata/helpers.h"
#include "tests/dbtest/rowmend_schema.h"

namespace schemup {
namespace {

using testing::RunTool;
using testing::ToolRun;
using zelc::testutil::ReadFile;
using zelc::testutil::WriteFile;

// Cuts at the first dot, so "a_PostgreSQL.sql" gives "a_PostgreSQL"; a name without a dot comes
// back whole, because substr takes npos as "to the end".
std::string Stem(const std::string& file) { return file.substr(0, file.find('.')); }

class SchemupUpgrade : public testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // The three metadata tables start with a stale row, so a run that forgets to clear them is
    // seen. The version starts at 600, and the scripts below raise it.
    ASSERT_TRUE(db_.Exec(
        "CREATE TABLE upgrade_log (id serial, entry text);"
        "CREATE TABLE yult_table (name text); CREATE TABLE yult_index_column (name text);"
        "CREATE TABLE yult_schema_hash (h text);"
        "INSERT INTO yult_table VALUES ('stale'); INSERT INTO yult_index_column VALUES ('stale');"
        "INSERT INTO yult_schema_hash VALUES ('stale');"
        "CREATE TABLE yult_version (ver_id int); INSERT INTO yult_version VALUES (600);"));
    work_ = dir_ / "work";
    std::filesystem::create_directories(work_);
    std::filesystem::copy_file(std::string(SCHEMUP_TESTDATA) + "/rowmend", work_ + "/rowmend");
    // A line holding only "/" ends a statement. The last statement here has no "/" after it, while
    // the next two scripts do end in one, so both endings are tried. The 'widget' row must be gone
    // again before rowmend runs.
    Block("Upgrade-v2015-to-v2016", "upgrade_PostgreSQL.sql",
          Log("600 upgrade") + "\n/\nCREATE TABLE yult_widget (id int)\n/\nINSERT INTO yult_table VALUES ('widget')\n");
    Block("Upgrade-v2015-to-v2016", "orm_PostgreSQL.sql", Log("600 orm") + "\n/\nUPDATE yult_version SET ver_id = 650\n/\n");
    Block("Upgrade-v2016-to-v2017", "upgrade_PostgreSQL.sql",
          Log("650 upgrade") + "\n/\nALTER TABLE yult_widget ADD COLUMN name text\n/\n");
    // Sets 670 without a closing "/". If that last statement were dropped, the final version in
    // FromBase600RunsEveryStep would be 653 and not 673.
    Block("Upgrade-v2016-to-v2017", "orm_PostgreSQL.sql", Log("650 orm") + "\n/\nUPDATE yult_version SET ver_id = 670\n");
    // The full list of the later steps, each script logging itself.
    Captured quiet;
    // Entries read "kind:file", and the text written below depends on the kind, since each kind is
    // cut into statements in its own way.
    const auto scripts = GetScripts(700, 4, false).value();
    for (const auto& entry : scripts) {
      std::string kind = entry.substr(0, entry.find(':')), file = entry.substr(entry.find(':') + 1);
      std::string text;
      if (kind == "block") {
        // Adding one for each block script makes ver_id a counter of those that ran. The inserted
        // row gives the next clearing something to remove.
        text = Log("block " + file) + "\n/\nINSERT INTO yult_table VALUES ('x')\n/\nUPDATE yult_version SET ver_id = ver_id + 1\n";
      } else if (kind == "cmds") {
        // The view spans two lines and ends in a semicolon, so a statement must be joined across
        // lines. OR REPLACE lets more than one script of this kind create the same view.
        text = "CREATE OR REPLACE VIEW krdb_v AS\n  SELECT count(*) AS n FROM upgrade_log;\n" + Log("cmds " + file) + ";\n";
      } else if (kind == "proc") {
        text = "-- " + file + "\nCREATE OR REPLACE FUNCTION " + Stem(file) +
               "() RETURNS int\nLANGUAGE sql AS 'SELECT 1';\n" + Log("proc " + file) + ";\n";
      } else {
        // The semicolons inside the DO body mean that this text works only when sent whole.
        text = "DO $$\nBEGIN\n  " + Log("batch " + file) + ";\nEND $$;\n";
      }
      WriteFile(work_ + "/Upgrade-v2017-to-v2018/postgresql/" + file, text);
    }
  }

  using Captured = testing::Captured;
  // The text goes into the SQL unescaped, so it must hold no single quote. No semicolon is added,
  // because block scripts end a statement with "/" and the callers for other kinds append their
  // own.
  static std::string Log(const std::string& what) {
    return "INSERT INTO upgrade_log(entry) VALUES ('" + what + "')";
  }
  // Writing the same file again replaces it, which FailedBlockScriptFailsTheRun uses to swap in a
  // broken script.
  void Block(const std::string& folder, const std::string& file, const std::string& text) {
    WriteFile(work_ + "/" + folder + "/postgresql/" + file, text);
  }
  std::vector<std::string> Logged() {
    std::vector<std::string> out;
    for (const auto& r : db_.Query("SELECT entry FROM upgrade_log ORDER BY id")) out.push_back(r[0]);
    return out;
  }
  // The tool finds the DSN through ODBCINI, which PgTest::SetUp sets and the child process
  // inherits. RunTool waits for the child, so the log and the files can be read as soon as this
  // returns.
  ToolRun Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    env.push_back("ROWMEND_CONNINFO=" + db_.Conninfo());
    return RunTool(args, work_, env);
  }
  // The DSN and the user name are passed in Base64. No password is given, which shows up later as
  // an empty last argument to rowmend.
  std::vector<std::string> Args(const std::string& base) {
    return {"-b", base, "-t", "postgresql", "-d", Base64Encode(testing::kTestDsn), "-u",
            Base64Encode(db_.Scalar("SELECT current_user")), "-y"};
  }
  std::vector<std::string> RowmendCalls() {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(work_ + "/rowmend.calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string work_;
};

TEST_F(SchemupUpgrade, FromBase600RunsEveryStep) {
  ToolRun r = Run(Args("600"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.ends_with("Exiting. Status=0\n")) << r.out;

  // In these two steps rowmend runs between the upgrade script and the orm script. From 670 on,
  // all scripts of a step come first and rowmend last.
  std::vector<std::string> want = {"600 upgrade", "rowmend 600 yult_table=0", "600 orm",
                                   "650 upgrade", "rowmend 650 yult_table=0", "650 orm"};
  for (int step : {670, 700, 800}) {
    // The expected names come from GetScripts itself, so this checks the order and the way of
    // running, not the content of the list. "block:x" becomes "block x", the text SetUp logged.
    const auto scripts = GetScripts(step, 4, false).value();
    for (const auto& entry : scripts) {
      want.push_back(entry.substr(0, entry.find(':')) + " " + entry.substr(entry.find(':') + 1));
    }
    want.push_back("rowmend " + std::to_string(step) + " yult_table=0");
  }
  EXPECT_EQ(Logged(), want);

  // The schema shows every step; the metadata is empty at the end.
  EXPECT_EQ(db_.Scalar("SELECT ver_id FROM yult_version"), "673");
  // One column comes from the script of step 600 and the other from that of step 650.
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM information_schema.columns WHERE table_name = 'yult_widget'"), "2");
  // SetUp creates the function with an unquoted name, which PostgreSQL folds to lower case, hence
  // the spelling here.
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM pg_proc WHERE proname = 'calc_topn4_proc_postgresql'"), "1");
  // Counts cannot be negative, so a sum of 0 proves that all three tables are empty.
  EXPECT_EQ(db_.Scalar("SELECT (SELECT count(*) FROM yult_table) + (SELECT count(*) FROM yult_index_column) + "
                       "(SELECT count(*) FROM yult_schema_hash)"),
            "0");

  const std::string dsn = Base64Encode(testing::kTestDsn), user = Base64Encode("postgres");
  std::vector<std::string> calls;
  for (int step : kReleaseSteps) {
    // The password argument is passed even when empty, giving four arguments, and the echoed
    // command line shows it as '*****'.
    calls.push_back("4: [" + std::to_string(step) + "] [" + dsn + "] [" + user + "] []");
    EXPECT_NE(r.out.find("Calling rowmend with the following command line:\n./rowmend " + std::to_string(step) +
                         " '" + dsn + "' '" + user + "' '*****'\n"),
              std::string::npos);
  }
  EXPECT_EQ(RowmendCalls(), calls);
  EXPECT_NE(r.out.find("scriptFile : './Upgrade-v2017-to-v2018/postgresql/job_dbm_performance_data_PostgreSQL.sql'"),
            std::string::npos);
}

TEST_F(SchemupUpgrade, FailingRowmendStopsTheLoop) {
  ToolRun r = Run(Args("600"), {"ROWMEND_EXIT=1", "ROWMEND_FAIL_STEP=650"});
  EXPECT_EQ(r.status, 1);
  // The number is the raw wait status, with the exit code in the high byte: exit code 1 gives 1 *
  // 256 = 256.
  EXPECT_EQ(r.err, "ERROR: rowmend failed: 256\n");
  EXPECT_TRUE(r.out.ends_with("Exiting. Status=1\n")) << r.out;
  // "650 orm" is absent: rowmend's failure ends the step before its orm script.
  EXPECT_EQ(Logged(), (std::vector<std::string>{"600 upgrade", "rowmend 600 yult_table=0", "600 orm", "650 upgrade",
                                                "rowmend 650 yult_table=0"}));
  EXPECT_EQ(RowmendCalls().size(), 2u);
  // The closing clear ran after the failure too.
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM yult_table"), "0");
}

TEST_F(SchemupUpgrade, MissingRowmend) {
  std::filesystem::remove(work_ + "/rowmend");
  ToolRun r = Run(Args("800"));
  EXPECT_EQ(r.status, 1);
  // A shell returns 127 for a command it cannot find, and 127 * 256 = 32512. The text is searched
  // for, not compared whole, as the shell may print a message of its own.
  EXPECT_NE(r.err.find("ERROR: rowmend failed: 32512\n"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.ends_with("Exiting. Status=1\n"));
}

TEST_F(SchemupUpgrade, FailedBlockScriptFailsTheRun) {
  // The middle statement fails, so "650 never" must not reach the log.
  Block("Upgrade-v2016-to-v2017", "upgrade_PostgreSQL.sql",
        Log("650 upgrade") + "\n/\nALTER TABLE no_such_table ADD COLUMN x int\n/\n" + Log("650 never") + "\n/\n");
  ToolRun r = Run(Args("600"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("Exiting. Status=1\n")) << r.out;
  EXPECT_NE(r.err.find("Error while executing ./Upgrade-v2016-to-v2017/postgresql/upgrade_PostgreSQL.sql, reason: "
                       "Statement failure(rc=-1).\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\nERROR: Statement failure(rc=-1).\nALTER TABLE no_such_table"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Error while executing line:3, reason: Statement failure"), std::string::npos);
  // No rowmend and no later script ran on the half-upgraded schema.
  EXPECT_EQ(Logged(), (std::vector<std::string>{"600 upgrade", "rowmend 600 yult_table=0", "600 orm", "650 upgrade"}));
}

TEST_F(SchemupUpgrade, MissingScriptAndNoStep) {
  std::filesystem::remove(work_ + "/Upgrade-v2017-to-v2018/postgresql/KRDB_views_PostgreSQL.sql");
  ToolRun r = Run(Args("700"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "ERROR: Cannot open command script file './Upgrade-v2017-to-v2018/postgresql/KRDB_views_PostgreSQL.sql'.\n");
  EXPECT_TRUE(r.out.ends_with("Exiting. Status=1\n"));

  // Emptying the log separates the second run from the first, and the new row shows whether a run
  // without steps still clears the metadata.
  ASSERT_TRUE(db_.Exec("TRUNCATE upgrade_log; INSERT INTO yult_table VALUES ('again')"));
  // 899 lies above 800, the last step, so no script or rowmend runs, yet the clearing does and the
  // status is 0.
  r = Run(Args("899"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Logged().empty());
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM yult_table"), "0");
  EXPECT_NE(testing::MaskTimestamps(r.out).find("T - Executing: \nDELETE FROM YULT_SCHEMA_HASH\nT - Done.\nExiting. Status=0\n"),
            std::string::npos);
}

TEST_F(SchemupUpgrade, NoUserMeansTwoArguments) {
  std::vector<std::string> args = {"-b", "800", "-t", "postgresql", "-d", Base64Encode(testing::kTestDsn),
                                   "-u", "abcdef", "-y"};
  // Without a user name the driver takes the DSN entry's.
  ToolRun r = Run(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Just the step and the DSN are passed; the user and password arguments are left out together,
  // not sent empty.
  EXPECT_EQ(RowmendCalls(), std::vector<std::string>{"2: [800] [" + Base64Encode(testing::kTestDsn) + "]"});
  EXPECT_NE(r.out.find("./rowmend 800 '" + Base64Encode(testing::kTestDsn) + "'\n"), std::string::npos);
}

// The real rowmend in place of the stand-in: each step converts the stored
// data and the run ends with status 0.
TEST_F(SchemupUpgrade, RealRowmendConvertsTheStoredData) {
  std::filesystem::remove(work_ + "/rowmend");
  // Beside its real self rowmend finds its named statements.
  std::filesystem::create_symlink(ROWMEND_BIN, work_ + "/rowmend");
  ASSERT_TRUE(db_.Exec("CREATE SCHEMA kr; CREATE TABLE kr.YULT_DUAL (DUMMY varchar(10)); INSERT INTO kr.YULT_DUAL VALUES ('0');"));
  ASSERT_TRUE(db_.Exec(vdb_test::kRowmendTables));
  // A search_path set on the database applies to sessions opened later, so the tool and rowmend
  // get it, while the fixture's open session may not. The queries of this test therefore name kr
  // themselves.
  ASSERT_TRUE(db_.Exec(
      "INSERT INTO kr.YULT_DATASTORE (ID, NAME, STORAGE_URL) VALUES (1, 'ds1', 'ds:///vol/a/');"
      "INSERT INTO kr.YULT_VM (ID, IS_TEMPLATE, CONFIG) VALUES (1, true, '<snapshotFile>[ds1] a.vmsn</snapshotFile>');"
      "ALTER DATABASE \"" + db_.name() + "\" SET search_path TO kr, public;"));
  zelc::testutil::TempDir root;
  WriteFile(root / "etc/tarvik-yult/yultd.cfg",
            "<config><log><level>verbose</level></log><yultd><odbc><maxDatabaseDowntime>5</maxDatabaseDowntime></odbc>"
            "</yultd></config>");
  WriteFile(root / "etc/tarvik-yult/ssl/symkey.dat", std::string(64, 'a') + "\n");
  ToolRun r = Run(Args("700"), {"ZELC_ROOT=" + root.path().string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Calling rowmend with the following command line:\n./rowmend 800 "), std::string::npos);
  EXPECT_EQ(db_.Scalar("SELECT CONFIG FROM kr.YULT_VM WHERE ID = 1"), "<snapshotFile>ds:///vol/a/a.vmsn</snapshotFile>");
  EXPECT_EQ(db_.Scalar("SELECT string_agg(VALUE, ',' ORDER BY NAME) FROM kr.YULT_PARAMETER"), "30,true,30,true");
  EXPECT_NE(r.err.find("Stopping Rowmend"), std::string::npos) << r.err;
  // pg_locks covers the whole server, so the filter on the database keeps out locks held by tests
  // running beside this one.
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = "
                       "(SELECT oid FROM pg_database WHERE datname = current_database())"), "0");
}

}  // namespace
}  // namespace schemup
