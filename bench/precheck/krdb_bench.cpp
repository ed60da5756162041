// Seconds of each sub-check of the server database inventory precheck (one
// psql query each) and of the whole check, on a private server whose KRDB
// holds the given numbers of hosts and clusters, with a profile, a switch,
// a port group and a mirroring session per cluster. Goal: the eight
// queries together under 5 s at 5,000 hosts and 500 clusters.
//
//   precheck_krdb_bench [hosts [clusters]] 2>/dev/null   (default 5000 500; run as root; the log goes to stderr)
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "server/component/kr/version_validation.h"
#include "server/component/upgradeprecheck/config/source_validators.h"
#include "server/localization/localization_testing.h"
#include "server/util/file/file.h"
#include "tests/pg/server.h"
#include "tests/testutil/testutil.h"

namespace fs = std::filesystem;
using zelc::component::upgradeprecheck::config::KRDBValidator;

namespace {

// Reads the steady clock, which never jumps back when the system time is set, so a difference
// can't be negative. The result is in seconds with a fraction: 250 ms gives 0.25.
double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The tables of the eight queries, filled by generate_series.
std::string Fixture(long hosts, long clusters) {
  // Both numbers go into the SQL as plain decimal digits, so they need no quoting. They must be
  // above zero: the host rows compute i % c, which PostgreSQL rejects for c = 0. main checks this
  // before it calls.
  const std::string h = std::to_string(hosts), c = std::to_string(clusters);
  // Rows are joined by number. Cluster ids run from 1 to c and host ids start at 1000001, so the
  // primary key needs c to stay at or below 1,000,000. A host's parent is 1 + i % c: with 5000 and
  // 500 each cluster gets exactly 10 hosts, one more than the limit of 9 used in main. Host 5000
  // gets the address 10.0.19.136. Session i and port group i share switch i and VLAN 100 + i % 50,
  // so 7 gives 107 on both sides. ANALYZE comes last because the planner's statistics must
  // describe the filled tables.
  return "CREATE TABLE YULT_HOST (IP_ADDRESS text, PRODUCT_VERSION text);"
         "CREATE TABLE YULT_PROFILE (PROFILE_NAME text, CONFIG_INFO text, TYPE_CODE int);"
         "CREATE TABLE YULT_DVS (ID int PRIMARY KEY, NAME text, PRODUCT_VERSION text);"
         "CREATE TABLE YULT_DVS_VSPAN_SESSION (DVS_ID int, VSPAN_SESSION_KEY text, NAME text,"
         " NORMAL_TRAFFIC_ALLOWED int, ENCAPSULATION_VLANID int);"
         "CREATE TABLE YULT_DVS_VSPAN_PORTS (DVS_ID int, VSPAN_SESSION_KEY text, PORT_IDENTIFIER_TYPE text,"
         " PORT_IDENTIFIER_VALUE text, VLAN_ID int);"
         "CREATE TABLE YULT_UPLINK_TEAMING (DVS_ID int, UPLINK_NAME text, DVPORT_KEY text, DVPORTGROUP_ID int);"
         "CREATE TABLE YULT_DVPORTGROUP (ID int, DVS_ID int, DVPORTGROUP_NAME text, POLICY_IPFIX_OVERRIDE int,"
         " UPLINK_PORTGROUP_FLG int, BACKING_TYPE text);"
         "CREATE TABLE YULT_DVPORT_SETTING (DVPORTGROUP_ID int, DVS_ID int, IPFIX_ENABLED int, IPFIX_OBJECT_FLG int,"
         " VLAN_ID int, PVLAN_ID int);"
         "CREATE TABLE YULT_DVPORT_VLAN (DVPORTGROUP_ID int, DVS_ID int, RUNTIMEINFO_FLG int, VLAN_ID_START int,"
         " VLAN_ID_END int);"
         "CREATE TABLE YULT_ENTITY (ID int PRIMARY KEY, NAME text, PARENT_ID int, TYPE_ID int);"
         "INSERT INTO YULT_ENTITY SELECT i, 'c' || i, NULL, 3 FROM generate_series(1, " + c + ") i;"
         "INSERT INTO YULT_ENTITY SELECT 1000000 + i, 'h' || i, 1 + i % " + c + ", 1 FROM generate_series(1, " + h + ") i;"
         "INSERT INTO YULT_HOST SELECT '10.' || (i / 65536) || '.' || (i / 256 % 256) || '.' || (i % 256),"
         " CASE WHEN i % 10 = 0 THEN '6.7.0' ELSE '8.0.1' END FROM generate_series(1, " + h + ") i;"
         "INSERT INTO YULT_PROFILE SELECT 'p' || i, '<hp><applyProfile><profileVersion>8.0.0</profileVersion>"
         "</applyProfile></hp>', 0 FROM generate_series(1, " + c + ") i;"
         "INSERT INTO YULT_DVS SELECT i, 'd' || i, '8.0.0' FROM generate_series(1, " + c + ") i;"
         "INSERT INTO YULT_DVS_VSPAN_SESSION SELECT i, 'k' || i, 's' || i, i % 2, 100 + i % 50"
         " FROM generate_series(1, " + c + ") i;"
         "INSERT INTO YULT_DVS_VSPAN_PORTS SELECT i, 'k' || i, 'UplinkPortName', 'uplink1', NULL"
         " FROM generate_series(1, " + c + ") i;"
         "INSERT INTO YULT_UPLINK_TEAMING SELECT i, 'uplink1', '5', i FROM generate_series(1, " + c + ") i;"
         "INSERT INTO YULT_DVPORTGROUP SELECT i, i, 'pg' || i, 0, i % 2, 'standard' FROM generate_series(1, " + c +
         ") i;"
         "INSERT INTO YULT_DVPORT_SETTING SELECT i, i, 0, 1, 100 + i % 50, NULL FROM generate_series(1, " + c + ") i;"
         "INSERT INTO YULT_DVPORT_VLAN SELECT i, i, 0, 1, 4094 FROM generate_series(1, " + c + ") i;"
         "ANALYZE;";
}

}  // namespace

// Exits with 2 when the arguments or the setup fail, with 1 when the whole check returns an error,
// and with 0 otherwise.
int main(int argc, char** argv) {
  if (::getuid() != 0) {
    std::fprintf(stderr, "run as root (postgres user)\n");
    return 2;
  }
  // atol turns text that is not a number into 0, so a mistyped argument ends in the usage message
  // below.
  const long hosts = argc > 1 ? std::atol(argv[1]) : 5000, clusters = argc > 2 ? std::atol(argv[2]) : 500;
  if (hosts <= 0 || clusters <= 0) {
    std::fprintf(stderr, "usage: precheck_krdb_bench [hosts [clusters]]\n");
    return 2;
  }
  // Declared before the server, so destroyed after it: the data and socket directories under dir
  // outlast the pg object.
  zelc::testutil::TempDir dir, root;
  // Lets accounts other than the owner enter the directory that holds the server's data and socket
  // directories; writing stays with the owner.
  fs::permissions(dir.path(), fs::perms(0755));
  zelc::testpg::Server pg({.dataDir = dir / "data", .socketDir = dir / "sock"});
  // Each step runs only if the one before it succeeded, and a failure in any of them, the
  // fixture's SQL included, ends in the same message. The quotes around KRDB keep its upper case,
  // since PostgreSQL folds unquoted names to lower case.
  if (!pg.Init() || !pg.Start() || !pg.Exec("postgres", "CREATE DATABASE \"KRDB\"") ||
      !pg.Exec("KRDB", Fixture(hosts, clusters))) {
    std::fprintf(stderr, "no PostgreSQL server\n");
    return 2;
  }
  ::setenv("PGHOST", pg.options().socketDir.c_str(), 1);
  ::setenv("PGPORT", "5432", 1);
  // Set before the paths below are built and before a validator runs.
  zelc::util::file::SetRoot(root.path().string());
  const std::string op = std::string(zelc::component::kr::kOperatorCurrentDir) + "/";
  // The same 9 and 64 are passed by hand to the two cluster checks below, so change them in both
  // places.
  zelc::testutil::WriteFile(zelc::util::file::Name(op, "yult_constants.yaml"), "HOST_LIMIT: 9\nDATASTORE_LIMIT: 64\n");
  // 7.0.3 lies between the fixture's two host versions, 6.7.0 and 8.0.1. Every tenth host is below
  // it: 500 of 5,000.
  zelc::testutil::WriteFile(zelc::util::file::Name(op, "min_supported_host_inventory.yaml"), "MIN_HOST_VERSION: 7.0.3\n");

  zelc::localization::testing::Localized loc{zelc::localization::testing::FourLocales()};
  KRDBValidator v;
  v.getMinHostVersion = zelc::component::kr::GetMinimumInventoryContainerVersion;
  zelc::Context ctx;
  auto min = v.getMinHostVersion(ctx);
  auto dvs = zelc::util::appliance::ParseVersion("7.0.0");
  // The lambdas below dereference both values without a further check.
  if (!min || !dvs) return 2;
  // The lambdas capture by reference, so v, ctx, min and dvs must outlive this array. The array's
  // order is the order of running and printing.
  const std::pair<const char*, std::function<KRDBValidator::Found()>> checks[] = {
      {"hosts", [&] { return v.validateNODRVersions(ctx, *min); }},
      {"host profiles", [&] { return v.validateHostProfileVersions(ctx, *min); }},
      {"switches", [&] { return v.validateDVSVersion(ctx, *dvs); }},
      {"mirroring sessions", [&] { return v.validatePortMirroringSessions(ctx); }},
      {"uplink NetFlow", [&] { return v.validateUplinkIpfix(ctx); }},
      {"cluster hosts", [&] { return v.validateClusterHostLimit(ctx, 9); }},
      {"cluster datastores", [&] { return v.validateClusterDatastoreLimit(ctx, 64); }},
      {"mirror VLAN conflicts", [&] { return v.validateMirrorVlanConflict(ctx); }},
  };
  std::printf("%ld hosts, %ld clusters\n", hosts, clusters);
  double sum = 0;
  for (const auto& [name, check] : checks) {
    const auto t0 = std::chrono::steady_clock::now();
    // Only the call is timed; the printing comes after s is taken and does not enter the sum.
    auto [found, err] = check();
    const double s = Seconds(t0);
    sum += s;
    // Errors may be null, which prints as 0. A check that returns an error is marked in its line,
    // but the loop goes on and the exit code does not change.
    std::printf("%-24s %8.3f s  %zu errors%s\n", name, s, found.Errors ? found.Errors->size() : 0,
                err ? " (and an error)" : "");
  }
  // Runs after the single checks, so the server has already read these tables once and may find
  // their pages in memory.
  const auto t0 = std::chrono::steady_clock::now();
  auto o = v.Validate(ctx, {});
  std::printf("%-24s %8.3f s\nwhole check              %8.3f s (goal: under 5 s)\n", "eight queries", sum,
              Seconds(t0));
  // The time plays no part in the exit code: a run that misses the goal still returns 0.
  return o.Err ? 1 : 0;
}
