// The PostgreSQL test cluster, for tests that need a real database.
//
//   zelc::testpg::Database db;                 // fresh database, dropped at the end
//   db.Exec("CREATE TABLE t (a int)");         // through libpq
//   SQLDriverConnect(..., db.ConnectionString()) // through unixODBC
//
// Under ctest the cluster is the one started by the "zelc_pg" fixture (see
// docs/testing-postgres.md); a test binary started by hand gets a private
// cluster that lives as long as the process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelc::testpg {

struct Cluster {
  std::string dir;          // the cluster's temporary folder
  std::string socket_dir;   // unix socket folder (the "host" for libpq)
  int port = 5432;
  std::string user;         // superuser, no password
  std::string dsn;          // DSN name in odbc.ini
  std::string odbcsysini;   // folder holding odbcinst.ini
  std::string odbcini;      // path of odbc.ini
};

// The cluster of this run; also sets ODBCSYSINI and ODBCINI for this process
// so the driver manager finds the test driver and DSN. Aborts the process
// with a message when no cluster can be had.
const Cluster& GetCluster();

// Environment entries ("KEY=value") a child process needs to reach the
// cluster through ODBC with the harness's own odbc.ini.
std::vector<std::string> OdbcEnvironment();

using Rows = std::vector<std::vector<std::string>>;

// A fresh, empty database in the cluster, dropped when the object goes.
class Database {
 public:
  // The name is made unique; the hint (default: the running test's name)
  // only makes it readable in logs.
  explicit Database(std::string_view hint = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& name() const { return name_; }
  // "DSN=zelc_pg;Database=<name>" for SQLDriverConnect.
  std::string ConnectionString() const;
  // libpq conninfo of the database.
  std::string Conninfo() const;
  // An odbc.ini section "[dsn]" naming this database, with the harness's
  // driver options, for programs that take a DSN name.
  std::string OdbcIniSection(std::string_view dsn) const;

  // Runs SQL (several statements allowed) through libpq; a failure fails
  // the current test and returns false.
  bool Exec(std::string_view sql) const;
  // Runs one query; NULL reads as "". A failure fails the current test.
  Rows Query(std::string_view sql) const;
  // First column of the first row, or "" when there is none.
  std::string Scalar(std::string_view sql) const;

 private:
  std::string name_;
};

}  // namespace zelc::testpg
