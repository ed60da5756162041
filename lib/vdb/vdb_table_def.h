// Table definitions and the records that read and write their rows.
//
//   VdbTableDef* t = db->CreateTableDef(32, "YULT_VM");
//   t->AddKeyColumn("ID"); t->AddColumn("NAME");
//   VdbRecord r(t);
//   r.GetField("ID").SetInt(7); r.GetField("NAME").SetString("vm");
//   { VdbWriteConnection w(db); r.Insert(w, false, false); w.Commit(); }
//
// A definition learns each column's SQL type and length from the schema
// loader on first use and builds its SQL texts once.
#pragma once

#include <sql.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/fennix/object.h"
#include "lib/vdb/vdb.h"
#include "lib/vdb/vdb_statement.h"

namespace ZyvoVdb {

class VdbConnectionBase;

struct VdbColumnInfo {
  SQLSMALLINT sqlType = 0;
  int32_t length = -1;
  bool primaryKey = false;
};
// Column name (as the catalog or YULT_TABLE gives it) to its information.
using VdbColumnInfoMap = std::unordered_map<std::string, VdbColumnInfo>;
// (index name, column name) of the columns of non-key indexes.
using VdbIndexInfo = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive order of column names.
struct VdbNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

class VdbTableDef : public Fennix::ObjectImpl, public Fennix::System::LockableObjectImpl {
 public:
  struct Column {
    std::string name;  // upper case
    bool key = false;
    SQLSMALLINT sqlType = 0;
    int32_t length = -1;
    const VdbTableDef* table = nullptr;
  };

  VdbTableDef(Vdb* db, int id, std::string table, std::optional<std::string> schema = std::nullopt);

  void AddColumn(const std::string& name) { Add(name, false); }
  void AddColumn(const char* name) { Add(name, false); }
  void AddColumn(const char* name, bool key) { Add(name, key); }
  void AddKeyColumn(const std::string& name) { Add(name, true); }
  void AddKeyColumn(const char* name) { Add(name, true); }

  size_t GetColumnIndex(const std::string& name) const;
  const Column& GetColumn(size_t pos);
  const Column& GetFetchColumn(size_t pos);
  size_t GetColumnCount() const { return columns_.size(); }
  const std::string& GetInsertSql();
  const std::string& GetUpdateSql();
  const std::string& GetSelectByKeySql();
  const std::string& GetFetchOrderSql();
  void PopulateSchemaInfo();

  const std::string& GetTableName() const { return table_; }
  // "schema.table" with a schema, else the table name.
  std::string GetQualifiedName() const;
  int GetId() const { return id_; }
  Vdb* GetVdb() const { return db_; }
  bool IsNoDatabase() const { return noDatabase_; }
  bool IsPopulated() const { return populated_.load(); }
  int32_t GetLongTextCount();
  const std::vector<const Column*>& GetKeyColumns();
  // The column at a position without populating (records are built first).
  const Column& ColumnAt(size_t pos) const { return *columns_[pos]; }
  // The server's type name of each column by upper-case name, as the
  // bulk loader found it once (nullptr until then); call under the lock.
  const std::map<std::string, std::string>* GetServerTypes() const {
    return serverTypes_ ? &*serverTypes_ : nullptr;
  }
  void SetServerTypes(std::map<std::string, std::string> types) { serverTypes_ = std::move(types); }

 private:
  void Add(const std::string& name, bool key);
  void EnsurePopulated() {
    if (!populated_.load()) PopulateSchemaInfo();
  }
  void BuildTexts();

  std::optional<std::string> schema_;
  std::string table_;
  int id_;
  std::vector<std::unique_ptr<Column>> columns_;
  std::vector<const Column*> fetchOrder_;
  std::vector<const Column*> keys_;
  std::optional<std::map<std::string, std::string>> serverTypes_;
  std::string insertSql_, updateSql_, selectByKeySql_, fetchOrderSql_;
  Vdb* db_;
  bool noDatabase_;
  std::atomic<bool> populated_{false};
  int32_t longTextCount_ = 0;
  std::map<std::string, std::pair<SQLSMALLINT, int32_t>, VdbNameLess> info_;
};

class VdbField {
 public:
  VdbField() = default;
  VdbField(VdbField&&) = default;
  VdbField& operator=(VdbField&&) = default;

  void SetInt(int32_t v);
  void SetLong(int64_t v);
  void SetString(const std::string& s);
  void SetString(std::string&& s);
  // The value is never written to a log (it goes to the statement marked so).
  void SetSecret(bool on);
  bool IsSecret() const;
  std::string GetString();

  bool IsSet() const { return set_; }
  bool IsFetched() const { return fetched_; }
  VdbStatement::BindValue* GetBindValue() const { return value_.get(); }
  const VdbTableDef::Column* GetColumn() const { return column_; }
  std::string GetQualifiedName() const;

 private:
  friend class VdbRecord;
  void MakeSet();
  void CheckLength(size_t length) const;

  Fennix::Ref<VdbStatement::BindValue> value_;
  std::unique_ptr<VdbStatement::ResultValue> result_;
  std::optional<std::string> fetchedText_;  // a column is read from the driver once
  int batchSize_ = 1000;
  bool set_ = false;
  bool fetched_ = false;
  bool secret_ = false;
  const VdbTableDef::Column* column_ = nullptr;
};

class VdbRecord {
 public:
  explicit VdbRecord(VdbTableDef* def);
  virtual ~VdbRecord();
  VdbRecord(const VdbRecord&) = delete;
  VdbRecord& operator=(const VdbRecord&) = delete;

  VdbField& GetField(const std::string& column) { return fields_[def_->GetColumnIndex(column)]; }
  VdbField& GetField(const char* column) { return GetField(std::string(column)); }
  VdbField& GetFieldAt(size_t pos) { return fields_.at(pos); }
  size_t GetFieldCount() const { return fields_.size(); }
  VdbTableDef* GetTableDef() const { return def_.get(); }

  void Insert(VdbConnectionBase& conn, bool takeOver, bool onConflictDoNothing);
  int Update(VdbConnectionBase& conn, int32_t raiseOnFailure, bool takeOver);
  bool Fetch(VdbConnectionBase& conn);
  void BindKeys(VdbStatement& stmt, size_t first, bool takeOver);
  void LogRecordField(int level) const;

  // Most placeholders one statement of a record carries.
  static constexpr size_t kMaxPlaceholders = 136;

 protected:
  void BindField(VdbStatement& stmt, size_t pos, VdbField& f, bool takeOver);

  std::unique_ptr<VdbStatement> statement_;
  Fennix::Ref<VdbTableDef> def_;
  std::vector<VdbField> fields_;
  bool noDatabase_ = false;
};

}  // namespace ZyvoVdb
