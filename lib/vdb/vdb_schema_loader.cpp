#include "lib/vdb/vdb_schema_loader.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "lib/fennix/service.h"
#include "lib/fennix/strutil.h"
#include "lib/vdb/vdb_connection.h"
#include "lib/vdb/vdb_log.h"

namespace ZyvoVdb {

// The loader works on connections of its own: a failed read or insert of the
// metadata tables must not abort the caller's transaction (PostgreSQL drops a
// whole transaction at its first error).

namespace {
// Bounds on what the catalog or the metadata tables may hand us.
constexpr int kMaxRows = 1'000'000;
constexpr int kMaxTableColumns = 10'000;

std::string Text(const char* buf, SQLLEN ind, size_t cap) {
  if (ind <= 0) return {};
  return std::string(buf, strnlen(buf, cap - 1));
}

struct Handle {
  SQLHSTMT h = nullptr;
  ~Handle() {
    if (h) SQLFreeHandle(SQL_HANDLE_STMT, h);
  }
};
}  // namespace

std::string VdbSchemaLoader::Key(const std::optional<std::string>& schema, const std::string& table) {
  return schema ? Fennix::Detail::ASPrintInternal("%1.%2", *schema, table) : table;
}

void VdbSchemaLoader::LookupSchema(const std::optional<std::string>& schema, const std::string& table,
                                   VdbColumnInfoMap& columns, VdbIndexInfo& indexes) {
  std::lock_guard lk(*this);
  if (!optionsRead_) {
    optionsRead_ = true;
    if (auto cfg = Fennix::Service::GetCurrentConfig()) {
      verify_ = cfg->GetBool("stressOption/vdb/schemaLoader/verify", false);
      forceODBC_ = cfg->GetBool("stressOption/vdb/schemaLoader/forceODBC", false);
    }
  }
  if (forceODBC_) {
    VdbLog(6, "[VdbSchemaLoader::LookupSchema] Forcing use of ODBC for %1", table);
    LoadSchemaFromODBCWithRetry(schema, table, columns, indexes);
    return;
  }
  bool found = LookupSchemaFromDB(schema, table, columns, indexes);
  VdbLog(6, "[VdbSchemaLoader::LookupSchema] Found schema/index information for: table '%1' schema '%2'", table,
         schema.value_or(""));
  if (found) {
    if (verify_) {
      VdbLog(6,
             "[VdbSchemaLoader::LookupSchema] Verifying DB schema information against ODBC schema information for "
             "table: %1 schema: %2",
             table, schema.value_or(""));
      VdbColumnInfoMap c;
      VdbIndexInfo i;
      LoadSchemaFromODBCWithRetry(schema, table, c, i);
    }
    return;
  }
  VdbColumnInfoMap c;
  VdbIndexInfo i;
  LoadSchemaFromODBCWithRetry(schema, table, c, i);
  std::string key = Key(schema, table);
  columnCache_[key] = c;
  indexCache_[key] = i;
  LookupCached(key, columns, indexes);
  if (StoreTableSchemaInfoToDB(schema, table, c)) StoreIndexInfoToDB(schema, table, i);
}

bool VdbSchemaLoader::LookupSchemaFromDB(const std::optional<std::string>& schema, const std::string& table,
                                         VdbColumnInfoMap& columns, VdbIndexInfo& indexes) {
  std::string name = schema.value_or("");
  if (!loadedSchemas_.count(name)) {
    LoadTablesFromDB(schema);
    LoadIndexesFromDB(schema);
    loadedSchemas_.insert(name);
    VdbLog(5, "[VdbSchemaLoader::LookupSchemaFromDB] Loaded %1 schema and index information from DB", name);
  }
  return LookupCached(Key(schema, table), columns, indexes);
}

bool VdbSchemaLoader::LookupCached(const std::string& key, VdbColumnInfoMap& columns, VdbIndexInfo& indexes) {
  bool found = false;
  if (auto it = columnCache_.find(key); it != columnCache_.end()) {
    for (const auto& e : it->second) columns[e.first] = e.second;
    found = true;
  }
  if (auto it = indexCache_.find(key); it != indexCache_.end())
    indexes.insert(indexes.end(), it->second.begin(), it->second.end());
  return found;
}

void VdbSchemaLoader::LoadTablesFromDB(const std::optional<std::string>& schema) {
  std::string sql = schema ? Fennix::Detail::ASPrintInternal(
                                 "select TABLE_NAME, COL_NAME, COL_TYPE, COL_LEN, PK_FLG from %1.YULT_TABLE", *schema)
                           : "select TABLE_NAME, COL_NAME, COL_TYPE, COL_LEN, PK_FLG from YULT_TABLE";
  try {
    VdbNestedWriteConnection r(db_);
    VdbStatement s(r, sql);
    s.Execute();
    for (int n = 0; s.Fetch(); ++n) {
      if (n >= kMaxRows) {
        VdbLog(3, "[VdbSchemaLoader::LoadTablesFromDB] More than %1 rows in YULT_TABLE; the rest is ignored", kMaxRows);
        break;
      }
      std::string t = s.GetResult(0).GetString();
      std::string c = s.GetResult(1).GetString();
      int32_t type = s.GetResult(2).GetInt();
      int32_t len = s.GetResult(3).GetInt();
      bool pk = s.GetResult(4).GetBool();
      columnCache_[Key(schema, t)][c] = {static_cast<SQLSMALLINT>(type), len, pk};
    }
  } catch (const VdbODBCError&) {
    // A missing or unreadable table: the catalog takes over per table.
  }
}

void VdbSchemaLoader::LoadIndexesFromDB(const std::optional<std::string>& schema) {
  std::string sql = schema ? Fennix::Detail::ASPrintInternal(
                                 "select TABLE_NAME, INDEX_NAME, COL_NAME from %1.YULT_INDEX_COLUMN", *schema)
                           : "select TABLE_NAME, INDEX_NAME, COL_NAME from YULT_INDEX_COLUMN";
  try {
    VdbNestedWriteConnection r(db_);
    VdbStatement s(r, sql);
    s.Execute();
    for (int n = 0; s.Fetch(); ++n) {
      if (n >= kMaxRows) {
        VdbLog(3, "[VdbSchemaLoader::LoadIndexesFromDB] More than %1 rows in YULT_INDEX_COLUMN; the rest is ignored",
               kMaxRows);
        break;
      }
      std::string t = s.GetResult(0).GetString();
      std::string i = s.GetResult(1).GetString();
      std::string c = s.GetResult(2).GetString();
      indexCache_[Key(schema, t)].emplace_back(i, c);
    }
  } catch (const VdbODBCError&) {
  }
}

void VdbSchemaLoader::LoadSchemaFromODBCWithRetry(const std::optional<std::string>& schema, const std::string& table,
                                                  VdbColumnInfoMap& columns, VdbIndexInfo& indexes) {
  VdbNestedWriteConnection r(db_);
  Vdb::Connection* conn = r.GetConnection();
  int retries = conn->GetCommitRetryCount();
  for (int i = 1;; ++i) {
    columns.clear();
    indexes.clear();
    try {
      LoadTableSchema(conn, schema, table, columns, indexes);
      return;
    } catch (const VdbODBCError& e) {
      if (i > retries) {
        VdbLog(4,
               "LoadSchemaFromODBCWithRetry: table '%1' schema '%2': Caught a DB error on my last retry-attempt %3 to "
               "load schema: %4:%5",
               table, schema.value_or(""), i, e.GetSQLState(), e.GetNativeError());
        throw;
      }
      if (!Vdb::IsRecoverableErrorCode(e.GetSQLState(), e.GetNativeError(), db_->GetDBType(), false)) {
        VdbLog(4,
               "LoadSchemaFromODBCWithRetry: table '%1' schema '%2': Caught an unrecoverable DB error on attempt %3 "
               "to load schema: %4:%5",
               table, schema.value_or(""), i, e.GetSQLState(), e.GetNativeError());
        throw;
      }
      conn->Mend();
    }
  }
}

void VdbSchemaLoader::LoadTableSchema(Vdb::Connection* conn, const std::optional<std::string>& schema,
                                      const std::string& table, VdbColumnInfoMap& columns, VdbIndexInfo& indexes) {
  ++catalogReads_;
  Handle st;
  auto alloc = [&](bool logIt) {
    if (st.h) SQLFreeHandle(SQL_HANDLE_STMT, st.h);
    st.h = nullptr;
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, conn->hdbc, &st.h);
    if (!SQL_SUCCEEDED(rc)) {
      st.h = nullptr;
      if (logIt) VdbLog(4, "LoadTableSchema: Could not allocate statement handle: %1", rc);
      throw VdbODBCError(SQL_HANDLE_DBC, conn->hdbc);
    }
  };
  auto fail = [&]() {
    VdbODBCError e(SQL_HANDLE_STMT, st.h);
    VdbLog(3, "LoadTableSchema: VdbODBCError was thrown: %1", e.GetMessage());
    throw e;
  };
  auto check = [&](SQLRETURN rc) {
    if (!SQL_SUCCEEDED(rc)) fail();
  };
  // Fetch result: true with a row, false at the end.
  auto fetch = [&]() {
    SQLRETURN rc = SQLFetch(st.h);
    if (rc == SQL_NO_DATA) return false;
    if (!SQL_SUCCEEDED(rc)) fail();
    return true;
  };
  alloc(false);
  std::optional<std::string> catSchema = schema ? schema : db_->GetSchemaName();
  std::string tname = db_->GetDBType() == PostgreSQL ? Fennix::StringUtil::ToLower(table)
                                                     : Fennix::StringUtil::ToUpper(table);
  SQLCHAR* sch = catSchema ? (SQLCHAR*)catSchema->c_str() : nullptr;
  SQLSMALLINT schLen = catSchema ? SQL_NTS : 0;
  char colName[255];
  SQLLEN colInd = 0;
  check(SQLColumns(st.h, nullptr, 0, sch, schLen, (SQLCHAR*)tname.c_str(), SQL_NTS, nullptr, 0));
  SQLSMALLINT dataType = 0;
  SQLLEN typeInd = 0;
  SQLINTEGER bufLen = 0;
  SQLLEN lenInd = 0;
  check(SQLBindCol(st.h, 4, SQL_C_CHAR, colName, sizeof colName, &colInd));
  check(SQLBindCol(st.h, 5, SQL_C_SSHORT, &dataType, 0, &typeInd));
  check(SQLBindCol(st.h, 8, SQL_C_SLONG, &bufLen, 0, &lenInd));
  for (int n = 0;; ++n) {
    bufLen = 0;
    if (!fetch()) break;
    if (n >= kMaxTableColumns) {
      VdbLog(3, "LoadTableSchema: more than %1 columns for table %2; the rest is ignored", kMaxTableColumns, table);
      break;
    }
    columns[Text(colName, colInd, sizeof colName)] = {dataType, lenInd == SQL_NULL_DATA ? 0 : bufLen, false};
  }
  alloc(true);
  std::vector<std::string> keyColumns;
  check(SQLPrimaryKeys(st.h, nullptr, 0, sch, schLen, (SQLCHAR*)tname.c_str(), SQL_NTS));
  check(SQLBindCol(st.h, 4, SQL_C_CHAR, colName, sizeof colName, &colInd));
  for (int n = 0; n < kMaxTableColumns && fetch(); ++n) {
    std::string c = Text(colName, colInd, sizeof colName);
    keyColumns.push_back(c);
    if (auto it = columns.find(c); it != columns.end()) it->second.primaryKey = true;
  }
  alloc(true);
  char indexName[127];
  SQLLEN indexInd = 0;
  check(SQLStatistics(st.h, nullptr, 0, sch, schLen, (SQLCHAR*)tname.c_str(), SQL_NTS, SQL_INDEX_ALL, SQL_QUICK));
  check(SQLBindCol(st.h, 6, SQL_C_CHAR, indexName, sizeof indexName, &indexInd));
  check(SQLBindCol(st.h, 9, SQL_C_CHAR, colName, sizeof colName, &colInd));
  for (int n = 0; fetch(); ++n) {
    if (n >= kMaxRows) break;
    if (indexInd < 1) continue;
    std::string c = Text(colName, colInd, sizeof colName);
    if (std::find(keyColumns.begin(), keyColumns.end(), c) != keyColumns.end()) continue;
    indexes.emplace_back(Text(indexName, indexInd, sizeof indexName), c);
  }
}

bool VdbSchemaLoader::StoreTableSchemaInfoToDB(const std::optional<std::string>& schema, const std::string& table,
                                               const VdbColumnInfoMap& columns) {
  try {
    VdbNestedWriteConnection w(db_);
    std::string sql =
        schema ? Fennix::Detail::ASPrintInternal(
                     "insert into %1.YULT_TABLE (TABLE_NAME, COL_NAME, COL_TYPE, COL_LEN, PK_FLG) values (?, ?, ?, ?, ?)",
                     *schema)
               : "insert into YULT_TABLE (TABLE_NAME, COL_NAME, COL_TYPE, COL_LEN, PK_FLG) values (?, ?, ?, ?, ?)";
    VdbStatement s(w, sql);
    for (const auto& [name, ci] : columns) {
      s.GetParam(0).AppendString(table);
      s.GetParam(1).AppendString(name);
      s.GetParam(2).AppendInt(ci.sqlType);
      s.GetParam(3).AppendInt(ci.length);
      s.GetParam(4).AppendInt(ci.primaryKey ? 1 : 0);
    }
    s.Execute();
    w.Commit();
  } catch (const VdbError& e) {
    VdbLog(3, "[VdbSchemaLoader::StoreTableSchemaInfoToDB] Error inserting into YULT_TABLE for table '%1' schema '%2': %3",
           table, schema.value_or(""), e.GetMessage());
    return false;
  }
  return true;
}

void VdbSchemaLoader::StoreIndexInfoToDB(const std::optional<std::string>& schema, const std::string& table,
                                         const VdbIndexInfo& indexes) {
  if (indexes.empty()) return;
  try {
    VdbNestedWriteConnection w(db_);
    std::string sql = schema ? Fennix::Detail::ASPrintInternal(
                                   "insert into %1.YULT_INDEX_COLUMN (TABLE_NAME, INDEX_NAME, COL_NAME) values (?, ?, ?)",
                                   *schema)
                             : "insert into YULT_INDEX_COLUMN (TABLE_NAME, INDEX_NAME, COL_NAME) values (?, ?, ?)";
    VdbStatement s(w, sql);
    for (const auto& [index, column] : indexes) {
      s.GetParam(0).AppendString(table);
      s.GetParam(1).AppendString(index);
      s.GetParam(2).AppendString(column);
    }
    s.Execute();
    w.Commit();
  } catch (const VdbError&) {
  }
}

}  // namespace ZyvoVdb
