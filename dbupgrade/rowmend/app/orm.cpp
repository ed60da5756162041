#include "dbupgrade/rowmend/app/orm.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "lib/fennix/exception.h"
#include "lib/fennix/log.h"
#include "lib/fennix/xml.h"
#include "dbupgrade/rowmend/os_layer.h"
#include "dbupgrade/rowmend/yult_config.h"
#include "dbupgrade/rowmend/yultd_vdb.h"
#include "lib/vdb/vdb_bulk_load_rec.h"
#include "lib/vdb/vdb_connection.h"
#include "lib/vdb/vdb_table_def.h"

using Fennix::Service::LogInternal;

namespace Yultd::DbHelper {

namespace {

const Fennix::Service::Logger* Log() {
  static Fennix::Ref<Fennix::Service::Logger> lg = Fennix::Service::CreateLogger("DbHelper");
  return lg.get();
}

OrmMapping* gMapping = new OrmMapping;  // lives until the process ends
std::atomic<uint64_t> gCreation{0};
std::unordered_map<const YultdDbTableRecord*, uint64_t>& CreationOrder() {
  static auto* m = new std::unordered_map<const YultdDbTableRecord*, uint64_t>;
  return *m;
}

// --- the mapping file ---

using XNode = Fennix::Ref<Fennix::Xml::Node>;

std::string Attr(const XNode& n, const char* name, bool* present = nullptr) {
  std::string v;
  bool has = n->GetAttribute(name, &v);
  if (present) *present = has;
  return v;
}
bool Flag(const XNode& n, const char* name) { return Attr(n, name) == "1"; }

std::vector<XNode> Children(const XNode& parent, const char* name) {
  std::vector<XNode> r;
  for (XNode c = parent ? parent->GetFirstChild(name) : nullptr; c; c = c->GetNextSibling()) r.push_back(c);
  return r;
}

int32_t TypeCode(const std::string& t) {
  static const std::pair<const char*, int32_t> kCodes[] = {
      {"boolean", 1}, {"byte", 2}, {"short", 3}, {"int", 4}, {"long", 5}, {"float", 6},
      {"double", 7},  {"string", 8}, {"date", 9}, {"obj", 16}, {"moId", 18}};
  for (auto& [n, c] : kCodes)
    if (t == n) return c;
  return 0;
}

// Leading decimal value, 0 when there is none (bounded to 32 bits).
int32_t LeadingInt(const std::string& s) {
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

TableRef Register(YultdDbTableRecord* r) {
  CreationOrder()[r] = gCreation.fetch_add(1);
  return TableRef(r);
}

}  // namespace

bool ByCreation::operator()(const TableRef& a, const TableRef& b) const {
  auto& m = CreationOrder();
  return m[a.get()] < m[b.get()];
}

OrmMapping& GetOrmMapping() { return *gMapping; }
void ResetOrmMapping() {
  delete gMapping;
  gMapping = new OrmMapping;
}

ZyvoVdb::Vdb* GetVdb() {
  Fennix::Ref<YultdVdb> v = YultdVdb::GetInstance();
  return v ? v->GetVdb() : nullptr;
}

YultdDbTableRecord::YultdDbTableRecord(std::string n, std::string k, std::string pc, std::string pa, bool arr,
                                       bool lookup, bool init, bool linkable, std::vector<std::string> names)
    : name(std::move(n)), kaldlNames{std::move(k)}, parentClass(std::move(pc)), parentAttr(std::move(pa)),
      isArray(arr), isInitTable(init), isLookup(lookup), isLinkable(linkable), dataObjectNames(std::move(names)) {}

YultdDbTableRecord::YultdDbTableRecord(std::string n, std::string k, bool lookup, bool init, bool linkable,
                                       std::vector<std::string> names)
    : name(std::move(n)), kaldlNames{std::move(k)}, isInitTable(init), isLookup(lookup), isLinkable(linkable),
      dataObjectNames(std::move(names)) {}

void YultdDbTableRecord::GetColumns(int kind, std::vector<Fennix::Ref<YultdDbColumnRecord>>& out) const {
  for (const auto& c : columns) {
    bool match = kind == 4 ? c->isPrimaryKey : kind == 5 ? c->isUniqueKey : c->kind == kind;
    if (match) out.push_back(c);
  }
}

void YultdDbTableRecord::GetColumn(const std::string& n, Fennix::Ref<YultdDbColumnRecord>& out) const {
  for (const auto& c : columns)
    if (c->name == n) {
      out = c;
      return;
    }
}

bool YultdDbTableRecord::HasColumn(const std::string& n) const {
  for (const auto& c : columns)
    if (c->name == n) return true;
  return false;
}

bool ParseXmlFile(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  auto handler = Fennix::Xml::CreateXMLDocumentHandler();
  try {
    Fennix::Xml::CreateXMLParser()->ParseFile(path, handler.get());
  } catch (const Fennix::Exception&) {
    LogInternal(Log(), 3, "ParseXmlFile Failed to parse %1 mapping file", path);
    return false;
  }
  const XNode root = handler->GetDocument()->GetRootElement();
  OrmMapping& m = GetOrmMapping();
  for (const XNode& dobj : Children(root, "Dobject")) {
    std::string identifier = Attr(dobj, "identifier");
    auto prefix = [&](const std::string& v) { return identifier.empty() ? v : identifier + "." + v; };
    std::string dname = prefix(Attr(dobj, "name"));
    std::vector<std::string> names{dname};
    for (const XNode& o : Children(dobj, "OtherDobject")) names.push_back(prefix(Attr(o, "name")));
    for (const XNode& s : Children(dobj, "SaveAsText")) {
      Fennix::Ref<TypeIdInfo> info(new TypeIdInfo);
      info->dataObjectNames = names;
      info->typeId = LeadingInt(Attr(s, "type_id"));
      m.typeIdInfosByPath[prefix(Attr(s, "path"))].push_back(info);
    }
    std::vector<TableRef> tables;
    std::map<std::string, std::string> refs;
    for (const XNode& t : Children(dobj, "Table")) {
      std::string tname = Attr(t, "name"), kaldl = Attr(t, "kaldl_name"), pc = Attr(t, "parentClass"),
                  pa = Attr(t, "parentAttr");
      bool isArray = Flag(t, "isArray"), isLookup = Flag(t, "isLookup"), isLinkable = Flag(t, "isLinkable");
      bool isInit = Attr(t, "isInitTable") != "0";
      TableRef rec = pc.empty() ? Register(new YultdDbTableRecord(tname, prefix(kaldl), isLookup, isInit, isLinkable, names))
                                : Register(new YultdDbTableRecord(tname, prefix(kaldl), prefix(pc), prefix(pa), isArray,
                                                                  isLookup, isInit, isLinkable, names));
      for (const XNode& o : Children(t, "OtherKaldlName")) {
        bool present = false;
        std::string n = Attr(o, "name", &present);
        if (present) rec->kaldlNames.push_back(prefix(n));
      }
      for (const XNode& c : Children(t, "Column")) {
        bool key = Flag(c, "isKey"), ukey = Flag(c, "uKey"), parentKey = Flag(c, "isParentKey");
        std::string cpath = Attr(c, "path");
        if (!cpath.empty()) cpath = prefix(cpath);
        Fennix::Ref<YultdDbColumnRecord> col(new YultdDbColumnRecord(
            Attr(c, "name"), Attr(c, "kaldl_name"), cpath, TypeCode(Attr(c, "type")), Attr(c, "moRefType")));
        col->isLink = Flag(c, "isLink");
        col->isLookup = Flag(c, "isLookup");
        if (key) {
          col->isKey = true;
          col->kind = 1;
        }
        if (ukey) {
          col->isKey = col->isUniqueKey = true;
          col->kind = 5;
        }
        if (parentKey) {
          col->isKey = true;
          col->kind = 6;
          std::string dep = Attr(c, "dependentTable");
          if (!dep.empty()) col->dependentTable = dep;
          m.parentKeyPaths.push_back(col->path);
        }
        bool hasAlt = false;
        std::string alt = Attr(c, "altPath", &hasAlt);
        if (hasAlt) col->altPath = alt;
        std::string seq = Attr(c, "seq");
        if (!seq.empty()) {
          col->kind = 2;
          col->sequence = seq;
        }
        std::string tid = Attr(c, "type_id");
        col->typeId = tid.empty() ? -1 : LeadingInt(tid);
        rec->columns.push_back(col);
      }
      for (const XNode& l : Children(t, "Lookup")) {
        Fennix::Ref<YultdDbLookup> lk(new YultdDbLookup);
        lk->table = Attr(l, "table");
        lk->column = Attr(l, "column");
        lk->path = Attr(l, "path");
        lk->type = Attr(l, "type");
        rec->lookups.push_back(lk);
      }
      for (const XNode& f : Children(t, "ForeignKey")) {
        Fennix::Ref<YultdDbColumnRecord> col;
        rec->GetColumn(Attr(f, "key"), col);
        if (!col) {
          LogInternal(Log(), 3, "ParseXmlFile Parsing XML file %1 failed", path);
          return false;
        }
        std::string ref = Attr(f, "ref"), refVal = Attr(f, "refVal");
        if (rec->kaldlNames.front() == dname) {
          refs.emplace(ref, refVal);
          col->kind = 1;
        } else {
          col->kind = refs.count(ref) ? 1 : 3;
        }
        col->ref = ref;
        col->refVal = refVal;
      }
      for (const XNode& p : Children(t, "PrimaryKey")) {
        Fennix::Ref<YultdDbColumnRecord> col;
        rec->GetColumn(Attr(p, "key"), col);
        if (!col) {
          LogInternal(Log(), 3, "ParseXmlFile Parsing XML file %1 failed", path);
          return false;
        }
        col->isPrimaryKey = true;
      }
      tables.push_back(rec);
    }
    for (const auto& n : names) m.tablesByDataObject.emplace(n, tables);
  }
  return true;
}

// --- table set-up ---

void RegisterTableDefIds() {
  static const std::pair<const char*, int> kIds[] = {
      {"YULT_VM_CONFIG_INFO", 145}, {"YULT_VDEVICE_BACKING_REL", 147}, {"YULT_VDEVICE_FILE_BACKING", 149},
      {"YULT_VDEVICE_FILE_BACKING_X", 150}, {"YULT_VIRTUAL_DEVICE", 146}, {"YULT_VDEVICE_DEVICE_BACKING", 148},
      {"YULT_VDEVICE_PLUGIN_BACKING", 155}, {"YULT_VDEVICE_DEVICE_BACKING_X", 151},
      {"YULT_VDEVICE_REM_DEV_BACKING", 152}, {"YULT_VDEVICE_REM_DEV_BACKING_X", 153},
      {"YULT_VDEVICE_PIPE_BACKING", 154}, {"YULT_DISTR_VPORT_BACKING", 156}, {"YULT_OPAQUE_NET_BACKING", 157},
      {"YULT_VIRTUAL_DISK", 158}, {"YULT_VIRTUAL_FLASHMEMORY", 159}, {"YULT_VIRTUAL_ETHERNET_CARD", 160},
      {"YULT_VSRIOV_ETHERNET_CARD", 161}, {"YULT_VIRTUAL_SERIAL_PORT", 162}, {"YULT_VIRTUAL_USB", 163},
      {"YULT_VIRTUAL_VMCIDEVICE", 164}, {"YULT_VIRTUAL_VIDEO_CARD", 165}, {"YULT_VIRTUAL_CONTROLLER", 166},
      {"YULT_VIRTUAL_SCSICONTROLLER", 167}, {"YULT_VIRTUAL_USBCONTROLLER", 168},
      {"YULT_VIRTUAL_SATACONTROLLER", 169}, {"YULT_HOST_CONFIG_INFO", 176}, {"YULT_FILE_SYSTEM_MOUNT_INFO", 177},
      {"YULT_ZOLT_VOLUME", 183}, {"YULT_SCSI_DISK_PARTITION", 184}, {"YULT_HOST_BUS_ADAPTER", 185},
      {"YULT_SCSI_LUN", 190}, {"YULT_SCSILUN_DESCRIPTOR", 191}, {"YULT_PSA_ADAPTER", 200}, {"YULT_PSA_DEVICE", 202},
      {"YULT_PSA_TARGET", 204}, {"YULT_PSA_TARGET_TRANSPORT", 205}, {"YULT_PSA_PATH", 206},
      {"YULT_DATASTORE_INFO", 210}, {"YULT_ZOLT_EXTENT", 211}, {"YULT_VM_FILE_LAYOUT_EX", 212},
      {"YULT_VM_FLE_DISK_LAYOUT", 213}, {"YULT_VM_FLE_DISK_UNIT", 214}, {"YULT_VM_FLE_FILE_INFO", 215},
      {"YULT_VM_FLE_SNAPSHOT_LAYOUT", 216}, {"YULT_VM_FLE_SNAPSHOT_DISK", 217}, {"YULT_VM_FLE_SNAP_DISK_UNIT", 218},
      {"YULT_SN_CONFIG_INFO", 219}, {"YULT_SN_VDEVICE_BACKING_REL", 222}, {"YULT_SN_VDEVICE_FILE_BACKING", 224},
      {"YULT_SN_VDEVICE_FILE_BACKING_X", 225}, {"YULT_SN_VIRTUAL_DEVICE", 220},
      {"YULT_SN_VDEVICE_DEVICE_BACKING", 221}, {"YULT_SN_VDEVICE_PLUGIN_BACKING", 230},
      {"YULT_SN_VD_DEVICE_BACKING_X", 226}, {"YULT_SN_VDEVICE_REM_DEV_BACKING", 227},
      {"YULT_SN_VD_REM_DEV_BACKING_X", 228}, {"YULT_SN_VDEVICE_PIPE_BACKING", 229},
      {"YULT_SN_DISTR_VPORT_BACKING", 231}, {"YULT_SN_OPAQUE_NET_BACKING", 232}, {"YULT_SN_VIRTUAL_DISK", 233},
      {"YULT_SN_VIRTUAL_ETHERNET_CARD", 234}, {"YULT_SN_VSRIOV_ETHERNET_CARD", 235},
      {"YULT_SN_VIRTUAL_SERIAL_PORT", 236}, {"YULT_SN_VIRTUAL_USB", 237}, {"YULT_SN_VIRTUAL_VMCIDEVICE", 238},
      {"YULT_SN_VIRTUAL_VIDEO_CARD", 239}, {"YULT_SN_VIRTUAL_CONTROLLER", 240},
      {"YULT_SN_VIRTUAL_SCSICONTROLLER", 241}, {"YULT_SN_VIRTUAL_USBCONTROLLER", 242},
      {"YULT_SN_VIRTUAL_SATACONTROLLER", 243},
  };
  for (auto& [name, id] : kIds) GetOrmMapping().tableDefIds.emplace(name, id);
}

namespace {

const char* const kArrayTables[] = {"YULT_BOOL_ARRAY",   "YULT_BYTE_ARRAY",  "YULT_SHORT_ARRAY",
                                    "YULT_INT_ARRAY",    "YULT_LONG_ARRAY",  "YULT_FLOAT_ARRAY",
                                    "YULT_DOUBLE_ARRAY", "YULT_STRING_ARRAY", "YULT_ENUM_ARRAY",
                                    "YULT_TEXT_ARRAY"};

void FillArraySql(ZyvoVdb::SQLList& l) {
  auto both = [&](size_t id, const std::string& table, const std::string& before, const std::string& after) {
    l.SetDefaultSql(id, before + table + after);
    l.SetSql(id, before + table + " WITH (ROWLOCK)" + after, ZyvoVdb::SqlServer);
  };
  for (size_t k = 0; k < 9; ++k)
    both(k, kArrayTables[k], "insert into ",
         " (ARRAY_ID, TYPE_ID, VALUE, ARRAY_INDEX, MO_TYPE, MO_ID) values (?, ?, ?, ?, ?, ?)");
  both(9, "YULT_TEXT_ARRAY", "insert into ", " (ARRAY_ID, TYPE_ID, VALUE, MO_TYPE, MO_ID) values (?, ?, ?, ?, ?)");
  for (size_t k = 0; k < 9; ++k)
    l.SetDefaultSql(10 + k, std::string("select VALUE from ") + kArrayTables[k] +
                                " where ARRAY_ID = (?) and TYPE_ID = (?) order by ARRAY_INDEX");
  l.SetDefaultSql(19, "select VALUE from YULT_TEXT_ARRAY where ARRAY_ID = (?) and TYPE_ID = (?)");
  for (size_t k = 0; k < 10; ++k) both(20 + k, kArrayTables[k], "delete from ", " where MO_TYPE = ? and MO_ID = ?");
  both(30, "YULT_INT_ARRAY", "delete from ", " where MO_TYPE = ? and MO_ID = ? and TYPE_ID = ? and ARRAY_ID = ?");
  both(31, "YULT_STRING_ARRAY", "delete from ", " where MO_TYPE = ? and MO_ID = ? and TYPE_ID = ? and ARRAY_ID = ?");
  l.SetDefaultSql(32, "select ARRAY_ID from YULT_VM_FLE_DISK_UNIT where VM_ID = ?");
  l.SetDefaultSql(33, "select ARRAY_ID from YULT_VM_FLE_SNAP_DISK_UNIT where VM_ID = ?");
  both(34, "YULT_INT_ARRAY", "delete from ", " where ARRAY_ID = ?");
}

}  // namespace

bool InitializeTables(int version) {
  ZyvoVdb::Vdb* db = GetVdb();
  OrmMapping& m = GetOrmMapping();
  for (auto [id, name] : {std::pair{170, "YULT_TEXT_ARRAY"}, std::pair{171, "YULT_INT_ARRAY"},
                          std::pair{172, "YULT_STRING_ARRAY"}}) {
    auto* t = db->CreateTableDef(id, name);
    t->AddKeyColumn("ARRAY_ID");
    for (const char* c : {"TYPE_ID", "VALUE", "MO_TYPE", "MO_ID"}) t->AddColumn(c);
  }
  auto* typeMap = db->CreateTableDef(174, "YULT_TYPE_MAP");
  typeMap->AddKeyColumn("ARRAY_NUM");
  typeMap->AddKeyColumn("TYPE_NAME");
  typeMap->AddColumn("MO_REF");
  FillArraySql(m.arraySqlList);
  std::set<std::string> handled;
  for (const auto& [dobj, tables] : m.tablesByDataObject) {
    for (const auto& t : tables) {
      if (!t->isInitTable || handled.count(t->name)) continue;
      auto it = m.tableDefIds.find(t->name);
      if (it == m.tableDefIds.end()) {
        // Without an id there is no definition: the loader would have no
        // way to read the table, so the set-up fails here.
        LogInternal(Log(), 3, "Failed to find table %1", t->name);
        throw ZyvoVdb::VdbError(ZyvoVdb::kFormat, -8, -1);
      }
      try {
        auto* def = db->CreateTableDef(it->second, t->name);
        std::set<std::string> added;
        for (const auto& c : t->columns) {
          if (c->type == 16 || !added.insert(c->name).second) continue;
          if (c->isKey && c->kind != 6) def->AddKeyColumn(c->name);
          else def->AddColumn(c->name);
        }
      } catch (const ZyvoVdb::VdbError& e) {
        LogInternal(Log(), 3, "InitializeTable error: %1\nTable %2 creation failed.\nSchema and XML mapping files are out-of-sync",
                    e.GetMessage(), t->name);
        throw;
      }
      handled.insert(t->name);
    }
  }
  struct Seq {
    int id;
    const char* name;
    int upTo;
  } seqs[] = {{22, "YULT_VIRTUAL_DEVICE_SEQ", 649},         {41, "YULT_SN_VIRTUAL_DEVICE_SEQ", 649},
              {31, "YULT_VM_FLE_DISK_LAYOUT_SEQ", 662},     {32, "YULT_VM_FLE_SNAPSHOT_LAYOUT_SEQ", 662},
              {33, "YULT_VM_FLE_SNAPSHOT_DISK_SEQ", 662},   {27, "YULT_SCSI_LUN_SEQ", 662},
              {28, "YULT_HOST_BUS_ADAPTER_SEQ", 662},       {29, "YULT_FILE_SYSTEM_MOUNT_INFO_SEQ", 662},
              {35, "YULT_PSA_TARGET_SEQ", 662},             {36, "YULT_PSA_PATH_SEQ", 662},
              {39, "YULT_PSA_ADAPTER_SEQ", 662},            {38, "YULT_PSA_DEVICE_SEQ", 662},
              {40, "YULT_SCSILUN_DESCRIPTOR_SEQ", 662},     {45, "YULT_ARRAY_SEQ", INT32_MAX}};
  for (auto& s : seqs)
    if (version <= s.upTo) db->AddSequence(s.id, std::string("kr"), s.name, 0, 0);
  return true;
}

namespace {

void LoadTypeMap() {
  ZyvoVdb::Vdb* db = GetVdb();
  try {
    ZyvoVdb::VdbReadConnection r(db);
    ZyvoVdb::VdbTableDef* def = db->GetTableDef(174);
    ZyvoVdb::VdbBulkLoadRecBuf buf(def);
    ZyvoVdb::VdbBulkLoadRec rec(def);
    rec.Query(r);
    rec.BindCols(buf);
    while (rec.Fetch())
      GetOrmMapping().typeIdsByTypeName[buf.GetColumn("TYPE_NAME").GetString()] = buf.GetColumn("ARRAY_NUM").GetInt();
  } catch (const ZyvoVdb::VdbError& e) {
    LogInternal(Log(), 3, "GetTypeId got database error: %1", e.GetMessage());
    throw;
  }
}

// Outermost dependent tables of one data object.
void DependentRoots(const std::string& dobj, const std::vector<TableRef>& tables) {
  std::map<std::string, TableRef> m1, m2;
  for (const auto& t : tables)
    if (t->isLookup || !t->lookups.empty()) m1.emplace(t->name, t);
  while (!m1.empty()) {
    auto e = m1.begin();
    const std::string& p = e->second->parentAttr;
    bool drop = false;
    for (auto it = std::next(m1.begin()); it != m1.end() && !drop; ++it)
      drop = p.find(it->second->parentAttr) != std::string::npos;
    for (auto it = m2.begin(); it != m2.end() && !drop; ++it) drop = p.find(it->second->parentAttr) != std::string::npos;
    if (!drop) m2.insert(*e);
    m1.erase(e);
  }
  std::vector<std::string> names;
  for (auto& [n, _] : m2) names.push_back(n);
  GetOrmMapping().dependentRootTablesByDataObject.emplace(dobj, names);
}

}  // namespace

bool LoadOrmMapping(int version) { return LoadOrmMapping(version, YultdOsLayer::GetExecPath()); }

bool LoadOrmMapping(int version, const std::string& directory) {
  OrmMapping& m = GetOrmMapping();
  if (!ParseXmlFile(directory + m.mappingFileName)) {
    LogInternal(Log(), 3, "No %1 mapping file found in %2 directory", m.mappingFileName, directory);
    return false;
  }
  RegisterTableDefIds();
  for (const auto& [dobj, tables] : m.tablesByDataObject) {
    for (const auto& t : tables) {
      if (!t->isInitTable) continue;
      for (const auto& c : t->columns) {
        if (c->path.empty() || c->isLookup) continue;
        Fennix::Ref<TableColumnInfo> info(new TableColumnInfo);
        info->tableName = t->name;
        info->columnName = c->name;
        info->isLink = c->isLink;
        info->isLookup = c->isLookup;
        info->moRefType = c->moRefType.empty() ? nullptr : Kalto::TypeMap::GetTypeNoLock(c->moRefType);
        info->type = c->type;
        info->typeId = c->typeId;
        info->table = t;
        m.columnInfosByPath[c->path].push_back(info);
      }
      m.tablesByName.emplace(t->name, t);
      for (const auto& k : t->kaldlNames) m.tablesByKaldlName[k].insert(t);
    }
  }
  for (const auto& [name, id] : m.tableDefIds) {
    std::vector<std::string> parents;
    GetParentTables(name, parents);
    if (!parents.empty()) m.parentTablesByTable[name] = parents;
  }
  for (const auto& [dobj, tables] : m.tablesByDataObject) DependentRoots(dobj, tables);
  m.turnOffCLOBNormalization = YultConfig::GetBoolProperty(false, "yultd.orm.turnOffCLOBNormalization");
  m.useBatchInsertion = YultConfig::GetBoolProperty(true, "yultd.orm.useBatchInsertion");
  m.maxStringSizeForBatch = static_cast<int32_t>(YultConfig::GetLongProperty(20480, "yultd.orm.maxStringSizeForBatch"));
  bool ok = InitializeTables(version);
  if (ok) LoadTypeMap();
  return ok;
}

int32_t GetTypeId(const std::string& typeName) {
  auto& m = GetOrmMapping().typeIdsByTypeName;
  auto it = m.find(typeName);
  return it == m.end() ? -1 : it->second;
}

// --- lookups ---

TableRef GetTable(const std::string& name) {
  auto& m = GetOrmMapping().tablesByName;
  auto it = m.find(name);
  return it == m.end() ? TableRef() : it->second;
}

const std::vector<TableRef>* GetTypeTables(const std::string& dobj) {
  auto& m = GetOrmMapping().tablesByDataObject;
  auto it = m.find(dobj);
  return it == m.end() ? nullptr : &it->second;
}

std::string GetTableName(const std::string& className, const std::string& parentAttr) {
  auto& m = GetOrmMapping().tablesByKaldlName;
  auto it = m.find(className);
  if (it == m.end() || it->second.empty()) return {};
  if (parentAttr.empty()) return (*it->second.begin())->name;
  for (const auto& t : it->second)
    if (t->parentAttr == parentAttr) return t->name;
  return {};
}

namespace {
bool Lists(const std::vector<std::string>& names, const std::string& n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}
}  // namespace

Fennix::Ref<TableColumnInfo> FindColumn(const std::string& path, const std::string& dobj) {
  auto& m = GetOrmMapping().columnInfosByPath;
  auto it = m.find(path);
  if (it == m.end()) return nullptr;
  for (const auto& c : it->second)
    if (Lists(c->table->dataObjectNames, dobj)) return c;
  return nullptr;
}

Fennix::Ref<TypeIdInfo> FindSaveAsText(const std::string& path, const std::string& dobj) {
  auto& m = GetOrmMapping().typeIdInfosByPath;
  auto it = m.find(path);
  if (it == m.end()) return nullptr;
  for (const auto& i : it->second)
    if (Lists(i->dataObjectNames, dobj)) return i;
  return nullptr;
}

bool IsLinkPath(const std::string& path) { return Lists(GetOrmMapping().parentKeyPaths, path); }

bool IsRecordDependent(const std::string& table) {
  TableRef t = GetTable(table);
  if (!t) {
    LogInternal(Log(), 3, "IsRecordDependent Failed to find table %1", table);
    return false;
  }
  return t->isLookup || !t->lookups.empty();
}

namespace {
bool ParentTables(const std::string& table, std::vector<std::string>& out, size_t depth) {
  if (depth > kMaxParentDepth) {
    LogInternal(Log(), 3, "GetParentTables: more than %1 parent tables above %2; the mapping has a parentClass cycle",
                kMaxParentDepth, table);
    return false;
  }
  TableRef t = GetTable(table);
  if (!t) return false;
  if (t->parentClass.empty()) return true;
  auto& byKaldl = GetOrmMapping().tablesByKaldlName;
  auto it = byKaldl.find(t->parentClass);
  if (it == byKaldl.end() || it->second.empty()) return false;
  for (const auto& cand : it->second) {
    TableRef r = GetTable(cand->name);
    if (!r) return false;
    if (r->parentAttr == t->parentAttr) {
      out.push_back(cand->name);
      if (!ParentTables(cand->name, out, depth + 1)) return false;
    }
  }
  return true;
}
}  // namespace

bool GetParentTables(const std::string& table, std::vector<std::string>& out) { return ParentTables(table, out, 0); }

void GetDataObject(Kalto::DynamicData* root, const std::string& path, const std::string& limit,
                   Fennix::Ref<Kalto::Any>& child, const Kalto::PropertyDescriptor*& property) {
  // With a prefix, the part of the path below the root is walked (the root's
  // property names carry no prefix).
  std::string work = path;
  if (!limit.empty() && work.compare(0, limit.size() + 1, limit + ".") == 0) work = work.substr(limit.size() + 1);
  Kalto::Any* current = root;
  const Kalto::DataObjectType* type = root->GetDataType();
  size_t pos = 0;
  for (int depth = 0; depth < Kalto::kMaxDepth; ++depth) {
    size_t dot = work.find('.', pos);
    std::string seg = work.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    if (dot == std::string::npos) {
      if (auto* p = type->GetProperty(seg)) {
        Kalto::Kind k = p->GetType()->GetKind();
        if (k == Kalto::kDataObject || k == Kalto::kArray) {
          child = Fennix::Ref<Kalto::Any>(current);
          property = p;
        }
      }
      return;
    }
    const Kalto::PropertyDescriptor* p = type->GetProperty(seg);
    if (!p) return;
    property = p;
    Kalto::Kind k = p->GetType()->GetKind();
    if (k != Kalto::kDataObject && k != Kalto::kArray) {
      LogInternal(Log(), 3, "GetDataObject: Can not process any other type then data object type %1",
                  static_cast<int>(k));
      return;
    }
    auto* obj = dynamic_cast<Kalto::DynamicData*>(current);
    if (!obj) return;  // an array on the way: its elements are not walked
    child = p->Get(*obj);
    if (!child) {
      auto* dt = dynamic_cast<const Kalto::DataObjectType*>(p->GetType());
      if (!dt) return;
      child = dt->CreateInstance();
      p->Set(*obj, child);
    }
    current = child.get();
    if (k == Kalto::kDataObject) type = static_cast<Kalto::DynamicData*>(current)->GetDataType();
    pos = dot + 1;
  }
}

}  // namespace Yultd::DbHelper
