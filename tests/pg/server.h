// A PostgreSQL server of a test's own, for tests that need more than the
// shared cluster: its own folders (an appliance's data directory under a
// test root), TCP on a chosen address, settings such as wal_level and SSL,
// and, optionally, a network namespace the test made. It runs as the
// postgres user, is stopped when the object goes, and a watchdog stops it
// should the test process die first.
//
//   zelc::testpg::Server src({.dataDir = root + "/storage/db/zpostgres", .socketDir = root + "/sock",
//                             .listen = "192.0.2.1", .netns = ns->Path(), .settings = {"wal_level = logical"}});
//   ASSERT_TRUE(src.Init() && src.Start());
//   src.Exec("postgres", "CREATE DATABASE \"KRDB\"");
//   src.Query("KRDB", "SELECT 1");   // "1"
#pragma once

#include <string>
#include <vector>

namespace zelc::testpg {

struct ServerOptions {
  std::string dataDir;
  std::string socketDir;
  std::string listen;  // listen_addresses; empty: the unix socket only
  std::string netns;   // a network namespace path to run the server in
  std::vector<std::string> settings;  // lines appended to postgresql.conf by Init
  std::vector<std::string> hba;       // pg_hba.conf lines written by Init after "local all all trust"
  std::string bin = "/usr/lib/postgresql/15/bin";
  // Where Init keeps the first initdb's output for later clusters; empty:
  // the build's folder of run-wide cluster state.
  std::string templateDir;
};

class Server {
 public:
  explicit Server(ServerOptions o);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // initdb into the data directory (as postgres), then the settings.
  bool Init();
  // pg_ctl start with the socket, port and listen address given on the
  // command line (so a data directory copied from elsewhere still works).
  bool Start();
  bool Stop();
  // A fast stop given `seconds`, then an immediate one: a machine going
  // down does not wait for ever (a fast stop waits for its standbys, which
  // may be gone).
  bool StopWithin(int seconds);
  bool Running() const;
  // The pg_ctl -o options of Start, for scripts that start it themselves.
  std::string StartOptions() const;
  const ServerOptions& options() const { return o_; }

  // SQL as postgres over the unix socket (libpq, a connection a call);
  // Query answers what psql -tA printed: unaligned tuples.
  bool Exec(const std::string& db, const std::string& sql) const;
  std::string Query(const std::string& db, const std::string& sql) const;
  // libpq conninfo over the unix socket.
  std::string Conninfo(const std::string& db) const;

  // Runs a shell command (as root), its exit status.
  static int Sh(const std::string& command);
  static std::string Quote(const std::string& s);

 private:
  std::string As(const std::string& command, bool inNamespace = true) const;
  // Where the first initdb's output is kept for later clusters; empty when
  // the binaries cannot be found.
  std::string InitdbTemplate() const;
  // Keeps a copy of the freshly made data directory as the template, if
  // none is there yet.
  void PublishTemplate(const std::string& tmpl) const;
  ServerOptions o_;
  int watchdog_ = -1;
};

// A test CA and a server certificate signed by it, in dir: ca.pem,
// server.pem, server.key (owned by postgres, 0600).
bool MakeTestCA(const std::string& dir);

// Settings of a primary that streams and publishes: logical WAL, TLS with
// the certificate MakeTestCA left in caDir, room for senders and slots,
// SCRAM passwords.
std::vector<std::string> ReplicationPrimarySettings(const std::string& caDir);

}  // namespace zelc::testpg
