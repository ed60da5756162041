/*
 * Decides whether a database failure counts as recoverable, and whether an error met while
 * replaying a statement can be ignored. SQLSTATEs common to the databases are tested first; after
 * that a checker picked by database kind matches the state or the native code. The checkers sit in
 * a registry that is built during static initialization and only read afterwards.
 */
#include "lib/vdb/vdb_errcheck.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "lib/vdb/vdb_log.h"
#include "lib/vdb/vdb_statement.h"

namespace DbErrorCodeChecker {

PostgreSQLErrorChecker::PostgreSQLErrorChecker()
    : states_{"40P01", "57P01", "57P02", "57P03", "53000", "53100", "53200", "53300"},
      pairs_{{"HY000", 1}, {"HY000", 108}} {}

// A state in states_ matches whatever the native code is, while pairs_ needs both halves: HY000
// with 108 is recoverable, HY000 with 7 is not.
bool PostgreSQLErrorChecker::IsRecoverable(const std::string& s, int32_t native) const {
  return states_.count(s) > 0 || pairs_.count({s, native}) > 0;
}

SQLServerErrorChecker::SQLServerErrorChecker()
    : codes_{2, 232, 233, 701, 1204, 1205, 1608, 3980, 4009, 6002, 8628, 8645, 8651, 10010, 10018, 10025, 10054} {}

OracleErrorChecker::OracleErrorChecker() : codes_{28, 60, 1012, 2396, 3113, 3114, 3135, 1089, 12505} {}

namespace {
const Registry gRegistry = [] {
  Registry r;
  r.checkers[ZyvoVdb::Oracle] = std::make_shared<OracleErrorChecker>();
  r.checkers[ZyvoVdb::SqlServer] = std::make_shared<SQLServerErrorChecker>();
  r.checkers[ZyvoVdb::PostgreSQL] = std::make_shared<PostgreSQLErrorChecker>();
  return r;
}();
}  // namespace

const Registry& GetRegistry() { return gRegistry; }

}  // namespace DbErrorCodeChecker

namespace ZyvoVdb {

bool Vdb::IsRecoverableErrorCode(const std::string& sqlState, int32_t native, DBType kind, bool timeoutsFinal) {
  const auto& reg = DbErrorCodeChecker::GetRegistry();
  bool r = false;
  // Class 08 covers connection exceptions, so the prefix alone decides and 08001 and 08S01 both
  // pass.
  if (sqlState.compare(0, 2, "08") == 0) {
    // With timeoutsFinal set, a timeout state is not rejected here but falls through to the
    // checkers, which may still accept its native code.
    r = true;
  } else if (sqlState == reg.timeoutState && !timeoutsFinal) {
    r = true;
  } else if (sqlState == reg.deadlockState) {
    r = true;
  } else if (auto it = reg.checkers.find(kind); it != reg.checkers.end()) {
    // Native codes mean different things per database, so a known kind consults its own checker
    // alone: 1205 passes for SqlServer but not for Oracle.
    r = it->second->IsRecoverable(sqlState, native);
  } else if (kind == None) {
    // With no kind known, one match from any checker is enough; native code 60 passes through the
    // Oracle set.
    for (const auto& [k, c] : reg.checkers)
      if (c->IsRecoverable(sqlState, native)) {
        r = true;
        break;
      }
  }
  if (!r) VdbLog(3, "[Vdb::IsRecoverableErrorCode] Unable to recover from %1:%2", sqlState, native);
  return r;
}

bool Vdb::IsRecoverableDiagList(const VdbODBCDiagList& diags, DBType kind, bool timeoutsFinal) const {
  if (recoverForAllErrors_) return true;
  bool any = false;
  for (const auto* list : {&diags.StatementRecords, &diags.ConnectionRecords, &diags.EnvironmentRecords}) {
    for (const auto& rec : *list) {
      any = true;
      if (IsRecoverableErrorCode(std::string(rec->sqlState, strnlen(rec->sqlState, 5)), rec->nativeError, kind,
                                 timeoutsFinal))
        return true;
    }
  }
  // Reached when no record was recoverable. An empty list yields true, so a failure without
  // diagnostics counts as recoverable.
  return !any;
}

bool BeginsWithKeyword(const std::string& sql, const char* keyword) {
  size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  size_t n = std::strlen(keyword);
  // i never exceeds the size, so the subtraction cannot wrap, even for an empty or all-blank
  // statement.
  if (sql.size() - i < n) return false;
  return strncasecmp(sql.c_str() + i, keyword, n) == 0;
}

bool IsIgnoreableReplayError(const std::string& sql, SQLRETURN rc, const VdbODBCDiagList& diags) {
  // A replayed DELETE that finds no rows has nothing left to remove.
  if (rc == SQL_NO_DATA && BeginsWithKeyword(sql, "DELETE")) return true;
  if (!BeginsWithKeyword(sql, "INSERT")) return false;
  if (diags.StatementRecords.empty()) {
    VdbLog(3, "[%1] Unable to get ODBC diag code for statement:%2", "IsIgnoreableReplayError", sql);
    return false;
  }
  const auto& reg = DbErrorCodeChecker::GetRegistry();
  for (const auto& rec : diags.StatementRecords) {
    std::string s(rec->sqlState, strnlen(rec->sqlState, 5));
    // A key violation on a replayed INSERT is accepted as ignorable; one such record among several
    // suffices.
    if (s == reg.integrityViolationState || s == reg.uniqueViolationState) return true;
  }
  return false;
}

}  // namespace ZyvoVdb
