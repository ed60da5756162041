/*
 * Upgrades rows of the YULT_ tables in place and fills the device and file-layout tables from
 * objects loaded out of the mapped tables. The Create functions register table definitions under
 * numeric ids; the template, device and file-layout passes look them up by id, so the definitions
 * must be made first. Those passes walk the rows on one read connection, load the object or config
 * of each on a second, and write and commit row by row. UpdateEventTaskMaxAge and the datastore
 * lookup need no definitions: they run plain ODBC statements on a connection's own handle.
 */
#include "dbupgrade/rowmend/app/conversions.h"

#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <sstream>

#include "lib/fennix/exception.h"
#include "lib/fennix/log.h"
#include "lib/fennix/strutil.h"
#include "lib/kalto/types.h"
#include "dbupgrade/rowmend/app/db_load.h"
#include "dbupgrade/rowmend/app/object_text.h"
#include "dbupgrade/rowmend/yultd_vdb.h"
#include "lib/vdb/vdb_bulk_load_rec.h"
#include "lib/vdb/vdb_connection.h"
#include "lib/vdb/vdb_table_def.h"

using Fennix::Service::LogInternal;
using namespace ZyvoVdb;

namespace Rowmend {

namespace {

// Created on the first call and kept by the static reference, so the raw pointer stays usable
// between calls.
const Fennix::Service::Logger* Log() {
  static Fennix::Ref<Fennix::Service::Logger> lg = Fennix::Service::CreateLogger("Rowmend");
  return lg.get();
}

// Registers a table under id; the bool of each pair marks a key column. The order of the list
// matters, because the writers below address fields by position with GetFieldAt(). In
// kVmDeviceDef, for instance, position 10 is DEVICE_TYPE and 11 is DEVICE_TEXT, so a column put in
// the middle would shift the writes after it.
void Define(int id, const char* table, std::initializer_list<std::pair<const char*, bool>> columns) {
  VdbTableDef* t = GetVdb()->CreateTableDef(id, table);
  for (const auto& [name, key] : columns) t->AddColumn(name, key);
}

// A statement handle freed when it goes.
struct Stmt {
  // Null means nothing to free. The callers set it back to null when the allocation fails, so the
  // destructor sees only handles that were really made.
  SQLHSTMT h = nullptr;
  ~Stmt() {
    if (h) SQLFreeHandle(SQL_HANDLE_STMT, h);
  }
};

}  // namespace

// Null when there is no YultdVdb instance. The result owns nothing: the reference in v ends on
// return, so the instance has to stay alive elsewhere while the pointer is in use.
Vdb* GetVdb() {
  Fennix::Ref<YultdVdb> v = YultdVdb::GetInstance();
  return v ? v->GetVdb() : nullptr;
}

// --- table definitions --------------------------------------------------------

void CreateVmTableDefs() {
  LogInternal(Log(), 5, "Creating VM table definitions");
  try {
    // YULT_VM gets two definitions. This one has no long texts and serves to walk all rows;
    // kVmClobDef has the ID and the long texts, and is read for one row at a time.
    Define(kVmScalarDef, "YULT_VM",
           {{"ID", true}, {"DATACENTER_ID", false}, {"HOST_ID", false}, {"RESOURCE_GROUP_ID", false},
            {"POWER_STATE", false}, {"DISABLED_SNAPSHOT", false}, {"FAILED_DMOTION", false}, {"IS_TEMPLATE", false},
            {"AGENT_ID", false}, {"AGENT_CNX_STATE", false}, {"FILE_NAME", false}, {"LOCAL_FILE_NAME", false}});
    // CONFIG has to stay at position 1, where ConvertTemplateDatastorePaths reads and writes it.
    Define(kVmClobDef, "YULT_VM",
           {{"ID", true}, {"CONFIG", false}, {"FILE_LAYOUT", false}, {"CAPABILITY", false}, {"QUESTION_INFO", false}});
    // Both device tables share one column list, which lets WriteDeviceRow fill either of them by
    // position.
    for (auto [id, table] : {std::pair{kVmDeviceDef, "YULT_VM_VIRTUAL_DEVICE"},
                             std::pair{kSnDeviceDef, "YULT_VM_SN_VIRTUAL_DEVICE"}})
      Define(id, table,
             {{"ID", true}, {"DEVICE_KEY", true}, {"CONN_AL_GU_CONTROL_FLAG", false}, {"CONN_CONNECTED_FLAG", false},
              {"CONN_START_CONNECTED_FLAG", false}, {"CONN_STATUS", false}, {"DEVICE_INFO_SUMMARY", false},
              {"DEVICE_INFO_LABEL", false}, {"DEVICE_CONTROLLER_KEY", false}, {"DEVICE_UNIT_NUMBER", false},
              {"DEVICE_TYPE", false}, {"DEVICE_TEXT", false}});
    Define(kFileInfoDef, "YULT_NORM_VM_FLE_FILE_INFO",
           {{"VM_ID", true}, {"KEY_VAL", true}, {"NAME", false}, {"FILE_SIZE", false}, {"FILE_UNIQUESIZE", false},
            {"TYPE", false}});
    // VM_ID is part of the key but comes last, at position 3; PopulateFileLayoutTables relies on
    // that place.
    Define(kVmTextDef, "YULT_VM_TEXT", {{"ID", true}, {"TYPE_ID", true}, {"TEXT_VALUE", false}, {"VM_ID", true}});
    Define(kSnapshotDef, "YULT_SNAPSHOT",
           {{"ID", true}, {"HOST_SNAPSHOT_ID", false}, {"SNAPSHOT_UID", false}, {"VM_ID", false},
            {"SNAPSHOT_NAME", false}, {"SNAPSHOT_DESC", false}, {"CREATE_TIME", false}, {"POWER_STATE", false},
            {"IS_QUIESCED", false}, {"PARENT_SNAPSHOT_ID", false}, {"IS_CURRENT_SNAPSHOT", false}, {"CONFIG", false}});
  } catch (const VdbError& e) {
    // Logged here and passed on, since the later passes cannot look up a definition that was not
    // made.
    LogInternal(Log(), 3, "Failed to init tableDef: %1", e.ToString());
    throw;
  }
  LogInternal(Log(), 5, "Created VM table definitions");
}

void CreateEventTaskTableDefs() {
  Define(kEventArgDef, "YULT_EVENT_ARG", {{"EVENT_ID", true}, {"ARG_ID", true}, {"ARG_DATA", false}});
  Define(kTaskDef, "YULT_TASK", {{"TASK_ID", true}, {"ERROR_DATA", false}});
}

// Key columns are added first and so take the first positions. For YULT_DVPORT, DVS_ID is 0,
// DVPORT_KEY is 1 and PERSISTENCE_LOCATION is 2. A VdbError is logged with the table's name and
// thrown on, so in CreateClobTableDefs the first failure leaves the later tables undefined.
void CreateClobTableDef(int id, const std::string& table, const std::vector<std::string>& keyColumns,
                        const std::vector<std::string>& valueColumns) {
  try {
    VdbTableDef* t = GetVdb()->CreateTableDef(id, table);
    for (const auto& k : keyColumns) t->AddKeyColumn(k);
    for (const auto& v : valueColumns) t->AddColumn(v);
  } catch (const VdbError& e) {
    LogInternal(Log(), 3, "[Rowmend] Error creating tabledef for %1. Error is %2", table, e.ToString());
    throw;
  }
}

void CreateClobTableDefs() {
  CreateClobTableDef(kDatastoreDef, "YULT_DATASTORE", {"ID"}, {"STORAGE_URL", "INFO", "CAPABILITY"});
  CreateClobTableDef(kHostDef, "YULT_HOST", {"ID"}, {"IPMI_PASSWORD"});
  CreateClobTableDef(kDvPortDef, "YULT_DVPORT", {"DVS_ID", "DVPORT_KEY"}, {"PERSISTENCE_LOCATION"});
}

// --- template datastore paths -------------------------------------------------

std::string ConvertDsNameToUrl(const std::string& dsName) {
  // A VdbError or Fennix::Exception is logged and not passed on; the result is then empty, as it
  // is for a URL that is missing or too long. The caller has to test for empty.
  LogInternal(Log(), 6, "Begin Datastore Name To URL Conversion");
  std::string result;
  try {
    VdbReadConnection r(GetVdb());
    SQLHDBC hdbc = r.GetConnection()->hdbc;
    // Declared after r, so the statement is freed before the connection it was allocated on is
    // given up.
    Stmt st;
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &st.h);
    if (!SQL_SUCCEEDED(rc)) {
      st.h = nullptr;
      LogInternal(Log(), 3, "Failed to allocate STMT handle: %1", rc);
      throw VdbODBCError(SQL_HANDLE_DBC, hdbc);
    }
    char url[kStorageUrlBuffer] = {};
    SQLLEN urlLen = 0;
    if (!SQL_SUCCEEDED(rc = SQLBindCol(st.h, 1, SQL_C_CHAR, url, sizeof url, &urlLen))) {
      LogInternal(Log(), 3, "Failed to bind storageUrl buffer: %1", rc);
      throw VdbODBCError(SQL_HANDLE_STMT, st.h);
    }
    // The name goes in as a parameter, so a quote in it needs no escaping. If several datastores
    // share the name, the first row fetched decides.
    static const char kSql[] = "SELECT STORAGE_URL FROM YULT_DATASTORE WHERE NAME = ?";
    if (!SQL_SUCCEEDED(rc = SQLPrepare(st.h, (SQLCHAR*)kSql, SQL_NTS))) {
      LogInternal(Log(), 3, "Failed to prepare query: %1", rc);
      throw VdbODBCError(SQL_HANDLE_STMT, st.h);
    }
    // ODBC keeps the addresses of the name and of nameLen and reads them in SQLExecute, so both
    // must live until then. The length is given because the name is bound by size and not by its
    // terminator.
    SQLLEN nameLen = static_cast<SQLLEN>(dsName.size());
    rc = SQLBindParameter(st.h, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, dsName.size(), 0,
                          const_cast<char*>(dsName.data()), nameLen, &nameLen);
    if (!SQL_SUCCEEDED(rc)) {
      LogInternal(Log(), 3, "Failed to bind NAME parameter: %1", rc);
      throw VdbODBCError(SQL_HANDLE_STMT, st.h);
    }
    if (!SQL_SUCCEEDED(rc = SQLExecute(st.h))) {
      LogInternal(Log(), 3, "Failed to execute query: %1", rc);
      throw VdbSQLExecError(st.h, kSql);
    }
    // A name with no row ends here: SQLFetch returns SQL_NO_DATA, which SQL_SUCCEEDED does not
    // accept. A cut URL does get through, as success with info, and is caught by the length test
    // below.
    if (!SQL_SUCCEEDED(rc = SQLFetch(st.h))) {
      LogInternal(Log(), 3, "Failed to retrieve storageUrl buffer: %1", rc);
      throw VdbODBCError(SQL_HANDLE_STMT, st.h);
    }
    // The driver reports the full length, while the buffer also has to hold the terminator, so a
    // length equal to sizeof url is already cut. SQL_NO_TOTAL is negative and needs its own test,
    // or it would be reported as an empty URL.
    if (urlLen >= static_cast<SQLLEN>(sizeof url) || urlLen == SQL_NO_TOTAL) {
      // A cut URL would point the template at the wrong place.
      LogInternal(Log(), 3, "Storage URL of datastore '%1' is longer than %2 bytes", dsName, sizeof url - 1);
    } else if (urlLen > 0) {
      result.assign(url, static_cast<size_t>(urlLen));
    } else {
      // An empty column gives 0 and a NULL gives SQL_NULL_DATA, which is -1.
      LogInternal(Log(), 3, "Datastore Url length is <=0 : %1", urlLen);
    }
  } catch (const VdbError& e) {
    LogInternal(Log(), 3, "VdbError: %1 ", e.ToString());
  } catch (const Fennix::Exception& e) {
    LogInternal(Log(), 3, "Exception in ConvertDsNameToUrl: %1", e.GetMessage());
  }
  LogInternal(Log(), 6, "End Datastore Name to URL Conversion");
  return result;
}

std::string ConvertSnapshotPaths(const std::string& config) {
  // Replaces the bracketed datastore name at the start of each snapshotFile element with that
  // datastore's URL. If ds1 has the URL "/vol/a/", then "<snapshotFile>[ds1] vm/x.vmsd" becomes
  // "<snapshotFile>/vol/a/vm/x.vmsd": bracket is 14, the name has 3 characters, and cut is 3 + 2 +
  // 1 = 6, which takes "[ds1] " away.
  static const std::string kOpen = "<snapshotFile>";
  static const std::string kClose = "</snapshotFile>";
  std::string text = config;
  size_t p = 0;
  for (;;) {
    size_t pos1 = text.find(kOpen, p);
    if (pos1 == std::string::npos) break;
    size_t pos2 = text.find(kClose, pos1);
    // Searched without regard to the closing tag, so the bracket found may belong to a later
    // element; the test below compares it with pos2.
    size_t pos3 = text.find(']', pos1);
    if (pos2 == std::string::npos || pos3 == std::string::npos) break;
    size_t bracket = pos1 + kOpen.size();
    // The bracket must open right after the tag, close inside the same element and hold at least
    // one character, so "[]" fails. An element that already starts with a URL fails too, which
    // leaves a converted text unchanged on a second run. The loop ends here, and replacements made
    // earlier stay in the text.
    if (!(pos3 < pos2 && bracket < text.size() && text[bracket] == '[' && pos3 > bracket + 1)) {
      LogInternal(Log(), 3, "CLOB String is not Well-formed");
      break;
    }
    std::string dsName = text.substr(bracket + 1, pos3 - bracket - 1);
    LogInternal(Log(), 6, "dsName = %1", dsName);
    std::string url = ConvertDsNameToUrl(dsName);
    if (url.empty()) {
      LogInternal(Log(), 3, "Conversion of Datastore Name '%1'                      to its Storage URL failed", dsName);
      // One name without a URL ends the conversion: the elements before it are converted, and it
      // and those after it keep their names.
      break;
    }
    // The separating character goes with the name, but never the closing
    // tag of an element that holds no path.
    size_t cut = dsName.size() + 2 + (pos3 + 1 < pos2 ? 1 : 0);
    text.replace(bracket, cut, url);
    // The positions found above no longer fit the changed text, so the next search starts right
    // behind the inserted URL and never looks into it.
    p = bracket + url.size();
  }
  return text;
}

void ConvertTemplateDatastorePaths() {
  Vdb* db = GetVdb();
  VdbTableDef* vms = db->GetTableDef(kVmScalarDef);
  VdbTableDef* clobs = db->GetTableDef(kVmClobDef);
  // Holds the open result of the walk for the whole function, so reading and writing a single row
  // take other connections. During the conversion three are in use at once: a, w and the one
  // ConvertDsNameToUrl takes.
  VdbReadConnection a(db);
  VdbBulkLoadRecBuf buf(vms);
  VdbBulkLoadRec rec(vms);
  rec.Query(a);
  rec.BindCols(buf);
  while (rec.Fetch()) {
    int32_t id = buf.GetColumn("ID").GetInt();
    if (!buf.GetColumn("IS_TEMPLATE").GetBool()) continue;
    // The try is inside the loop, so a Fennix::Exception from one template is logged with its id
    // and the walk goes on to the next row.
    try {
      std::string config;
      {
        // Scoped so that b is given up before w is taken. The record is fetched by its key:
        // position 0 is set first, and Fetch() then fills in CONFIG.
        VdbReadConnection b(db);
        VdbRecord r(clobs);
        r.GetFieldAt(0).SetInt(id);
        if (!r.Fetch(b)) {
          LogInternal(Log(), 3, "Config not found for vm %1", id);
          continue;
        }
        config = r.GetFieldAt(1).GetString();
      }
      VdbWriteConnection w(db);
      VdbRecord out(clobs);
      out.GetFieldAt(0).SetInt(id);
      out.GetFieldAt(1).SetString(ConvertSnapshotPaths(config));
      // A nonzero result is turned into an exception, so Commit() is not reached for this row.
      if (out.Update(w, 0, false) != 0) throw VdbError(kFormat, -19, "YULT_VM", "CONFIG");
      w.Commit();
    } catch (const Fennix::Exception& e) {
      LogInternal(Log(), 3, "Failed to update datastore name in vm/template %1 : %2", id, e.GetMessage());
    }
  }
  LogInternal(Log(), 5, "Done upgrading the VM clobs.");
}

// --- event and task retention -------------------------------------------------

void UpdateEventTaskMaxAge() {
  // Lowers the two retention ages from the old default to 30 and turns both limits on. The updates
  // share w and one Commit() at the end, so an error on the way skips the commit for all of them.
  // Errors are logged and not passed on.
  Stmt readSt, writeSt;
  try {
    // The rows are still being fetched on readSt while updates run, so the writes have their own
    // connection and statement.
    VdbReadConnection r(GetVdb());
    VdbWriteConnection w(GetVdb());
    SQLRETURN rc;
    if (!SQL_SUCCEEDED(rc = SQLAllocHandle(SQL_HANDLE_STMT, r.GetConnection()->hdbc, &readSt.h))) {
      readSt.h = nullptr;
      LogInternal(Log(), 3, "Failed to allocate Read STMT handle: %1", rc);
      throw VdbODBCError(SQL_HANDLE_DBC, r.GetConnection()->hdbc);
    }
    if (!SQL_SUCCEEDED(rc = SQLAllocHandle(SQL_HANDLE_STMT, w.GetConnection()->hdbc, &writeSt.h))) {
      writeSt.h = nullptr;
      LogInternal(Log(), 3, "Failed to allocate Write STMT handle: %1", rc);
      throw VdbODBCError(SQL_HANDLE_DBC, w.GetConnection()->hdbc);
    }
    // At most one row per name is expected, in no fixed order, so the loop below fetches twice and
    // goes by the name in each row.
    static const char kRead[] = "SELECT NAME, VALUE FROM YULT_PARAMETER WHERE NAME IN ('event.maxAge', 'task.maxAge');";
    if (!SQL_SUCCEEDED(rc = SQLExecDirect(readSt.h, (SQLCHAR*)kRead, SQL_NTS))) {
      LogInternal(Log(), 3, "Failed to execute query: %1", rc);
      throw VdbSQLExecError(readSt.h, kRead);
    }
    char name[64] = {}, value[64] = {};
    SQLLEN nameLen = 0, valueLen = 0;
    if (!SQL_SUCCEEDED(rc = SQLBindCol(readSt.h, 1, SQL_C_CHAR, name, sizeof name, &nameLen)) ||
        !SQL_SUCCEEDED(rc = SQLBindCol(readSt.h, 2, SQL_C_CHAR, value, sizeof value, &valueLen))) {
      LogInternal(Log(), 3, "Failed to bind column: %1", rc);
      throw VdbODBCError(SQL_HANDLE_STMT, readSt.h);
    }
    // A length of 0 or less covers empty and NULL values. The reported length can exceed the
    // buffer when a value is cut: 80 characters report 80 but leave 63 in place, so the buffer
    // itself is measured. Trim makes " 180 " equal to "180".
    auto text = [](const char* buf, SQLLEN len) {
      if (len <= 0) return std::string();
      return Fennix::StringUtil::Trim(std::string_view(buf, strnlen(buf, 63)));
    };
    // The parameter is one of the two literals passed below, so it can be put into the statement
    // text directly. The failure text takes the return code as %1.
    auto lower = [&](const std::string& parameter, const char* failure) {
      std::ostringstream sql;
      sql << "UPDATE YULT_PARAMETER SET VALUE = '" << 30 << "'" << " WHERE NAME = '" << parameter << "';";
      std::string s = sql.str();
      SQLRETURN u = SQLExecDirect(writeSt.h, (SQLCHAR*)s.c_str(), SQL_NTS);
      if (!SQL_SUCCEEDED(u)) {
        LogInternal(Log(), 3, failure, u);
        throw VdbODBCError(SQL_HANDLE_STMT, writeSt.h);
      }
      // Closes the statement but keeps its handle, which the next update uses again.
      SQLFreeStmt(writeSt.h, SQL_CLOSE);
    };
    // Only the old default is migrated: a value the user chose (1800 too)
    // stays. A parameter that is absent is reported and the other one is
    // still converted.
    bool seen[2] = {false, false};
    for (int row = 0; row < 2; ++row) {
      rc = SQLFetch(readSt.h);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) {
        LogInternal(Log(), 3, "Failed to fetch rows column: %1", rc);
        throw VdbODBCError(SQL_HANDLE_STMT, readSt.h);
      }
      std::string n = text(name, nameLen), v = text(value, valueLen);
      if (n == "event.maxAge") {
        seen[0] = true;
        if (v == "180") lower("event.maxAge", "Failed to update column event_maxage: %1");
      } else if (n == "task.maxAge") {
        seen[1] = true;
        if (v == "180") lower("task.maxAge", "Failed to update column task_maxage: %1");
      }
    }
    for (int i = 0; i < 2; ++i)
      if (!seen[i])
        LogInternal(Log(), 4, "Parameter %1 not found in YULT_PARAMETER", i == 0 ? "event.maxAge" : "task.maxAge");
    static const char kEnable[] =
        "UPDATE YULT_PARAMETER SET VALUE = 'true' WHERE NAME IN ('event.maxAgeEnabled', 'task.maxAgeEnabled')";
    // ODBC reports an update that matches no row as SQL_NO_DATA, so missing parameters are no
    // error here. This runs whether or not an age was lowered.
    if (!SQL_SUCCEEDED(rc = SQLExecDirect(writeSt.h, (SQLCHAR*)kEnable, SQL_NTS)) && rc != SQL_NO_DATA) {
      LogInternal(Log(), 3, "Failed to update yult_parameter value to TRUE: %1", rc);
      throw VdbODBCError(SQL_HANDLE_STMT, writeSt.h);
    }
    w.Commit();
  } catch (const VdbError& e) {
    LogInternal(Log(), 3, "VdbError: %1 ", e.ToString());
  } catch (const Fennix::Exception& e) {
    LogInternal(Log(), 3, "Exception in Updating YULT_PARAMETER: %1", e.GetMessage());
  }
  LogInternal(Log(), 6, "Updated Events and Tasks maxAge");
}

// --- device and file-layout tables ---------------------------------------------------

namespace {

// Null when the type has no such property or the property holds no value. The pointer carries no
// reference, so use it only while obj is alive.
Kalto::Any* Prop(const Kalto::DynamicData& obj, const char* name) {
  const Kalto::PropertyDescriptor* p = obj.GetDataType()->GetProperty(name);
  return p ? p->Get(obj).get() : nullptr;
}
// The cast gives null for a null pointer as well as for another type, so one test by the caller
// covers a property that is absent, unset or not a data object.
Kalto::DynamicData* Data(const Kalto::DynamicData& obj, const char* name) {
  return dynamic_cast<Kalto::DynamicData*>(Prop(obj, name));
}
Kalto::Primitive* Value(const Kalto::DynamicData& obj, const char* name) {
  return dynamic_cast<Kalto::Primitive*>(Prop(obj, name));
}
// Takes a pointer so that it can be chained: List(Data(config, "hardware"), "device") is null when
// there is no hardware.
Kalto::Array* List(const Kalto::DynamicData* obj, const char* name) {
  return obj ? dynamic_cast<Kalto::Array*>(Prop(*obj, name)) : nullptr;
}

// The lines of one pass over the rows: the per-row texts take the row's
// id as %1; the device passes say "Done." once their query ran, the file
// layout pass does not.
struct PassTexts {
  const char* loading;
  const char* skipping;
  bool queried;
};

// Walks the rows of YULT_VM (or YULT_SNAPSHOT) and loads, for each, the
// object of the managed type's property from the mapped tables.
template <class Write>
void ForEachLoaded(int scalarDef, const char* moType, const char* property, const char* keyName, const char* objectName,
                   const std::string& prefix, const PassTexts& texts, Write write) {
  // Calls write(id, object, w) once for each row whose object loads, with a write connection of
  // its own, and commits after it. Nothing is caught here: an exception ends the walk, while the
  // rows committed before it stay written.
  Vdb* db = GetVdb();
  VdbTableDef* def = db->GetTableDef(scalarDef);
  VdbReadConnection a(db);
  VdbBulkLoadRecBuf buf(def);
  VdbBulkLoadRec rec(def);
  rec.Query(a);
  rec.BindCols(buf);
  if (texts.queried) LogInternal(Log(), 6, "Done.");
  // The property must exist on moType and hold a data object, since its type makes the empty
  // instance that LoadObject fills for each row.
  const Kalto::PropertyDescriptor* prop = Kalto::GetMoType(moType)->GetProperty(property);
  auto* type = dynamic_cast<const Kalto::DataObjectType*>(prop->GetType());
  while (rec.Fetch()) {
    int32_t id = buf.GetColumn("ID").GetInt();
    LogInternal(Log(), 6, texts.loading, id);
    // For row 42 of YULT_VM this maps "YULT_VM:ID" to 42, which ties the load to that one row.
    Yultd::DbUtil::KeyMap keys{{keyName, Yultd::DbUtil::BoxInt(id)}};
    Fennix::Ref<Kalto::DynamicData> obj = type->CreateInstance();
    {
      // The scope gives b up before w is taken. A row that does not load is logged and skipped, so
      // nothing is written for it.
      VdbReadConnection b(db);
      Fennix::Ref<Yultd::DbUtil::ReadConnection> rc(
          new Yultd::DbUtil::ReadConnection(b, keys, prop, objectName, id, prefix));
      if (!Yultd::DbHelper::LoadObject(*rc, obj.get())) {
        LogInternal(Log(), 4, texts.skipping, id);
        continue;
      }
    }
    VdbWriteConnection w(db);
    write(id, *obj, w);
    w.Commit();
  }
}

}  // namespace

// Adds one device as a row of the table behind tableDefId, which must have the column order of
// kVmDeviceDef. Parts the device lacks leave their fields unset. The caller commits, so the
// devices of one VM or snapshot are committed together.
void WriteDeviceRow(int id, int tableDefId, const Kalto::DynamicData& device, VdbWriteConnection& w) {
  VdbRecord r(GetVdb()->GetTableDef(tableDefId));
  r.GetFieldAt(0).SetInt(id);
  if (auto* key = Value(device, "key")) r.GetFieldAt(1).SetInt(static_cast<int32_t>(key->GetInt()));
  r.GetFieldAt(10).SetString(device.GetDataType()->GetName());
  if (auto* c = Data(device, "connectable")) {
    // An absent flag counts as 0 and any nonzero value as 1. Without a connectable part, fields 2
    // to 5 are not set at all.
    auto flag = [&](const char* n) {
      auto* v = Value(*c, n);
      return v && v->GetInt() ? 1 : 0;
    };
    r.GetFieldAt(2).SetInt(flag("allowGuestControl"));
    r.GetFieldAt(3).SetInt(flag("connected"));
    r.GetFieldAt(4).SetInt(flag("startConnected"));
    auto* status = Value(*c, "status");
    r.GetFieldAt(5).SetString(status ? status->GetText() : std::string());
  }
  if (auto* d = Data(device, "deviceInfo")) {
    auto* summary = Value(*d, "summary");
    auto* label = Value(*d, "label");
    r.GetFieldAt(6).SetString(summary ? summary->GetText() : std::string());
    r.GetFieldAt(7).SetString(label ? label->GetText() : std::string());
  }
  // The test is on the pointer and not the value, so a controller key or unit number of 0 is still
  // written.
  if (auto* ck = Value(device, "controllerKey")) r.GetFieldAt(8).SetInt(static_cast<int32_t>(ck->GetInt()));
  if (auto* un = Value(device, "unitNumber")) r.GetFieldAt(9).SetInt(static_cast<int32_t>(un->GetInt()));
  // The whole device is kept as text as well, so properties without a column of their own are not
  // lost.
  r.GetFieldAt(11).SetString(Yultd::SerializeToString(&device));
  r.Insert(w, false, false);
}

void PopulateDevicesTables() {
  LogInternal(Log(), 5, "Populating the VM/SN devices tables from ORM tables.");
  struct Pass {
    int scalarDef, deviceDef;
    const char* moType;
    const char* key;
    const char* name;
    const char* prefix;
    PassTexts texts;
    const char* query;
  } passes[] = {
      {kVmScalarDef, kVmDeviceDef, "Zyvo::VirtualMachine", "YULT_VM:ID", "vm", "",
       {"Loading config for VM %1 from ORM tables.", "Failed to load config for VM %1. Skipping.", true},
       "Querying VM inventory."},
      {kSnapshotDef, kSnDeviceDef, "Zyvo::Vm::Snapshot", "YULT_SNAPSHOT:ID", "snapshot", "snapshot",
       {"Loading config for snapshot %1 from ORM tables.", "Failed to load config for snapshot %1. Skipping.", true},
       "Querying Snapshot inventory."},
  };
  for (auto& p : passes) {
    LogInternal(Log(), 6, p.query);
    // The %1 is left in the text for LogInternal to fill with the row's id.
    std::string writing = std::string("Writing device data for ") + (p.prefix[0] ? "snapshot" : "VM") + " %1";
    ForEachLoaded(p.scalarDef, p.moType, "config", p.key, p.name, p.prefix, p.texts,
                  [&](int32_t id, Kalto::DynamicData& config, VdbWriteConnection& w) {
                    LogInternal(Log(), 6, writing, id);
                    // A config without hardware or devices gives null here; the loop then does
                    // nothing and the row's commit has nothing to write.
                    Kalto::Array* devices = List(Data(config, "hardware"), "device");
                    for (size_t i = 0; devices && i < devices->Size(); ++i)
                      if (auto* d = dynamic_cast<Kalto::DynamicData*>(devices->Get(i)))
                        WriteDeviceRow(id, p.deviceDef, *d, w);
                  });
  }
  LogInternal(Log(), 5, "Done populating the devices tables from ORM tables.");
}

void PopulateFileLayoutTables() {
  LogInternal(Log(), 5, "Populating the VM FileLayoutEx from ORM tables");
  Vdb* db = GetVdb();
  const PassTexts texts{"Loading FileLayoutEx for VM %1 from ORM tables", "Failed to load FileLayoutEx for VM %1. Skipping",
                        false};
  // Each VM gets one row per file and one text row with the whole layout, all through the same w
  // and so in one commit.
  ForEachLoaded(kVmScalarDef, "Zyvo::VirtualMachine", "layoutEx", "YULT_VM:ID", "vmfle", "", texts,
                [&](int32_t id, Kalto::DynamicData& layout, VdbWriteConnection& w) {
                  LogInternal(Log(), 6, "Writing FileLayoutEx for VM %1", id);
                  Kalto::Array* files = List(&layout, "file");
                  for (size_t i = 0; files && i < files->Size(); ++i) {
                    auto* f = dynamic_cast<Kalto::DynamicData*>(files->Get(i));
                    if (!f) continue;
                    VdbRecord r(db->GetTableDef(kFileInfoDef));
                    r.GetFieldAt(0).SetInt(id);
                    if (auto* v = Value(*f, "key")) r.GetFieldAt(1).SetInt(static_cast<int32_t>(v->GetInt()));
                    if (auto* v = Value(*f, "name")) r.GetFieldAt(2).SetString(v->GetText());
                    // Sizes go in as long, since a disk file easily exceeds 32 bits; the key above
                    // is narrowed to int32_t.
                    if (auto* v = Value(*f, "size")) r.GetFieldAt(3).SetLong(v->GetInt());
                    if (auto* v = Value(*f, "uniqueSize")) r.GetFieldAt(4).SetLong(v->GetInt());
                    if (auto* v = Value(*f, "type")) r.GetFieldAt(5).SetString(v->GetText());
                    r.Insert(w, false, false);
                  }
                  // Written even when the layout lists no files. TYPE_ID is part of the key, so
                  // this row stands apart from other texts with the same ID; ID and VM_ID both
                  // take the VM's id.
                  VdbRecord text(db->GetTableDef(kVmTextDef));
                  text.GetFieldAt(0).SetInt(id);
                  text.GetFieldAt(1).SetInt(88);
                  text.GetFieldAt(2).SetString(Yultd::SerializeToString(&layout));
                  text.GetFieldAt(3).SetInt(id);
                  text.Insert(w, false, false);
                });
  LogInternal(Log(), 5, "Done populating the VM FileLayoutEx tables from ORM tables");
}

}  // namespace Rowmend
