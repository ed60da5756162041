/*
 * Runs SQL through ODBC for one connection and repeats it when the connection breaks. Parameters
 * are collected first; Execute then prepares the handle on first use, binds, runs the text and
 * records it on the connection, after which Fetch and GetResult read the rows. On a recoverable
 * error Recover mends the connection and replays the transaction's earlier statements before
 * Execute tries again. The connection's handle serial, noted at preparation, shows whether a
 * statement handle still belongs to the present connection handle. A finished handle is reset
 * according to the bits in handleState_ and parked on the connection for the next statement.
 */
#include "lib/vdb/vdb_statement.h"

#include <cstring>

#include "lib/fennix/system.h"
#include "lib/vdb/vdb_connection.h"
#include "lib/vdb/vdb_log.h"

namespace ZyvoVdb {

// --- SQLList ----------------------------------------------------------------

void SQLList::SetSql(size_t id, const std::string& text, DBType kind) {
  // Slot 0 holds the default text, so a database kind uses slot 1 + kind. An id or kind out of
  // range is ignored without an error.
  if (id < texts_.size() && kind >= Oracle && kind <= PostgreSQL) texts_[id][1 + kind] = text;
}

void SQLList::SetDefaultSql(size_t id, const std::string& text) {
  if (id < texts_.size()) texts_[id][0] = text;
}

// Falls back to the default text when the kind has none of its own or is out of range; an unknown
// id gives an empty text.
std::string SQLList::GetSql(size_t id, DBType kind) const {
  if (id >= texts_.size()) return {};
  const auto& e = texts_[id];
  if (kind >= Oracle && kind <= PostgreSQL && !e[1 + kind].empty()) return e[1 + kind];
  return e[0];
}

// --- construction -------------------------------------------------------------

VdbStatement::VdbStatement(VdbConnectionBase& c, const std::string& sql) : owner_(c), sql_(sql) {}
// A null pointer becomes an empty text, because building a std::string from null is undefined.
VdbStatement::VdbStatement(VdbConnectionBase& c, const char* sql) : owner_(c), sql_(sql ? sql : "") {}
// The text is picked once, for the kind the database has at construction.
VdbStatement::VdbStatement(VdbConnectionBase& c, const SQLList& list, size_t id)
    : owner_(c), sql_(list.GetSql(id, c.GetVdb()->GetDBType())) {}

// Rebuilds a statement from its record. The parameters are copied, so running this statement
// leaves the record fit for another replay, and source_ leads back to the record so that Execute
// can mark it as applied.
VdbStatement::VdbStatement(VdbConnectionBase& c, VdbStatementInfo& rec) : owner_(c), sql_(rec.sql) {
  for (const auto& p : rec.params) params_.push_back(Fennix::Ref<BindValue>(new BindValue(*p)));
  source_ = Fennix::Ref<VdbStatementInfo>(&rec);
}

// Parks the handle on the connection if its slot is free and the reset succeeds, and frees it
// otherwise. Both happen only while the serial still matches; a stale handle must not be passed to
// ODBC again.
VdbStatement::~VdbStatement() {
  Vdb::Connection* conn = owner_.GetConnection();
  if (hstmt_) {
    if (conn && conn->hdbc && preparedOnSerial_ == conn->handleSerial) {
      if (!conn->cachedStmt && ResetHandle()) {
        conn->cachedStmt = hstmt_;
      } else {
        SQLFreeHandle(SQL_HANDLE_STMT, hstmt_);
      }
    }
    // A handle of an older connection handle went with that connection.
    hstmt_ = nullptr;
  }
}

// Returns the handle to the state of a new one, undoing just what handleState_ says was changed.
// With state 5 (1 + 4) it closes the cursor, unbinds the columns and sets the parameter set size
// back to 1. On false the handle must not be reused; the destructor then frees it.
bool VdbStatement::ResetHandle() {
  auto failed = [&](const char* what) {
    // The diagnostics are read first, since the next ODBC call on the handle would discard them.
    VdbODBCError e(SQL_HANDLE_STMT, hstmt_);
    VdbLog(6, what, e.GetSQLState(), e.GetNativeError(), sql_);
    handleState_ = 0;
    return false;
  };
  if (!SQL_SUCCEEDED(SQLFreeStmt(hstmt_, SQL_CLOSE))) return failed("SQLFreeStmt SQL_CLOSE failed: %1 %2 '%3'");
  // Bound column buffers belong to the former user of the handle; a later fetch would write into
  // them if they stayed bound.
  if ((handleState_ & 1) && !SQL_SUCCEEDED(SQLFreeStmt(hstmt_, SQL_UNBIND)))
    return failed("SQLFreeStmt SQL_UNBIND failed %1 %2 '%3'");
  if ((handleState_ & 2) && !SQL_SUCCEEDED(SQLFreeStmt(hstmt_, SQL_RESET_PARAMS)))
    return failed("SQLFreeStmt SQL_RESET_PARAMS failed %1 %2 '%3'");
  if ((handleState_ & 4) && !SQL_SUCCEEDED(SQLSetStmtAttr(hstmt_, SQL_ATTR_PARAMSET_SIZE, (SQLPOINTER)1, 0)))
    return failed("SQLSetStmtAttr failed %1 %2 '%3'");
  // The row count and status pointers are the caller's memory as well, so they are cleared along
  // with the array size.
  if ((handleState_ & 8) && (!SQL_SUCCEEDED(SQLSetStmtAttr(hstmt_, SQL_ATTR_ROW_ARRAY_SIZE, (SQLPOINTER)1, 0)) ||
                             !SQL_SUCCEEDED(SQLSetStmtAttr(hstmt_, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0)) ||
                             !SQL_SUCCEEDED(SQLSetStmtAttr(hstmt_, SQL_ATTR_ROW_STATUS_PTR, nullptr, 0))))
    return failed("SQLSetStmtAttr failed %1 %2 '%3'");
  handleState_ = 0;
  return true;
}

// Fills gaps on the way: GetParam(2) on an empty list creates positions 0, 1 and 2, and those not
// given a value stay NULL. The list holds references, so a returned BindValue stays in place while
// the list grows.
VdbStatement::BindValue& VdbStatement::GetParam(size_t pos) {
  while (params_.size() <= pos) params_.push_back(Fennix::Ref<BindValue>(new BindValue(batchSize_)));
  return *params_[pos];
}

// Gets a handle, parked or new, and prepares the text on it. A failure throws; Execute catches it
// and decides whether to try again.
void VdbStatement::PrepareHandle() {
  Vdb::Connection* conn = owner_.GetConnection();
  // Noted before anything can throw, so that Recover and the destructor can judge any handle
  // stored below.
  preparedOnSerial_ = conn->handleSerial;
  if (conn->cachedStmt) {
    // Emptying the slot in the same step keeps two statements from using one handle.
    hstmt_ = std::exchange(conn->cachedStmt, nullptr);
  } else {
    SQLHSTMT st = nullptr;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, conn->hdbc, &st))) {
      VdbLog(3, "[VdbStatement::PrepareHandle] Error on allocating statement handle for %1", sql_);
      // No statement handle exists yet, so the error details come from the connection handle.
      throw VdbODBCError(SQL_HANDLE_DBC, conn->hdbc);
    }
    hstmt_ = st;
    // Only a new handle gets the timeout; ResetHandle leaves it alone, so a parked handle keeps
    // what it was given. A timeout of 0 sets nothing, and a driver that refuses the setting does
    // not stop the statement.
    if (int t = owner_.GetQueryTimeout(); t != 0) {
      if (!SQL_SUCCEEDED(SQLSetStmtAttr(hstmt_, SQL_ATTR_QUERY_TIMEOUT, (SQLPOINTER)(SQLULEN)t, 0)))
        VdbLog(4, "[VdbStatement::PrepareHandle] Ignore error for setting query timeout for statement %1", sql_);
    }
  }
  if (!SQL_SUCCEEDED(SQLPrepare(hstmt_, (SQLCHAR*)sql_.c_str(), SQL_NTS))) {
    VdbLog(3, "[VdbStatement::PrepareHandle] Error on preparing statement %1", sql_);
    throw VdbODBCError(SQL_HANDLE_STMT, hstmt_);
  }
}

// Gives 0 when no parameter is an array, the shared length when all are arrays of one length, and
// -1 for a mix. Lengths 3 and 3 give 3; lengths 3 and 0 give -1, so a single value cannot stand
// beside arrays.
int VdbStatement::CommonArrayLength() const {
  // -2 marks that no parameter has been looked at yet.
  int n = -2;
  bool anyArray = false;
  for (const auto& p : params_)
    if (p->arrayLength_ > 0) anyArray = true;
  if (!anyArray) return 0;
  for (const auto& p : params_) {
    if (n == -2) n = p->arrayLength_;
    else if (p->arrayLength_ != n) return -1;
  }
  return n <= 0 ? -1 : n;
}

// Callers pass false where the handle may have failed or been dropped during recovery. Where it
// lives on, the size must return to 1, or a later execution with single values would still ask for
// the old number of rows.
void VdbStatement::ReleaseAllArrays(bool resetParamset) {
  for (auto& p : params_) p->ReleaseArrays();
  if (resetParamset && hstmt_) SQLSetStmtAttr(hstmt_, SQL_ATTR_PARAMSET_SIZE, (SQLPOINTER)1, 0);
}

// Each try mends the connection and replays the recorded statements, ending at the first replay
// that succeeds. Afterwards this statement is unprepared, so Execute has to prepare and bind
// again. A retry count of 0 gives false at once.
bool VdbStatement::Recover() {
  Vdb::Connection* conn = owner_.GetConnection();
  if (!conn->statements.empty()) {
    VdbLog(6, "[VdbStatement] SQL statements being replayed: ");
    for (const auto& r : conn->statements) VdbLog(6, " %1", r->sql);
  }
  for (int i = 0; i < conn->GetCommitRetryCount(); ++i) {
    // Freed before Mend, while the serial still proves that the handle belongs to the live
    // connection.
    if (hstmt_ && preparedOnSerial_ == conn->handleSerial) SQLFreeHandle(SQL_HANDLE_STMT, hstmt_);
    hstmt_ = nullptr;
    handleState_ = 0;
    conn->Mend();
    prepared_ = false;
    if (conn->Replay(owner_, false)) return true;
  }
  VdbLog(3, "[VdbStatement] Failed to recover from database error");
  return false;
}

void VdbStatement::LogExecution(int level, const char* word, int64_t t0, const VdbODBCDiagList* diags) {
  // Checked first so that no text is built for a level that is switched off.
  if (!VdbLogEnabled(level)) return;
  VdbLog(level, "[VdbStatement] SQL execution %1: %2", word, sql_);
  VdbLog(level, "[VdbStatement] Execution elapsed time: %1 ms", NowMs() - t0);
  if (diags) {
    struct {
      const char* name;
      const VdbODBCDiagList::List* list;
    } lists[] = {{"Statement", &diags->StatementRecords},
                 {"Connection", &diags->ConnectionRecords},
                 {"Environment", &diags->EnvironmentRecords}};
    for (const auto& l : lists) {
      int i = 0;
      for (const auto& r : *l.list) {
        // The length reported by the driver may be negative or exceed the stored text, so it is
        // held between 0 and 2047; strnlen then also stops at a terminator.
        size_t n = std::min<size_t>(r->textLength < 0 ? 0 : r->textLength, 2047);
        VdbLog(level, "[VdbStatement] %1 diagnostic data from driver is %2:%3:%4:%5", l.name,
               std::string(r->sqlState, strnlen(r->sqlState, 5)), i++, r->nativeError,
               std::string(r->messageText, strnlen(r->messageText, n)));
      }
    }
  }
  LogBindParameters(level, params_, owner_.GetVdb()->GetMaxArrElemToPrint(), sql_);
}

// Adds the statement to the list that Recover replays. On the last use, text and parameters are
// moved rather than copied, which leaves this object without either, so it cannot be executed
// again. A SELECT is listed without its parameters.
void VdbStatement::Record(bool lastUse) {
  Fennix::Ref<VdbStatementInfo> rec(new VdbStatementInfo);
  // Decided before the text is moved away below.
  rec->readOnly = BeginsWithKeyword(sql_, "SELECT");
  if (lastUse) {
    rec->sql = std::move(sql_);
    sql_.clear();
    if (!rec->readOnly) rec->params = std::move(params_);
    params_.clear();
  } else {
    rec->sql = sql_;
    if (!rec->readOnly)
      for (const auto& p : params_) rec->params.push_back(Fennix::Ref<BindValue>(new BindValue(*p)));
  }
  owner_.GetConnection()->AddStatement(std::move(rec));
}

// Returns 0 when done, 1 when no row was affected and 2 when a recoverable error struck during a
// replay; other failures throw. Each round of the loop is one complete try: prepare if needed,
// bind, execute.
int VdbStatement::Execute(bool lastUse) {
  Vdb* db = owner_.GetVdb();
  // Failed binds and failed executions draw on the same budget. With a retry count of 3 the third
  // failure is thrown to the caller.
  int budget = owner_.GetConnection()->GetCommitRetryCount();
  int n = CommonArrayLength();
  if (n < 0) {
    VdbLog(3, "[VdbStatement::Execute]Bind parameters have different batch size");
    throw VdbError(kFormat, -23, sql_.c_str());
  }
  for (;;) {
    Vdb::Connection* conn = owner_.GetConnection();
    // Taken anew in each round, so the elapsed time covers the last try alone, including its
    // preparation and binding.
    int64_t t0 = NowMs();
    // Another statement mended the connection since this one was prepared:
    // the old handle went with the old connection handle.
    if (prepared_ && preparedOnSerial_ != conn->handleSerial) {
      prepared_ = false;
      hstmt_ = nullptr;
      handleState_ = 0;
    }
    try {
      if (!prepared_) {
        // Set ahead of the call; if preparing fails, Recover clears it again and the next round
        // prepares afresh.
        prepared_ = true;
        PrepareHandle();
      }
      if (n > 0) {
        if (!SQL_SUCCEEDED(SQLSetStmtAttr(hstmt_, SQL_ATTR_PARAMSET_SIZE, (SQLPOINTER)(SQLULEN)n, 0))) {
          VdbLog(3, "[VdbStatement::Execute] Error setting SQL_ATTR_PARAMSET_SIZE to %1 for %2", n, sql_);
          throw VdbODBCError(SQL_HANDLE_STMT, hstmt_);
        }
        // Tells ResetHandle to put the size back before another statement gets this handle.
        handleState_ |= 4;
        if (!SQL_SUCCEEDED(SQLSetStmtAttr(hstmt_, SQL_ATTR_PARAM_BIND_TYPE, (SQLPOINTER)SQL_PARAM_BIND_BY_COLUMN, 0))) {
          VdbLog(3, "[VdbStatement::Execute] Error setting SQL_ATTR_PARAM_BIND_TYPE for %1", sql_);
          throw VdbODBCError(SQL_HANDLE_STMT, hstmt_);
        }
        ArrayBindParameters();
      } else {
        BindParameters();
      }
    } catch (const VdbODBCError& e) {
      VdbLog(6, "[VdbStatement::Execute] Retry for %1", e.GetMessage());
      if (n > 0) FreeStringBuffers();
      --budget;
      // Recovery is tried last, and not at all inside a replay, where it would start a second
      // replay within the first.
      if (budget <= 0 || conn->replaying || !Recover()) {
        if (n > 0) ReleaseAllArrays(false);
        throw;
      }
      continue;
    }
    if (db->IsTrace()) VdbLog(6, "[VdbStatement]Executing SQL: %1", sql_);
    SQLRETURN rc;
    {
      Fennix::System::ScopedThreadState ts("statement", sql_.substr(0, 64));
      rc = SQLExecute(hstmt_);
    }
    if (n > 0) FreeStringBuffers();
    int result = 0;
    if (SQL_SUCCEEDED(rc)) {
      db->CountExecuted();
    } else {
      // Collected while the failed handle still exists, because Recover frees it.
      VdbODBCDiagList diags(hstmt_, conn->hdbc, db->GetEnv());
      // Servers quote offending values in their messages ("invalid input
      // syntax ... \"value\""): secrets leave them before anything logs them.
      Redact(diags, SecretValues());
      // After a failed commit the layer replays only what is known not to
      // have been committed, so a conflict then is a real one and is not
      // taken as proof that the earlier commit succeeded.
      if (source_ && !source_->applied && !owner_.IsMended() && IsIgnoreableReplayError(source_->sql, rc, diags))
        source_->applied = true;
      // ODBC reports an update or delete that met no row this way. It counts as success: it is
      // timed and recorded like any other, and the caller sees 1.
      if (rc == SQL_NO_DATA) {
        result = 1;
      } else {
        VdbSQLExecError err(diags.First(), sql_);
        VdbLog(3, "[VdbStatement] Execute result code: %1", rc);
        LogExecution(3, "failed", t0, &diags);
        // An error that a new connection would not cure is thrown at once. The handle is still
        // usable, so its parameter set size is reset too.
        if (!db->IsRecoverableDiagList(diags, db->GetDBType(), owner_.GetQueryTimeout() != 0)) {
          if (n > 0) ReleaseAllArrays(true);
          VdbLog(3, "[VdbStatement] SQLError was thrown: %1", err.GetMessage());
          throw err;
        }
        // The replay's caller learns of the failure from the 2 and no nested recovery starts.
        if (conn->replaying) {
          if (n > 0) ReleaseAllArrays(true);
          return 2;
        }
        // Recover runs before the budget is counted down, so the connection is mended even when
        // this statement gives up.
        if (!Recover() || --budget <= 0) {
          if (n > 0) ReleaseAllArrays(false);
          VdbLog(3, "[VdbStatement] SQLError was thrown: %1", err.GetMessage());
          throw err;
        }
        continue;
      }
    }
    int64_t elapsed = NowMs() - t0;
    db->ObserveStatement(elapsed);
    if (elapsed > db->GetStatementLogTime()) {
      // A successful call can leave warnings as well; they pass through Redact before being
      // logged, as errors do.
      VdbODBCDiagList diags(hstmt_, conn->hdbc, db->GetEnv());
      Redact(diags, SecretValues());
      LogExecution(4, "took too long", t0, &diags);
    }
    // A statement run by a replay is already in the connection's list, and recording it again
    // would double it.
    bool record = !conn->replaying && recorded_;
    if (!lastUse && n > 0) {
      // Copied before the arrays are released, as the record would otherwise hold empty arrays.
      // The release then lets the caller append the next batch.
      if (record) Record(false);
      ReleaseAllArrays(true);
    } else if (record) {
      Record(lastUse);
    }
    return result;
  }
}

// Gives true for a row and false at the end of the rows, and throws on SQL_ERROR.
bool VdbStatement::Fetch() {
  SQLRETURN rc = SQLFetch(hstmt_);
  if (rc == SQL_ERROR) {
    VdbSQLExecError err(hstmt_, sql_);
    VdbLog(3, "[VdbStatement::Fetch] SQLError was thrown: %1", err.GetMessage());
    throw err;
  }
  // GetResult refuses to read unless this is set.
  rowAvailable_ = SQL_SUCCEEDED(rc);
  if (!rowAvailable_ && rc != SQL_NO_DATA) VdbLog(3, "[VdbStatement::Fetch] SQLFetch returns code %1", rc);
  return rowAvailable_;
}

// Positions count from 0. The same ResultValue is handed out each time, so a reference from an
// earlier call moves to the new column: read one value before asking for the next.
VdbStatement::ResultValue& VdbStatement::GetResult(unsigned pos) {
  if (!rowAvailable_) {
    VdbLog(3, "[VdbStatement::GetResult] Error to get result at pos: %1 as not fetched for SQL \"%2\"", pos, sql_);
    throw VdbError(kFormat, -11, "");
  }
  if (!result_) result_ = std::make_unique<ResultValue>(sql_, owner_.GetVdb());
  result_->Set(pos, hstmt_);
  return *result_;
}

// Columns count from 1 here, as in ODBC and unlike GetResult. The handle comes into being in
// Execute, so call this afterwards, and keep the buffers alive while rows are fetched.
void VdbStatement::BindCol(SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER buffer, SQLLEN bufferLength,
                           SQLLEN* indicator) {
  // -1 is SQL_NULL_DATA, so an indicator the driver never writes reads as NULL.
  if (indicator) *indicator = -1;
  if (!SQL_SUCCEEDED(SQLBindCol(hstmt_, column, cType, buffer, bufferLength, indicator)))
    throw VdbODBCError(SQL_HANDLE_STMT, hstmt_);
  handleState_ |= 1;
}

void VdbStatement::SetRowArray(SQLULEN rows, SQLULEN* fetched, SQLUSMALLINT* status) {
  // Set before the calls, so that ResetHandle also undoes a setup that failed halfway.
  handleState_ |= 8;
  if (!SQL_SUCCEEDED(SQLSetStmtAttr(hstmt_, SQL_ATTR_ROW_BIND_TYPE, (SQLPOINTER)SQL_BIND_BY_COLUMN, 0)) ||
      !SQL_SUCCEEDED(SQLSetStmtAttr(hstmt_, SQL_ATTR_ROW_ARRAY_SIZE, (SQLPOINTER)rows, 0)) ||
      !SQL_SUCCEEDED(SQLSetStmtAttr(hstmt_, SQL_ATTR_ROWS_FETCHED_PTR, fetched, 0)) ||
      !SQL_SUCCEEDED(SQLSetStmtAttr(hstmt_, SQL_ATTR_ROW_STATUS_PTR, status, 0)))
    throw VdbODBCError(SQL_HANDLE_STMT, hstmt_);
}

// --- results ----------------------------------------------------------------

void VdbStatement::ResultValue::GetValue(Kind kind, void* target) {
  SQLLEN ind = 0;
  // ODBC counts columns from 1. The buffer length can be 0 because fixed-size types ignore it.
  SQLRETURN rc = SQLGetData(hstmt_, static_cast<SQLUSMALLINT>(pos_ + 1), CType(kind), target, 0, &ind);
  if (!SQL_SUCCEEDED(rc)) {
    VdbLog(3, "[VdbStatement::ResultValue:GetValue] Error to get value at pos: %1, ctype: %2 for SQL \"%3\"", pos_,
           CType(kind), text_);
    throw VdbODBCError(SQL_HANDLE_STMT, hstmt_);
  }
  bool isNull = ind == SQL_NULL_DATA;
  // With a flag, NULL is reported there and the target keeps its initial 0; without one, NULL
  // throws.
  if (nullFlag_) *nullFlag_ = isNull;
  else if (isNull) throw VdbError(kFormat, -5, static_cast<int>(pos_), text_.c_str());
}

int32_t VdbStatement::ResultValue::GetInt() {
  int32_t v = 0;
  GetValue(Int, &v);
  return v;
}

int64_t VdbStatement::ResultValue::GetLong() {
  int64_t v = 0;
  GetValue(Long, &v);
  return v;
}

bool VdbStatement::ResultValue::GetBool() {
  int8_t v = 0;
  GetValue(TinyInt, &v);
  return v != 0;
}

// Returns the length available before this read, which may exceed what fitted in the buffer, or
// SQL_NO_TOTAL if the driver cannot tell. NULL gives 0. A cut-off text is no error here; the
// caller compares lengths.
SQLLEN VdbStatement::ResultValue::GetText(char* buffer, SQLLEN length, Kind kind) {
  SQLLEN ind = 0;
  ++reads_;
  SQLRETURN rc = SQLGetData(hstmt_, static_cast<SQLUSMALLINT>(pos_ + 1), CType(kind), buffer, length, &ind);
  if (!SQL_SUCCEEDED(rc)) {
    VdbLog(3, "[VdbStatement::ResultValue::GetText] Error to get value at pos: %1, ctype: %2 for SQL \"%3\"", pos_,
           CType(kind), text_);
    throw VdbODBCError(SQL_HANDLE_STMT, hstmt_);
  }
  if (ind == SQL_NULL_DATA) ind = 0;
  // An empty text and NULL both arrive as 0, so the flag is set for either.
  if (nullFlag_) *nullFlag_ = ind == 0;
  return ind;
}

std::string VdbStatement::ResultValue::GetString() {
  reads_ = 0;
  // 256 characters and the terminator that the driver adds.
  char buf[257];
  SQLLEN len = GetText(buf, sizeof buf, String);
  if (len == SQL_NO_TOTAL) {
    // The driver does not know the length: read pieces until the end.
    std::string r(buf, strnlen(buf, 256));
    for (;;) {
      SQLLEN n = 0;
      SQLRETURN rc = SQLGetData(hstmt_, static_cast<SQLUSMALLINT>(pos_ + 1), SQL_C_CHAR, buf, sizeof buf, &n);
      ++reads_;
      // Each call continues where the last one stopped. SQL_SUCCESS marks the final piece, and
      // SQL_NO_DATA means that nothing was left.
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) throw VdbODBCError(SQL_HANDLE_STMT, hstmt_);
      r.append(buf, strnlen(buf, 256));
      if (rc == SQL_SUCCESS) break;
    }
    return r;
  }
  if (len <= 256) return std::string(buf, static_cast<size_t>(len));
  // For a length of 300, 301 bytes are reserved and 256 copied from the first read. The second
  // read gets 45 bytes of room, for 44 characters and the terminator, which the resize to 300 cuts
  // off.
  std::string r(static_cast<size_t>(len) + 1, '\0');
  std::memcpy(r.data(), buf, 256);
  GetText(r.data() + 256, len - 255, String);
  r.resize(static_cast<size_t>(len));
  return r;
}

}  // namespace ZyvoVdb
