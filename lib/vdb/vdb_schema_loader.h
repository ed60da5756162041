// Column and index information of tables: read once per schema from the
// database's own copy (YULT_TABLE, YULT_INDEX_COLUMN), else from the ODBC
// catalog, which is then written back for the next start.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "lib/fennix/object.h"
#include "lib/vdb/vdb_table_def.h"

namespace ZyvoVdb {

class VdbSchemaLoader : public Fennix::ObjectImpl, public Fennix::System::LockableObjectImpl {
 public:
  explicit VdbSchemaLoader(Vdb* db) : db_(db) {}

  void LookupSchema(const std::optional<std::string>& schema, const std::string& table, VdbColumnInfoMap& columns,
                    VdbIndexInfo& indexes);

  // Catalog reads so far (tests count round trips with it).
  int GetCatalogReads() const { return catalogReads_; }

 private:
  static std::string Key(const std::optional<std::string>& schema, const std::string& table);
  bool LookupSchemaFromDB(const std::optional<std::string>& schema, const std::string& table,
                          VdbColumnInfoMap& columns, VdbIndexInfo& indexes);
  void LoadSchemaFromODBCWithRetry(const std::optional<std::string>& schema, const std::string& table,
                                   VdbColumnInfoMap& columns, VdbIndexInfo& indexes);
  void LoadTableSchema(Vdb::Connection* conn, const std::optional<std::string>& schema, const std::string& table,
                       VdbColumnInfoMap& columns, VdbIndexInfo& indexes);
  bool StoreTableSchemaInfoToDB(const std::optional<std::string>& schema, const std::string& table,
                                const VdbColumnInfoMap& columns);
  void StoreIndexInfoToDB(const std::optional<std::string>& schema, const std::string& table,
                          const VdbIndexInfo& indexes);
  void LoadTablesFromDB(const std::optional<std::string>& schema);
  void LoadIndexesFromDB(const std::optional<std::string>& schema);
  bool LookupCached(const std::string& key, VdbColumnInfoMap& columns, VdbIndexInfo& indexes);

  Vdb* db_;
  std::unordered_map<std::string, VdbColumnInfoMap> columnCache_;
  std::unordered_map<std::string, VdbIndexInfo> indexCache_;
  std::unordered_set<std::string> loadedSchemas_;
  bool optionsRead_ = false;
  bool verify_ = false;
  bool forceODBC_ = false;
  int catalogReads_ = 0;
};

}  // namespace ZyvoVdb
