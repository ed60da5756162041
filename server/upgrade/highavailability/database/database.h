// The server database's records of the cluster HA preemptible pair and the
// hosts' stored credentials.
//
//   auto db = database::NewHaPreemtiveDB(ctx);            // the shared KRDB handle
//   (*db)->UpdateClusterConfigVersion(ctx, clusterID, 1); // that cluster's row only
//   auto hosts = database::NewHostDetails();
//   auto s = hosts->GetSecret(ctx, "esx-1.example");     // password decrypted
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "server/database/database.h"

namespace zelc::upgrade::highavailability::database {

inline constexpr std::string_view kPsql = "/opt/tarvik/zpostgres/current/bin/psql";
inline constexpr std::string_view kKrdbConninfo = "user=postgres dbname=KRDB sslmode=disable";

// The pair record and the configuration version of one cluster row of
// YULT_COMPUTE_RESOURCE. Every statement names the cluster's id, so an
// upgrade never touches the rows of other clusters.
class HaPreemtiveDB {
 public:
  virtual ~HaPreemtiveDB() = default;
  virtual Status ClosePreemtiveDB(const Context& ctx) = 0;
  virtual Status SelectPreemtivePairInfo(const Context& ctx, int64_t clusterID) = 0;
  virtual Status UpdateClusterConfigVersion(const Context& ctx, int64_t clusterID, int n) = 0;
  virtual Status UpdatePreemtivePairInfoToNull(const Context& ctx, int64_t clusterID) = 0;
};

// The process's one KRDB handle for the HA records (3 open, 3 idle),
// opened on the first call; a refused connection string is an error.
Result<std::shared_ptr<zelc::database::Pool>> GetSQLDb(const Context& ctx);
Result<std::shared_ptr<HaPreemtiveDB>> NewHaPreemtiveDB(const Context& ctx);
std::shared_ptr<HaPreemtiveDB> NewHaPreemtiveDBOn(std::shared_ptr<zelc::database::Pool> pool);

// The cluster reference value (for example "domain-c7") that the host list
// read last; process-wide, guarded.
void SetCachedClusterID(std::string ref);
std::string CachedClusterID();
// The number after the last "-" of a cluster reference value ("domain-7",
// or the managed server's own form "domain-c7").
Result<int64_t> ExtractClusterID(std::string_view ref);

// The cluster's HA agent API version from the service's shared handle:
// "1.0" when the cluster has no row.
Result<std::string> GetKAVDApiVersion(const Context& ctx);

struct HostSecret {
  std::string username;
  std::string password;  // stored form in a table; plain in GetSecret's answer
  std::string port;
  std::string maintenanceMode;  // "0": not in maintenance
  std::string powerOn;          // "0": powered on
  // The certificate thumbprint the server holds for the host; the agent's
  // certificate is pinned to it.
  std::string thumbprint;
};

// One line of the host query ("name | user | *secret | port | mm | power | thumbprint").
struct HostRow {
  std::string name;
  HostSecret secret;
};
Result<HostRow> ParseHostRow(std::string_view line);

// A table of the hosts' credentials keyed by their addresses.
class HostDetails {
 public:
  virtual ~HostDetails() = default;
  virtual Result<HostSecret> GetSecret(const Context& ctx, const std::string& host) = 0;
  virtual Status UpdateHostSecret(const Context& ctx) = 0;
};
std::shared_ptr<HostDetails> NewHostDetails();

// The resolver's addresses of a name joined with ","; an address literal
// is its own key.
Result<std::string> HostAddressKey(const Context& ctx, const std::string& host);

// The password of an encrypted stored value under the hexadecimal key text
// (16, 24 or 32 key bytes); a wrong key or damaged value fails.
Result<std::string> DecryptPassword(const Context& ctx, std::string_view keyHex, std::string_view stored);

}  // namespace zelc::upgrade::highavailability::database
