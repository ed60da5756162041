// The repository lock: a session lock held on a connection of its own,
// proven alive by a heartbeat value in YULT_DUAL.
#include <cstdio>

#include "lib/vdb/vdb_connection.h"
#include "lib/vdb/vdb_log.h"
#include "lib/vdb/vdb_statement.h"

namespace ZyvoVdb {

namespace {

const char kSqlServerExclusive[] = "exec sp_getapplock 'kr-app-lock', 'Exclusive','session'";
const char kSqlServerShared[] = "exec sp_getapplock 'kr-app-lock', 'Shared','session'";
const char kSqlServerRelease[] = "exec sp_releaseapplock 'kr-app-lock', 'session'";
const char kPgExclusive[] =
    "DO $$ BEGIN IF NOT pg_try_advisory_lock((SELECT oid::bigint FROM pg_namespace WHERE nspname=current_schema())) "
    "THEN RAISE EXCEPTION USING MESSAGE='Failed Lock', DETAIL='Failed to exclusive lock Korvane repository!', "
    "ERRCODE='P0001'; END IF; END $$ LANGUAGE plpgsql;";
const char kPgShared[] =
    "DO $$ BEGIN IF NOT pg_try_advisory_lock_shared((SELECT oid::bigint FROM pg_namespace WHERE "
    "nspname=current_schema())) THEN RAISE EXCEPTION USING MESSAGE='Failed SharedLock', DETAIL='Failed to shared "
    "lock Korvane repository!', ERRCODE='P0001'; END IF; END $$ LANGUAGE plpgsql;";
const char kPgRelease[] = "select pg_advisory_unlock_all();";
const char kOracleRequest[] =
    "declare v_lock_handle VARCHAR2(128); v_lock_status number; v_lock_name VARCHAR2(256); BEGIN select "
    "sys_context('USERENV', 'CURRENT_SCHEMA')||'-kr-app-lock' into v_lock_name from dual;DBMS_LOCK.ALLOCATE_UNIQUE "
    "(v_lock_name,v_lock_handle,6); v_lock_status := DBMS_LOCK.REQUEST( v_lock_handle, %s, 3,FALSE); if "
    "v_lock_status<>0 then raise_application_error(-20001, 'Failed to Lock Korvane Repository!!');  end if; end;";
const char kOracleDowngrade[] =
    "declare v_lock_handle VARCHAR2(128); v_lock_status number; v_lock_name VARCHAR2(256); BEGIN select "
    "sys_context('USERENV', 'CURRENT_SCHEMA')||'-kr-app-lock' into v_lock_name from dual;DBMS_LOCK.ALLOCATE_UNIQUE "
    "(v_lock_name,v_lock_handle,6); v_lock_status := DBMS_LOCK.CONVERT( v_lock_handle, DBMS_LOCK.S_MODE, 3); if "
    "v_lock_status<>0 then raise_application_error(v_lock_status, 'Failed to Downgrade the Lock!!');  end if; end;";
const char kOracleRelease[] =
    "declare v_lock_handle VARCHAR2(128); v_lock_status number; v_lock_name VARCHAR2(256); BEGIN select "
    "sys_context('USERENV', 'CURRENT_SCHEMA')||'-kr-app-lock' into v_lock_name from dual;DBMS_LOCK.ALLOCATE_UNIQUE "
    "(v_lock_name,v_lock_handle,6); v_lock_status := DBMS_LOCK.RELEASE(v_lock_handle); if v_lock_status<>0 then "
    "raise_application_error(-20001, 'Failed to unlock Korvane Repository!!');  end if; end;";

std::string OracleRequest(const char* mode) {
  char buf[4096];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(buf, sizeof buf, kOracleRequest, mode);
#pragma GCC diagnostic pop
  return buf;
}

// Runs a lock statement; true on success or no data, else logs the failure.
bool RunLockStatement(SQLHSTMT st, const std::string& sql, const char* failText) {
  SQLRETURN rc = SQLExecDirect(st, (SQLCHAR*)sql.c_str(), SQL_NTS);
  bool ok = SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA;
  if (!ok && failText) {
    VdbODBCError e(SQL_HANDLE_STMT, st);
    VdbLog(4, failText, e.GetSQLState(), e.GetNativeError(), e.GetMessage());
  }
  SQLFreeStmt(st, SQL_CLOSE);
  return ok;
}

}  // namespace

bool Vdb::HasHeartBeatItem() {
  std::lock_guard lk(lockMutex_);
  return static_cast<bool>(heartBeatItem_);
}

bool Vdb::LockRepository(int timeoutSec) {
  std::lock_guard lk(lockMutex_);
  bool ok = false;
  try {
    ok = LockRepositoryHelper(timeoutSec);
  } catch (...) {
    if (lockConnection_) {
      lockConnection_->Release();
      lockConnection_ = nullptr;
    }
    throw;
  }
  if (!ok) {
    if (lockConnection_) {
      lockConnection_->Release();
      lockConnection_ = nullptr;
    }
    return false;
  }
  if (!noHeartBeat_) {
    lockTimeout_ = timeoutSec;
    if (!heartBeatItem_) {
      lockState_ = 0;
      StartMonitor();
    }
  }
  return true;
}

void Vdb::StartMonitor() {
  Fennix::Ref<VdbProxy> proxy = proxy_;
  heartBeatItem_ = Fennix::System::GetScheduler().RunNow([proxy] {
    std::lock_guard lk(*proxy);
    Vdb* db = proxy->Get();
    if (db && !db->IsStopping()) db->Monitor();
  });
}

bool Vdb::LockRepositoryHelper(int timeoutSec) {
  if (!lockConnection_) lockConnection_ = GetConnection();
  if (!noHeartBeat_) {
    // A connection that keeps failing its test is replaced, but not forever:
    // as many times as the pool has slots, and ten more.
    for (int attempt = 0;; ++attempt) {
      std::string state;
      if (lockConnection_->TestConnection(&state, false)) break;
      // PostgreSQL names a missing table 42P01 where ODBC says 42S02.
      if (state == "42S02" || (dbType_ == PostgreSQL && state == "42P01")) {
        VdbLog(3, "[Vdb::LockRepositoryHelper] Missing table yult_dual");
        throw VdbError(kFormat, -21);
      }
      lockConnection_->healthy = false;
      if (attempt >= poolSize_ + 10) {
        VdbODBCError err(SQL_HANDLE_DBC, lockConnection_->hdbc);
        lockConnection_->Release();
        lockConnection_ = nullptr;
        VdbLog(3, "[Vdb::LockRepositoryHelper] No working connection for the repository lock");
        throw err;
      }
      lockConnection_->Release();
      lockConnection_ = nullptr;
      lockConnection_ = GetConnection();
    }
  }
  SQLHDBC hdbc = lockConnection_->hdbc;
  if (!hdbc) return false;
  SQLHSTMT st = nullptr;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &st))) {
    VdbODBCError e(SQL_HANDLE_DBC, hdbc);
    VdbLog(3, "[Vdb::LockRepositoryHelper] failed to allocate handle: %1:%2", e.GetSQLState(), e.GetNativeError());
    throw e;
  }
  struct Free {
    SQLHSTMT h;
    ~Free() { SQLFreeHandle(SQL_HANDLE_STMT, h); }
  } free{st};
  if (!SQL_SUCCEEDED(SQLSetStmtAttr(st, SQL_ATTR_QUERY_TIMEOUT, (SQLPOINTER)(SQLULEN)timeoutSec, 0))) {
    VdbODBCError e(SQL_HANDLE_STMT, st);
    VdbLog(5, "[Vdb::LockRepositoryHelper] %1:%2Setting timeout for SQL statements not supported", e.GetSQLState(),
           e.GetNativeError());
  }
  std::string exclusive, shared;
  switch (dbType_) {
    case SqlServer: exclusive = kSqlServerExclusive; shared = kSqlServerShared; break;
    case PostgreSQL: exclusive = kPgExclusive; shared = kPgShared; break;
    case Oracle: exclusive = OracleRequest("DBMS_LOCK.X_MODE"); shared = OracleRequest("DBMS_LOCK.S_MODE"); break;
    default: return false;
  }
  bool exclusiveHeld = RunLockStatement(st, exclusive, "[Vdb::LockRepositoryHelper] Failed to get exclusive lock: %1:%2:%3");
  bool result = exclusiveHeld;
  // A failed statement can leave the transaction aborted; end it so the
  // shared attempt runs (session locks survive a rollback).
  if (!exclusiveHeld) SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_ROLLBACK);
  if (!exclusiveHeld && IsNoHeartBeat()) {
    VdbLog(6, "[Vdb::LockRepositoryHelper] No heartbeat from other KR instance");
    result = RunLockStatement(st, shared, "[Vdb::LockRepositoryHelper] Failed to get shared lock: %1:%2:%3");
  }
  SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT);
  if (exclusiveHeld && dbType_ == SqlServer) {
    if (RunLockStatement(st, kSqlServerRelease, "[Vdb::LockRepositoryHelper] Failed to downgrade lock: %1:%2:%3"))
      RunLockStatement(st, kSqlServerShared, "[Vdb::LockRepositoryHelper] Failed to downgrade lock: %1:%2:%3");
  } else if (exclusiveHeld && dbType_ == Oracle) {
    RunLockStatement(st, kOracleDowngrade, "[Vdb::LockRepositoryHelper] Failed to downgrade lock: %1:%2:%3");
  }
  return result;
}

bool Vdb::IsNoHeartBeat() {
  Connection* c = nullptr;
  bool answer = false;
  struct Own : VdbConnectionBase {
    Own(Vdb* db, Connection* c) : VdbConnectionBase(db) {
      conn_ = c;
      queryTimeout_ = db->GetQueryTimeout();
    }
  };
  try {
    c = GetConnection();
    c->inTransaction = false;
    Own owner(this, c);
    auto read = [&](std::string& value) {
      VdbStatement st(owner, "SELECT DUMMY FROM YULT_DUAL");
      st.Execute();
      if (!st.Fetch()) return false;
      value = st.GetResult(0).GetString();
      return true;
    };
    std::string first, second;
    bool r1 = read(first);
    SQLEndTran(SQL_HANDLE_DBC, c->hdbc, SQL_ROLLBACK);
    if (timings_.heartbeatWatch) {
      timings_.heartbeatWatch();
    } else {
      Fennix::UncheckedSleep(timings_.heartbeatWatchUs);
    }
    bool r2 = read(second);
    if (r1 && r2) {
      // The whole value: a counter going from 10 to 11 is alive.
      answer = first == second;
    } else {
      VdbLog(4, "No data fetched from yult_dual");
    }
    c->ClearStatements();
  } catch (const VdbError& e) {
    VdbLog(4, "[Vdb::IsNoHeartBeat] VdbError: %1", e.GetMessage());
    answer = false;
  }
  if (c) c->Release();
  return answer;
}

void Vdb::UnlockRepository() {
  std::lock_guard lk(lockMutex_);
  if (!lockConnection_) return;
  if (!noHeartBeat_) {
    if (heartBeatItem_) {
      heartBeatItem_->Cancel();
      heartBeatItem_ = nullptr;
    }
    if (lockState_ == 2) return;
  }
  if (dbType_ == None) {
    lockState_ = 2;
    lockConnection_->Release();
    lockConnection_ = nullptr;
    return;
  }
  SQLHSTMT st = nullptr;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, lockConnection_->hdbc, &st)))
    throw VdbODBCError(SQL_HANDLE_DBC, lockConnection_->hdbc);
  std::string sql = dbType_ == Oracle ? kOracleRelease : dbType_ == SqlServer ? kSqlServerRelease : kPgRelease;
  SQLRETURN rc = SQLExecDirect(st, (SQLCHAR*)sql.c_str(), SQL_NTS);
  bool ok = SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA;
  std::optional<VdbSQLExecError> err;
  if (!ok) err.emplace(st, sql);
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  lockState_ = 2;
  lockConnection_->Release();
  lockConnection_ = nullptr;
  if (err) throw *err;
}

}  // namespace ZyvoVdb
