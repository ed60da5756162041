// Test fixture: a fresh PostgreSQL database reached through its own DSN,
// and a Vdb initialised on it with short timers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "tests/dbtest/dbtest.h"
#include "lib/vdb/vdb.h"
#include "lib/vdb/vdb_connection.h"
#include "lib/vdb/vdb_statement.h"
#include "tests/dbtest/rowmend_schema.h"
#include "tests/pg/testpg.h"

namespace vdb_test {

inline thread_local ZyvoVdb::VdbWriteConnection* tWriteConnection = nullptr;

inline void InstallThreadCallbacks(ZyvoVdb::Vdb* db) {
  db->SetTLSConnectionCallbacks([] { return tWriteConnection; },
                                [](ZyvoVdb::VdbWriteConnection* c) { tWriteConnection = c; });
}

// The driver manager reads odbc.ini once per process: every test adds a
// section of its own to one file that lives as long as the process.
inline std::string NewDsn(const zelc::testpg::Database& pg) {
  static dbtest::TempDir folder;  // removed when the process ends
  static dbtest::TempDir* dir = &folder;
  static int n = 0;
  static std::string path = dir->File("odbc.ini");
  std::string name = std::string("vdbtest").append(std::to_string(++n));
  std::ofstream(path, std::ios::app) << pg.OdbcIniSection(name) << "\n";
  setenv("ODBCINI", path.c_str(), 1);
  return name;
}
inline const char kSchema[] =
    "CREATE TABLE YULT_VERSION (VER_ID int); INSERT INTO YULT_VERSION VALUES (1);"
    "CREATE TABLE YULT_DUAL (DUMMY varchar(10)); INSERT INTO YULT_DUAL VALUES ('0');"
    "CREATE TABLE T (A int, B varchar(8000), C bigint);";

// The daemon's layout: its tables live in the schema "kr", which new
// connections of the database find first.
inline const char kKrSchema[] =
    "CREATE SCHEMA kr;"
    "CREATE TABLE kr.YULT_VERSION (VER_ID int); INSERT INTO kr.YULT_VERSION VALUES (1);"
    "CREATE TABLE kr.YULT_DUAL (DUMMY varchar(10)); INSERT INTO kr.YULT_DUAL VALUES ('0');"
    "CREATE TABLE kr.YULT_TABLE (TABLE_NAME varchar(255), COL_NAME varchar(255), COL_TYPE int, COL_LEN int, "
    "PK_FLG int);"
    "CREATE TABLE kr.YULT_INDEX_COLUMN (TABLE_NAME varchar(255), INDEX_NAME varchar(255), COL_NAME varchar(255));";
inline bool MakeKrSchema(const zelc::testpg::Database& pg) {
  return pg.Exec(kKrSchema) && pg.Exec("ALTER DATABASE \"" + pg.name() + "\" SET search_path TO kr");
}

class VdbDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pg = std::make_unique<zelc::testpg::Database>();
    ASSERT_TRUE(pg->Exec(kSchema));
    dsn = NewDsn(*pg);
    Fennix::Service::GetDefaultLogger()->SetLevel(7);
    try {
      db = MakeVdb();
    } catch (const ZyvoVdb::VdbError& e) {
      FAIL() << e.ToString();
    }
  }
  void TearDown() override {
    if (db) db->Terminate();
    db = nullptr;
    Fennix::Service::GetDefaultLogger()->SetLevel(5);
  }

  // SQL as the cluster's superuser on the "postgres" database.
  bool Admin(const std::string& sql) {
    const auto& c = zelc::testpg::GetCluster();
    std::string cmd = "psql -q -X -v ON_ERROR_STOP=1 -h '" + c.socket_dir + "' -p " + std::to_string(c.port) +
                      " -U '" + c.user + "' -d postgres -c \"" + sql + "\" >/dev/null";
    return std::system(cmd.c_str()) == 0;
  }
  bool AllowConnections(bool on) {
    return Admin("ALTER DATABASE \\\"" + pg->name() + "\\\" ALLOW_CONNECTIONS " + (on ? "true" : "false"));
  }

  Fennix::Ref<ZyvoVdb::Vdb> MakeVdb(int connections = 2, int maxDowntime = 5, int64_t mmrNode = 0,
                                    int64_t mmrOffset = 0,
                                    const std::string& testStatement = "select 1 from YULT_VERSION",
                                    int poolSize = ZyvoVdb::Vdb::kPoolSize) {
    Fennix::Ref<ZyvoVdb::Vdb> v(new ZyvoVdb::Vdb);
    InstallThreadCallbacks(v.get());
    v->SetPoolSize(poolSize);
    ZyvoVdb::VdbTimings t;
    t.heartbeatWatchUs = 1'000'000;
    t.monitorIntervalUs = 200'000;
    t.maintenanceIntervalUs = 60'000'000;
    v->SetTimings(t);
    v->Init(dsn, zelc::testpg::GetCluster().user, {}, connections, 8, maxDowntime, 50, testStatement, 1, false, 5,
            1000, mmrNode, mmrOffset);
    v->SetMendPause(10);
    return v;
  }

  std::string Scalar(const std::string& q) { return pg->Scalar(q); }
  // The backend of the connection the thread's transaction uses.
  std::string BackendPid(ZyvoVdb::VdbConnectionBase& c) {
    ZyvoVdb::VdbStatement s(c, "SELECT pg_backend_pid()");
    s.Execute();
    EXPECT_TRUE(s.Fetch());
    return std::to_string(s.GetResult(0).GetInt());
  }
  void Terminate(const std::string& pid) {
    EXPECT_EQ(Scalar("SELECT pg_terminate_backend(" + pid + ")"), "t");
    // Wait until the backend is gone so the next use meets a dead socket.
    for (int i = 0; i < 100 && Scalar("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid) != "0"; ++i)
      usleep(10000);
  }

  dbtest::TempDir dir;
  std::string dsn;
  dbtest::LogCapture log;
  std::unique_ptr<zelc::testpg::Database> pg;
  Fennix::Ref<ZyvoVdb::Vdb> db;
};

}  // namespace vdb_test
