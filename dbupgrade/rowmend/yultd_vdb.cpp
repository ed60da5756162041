/*
 * Brings up the process-wide database instance and, on request, builds the repository from SQL
 * scripts. Init publishes a new instance and sets its login, then InitImpl reads the settings,
 * detects the database kind with retries, derives the script names, loads the SQL list and
 * configures and starts the Vdb. The kind must be known before the names and the list, as both
 * depend on it. Creation runs under the repository lock and releases it at the end, after which
 * Init takes the lock for the running program. Connection slots and activity times are kept per
 * thread.
 */
#include "dbupgrade/rowmend/yultd_vdb.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "lib/fennix/exception.h"
#include "lib/fennix/log.h"
#include "lib/fennix/strutil.h"
#include "lib/fennix/system.h"
#include "dbupgrade/rowmend/os_layer.h"
#include "dbupgrade/rowmend/statement_id.h"
#include "dbupgrade/rowmend/yult_config.h"
#include "dbupgrade/rowmend/yultd_log.h"
#include "lib/vdb/vdb_connection.h"
#include "lib/vdb/vdb_statement.h"

using Fennix::Service::LogInternal;
using namespace ZyvoVdb;

const char* const YultdVdb::kDefaultDsn = "Tarvik KorvaneHub";

namespace {

const Fennix::Service::Logger* Log() {
  // Made on the first call, so nothing here depends on the order in which static objects are
  // built.
  static Fennix::Ref<Fennix::Service::Logger> lg = Fennix::Service::CreateLogger("yultdVdb");
  return lg.get();
}

Fennix::Ref<YultdVdb> gInstance;
bool gPostgresLogin = false;
thread_local std::unique_ptr<YultdVdb::ThreadActivity> tActivity;
// Threads the support library never enlisted (the main thread) keep their
// connection slots here.
thread_local VdbWriteConnection* tFallback1 = nullptr;
thread_local VdbWriteConnection* tFallback2 = nullptr;

// Returns a reference because the connection callbacks both read and assign the slot. The thread
// record stores plain void pointers, hence the cast. The place is chosen anew on each call, so a
// thread that gains a record later no longer sees its fallback slots.
VdbWriteConnection*& Slot(bool second) {
  if (YultThreadRecord* r = GetYultThreadRecord()) {
    void*& p = second ? r->writeConnection2 : r->writeConnection;
    return reinterpret_cast<VdbWriteConnection*&>(p);
  }
  return second ? tFallback2 : tFallback1;
}

void AddTime(int64_t ms, bool commit) {
  // No profiler is ever installed in this program; the activity stack gets it.
  YultdVdb::ThreadActivity* a = YultdVdb::GetThreadActivity();
  // Time is credited to the innermost activity only. Threads that were not enlisted, or have no
  // open activity, lose it silently.
  if (!a || a->stack.empty()) return;
  (commit ? a->stack.back().dbCommitMs : a->stack.back().dbStatementMs) += ms;
}

// The position of each name is its index in Script and in scriptNames_, so entries may not be
// reordered on their own. Each template takes exactly one %s, the database kind.
const char* const kTemplates[YultdVdb::kScriptCount] = {
    "KRDB_%s.sql", "KRDB_views_%s.sql", "KRDB_undo_%s.sql", "KRDB_nuke_%s.sql", "KRDB_trigger_%s.sql",
    "stats_rollup1_proc_%s.sql", "stats_rollup2_proc_%s.sql", "stats_rollup3_proc_%s.sql",
    "l_stats_rollup1_proc_%s.sql", "l_stats_rollup2_proc_%s.sql", "l_stats_rollup3_proc_%s.sql",
    "purge_stat2_proc_%s.sql", "purge_stat3_proc_%s.sql", "l_purge_stat2_proc_%s.sql", "l_purge_stat3_proc_%s.sql",
    "purge_usage_stats_proc_%s.sql", "job_schedule1_%s.sql", "job_schedule2_%s.sql", "job_schedule3_%s.sql",
    "cleanup_events_%s.sql", "job_cleanup_events_%s.sql", "upsert_last_event_proc_%s.sql", "TopN_DB_%s.sql",
    "calc_topn1_proc_%s.sql", "calc_topn2_proc_%s.sql", "calc_topn3_proc_%s.sql", "calc_topn4_proc_%s.sql",
    "clear_topn1_proc_%s.sql", "clear_topn2_proc_%s.sql", "clear_topn3_proc_%s.sql", "clear_topn4_proc_%s.sql",
    "rule_topn1_proc_%s.sql", "rule_topn2_proc_%s.sql", "rule_topn3_proc_%s.sql", "rule_topn4_proc_%s.sql",
    "job_topn_past_day_%s.sql", "job_topn_past_month_%s.sql", "job_topn_past_week_%s.sql",
    "job_topn_past_year_%s.sql", "process_performance_data_%s.sql", "job_dbm_performance_data_%s.sql",
};
// Holds the index of single scripts and of the first in each run; CreateRepository adds offsets to
// reach the rest. For example, kScriptCalcTopN1 + 11 is 34, the last rule_topn script. Inserting a
// template means renumbering everything after it.
enum Script : size_t {
  kScriptSchema = 0, kScriptViews = 1, kScriptUndo = 2, kScriptNuke = 3, kScriptTrigger = 4, kScriptRollup1 = 5, kScriptLRollup1 = 8, kScriptPurge2 = 11,
  kScriptLPurge2 = 13, kScriptPurgeUsage = 15, kScriptJobSchedule1 = 16, kScriptCleanupEvents = 19, kScriptJobCleanupEvents = 20,
  kScriptUpsertLastEvent = 21, kScriptTopN = 22, kScriptCalcTopN1 = 23, kScriptJobTopN1 = 35, kScriptProcessPerformance = 39, kScriptJobDbm = 40,
};

// Clamps instead of wrapping: 3000000000 becomes 2147483647.
int32_t Int(long v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v); }

}  // namespace

YultdVdb::YultdVdb() : db_(new Vdb) {}

// Failure paths also call Terminate, so it can run more than once on the same Vdb.
YultdVdb::~YultdVdb() {
  if (db_) db_->Terminate();
}

// Read once inside Init, so it has to be called before it. The choice then holds for later Init
// calls until ResetForTests.
void YultdVdb::SetPostgresLogin() { gPostgresLogin = true; }

Fennix::Ref<YultdVdb> YultdVdb::GetInstance() { return gInstance; }

void YultdVdb::ResetForTests() {
  gInstance = nullptr;
  gPostgresLogin = false;
}

// Acts on the calling thread alone. Enlisting again replaces the record, and pointers taken
// earlier from GetThreadActivity then dangle.
void YultdVdb::EnlistThread() { tActivity = std::make_unique<ThreadActivity>(); }
void YultdVdb::DelistThread() { tActivity.reset(); }
YultdVdb::ThreadActivity* YultdVdb::GetThreadActivity() { return tActivity.get(); }

bool YultdVdb::Init() {
  // A throwaway instance, needed only because the DSN lookup is a member function. The Init called
  // below creates the one that is kept.
  Fennix::Ref<YultdVdb> probe(new YultdVdb);
  std::string dsn = probe->GetConfiguredDsn();
  return Init(false, false, dsn.c_str());
}

// The instance is published before anything can fail, so after a false return GetInstance still
// yields the failed instance, not the earlier one.
bool YultdVdb::Init(bool createRepository, bool nuke, const char* dsn) {
  Fennix::Ref<YultdVdb> v(new YultdVdb);
  gInstance = v;  // the previous instance goes with its last reference
  // The registry value becomes the default that ReadSettings hands to the configuration lookup, so
  // the order of precedence is configuration, then registry, then the built-in 50.
  int32_t maxConnections = v->GetRegistryMaxConnections(v->maxConnections_);
  v->SetLogin(dsn ? dsn : "", gPostgresLogin ? "postgres" : "yultd", maxConnections);
  if (!v->InitImpl(createRepository, nuke)) return false;
  try {
    // Needed even after a creation run, because CreateRepository has released its own lock by
    // then.
    return v->LockRepository();
  } catch (const VdbError& e) {
    v->db_->Terminate();
    YultdLog(13, "A database error occurred: %s", e.ToString().c_str());
    return false;
  }
}

void YultdVdb::SetLogin(const std::string& dsn, const std::string& user, int32_t maxConnections) {
  dsn_ = dsn;
  user_ = user;
  maxConnections_ = maxConnections;
}

// A bad or unreadable value never stops the start: each failure is logged and the default is
// returned. Unlike Int, an out-of-range number is rejected, not clamped, so 3000000000 yields
// defaultValue.
int32_t YultdVdb::GetRegistryMaxConnections(int32_t defaultValue) {
  // Declared outside the try block so that the handlers can log the offending text.
  std::string value;
  try {
    value = YultOsLayer::GetRegistryValue("", "DB", "5");
    LogInternal(Log(), 5, "Registry Item DB 5 value is '%1'", value);
    if (value.empty()) return defaultValue;
    long v = Fennix::StringUtil::ParseLong(value);
    if (v < INT32_MIN || v > INT32_MAX) throw Fennix::NumberRangeException(value);
    return static_cast<int32_t>(v);
  } catch (const Fennix::NumberRangeException&) {
    LogInternal(Log(), 3, "Registry Item DB 5 value '%1' not in range", value);
  } catch (const Fennix::NumberFormatException&) {
    LogInternal(Log(), 3, "Registry Item DB 5 value '%1' has incorrect format", value);
  } catch (...) {
    LogInternal(Log(), 3, "Error while reading Registry Item DB 5");
  }
  return defaultValue;
}

std::string YultdVdb::GetConfiguredDsn() {
  std::string value = YultOsLayer::GetRegistryValue(kDefaultDsn, "DB", "1");
  // The registry result serves as the default here, so a configured property wins over it.
  value = YultConfig::GetStringProperty("yultd.odbc.dsn", value);
  LogInternal(Log(), 5, "Using DSN: '%1' ", value);
  return value;
}

// Each field passes its current value as the default, so values set earlier, such as the maximum
// from SetLogin, survive when no property is given. The long and bool lookups take the default
// first, while the string lookup takes the name first.
void YultdVdb::ReadSettings() {
  maxConnections_ = Int(YultConfig::GetLongProperty(maxConnections_, "yultd.odbc.maxConnections"));
  // Must follow the maximum just read, which caps it: 80 connections with a maximum of 50 become
  // 50.
  connections_ = std::min(Int(YultConfig::GetLongProperty(connections_, "yultd.odbc.connections")), maxConnections_);
  maxDatabaseDowntime_ = Int(YultConfig::GetLongProperty(maxDatabaseDowntime_, "yultd.odbc.maxDatabaseDowntime"));
  retryInterval_ = Int(YultConfig::GetLongProperty(retryInterval_, "yultd.odbc.retryInterval"));
  replayInterval_ = Int(YultConfig::GetLongProperty(replayInterval_, "yultd.odbc.replayInterval"));
  maxArrElemToPrint_ = Int(YultConfig::GetLongProperty(maxArrElemToPrint_, "trace.db.maxArrElemToPrint"));
  int32_t perGb = Int(YultConfig::GetLongProperty(1000, "yultd.odbc.delayStmtMaxSizePerGB"));
  long memMb = YultConfig::GetLongProperty(1, "yultd.memChecker.memStopInMB");
  // Whole gigabytes held between 1 and 15: 512 MB counts as 1, 4096 MB as 4 and 20000 MB as 15.
  // With the default of 1000 per GB, 4096 MB gives a queue of 4000.
  int32_t gb = memMb <= 1023 ? 1 : memMb > 16383 ? 15 : static_cast<int32_t>(memMb / 1024);
  // Multiplied in 64 bits because a large per-GB setting times 15 can exceed 32 bits; the result
  // is clamped afterwards.
  int64_t size = static_cast<int64_t>(perGb) * gb;
  delayedQueueSize_ = Int(static_cast<long>(std::clamp<int64_t>(size, INT32_MIN, INT32_MAX)));
  LogInternal(Log(), 5, "Setting VDB delay statements queue size to %1 transactions for %2 GB RAM dedicated to yultd.",
              delayedQueueSize_, gb);
  lockTimeout_ = Int(YultConfig::GetLongProperty(lockTimeout_, "yultd.odbc.lockTimeout"));
  queryTimeout_ = Int(YultConfig::GetLongProperty(queryTimeout_, "yultd.odbc.queryTimeout"));
  traceVerbose_ = YultConfig::GetBoolProperty(traceVerbose_, "trace.db.verbose");
  errorOnUndo_ = YultConfig::GetBoolProperty(errorOnUndo_, "yultd.odbc.errorOnUndo");
  validation_ = YultConfig::GetBoolProperty(validation_, "yultd.vdb.validation");
  recoverForAllError_ = YultConfig::GetBoolProperty(recoverForAllError_, "yultd.odbc.recoverForAllError");
  statementLogTime_ = Int(YultConfig::GetLongProperty(statementLogTime_, "yultd.odbc.statementLogTime"));
  transactionLogTime_ = Int(YultConfig::GetLongProperty(transactionLogTime_, "yultd.odbc.transactionLogTime"));
  transactionLogStatement_ =
      Int(YultConfig::GetLongProperty(transactionLogStatement_, "yultd.odbc.transactionLogStatement"));
  connectionRefreshTime_ = YultConfig::GetLongProperty(static_cast<long>(connectionRefreshTime_),
                                                       "yultd.odbc.connectionRefreshTime");
}

// Finds the database kind by logging in, and repeats while the error counts as recoverable.
// Returns false on a lasting error, a second failure after a rejected login, or when the allowed
// downtime has passed. With the nodb property set, it succeeds as None without connecting.
bool YultdVdb::SetDBType() {
  if (YultConfig::GetBoolProperty(false, "yultd.odbc.nodb")) {
    dbType_ = None;
    return true;
  }
  int64_t start = Fennix::GetMonotonicTime() / 1'000'000;
  int64_t count = 0;
  bool loginRetried = false;
  Fennix::Ref<YultdVdb> self(this);
  Vdb::PasswordCallback password = [self](char* buf, int& len) {
    if (len > 0) buf[0] = '\0';
    len = 0;
    return true;
  };
  for (;;) {
    std::string lastError;
    LogInternal(Log(), 5, "[YultdVdb::SetDBType] Logging in to DSN: %1 with username %2", dsn_, user_);
    try {
      dbType_ = db_->DetectDBType(dsn_, user_, password);
      return true;
    } catch (const VdbODBCError& e) {
      const char* state = e.GetSQLState();
      // The flag is never cleared within this call, so after a rejected login the next ODBC error
      // of any kind ends the attempt.
      if (loginRetried) {
        LogInternal(Log(), 3, "[YultdVdb::SetDBType] Encountered login error. Subsequent connection attempt failed: %1",
                    state);
        LogInternal(Log(), 3, "[YultdVdb::SetDBType] Aborting after %1 retries.", count);
        return false;
      }
      // SQLSTATE class 28 means the login was refused. It gets one more try, while other states
      // are judged by IsRecoverableErrorCode.
      if (state[0] == '2' && state[1] == '8') {
        LogInternal(Log(), 3, "[YultdVdb::SetDBType]: Login failure - retrying once...");
        loginRetried = true;
      } else if (!Vdb::IsRecoverableErrorCode(state, e.GetNativeError(), db_->GetDBType(), false)) {
        LogInternal(Log(), 3, "[YultdVdb::SetDBType]: Database error: %1", e.ToString());
        return false;
      } else {
        lastError = e.ToString();
      }
    } catch (const VdbError& e) {
      LogInternal(Log(), 3, "%1", e.ToString());
      return false;
    }
    int64_t n = count + 1;
    if (count % 16 == 0) {
      LogInternal(Log(), 3, "[YultdVdb::SetDBType] Failed to connect to database: %1.  Retry attempt: %2 ...",
                  lastError, n);
      Fennix::UncheckedSleep(retryInterval_);
    }
    // A negative downtime removes the time limit. Zero gives up after the first failed attempt,
    // since the elapsed time is already at least 0.
    if (maxDatabaseDowntime_ >= 0 && Fennix::GetMonotonicTime() / 1'000'000 - start >= maxDatabaseDowntime_) {
      LogInternal(Log(), 3, "[YultdVdb::SetDBType] Aborting after %1 retries.", n);
      return false;
    }
    count = n;
  }
}

// Expects SetLogin to have been called. A VdbError from any step ends here: it is logged, the Vdb
// is terminated and false is returned, so callers need not report it again.
bool YultdVdb::InitImpl(bool createRepository, bool nuke) {
  try {
    ReadSettings();
    if (!SetDBType() || !FormatScriptNames()) {
      YultdLog(13, "Error getting configuration info from the database");
      return false;
    }
    LoadSqlList(dbType_);
    db_->SetStatementLogTime(statementLogTime_);
    db_->SetTransactionLogTime(transactionLogTime_);
    db_->SetTransactionLogStatements(transactionLogStatement_);
    db_->SetQueryTimeout(queryTimeout_);
    db_->SetConnectionRefreshTime(connectionRefreshTime_);
    db_->SetRecoverForAllErrors(recoverForAllError_);
    // A directory set beforehand is kept. It must end with a slash, because script names are
    // simply appended.
    if (scriptDir_.empty()) scriptDir_ = YultdOsLayer::GetExecPath() + "sql/";
    // The Vdb keeps these for its life; a reference to this instance there
    // would keep both alive for ever, so they hold none.
    db_->SetBeginTransactionHook([] {});
    Vdb::PasswordCallback password = [](char* buf, int& len) {
      if (len > 0) buf[0] = '\0';
      len = 0;
      return true;
    };
    db_->Init(dsn_, user_, password, connections_, maxConnections_, maxDatabaseDowntime_, retryInterval_,
              "select 1 from YULT_VERSION", 1, createRepository, maxArrElemToPrint_, delayedQueueSize_, mmrNodeId_,
              mmrIdOffset_);
    // These lambdas capture nothing and look up the slot when they run, so each thread reaches its
    // own two connections through the one shared Vdb.
    db_->SetTLSConnectionCallbacks([] { return Slot(false); }, [](VdbWriteConnection* c) { Slot(false) = c; },
                                   [] { return Slot(true); }, [](VdbWriteConnection* c) { Slot(true) = c; });
    db_->SetCommitObserver([](int64_t ms) { AddTime(ms, true); });
    db_->SetStatementObserver([](int64_t ms) { AddTime(ms, false); });
    CheckSchemaNameRequirement();
    db_->SetSchemaName("kr");
    if (traceVerbose_) {
      LogInternal(Log(), 6, "[YultdVdb::InitImpl] Setting vdb logging to verbose");
      db_->SetTrace(true);
    }
    db_->SetMendPause(replayInterval_);
    LogInternal(Log(), 6, "[YultdVdb::InitImpl] Connected to DSN %1", dsn_);
    if (createRepository) {
      // The lock is held before any script changes the schema, so that a second instance using the
      // same database is kept out.
      if (!LockRepository()) {
        db_->Terminate();
        return false;
      }
      CreateRepository(nuke);
    }
    return true;
  } catch (const VdbError& e) {
    YultdLog(13, "A database error occurred: %s", e.ToString().c_str());
    // Unlocking goes through db_, so it comes before Terminate. It does nothing if the lock was
    // never gained.
    if (createRepository) UnlockRepository();
    db_->Terminate();
    return false;
  }
}

// Applies to SQL Server only. A failed query is not an error for the caller: the schema name is
// cleared and start-up goes on. When the query succeeds without a row, the name is left as it was.
void YultdVdb::CheckSchemaNameRequirement() {
  if (dbType_ != SqlServer) return;
  try {
    VdbReadConnection r(db_.get());
    VdbStatement s(r, GetProcessSQLList(), kQuerySchemaName);
    s.Execute();
    if (s.Fetch()) {
      std::string name = s.GetResult(0).GetString();
      LogInternal(Log(), 6, "[YultdVdb::CheckSchemaNameRequirement] Set schema name: %1", name);
      db_->SetSchemaName(name);
    }
  } catch (const VdbError&) {
    db_->ClearSchemaName();
  }
}

// Calling it again while locked returns true without touching the database. There are two ways to
// fail: false when the lock was not granted, and a rethrown VdbError when the request itself
// failed. In both cases locked_ stays false.
bool YultdVdb::LockRepository() {
  if (locked_) return true;
  try {
    locked_ = db_->LockRepository(lockTimeout_);
  } catch (const VdbError& e) {
    LogInternal(Log(), 6, "[YultdVdb::LockRepository] Failed to lock repository: %1", e.ToString());
    throw;
  }
  if (locked_) {
    LogInternal(Log(), 6, "Successfully locked Korvane repository");
  } else {
    YultdLog(13,
             "Unable to get exclusive access to Korvane repository. Please check if another Korvane instance is "
             "running against the same database schema.");
  }
  return locked_;
}

// Swallows VdbError, which lets InitImpl call it from its own handler. After a failure locked_
// stays true, so a later call tries again.
void YultdVdb::UnlockRepository() {
  if (!locked_) return;
  try {
    db_->UnlockRepository();
    locked_ = false;
    LogInternal(Log(), 6, "Successfully unlocked KR repository");
  } catch (const VdbError& e) {
    LogInternal(Log(), 6, "[YultdVdb::UnlockRepository] Failed to unlock KR repository: %1", e.ToString());
  }
}

// --- repository creation ------------------------------------------------------

bool YultdVdb::FormatScriptNames() {
  // Other is refused because there are no scripts to name for it. None succeeds but leaves the
  // names empty.
  if (dbType_ == Other) {
    LogInternal(Log(), 3, "Unsupported database type");
    return false;
  }
  if (dbType_ == None) return true;
  const char* kind = Vdb::DBTypeToString(dbType_);
  for (size_t i = 0; i < kScriptCount; ++i) {
    char buf[512];
    Fennix::Str_Snprintf(buf, sizeof buf, kTemplates[i], kind);
    scriptNames_[i] = buf;
  }
  return true;
}

// Decides whether CreateRepository runs the job scripts. For SQL Server and Oracle it queries the
// edition on every call and declines the Express editions. If the query fails or returns no row,
// the answer is true.
bool YultdVdb::DatabaseJobsSupported() {
  if (dbType_ == PostgreSQL) {
    LogInternal(Log(), 6, "[YultdVdb] The DB is Postgres");
    return false;
  }
  if (dbType_ == Other || dbType_ == None) {
    LogInternal(Log(), 6, "[YultdVdb] The DB is neither SQL Server nor Oracle");
    return true;
  }
  try {
    VdbReadConnection r(db_.get());
    VdbStatement s(r, GetProcessSQLList(), kGetDBEdition);
    s.Execute();
    if (s.Fetch()) {
      if (dbType_ == SqlServer && Fennix::StringUtil::StartsWith(s.GetResult(0).GetString(), "Express Edition")) {
        LogInternal(Log(), 6, "[YultdVdb] The DB is SQL Server Express Edition");
        return false;
      }
      if (dbType_ == Oracle && s.GetResult(0).GetInt() > 0) {
        LogInternal(Log(), 6, "[YultdVdb] The DB is Oracle Express Edition");
        return false;
      }
    }
  } catch (const VdbError& e) {
    LogInternal(Log(), 3, "[YultdVdb::DatabaseJobsSupported] Unable to determine database edition: %1", e.ToString());
    LogInternal(Log(), 3, "[YultdVdb::DatabaseJobsSupported] Assuming that database rollup jobs          are supported");
  }
  return true;
}

// Works line by line and holds the whole result in memory before writing. With the schema "kr",
// "$schema.T" becomes "kr.T" and the search resumes after "kr". The match is plain text, so a
// longer word starting with $schema is changed too. Every line written ends in a newline,
// including the last.
void YultdVdb::SubstituteSchemaName(const std::string& source, const std::string& target, const std::string& schema) {
  auto in = Fennix::System::CreateBufferedReader(source, 2048);
  std::string out, line;
  while (in->ReadLine(&line)) {
    // Replaced text is not searched again, so a name holding "$schema" ends.
    for (size_t at = line.find("$schema"); at != std::string::npos; at = line.find("$schema", at + schema.size()))
      line.replace(at, 7, schema);
    out.append(line).append("\n");
  }
  std::ofstream o(target, std::ios::binary | std::ios::trunc);
  o << out;
  // Closed before the check, because buffered data may only fail to reach the disk at this point.
  o.close();
  if (!o) throw Fennix::Exception("Failed to write file " + target);
}

// Only warns on failure, since the script has already been run or has thrown its own error. It is
// also called from a destructor, where an exception must not escape.
void YultdVdb::RemoveTemporaryScript(const std::string& path) {
  if (::unlink(path.c_str()) != 0) YultdLog(12, "Failed to delete temporary file: %s", path.c_str());
}

void YultdVdb::NukeDatabase(const std::string& path) {
  for (int n = 1; n <= 10; ++n) {
    try {
      db_->RunScript(path, false, true, "", ';', false);
    } catch (const VdbError& e) {
      YultdLog(12, "Error while nuking DB: %s on try %d", e.ToString().c_str(), n);
      if (n == 10) {
        YultdLog(13, "MAX TRIES (%d) REACHED - QUITTING", 10);
        throw;
      }
      // The pause grows with the number of the failed try: 1000 after the first, 3000 after the
      // third.
      Fennix::UncheckedSleep(1000 * n);
    }
  }
}

// Runs one script from scriptDir_, either directly or through a copy with the schema name filled
// in. The substituted path always runs with ignoreErrors and wholeScript off, whatever was passed;
// its callers pass false for both.
void YultdVdb::RunCreationScript(const std::string& name, bool ignoreErrors, bool wholeScript, bool substitute,
                                 const std::string& schema) {
  std::string path = scriptDir_ + name;
  if (!substitute) {
    db_->RunScript(path, ignoreErrors, wholeScript, "", ';', false);
    return;
  }
  // The name is fixed and lies in the script directory, so that directory must be writable and
  // substituted scripts have to run one after another.
  std::string temp = GetTemporaryScriptPath(scriptDir_);
  SubstituteSchemaName(path, temp, schema);
  // The destructor deletes the copy even when RunScript throws. It is armed only after the copy
  // has been written.
  struct Remove {
    std::string p;
    ~Remove() { RemoveTemporaryScript(p); }
  } remove{temp};
  db_->RunScript(temp, false, false, "", ';', false);
}

// Runs the scripts in a fixed order: clear the old objects, create the schema, then views,
// procedures and jobs. Apart from the undo script, a script's VdbError is not ignored, so the
// first one skips the rest and reaches InitImpl, which unlocks and terminates.
void YultdVdb::CreateRepository(bool nuke) {
  std::string schema;
  bool mssql = dbType_ == SqlServer;
  // The inner scope ends the read connection before the scripts start. If several rows come back,
  // the last one gives the schema name.
  if (mssql) {
    VdbReadConnection r(db_.get());
    VdbStatement s(r, GetProcessSQLList(), kFindSchemaName);
    s.Execute();
    while (s.Fetch()) schema = s.GetResult(0).GetString();
  }
  auto run = [&](size_t i, bool whole) { RunCreationScript(scriptNames_[i], false, whole, false, schema); };
  if (nuke) NukeDatabase(scriptDir_ + scriptNames_[kScriptNuke]);
  else RunCreationScript(scriptNames_[kScriptUndo], !errorOnUndo_, false, false, schema);
  RunCreationScript(scriptNames_[kScriptSchema], false, false, mssql, schema);
  if (YultConfig::GetBoolProperty(false, "yultd.odbc.trigger")) run(kScriptTrigger, true);
  run(kScriptViews, false);
  for (size_t i = 0; i < 3; ++i) run(kScriptRollup1 + i, true);
  run(kScriptPurge2, true);
  run(kScriptPurge2 + 1, true);
  for (size_t i = 0; i < 3; ++i) run(kScriptLRollup1 + i, true);
  run(kScriptLPurge2, true);
  run(kScriptLPurge2 + 1, true);
  run(kScriptPurgeUsage, true);
  if (DatabaseJobsSupported())
    for (size_t i = 0; i < 3; ++i) run(kScriptJobSchedule1 + i, true);
  run(kScriptCleanupEvents, true);
  if (DatabaseJobsSupported()) run(kScriptJobCleanupEvents, true);
  run(kScriptUpsertLastEvent, true);
  RunCreationScript(scriptNames_[kScriptTopN], false, false, mssql, schema);
  // Twelve scripts in three groups of four that lie side by side in kTemplates: calc at 23 to 26,
  // clear at 27 to 30 and rule at 31 to 34.
  for (size_t i = 0; i < 12; ++i) run(kScriptCalcTopN1 + i, true);
  if (DatabaseJobsSupported())
    for (size_t i = 0; i < 4; ++i) run(kScriptJobTopN1 + i, true);
  run(kScriptProcessPerformance, true);
  if (DatabaseJobsSupported()) run(kScriptJobDbm, true);
  LogInternal(Log(), 6, "[YultdVdb::InitImpl] Repository creation completed");
  // Reached only when all the scripts went through.
  UnlockRepository();
}
