// Bulk reading of table rows into one reusable row buffer.
//
//   VdbBulkLoadRecBuf buf(def);
//   VdbBulkLoadRec rec(def);                 // set key fields to select rows
//   VdbReadConnection r(db);
//   rec.Query(r); rec.BindCols(buf);
//   while (rec.Fetch()) use(buf.GetColumn("ID").GetLong());
//
// Every Fetch overwrites the buffer; copy it (copy constructor) to keep a row.
// Rows come from the driver a block at a time (column-wise arrays, one
// driver call per block); a table with long-text columns, which are read
// value by value, is fetched a row at a time. Text values of any length
// arrive whole: a text that outgrows the bound array is read again, whole,
// into the column's buffer, which keeps its larger size.
//
// On PostgreSQL inside a transaction (the connection's autocommit off, as
// the pool hands them out) the rows come through a server cursor of the
// record's own, a few blocks per FETCH, so the driver never holds the
// whole result; the cursor is closed at the end and on errors, and goes
// with the transaction if the read is left unfinished. With autocommit on
// the statement reads the whole result at once. Through the cursor, the
// row's integer, boolean and character columns come as one text field
// (the server's row text), which the loader splits itself: the driver's
// work for each field it stores and converts is the larger part of a read.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/fennix/object.h"
#include "lib/vdb/vdb_table_def.h"

namespace ZyvoVdb {

class VdbBulkLoadRecBuf {
 public:
  // Kinds as the statement layer numbers them.
  enum : uint8_t { kBit = 0, kLong = 3, kString = 7, kLongText = 8, kTimestamp = 10 };
  static constexpr int64_t kStringSize = 4000;

  class Column {
   public:
    bool HasValue() const;
    int64_t GetLong() const;
    int32_t GetInt() const { return static_cast<int32_t>(GetLong()); }
    bool GetBool() const;
    // Seconds with the fraction; the date parts as the row holds them.
    struct DateTime {
      int year, month, day, hour, minute;
      double seconds;
    };
    DateTime GetDateTime() const;
    std::string GetString();

    int64_t size = 0;
    uint8_t kind = 0;
    int64_t value = 0;
    std::shared_ptr<char[]> text;
    std::shared_ptr<SQL_TIMESTAMP_STRUCT> timestamp;
    SQLLEN length = SQL_NULL_DATA;
    int32_t position = 0;
    VdbTableDef* table = nullptr;

   private:
    [[noreturn]] void ThrowNull() const;
  };

  explicit VdbBulkLoadRecBuf(VdbTableDef* def);
  VdbBulkLoadRecBuf(const VdbBulkLoadRecBuf& other);
  VdbBulkLoadRecBuf& operator=(const VdbBulkLoadRecBuf&) = delete;

  Column& GetColumn(const std::string& name);
  Column& GetColumn(const char* name) { return GetColumn(std::string(name)); }
  Column& GetColumn(size_t pos);
  VdbTableDef* GetTableDef() const { return def_.get(); }

 private:
  Fennix::Ref<VdbTableDef> def_;
  std::map<std::string, Column> columns_;
  std::vector<Column*> ordered_;
};

class VdbBulkLoadRec : public VdbRecord {
 public:
  // Rows of one driver call at most; wide rows get fewer.
  static constexpr SQLULEN kBlockRows = 256;
  // Blocks one FETCH of the cursor asks for: bigger FETCHes cost the
  // driver fresh memory from the system for every result.
  static constexpr SQLULEN kBlocksPerFetch = 4;

  explicit VdbBulkLoadRec(VdbTableDef* def) : VdbRecord(def) {}
  void Query(VdbConnectionBase& conn);
  void BindCols(VdbBulkLoadRecBuf& buf);
  bool Fetch();
  void SetStatement(std::unique_ptr<VdbStatement> s) { statement_ = std::move(s); }
  // Rows per driver call of the bound statement (1 with long texts).
  SQLULEN GetBlockRows() const { return blockRows_; }
  // Rows one FETCH of the cursor asks for; 0 when the rows come from a
  // plain statement.
  SQLULEN GetCursorRows() const { return cursor_.empty() ? 0 : cursorRows_; }

 private:
  // The driver's array of one bound column.
  struct Bound {
    VdbBulkLoadRecBuf::Column* column = nullptr;
    SQLUSMALLINT number = 0;
    SQLLEN width = 0;
    std::unique_ptr<char[]> data;
    std::unique_ptr<SQLLEN[]> indicators;
  };
  void BindColumn(VdbBulkLoadRecBuf::Column& c, SQLUSMALLINT number);
  bool ReadWhole(VdbBulkLoadRecBuf::Column& c, SQLUSMALLINT number);
  // The value of a result column read whole: 1 with a value, 0 for NULL,
  // -1 on failure (logged).
  int ReadText(SQLUSMALLINT number, std::string& value);
  std::string PackedSql(const std::string& cond);
  void ChoosePacked(VdbConnectionBase& conn);
  bool LoadPacked(SQLULEN row, bool& positioned);
  bool SplitRow(const char* text, size_t n);
  SQLULEN RowsPerBlock() const;
  bool NextBlock();
  void NextResult();
  void CloseCursor();
  bool LoadRow(SQLULEN row);
  VdbBulkLoadRecBuf* buf_ = nullptr;
  std::vector<Bound> bound_;
  // Fetch positions of the columns in the row text (empty: every column is
  // a field of its own), their buffer columns, the row text's array and
  // room for a row text read whole and for an unquoted value.
  std::vector<size_t> packed_;
  std::vector<VdbBulkLoadRecBuf::Column*> packedColumns_;
  Bound row_;
  std::string wholeRow_;
  std::string value_;
  std::vector<VdbBulkLoadRecBuf::Column*> fetchColumns_;
  SQLULEN blockRows_ = 1;
  SQLULEN fetched_ = 0;
  SQLULEN next_ = 0;
  std::unique_ptr<SQLUSMALLINT[]> status_;
  // A row of the block that the driver could not convert: raised when the
  // rows before it have been read.
  std::optional<VdbSQLExecError> rowError_;
  SQLULEN rowErrorAt_ = 0;
  VdbConnectionBase* conn_ = nullptr;
  // The cursor being read ("" when none): rows per FETCH, rows the
  // current FETCH gave so far.
  std::string cursor_;
  SQLULEN cursorRows_ = 0;
  SQLULEN resultRows_ = 0;
  bool ended_ = false;
};

}  // namespace ZyvoVdb
