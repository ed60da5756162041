/*
 * Carries a database from release to release by running SQL scripts, clearing the stored schema
 * metadata and starting rowmend in a shell. RunReleaseStep drives one step: RunUpgradeStep looks
 * up folder and catalogue and hands each script to the runner its prefix names, RunRowmend builds
 * the command, and a second RunUpgradeStep call runs the closing scripts. RecoveryModeGuard stands
 * apart and brackets the whole run; its Begin and End share previous_mode_, which stays set after
 * Begin only when a switch has to be undone. Failures travel up as zelc results, apart from a
 * failing rowmend and a failing mode change.
 */
#include "schemup/steps.h"

#include <cctype>
#include <ostream>

#include "schemup/base64.h"
#include "schemup/console.h"
#include "schemup/options.h"
#include "schemup/runners.h"

namespace schemup {
namespace {

// Entries run in this order, and the text before the colon picks the runner in RunUpgradeStep. The
// list is built on the first call and shared by reference; GetScripts hands out a copy.
const std::vector<std::string>& FullList() {
  static const std::vector<std::string> list = {
      "block:upgrade_PostgreSQL.sql",
      "cmds:KRDB_views_PostgreSQL.sql",
      "proc:stats_rollup1_proc_PostgreSQL.sql",
      "proc:stats_rollup2_proc_PostgreSQL.sql",
      "proc:stats_rollup3_proc_PostgreSQL.sql",
      "proc:purge_stat2_proc_PostgreSQL.sql",
      "proc:purge_stat3_proc_PostgreSQL.sql",
      "proc:purge_usage_stats_proc_PostgreSQL.sql",
      "proc:l_stats_rollup1_proc_PostgreSQL.sql",
      "proc:l_stats_rollup2_proc_PostgreSQL.sql",
      "proc:l_stats_rollup3_proc_PostgreSQL.sql",
      "proc:l_purge_stat2_proc_PostgreSQL.sql",
      "proc:l_purge_stat3_proc_PostgreSQL.sql",
      "batch:job_schedule1_PostgreSQL.sql",
      "batch:job_schedule2_PostgreSQL.sql",
      "batch:job_schedule3_PostgreSQL.sql",
      "proc:cleanup_events_PostgreSQL.sql",
      "batch:job_cleanup_events_PostgreSQL.sql",
      "proc:upsert_last_event_proc_PostgreSQL.sql",
      "proc:calc_topn1_proc_PostgreSQL.sql",
      "proc:calc_topn2_proc_PostgreSQL.sql",
      "proc:calc_topn3_proc_PostgreSQL.sql",
      "proc:calc_topn4_proc_PostgreSQL.sql",
      "proc:clear_topn1_proc_PostgreSQL.sql",
      "proc:clear_topn2_proc_PostgreSQL.sql",
      "proc:clear_topn3_proc_PostgreSQL.sql",
      "proc:clear_topn4_proc_PostgreSQL.sql",
      "proc:rule_topn1_proc_PostgreSQL.sql",
      "proc:rule_topn2_proc_PostgreSQL.sql",
      "proc:rule_topn3_proc_PostgreSQL.sql",
      "proc:rule_topn4_proc_PostgreSQL.sql",
      "batch:job_topn_past_day_PostgreSQL.sql",
      "batch:job_topn_past_month_PostgreSQL.sql",
      "batch:job_topn_past_week_PostgreSQL.sql",
      "batch:job_topn_past_year_PostgreSQL.sql",
      "proc:process_performance_data_PostgreSQL.sql",
      "batch:job_dbm_performance_data_PostgreSQL.sql",
  };
  return list;
}

}  // namespace

// The step is checked before the kind, so 550 fails on the version whatever the kind. Steps 670,
// 700 and 800 share one folder: 700 with kDbOracle gives "Upgrade-v2017-to-v2018/oracle".
zelc::Result<std::string> GetScriptFolder(int step, int kind) {
  std::string folder;
  switch (step) {
    case 600: folder = "Upgrade-v2015-to-v2016"; break;
    case 650: folder = "Upgrade-v2016-to-v2017"; break;
    case 670:
    case 700:
    case 800: folder = "Upgrade-v2017-to-v2018"; break;
    default: return zelc::Fail("GetScriptFolder() Invalid base version.");
  }
  switch (kind) {
    case kDbMssql: return folder + "/mssql";
    case kDbOracle: return folder + "/oracle";
    case kDbPostgres: return folder + "/postgresql";
    default: return zelc::Fail("GetScriptFolder() Invalid DB type.");
  }
}

zelc::Result<std::vector<std::string>> GetScripts(int step, int kind, bool closing) {
  Out() << "GetScripts is called for baseVersion" << step << '\n';
  // The kind is tested before the step here, the reverse of GetScriptFolder. A kind other than
  // PostgreSQL ends the step at this point, before a script has run.
  if (kind != kDbPostgres) return zelc::Fail("GetScripts() Invalid DB type.");
  switch (step) {
    case 600:
    case 650:
      return std::vector<std::string>{closing ? "block:orm_PostgreSQL.sql" : "block:upgrade_PostgreSQL.sql"};
    case 670:
    case 700:
    case 800:
      // An empty closing list is a success: RunUpgradeStep then loops over nothing and returns Ok.
      return closing ? std::vector<std::string>{} : FullList();
    default: return zelc::Fail("GetScripts() Invalid base version.");
  }
}

// Stops at the first DELETE that fails. RunReleaseStep calls it before rowmend, and Connected once
// more after the last step.
zelc::Status ClearSchemaMetadata(Connection& conn) {
  for (const char* sql : {"DELETE FROM YULT_TABLE", "DELETE FROM YULT_INDEX_COLUMN", "DELETE FROM YULT_SCHEMA_HASH"}) {
    if (auto s = ExecuteSql(conn, sql); !s) return s;
  }
  return zelc::Ok();
}

bool IsShellSafeArgument(const std::string& text) {
  // Starting from false for empty text leaves the empty string to IsPureBase64; otherwise one
  // non-digit clears the flag. A sign is a non-digit, so "-1" is no number.
  bool number = !text.empty();
  for (char c : text) number = number && std::isdigit(static_cast<unsigned char>(c));
  return number || IsPureBase64(text);
}

zelc::Result<std::string> RunRowmend(int step, const std::string& dsn, const std::string& user,
                                     const std::string& password, bool masked) {
  // Positions matter: 0 is the data source, 1 the user, 2 the password. An empty user drops the
  // password too, while an empty password with a user keeps its place as ''.
  std::vector<std::string> quoted = {Base64Encode(dsn)};
  if (!user.empty()) {
    quoted.push_back(Base64Encode(user));
    quoted.push_back(masked ? "*****" : Base64Encode(password));
  }
  std::string number = std::to_string(step);
  // The command goes through the shell: only texts that cannot change it.
  if (!IsShellSafeArgument(number)) return zelc::Fail("Refusing to start rowmend: unsafe argument");
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    // The asterisks are not Base64 and would be refused, so index 2 skips the test in the masked
    // form, which RunReleaseStep prints but does not execute.
    bool mask = masked && i == 2;
    if (!mask && !IsShellSafeArgument(quoted[i])) {
      return zelc::Fail("Refusing to start rowmend: unsafe argument");
    }
  }
  std::string cmd = "./rowmend " + number;
  for (const auto& q : quoted) cmd += " '" + q + "'";
  return cmd;
}

zelc::Status RunUpgradeStep(int step, int kind, Connection& conn, bool closing) {
  Out() << "baseVersion : '" << step << "'\n";
  auto folder = GetScriptFolder(step, kind);
  if (!folder) return zelc::Fail(folder.error());
  Out() << "What baseVersion is given to Upgrade SCU tool:" << step << '\n';
  auto scripts = GetScripts(step, kind, closing);
  if (!scripts) return zelc::Fail(scripts.error());
  std::string prefix = "./" + *folder + "/";
  Out() << "string path : '.'\n" << "path : '" << prefix << "'\n";
  for (const auto& entry : *scripts) {
    // "proc:cleanup_events_PostgreSQL.sql" splits into type "proc" and the file name. Without a
    // colon the whole entry becomes the type and the script is empty; a type that matches no
    // branch below runs nothing and leaves the status Ok.
    auto colon = entry.find(':');
    std::string type = entry.substr(0, colon);
    std::string script = colon == std::string::npos ? std::string() : entry.substr(colon + 1);
    std::string file = prefix + script;
    Out() << "type : '" << type << "'\n" << "script : '" << script << "'\n" << "scriptFile : '" << file << "'\n";
    zelc::Status s = zelc::Ok();
    if (type == "cmds") {
      s = RunCommandScript(file, conn);
    } else if (type == "block") {
      s = RunSqlBlockCommandScript(file, conn, kind);
    } else if (type == "proc") {
      s = RunProcedureFile(file, conn);
    } else if (type == "batch") {
      s = RunBatchFile(file, conn, kind);
    }
    if (!s) return s;
  }
  return zelc::Ok();
}

zelc::Result<StepOutcome> RunReleaseStep(int step, int kind, Connection& conn, const std::string& dsn,
                                         const std::string& user, const std::string& password,
                                         const ShellRunner& shell) {
  // The metadata is cleared only after the scripts succeeded and before rowmend starts; the
  // closing scripts need rowmend to have returned 0.
  if (auto s = RunUpgradeStep(step, kind, conn, false); !s) return zelc::Fail(s.error());
  if (auto s = ClearSchemaMetadata(conn); !s) return zelc::Fail(s.error());
  auto shown = RunRowmend(step, dsn, user, password, true);
  auto real = RunRowmend(step, dsn, user, password, false);
  if (!shown) return zelc::Fail(shown.error());
  if (!real) return zelc::Fail(real.error());
  Out() << "Calling rowmend with the following command line:\n" << *shown << '\n';
  // Flushed first so that this text does not appear after what the child process prints.
  FlushConsole();
  // The raw status is compared and printed as is: with system() on Linux an exit code of 1 shows
  // up as 256.
  int rc = shell(*real);
  if (rc != 0) {
    Err() << "ERROR: rowmend failed: " << rc << '\n';
    // Returned as a value, not as an error, so the caller can stop its loop and still clear the
    // metadata.
    return StepOutcome{true};
  }
  if (auto s = RunUpgradeStep(step, kind, conn, true); !s) return zelc::Fail(s.error());
  return StepOutcome{};
}

RecoveryModeGuard::RecoveryModeGuard(Connection& conn, int kind, bool upgrade_mode)
    : conn_(conn), kind_(kind), upgrade_mode_(upgrade_mode) {}

// The name is fetched even when no switch will follow, so a connection without a database name
// fails here in validation mode too. It must be stored before SetSimpleRecoveryMode, which quotes
// it.
zelc::Status RecoveryModeGuard::Begin() {
  if (kind_ != kDbMssql) return zelc::Ok();
  auto name = GetDatabaseName();
  if (!name) return zelc::Fail(name.error());
  database_name_ = *name;
  if (HasAlterPermission() && upgrade_mode_) return SetSimpleRecoveryMode();
  return zelc::Ok();
}

// Only the first call has an effect. The permission is asked again rather than remembered, and
// nothing is restored when Begin left no mode to go back to.
void RecoveryModeGuard::End() {
  if (ended_) return;
  ended_ = true;
  if (kind_ != kDbMssql) return;
  if (HasAlterPermission() && upgrade_mode_) RestoreRecoveryMode();
}

std::string RecoveryModeGuard::QuotedName() const {
  // A "]" in the name is doubled so it cannot end the bracketed identifier.
  std::string q = "[";
  for (char c : database_name_) {
    q += c;
    if (c == ']') q += ']';
  }
  return q + "]";
}

zelc::Result<std::string> RecoveryModeGuard::GetDatabaseName() {
  const std::string sql = "select DB_NAME();";
  auto st = AllocStatement(conn_);
  if (!st) return zelc::Fail(st.error());
  if (auto s = ExecuteStatement(**st, sql); !s) return zelc::Fail(s.error());
  auto row = FetchRow(**st);
  if (!row) return zelc::Fail(row.error());
  std::string name;
  if (*row) {
    auto t = GetText(**st, 1, 1024);
    if (!t) return zelc::Fail(t.error());
    name = *t;
  }
  if (name.empty()) {
    return zelc::Fail(zelc::Error(kLogicError, "The operation cannot be performed because a database name was not specified."));
  }
  return name;
}

bool RecoveryModeGuard::HasAlterPermission() {
  const std::string sql = "SELECT HAS_PERMS_BY_NAME(DB_NAME(), 'DATABASE', 'ALTER')";
  // The lambda turns each early failure into one result, reported once below. A failed query then
  // counts as no permission, so the upgrade goes on without a mode change.
  auto result = [&]() -> zelc::Result<bool> {
    auto st = AllocStatement(conn_);
    if (!st) return zelc::Fail(st.error());
    if (auto s = ExecuteStatement(**st, sql); !s) return zelc::Fail(s.error());
    auto row = FetchRow(**st);
    if (!row) return zelc::Fail(row.error());
    if (!*row) return false;
    auto v = GetInt32Column(**st, 1);
    if (!v) return zelc::Fail(v.error());
    return *v == 1;
  }();
  if (!result) {
    Out() << "failed.\n";
    Err() << "Error executing statement '" << sql << "', reason: " << result.error().Text() << '\n';
    return false;
  }
  return *result;
}

zelc::Status RecoveryModeGuard::SetSimpleRecoveryMode() {
  {
    // The enclosing block frees this statement before the ALTER runs on the same connection.
    auto st = AllocStatement(conn_);
    if (!st) return zelc::Fail(st.error());
    if (auto s = ExecuteStatement(**st, "select databasepropertyex(db_name(), 'recovery')"); !s) return s;
    auto row = FetchRow(**st);
    if (!row) return zelc::Fail(row.error());
    if (*row) {
      auto mode = GetText(**st, 1, 128);
      if (!mode) return zelc::Fail(mode.error());
      previous_mode_ = *mode;
      Out() << "Original recovery mode is " << previous_mode_ << '\n';
    }
  }
  std::string lower;
  for (char c : previous_mode_) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Lower case serves the comparison only; "FULL" is kept as read for the restore. Clearing the
  // mode tells RestoreRecoveryMode that there is nothing to undo.
  if (previous_mode_.empty() || lower == "simple") {
    previous_mode_.clear();
    return zelc::Ok();
  }
  std::string sql = "alter database " + QuotedName() + " set recovery simple";
  // A refused switch is reported but does not stop the upgrade.
  if (auto s = ExecuteSql(conn_, sql); !s) {
    Out() << "Failed to set " << QuotedName() << " to simple recovery.\n" << s.error().Text() << '\n';
    previous_mode_.clear();
    return zelc::Ok();
  }
  Out() << "Executed query: " << sql << '\n';
  return zelc::Ok();
}

void RecoveryModeGuard::RestoreRecoveryMode() {
  if (previous_mode_.empty()) return;
  std::string sql = "alter database " + QuotedName() + " set recovery " + previous_mode_;
  if (auto s = ExecuteSql(conn_, sql); !s) {
    Err() << "WARNING: Failed to restore " << QuotedName() << " to " << previous_mode_
          << " recovery.\n" << s.error().Text() << '\n';
  } else {
    Out() << "Executed query: " << sql << '\n';
  }
  previous_mode_.clear();
}

}  // namespace schemup
