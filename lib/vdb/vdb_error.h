// Errors of the database layer: one tree rooted in VmRootError. VdbError
// carries a code whose printf format comes from a fixed table, VdbODBCError
// a driver diagnostic, VdbSQLExecError also the failed statement.
//
//   throw ZyvoVdb::VdbError(ZyvoVdb::kFormat, -24);
//   throw ZyvoVdb::VdbODBCError(SQL_HANDLE_DBC, hdbc);
//   catch (const ZyvoVdb::VdbError& e) { log(e.ToString()); }
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class VmRootError {
 public:
  VmRootError() = default;
  VmRootError(int32_t code, std::string message) : code_(code), message_(std::move(message)) {}
  virtual ~VmRootError() = default;
  VmRootError(const VmRootError&) = default;
  VmRootError& operator=(const VmRootError&) = default;

  virtual std::string GetMessage() const { return message_; }
  virtual int32_t GetCode() const { return code_; }
  virtual std::string GetTypeName() const { return "VmRootError"; }
  virtual std::string GetBacktrace() const { return backtrace_; }
  virtual bool IsDbError() const { return false; }
  virtual std::string ToString() const;

  // Fills an empty slot from another error (the script runner's first failure).
  void Assign(int32_t code, std::string message, std::string backtrace) {
    code_ = code;
    message_ = std::move(message);
    backtrace_ = std::move(backtrace);
  }

 protected:
  int32_t code_ = -1;
  std::string message_;
  std::string backtrace_;
};

namespace ZyvoVdb {

// Selects the constructor that formats the code's table entry.
struct FormatTag {};
inline constexpr FormatTag kFormat{};

class VdbError : public VmRootError {
 public:
  VdbError();
  VdbError(int32_t code, std::string message);
  // printf-style: the format is the table's entry for code.
  VdbError(FormatTag, int32_t code, ...);
  std::string GetTypeName() const override { return "VdbError"; }
  bool IsDbError() const override { return true; }

 protected:
  void CaptureBacktrace();
};

// The format of a code, empty for a code that is not in the table.
std::string ErrorFormat(int32_t code);

struct ODBCDiagRec {
  char sqlState[6] = {};
  SQLINTEGER nativeError = 0;
  char messageText[2048] = {};
  SQLSMALLINT textLength = 0;
};

class VdbODBCError : public VdbError {
 public:
  VdbODBCError(SQLSMALLINT handleType, SQLHANDLE handle);
  explicit VdbODBCError(const ODBCDiagRec* rec);
  std::string GetTypeName() const override { return "VdbODBCError"; }
  int32_t GetNativeError() const { return nativeError_; }
  const char* GetSQLState() const { return sqlState_; }

 protected:
  void BuildMessage(const char* text, size_t length);
  int32_t nativeError_ = 0;
  char sqlState_[6] = {};
};

class VdbSQLExecError : public VdbODBCError {
 public:
  VdbSQLExecError(SQLHSTMT stmt, const std::string& sql);
  VdbSQLExecError(const ODBCDiagRec* rec, const std::string& sql);
  const std::string& GetSQL() const { return sql_; }

 private:
  void Rewrite();
  std::string sql_;
};

// Every diagnostic record (at most ten per handle) of a statement, its
// connection and the environment.
class VdbODBCDiagList {
 public:
  using List = std::vector<std::shared_ptr<ODBCDiagRec>>;
  VdbODBCDiagList(SQLHSTMT stmt, SQLHDBC dbc, SQLHENV env);
  List StatementRecords, ConnectionRecords, EnvironmentRecords;
  // The first statement record, else connection, else environment; or null.
  const ODBCDiagRec* First() const;
};

}  // namespace ZyvoVdb
