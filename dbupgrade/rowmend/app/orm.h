// The object-relational mapping of stored data objects: the records read
// from the mapping file "vmConfigInfo.xml", the mapping state with its
// indexes, the table set-up (definitions, array statements, sequences, the
// type map) and the lookups the object loader uses.
//
//   LoadOrmMapping(650);
//   auto c = Yultd::DbHelper::FindColumn("name", "zyvo.vm.ConfigInfo");
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/fennix/object.h"
#include "lib/kalto/types.h"
#include "lib/vdb/vdb.h"
#include "lib/vdb/vdb_statement.h"

namespace Yultd::DbHelper {

class YultdDbColumnRecord : public Fennix::ObjectImpl {
 public:
  YultdDbColumnRecord(std::string n, std::string k, std::string p, int32_t t, std::string mo)
      : name(std::move(n)), kaldlName(std::move(k)), path(std::move(p)), type(t), moRefType(std::move(mo)) {}
  std::string name, kaldlName, path;
  int32_t type;
  bool isKey = false, isPrimaryKey = false, isUniqueKey = false, isLink = false, isLookup = false;
  int32_t kind = 0;
  std::string ref, refVal, sequence, dependentTable, moRefType, altPath;
  int32_t typeId = -1;
};

class YultdDbLookup : public Fennix::ObjectImpl {
 public:
  std::string table, column, path, type;
};

class YultdDbTableRecord : public Fennix::ObjectImpl {
 public:
  YultdDbTableRecord(std::string name, std::string kaldlName, std::string parentClass, std::string parentAttr,
                     bool isArray, bool isLookup, bool isInitTable, bool isLinkable,
                     std::vector<std::string> dataObjectNames);
  YultdDbTableRecord(std::string name, std::string kaldlName, bool isLookup, bool isInitTable, bool isLinkable,
                     std::vector<std::string> dataObjectNames);
  void GetColumns(int kind, std::vector<Fennix::Ref<YultdDbColumnRecord>>& out) const;
  void GetColumn(const std::string& name, Fennix::Ref<YultdDbColumnRecord>& out) const;
  bool HasColumn(const std::string& name) const;

  std::string name;
  std::vector<std::string> kaldlNames;
  std::string parentClass, parentAttr;
  bool isArray = false, isInitTable = true, isLookup = false, isLinkable = false;
  std::vector<Fennix::Ref<YultdDbColumnRecord>> columns;
  std::vector<Fennix::Ref<YultdDbLookup>> lookups;
  std::vector<std::string> dataObjectNames;
};

class TypeIdInfo : public Fennix::ObjectImpl {
 public:
  std::vector<std::string> dataObjectNames;
  int32_t typeId = 0;
};

class TableColumnInfo : public Fennix::ObjectImpl {
 public:
  std::string tableName, columnName;
  bool isLink = false, isLookup = false;
  const Kalto::Type* moRefType = nullptr;
  int32_t type = 0, typeId = -1;
  Fennix::Ref<YultdDbTableRecord> table;
};

using TableRef = Fennix::Ref<YultdDbTableRecord>;
// Records in creation order (a stable order of their identity).
struct ByCreation {
  bool operator()(const TableRef& a, const TableRef& b) const;
};

struct OrmMapping {
  std::string mappingFileName = "vmConfigInfo.xml";
  bool turnOffCLOBNormalization = false;
  bool useBatchInsertion = false;
  int32_t maxStringSizeForBatch = 0;
  std::unordered_map<std::string, int> tableDefIds;
  std::map<std::string, std::vector<TableRef>> tablesByDataObject;
  std::unordered_map<std::string, std::vector<Fennix::Ref<TableColumnInfo>>> columnInfosByPath;
  std::vector<std::string> parentKeyPaths;
  std::unordered_map<std::string, std::vector<Fennix::Ref<TypeIdInfo>>> typeIdInfosByPath;
  std::unordered_map<std::string, TableRef> tablesByName;
  std::unordered_map<std::string, std::set<TableRef, ByCreation>> tablesByKaldlName;
  std::unordered_map<std::string, std::vector<std::string>> dependentRootTablesByDataObject;
  std::unordered_map<std::string, std::vector<std::string>> parentTablesByTable;
  ZyvoVdb::SQLList arraySqlList{35};
  std::unordered_map<std::string, int32_t> typeIdsByTypeName;
};

OrmMapping& GetOrmMapping();
// Forgets everything (tests load several mappings in one process).
void ResetOrmMapping();
ZyvoVdb::Vdb* GetVdb();

bool ParseXmlFile(const std::string& path);
void RegisterTableDefIds();
bool InitializeTables(int version);
bool LoadOrmMapping(int version);
// The mapping file is read from this folder instead of the program's (tests).
bool LoadOrmMapping(int version, const std::string& directory);
int32_t GetTypeId(const std::string& typeName);

TableRef GetTable(const std::string& name);
const std::vector<TableRef>* GetTypeTables(const std::string& dataObjectName);
std::string GetTableName(const std::string& className, const std::string& parentAttr);
Fennix::Ref<TableColumnInfo> FindColumn(const std::string& path, const std::string& dataObjectName);
Fennix::Ref<TypeIdInfo> FindSaveAsText(const std::string& path, const std::string& dataObjectName);
bool IsLinkPath(const std::string& path);
bool IsRecordDependent(const std::string& table);
bool GetParentTables(const std::string& table, std::vector<std::string>& out);
void GetDataObject(Kalto::DynamicData* root, const std::string& path, const std::string& limit,
                   Fennix::Ref<Kalto::Any>& child, const Kalto::PropertyDescriptor*& property);

// Most ancestors a table may have through its parent class (a cycle in the
// mapping stops there with an error line).
inline constexpr size_t kMaxParentDepth = 64;

}  // namespace Yultd::DbHelper
