/*
 * Gives each test process one PostgreSQL cluster and creates throwaway databases in it. The first
 * call to GetCluster finds a cluster through a state file of KEY=value lines, or runs the script
 * to start a private one, and later calls return the same Cluster. A Database creates and drops
 * itself through the "postgres" database. Its SQL calls each open and close a libpq connection, so
 * session state such as SET or a temporary table does not last from one call to the next.
 */
#include "tests/pg/testpg.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace zelc::testpg {
namespace {

// Splits at the first '=' only, so a value may itself contain one: "A=b=c" gives "b=c" for "A".
// Lines without '=' are skipped, a repeated key keeps its last value, and a file that cannot be
// opened gives an empty map.
std::map<std::string, std::string> ReadState(const std::string& path) {
  std::map<std::string, std::string> kv;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

// Looks for the server's socket file without connecting; port 5432 means
// "<socket_dir>/.s.PGSQL.5432". An empty socket_dir, which is what FromState yields for a missing
// state file, counts as not alive. The error_code overload keeps a failed lookup from throwing.
bool Alive(const Cluster& c) {
  std::error_code ec;
  return !c.socket_dir.empty() &&
         std::filesystem::exists(c.socket_dir + "/.s.PGSQL." + std::to_string(c.port), ec);
}

// Absent keys read as empty strings, so a missing file still gives a Cluster, with port 5432;
// callers must check it with Alive.
Cluster FromState(const std::string& path) {
  auto kv = ReadState(path);
  Cluster c;
  c.dir = kv["ZELC_PG_DIR"];
  c.socket_dir = kv["ZELC_PG_SOCKET"];
  c.port = kv["ZELC_PG_PORT"].empty() ? 5432 : std::atoi(kv["ZELC_PG_PORT"].c_str());
  c.user = kv["ZELC_PG_USER"];
  c.dsn = kv["ZELC_PG_DSN"];
  c.odbcsysini = kv["ODBCSYSINI"];
  c.odbcini = kv["ODBCINI"];
  return c;
}

// Runs the script to its end and returns its exit status: 127 when bash cannot be executed, -1
// when the fork fails or a signal ends the script.
int RunScript(const std::string& verb, const std::string& state) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // In the child, getppid() is the test process, so the script is handed that pid and not the
    // short-lived child's own.
    std::string watch = std::to_string(::getppid());
    const char* argv[] = {"bash", ZELC_PG_SCRIPT, verb.c_str(), state.c_str(), watch.c_str(), nullptr};
    ::execvp("bash", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string private_state;  // set when this process started its own cluster
pid_t private_owner = 0;

void StopPrivate() {
  // A forked child that exits must not stop its parent's cluster.
  if (!private_state.empty() && ::getpid() == private_owner) RunScript("stop", private_state);
}

Cluster Find() {
  const char* env = ::getenv("ZELC_PG_STATE");
  // Programs started by the same parent arrive at the same file name: under parent 4321 it is
  // "cluster-4321.env". An empty ZELC_PG_STATE is treated as unset.
  std::string state = env && *env ? env
                                  : std::string(ZELC_PG_STATE_DIR) + "/cluster-" + std::to_string(::getppid()) +
                                        ".env";
  Cluster c = FromState(state);
  if (Alive(c)) {
    // Child processes (helpers a test starts) find the same cluster.
    ::setenv("ZELC_PG_STATE", state.c_str(), 1);
    return c;
  }
  // No run-wide cluster (binary started by hand): start one for this process.
  // The state file is removed by the script when the cluster stops, also
  // by its watchdog when this process dies.
  std::string t = (std::filesystem::temp_directory_path() / "zelc-pgstate-XXXXXX").string();
  // Creates the file under a unique name, written back into t. Only the path is needed from here
  // on, since the script and FromState open it themselves.
  int fd = ::mkstemp(t.data());
  if (fd < 0) {
    std::fprintf(stderr, "testpg: cannot make a temporary file\n");
    std::abort();
  }
  ::close(fd);
  private_state = t;
  private_owner = ::getpid();
  if (RunScript("start", private_state) != 0) {
    std::fprintf(stderr, "testpg: could not start a PostgreSQL test cluster\n");
    std::abort();
  }
  // Registered only after a successful start, so a failed one leaves nothing to stop at exit.
  std::atexit(StopPrivate);
  ::setenv("ZELC_PG_STATE", private_state.c_str(), 1);
  c = FromState(private_state);
  if (!Alive(c)) {
    std::fprintf(stderr, "testpg: the PostgreSQL test cluster is not answering\n");
    std::abort();
  }
  return c;
}

// Quoting for libpq conninfo values, where a backslash escapes: o'k becomes 'o\'k'. SQL literals
// double the quote instead, so this is not for SQL text.
std::string Quote(std::string_view v) {
  std::string out = "'";
  for (char ch : v) {
    if (ch == '\'' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "'";
}

std::string AdminConninfo(const Cluster& c, std::string_view db) {
  return "host=" + Quote(c.socket_dir) + " port=" + std::to_string(c.port) +
         " user=" + Quote(c.user) + " dbname=" + Quote(db);
}

// Runs SQL on a short-lived libpq connection; returns the error text or "".
std::string RunAdmin(const std::string& conninfo, std::string_view sql, Rows* rows) {
  // PQconnectdb returns an object to be freed even when the connection fails, hence the PQfinish
  // on both paths.
  PGconn* conn = PQconnectdb(conninfo.c_str());
  std::string err;
  if (PQstatus(conn) != CONNECTION_OK) {
    err = PQerrorMessage(conn);
  } else {
    // Several statements in one string run as a single transaction unless the SQL controls
    // transactions itself, so an error undoes the earlier ones. Only the last statement's result
    // comes back. The std::string copy supplies the terminating zero a string_view may lack.
    PGresult* r = PQexec(conn, std::string(sql).c_str());
    auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      err = PQresultErrorMessage(r);
    } else if (rows && st == PGRES_TUPLES_OK) {
      for (int i = 0; i < PQntuples(r); ++i) {
        std::vector<std::string> row;
        for (int j = 0; j < PQnfields(r); ++j) row.emplace_back(PQgetvalue(r, i, j));
        rows->push_back(std::move(row));
      }
    }
    PQclear(r);
  }
  PQfinish(conn);
  return err;
}

// There is no current test outside a running one, for example in suite-wide set-up; "db" is used
// then.
std::string DefaultHint() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "_" + info->name() : "db";
}

}  // namespace

const Cluster& GetCluster() {
  static std::once_flag once;
  static Cluster cluster;
  // Threads that arrive during the first call wait here until the cluster is filled in.
  std::call_once(once, [] {
    cluster = Find();
    ::setenv("ODBCSYSINI", cluster.odbcsysini.c_str(), 1);
    ::setenv("ODBCINI", cluster.odbcini.c_str(), 1);
  });
  return cluster;
}

std::vector<std::string> OdbcEnvironment() {
  const Cluster& c = GetCluster();
  return {"ODBCSYSINI=" + c.odbcsysini, "ODBCINI=" + c.odbcini};
}

Database::Database(std::string_view hint) {
  static std::atomic<int> counter{0};
  const Cluster& c = GetCluster();
  std::string h(hint.empty() ? DefaultHint() : std::string(hint));
  std::string clean;
  for (char ch : h) {
    // Leaves only letters, digits and '_', so the name can stand between double quotes in SQL
    // without escaping. The cast matters because isalnum and tolower are undefined for negative
    // char values.
    clean += std::isalnum(static_cast<unsigned char>(ch)) ? static_cast<char>(std::tolower(static_cast<unsigned char>(ch))) : '_';
  }
  // The pid separates processes and the counter separates databases within one: pid 4321, first
  // database, hint "My-Db" gives "t4321_0_my_db". The unique part comes first so that the cut to
  // PostgreSQL's 63-byte identifier limit shortens only the hint.
  name_ = "t" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" + clean;
  if (name_.size() > 63) name_.resize(63);
  // CREATE DATABASE cannot run inside a transaction block, so it is sent alone. Copying template0
  // avoids picking up anything added to template1.
  std::string err = RunAdmin(AdminConninfo(c, "postgres"),
                             "CREATE DATABASE \"" + name_ + "\" TEMPLATE template0", nullptr);
  if (!err.empty()) ADD_FAILURE() << "testpg: CREATE DATABASE " << name_ << ": " << err;
}

// Connects to "postgres" because a session cannot drop the database it is in. An error from the
// drop is not reported.
Database::~Database() {
  const Cluster& c = GetCluster();
  // WITH (FORCE) ends connections a test left open.
  RunAdmin(AdminConninfo(c, "postgres"), "DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)", nullptr);
}

std::string Database::ConnectionString() const {
  return "DSN=" + GetCluster().dsn + ";Database=" + name_;
}

std::string Database::Conninfo() const { return AdminConninfo(GetCluster(), name_); }

std::string Database::OdbcIniSection(std::string_view dsn) const {
  // Copy the harness's section and change its name and database.
  const Cluster& c = GetCluster();
  std::ifstream in(c.odbcini);
  std::ostringstream out;
  std::string line;
  bool in_section = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') {
      // Every header line sets the flag anew, so copying stops at the next section. Other
      // sections' headers and lines are left out.
      in_section = line == "[" + c.dsn + "]";
      if (in_section) out << "[" << dsn << "]\n";
      continue;
    }
    if (!in_section) continue;
    if (line.rfind("Database", 0) == 0) {
      out << "Database = " << name_ << "\n";
    } else {
      out << line << "\n";
    }
  }
  return out.str();
}

bool Database::Exec(std::string_view sql) const {
  std::string err = RunAdmin(Conninfo(), sql, nullptr);
  if (!err.empty()) {
    ADD_FAILURE() << "testpg: " << sql << ": " << err;
    return false;
  }
  return true;
}

Rows Database::Query(std::string_view sql) const {
  // Filled only when the statement succeeds, so a failed query returns no rows.
  Rows rows;
  std::string err = RunAdmin(Conninfo(), sql, &rows);
  if (!err.empty()) ADD_FAILURE() << "testpg: " << sql << ": " << err;
  return rows;
}

std::string Database::Scalar(std::string_view sql) const {
  Rows rows = Query(sql);
  return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
}

}  // namespace zelc::testpg
