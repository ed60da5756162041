// What the database operations share: the table of programs they run
// (tests repoint it), the one psql invocation form for superuser SQL, and
// the rewrite of tagged entries in an engine configuration file.
//
//   auto r = internal::Psql(ctx, {"SHOW wal_level"});
//   Status s = internal::SetZorConfig(ctx, "/storage/db/zpostgres/pg_hba.conf",
//                                     "# ZOR REMOTE CONNECTION", lines, 0600);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/util/exec/exec.h"
#include "server/util/file/file.h"

namespace zelc::component::dbreplication::internal {

struct Programs {
  std::string psql = "/usr/bin/psql";
  std::string su = "/bin/su";
  std::string bash = "/bin/bash";
  std::string python = "/usr/bin/python";
  std::string sh = "/bin/sh";
};
// A copy of the current table.
Programs GetPrograms();
// For tests; returns the previous table.
Programs SetPrograms(Programs p);

inline constexpr std::string_view kZorBegin = "# ZOR_CONFIGURATION_BEGIN";
inline constexpr std::string_view kZorEnd = "# ZOR_CONFIGURATION_END";

struct PsqlResult {
  std::string output;
  Status status;
};

// "-U postgres -d KRDB -t" and one "-c" per statement, in one run. A
// secret statement (LogMask) goes through standard input instead, so it
// shows neither in the log nor in the process's arguments.
PsqlResult Psql(const Context& ctx, const std::vector<util::exec::Arg>& statements);
// The same with ON_ERROR_STOP: the run ends at the first failing statement
// and its status then says so (without it only the last one counts).
PsqlResult PsqlStopOnError(const Context& ctx, const std::vector<util::exec::Arg>& statements);
PsqlResult PsqlSecret(const Context& ctx, const std::string& statement);
// "-U postgres -c statement" without a database.
PsqlResult PsqlNoDB(const Context& ctx, const std::string& statement);
// The text without the white space around it (psql's answers end in a
// newline, tuples-only answers begin with a blank).
std::string_view Trim(std::string_view s);

Status reloadConfig(const Context& ctx);
// Replaces every tagged entry (tag line and the line after it) by the given
// lines, each under the tag, and drops every ZOR block; the file is written
// atomically with the mode, then the configuration is reloaded.
Status SetZorConfig(const Context& ctx, const std::string& path, const std::string& tag,
                    const std::vector<std::string>& lines, util::file::Mode mode);

}  // namespace zelc::component::dbreplication::internal
