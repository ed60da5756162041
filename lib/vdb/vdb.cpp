#include "lib/vdb/vdb.h"

#include <algorithm>

#include "lib/fennix/exception.h"
#include "lib/fennix/strutil.h"
#include "lib/vdb/vdb_log.h"
#include "lib/vdb/vdb_open.h"

namespace ZyvoVdb {

int64_t NowMs() { return Fennix::GetMonotonicTime() / 1000; }

Vdb::VdbProxy::~VdbProxy() {
  std::lock_guard lk(*this);
  db_ = nullptr;
}

const char* Vdb::DBTypeToString(DBType t) {
  switch (t) {
    case Oracle: return "oracle";
    case SqlServer: return "mssql";
    case PostgreSQL: return "PostgreSQL";
    case Other: return "Other";
    case None: return "None";
  }
  return "[Invalid DBType]";
}

DBType Vdb::DBTypeFromDbmsName(const std::string& name) {
  if (name.find("PostgreSQL") != std::string::npos) return PostgreSQL;
  if (name == "Microsoft SQL Server") return SqlServer;
  if (name == "Oracle" || name == "Oracle8") return Oracle;
  return Other;
}

SQLSMALLINT Vdb::GetSQL_C_Type(SQLSMALLINT t) const {
  switch (t) {
    case SQL_CHAR: case SQL_VARCHAR: case SQL_LONGVARCHAR: return SQL_C_CHAR;
    case SQL_NUMERIC: case SQL_DECIMAL: case SQL_INTEGER: case SQL_BIGINT: return SQL_C_SBIGINT;
    case SQL_FLOAT: return SQL_C_FLOAT;
    case SQL_DOUBLE: return SQL_C_DOUBLE;
    case SQL_TYPE_TIMESTAMP: return SQL_C_TYPE_TIMESTAMP;
    case SQL_BIT: return SQL_C_BIT;
    case SQL_BINARY: case SQL_VARBINARY: case SQL_LONGVARBINARY: return SQL_C_BINARY;
    default: break;
  }
  VdbLog(3, "Vdb::GetSQL_C_Type failed: unexpected type %1", t);
  throw VdbError(-1, "Vdb::GetSQL_C_Type failed: unexpected type " + std::to_string(t));
}

std::optional<std::string> Vdb::GetSchemaName() const {
  switch (dbType_) {
    case SqlServer:
    case PostgreSQL: return hasSchema_ ? schemaName_ : userName_;
    case Oracle: return userName_;
    default: return std::nullopt;
  }
}

void Vdb::SetTLSConnectionCallbacks(std::function<VdbWriteConnection*()> get,
                                    std::function<void(VdbWriteConnection*)> set) {
  tlsGet_ = std::move(get);
  tlsSet_ = std::move(set);
}

VdbWriteConnection* Vdb::GetTLSConnection() {
  if (!tlsGet_ || !tlsSet_) {
    VdbLog(3, "[Vdb::GetTLSConnection] TLSConnection callback functions are not provided or removed");
    Fennix::Panic("NOT_REACHED %s:%d \n", "lib/vdb/vdb", __LINE__);
  }
  return tlsGet_();
}

void Vdb::SetTLSConnection(VdbWriteConnection* c) {
  if (!tlsGet_ || !tlsSet_) {
    VdbLog(3, "[Vdb::SetTLSConnection] TLSConnection callback functions are not provided or removed");
    Fennix::Panic("NOT_REACHED %s:%d \n", "lib/vdb/vdb", __LINE__);
  }
  tlsSet_(c);
}

void Vdb::RunEndHooks(bool before, bool isThread, bool committed) {
  for (auto& h : before ? beforeEndHooks_ : afterEndHooks_) h(isThread, committed);
}

SQLRETURN Vdb::Connect(SQLHDBC hdbc, const std::string& dsn, const std::string& user, const char* password) {
  // The PostgreSQL driver switches the process locale while it connects;
  // connecting from several threads at once corrupts it.
  static std::mutex connectMu;
  std::lock_guard lk(connectMu);
  if (dbType_ != Oracle) {
    return SQLConnect(hdbc, (SQLCHAR*)dsn.c_str(), SQL_NTS, (SQLCHAR*)user.c_str(), SQL_NTS,
                      (SQLCHAR*)password, SQL_NTS);
  }
  std::string cs = "DSN=" + dsn + ";UID=" + user + ";PWD=" + password;
  SQLSMALLINT outLen = 0;
  SQLRETURN rc = SQLDriverConnect(hdbc, nullptr, (SQLCHAR*)cs.data(), SQL_NTS, nullptr, 0, &outLen,
                                  SQL_DRIVER_NOPROMPT);
  volatile char* p = cs.data();
  for (size_t i = 0; i < cs.capacity(); ++i) p[i] = 0;
  return rc;
}

int Vdb::GetServerVersion(SQLHDBC hdbc) {
  if (dbType_ != PostgreSQL) return -1;
  SQLHSTMT st = nullptr;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &st))) {
    VdbLog(6, "Failed SQLAllocHandle to fetch version of database");
    throw VdbODBCError(SQL_HANDLE_DBC, hdbc);
  }
  struct Free {
    SQLHSTMT h;
    ~Free() { SQLFreeHandle(SQL_HANDLE_STMT, h); }
  } free{st};
  const char* sql = "select current_setting('server_version_num')::integer";
  if (!SQL_SUCCEEDED(SQLExecDirect(st, (SQLCHAR*)sql, SQL_NTS))) {
    VdbLog(6, "Failed SQLExecDirect to fetch version of database");
    throw VdbODBCError(SQL_HANDLE_DBC, hdbc);
  }
  if (!SQL_SUCCEEDED(SQLFetch(st))) {
    VdbLog(6, "Failed SQLFetch to fetch version of database");
    throw VdbODBCError(SQL_HANDLE_DBC, hdbc);
  }
  SQLINTEGER v = -1;
  SQLLEN ind = 0;
  if (!SQL_SUCCEEDED(SQLGetData(st, 1, SQL_C_LONG, &v, 0, &ind))) {
    VdbLog(6, "Failed SQLGetData to fetch version of database");
    throw VdbODBCError(SQL_HANDLE_DBC, hdbc);
  }
  VdbLog(6, "Connecting to database with version number: (%1)", v);
  return v;
}

DBType Vdb::DetectDBType(const std::string& dsn, const std::string& user, const PasswordCallback& password) {
  if (dbType_ != None) return dbType_;
  SQLHENV env = nullptr;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
    throw VdbError(kFormat, -4, "ConnectionPool::ConnectionPool");
  struct Env {
    SQLHENV h;
    SQLHDBC c = nullptr;
    bool connected = false;
    ~Env() {
      if (connected) SQLDisconnect(c);
      if (c) SQLFreeHandle(SQL_HANDLE_DBC, c);
      SQLFreeHandle(SQL_HANDLE_ENV, h);
    }
  } e{env};
  if (!SQL_SUCCEEDED(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0)))
    throw VdbODBCError(SQL_HANDLE_ENV, env);
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &e.c))) throw VdbODBCError(SQL_HANDLE_ENV, env);
  {
    PasswordBuffer pw;
    if (!GetPassword(password, pw)) throw VdbODBCError(SQL_HANDLE_ENV, env);
    SQLRETURN rc = Connect(e.c, dsn, user, pw.buf);
    if (!SQL_SUCCEEDED(rc)) throw VdbODBCError(SQL_HANDLE_DBC, e.c);
    e.connected = true;
  }
  char name[60] = {};
  SQLSMALLINT len = 0;
  if (!SQL_SUCCEEDED(SQLGetInfo(e.c, SQL_DBMS_NAME, name, sizeof name, &len))) throw VdbODBCError(SQL_HANDLE_DBC, e.c);
  VdbLog(6, "[Vdb] Connecting to database type: (%1)", name);
  dbType_ = DBTypeFromDbmsName(name);
  serverVersion_ = GetServerVersion(e.c);
  return dbType_;
}

void Vdb::Init(const std::string& dsn, const std::string& user, PasswordCallback password, int connCount,
               int maxConnCount, int maxDowntimeSec, int retryIntervalMs, const std::string& testStatement, int flag,
               bool noHeartBeat, int maxArrElemToPrint, int delayedQueueSize, int64_t mmrNodeId, int64_t mmrIdOffset) {
  dsn_ = dsn;
  user_ = user;
  password_ = std::move(password);
  minFreeCnt_ = connCount;
  maxConnCnt_ = maxConnCount;
  maxDowntimeSec_ = maxDowntimeSec;
  retryIntervalMs_ = retryIntervalMs;
  mendPauseMs_ = 3000;
  testStatement_ = testStatement;
  flag_ = flag;
  noHeartBeat_ = noHeartBeat;
  maxArrElemToPrint_ = maxArrElemToPrint;
  delayedQueueSize_ = delayedQueueSize;
  if (dbType_ == None) dbType_ = DetectDBType(dsn_, user_, password_);

  SQLHENV env = nullptr;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
    throw VdbError(kFormat, -4, "ConnectionPool::ConnectionPool");
  if (!SQL_SUCCEEDED(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0))) {
    VdbODBCError err(SQL_HANDLE_ENV, env);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    throw err;
  }
  SQLSetEnvAttr(env, static_cast<SQLINTEGER>(1064), (SQLPOINTER)2, 0);
  env_ = env;
  SeedExpiryRandom(static_cast<uint32_t>(Fennix::GetMonotonicTime()) | 1u);

  int count = connCount;
  if (count > poolSize_) {
    VdbLog(5, "Connection count reduced from %1 to %2", count, poolSize_);
    count = poolSize_;
  }
  VdbLog(5, "Init conn %1, _minFreeCnt %2, _maxConnCnt %3, pool size %4", count, minFreeCnt_, maxConnCnt_, poolSize_);
  for (int i = 0; i < count; ++i) {
    if (pool_[i].load()) continue;
    Connection* c = NewConnection();
    Connection* expected = nullptr;
    if (!pool_[i].compare_exchange_strong(expected, c)) CloseConnection(c);
  }
  {
    std::lock_guard lk(*this);
    if (!maintenance_) ScheduleMaintenance();
  }
  if (Connection* c0 = pool_[0].load(); c0 && c0->hdbc) {
    char name[256] = {};
    SQLSMALLINT len = 0;
    if (SQL_SUCCEEDED(SQLGetInfo(c0->hdbc, SQL_USER_NAME, name, sizeof name, &len))) {
      userName_ = name;
      if (dbType_ == Oracle) userName_ = Fennix::StringUtil::ToUpper(userName_);
    }
  }
  mmrNodeId_ = mmrNodeId;
  mmrIdOffset_ = mmrIdOffset;
  if (mmrNodeId_ != 0) VdbLog(5, "Init MMR nodeId %1, idOffset %2", mmrNodeId_, mmrIdOffset_);
}

Vdb::Connection* Vdb::NewConnection() { return new Connection(this); }

void Vdb::CloseConnection(Connection* c) { delete c; }

Vdb::Connection* Vdb::SweepPool(bool take) {
  if (take) {
    int64_t now = NowMinutes();
    for (auto& slot : Slots()) {
      Connection* c = slot.exchange(nullptr);
      if (!c) continue;
      if (c->expiresMin >= now) {
        c->inUse = true;
        c->transactionStartMs = NowMs();
        return c;
      }
      CloseConnection(c);
    }
    return nullptr;
  }
  if (minFreeCnt_ > poolSize_) return nullptr;
  int seen = 0;
  for (auto& slot : Slots()) {
    if (!slot.load()) continue;
    if (++seen <= minFreeCnt_) continue;
    if (Connection* c = slot.exchange(nullptr)) CloseConnection(c);
  }
  return nullptr;
}

int Vdb::GetPooledConnections() const {
  int n = 0;
  for (auto& s : Slots())
    if (s.load()) ++n;
  return n;
}

Vdb::Connection* Vdb::GetConnection() {
  if (!env_) throw VdbError(kFormat, -24);
  if (Connection* c = SweepPool(true)) return c;
  VdbLog(6, "[Vdb::GetConnection] No free conn in pool (size %1); allocating a new connection.", poolSize_);
  int64_t start = Fennix::GetMonotonicTime() / 1'000'000;
  int64_t attempts = 0;
  for (;;) {
    if (maxDowntimeSec_ >= 0 && Fennix::GetMonotonicTime() / 1'000'000 - start >= maxDowntimeSec_) break;
    Connection* c = nullptr;
    try {
      c = NewConnection();
    } catch (const VdbODBCError& e) {
      VdbLog(3, "[Vdb::GetConnection] Failed to obtain connection: %1:%2", e.GetSQLState(), e.GetNativeError());
    }
    if (c) {
      connRetries_.fetch_add(attempts);
      c->inUse = true;
      c->transactionStartMs = NowMs();
      return c;
    }
    Fennix::UncheckedSleep(static_cast<int64_t>(retryIntervalMs_) * 1000);
    if (Connection* p = SweepPool(true)) {
      VdbLog(6, "[Vdb::GetConnection] Found a recently freed connection");
      return p;
    }
    if (attempts % 16 == 0) VdbLog(3, "[Vdb::GetConnection] Failed to obtain database connection. Retrying...");
    ++attempts;
  }
  connRetries_.fetch_add(attempts);
  VdbLog(3,
         "[Vdb::GetConnection] Failed to obtain database connection for the past %1 seconds. Please ensure that the "
         "database server is up and is accessible",
         maxDowntimeSec_);
  throw VdbError(-20, userName_);
}

void Vdb::ReturnConnection(Connection* c) {
  if (!c) return;
  if (c->healthy.load()) {
    for (auto& slot : Slots()) {
      Connection* expected = nullptr;
      if (slot.compare_exchange_strong(expected, c)) return;
    }
  }
  CloseConnection(c);
}

void Vdb::ScheduleMaintenance() {
  Fennix::Ref<VdbProxy> proxy = proxy_;
  maintenance_ = Fennix::System::GetScheduler().RunAfter(timings_.maintenanceIntervalUs, [proxy] {
    std::lock_guard lk(*proxy);
    Vdb* db = proxy->Get();
    if (db && !db->IsStopping()) db->MaintainPool();
  });
}

void Vdb::MaintainPool() {
  SweepPool(false);
  std::lock_guard lk(*this);
  if (!env_) return;
  maintenance_ = nullptr;
  ScheduleMaintenance();
}

SQLHSTMT Vdb::AllocStatement(SQLHDBC hdbc) {
  SQLHSTMT st = nullptr;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &st))) {
    VdbODBCError err(SQL_HANDLE_DBC, hdbc);
    VdbLog(3, "SQLAllocHandle allocate statement failed %1 %2", err.GetSQLState(), err.GetNativeError());
    throw err;
  }
  return st;
}

void Vdb::ExecuteDirect(SQLHSTMT stmt, const std::string& sql, bool ignoreErrors, bool verbose) {
  if (verbose) VdbLog(6, "Execute: %1", sql);
  SQLRETURN rc = SQLExecDirect(stmt, (SQLCHAR*)sql.c_str(), SQL_NTS);
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
    VdbSQLExecError err(stmt, sql);
    if (!ignoreErrors) throw err;
    if (verbose) VdbLog(6, "Error executing stmt: %1", err.GetMessage());
  }
  SQLFreeStmt(stmt, SQL_CLOSE);
}

}  // namespace ZyvoVdb
