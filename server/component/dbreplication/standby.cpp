// The source's own view of the target's standby: a local query, so the
// source learns that the target's base backup has ended without asking the
// target.
#include "server/component/dbreplication/dbreplication.h"
#include "server/database/database.h"

namespace zelc::component::dbreplication {

Result<std::vector<std::string>> StandbyConnections(const Context& ctx, const std::vector<std::string>& addresses) {
  if (addresses.empty()) return std::vector<std::string>{};
  // pg_basebackup's own connections (the copy and its WAL stream) are not
  // the standby's: it names itself unless told otherwise, and the backup's
  // connection string does not.
  auto rows = database::GetSQLDb()->Query(
      ctx,
      "SELECT pid::text FROM pg_stat_replication WHERE client_addr=ANY($1) AND "
      "COALESCE(application_name, '') <> 'pg_basebackup' AND state in ('startup', 'catchup', 'streaming');",
      {database::FormatTextArray(addresses)});
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  for (const auto& r : rows->rows) {
    if (!r.empty() && r[0]) out.push_back(*r[0]);
  }
  return out;
}

}  // namespace zelc::component::dbreplication
