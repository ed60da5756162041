/*
 * Checks that a Database prepared over libpq is the one reached through unixODBC, by connection
 * string and by a DSN of its own, and that two databases do not share tables.
 */
#include "tests/pg/testpg.h"

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zelc::testpg {
namespace {

// Connects through unixODBC and returns the first column of the first row.
std::string OdbcScalar(const std::string& connect, const std::string& sql) {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT st = SQL_NULL_HSTMT;
  // Stays in place unless a value is read, so a failed connect, statement or fetch cannot pass for
  // an empty result.
  std::string out = "<error>";
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  // The ODBC version has to be set before a connection handle can be allocated from the
  // environment.
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  SQLRETURN rc = SQLDriverConnect(dbc, nullptr, (SQLCHAR*)connect.c_str(), SQL_NTS, nullptr, 0,
                                  nullptr, SQL_DRIVER_NOPROMPT);
  if (SQL_SUCCEEDED(rc)) {
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
    if (SQL_SUCCEEDED(SQLExecDirect(st, (SQLCHAR*)sql.c_str(), SQL_NTS)) && SQL_SUCCEEDED(SQLFetch(st))) {
      // Holds 255 characters and the terminator; a longer value is returned cut, since truncation
      // still counts as success. A NULL leaves the buffer zeroed and reads as "".
      char buf[256] = {};
      SQLLEN len = 0;
      if (SQL_SUCCEEDED(SQLGetData(st, 1, SQL_C_CHAR, buf, sizeof buf, &len))) out = buf;
    }
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    SQLDisconnect(dbc);
  } else {
    SQLCHAR state[6] = {}, msg[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    // The diagnostics belong to the connection handle, so they are read before it is freed.
    SQLGetDiagRec(SQL_HANDLE_DBC, dbc, 1, state, &native, msg, sizeof msg, &len);
    ADD_FAILURE() << "connect " << connect << ": " << state << " " << msg;
  }
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return out;
}

TEST(TestPg, FreshDatabaseSeenThroughOdbc) {
  Database db;
  // Both statements are committed when Exec returns, so the separate libpq and ODBC connections
  // below see the row.
  ASSERT_TRUE(db.Exec("CREATE TABLE t (a int, b text); INSERT INTO t VALUES (7, 'x')"));
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM t"), "1");
  EXPECT_EQ(OdbcScalar(db.ConnectionString(), "SELECT current_database()"), db.name());
  EXPECT_EQ(OdbcScalar(db.ConnectionString(), "SELECT b FROM t WHERE a = 7"), "x");
}

TEST(TestPg, DatabasesAreSeparate) {
  Database a("a"), b("b");
  EXPECT_NE(a.name(), b.name());
  ASSERT_TRUE(a.Exec("CREATE TABLE only_in_a (x int)"));
  // pg_tables lists only the tables of the database it is queried in, so a count of 0 shows the
  // table did not reach b.
  EXPECT_EQ(b.Scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'only_in_a'"), "0");
}

TEST(TestPg, OwnOdbcIniSectionByDsnName) {
  Database db;
  auto dir = std::filesystem::temp_directory_path() / ("testpg-" + db.name());
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // driver manager reads it.
  std::ofstream(dir / "odbc.ini") << db.OdbcIniSection("My Test DSN");
  // Set by now, because constructing db ran GetCluster, which exports ODBCINI. It is put back
  // afterwards for later tests in this process.
  std::string saved = ::getenv("ODBCINI");
  ::setenv("ODBCINI", (dir / "odbc.ini").c_str(), 1);
  // The connection string names no database, so the answer must come from the section's rewritten
  // Database line.
  EXPECT_EQ(OdbcScalar("DSN=My Test DSN", "SELECT current_database()"), db.name());
  ::setenv("ODBCINI", saved.c_str(), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelc::testpg
