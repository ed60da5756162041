// The pooled connection: opening and closing it, the statement records it
// keeps, commit, release, mending and playing back. Apart from vdb.cpp and
// vdb_connection.cpp because it keeps and runs statements, whose unit
// includes both.
#include <utility>

#include "lib/vdb/vdb.h"
#include "lib/vdb/vdb_connection.h"
#include "lib/vdb/vdb_log.h"
#include "lib/vdb/vdb_open.h"
#include "lib/vdb/vdb_statement.h"

namespace ZyvoVdb {

Vdb::Connection::Connection(Vdb* d) : db(d) {
  db->openConnections_.fetch_add(1);
  if (db->dbType_ == None) return;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, db->env_, &hdbc))) {
    db->openConnections_.fetch_sub(1);
    throw VdbODBCError(SQL_HANDLE_ENV, db->env_);
  }
  auto fail = [&] {
    VdbODBCError err(SQL_HANDLE_DBC, hdbc);
    SQLFreeHandle(SQL_HANDLE_DBC, hdbc);
    hdbc = nullptr;
    db->openConnections_.fetch_sub(1);
    throw err;
  };
  {
    PasswordBuffer pw;
    if (!GetPassword(db->password_, pw)) fail();
    if (!SQL_SUCCEEDED(db->Connect(hdbc, db->dsn_, db->user_, pw.buf))) fail();
  }
  if (!SQL_SUCCEEDED(SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0))) {
    VdbODBCError err(SQL_HANDLE_DBC, hdbc);
    SQLDisconnect(hdbc);
    SQLFreeHandle(SQL_HANDLE_DBC, hdbc);
    hdbc = nullptr;
    db->openConnections_.fetch_sub(1);
    throw err;
  }
  handleSerial = NextHandleSerial();
  autocommit = false;
  inTransaction = true;
  createdMin = NowMinutes();
  int64_t r = db->refreshMinutes_;
  if (r <= 0) {
    expiresMin = INT64_MAX;
  } else if (r == 1) {
    expiresMin = createdMin + 1;
  } else {
    uint32_t next = NextExpiryRandom();
    int64_t half = r / 2;
    expiresMin = createdMin + half + static_cast<int64_t>(next % static_cast<uint64_t>(half));
  }
}

Vdb::Connection::~Connection() {
  db->openConnections_.fetch_sub(1);
  if (cachedStmt) SQLFreeHandle(SQL_HANDLE_STMT, cachedStmt);
  if (hdbc) {
    SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_ROLLBACK);
    SQLDisconnect(hdbc);
    SQLFreeHandle(SQL_HANDLE_DBC, hdbc);
  }
  statements.clear();
}

// --- transaction operations -----------------------------------------------

bool Vdb::Connection::IsThreadConnection() {
  VdbWriteConnection* w = db->GetTLSConnection();
  return w && w->GetConnection() == this;
}

void Vdb::Connection::SetAutoCommit(bool on) {
  if (autocommit == on || !hdbc) {
    autocommit = on;
    return;
  }
  SQLRETURN rc = SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT,
                                   (SQLPOINTER)(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0);
  if (!SQL_SUCCEEDED(rc)) throw VdbODBCError(SQL_HANDLE_DBC, hdbc);
  autocommit = on;
}

void Vdb::Connection::AddStatement(Fennix::Ref<VdbStatementInfo> rec) {
  inTransaction = true;
  // A statement run with autocommit on is committed already; playing it
  // back after a mend would apply it twice.
  if (autocommit) return;
  statements.push_back(std::move(rec));
}

bool Vdb::Connection::HasUncommittedStatements() const {
  for (const auto& s : statements)
    if (!s->readOnly) return true;
  return false;
}

void Vdb::Connection::LogTransaction(int level, const char* label, bool force) {
  if (!VdbLogEnabled(level)) return;
  int64_t elapsed = NowMs() - transactionStartMs;
  if (!force && elapsed <= db->GetTransactionLogTime() &&
      static_cast<int64_t>(statements.size()) <= db->GetTransactionLogStatements())
    return;
  VdbLog(level, "[Vdb::Connection::%1] Transaction took %2 ms with %3 statements", label, elapsed, statements.size());
  int i = 0;
  for (const auto& s : statements) VdbLog(level, "[Vdb::Connection::%1] SQL Statement %2: %3", label, ++i, s->sql);
}

SQLRETURN Vdb::Connection::CommitOnce() {
  commitNotSent_ = false;
  commitXid_.reset();
  if (!hdbc) return SQL_SUCCESS;
  // On PostgreSQL, learn the transaction id first: should the answer to
  // COMMIT be lost, the server can then tell whether it committed. When
  // this probe already fails, COMMIT was never sent.
  if (db->GetDBType() == PostgreSQL && HasUncommittedStatements()) {
    SQLHSTMT st = nullptr;
    bool ok = SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &st));
    if (ok) {
      const char* q = "SELECT txid_current_if_assigned()";
      ok = SQL_SUCCEEDED(SQLExecDirect(st, (SQLCHAR*)q, SQL_NTS)) && SQL_SUCCEEDED(SQLFetch(st));
      if (ok) {
        SQLBIGINT xid = 0;
        SQLLEN ind = 0;
        ok = SQL_SUCCEEDED(SQLGetData(st, 1, SQL_C_SBIGINT, &xid, 0, &ind));
        if (ok && ind != SQL_NULL_DATA) commitXid_ = xid;
      }
      SQLFreeHandle(SQL_HANDLE_STMT, st);
    }
    if (!ok) {
      commitNotSent_ = true;
      return SQL_ERROR;
    }
  }
  SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT);
  if (SQL_SUCCEEDED(rc) && db->InjectCommitFault()) rc = SQL_ERROR;
  return rc;
}

// Called on the mended connection after a failed commit.
Vdb::Connection::CommitOutcome Vdb::Connection::ResolveFailedCommit() {
  if (commitNotSent_) return CommitOutcome::NotCommitted;
  if (db->GetDBType() != PostgreSQL || db->GetServerVersionNumber() < 100000) return CommitOutcome::Unknown;
  if (!HasUncommittedStatements()) return CommitOutcome::NotCommitted;
  if (!commitXid_) return CommitOutcome::NotCommitted;  // nothing was written
  SQLHSTMT st = nullptr;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &st))) return CommitOutcome::Unknown;
  std::string q = "SELECT txid_status(" + std::to_string(*commitXid_) + ")";
  CommitOutcome r = CommitOutcome::Unknown;
  if (SQL_SUCCEEDED(SQLExecDirect(st, (SQLCHAR*)q.c_str(), SQL_NTS)) && SQL_SUCCEEDED(SQLFetch(st))) {
    char buf[32] = {};
    SQLLEN ind = 0;
    if (SQL_SUCCEEDED(SQLGetData(st, 1, SQL_C_CHAR, buf, sizeof buf, &ind)) && ind != SQL_NULL_DATA) {
      std::string s = buf;
      if (s == "committed") r = CommitOutcome::Committed;
      else if (s == "aborted") r = CommitOutcome::NotCommitted;
    }
  }
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_ROLLBACK);
  return r;
}

void Vdb::Connection::Commit(VdbConnectionBase& owner) {
  int64_t start = NowMs();
  bool isThread = IsThreadConnection();
  if (inTransaction) db->RunEndHooks(true, isThread, true);
  int n = GetCommitRetryCount();
  if (n >= 0) {
    SQLRETURN rc = CommitOnce();
    bool committed = SQL_SUCCEEDED(rc);
    while (!committed) {
      VdbODBCError failure(SQL_HANDLE_DBC, hdbc);
      VdbLog(3, "[Vdb::Connection::Commit] Connection commit failed: %1. Start retrying %2 more times.", rc, n);
      owner.SetMended(true);
      bool resolved = false;
      bool replayed = false;
      do {
        if (n == 0) throw failure;
        Mend();
        if (!resolved) {
          resolved = true;
          CommitOutcome outcome = ResolveFailedCommit();
          if (outcome == CommitOutcome::Committed) {
            VdbLog(4, "[Vdb::Connection::Commit] The server reports the transaction committed; nothing is played back");
            committed = true;
            break;
          }
          if (outcome == CommitOutcome::Unknown) {
            // Playing back could apply the statements a second time.
            VdbLog(3, "[Vdb::Connection::Commit] Commit outcome unknown; not playing back %1 statements",
                   statements.size());
            throw failure;
          }
        }
        replayed = Replay(owner, false);
        --n;
      } while (!replayed);
      if (committed) break;
      rc = CommitOnce();
      committed = SQL_SUCCEEDED(rc);
    }
    if (db->IsTrace()) VdbLog(6, "[Vdb]commit");
    db->CountCommit();
  }
  LogTransaction(7, "Commit", false);
  transactionStartMs = NowMs();
  ClearStatements();
  if (inTransaction) {
    db->RunEndHooks(false, isThread, true);
    inTransaction = false;
  }
  db->ObserveCommit(NowMs() - start);
}

void Vdb::Connection::Release() {
  bool isThread = IsThreadConnection();
  if (inTransaction) db->RunEndHooks(true, isThread, false);
  if (hdbc && !autocommit) SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_ROLLBACK);
  if (inTransaction) {
    db->RunEndHooks(false, isThread, false);
    inTransaction = false;
  }
  LogTransaction(7, "Release", false);
  ClearStatements();
  replaying = false;
  inUse = false;
  db->ReturnConnection(this);
}

void Vdb::Connection::Mend() {
  VdbLog(6, "[Vdb::Connection::Mend] Mending the connection ");
  if (hdbc) SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_ROLLBACK);
  db->CountMend();
  Fennix::UncheckedSleep(static_cast<int64_t>(db->GetMendPause()) * 1000);
  Connection* other = db->GetConnection();
  for (int i = 0; i < db->GetPoolSize() + 10 && !other->TestConnection(nullptr, false); ++i) {
    other->healthy = false;
    other->Release();
    other = db->GetConnection();
  }
  std::swap(hdbc, other->hdbc);
  std::swap(handleSerial, other->handleSerial);
  std::swap(cachedStmt, other->cachedStmt);
  std::swap(autocommit, other->autocommit);
  other->healthy = false;
  other->inTransaction = false;
  other->Release();
  SetAutoCommit(false);
}

bool Vdb::Connection::Replay(VdbConnectionBase& owner, bool quiet) {
  if (statements.empty()) return true;
  if (!quiet) db->CountReplay();
  replaying = true;
  struct Clear {
    bool& f;
    ~Clear() { f = false; }
  } clear{replaying};
  auto records = statements;  // executing must not disturb the list
  for (auto& rec : records) {
    if (rec->readOnly) continue;
    VdbStatement st(owner, *rec);
    if (!quiet) VdbLog(6, "Playing back %1", rec->sql);
    int r = st.Execute(true);
    if (r == 2) return false;
    if (r == 3) return true;
  }
  return true;
}

bool Vdb::Connection::TestConnection(std::string* sqlState, bool raise) {
  if (!hdbc) return true;
  SQLHSTMT st = nullptr;
  auto fail = [&](const char* what, SQLSMALLINT type, SQLHANDLE h) {
    VdbODBCError err(type, h);
    VdbLog(3, what, err.GetSQLState(), err.GetNativeError());
    if (sqlState) *sqlState = err.GetSQLState();
    if (st) SQLFreeHandle(SQL_HANDLE_STMT, st);
    if (raise) throw err;
    return false;
  };
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &st))) {
    st = nullptr;
    return fail("Vdb::Connection::TestConnection SQLAllocHandle failed: %1:%2", SQL_HANDLE_DBC, hdbc);
  }
  const std::string& sql = db->GetTestStatement();
  if (!SQL_SUCCEEDED(SQLPrepare(st, (SQLCHAR*)sql.c_str(), SQL_NTS)))
    return fail("Vdb::Connection::TestConnection SQLPrepare failed: %1:%2", SQL_HANDLE_STMT, st);
  SQLRETURN rc = SQLExecute(st);
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA)
    return fail("Vdb::Connection::TestConnection SQLExecute failed: %1:%2", SQL_HANDLE_STMT, st);
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  st = nullptr;
  if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT)))
    return fail("Vdb::Connection::TestConnection SQLEndTran failed: %1:%2", SQL_HANDLE_DBC, hdbc);
  return true;
}

void Vdb::Connection::ClearStatements() { statements.clear(); }

}  // namespace ZyvoVdb
