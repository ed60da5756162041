/*
 * Builds the messages of the database errors, reads ODBC diagnostics into them and holds the
 * logger used by this layer. Each error captures its backtrace in the VdbError part, before the
 * ODBC constructors fetch or format a diagnostic. The ODBC classes then build their text in
 * stages: the driver message first, then the failed statement wrapped around it. Message buffers
 * have a fixed size, so long texts are cut rather than rejected.
 */
#include "lib/vdb/vdb_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "lib/fennix/exception.h"
#include "lib/fennix/system.h"
#include "lib/vdb/vdb_log.h"

// Goes through the virtual getters, so a derived error shows its own type name, as in
// "Error[VdbError] (-24) Vdb instance is not initialized or terminated".
std::string VmRootError::ToString() const {
  return "Error[" + GetTypeName() + "] (" + std::to_string(GetCode()) + ") " + GetMessage();
}

namespace ZyvoVdb {
namespace {

// The conversions in each entry fix the arguments a throw site must pass: -5 needs an int and then
// a C string, -27 an int and then a size_t. Changing an entry means changing its callers too.
const std::map<int32_t, const char*> kFormats = {
    {-1, "ODBC error: (%s) - %s"},
    {-2, "TLSConnection callback functions are not provided"},
    {-3, "No sequence found with id %d"},
    {-4, "Handle allocation failed in %s"},
    {-5, "The data being fetched is NULL at column position %d for \"%s\""},
    {-6, "SQL %s for database %s is not defined in the SQLList"},
    {-7, "Sequence %s is not defined on the database"},
    {-8, "Table definition for id %d is not defined"},
    {-9, "Invalid column index - %d in Table Definition of table %s"},
    {-10, "Column %s does not exist in Table Defintion of table %s"},
    {-11, "No result has been fetched for the statement from the column %s"},
    {-12, "Column %s in table %s is not bound"},
    {-13, "No columns have been added to Table Definition of table %s"},
    {-14, "Failed to open file %s to read"},
    {-15, "Column %s has already been added to Table Definition of table %s"},
    {-16, "Key column %s in table %s is NULL"},
    {-17, "\"%s\" is returned when executing SQL statement \"%s\""},
    {-18, "The connection pool already has a connection used for locking"},
    {-19, "Failed to write data to table %s column %s"},
    {-20, "Failed to create connection for user %s"},
    {-21, "Repository has not been created"},
    {-22, "Type not matched when access bind value"},
    {-23, "Bind parameters have different batch size for SQL \"%s\""},
    {-24, "Vdb instance is not initialized or terminated"},
    {-25, "The database does not support identity coulmn: %s"},
    {-26, "A value is inserted into identity coulmn for SQL: %s"},
    {-27, "Cannot allocate memory for %d number of string of size: %zu"},
    {-28, "Failed to fetch Sequence %s key"},
    {-29, "Failed to increment sequences on KR restore"},
};

// Callback that receives the backtrace piece by piece; data is the std::string being filled, and
// each call appends to it.
void BacktraceLine(void* data, const char* fmt, ...) {
  char buf[510];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n <= 0) return;
  // vsnprintf returns the length the full text would have had, so it is capped at what the buffer
  // holds: a 700-character line gives n = 700 but appends 509.
  static_cast<std::string*>(data)->append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

}  // namespace

// An unknown code gives an empty format, which leaves the error with its code and an empty
// message.
std::string ErrorFormat(int32_t code) {
  auto it = kFormats.find(code);
  return it == kFormats.end() ? std::string() : it->second;
}

VdbError::VdbError() { CaptureBacktrace(); }

VdbError::VdbError(int32_t code, std::string message) : VmRootError(code, std::move(message)) {
  CaptureBacktrace();
}

// The base constructor parks the raw format in message_, and the formatted text replaces it below.
// The variadic arguments are not checked against the table at compile time, so they must match the
// entry in number, order and type.
VdbError::VdbError(FormatTag, int32_t code, ...) : VmRootError(code, ErrorFormat(code)) {
  std::string fmt = message_;
  char buf[2048];
  std::memset(buf, 0, sizeof buf);
  va_list ap;
  va_start(ap, code);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = vsnprintf(buf, sizeof buf, fmt.c_str(), ap);
#pragma GCC diagnostic pop
  va_end(ap);
  if (n < 0) n = 0;
  message_.assign(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
  CaptureBacktrace();
}

// Appends to backtrace_, so a second call on the same error would add a second trace. Derived
// constructors rely on the one made by VdbError.
void VdbError::CaptureBacktrace() { Fennix::Util_BacktraceWithFunc(BacktraceLine, &backtrace_); }

// Needs sqlState_ to be set and terminated beforehand, since it is printed with %s. With a
// five-character state the prefix takes 22 characters, so at most 2025 characters of driver text
// fit into the 2047 available.
void VdbODBCError::BuildMessage(const char* text, size_t length) {
  char buf[2048];
  std::string t(text, Fennix::Str_Strlen(text, std::min<size_t>(length, 2048)));
  int n = std::snprintf(buf, sizeof buf, "ODBC error: (%s) - %s", sqlState_, t.c_str());
  if (n < 0) n = 0;
  message_.assign(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
  code_ = -1;
}

VdbODBCError::VdbODBCError(SQLSMALLINT handleType, SQLHANDLE handle) {
  char text[2048];
  std::memset(text, 0, sizeof text);
  SQLSMALLINT len = 0;
  SQLCHAR state[6] = {};
  // Only record 1, the first diagnostic on the handle, is read.
  SQLRETURN rc = SQLGetDiagRec(handleType, handle, 1, state, &nativeError_, reinterpret_cast<SQLCHAR*>(text),
                               sizeof text, &len);
  // When no record can be read, sqlState_ stays empty and the message ends up with an empty state
  // and text.
  if (!SQL_SUCCEEDED(rc)) {
    nativeError_ = 0;
    text[0] = 0;
    len = 0;
  } else {
    // Five bytes are enough: sqlState_ starts zeroed, so its sixth byte remains the terminator.
    std::memcpy(sqlState_, state, 5);
  }
  // The driver reports the full length even when it had to truncate the text, so len may exceed
  // the buffer and is clamped to 2047.
  size_t tlen = std::min<size_t>(len < 0 ? 0 : static_cast<size_t>(len), sizeof text - 1);
  if (VdbLogEnabled(6))
    VdbLog(6, "[VdbODBCError::VdbODBCError] SQLGetDiagRec SQLState='%1' NativeError=%2 MessageText='%3' rc=%4",
           std::string(sqlState_, Fennix::Str_Strlen(sqlState_, 5)), nativeError_, std::string(text, tlen), rc);
  BuildMessage(text, tlen);
}

VdbODBCError::VdbODBCError(const ODBCDiagRec* rec) {
  if (rec) {
    std::memcpy(sqlState_, rec->sqlState, 6);
    sqlState_[5] = 0;
    nativeError_ = rec->nativeError;
    size_t n = rec->textLength < 0 ? 0 : static_cast<size_t>(rec->textLength);
    BuildMessage(rec->messageText, std::min<size_t>(n, sizeof rec->messageText - 1));
  } else {
    // The five bytes are the four letters and their terminator. A null record thus gives the
    // message "ODBC error: (NONE) - ", which lets the result of First() be passed in without a
    // check.
    std::memcpy(sqlState_, "NONE", 5);
    nativeError_ = 0;
    BuildMessage("", 0);
  }
}

VdbSQLExecError::VdbSQLExecError(SQLHSTMT stmt, const std::string& sql)
    : VdbODBCError(SQL_HANDLE_STMT, stmt), sql_(sql) {
  Rewrite();
}

VdbSQLExecError::VdbSQLExecError(const ODBCDiagRec* rec, const std::string& sql) : VdbODBCError(rec), sql_(sql) {
  Rewrite();
}

// Runs after the base constructor because it wraps the message_ built there. Cutting both parts to
// 512 characters keeps the result well under the buffer size, so a long driver text cannot push
// the statement out. sql_ itself keeps the whole statement.
void VdbSQLExecError::Rewrite() {
  char buf[2048];
  std::string odbc = message_.substr(0, 512);
  std::string text = sql_.substr(0, 512);
  int n = std::snprintf(buf, sizeof buf, "\"%s\" is returned when executing SQL statement \"%s\"", odbc.c_str(),
                        text.c_str());
  if (n < 0) n = 0;
  message_.assign(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
  code_ = -1;
}

namespace {

// Appends the records of one handle to out. A null handle is skipped, so callers can pass just the
// handles they have.
void ReadDiag(SQLSMALLINT type, SQLHANDLE h, const char* name, VdbODBCDiagList::List& out) {
  if (!h) return;
  // ODBC numbers diagnostic records from 1.
  for (SQLSMALLINT i = 1; i <= 10; ++i) {
    auto rec = std::make_shared<ODBCDiagRec>();
    SQLRETURN rc = SQLGetDiagRec(type, h, i, reinterpret_cast<SQLCHAR*>(rec->sqlState), &rec->nativeError,
                                 reinterpret_cast<SQLCHAR*>(rec->messageText), sizeof rec->messageText,
                                 &rec->textLength);
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
      out.push_back(std::move(rec));
      continue;
    }
    // A non-null handle that the driver manager rejects is treated as a programming error, not as
    // a missing diagnostic.
    if (rc == SQL_INVALID_HANDLE) {
      VdbLog(2, "[VdbODBCDiagList::VdbODBCDiagList] SQLGetDiagRec(%1) returned SQL_INVALID_HANDLE.", name);
      Fennix::Panic("NOT_REACHED %s:%d \n", "lib/vdb/vdbError", __LINE__);
    }
    if (rc == SQL_ERROR) VdbLog(3, "[VdbODBCDiagList::VdbODBCDiagList] SQLGetDiagRec(%1) returned SQL_ERROR.", name);
    // Any other result, normally SQL_NO_DATA after the last record, ends the loop and keeps the
    // records already read.
    return;
  }
}

}  // namespace

VdbODBCDiagList::VdbODBCDiagList(SQLHSTMT stmt, SQLHDBC dbc, SQLHENV env) {
  ReadDiag(SQL_HANDLE_STMT, stmt, "STMT", StatementRecords);
  ReadDiag(SQL_HANDLE_DBC, dbc, "DBC", ConnectionRecords);
  ReadDiag(SQL_HANDLE_ENV, env, "ENV", EnvironmentRecords);
}

// The pointer belongs to this list and is valid only while the list still holds the record.
const ODBCDiagRec* VdbODBCDiagList::First() const {
  if (!StatementRecords.empty()) return StatementRecords[0].get();
  if (!ConnectionRecords.empty()) return ConnectionRecords[0].get();
  if (!EnvironmentRecords.empty()) return EnvironmentRecords[0].get();
  return nullptr;
}

// --- logger ---------------------------------------------------------------

namespace {
std::mutex gLogMu;
Fennix::Ref<Fennix::Service::Logger> gLogger;
}  // namespace

// Falls back to the default logger until one is set, and again after an empty Ref is set. The lock
// keeps the test and the read from overlapping a swap in SetVdbLogger.
const Fennix::Service::Logger* VdbLogger() {
  std::lock_guard lk(gLogMu);
  return gLogger ? gLogger.get() : Fennix::Service::GetDefaultLogger();
}

void SetVdbLogger(Fennix::Ref<Fennix::Service::Logger> lg) {
  std::lock_guard lk(gLogMu);
  gLogger = std::move(lg);
}

}  // namespace ZyvoVdb
