// Prepared statements, their parameters and results.
//
//   VdbStatement s(conn, "INSERT INTO T (A, B) VALUES (?, ?)");
//   s.GetParam(0).SetInt(1);
//   s.GetParam(1).SetString("x");
//   s.Execute();                           // 0 done, 1 no rows affected
//
//   VdbStatement q(conn, "SELECT A FROM T");
//   q.Execute();
//   while (q.Fetch()) use(q.GetResult(0).GetInt());
//
// A parameter that received AppendInt/AppendString values is an array: one
// Execute sends every row. Values of parameters bound to secret columns
// (names with PASSWORD, PASSWD, SECRET or CREDENTIAL, or marked SetSecret)
// are masked when parameters are logged.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/fennix/object.h"
#include "lib/vdb/vdb.h"

namespace ZyvoVdb {

class VdbConnectionBase;

// SQL texts of named statements: a default text and one per database kind.
class SQLList {
 public:
  explicit SQLList(size_t entries) : texts_(entries) {}
  void SetSql(size_t id, const std::string& text, DBType kind);
  void SetDefaultSql(size_t id, const std::string& text);
  std::string GetSql(size_t id, DBType kind) const;
  size_t Size() const { return texts_.size(); }

 private:
  std::vector<std::array<std::string, 4>> texts_;
};

class VdbStatement {
 public:
  enum Kind : uint8_t { TinyInt = 0, Int, UInt, Long, ULong, Float, Double, String, Text, Null, Timestamp, Binary };

  class BindValue;
  class ResultValue;

  VdbStatement(VdbConnectionBase& conn, const std::string& sql);
  VdbStatement(VdbConnectionBase& conn, const char* sql);
  VdbStatement(VdbConnectionBase& conn, const SQLList& list, size_t id);
  VdbStatement(VdbConnectionBase& conn, VdbStatementInfo& record);
  ~VdbStatement();
  VdbStatement(const VdbStatement&) = delete;
  VdbStatement& operator=(const VdbStatement&) = delete;

  BindValue& GetParam(size_t pos);
  size_t GetParamCount() const { return params_.size(); }
  int Execute(bool lastUse = false);
  bool Fetch();
  ResultValue& GetResult(unsigned pos);
  void BindCol(SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER buffer, SQLLEN bufferLength, SQLLEN* indicator);
  // Column-wise row arrays: each Fetch fills up to rows rows of the bound
  // arrays, stores their number in *fetched and each row's outcome in
  // status[]. A handle given back to the connection fetches single rows again.
  void SetRowArray(SQLULEN rows, SQLULEN* fetched, SQLUSMALLINT* status);
  const std::string& GetSQL() const { return sql_; }
  // Off for the layer's own statements that a replay of the transaction
  // must not run again (a bulk read's cursor).
  void SetRecorded(bool on) { recorded_ = on; }
  SQLHSTMT GetHandle() const { return hstmt_; }

  static SQLSMALLINT CType(Kind k);
  static SQLSMALLINT SqlType(Kind k);
  // Log lines of the parameters (limit: most array elements shown).
  static void LogBindParameters(int level, const std::vector<Fennix::Ref<BindValue>>& params, int limit,
                                const std::string& sql);
  // The column each "?" of a text is compared with or inserted into, as far
  // as the text shows it ("" where it does not).
  static std::vector<std::string> ParameterColumns(const std::string& sql);
  static bool IsSecretColumn(const std::string& column);
  // The texts of the values of secret parameters (marked, or bound to a
  // column named like a secret), and their removal from driver messages.
  std::vector<std::string> SecretValues() const;
  static void Redact(VdbODBCDiagList& diags, const std::vector<std::string>& secrets);

 private:
  void PrepareHandle();
  int CommonArrayLength() const;
  void BindParameters();
  void ArrayBindParameters();
  void FreeStringBuffers();
  void ReleaseAllArrays(bool resetParamset);
  bool Recover();
  void LogExecution(int level, const char* word, int64_t t0, const VdbODBCDiagList* diags);
  void Record(bool lastUse);
  bool ResetHandle();

  VdbConnectionBase& owner_;
  SQLHSTMT hstmt_ = nullptr;
  uint64_t preparedOnSerial_ = 0;
  std::string sql_;
  std::vector<Fennix::Ref<BindValue>> params_;
  std::unique_ptr<ResultValue> result_;
  bool rowAvailable_ = false;
  bool prepared_ = false;
  unsigned handleState_ = 0;  // 1 columns bound, 2 parameters bound, 4 paramset size changed, 8 row array set
  int batchSize_ = 1000;
  bool recorded_ = true;
  Fennix::Ref<VdbStatementInfo> source_;
};

class VdbStatement::BindValue : public Fennix::ObjectImpl {
 public:
  explicit BindValue(int batchSize = 1000) : batchSize_(batchSize) {}
  BindValue(const BindValue& o);
  BindValue& operator=(const BindValue& o);
  BindValue& operator=(BindValue&& o) noexcept;
  ~BindValue() override;

  void SetInt(int32_t v);
  void SetLong(int64_t v);
  void SetString(const std::string& s);
  void SetString(std::string&& s);
  void AppendInt(int32_t v);
  void AppendString(const std::string& s);
  void ReleaseArrays();
  // Masks the value in logs.
  void SetSecret(bool on) { secret_ = on; }
  bool IsSecret() const { return secret_; }

  Kind GetKind() const { return kind_; }
  SQLLEN GetLength() const { return length_; }
  int GetArrayLength() const { return arrayLength_; }
  int GetArrayCapacity() const { return arrayCapacity_; }
  const std::string& GetString() const { return string_; }
  int32_t GetIntElement(int i) const;
  SQLLEN GetIndicator(int i) const { return indicators_[i]; }
  // The text of the last array element ("" when it is empty or NULL).
  std::string GetLastArrayString() const;
  // The decimal text of an integer or floating value.
  std::string GetScalarText() const;

 private:
  friend class VdbStatement;
  void Grow(size_t elementSize);
  void CopyFrom(const BindValue& o);
  void Clear();

  int64_t value_ = 0;
  SQLLEN length_ = -1;
  const void* binary_ = nullptr;
  Kind kind_ = Null;
  int arrayLength_ = 0;
  int arrayCapacity_ = 0;
  int batchSize_;
  std::string string_;
  std::unique_ptr<SQL_TIMESTAMP_STRUCT> timestamp_;
  std::unique_ptr<char[]> arrayData_;
  std::unique_ptr<SQLLEN[]> indicators_;
  std::vector<std::string> arrayStrings_;
  bool secret_ = false;
};

class VdbStatement::ResultValue {
 public:
  ResultValue(std::string text, Vdb* db, unsigned char* nullFlag = nullptr)
      : text_(std::move(text)), db_(db), nullFlag_(nullFlag) {}
  void Set(unsigned pos, SQLHSTMT h) {
    pos_ = pos;
    hstmt_ = h;
  }
  void GetValue(Kind kind, void* target);
  int32_t GetInt();
  int64_t GetLong();
  bool GetBool();
  SQLLEN GetText(char* buffer, SQLLEN length, Kind kind);
  std::string GetString();
  // Reads of the last GetString (one for up to 256 characters).
  int GetLastReadCount() const { return reads_; }

 private:
  unsigned pos_ = 0;
  SQLHSTMT hstmt_ = nullptr;
  std::string text_;
  [[maybe_unused]] Vdb* db_;
  unsigned char* nullFlag_;
  int reads_ = 0;
};

// A statement executed in the open transaction, kept for replay.
class VdbStatementInfo : public Fennix::ObjectImpl {
 public:
  std::string sql;
  std::vector<Fennix::Ref<VdbStatement::BindValue>> params;
  bool readOnly = false;
  bool applied = false;
};

// True when the text begins with the keyword (after white space, any case).
bool BeginsWithKeyword(const std::string& sql, const char* keyword);
bool IsIgnoreableReplayError(const std::string& sql, SQLRETURN rc, const VdbODBCDiagList& diags);

}  // namespace ZyvoVdb
