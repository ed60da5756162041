// Bulk reading of table rows into one reusable row buffer.
//
//   VdbBulkLoadRecBuf buf(def);
//   VdbBulkLoadRec rec(def);                 // set key fields to select rows
//   VdbReadConnection r(db);
//   rec.Query(r); rec.BindCols(buf);
//   while (rec.Fetch()) use(buf.GetColumn("ID").GetLong());
//
// Every Fetch overwrites the buffer; copy it (copy constructor) to keep a row.
// Text values of any length arrive whole: a bound text column whose value
// outgrows its buffer is read again into a larger one, which stays bound.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbupgrade/fennix/object.h"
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
  explicit VdbBulkLoadRec(VdbTableDef* def) : VdbRecord(def) {}
  void Query(VdbConnectionBase& conn);
  void BindCols(VdbBulkLoadRecBuf& buf);
  bool Fetch();
  void SetStatement(std::unique_ptr<VdbStatement> s) { statement_ = std::move(s); }

 private:
  void BindColumn(VdbBulkLoadRecBuf::Column& c, SQLUSMALLINT number);
  bool ReadWhole(VdbBulkLoadRecBuf::Column& c, SQLUSMALLINT number);
  VdbBulkLoadRecBuf* buf_ = nullptr;
};

}  // namespace ZyvoVdb
