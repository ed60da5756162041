/*
 * Loads one data object from the database by prefetching its tables into memory and then walking
 * its property tree over those rows. LoadObject builds a loader and calls LoadRoot, which runs
 * PrefetchTables and PrefetchTextArray before any property is read. The walk in LoadProperties
 * takes values from currentRows_, the row now selected in a given table, and FindChildRows joins
 * child rows to those selections through string keys. Code that selects a row must therefore do so
 * before descending, and undo it afterwards. Tables that IsRecordDependent reports are passed over
 * in the main pass and loaded in a second one.
 */
#include "dbupgrade/rowmend/app/db_load.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "lib/fennix/exception.h"
#include "lib/fennix/log.h"
#include "lib/fennix/strutil.h"
#include "dbupgrade/rowmend/app/object_text.h"
#include "lib/vdb/vdb_statement.h"
#include "lib/vdb/vdb_table_def.h"

using Fennix::Service::LogInternal;
using namespace Kalto;
using ZyvoVdb::VdbBulkLoadRecBuf;

namespace Yultd::DbUtil {
// The value is widened to int64_t because Primitive is given integers in that width whatever the
// kind; the kInt type still marks it as a 32-bit property value.
Fennix::Ref<Kalto::Any> BoxInt(int32_t v) { return Fennix::Ref<Kalto::Any>(new Primitive(GetNoType(kInt), int64_t{v})); }
}  // namespace Yultd::DbUtil

namespace Yultd::DbHelper {

namespace {

const Fennix::Service::Logger* Log() {
  static Fennix::Ref<Fennix::Service::Logger> lg = Fennix::Service::CreateLogger("DbLoad");
  return lg.get();
}

// Names are upper-cased before the lookup, so mapping names may be in mixed case. The row is
// dereferenced without a check, so callers test it for null first.
VdbBulkLoadRecBuf::Column& Col(const RowRef& row, const std::string& name) {
  return row->buf.GetColumn(Fennix::StringUtil::ToUpper(name));
}

// "^" and the column's value: its 32-bit value for int columns, else text.
std::string KeyPart(const RowRef& row, const std::string& column, int32_t type) {
  auto& c = Col(row, column);
  if (type == 4) return "^" + std::to_string(c.GetInt());
  return "^" + c.GetString();
}

// Ends the process through Panic, for kinds the loader has no branch for. Callers pass a literal
// number, which tells the call sites apart and does not move when the file is edited.
[[noreturn]] void NotImplemented(int line) { Fennix::Panic("NOT_IMPLEMENTED %s:%d \n", "dbupgrade/rowmend/dbLoad", line); }

// Turns a wrong kind of type into a type mismatch error at the point of use. A null type also
// fails the cast and is reported as "(none)", so the result is never null.
const DataObjectType* AsDataType(const Type* t) {
  auto* d = dynamic_cast<const DataObjectType*>(t);
  if (!d) Kalto::ThrowTypeMismatch("not a data object type: " + (t ? t->GetName() : std::string("(none)")));
  return d;
}

const ArrayType* AsArrayType(const Type* t) {
  auto* a = dynamic_cast<const ArrayType*>(t);
  if (!a) Kalto::ThrowTypeMismatch("not an array type: " + (t ? t->GetName() : std::string("(none)")));
  return a;
}

}  // namespace

// State of one object in the walk of LoadProperties. Linked objects get a frame of their own on an
// explicit stack, while objects and arrays nested by value recurse through LoadProperty and start
// a new stack.
struct YultdDbLoad::LoadFrame {
  Fennix::Ref<DynamicData> object;
  std::string path;
  std::string table;
  // Points into the property list of the object's type and owns nothing. It is the list that index
  // runs over.
  const std::vector<std::unique_ptr<PropertyDescriptor>>* properties = nullptr;
  // Stays on the link property while the linked object is being loaded, because FinishNestedObject
  // uses it to find the property to set.
  size_t index = 0;
  RowRef row;
  std::string propertyPath;
  Fennix::Ref<DynamicData> nestedObject;
  std::string nestedPath, nestedTable;
  std::string propertyTable;
  // Copy of currentRows_ from before a link was entered. It is put back when the linked object is
  // finished.
  std::unordered_map<std::string, RowRef> savedRows;
  bool insideOptional = false;
  // Becomes true once a property got a value from the database. Defaults for required strings and
  // enums do not count, so an object with nothing but defaults can still be treated as absent.
  bool anySet = false;
  bool root = false;
};

// Uses a fresh loader for every call, so prefetched rows and row selections are not carried from
// one object to the next. False means that the root table gave no usable row or the type has no
// tables.
bool LoadObject(DbUtil::ReadConnection& rc, DynamicData* object) {
  YultdDbLoad loader(rc);
  return loader.LoadRoot(object);
}

YultdDbLoad::YultdDbLoad(DbUtil::ReadConnection& rc)
    : pathPrefix_(rc.pathPrefix), objectName_(rc.objectName), connection_(rc.connection), keys_(rc.keys),
      objectId_(rc.objectId) {}

std::string YultdDbLoad::QualifyTypeName(const std::string& name) const {
  return pathPrefix_.empty() ? name : pathPrefix_ + "." + name;
}

// Builds the textual id from a fixed prefix and the number: 42 becomes "vm-42" for a virtual
// machine, and 7 becomes "network-o7" for an opaque network. The type must be exactly one of those
// listed; another type gives an empty string.
std::string YultdDbLoad::FormatMoId(const ManagedObjectType* type, int32_t id) const {
  static const std::pair<const char*, const char*> kPrefixes[] = {
      {"Zyvo::HostSystem", "host-"}, {"Zyvo::Datastore", "datastore-"}, {"Zyvo::VirtualMachine", "vm-"},
      {"Zyvo::Network", "network-"}, {"Zyvo::OpaqueNetwork", "network-o"}, {"Zyvo::Vm::Snapshot", "snapshot-"}};
  for (auto& [name, prefix] : kPrefixes)
    if (type == GetMoType(name)) return prefix + std::to_string(id);
  return {};
}

// --- prefetch -------------------------------------------------------------------

bool YultdDbLoad::PrefetchTables(const std::string& typeName) {
  const std::vector<TableRef>* tables = GetTypeTables(typeName);
  if (!tables) return false;
  std::string rootTable = GetTableName(typeName, "");
  for (const auto& t : *tables) {
    if (t->name != rootTable) continue;
    if (!PrefetchTable(t)) return false;
    break;
  }
  for (const auto& t : *tables)
    if (t->name != rootTable) PrefetchTable(t);
  return true;
}

// Selects the rows of one table that belong to this object and indexes them twice: by parent key
// for FindChildRows and, given a single primary column, by id for RowById. Returns true if at
// least one row was fetched.
bool YultdDbLoad::PrefetchTable(const TableRef& table) {
  auto& ids = GetOrmMapping().tableDefIds;
  auto id = ids.find(table->name);
  ZyvoVdb::VdbTableDef* def = id == ids.end() ? nullptr : GetVdb()->GetTableDef(id->second);
  if (!def) {
    LogInternal(Log(), 3, "[ORM] Load: no table definition for %1", table->name);
    return false;
  }
  ZyvoVdb::VdbBulkLoadRec rec(def);
  std::vector<Fennix::Ref<YultdDbColumnRecord>> keys, parents, primary;
  table->GetColumns(1, keys);
  for (const auto& k : keys) {
    // Key values are looked up as "ref:refVal", the form in which keys_ holds them. A value that
    // is present but not a Primitive is treated like a missing one.
    auto v = keys_.find(k->ref + ":" + k->refVal);
    auto* p = v == keys_.end() ? nullptr : dynamic_cast<Primitive*>(v->second.get());
    if (!p) {
      // Without the value the select would read other objects' rows.
      LogInternal(Log(), 3, "[ORM] Load: no key value %1:%2 for table %3", k->ref, k->refVal, table->name);
      return false;
    }
    auto& f = rec.GetField(k->name);
    if (k->type == 8) f.SetString(p->GetText());
    else f.SetInt(static_cast<int32_t>(p->GetInt()));
  }
  table->GetColumns(3, parents);
  table->GetColumns(4, primary);
  // A composite primary key leaves pk empty. The byId index is then not filled, and RowById finds
  // nothing in this table.
  std::string pk = primary.size() == 1 ? Fennix::StringUtil::ToUpper(primary[0]->name) : "";
  TableRows& rows = tableRows_[table->name];
  VdbBulkLoadRecBuf buf(def);
  rec.Query(connection_);
  rec.BindCols(buf);
  size_t n = 0;
  while (rec.Fetch()) {
    // The limit applies to stored rows: the fetch that exceeds it is counted but not kept. The
    // table still counts as loaded, with the rows read so far.
    if (++n > kMaxRowsPerTable) {
      LogInternal(Log(), 3, "[ORM] Load: more than %1 rows in %2 for one object; the rest is not read", kMaxRowsPerTable,
                  table->name);
      break;
    }
    RowRef row(new ZyvoVdb::VdbBulkLoadRecBufWrapper(buf));
    rows.rows.push_back(row);
    // Parent values are joined in column order, so integer parents 12 and 3 give "^12^3". Link and
    // lookup columns are left out. A table without parent columns puts its rows under the empty
    // key.
    std::string key;
    for (const auto& c : parents)
      if (!c->isLink && !c->isLookup) key += KeyPart(row, c->name, c->type);
    rows.byKey[key].push_back(row);
    if (!pk.empty()) rows.byId[Col(row, pk).GetInt()].push_back(row);
  }
  return n > 0;
}

// Rebuilds the key that PrefetchTable stored, but takes the values from the parents' current rows.
// Column order and KeyPart format must stay the same in both places or no child is found. A parent
// without a current row adds nothing to the key. Null means no match; a returned list has at least
// one row.
const std::vector<RowRef>* YultdDbLoad::FindChildRows(const std::string& table) {
  TableRef t = GetTable(table);
  auto rows = tableRows_.find(table);
  if (!t || rows == tableRows_.end()) return nullptr;
  std::vector<Fennix::Ref<YultdDbColumnRecord>> parents;
  t->GetColumns(3, parents);
  std::string key;
  for (const auto& c : parents) {
    auto cur = currentRows_.find(c->ref);
    if (cur == currentRows_.end() || !cur->second) continue;
    key += KeyPart(cur->second, c->refVal, c->type);
  }
  auto it = rows->second.byKey.find(key);
  return it == rows->second.byKey.end() ? nullptr : &it->second;
}

// Picks one child row for the current parents and leaves row untouched when there is none, so
// callers pass in an empty reference and test it. With several matches the first one fetched is
// used, except in the two backing tables.
void YultdDbLoad::FetchSingleRecord(const std::string& table, RowRef& row) {
  const std::vector<RowRef>* rows = FindChildRows(table);
  if (!rows || rows->empty()) return;
  if (rows->size() > 1) {
    LogInternal(Log(), 6, "[ORM] Load: Multiple records read from %1 in FetchSingleRecord.", table);
    if (Fennix::StringUtil::CompareIgnoringCase(table, "YULT_SN_VDEVICE_BACKING_REL") == 0 ||
        Fennix::StringUtil::CompareIgnoringCase(table, "YULT_VDEVICE_BACKING_REL") == 0) {
      // For the backing tables the row with the lowest BACKING_ID wins, whatever order the
      // database returned: ids 9, 4 and 6 give the row with 4. The strict comparison keeps the
      // earlier row on a tie.
      RowRef best = (*rows)[0];
      for (const auto& r : *rows)
        if (Col(r, "BACKING_ID").GetInt() < Col(best, "BACKING_ID").GetInt()) best = r;
      row = best;
      return;
    }
  }
  row = (*rows)[0];
}

RowRef YultdDbLoad::RowById(const std::string& table, int32_t id) {
  auto t = tableRows_.find(table);
  if (t == tableRows_.end()) return nullptr;
  auto it = t->second.byId.find(id);
  return it == t->second.byId.end() || it->second.empty() ? nullptr : it->second.front();
}

// Reads the object's stored texts once, so that TextOf can answer from memory. The key is array id
// then type id, so ARRAY_ID 7 with TYPE_ID 12 is filed under "^7^12"; TextOf must build the same
// form.
void YultdDbLoad::PrefetchTextArray() {
  TableRows& rows = tableRows_["YULT_TEXT_ARRAY"];
  ZyvoVdb::VdbTableDef* def = GetVdb()->GetTableDef(170);
  if (!def) return;
  ZyvoVdb::VdbBulkLoadRec rec(def);
  rec.GetField("MO_ID").SetInt(objectId_);
  rec.GetField("MO_TYPE").SetString(objectName_);
  VdbBulkLoadRecBuf buf(def);
  rec.Query(connection_);
  rec.BindCols(buf);
  size_t n = 0;
  while (rec.Fetch() && ++n <= kMaxRowsPerTable) {
    RowRef row(new ZyvoVdb::VdbBulkLoadRecBufWrapper(buf));
    rows.rows.push_back(row);
    rows.byKey["^" + std::to_string(Col(row, "ARRAY_ID").GetInt()) + "^" + std::to_string(Col(row, "TYPE_ID").GetInt())]
        .push_back(row);
  }
}

// --- the walk ---------------------------------------------------------------------

bool YultdDbLoad::LoadRoot(DynamicData* object) {
  rootType_ = object->GetDataType();
  rootTypeName_ = QualifyTypeName(rootType_->GetName());
  if (!PrefetchTables(rootTypeName_)) return false;
  PrefetchTextArray();
  std::string rootTable = GetTableName(rootTypeName_, "");
  TableRows& rows = tableRows_[rootTable];
  if (rows.rows.empty()) return false;
  // If the root table returned several rows, the last one fetched is used. This selection is the
  // starting point from which FindChildRows derives the keys of child tables.
  currentRows_[rootTable] = rows.rows.back();
  // While this is set, properties in record-dependent tables are skipped. They are filled by the
  // loop below, which needs the objects built in this pass to attach its values to.
  mainPass_ = true;
  LoadProperties(object, pathPrefix_, rootTable, false);
  mainPass_ = false;
  auto& deps = GetOrmMapping().dependentRootTablesByDataObject;
  if (auto it = deps.find(rootTypeName_); it != deps.end()) {
    for (const auto& name : it->second) {
      TableRef t = GetTable(name);
      if (!t) continue;
      Fennix::Ref<Any> target;
      const PropertyDescriptor* property = nullptr;
      // Finds the object already loaded at the table's parent path. If the main pass left it
      // unset, there is nothing to fill and the table is skipped.
      GetDataObject(object, t->parentAttr, pathPrefix_, target, property);
      auto* obj = dynamic_cast<DynamicData*>(target.get());
      if (!obj) continue;
      if (t->isArray) {
        if (property) LoadObjectArray(obj, t->parentAttr, name, property, false);
      } else {
        LoadProperties(obj, t->parentAttr, name, false);
      }
    }
  }
  return true;
}

// Fills the object's properties and returns whether one of them was set from the database. Two
// depth limits apply: by-value nesting beyond kMaxDepth is logged and not loaded, while a chain of
// links that long, which a cycle would produce, throws.
bool YultdDbLoad::LoadProperties(DynamicData* object, const std::string& path, const std::string& table,
                                 bool insideOptional) {
  if (++nesting_ > kMaxDepth) {
    // Leave does not exist yet at this point, so the early return has to undo the count itself.
    // Later exits, including exceptions, are covered by its destructor.
    --nesting_;
    LogInternal(Log(), 3, "[ORM] Load: objects nested deeper than %1 at %2; not loaded", kMaxDepth, path);
    return false;
  }
  struct Leave {
    int& n;
    ~Leave() { --n; }
  } leave{nesting_};
  std::vector<std::unique_ptr<LoadFrame>> stack;
  auto push = [&](Fennix::Ref<DynamicData> obj, const std::string& p, const std::string& t, bool opt, bool root) {
    if (stack.size() >= static_cast<size_t>(kMaxDepth))
      throw Fennix::Exception("linked objects nested deeper than " + std::to_string(kMaxDepth) + " at " + p);
    auto f = std::make_unique<LoadFrame>();
    f->properties = &obj->GetDataType()->GetProperties();
    f->object = std::move(obj);
    f->path = p;
    f->table = t;
    f->insideOptional = opt;
    f->root = root;
    stack.push_back(std::move(f));
  };
  push(Fennix::Ref<DynamicData>(object), path, table, insideOptional, true);
  while (!stack.empty()) {
    // Frames are held by unique_ptr, so this reference stays valid when push makes the vector
    // grow. It is dead after pop_back, which is why anySet and root are copied first.
    LoadFrame& f = *stack.back();
    if (f.index >= f.properties->size()) {
      bool anySet = f.anySet;
      bool root = f.root;
      stack.pop_back();
      if (root) return anySet;
      FinishNestedObject(*stack.back(), anySet);
      stack.back()->index++;
      continue;
    }
    // Must run before the link test, because it sets propertyPath and the row that IsLinkPath and
    // EnterLinkedObject depend on. True means the property is finished or to be skipped.
    if (ResolveProperty(f)) {
      f.index++;
    } else if (IsLinkPath(f.propertyPath)) {
      if (EnterLinkedObject(f)) {
        push(f.nestedObject, f.nestedPath, f.nestedTable, f.insideOptional, false);
      } else {
        f.index++;
      }
    } else {
      LoadProperty(f);
      f.index++;
    }
  }
  return false;
}

// Works out where a property is stored. A mapped column selects that table's current row; a
// save-as-text mapping is loaded here at once; an unmapped scalar is logged and skipped. An
// unmapped object or array goes on with the owner's row, since its members may be mapped
// themselves.
bool YultdDbLoad::ResolveProperty(LoadFrame& f) {
  const PropertyDescriptor* p = (*f.properties)[f.index].get();
  if (p->IsOptional() && (p->GetName() == "dynamicProperty" || p->GetName() == "dynamicType")) return true;
  f.propertyPath = f.path.empty() ? p->GetName() : f.path + "." + p->GetName();
  f.propertyTable.clear();
  Kind kind = p->GetType()->GetKind();
  if (auto c = FindColumn(f.propertyPath, rootTypeName_)) {
    if (auto cur = currentRows_.find(c->tableName); cur != currentRows_.end() && cur->second) f.row = cur->second;
    f.propertyTable = c->tableName;
  } else if (auto text = FindSaveAsText(f.propertyPath, rootTypeName_)) {
    f.row = currentRows_[f.table];
    if (kind == kArray) f.anySet = DeserializeArrayCLOB(f.object.get(), f.table, f.propertyPath, f.row, p, text->typeId);
    else if (kind == kDataObject || kind == kMoRef)
      f.anySet = DeserializeDataObjectCLOB(f.object.get(), f.table, f.propertyPath, f.row, p, text->typeId, kind);
    return true;
  } else {
    if (kind != kDataObject && kind != kArray) {
      LogInternal(Log(), 6, "[ORM] Load: Missing mapping for property %1", f.propertyPath);
      return true;
    }
    f.row = currentRows_[f.table];
  }
  if (mainPass_ && !f.propertyTable.empty() && IsRecordDependent(f.propertyTable)) return true;
  return false;
}

// Loads one property that is not a link. Objects and arrays come from nested tables, a link column
// or stored text; scalars come from a column of f.row. A missing value leaves the property alone,
// except that required strings and URIs become empty and a required enum gets its first tag.
void YultdDbLoad::LoadProperty(LoadFrame& f) {
  const PropertyDescriptor* p = (*f.properties)[f.index].get();
  DynamicData& obj = *f.object;
  Kind kind = p->GetType()->GetKind();
  Fennix::Ref<TableColumnInfo> c = FindColumn(f.propertyPath, rootTypeName_);
  auto nonOptional = [&] {
    if (!p->IsOptional()) LogInternal(Log(), 6, "[ORM] Non-optional property %1 set", p->GetName());
  };
  if (kind == kDataObject || kind == kArray) {
    bool r = false;
    if (kind == kDataObject) {
      // No table for the property itself means its members are mapped one by one, so the object is
      // built by a nested walk and attached if that reports success.
      if (f.propertyTable.empty()) {
        Fennix::Ref<Any> nested;
        r = LoadNestedObject(f.propertyPath, f.table, p, f.insideOptional, nested);
        if (r) p->Set(obj, nested);
      } else if (c && c->isLink) {
        std::string text = f.row ? Col(f.row, c->columnName).GetString() : "";
        if (!text.empty()) {
          p->SetText(obj, text);
          r = true;
        }
      } else {
        r = DeserializeDataObjectCLOB(&obj, f.propertyTable, f.propertyPath, f.row, p, c ? c->typeId : -1, kind);
      }
    } else if (!f.propertyTable.empty()) {
      r = c && c->isLink ? LoadStringList(&obj, f.propertyPath, c->columnName, p)
                         : DeserializeArrayCLOB(&obj, f.propertyTable, f.propertyPath, f.row, p, c ? c->typeId : -1);
    } else {
      // Stays -1 if the owner's row has no array id, and the array is then queried with -1.
      int32_t arrayId = -1;
      TableRef t = GetTable(f.table);
      if (t && t->HasColumn("ARRAY_ID") && f.row && Col(f.row, "ARRAY_ID").HasValue())
        arrayId = Col(f.row, "ARRAY_ID").GetInt();
      r = LoadArray(&obj, f.propertyPath, f.table, p, arrayId, f.insideOptional);
    }
    f.anySet = f.anySet || r;
    if (!r) nonOptional();
    return;
  }
  if (!c || !f.row) {
    if (kind == kString || kind == kUri) {
      if (!p->IsOptional()) p->SetText(obj, "");
    } else {
      nonOptional();
    }
    return;
  }
  auto& col = Col(f.row, c->columnName);
  bool has = col.HasValue();
  switch (kind) {
    case kString:
    case kUri:
      if (has) p->SetText(obj, col.GetString());
      else if (!p->IsOptional()) p->SetText(obj, "");
      if (has) f.anySet = true;
      return;
    case kEnum:
      if (has) {
        p->SetText(obj, col.GetString());
        f.anySet = true;
      } else if (!p->IsOptional()) {
        LogInternal(Log(), 6, "[ORM] Non-optional property %1 set", p->GetName());
        if (auto* e = dynamic_cast<const EnumType*>(p->GetType())) p->SetText(obj, e->GetTag(0));
      }
      return;
    default: break;
  }
  if (!has) {
    nonOptional();
    return;
  }
  switch (kind) {
    case kBoolean: p->SetInt(obj, col.GetBool() ? 1 : 0); break;
    // Narrowed to the signed width of the property, so a stored 200 becomes -56 for a byte. The
    // short case below wraps in the same way.
    case kByte: p->SetInt(obj, static_cast<int8_t>(col.GetInt())); break;
    case kShort: p->SetInt(obj, static_cast<int16_t>(col.GetInt())); break;
    case kInt: p->SetInt(obj, col.GetInt()); break;
    case kLong: p->SetInt(obj, col.GetLong()); break;
    case kFloat:
    case kDouble: {
      std::string s = col.GetString();
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      // Text that does not start with a number raises an error instead of loading as 0. Trailing
      // characters are accepted, so "1.5x" loads as 1.5.
      if (end == s.c_str()) throw Fennix::NumberFormatException(s);
      p->SetDouble(obj, d);
      break;
    }
    case kDateTime: {
      auto t = col.GetDateTime();
      char buf[64];
      // Seconds are zero-padded to nine characters with six decimals, so 5.25 is written as
      // "05.250000". The Z is appended without any time zone conversion.
      snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%09.6fZ", t.year, t.month, t.day, t.hour, t.minute,
               t.seconds);
      p->SetText(obj, buf);
      break;
    }
    case kMoRef:
      if (auto* mt = dynamic_cast<const ManagedObjectType*>(c->moRefType))
        p->Set(obj, MakeMoRef(mt, FormatMoId(mt, col.GetInt()), ""));
      break;
    default: NotImplemented(1267);
  }
  f.anySet = true;
}

// --- nested objects ---------------------------------------------------------------

bool YultdDbLoad::EnterLinkedObject(LoadFrame& f) {
  const PropertyDescriptor* p = (*f.properties)[f.index].get();
  Fennix::Ref<TableColumnInfo> c = FindColumn(f.propertyPath, rootTypeName_);
  if (!c || !f.row || !Col(f.row, c->columnName).HasValue()) {
    p->Set(*f.object, nullptr);
    return false;
  }
  // The table is looked up by the type and path of the object that holds the link, not by the type
  // of the link property.
  f.nestedTable = GetTableName(QualifyTypeName(f.object->GetDataType()->GetName()), f.path);
  TableRef t = GetTable(f.nestedTable);
  f.nestedPath = t ? t->parentAttr : "";
  f.savedRows = currentRows_;
  int32_t id = Col(f.row, c->columnName).GetInt();
  currentRows_[f.nestedTable] = RowById(f.nestedTable, id);
  auto& parents = GetOrmMapping().parentTablesByTable;
  if (auto it = parents.find(f.nestedTable); it != parents.end())
    for (const auto& pt : it->second) currentRows_[pt] = RowById(pt, id);
  f.nestedObject = AsDataType(p->GetType())->CreateInstance();
  return true;
}

void YultdDbLoad::FinishNestedObject(LoadFrame& f, bool childAnySet) {
  // Restores the selections made before EnterLinkedObject. Without this the owner's remaining
  // properties would be read from the linked object's rows.
  currentRows_ = std::move(f.savedRows);
  f.savedRows.clear();
  const PropertyDescriptor* p = (*f.properties)[f.index].get();
  // An optional link whose target had nothing set stays unset; a required one gets the instance
  // even if it is empty.
  if (!p->IsOptional() || childAnySet) p->Set(*f.object, f.nestedObject);
}

// An object without a table of its own is read from the owner's table. Otherwise its row is
// fetched using the parents' selections and then made current, so that deeper tables can join to
// it; the selection is removed afterwards.
bool YultdDbLoad::LoadNestedObject(const std::string& path, const std::string& table, const PropertyDescriptor* p,
                                   bool insideOptional, Fennix::Ref<Any>& out) {
  const DataObjectType* type = AsDataType(p->GetType());
  std::string t = GetTableName(QualifyTypeName(type->GetName()), path);
  if (t.empty()) return InstantiateAndLoad(type, path, table, p, insideOptional, out);
  if (mainPass_ && IsRecordDependent(t)) return false;
  RowRef row;
  FetchSingleRecord(t, row);
  if (!row) return false;
  currentRows_[t] = row;
  bool r = LoadTypedRow(row, type, path, t, p, insideOptional, out);
  currentRows_.erase(t);
  return r;
}

// Creates the object for a row in the type the row itself names in YULT_TYPE, or in the declared
// type when that is missing. It returns true either way: the existence of the row counts, not
// whether a column had a value.
bool YultdDbLoad::LoadTypedRow(const RowRef& row, const DataObjectType* type, const std::string& path,
                               const std::string& table, const PropertyDescriptor* p, bool insideOptional,
                               Fennix::Ref<Any>& out) {
  TableRef t = GetTable(table);
  if (t && t->HasColumn("YULT_TYPE") && Col(row, "YULT_TYPE").HasValue()) {
    std::string concrete = Col(row, "YULT_TYPE").GetString();
    std::string t2 = GetTableName(QualifyTypeName(concrete), path);
    std::vector<std::string> set;
    auto& parents = GetOrmMapping().parentTablesByTable;
    if (auto it = parents.find(t2); it != parents.end()) {
      // A concrete type can spread its columns over several tables, so the matching rows of its
      // parent tables and its own table are selected before the walk. The given table is left out
      // because the caller has already selected it.
      for (const auto& pt : it->second) {
        if (pt == table) continue;
        RowRef r;
        FetchSingleRecord(pt, r);
        currentRows_[pt] = r;
        set.push_back(pt);
      }
      if (t2 != table) {
        RowRef r;
        FetchSingleRecord(t2, r);
        currentRows_[t2] = r;
        set.push_back(t2);
      }
    }
    const DataObjectType* ct = AsDataType(TypeMap::GetTypeNoLock(concrete));
    InstantiateAndLoad(ct, path, table, p, insideOptional, out);
    for (const auto& s : set) currentRows_.erase(s);
    return true;
  }
  InstantiateAndLoad(type, path, table, p, insideOptional, out);
  return true;
}

// The instance is handed out even when the result is false, so callers decide by the result. An
// empty required object counts as present, unless it lies inside an optional one: then it reports
// false, so that it does not make the optional owner appear set.
bool YultdDbLoad::InstantiateAndLoad(const DataObjectType* type, const std::string& path, const std::string& table,
                                     const PropertyDescriptor* p, bool insideOptional, Fennix::Ref<Any>& out) {
  Fennix::Ref<DynamicData> obj = type->CreateInstance();
  out = obj;
  bool anySet = LoadProperties(obj.get(), path, table, p->IsOptional());
  if (!p->IsOptional() && !insideOptional) {
    if (!anySet) LogInternal(Log(), 6, "[ORM] Load: Object %1 instantiated with all fields unset", type->GetName());
    return true;
  }
  return anySet;
}

bool YultdDbLoad::LoadObjectArray(DynamicData* object, const std::string& path, const std::string& table,
                                  const PropertyDescriptor* p, bool insideOptional) {
  (void)table;
  const ArrayType* at = AsArrayType(p->GetType());
  const DataObjectType* element = AsDataType(at->GetElementType());
  std::string t = GetTableName(QualifyTypeName(element->GetName()), path);
  if (t.empty()) return false;
  if (mainPass_ && IsRecordDependent(t)) return false;
  const std::vector<RowRef>* rows = FindChildRows(t);
  if (!rows) return false;
  std::vector<RowRef> copy = *rows;  // loading may add entries to the indexes' maps
  Fennix::Ref<Array> arr(new Array(at));
  arr->Reserve(copy.size());
  for (const auto& row : copy) {
    // Each element's row is current only while that element loads, so its child tables join to
    // this row and not to a neighbour's.
    currentRows_[t] = row;
    Fennix::Ref<Any> item;
    LoadTypedRow(row, element, path, t, p, insideOptional, item);
    arr->Append(item);
    currentRows_.erase(t);
  }
  if (arr->Size() > 0 || (!p->IsOptional() && !insideOptional)) {
    p->Set(*object, arr);
    return true;
  }
  return false;
}

// --- arrays and stored text -----------------------------------------------------------

bool YultdDbLoad::LoadArray(DynamicData* object, const std::string& path, const std::string& table,
                            const PropertyDescriptor* p, int32_t arrayId, bool insideOptional) {
  const Type* element = AsArrayType(p->GetType())->GetElementType();
  Kind k = element->GetKind();
  if (k == kDataObject) return LoadObjectArray(object, path, table, p, insideOptional);
  int32_t typeId = GetTypeId(path);
  // Maps the element kind to the index of its select in arraySqlList; strings and URIs share one.
  // Object elements have left through LoadObjectArray, and a kind not listed here panics.
  static const std::pair<Kind, size_t> kStatements[] = {{kBoolean, 10}, {kByte, 11}, {kShort, 12},
                                                         {kInt, 13},     {kLong, 14}, {kFloat, 15},
                                                         {kDouble, 16},  {kString, 17}, {kUri, 17}};
  for (auto& [kind, id] : kStatements)
    if (kind == k) return ReadArrayTable(object, p, arrayId, typeId, id);
  NotImplemented(1550);
}

// Reads a scalar array with a query of its own, not from the prefetched rows. A query without rows
// still sets an empty array and returns true; false comes only from a database error on an
// optional property.
bool YultdDbLoad::ReadArrayTable(DynamicData* object, const PropertyDescriptor* p, int32_t arrayId, int32_t typeId,
                                 size_t statementId) {
  const ArrayType* at = AsArrayType(p->GetType());
  const Type* element = at->GetElementType();
  Kind k = element->GetKind();
  Fennix::Ref<Array> arr(new Array(at));
  // These kinds are fetched as text and converted after the last fetch. Unlike in LoadProperty,
  // float text without a number becomes 0 here.
  bool parsedLate = k == kLong || k == kFloat || k == kDouble;
  std::vector<std::string> texts;
  try {
    ZyvoVdb::VdbStatement s(connection_, GetOrmMapping().arraySqlList, statementId);
    s.GetParam(0).SetInt(arrayId);
    s.GetParam(1).SetInt(typeId);
    s.Execute();
    arr->Reserve(10);
    for (size_t n = 0; s.Fetch(); ++n) {
      if (n >= kMaxRowsPerTable) break;
      auto& v = s.GetResult(0);
      switch (k) {
        case kBoolean: arr->Append(Fennix::Ref<Any>(new Primitive(element, int64_t{v.GetBool()}))); break;
        case kByte: arr->Append(Fennix::Ref<Any>(new Primitive(element, int64_t{static_cast<int8_t>(v.GetInt())}))); break;
        case kShort: arr->Append(Fennix::Ref<Any>(new Primitive(element, int64_t{static_cast<int16_t>(v.GetInt())}))); break;
        case kInt: arr->Append(Fennix::Ref<Any>(new Primitive(element, int64_t{v.GetInt()}))); break;
        case kLong:
        case kFloat:
        case kDouble: texts.push_back(v.GetString()); break;
        default: arr->Append(Fennix::Ref<Any>(new Primitive(element, v.GetString()))); break;
      }
    }
    for (const auto& t : texts) {
      if (k == kLong) arr->Append(Fennix::Ref<Any>(new Primitive(element, int64_t{Fennix::StringUtil::ParseLong(t)})));
      else arr->Append(Fennix::Ref<Any>(new Primitive(element, std::strtod(t.c_str(), nullptr))));
    }
  } catch (const ZyvoVdb::VdbError&) {
    LogInternal(Log(), 4, "[ORM] Load: DeserializeArrayCLOB: No record found for arrayId = %1, typeId = %2", arrayId,
                typeId);
    if (p->IsOptional()) return false;
    LogInternal(Log(), 3, "[YultdDbLoad] LoadDataObject: Non-optional %1 property is not set in database", p->GetName());
    // A required array is set despite the error. For kinds converted while fetching it keeps the
    // elements read before the failure.
    p->Set(*object, parsedLate ? Fennix::Ref<Any>(new Array(at)) : Fennix::Ref<Any>(arr));
    return true;
  }
  p->Set(*object, arr);
  return true;
}

// Collects one column over the child rows into an array of strings, although the property declares
// object elements. Null and empty values are dropped, and if nothing remains the property is left
// unset.
bool YultdDbLoad::LoadStringList(DynamicData* object, const std::string& path, const std::string& column,
                                 const PropertyDescriptor* p) {
  const DataObjectType* element = AsDataType(AsArrayType(p->GetType())->GetElementType());
  std::string t = GetTableName(QualifyTypeName(element->GetName()), path);
  if (t.empty()) return false;
  const std::vector<RowRef>* rows = FindChildRows(t);
  if (!rows) return false;
  Fennix::Ref<Array> arr(new Array(GetNoType(kString)->GetArrayType()));
  bool hadCurrent = currentRows_.count(t) && currentRows_[t];
  for (const auto& row : std::vector<RowRef>(*rows)) {
    if (!hadCurrent) currentRows_[t] = row;
    auto& c = Col(row, column);
    if (c.HasValue()) {
      std::string s = c.GetString();
      if (!s.empty()) arr->Append(Fennix::Ref<Any>(new Primitive(GetNoType(kString), s)));
    }
  }
  currentRows_.erase(t);
  if (arr->Size() == 0) return false;
  p->Set(*object, arr);
  return true;
}

// Returns the stored text for a row's array id and a type id, or an empty string if there is none.
// The fallback id is used when the row has no ARRAY_ID; array callers pass -1 and object callers
// 0.
std::string YultdDbLoad::TextOf(const std::string& table, const RowRef& row, int32_t typeId, int32_t missingArrayId) {
  int32_t arrayId = missingArrayId;
  TableRef t = GetTable(table);
  if (t && t->HasColumn("ARRAY_ID") && row && Col(row, "ARRAY_ID").HasValue()) arrayId = Col(row, "ARRAY_ID").GetInt();
  auto& text = tableRows_["YULT_TEXT_ARRAY"];
  auto it = text.byKey.find("^" + std::to_string(arrayId) + "^" + std::to_string(typeId));
  if (it == text.byKey.end() || it->second.empty()) return {};
  return Col(it->second.front(), "VALUE").GetString();
}

bool YultdDbLoad::DeserializeArrayCLOB(DynamicData* object, const std::string& table, const std::string&,
                                       const RowRef& row, const PropertyDescriptor* p, int32_t typeId) {
  const ArrayType* at = AsArrayType(p->GetType());
  Kind k = at->GetElementType()->GetKind();
  std::string text = TextOf(table, row, typeId, -1);
  // The range test relies on the order in which Kind declares its values, from kBoolean to
  // kString; a kind inserted between them would count as scalar. The check precedes the text test,
  // so an unsupported element kind panics even when no text is stored.
  bool scalar = (k >= kBoolean && k <= kString) || k == kUri;
  if (!scalar && k != kDataObject) NotImplemented(2046);
  if (text.empty()) {
    // Missing text gives an empty array and counts as set, for optional properties too.
    p->Set(*object, Fennix::Ref<Any>(new Array(at)));
    return true;
  }
  Fennix::Ref<Any> v = DeserializeFromString(text, false);
  if (scalar) {
    if (v && !dynamic_cast<Array*>(v.get())) Kalto::ThrowTypeMismatch("stored text is not an array");
    p->Set(*object, v ? v : Fennix::Ref<Any>(new Array(at)));
  } else {
    p->Set(*object, v);
  }
  return true;
}

// Missing text returns false in every case, but a required property still gets a default: an empty
// instance for an object, null for a managed object reference.
bool YultdDbLoad::DeserializeDataObjectCLOB(DynamicData* object, const std::string& table, const std::string&,
                                            const RowRef& row, const PropertyDescriptor* p, int32_t typeId, int kind) {
  Fennix::Ref<Any> def;
  if (kind == kDataObject) def = AsDataType(p->GetType())->CreateInstance();
  std::string text = TextOf(table, row, typeId, 0);
  if (!text.empty()) {
    p->Set(*object, DeserializeFromString(text, false));
    return true;
  }
  if (!p->IsOptional()) p->Set(*object, def);
  return false;
}

}  // namespace Yultd::DbHelper
