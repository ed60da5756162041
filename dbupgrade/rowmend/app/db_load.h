// The object loader: rebuilds a stored data object from the normalised
// tables that the mapping names, after prefetching every row of the object
// once per table.
//
//   std::map<std::string, Fennix::Ref<Kalto::Any>> keys{{"YULT_VM:ID", BoxInt(7)}};
//   VdbReadConnection conn(db);
//   Fennix::Ref<ReadConnection> rc(new ReadConnection(conn, keys, prop, "vm", 7, ""));
//   bool found = LoadObject(*rc, config.get());
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/kalto/types.h"
#include "dbupgrade/rowmend/app/orm.h"
#include "lib/vdb/vdb_bulk_load_rec.h"
#include "lib/vdb/vdb_connection.h"

namespace ZyvoVdb {
// A prefetched row, shared by the loader's indexes.
class VdbBulkLoadRecBufWrapper : public Fennix::ObjectImpl {
 public:
  explicit VdbBulkLoadRecBufWrapper(const VdbBulkLoadRecBuf& b) : buf(b) {}
  VdbBulkLoadRecBuf buf;
};
}  // namespace ZyvoVdb

namespace Yultd::DbUtil {

using KeyMap = std::map<std::string, Fennix::Ref<Kalto::Any>>;

class ReadConnection : public Fennix::ObjectImpl {
 public:
  ReadConnection(ZyvoVdb::VdbReadConnection& c, const KeyMap& k, const Kalto::PropertyDescriptor* p,
                 std::string objectName, int32_t id, std::string prefix)
      : connection(c), keys(k), property(p), objectName(std::move(objectName)), objectId(id),
        pathPrefix(std::move(prefix)) {}
  ZyvoVdb::VdbReadConnection& connection;
  const KeyMap& keys;
  const Kalto::PropertyDescriptor* property;
  std::string objectName;
  int32_t objectId;
  std::string pathPrefix;
};

Fennix::Ref<Kalto::Any> BoxInt(int32_t v);

}  // namespace Yultd::DbUtil

namespace Yultd::DbHelper {

using RowRef = Fennix::Ref<ZyvoVdb::VdbBulkLoadRecBufWrapper>;

struct TableRows {
  std::vector<RowRef> rows;
  std::unordered_map<std::string, std::vector<RowRef>> byKey;
  std::unordered_map<int32_t, std::vector<RowRef>> byId;
};

// Rows one table may bring for one object.
inline constexpr size_t kMaxRowsPerTable = 1'000'000;

bool LoadObject(DbUtil::ReadConnection& rc, Kalto::DynamicData* object);

class YultdDbLoad {
 public:
  explicit YultdDbLoad(DbUtil::ReadConnection& rc);
  bool LoadRoot(Kalto::DynamicData* object);

  // The steps of the load that the tests call one by one.
  bool PrefetchTables(const std::string& typeName);
  const std::vector<RowRef>* FindChildRows(const std::string& table);
  std::string FormatMoId(const Kalto::ManagedObjectType* type, int32_t id) const;
  std::unordered_map<std::string, TableRows>& GetTableRows() { return tableRows_; }

 private:
  struct LoadFrame;
  bool PrefetchTable(const TableRef& table);
  void PrefetchTextArray();
  void FetchSingleRecord(const std::string& table, RowRef& row);
  RowRef RowById(const std::string& table, int32_t id);
  std::string QualifyTypeName(const std::string& name) const;
  bool LoadProperties(Kalto::DynamicData* object, const std::string& path, const std::string& table,
                      bool insideOptional);
  bool ResolveProperty(LoadFrame& f);
  void LoadProperty(LoadFrame& f);
  bool EnterLinkedObject(LoadFrame& f);
  void FinishNestedObject(LoadFrame& f, bool childAnySet);
  bool LoadNestedObject(const std::string& path, const std::string& table, const Kalto::PropertyDescriptor* p,
                        bool insideOptional, Fennix::Ref<Kalto::Any>& out);
  bool LoadTypedRow(const RowRef& row, const Kalto::DataObjectType* type, const std::string& path,
                    const std::string& table, const Kalto::PropertyDescriptor* p, bool insideOptional,
                    Fennix::Ref<Kalto::Any>& out);
  bool InstantiateAndLoad(const Kalto::DataObjectType* type, const std::string& path, const std::string& table,
                          const Kalto::PropertyDescriptor* p, bool insideOptional, Fennix::Ref<Kalto::Any>& out);
  bool LoadObjectArray(Kalto::DynamicData* object, const std::string& path, const std::string& table,
                       const Kalto::PropertyDescriptor* p, bool insideOptional);
  bool LoadArray(Kalto::DynamicData* object, const std::string& path, const std::string& table,
                 const Kalto::PropertyDescriptor* p, int32_t arrayId, bool insideOptional);
  bool ReadArrayTable(Kalto::DynamicData* object, const Kalto::PropertyDescriptor* p, int32_t arrayId,
                      int32_t typeId, size_t statementId);
  bool LoadStringList(Kalto::DynamicData* object, const std::string& path, const std::string& column,
                      const Kalto::PropertyDescriptor* p);
  bool DeserializeArrayCLOB(Kalto::DynamicData* object, const std::string& table, const std::string& path,
                            const RowRef& row, const Kalto::PropertyDescriptor* p, int32_t typeId);
  bool DeserializeDataObjectCLOB(Kalto::DynamicData* object, const std::string& table, const std::string& path,
                                 const RowRef& row, const Kalto::PropertyDescriptor* p, int32_t typeId, int kind);
  std::string TextOf(const std::string& table, const RowRef& row, int32_t typeId, int32_t missingArrayId);

  std::unordered_map<std::string, TableRows> tableRows_;
  std::unordered_map<std::string, RowRef> currentRows_;
  std::string pathPrefix_;
  const Kalto::DataObjectType* rootType_ = nullptr;
  std::string rootTypeName_;
  std::string objectName_;
  ZyvoVdb::VdbReadConnection& connection_;
  const DbUtil::KeyMap& keys_;
  int32_t objectId_;
  bool mainPass_ = false;
  int nesting_ = 0;  // nested objects being loaded (bounded)
};

}  // namespace Yultd::DbHelper
