// schemup's database access: one ODBC connection, a fresh statement per
// query, texts executed directly, columns read as Int32 or text.
//
//   auto st = AllocStatement(conn);              // Result<StatementPtr>
//   if (auto s = ExecuteStatement(**st, "SELECT ver_id FROM YULT_VERSION"); !s) ...
//   while (FetchRow(**st).value_or(false)) GetInt32Column(**st, 1);
//
// The helpers work on the small Statement/Connection interface below, which
// the real driver manager implements (OdbcConnection) and tests may fake.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace schemup {

// Return codes as the driver manager gives them.
using Rc = std::int16_t;
inline constexpr Rc kSuccess = 0;
inline constexpr Rc kSuccessWithInfo = 1;
inline constexpr Rc kNoData = 100;
inline constexpr Rc kError = -1;
inline constexpr Rc kInvalidHandle = -2;
// Indicator of a NULL column.
inline constexpr long kNullData = -1;

inline constexpr zelc::ErrorKind kLogicError{"logic error"};
inline constexpr zelc::ErrorKind kOverflowError{"overflow error"};

struct DiagRecord {
  std::string state;
  long native = 0;
  std::string message;
};

class Statement {
 public:
  virtual ~Statement() = default;
  virtual Rc ExecDirect(std::string_view text) = 0;
  virtual Rc Fetch() = 0;
  // SQLGetData as a signed 32-bit integer.
  virtual Rc GetInt32(int column, std::int32_t* value, long* indicator) = 0;
  // SQLGetData as character data into buffer[0..size).
  virtual Rc GetChars(int column, char* buffer, long size, long* indicator) = 0;
  // The records SQLGetDiagRec gives, from record 1 on, until it returns
  // anything but success.
  virtual std::vector<DiagRecord> Diagnostics() = 0;
};

using StatementPtr = std::unique_ptr<Statement>;

class Connection {
 public:
  virtual ~Connection() = default;
  virtual Rc AllocStatement(StatementPtr* out) = 0;
};

// Raises "Cannot allocate statement handle" on failure.
zelc::Result<StatementPtr> AllocStatement(Connection& conn);
// Executes; 1 prints an "INFO: " report, any failure raises the report.
zelc::Status ExecuteStatement(Statement& st, std::string_view text);
// True while a row comes; -1 raises.
zelc::Result<bool> FetchRow(Statement& st);
// NULL reads as 0.
zelc::Result<std::int32_t> GetInt32Column(Statement& st, int column);
// Reads into the caller's buffer; a NULL value leaves it as it was. A value
// that does not fit (with its NUL) raises an overflow error.
zelc::Status GetStringColumn(Statement& st, int column, char* buffer, long size);
// A text column read into a cleared buffer of the given size.
zelc::Result<std::string> GetText(Statement& st, int column, long size);

// title + "(rc=N)." + statement + carets + records; printed as "INFO: " for
// 0 and 1, otherwise returned as the error.
zelc::Status ReportStatementDiagnostics(Statement& st, std::string_view text, Rc rc,
                                        std::string_view title);
void AppendDiagnostics(const std::vector<DiagRecord>& records, std::ostream& out, bool break_before);

// Echoes the statement between two time-stamped lines.
zelc::Status ExecuteLogged(Statement& st, std::string_view text);
// A statement without a result set on a fresh handle.
zelc::Status ExecuteSql(Connection& conn, std::string_view text);

// Local time as "%Y-%m-%d %H:%M:%S".
std::string CurrentTimestamp();

// UTF-8 bytes to 16-bit units; invalid sequences give "?".
std::u16string Utf8ToUtf16(std::string_view bytes);

// The real connection through unixODBC.
class OdbcConnection : public Connection {
 public:
  OdbcConnection() = default;
  ~OdbcConnection() override;
  OdbcConnection(const OdbcConnection&) = delete;
  OdbcConnection& operator=(const OdbcConnection&) = delete;

  Rc AllocStatement(StatementPtr* out) override;
  // Disconnects and frees the connection handle, then the environment handle.
  void Close();

 private:
  friend int ConnectDatabase(const std::string&, const std::string&, const std::string&,
                             OdbcConnection*);
  void* env_ = nullptr;
  void* dbc_ = nullptr;
  bool connected_ = false;
};

// 0 connected, 1 failed (after its messages on the error stream).
int ConnectDatabase(const std::string& dsn, const std::string& user, const std::string& password,
                    OdbcConnection* conn);

}  // namespace schemup
