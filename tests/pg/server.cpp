#include "tests/pg/server.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

namespace zelc::testpg {

Server::Server(ServerOptions o) : o_(std::move(o)) {}

Server::~Server() {
  // Stopping needs no network: it works after the namespace is gone.
  if (Running()) Sh(As(o_.bin + "/pg_ctl -D " + Quote(o_.dataDir) + " -m immediate -w -t 30 stop", false) + " >/dev/null 2>&1");
  if (watchdog_ > 0) {
    ::kill(watchdog_, SIGKILL);
    int st;
    ::waitpid(watchdog_, &st, 0);
  }
}

std::string Server::Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int Server::Sh(const std::string& command) {
  int rc = std::system(command.c_str());
  return rc == -1 || !WIFEXITED(rc) ? -1 : WEXITSTATUS(rc);
}

std::string Server::As(const std::string& command, bool inNamespace) const {
  std::string net = o_.netns.empty() || !inNamespace ? "" : "nsenter --net=" + Quote(o_.netns) + " ";
  return net + "runuser -u postgres -- sh -c " + Quote(command);
}

namespace {
// Written last into a template folder: one without it is never copied.
constexpr const char* kTemplateDone = "complete";
}  // namespace

// initdb's output depends only on the binaries and its options, and it is
// the slow part of a test's cluster: the first cluster of a build is kept
// (by root, beside the run-wide clusters' state) and later ones are copies
// of it. The copies share initdb's system identifier; no test tells its
// clusters apart by it.
std::string Server::InitdbTemplate() const {
  struct stat st {};
  if (::stat((o_.bin + "/postgres").c_str(), &st) != 0) return "";
  std::string key = o_.bin + "|" + std::to_string(st.st_size) + "|" + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec);
  char name[40];
  std::snprintf(name, sizeof name, "initdb-template-%016zx", std::hash<std::string>{}(key));
  return (o_.templateDir.empty() ? std::string(ZELC_PG_STATE_DIR) : o_.templateDir) + "/" + name;
}

void Server::PublishTemplate(const std::string& tmpl) const {
  std::error_code ec;
  if (std::filesystem::exists(tmpl + "/" + kTemplateDone, ec)) return;
  std::filesystem::create_directories(std::filesystem::path(tmpl).parent_path(), ec);
  // Every copy in a folder of its own (two threads of one process make
  // clusters at once), made whole, marked, then published by one rename:
  // a concurrent test sees no template or a complete one.
  std::string part = tmpl + ".part-XXXXXX";
  if (::mkdtemp(part.data()) == nullptr) return;
  bool ok = Sh("cp -a " + Quote(o_.dataDir) + " " + Quote(part + "/data")) == 0;
  if (ok) {
    std::ofstream done(part + "/" + kTemplateDone);
    done << "initdb output in data/\n";
    done.close();
    ok = done.good();
  }
  // A template published meanwhile stays: the rename onto it fails.
  if (!ok || ::rename(part.c_str(), tmpl.c_str()) != 0) std::filesystem::remove_all(part, ec);
}

bool Server::Init() {
  std::string q = Quote(o_.dataDir);
  if (Sh("mkdir -p " + q + " " + Quote(o_.socketDir) + " && chown postgres: " + q + " " + Quote(o_.socketDir) +
         " && chmod 700 " + q) != 0) {
    return false;
  }
  std::error_code ec;
  // initdb wants an empty data folder; so does the copy.
  bool empty = std::filesystem::is_empty(o_.dataDir, ec) && !ec;
  std::string tmpl = InitdbTemplate();
  if (empty && !tmpl.empty() && ::access((tmpl + "/" + kTemplateDone).c_str(), F_OK) == 0) {
    if (Sh("cp -a " + Quote(tmpl + "/data/.") + " " + q) != 0) return false;
  } else {
    if (Sh(As(o_.bin + "/initdb -D " + q + " -U postgres --auth=trust -E UTF8 --locale=C --no-sync") + " >/dev/null") !=
        0) {
      return false;
    }
    if (empty && !tmpl.empty()) PublishTemplate(tmpl);
  }
  std::ofstream conf(o_.dataDir + "/postgresql.conf", std::ios::app);
  conf << "fsync = off\nmax_connections = 50\nshared_buffers = 16MB\nlog_min_messages = warning\n";
  for (const auto& s : o_.settings) conf << s << "\n";
  conf.close();
  std::ofstream hba(o_.dataDir + "/pg_hba.conf", std::ios::trunc);
  hba << "local all all trust\n";
  for (const auto& h : o_.hba) hba << h << "\n";
  return static_cast<bool>(hba);
}

std::string Server::StartOptions() const {
  return "-c listen_addresses='" + o_.listen + "' -c unix_socket_directories='" + o_.socketDir + "' -c port=5432";
}

namespace {

bool Loopback(const std::string& listen) {
  for (size_t from = 0; from <= listen.size();) {
    size_t comma = listen.find(',', from);
    if (comma == std::string::npos) comma = listen.size();
    std::string a = listen.substr(from, comma - from);
    while (!a.empty() && a.front() == ' ') a.erase(0, 1);
    while (!a.empty() && a.back() == ' ') a.pop_back();
    if (!a.starts_with("127.") && a != "::1" && a != "localhost") return false;
    from = comma + 1;
  }
  return true;
}

}  // namespace

bool Server::Start() {
  if (!o_.listen.empty() && o_.netns.empty() && !Loopback(o_.listen)) {
    ADD_FAILURE() << "refused a PostgreSQL server listening on " << o_.listen
                  << " in the machine's own network namespace: give it a namespace the test made";
    return false;
  }
  std::string log = o_.socketDir + "/server.log";
  bool ok = Sh(As(o_.bin + "/pg_ctl -D " + Quote(o_.dataDir) + " -l " + Quote(log) + " -w -t 60 -o " +
                  Quote(StartOptions()) + " start") + " >/dev/null") == 0;
  if (ok && watchdog_ < 0) {
    pid_t parent = ::getpid();
    std::string stop = As(o_.bin + "/pg_ctl -D " + Quote(o_.dataDir) + " -m immediate stop", false);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // Waits for the test process; on its end (or a TERM) stops the server.
      std::string script = "trap 'gone=1' TERM; while [ -z \"$gone\" ] && kill -0 " + std::to_string(parent) +
                           " 2>/dev/null; do sleep 1; done; " + stop + " >/dev/null 2>&1";
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    watchdog_ = pid;
  }
  return ok;
}

bool Server::Stop() {
  return Sh(As(o_.bin + "/pg_ctl -D " + Quote(o_.dataDir) + " -m fast -w -t 60 stop", false) + " >/dev/null") == 0;
}

bool Server::StopWithin(int seconds) {
  if (Sh(As(o_.bin + "/pg_ctl -D " + Quote(o_.dataDir) + " -m fast -w -t " + std::to_string(seconds) + " stop", false) +
         " >/dev/null 2>&1") == 0) {
    return true;
  }
  return Sh(As(o_.bin + "/pg_ctl -D " + Quote(o_.dataDir) + " -m immediate -w -t 30 stop", false) + " >/dev/null") == 0;
}

bool Server::Running() const { return ::access((o_.dataDir + "/postmaster.pid").c_str(), F_OK) == 0; }

namespace {

// One connection per call, as a psql run made, so that nothing a statement
// sets stays for the next. libpq in the test process instead of psql by
// runuser and two shells: those processes were a third of the CPU of a test
// that checks its tables often. The SQL goes as one query string (one
// implicit transaction), as psql -c sent it.
using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;

Conn Connect(const std::string& conninfo) { return Conn(PQconnectdb(conninfo.c_str()), PQfinish); }

// Every result of the string in turn; false on the first failure.
bool Run(PGconn* c, const std::string& sql, const std::function<void(const PGresult*)>& each, std::string* error) {
  if (PQstatus(c) != CONNECTION_OK || PQsendQuery(c, sql.c_str()) != 1) {
    *error = PQerrorMessage(c);
    return false;
  }
  bool ok = true;
  while (PGresult* r = PQgetResult(c)) {
    switch (PQresultStatus(r)) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        if (ok) each(r);
        break;
      case PGRES_COPY_IN:
        PQputCopyEnd(c, "testpg: no COPY data");
        ok = false;
        break;
      case PGRES_COPY_OUT: {
        char* buf = nullptr;
        while (PQgetCopyData(c, &buf, 0) > 0) PQfreemem(buf);
        ok = false;
        break;
      }
      default:
        if (ok) *error = PQresultErrorMessage(r);
        ok = false;
    }
    PQclear(r);
  }
  return ok;
}

}  // namespace

bool Server::Exec(const std::string& db, const std::string& sql) const {
  Conn c = Connect(Conninfo(db));
  std::string error;
  bool ok = Run(c.get(), sql, [](const PGresult*) {}, &error);
  if (!ok) std::fprintf(stderr, "testpg: %s", error.c_str());
  return ok;
}

// psql -tA's form: a row's fields joined by "|", NULL as nothing, a line a
// row, a command's status line, every result of the string in turn.
std::string Server::Query(const std::string& db, const std::string& sql) const {
  Conn c = Connect(Conninfo(db));
  // psql's notices went to /dev/null here.
  PQsetNoticeProcessor(c.get(), [](void*, const char*) {}, nullptr);
  std::string out, error;
  Run(c.get(), sql, [&](const PGresult* r) {
    if (PQresultStatus(r) == PGRES_COMMAND_OK) {
      out.append(PQcmdStatus(const_cast<PGresult*>(r))).push_back('\n');
      return;
    }
    for (int i = 0; i < PQntuples(r); ++i) {
      for (int j = 0; j < PQnfields(r); ++j) {
        if (j > 0) out.push_back('|');
        if (!PQgetisnull(r, i, j)) out.append(PQgetvalue(r, i, j), static_cast<size_t>(PQgetlength(r, i, j)));
      }
      out.push_back('\n');
    }
  }, &error);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string Server::Conninfo(const std::string& db) const {
  return "host=" + o_.socketDir + " port=5432 user=postgres dbname=" + db;
}

std::vector<std::string> ReplicationPrimarySettings(const std::string& caDir) {
  return {"wal_level = logical", "ssl = on", "ssl_cert_file = '" + caDir + "/server.pem'",
          "ssl_key_file = '" + caDir + "/server.key'", "max_wal_senders = 10", "max_replication_slots = 10",
          "password_encryption = 'scram-sha-256'"};
}

bool MakeTestCA(const std::string& dir) {
  std::string d = Server::Quote(dir);
  std::string cmd = "mkdir -p " + d + " && cd " + d +
                    " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=zelc-test-ca -keyout ca.key "
                    "-out ca.pem >/dev/null 2>&1"
                    " && openssl req -newkey rsa:2048 -nodes -subj /CN=zelc-test-db -keyout server.key -out server.csr "
                    ">/dev/null 2>&1"
                    " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out "
                    "server.pem >/dev/null 2>&1"
                    " && chown postgres: server.key server.pem ca.pem && chmod 600 server.key && chmod 755 " + d;
  return Server::Sh(cmd) == 0;
}

}  // namespace zelc::testpg
