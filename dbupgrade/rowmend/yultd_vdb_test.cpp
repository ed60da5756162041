// The daemon's database instance and its named statements, against
// PostgreSQL through unixODBC where a database is needed.
#include "dbupgrade/rowmend/yultd_vdb.h"

#include <gtest/gtest.h>

#include <functional>

#include "lib/fennix/service.h"
#include "lib/kalto/fault.h"
#include "dbupgrade/rowmend/os_layer.h"
#include "dbupgrade/rowmend/statement_id.h"
#include "dbupgrade/rowmend/yult_config.h"
#include "lib/vdb/vdb_connection.h"
#include "tests/dbtest/vdb_fixture.h"

using namespace ZyvoVdb;
using dbtest::LogCapture;
using dbtest::TempDir;

namespace {

// A full default file: every statement with a one-line text.
std::string DefaultFile(const std::vector<std::string>& skip = {}) {
  std::string s = "-- defaults\n";
  for (int64_t i = 0; i < kStatementCount; ++i) {
    std::string n = GetStatementName(i);
    if (std::find(skip.begin(), skip.end(), n) != skip.end()) continue;
    s += "-- query:" + n + "\nselect " + std::to_string(i) + "\n";
  }
  return s;
}

std::string Load(DBType kind, const TempDir& dir) {
  try {
    LoadSqlList(kind, dir.path() + "/");
    return "";
  } catch (const Kalto::Fault::SystemError& e) {
    return e.GetReason();
  }
}

}  // namespace

TEST(SqlList, FilesFillDefaultAndKindTexts) {
  TempDir dir;
  dir.Write("default.sql", DefaultFile());
  // A comment line inside a statement does not end it; lines before the
  // first query line continue the statement left open by the default file.
  dir.Write("postgres.sql",
            "-- PostgreSQL\n-- query:kGetDBVersion\nSELECT VER_ID\n-- inside\nFROM YULT_VERSION\n-- query:kHasChildren\n"
            "select 2\n");
  EXPECT_EQ(Load(PostgreSQL, dir), "");
  auto& list = GetProcessSQLList();
  EXPECT_EQ(list.GetSql(kGetDBVersion, PostgreSQL), " SELECT VER_ID FROM YULT_VERSION");
  EXPECT_EQ(list.GetSql(kGetDBVersion, Oracle), " select 309");
  EXPECT_EQ(list.GetSql(kHasChildren, PostgreSQL), " select 2");
  EXPECT_EQ(list.GetSql(kQuerySchemaName, PostgreSQL), " select 0");
  // The last default statement was stored once more for the kind.
  EXPECT_EQ(list.GetSql(kGetPoweredOnHostForDisk, PostgreSQL), " select 461");
}

TEST(SqlList, MissingAndUnknownStatementsAreRefused) {
  struct {
    const char* what;
    std::string defaults;
    std::string kindFile;
    DBType kind;
    std::string error;
  } cases[] = {
      {"blank before the name", DefaultFile(), "-- query: kHasChildren\nx\n", PostgreSQL,
       "Query  kHasChildren is not found in the enum."},
      {"no query line", "select 1\n", "", PostgreSQL, "No query name found in file default.sql."},
      {"kind-only statements absent for PostgreSQL",
       DefaultFile({"kQuerySchemaName", "kGetDBEdition", "kSpaceStatus", "kFindSchemaName"}), "", PostgreSQL, ""},
      {"version statement absent", DefaultFile({"kGetDBVersion"}), "", PostgreSQL, "Queries kGetDBVersion  missing."},
      {"SQL Server needs all", DefaultFile({"kSpaceStatus", "kFindSchemaName"}), "", SqlServer,
       "Queries kSpaceStatus kFindSchemaName  missing."},
      {"Oracle needs the edition", DefaultFile({"kGetDBEdition", "kSpaceStatus"}), "", Oracle,
       "Queries kGetDBEdition  missing."},
  };
  for (auto& c : cases) {
    TempDir dir;
    dir.Write("default.sql", c.defaults);
    for (const char* f : {"postgres.sql", "mssql.sql", "oracle.sql"}) dir.Write(f, c.kindFile);
    EXPECT_EQ(Load(c.kind, dir), c.error) << c.what;
  }
  TempDir empty;
  EXPECT_THROW(LoadSqlList(PostgreSQL, empty.path() + "/"), Fennix::Exception);
}

TEST(SqlList, ShippedFilesServeEveryKind) {
  std::string dir = std::string(getenv("ZELC_SOURCE_DIR") ? getenv("ZELC_SOURCE_DIR") : "..") + "/dbupgrade/rowmend/sql/";
  for (DBType kind : {PostgreSQL, SqlServer, Oracle}) {
    EXPECT_NO_THROW(LoadSqlList(kind, dir)) << Vdb::DBTypeToString(kind);
    EXPECT_EQ(GetProcessSQLList().GetSql(kGetDBVersion, kind), " SELECT VER_ID FROM YULT_VERSION");
  }
}

class YultdVdbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Fennix::Service::ResetApp();
    YultdVdb::ResetForTests();
    pg = std::make_unique<zelc::testpg::Database>();
    ASSERT_TRUE(vdb_test::MakeKrSchema(*pg));
    dsn = vdb_test::NewDsn(*pg);
    Configure("");
    Fennix::Service::GetDefaultLogger()->SetLevel(6);
  }
  void TearDown() override {
    Fennix::Service::GetDefaultLogger()->SetLevel(5);
    if (auto v = YultdVdb::GetInstance()) {
      v->UnlockRepository();
      v->GetVdb()->Terminate();
    }
    YultdVdb::ResetForTests();
    Fennix::Service::ResetApp();
  }
  // The daemon configuration with the given elements under <yultd><odbc>
  // (short waits for tests) and anything else at the top.
  void Configure(const std::string& odbc, const std::string& top = "", const std::string& yultd = "") {
    Fennix::Service::ResetApp();
    auto scratch = Fennix::Service::CreateScratchConfig();
    std::string downtime =
        odbc.find("maxDatabaseDowntime") == std::string::npos ? "<maxDatabaseDowntime>5</maxDatabaseDowntime>" : "";
    std::string cfg = "<config><yultd><odbc>" + downtime + "<lockTimeout>1</lockTimeout>" + odbc + "</odbc>" + yultd +
                      "</yultd>" + top + "</config>";
    ASSERT_TRUE(InitAppFromConfig(scratch.get(), dir.Write("yultd.cfg", cfg)));
  }
  bool Init(bool create = false, bool nuke = false) {
    YultdVdb::SetPostgresLogin();
    return YultdVdb::Init(create, nuke, dsn.c_str());
  }

  TempDir dir;
  LogCapture log;
  std::unique_ptr<zelc::testpg::Database> pg;
  std::string dsn;
};

TEST_F(YultdVdbTest, InitConnectsAndHoldsTheRepositoryLock) {
  ASSERT_TRUE(Init()) << log.All();
  auto v = YultdVdb::GetInstance();
  EXPECT_TRUE(v->IsLocked());
  EXPECT_EQ(v->GetUser(), "postgres");
  EXPECT_EQ(v->GetDBType(), PostgreSQL);
  EXPECT_EQ(v->GetVdb()->GetSchemaName(), "kr");
  EXPECT_EQ(v->GetScriptName(0), "KRDB_PostgreSQL.sql");
  EXPECT_FALSE(v->DatabaseJobsSupported());
  EXPECT_TRUE(log.Has("Successfully locked Korvane repository"));
  EXPECT_EQ(pg->Scalar("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND database = "
                       "(SELECT oid FROM pg_database WHERE datname = current_database())"), "1");
  {
    // The thread's write connection is kept in the daemon's slot.
    VdbWriteConnection w(v->GetVdb());
    VdbReadConnection r(v->GetVdb());
    EXPECT_EQ(r.GetConnection(), w.GetConnection());
  }
  v->UnlockRepository();
  EXPECT_FALSE(v->IsLocked());
  EXPECT_TRUE(log.Has("Successfully unlocked KR repository"));
  EXPECT_EQ(pg->Scalar("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND database = "
                       "(SELECT oid FROM pg_database WHERE datname = current_database())"), "0");
  size_t before = log.Lines().size();
  v->UnlockRepository();  // not held: nothing, not even a log line
  EXPECT_EQ(log.Lines().size(), before);
}

TEST_F(YultdVdbTest, SettingsAndTheirBounds) {
  struct {
    std::string odbc, yultd;
    std::function<void(YultdVdb&)> check;
  } cases[] = {
      {"<connections>80</connections>", "", [](YultdVdb& v) { EXPECT_EQ(v.GetConnections(), 50); }},
      {"", "<memChecker><memStopInMB>512</memStopInMB></memChecker>",
       [](YultdVdb& v) { EXPECT_EQ(v.GetDelayedQueueSize(), 1000); }},
      {"<delayStmtMaxSizePerGB>10</delayStmtMaxSizePerGB>", "<memChecker><memStopInMB>4096</memStopInMB></memChecker>",
       [](YultdVdb& v) { EXPECT_EQ(v.GetDelayedQueueSize(), 40); }},
      {"", "<memChecker><memStopInMB>20000</memStopInMB></memChecker>",
       [](YultdVdb& v) { EXPECT_EQ(v.GetDelayedQueueSize(), 15000); }},
  };
  for (auto& c : cases) {
    Configure(c.odbc, "", c.yultd);
    Fennix::Ref<YultdVdb> v(new YultdVdb);
    v->ReadSettings();
    c.check(*v);
  }
  Configure("", "<registry><DB><key_5>fifty</key_5></DB></registry>");
  Fennix::Ref<YultdVdb> v(new YultdVdb);
  EXPECT_EQ(v->GetRegistryMaxConnections(50), 50);
  EXPECT_TRUE(log.Has("Registry Item DB 5 value 'fifty' has incorrect format"));
  Configure("", "<registry><DB><key_5>20</key_5><key_1>Reg DSN</key_1></DB></registry>");
  EXPECT_EQ(v->GetRegistryMaxConnections(50), 20);
  EXPECT_EQ(v->GetConfiguredDsn(), "Reg DSN");
  Configure("<dsn>Cfg DSN</dsn>");
  EXPECT_EQ(v->GetConfiguredDsn(), "Cfg DSN");
  Configure("");
  EXPECT_EQ(v->GetConfiguredDsn(), "Tarvik KorvaneHub");
}

TEST_F(YultdVdbTest, DatabaseKindDetectionRetriesAsItShould) {
  Configure("<nodb>true</nodb>");
  {
    Fennix::Ref<YultdVdb> v(new YultdVdb);
    v->SetLogin("no such dsn", "postgres", 50);
    EXPECT_TRUE(v->SetDBType());
    EXPECT_EQ(v->GetDBType(), None);
    EXPECT_FALSE(log.Has("Logging in to DSN"));
  }
  // A server that is not there, no downtime allowed: one attempt, one pause.
  Configure("<maxDatabaseDowntime>0</maxDatabaseDowntime>");
  {
    std::string ini = getenv("ODBCINI");
    std::ofstream(ini, std::ios::app) << "[gone]\nDriver = PostgreSQL\nServername = " << dir.path()
                                      << "\nPort = 1\nDatabase = x\n";
    Fennix::Ref<YultdVdb> v(new YultdVdb);
    v->SetLogin("gone", "postgres", 50);
    v->ReadSettings();
    EXPECT_FALSE(v->SetDBType());
    EXPECT_TRUE(log.Has("Retry attempt: 1 ..."));
    EXPECT_TRUE(log.Has("[YultdVdb::SetDBType] Aborting after 1 retries.")) << log.All();
  }
}

TEST_F(YultdVdbTest, RepositoryCreationRunsTheScriptsInOrder) {
  ASSERT_TRUE(pg->Exec("CREATE TABLE kr.CREATION_LOG (ID serial, NAME varchar(64))"));
  TempDir scripts;
  auto write = [&](const std::string& name, const std::string& body = "") {
    scripts.Write(name, "INSERT INTO CREATION_LOG (NAME) VALUES ('" + name + "');" + body);
  };
  const char* all[] = {"KRDB_undo", "KRDB_nuke", "KRDB", "KRDB_trigger", "KRDB_views", "stats_rollup1_proc",
                       "stats_rollup2_proc", "stats_rollup3_proc", "purge_stat2_proc", "purge_stat3_proc",
                       "l_stats_rollup1_proc", "l_stats_rollup2_proc", "l_stats_rollup3_proc", "l_purge_stat2_proc",
                       "l_purge_stat3_proc", "purge_usage_stats_proc", "job_schedule1", "job_schedule2",
                       "job_schedule3", "cleanup_events", "job_cleanup_events", "upsert_last_event_proc", "TopN_DB",
                       "calc_topn1_proc", "calc_topn2_proc", "calc_topn3_proc", "calc_topn4_proc", "clear_topn1_proc",
                       "clear_topn2_proc", "clear_topn3_proc", "clear_topn4_proc", "rule_topn1_proc",
                       "rule_topn2_proc", "rule_topn3_proc", "rule_topn4_proc", "job_topn_past_day",
                       "job_topn_past_month", "job_topn_past_week", "job_topn_past_year", "process_performance_data",
                       "job_dbm_performance_data"};
  for (const char* s : all) write(std::string(s) + "_PostgreSQL.sql");
  // Errors of the undo script are ignored unless asked otherwise.
  write("KRDB_undo_PostgreSQL.sql", "DROP TABLE NO_SUCH_TABLE;");
  auto logged = [&] {
    std::vector<std::string> r;
    for (auto& row : pg->Query("SELECT NAME FROM kr.CREATION_LOG ORDER BY ID")) r.push_back(row[0]);
    pg->Exec("DELETE FROM kr.CREATION_LOG");
    return r;
  };
  struct Run {
    std::string odbc;
    bool nuke;
    bool ok;
    std::vector<std::string> first;
    size_t count;
  } runs[] = {
      {"", false, true, {"KRDB_undo", "KRDB", "KRDB_views", "stats_rollup1_proc"}, 30},
      // The nuke script runs ten times even when each run succeeds.
      {"<trigger>true</trigger>", true, true, {"KRDB_nuke", "KRDB_nuke"}, 10 + 30},
      {"<errorOnUndo>true</errorOnUndo>", false, false, {"KRDB_undo"}, 1},
  };
  for (auto& r : runs) {
    Configure(r.odbc);
    YultdVdb::ResetForTests();
    YultdVdb::SetPostgresLogin();
    Fennix::Ref<YultdVdb> v(new YultdVdb);
    v->SetScriptDirectory(scripts.path() + "/");
    v->SetLogin(dsn, "postgres", 50);
    EXPECT_EQ(v->InitImpl(true, r.nuke), r.ok) << r.odbc << log.All();
    auto got = logged();
    for (auto& g : got) g = g.substr(0, g.size() - std::string("_PostgreSQL.sql").size());
    EXPECT_EQ(got.size(), r.count) << r.odbc;
    for (size_t i = 0; i < r.first.size() && i < got.size(); ++i) EXPECT_EQ(got[i], r.first[i]) << r.odbc;
    for (auto& g : got) EXPECT_EQ(g.find("job_"), std::string::npos) << g;  // PostgreSQL runs no jobs
    bool trigger = std::find(got.begin(), got.end(), "KRDB_trigger") != got.end();
    EXPECT_EQ(trigger, r.odbc.find("trigger") != std::string::npos) << r.odbc;
    EXPECT_FALSE(v->IsLocked());  // creation unlocks; Init locks again
    v->GetVdb()->Terminate();
  }
}

TEST(YultdVdbScripts, SchemaMarkersAreAllReplaced) {
  TempDir dir;
  dir.Write("in.sql", "CREATE TABLE $schema.A (X int) -- $schema twice\nGRANT ALL ON $schema.A TO u\n");
  YultdVdb::SubstituteSchemaName(dir.File("in.sql"), dir.File("out.sql"), "dbo$schema");
  EXPECT_EQ(dbtest::ReadFile(dir.File("out.sql")),
            "CREATE TABLE dbo$schema.A (X int) -- dbo$schema twice\nGRANT ALL ON dbo$schema.A TO u\n");
  LogCapture log;
  YultdVdb::RemoveTemporaryScript(dir.File("out.sql"));
  YultdVdb::RemoveTemporaryScript(dir.File("out.sql"));
  EXPECT_TRUE(log.Has("Failed to delete temporary file: " + dir.File("out.sql")));
}
