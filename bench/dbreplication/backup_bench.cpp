// Seconds of Backup (the service's base backup into a standby) against
// pg_basebackup with the same arguments, same source, same run, rounds
// interleaved (A B A B ...), min/median/max of each and of the ratio.
//
//   dbreplication_backup_bench [size-in-MB...]     (default 2048; run as root)
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "server/component/dbreplication/dbreplication.h"
#include "server/util/file/file.h"
#include "tests/fakes/namespaces.h"
#include "tests/pg/server.h"
#include "tests/testutil/testutil.h"

namespace fs = std::filesystem;
using zelc::testpg::Server;

namespace {

constexpr int kRounds = 5;

struct Stats {
  double min, median, max;
};
Stats Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (::getuid() != 0) {
    std::fprintf(stderr, "run as root (postgres user, namespaces)\n");
    return 2;
  }
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes.push_back(2048);
  auto srcNs = zelc::fakes::NetNamespace::New();
  auto dstNs = zelc::fakes::NetNamespace::New();
  if (!srcNs || !dstNs || !zelc::fakes::AddVeth(*srcNs, "eth0", *dstNs, "eth0") ||
      srcNs->Run("ip address add 192.0.2.1/24 dev eth0") != 0 || dstNs->Run("ip address add 192.0.2.5/24 dev eth0") != 0) {
    std::fprintf(stderr, "no network namespaces\n");
    return 2;
  }
  zelc::testutil::TempDir src, dst;
  fs::permissions(src.path(), fs::perms(0755));
  fs::permissions(dst.path(), fs::perms(0755));
  std::string ca = src.path().string() + "/ca";
  if (!zelc::testpg::MakeTestCA(ca)) return 1;
  Server db({.dataDir = src.path().string() + "/data", .socketDir = src.path().string() + "/sock", .listen = "192.0.2.1",
             .netns = srcNs->Path(),
             .settings = {"ssl = on", "ssl_cert_file = '" + ca + "/server.pem'", "ssl_key_file = '" + ca + "/server.key'",
                          "max_wal_senders = 10", "shared_buffers = 128MB"},
             .hba = {"hostssl replication all 192.0.2.5/32 password"}});
  if (!db.Init() || !db.Start() || !db.Exec("postgres", "CREATE ROLE replicator WITH REPLICATION LOGIN PASSWORD 'pw'")) {
    return 1;
  }
  std::string root = dst.path().string();
  fs::create_directories(root + "/opt/tarvik/zpostgres");
  fs::create_directory_symlink("/usr/lib/postgresql/15", root + "/opt/tarvik/zpostgres/15");
  for (const char* d : {"/storage/db/zpostgres", "/storage/db/xlog", "/storage/db/tbs", "/var/log", "/manual/data", "/manual/xlog"}) {
    fs::create_directories(root + d);
  }
  Server::Sh("chown -R postgres: " + Server::Quote(root + "/storage/db") + " " + Server::Quote(root + "/manual"));
  zelc::util::file::SetRoot(root);
  setenv("TARVIK_POSTGRES_DATA", "/storage/db/zpostgres", 1);
  setenv("TARVIK_POSTGRES_XLOG", "/storage/db/xlog", 1);
  setenv("TARVIK_POSTGRES_TBSPACE_SEAT", "/storage/db/tbs", 1);
  setenv("TARVIK_POSTGRES_OS_ADMIN", "postgres", 1);
  zelc::component::dbreplication::SetBackupSettings([] { return zelc::component::dbreplication::BackupSettings{"fast", false}; });
  zelc::fakes::ThreadIn in(*dstNs);
  zelc::Context ctx;
  long done = 0;
  for (long mb : sizes) {
    // About 1 KB a row.
    long rows = (mb - done) * 1000;
    if (rows > 0 && !db.Exec("postgres", "CREATE TABLE IF NOT EXISTS big (id bigint, pad text); INSERT INTO big SELECT g, "
                                        "repeat('x', 1000) FROM generate_series(1, " + std::to_string(rows) + ") g; CHECKPOINT")) {
      return 1;
    }
    done = mb;
    std::string conn = "host=192.0.2.1 port=5432 user=replicator sslmode=verify-ca sslrootcert=" + ca + "/ca.pem connect_timeout=10";
    std::string manual = "rm -rf " + Server::Quote(root + "/manual/data") + "/* " + Server::Quote(root + "/manual/xlog") +
                         "/* && echo pw | runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_basebackup --dbname " +
                         Server::Quote(conn) + " --checkpoint fast --pgdata " + Server::Quote(root + "/manual/data") +
                         " --wal-method stream --waldir " + Server::Quote(root + "/manual/xlog") +
                         " --password --progress --no-manifest > " + Server::Quote(root + "/manual/out.txt") + " 2>&1";
    std::vector<double> a, b, ratio;
    auto runA = [&]() -> double {
      auto t0 = std::chrono::steady_clock::now();
      auto s = zelc::component::dbreplication::Backup(ctx, {1500, 0}, "/var/log/pgbasebackup_monitoring.txt", nullptr,
                                                      "192.0.2.1", 5432, "replicator", "pw", ca + "/ca.pem");
      if (!s) {
        std::fprintf(stderr, "Backup: %s\n", s.error().Text().c_str());
        std::exit(1);
      }
      return Seconds(t0);
    };
    auto runB = [&]() -> double {
      auto t0 = std::chrono::steady_clock::now();
      if (Server::Sh(manual) != 0) {
        std::fprintf(stderr, "pg_basebackup failed\n");
        std::exit(1);
      }
      return Seconds(t0);
    };
    // The side that goes second meets the first one's dirty pages: the
    // order alternates (A B, B A, ...).
    for (int r = 0; r < kRounds; ++r) {
      double ta, tb;
      if (r % 2 == 0) {
        ta = runA();
        tb = runB();
      } else {
        tb = runB();
        ta = runA();
      }
      a.push_back(ta);
      b.push_back(tb);
      ratio.push_back(ta / tb);
    }
    auto sa = Of(a), sb = Of(b), sr = Of(ratio);
    std::printf("%ld MB: Backup min %.2fs median %.2fs max %.2fs | pg_basebackup min %.2fs median %.2fs max %.2fs | "
                "ratio min %.3f median %.3f max %.3f\n",
                mb, sa.min, sa.median, sa.max, sb.min, sb.median, sb.max, sr.min, sr.median, sr.max);
    std::fflush(stdout);
  }
  return 0;
}
