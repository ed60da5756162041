// The release steps of an upgrade: script folders and catalogue, clearing of
// the schema metadata, the rowmend command line and the SQL Server recovery
// mode guard.
//
//   for (int step : kReleaseSteps) if (step >= base) RunReleaseStep(...);
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "schemup/odbc.h"

namespace schemup {

inline constexpr int kReleaseSteps[] = {600, 650, 670, 700, 800};

zelc::Result<std::string> GetScriptFolder(int step, int kind);
// "runner:file" entries; prints "GetScripts is called for baseVersion<step>".
zelc::Result<std::vector<std::string>> GetScripts(int step, int kind, bool closing);

zelc::Status ClearSchemaMetadata(Connection& conn);

// Whether text may stand between single quotes in the shell command: pure
// Base64 or a decimal number.
bool IsShellSafeArgument(const std::string& text);

// "./rowmend <step> '<dsn>' ['<user>' '<password>']", every text Base64;
// the password as "*****" when masked. Refuses to build a command from a
// value that is not pure Base64 or a number.
zelc::Result<std::string> RunRowmend(int step, const std::string& dsn, const std::string& user,
                                     const std::string& password, bool masked);

// Runs the step's scripts before (closing false) or after rowmend.
zelc::Status RunUpgradeStep(int step, int kind, Connection& conn, bool closing);

// Runs a shell command and returns system()'s raw wait status.
using ShellRunner = std::function<int(const std::string&)>;

struct StepOutcome {
  bool rowmend_failed = false;
};

// One release step: scripts, metadata clearing, rowmend, closing scripts.
zelc::Result<StepOutcome> RunReleaseStep(int step, int kind, Connection& conn, const std::string& dsn,
                                         const std::string& user, const std::string& password,
                                         const ShellRunner& shell);

// Keeps a SQL Server database in simple recovery while an upgrade runs and
// restores the previous mode at the end. Does nothing for other kinds.
class RecoveryModeGuard {
 public:
  RecoveryModeGuard(Connection& conn, int kind, bool upgrade_mode);
  // Begin; an error of the recovery-mode query is returned.
  zelc::Status Begin();
  // End; never fails (a failed restore is reported).
  void End();

 private:
  zelc::Result<std::string> GetDatabaseName();
  bool HasAlterPermission();
  zelc::Status SetSimpleRecoveryMode();
  void RestoreRecoveryMode();
  std::string QuotedName() const;

  Connection& conn_;
  std::string database_name_;
  int kind_;
  bool upgrade_mode_;
  std::string previous_mode_;
  bool ended_ = false;
};

}  // namespace schemup
