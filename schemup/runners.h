// The four SQL script runners. Each reads one file, cuts it into statements
// by its own rule and executes them one by one on the connection, echoed
// with time stamps.
//
//   "cmds"  RunCommandScript          the first ";" on a line ends a statement
//   "block" RunSqlBlockCommandScript  a line "go" (SQL Server) or "/" ends one
//   "proc"  RunProcedureFile          a CREATE PROCEDURE/FUNCTION line starts one
//   "batch" RunBatchFile              the whole file is one statement
//
// A file that cannot be opened fails with "Cannot open ... '<path>'.".
#pragma once

#include <string>

#include "base/result.h"
#include "schemup/odbc.h"

namespace schemup {

// Marks the errors of a block script's statements, comment and tag lines (as
// opposed to a file that cannot be opened or a kind without a separator).
inline constexpr zelc::ErrorKind kBlockScriptError{"block script error"};

zelc::Status RunCommandScript(const std::string& path, Connection& conn);
// Its errors are printed with the line index and the file; the rest of the
// file is then skipped and the error returned.
zelc::Status RunSqlBlockCommandScript(const std::string& path, Connection& conn, int kind);
zelc::Status RunProcedureFile(const std::string& path, Connection& conn);
zelc::Status RunBatchFile(const std::string& path, Connection& conn, int kind);
// The file as one statement: lines joined by a space for Oracle, by a line
// break otherwise, trimmed.
zelc::Result<std::string> ReadBatchFile(const std::string& path, int kind);

}  // namespace schemup
