// Rows per second of the bulk loader reading a 10-column table, beside
// "COPY ... TO STDOUT" through psql on the same table, interleaved rounds.
//
//   vdb_bulk_load_bench [rows...]        (default 1000000)
//
// Each round prints the layer's time, its processor time and page faults.
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "lib/vdb/vdb_bulk_load_rec.h"
#include "lib/vdb/vdb_connection.h"
#include "tests/pg/testpg.h"

using namespace ZyvoVdb;

namespace {

constexpr int kRounds = 5;

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Stats {
  double min, median, max;
};
// Takes the vector by value, so sorting leaves the caller's rounds in order. It needs at least one
// value, which kRounds provides; with five the median is v[2], and an even count would give the
// upper of the two middle values.
Stats Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// Processor seconds this process has used, user and system.
double CpuSeconds(long* faults = nullptr) {
  rusage u{};
  // RUSAGE_SELF covers all threads of this process but no children, so psql's work is never
  // counted. ru_minflt counts the faults served without disk input.
  getrusage(RUSAGE_SELF, &u);
  if (faults) *faults = u.ru_minflt;
  // Whole seconds and microseconds are summed apart: 1 s 700000 us user plus 0 s 500000 us system
  // gives 1 + 1.2 = 2.2.
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string LoadAverage() {
  std::string s;
  std::getline(std::ifstream("/proc/loadavg"), s);
  return s;
}

thread_local VdbWriteConnection* tConn = nullptr;

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes.push_back(1000000);
  const auto& cluster = zelc::testpg::GetCluster();
  zelc::testpg::Database pg("bulkbench");
  std::string ini = cluster.dir + "/bench-odbc.ini";
  std::string section = pg.OdbcIniSection("bench");
  // ROWMEND_BENCH_DECLARE_FETCH=N reads through a server cursor N rows at a
  // time instead of the whole result at once (a driver setting of the DSN).
  if (const char* n = std::getenv("ROWMEND_BENCH_DECLARE_FETCH")) {
    // 19 is the length of the text searched for. With N = 5000 the line turns into
    // "UseDeclareFetch = 1" and "Fetch = 5000"; if the text is not found, the variable has no
    // effect.
    auto at = section.find("UseDeclareFetch = 0");
    if (at != std::string::npos) section.replace(at, 19, std::string("UseDeclareFetch = 1\nFetch = ") + n);
  }
  std::ofstream(ini) << section << "\n";
  // Set before Init() is given the source name "bench", because the ODBC driver manager finds the
  // file through this variable. The temporary stream above has already closed the file.
  setenv("ODBCINI", ini.c_str(), 1);
  std::string psql = "psql -X -q -h '" + cluster.socket_dir + "' -p " + std::to_string(cluster.port) + " -U '" +
                     cluster.user + "' -d '" + pg.name() + "' -c 'COPY BL TO STDOUT' > /dev/null";
  pg.Exec("CREATE TABLE YULT_TABLE (TABLE_NAME varchar(255), COL_NAME varchar(255), COL_TYPE int, COL_LEN int, "
          "PK_FLG int); CREATE TABLE YULT_INDEX_COLUMN (TABLE_NAME varchar(255), INDEX_NAME varchar(255), "
          "COL_NAME varchar(255))");
  std::printf("load average before: %s\n", LoadAverage().c_str());
  for (long n : sizes) {
    pg.Exec("DROP TABLE IF EXISTS BL");
    pg.Exec("CREATE TABLE BL (ID bigint PRIMARY KEY, C1 int, C2 bigint, C3 varchar(64), C4 varchar(64), "
            "C5 timestamp, C6 int, C7 varchar(32), C8 bigint, C9 boolean)");
    // The values follow from g, so each round reads the same data: g = 7 gives C1 7, C2 49, C3
    // 'host-7', C6 1, C7 'state-2', C8 77 and C9 false.
    pg.Exec("INSERT INTO BL SELECT g, g % 1000, g * 7, 'host-' || g, md5(g::text), "
            "timestamp '2024-01-01' + g * interval '1 second', g % 3, 'state-' || (g % 5), g * 11, g % 2 = 0 "
            "FROM generate_series(1, " + std::to_string(n) + ") g");
    pg.Exec("ANALYZE BL");
    Fennix::Ref<Vdb> db(new Vdb);
    db->SetTLSConnectionCallbacks([] { return tConn; }, [](VdbWriteConnection* c) { tConn = c; });
    db->Init("bench", cluster.user, {}, 2, 4, 5, 50, "select 1", 1, true, 5, 1000, 0, 0);
    db->SetSchemaName("public");
    VdbTableDef* t = db->CreateTableDef(1, "BL");
    t->AddKeyColumn("ID");
    for (int c = 1; c <= 9; ++c) t->AddColumn("C" + std::to_string(c));
    t->PopulateSchemaInfo();
    std::vector<double> layer, copy, ratio;
    long checksum = 0;
    for (int r = 0; r < kRounds; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      long faults0 = 0;
      const double cpu0 = CpuSeconds(&faults0);
      {
        // The inner scope ends before the clock is read, so the layer's time includes taking the
        // connection, the query and the release of all three objects. They go in reverse order,
        // conn first and buf last, so the bound buffer outlives rec.
        VdbBulkLoadRecBuf buf(t);
        VdbBulkLoadRec rec(t);
        VdbReadConnection conn(db.get());
        rec.Query(conn);
        rec.BindCols(buf);
        long rows = 0;
        auto& id = buf.GetColumn("ID");
        auto& c3 = buf.GetColumn("C3");
        auto& c5 = buf.GetColumn("C5");
        while (rec.Fetch()) {
          checksum += id.GetLong() + static_cast<long>(c3.GetString().size()) + c5.GetDateTime().day;
          ++rows;
        }
        if (rows != n) std::fprintf(stderr, "read %ld rows of %ld\n", rows, n);
      }
      double a = Seconds(t0);
      long faults = 0;
      const double cpu = CpuSeconds(&faults) - cpu0;
      faults -= faults0;
      t0 = std::chrono::steady_clock::now();
      // This time also includes starting a shell and psql and connecting.
      if (std::system(psql.c_str()) != 0) std::fprintf(stderr, "psql failed\n");
      double b = Seconds(t0);
      layer.push_back(n / a);
      copy.push_back(n / b);
      // Same as (n / a) / (n / b): a = 2 s and b = 1 s give 0.5, the layer at half of COPY's
      // speed.
      ratio.push_back(b / a);
      // The layer's processor time shows how much of its round waited on
      // the server; page faults show memory taken fresh from the system.
      std::printf("round %d: layer %.0f rows/s (%.2f s, %.2f s processor, %ld page faults), COPY %.0f rows/s\n", r + 1,
                  n / a, a, cpu, faults, n / b);
      std::fflush(stdout);
    }
    db->Terminate();
    // The ratio line ranks the rounds' own ratios, so its median need not equal the quotient of
    // the two medians.
    auto l = Of(layer), c = Of(copy), q = Of(ratio);
    std::printf("%-9s %-6s %12s %12s %12s\n", "rows", "side", "min rows/s", "median", "max");
    std::printf("%-9ld %-6s %12.0f %12.0f %12.0f\n", n, "layer", l.min, l.median, l.max);
    std::printf("%-9ld %-6s %12.0f %12.0f %12.0f\n", n, "COPY", c.min, c.median, c.max);
    std::printf("%-9ld %-6s %12.2f %12.2f %12.2f   (layer speed / COPY speed)\n", n, "ratio", q.min, q.median, q.max);
    // Gives the checksum a visible use, so the compiler cannot drop the column reads above.
    if (checksum == 42) std::printf("\n");
  }
  std::printf("load average after: %s\n", LoadAverage().c_str());
  return 0;
}
