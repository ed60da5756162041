// The server daemon's ODBC database: one Vdb per process owns the ODBC
// environment, a pool of connection slots (256 unless set), key sequences, the
// repository lock and its heartbeat monitor, and the script runner.
//
//   Fennix::Ref<ZyvoVdb::Vdb> db(new ZyvoVdb::Vdb);
//   db->SetTLSConnectionCallbacks(get, set);
//   db->Init("KR", "vc", password, 4, 16, -1, 10000, "select 1 from YULT_VERSION", 1, false, 100, 1000, 0, 0);
//   { ZyvoVdb::VdbWriteConnection c(db.get()); ...; c.Commit(); }
//   db->Terminate();
//
// Code borrows connections through the stack objects of vdb_connection.h.
// Timers of scheduled work and waits are settings (VdbTimings) so that
// tests run in seconds.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/fennix/object.h"
#include "lib/fennix/system.h"
#include "lib/vdb/vdb_error.h"

namespace ZyvoVdb {

enum DBType : int32_t { Oracle = 0, SqlServer = 1, PostgreSQL = 2, Other = 3, None = 4 };

class VdbWriteConnection;
class VdbConnectionBase;
class VdbStatementInfo;
class VdbTableDef;
class VdbSchemaLoader;

struct VdbTimings {
  int64_t heartbeatWatchUs = 150'000'000;  // IsNoHeartBeat's wait between reads
  // When set, the wait between those reads instead of the sleep (a test
  // ends it at an event of its own).
  std::function<void()> heartbeatWatch;
  int64_t monitorIntervalUs = 120'000'000;
  int64_t maintenanceIntervalUs = 180'000'000;
};

class Vdb : public Fennix::ObjectImpl, public Fennix::System::LockableObjectImpl {
 public:
  class Connection;
  class Sequence;
  class VdbProxy;
  // Writes the password into buf (capacity in len) and sets len; false on failure.
  using PasswordCallback = std::function<bool(char* buf, int& len)>;
  using EndHook = std::function<void(bool isThreadConnection, bool committed)>;

  static constexpr int kPoolSize = 256;  // slots at most, and the default

  Vdb();
  ~Vdb() override;

  void Init(const std::string& dsn, const std::string& user, PasswordCallback password, int connCount,
            int maxConnCount, int maxDowntimeSec, int retryIntervalMs, const std::string& testStatement, int flag,
            bool noHeartBeat, int maxArrElemToPrint, int delayedQueueSize, int64_t mmrNodeId, int64_t mmrIdOffset);
  DBType DetectDBType(const std::string& dsn, const std::string& user, const PasswordCallback& password);
  int GetServerVersion(SQLHDBC hdbc);
  Connection* GetConnection();
  void ReturnConnection(Connection* c);
  void Terminate();

  static const char* DBTypeToString(DBType t);
  static DBType DBTypeFromDbmsName(const std::string& name);
  SQLSMALLINT GetSQL_C_Type(SQLSMALLINT sqlType) const;

  DBType GetDBType() const { return dbType_; }
  void SetDBType(DBType t) { dbType_ = t; }
  int GetServerVersionNumber() const { return serverVersion_; }
  std::string GetUserName() const { return userName_; }
  // The explicit schema (SQL Server, PostgreSQL) or the user name; none for other kinds.
  std::optional<std::string> GetSchemaName() const;
  void SetSchemaName(const std::string& schema) {
    schemaName_ = schema;
    hasSchema_ = true;
  }
  void ClearSchemaName() { hasSchema_ = false; }

  VdbWriteConnection* GetTLSConnection();
  void SetTLSConnection(VdbWriteConnection* c);
  void SetTLSConnectionCallbacks(std::function<VdbWriteConnection*()> get, std::function<void(VdbWriteConnection*)> set);
  // The daemon's form: its second pair is kept and never called.
  void SetTLSConnectionCallbacks(std::function<VdbWriteConnection*()> get, std::function<void(VdbWriteConnection*)> set,
                                 std::function<VdbWriteConnection*()> get2,
                                 std::function<void(VdbWriteConnection*)> set2) {
    SetTLSConnectionCallbacks(std::move(get), std::move(set));
    tlsGet2_ = std::move(get2);
    tlsSet2_ = std::move(set2);
  }

  // Settings read by the owner from the configuration.
  void SetConnectionRefreshTime(int64_t minutes) { refreshMinutes_ = minutes; }
  void SetStatementLogTime(int ms) { statementLogMs_ = ms; }
  void SetTransactionLogTime(int ms) { transactionLogMs_ = ms; }
  void SetTransactionLogStatements(int n) { transactionLogStatements_ = n; }
  void SetQueryTimeout(int seconds) { queryTimeout_ = seconds; }
  int GetQueryTimeout() const { return queryTimeout_; }
  void SetTrace(bool on) { trace_ = on; }
  bool IsTrace() const { return trace_; }
  void SetRecoverForAllErrors(bool on) { recoverForAllErrors_ = on; }
  void SetMendPause(int ms) { mendPauseMs_ = ms; }
  void SetTimings(const VdbTimings& t) { timings_ = t; }
  // Slots of the pool in use, 1 to kPoolSize; set before Init. Also bounds
  // how often a connection that fails its test is replaced.
  void SetPoolSize(int slots) { poolSize_ = slots < 1 ? 1 : slots > kPoolSize ? kPoolSize : slots; }
  int GetPoolSize() const { return poolSize_; }
  const VdbTimings& GetTimings() const { return timings_; }
  int GetMaxArrElemToPrint() const { return maxArrElemToPrint_; }
  int GetRetryInterval() const { return retryIntervalMs_; }
  int GetMaxDowntime() const { return maxDowntimeSec_; }
  int GetMaxConnCount() const { return maxConnCnt_; }
  int64_t GetMmrNodeId() const { return mmrNodeId_; }
  int64_t GetMmrIdOffset() const { return mmrIdOffset_; }
  SQLHENV GetEnv() const { return env_; }

  // Hooks and observers, all optional.
  void SetBeginTransactionHook(std::function<void()> h) { beginHook_ = std::move(h); }
  void AddBeforeEndHook(EndHook h) { beforeEndHooks_.push_back(std::move(h)); }
  void AddAfterEndHook(EndHook h) { afterEndHooks_.push_back(std::move(h)); }
  void SetCommitObserver(std::function<void(int64_t ms)> f) { commitObserver_ = std::move(f); }
  void SetStatementObserver(std::function<void(int64_t ms)> f) { statementObserver_ = std::move(f); }
  // Test seam: called after a commit went through; true makes the caller
  // see a failed commit (an answer lost on the way back).
  void SetCommitFaultInjector(std::function<bool()> f) { commitFault_ = std::move(f); }

  // Statistics.
  int64_t GetExecutedStatements() const { return executed_.load(); }
  int64_t GetCommits() const { return commits_.load(); }
  int64_t GetReplays() const { return replays_.load(); }
  int64_t GetConnectionRetries() const { return connRetries_.load(); }
  int32_t GetMends() const { return mends_.load(); }
  int32_t GetOpenConnections() const { return openConnections_.load(); }
  int GetPooledConnections() const;

  // Error classification.
  static bool IsRecoverableErrorCode(const std::string& sqlState, int32_t native, DBType kind, bool timeoutsFinal);
  bool IsRecoverableDiagList(const VdbODBCDiagList& diags, DBType kind, bool timeoutsFinal) const;

  // Table definitions by type id (0 to 511).
  static constexpr int kTableDefSlots = 512;
  VdbTableDef* CreateTableDef(int id, const std::string& table);
  VdbTableDef* GetTableDef(int id);
  VdbSchemaLoader* GetSchemaLoader() const { return schemaLoader_.get(); }

  // Key sequences.
  void AddSequence(int id, const std::optional<std::string>& schema, const std::string& name, int compose,
                   int64_t composeThreshold);
  Fennix::Ref<Sequence> GetSequence(int id);

  // Repository lock.
  bool LockRepository(int timeoutSec);
  void UnlockRepository();
  bool IsNoHeartBeat();
  bool LockRepositoryHelper(int timeoutSec);
  uint8_t GetLockState() const { return lockState_; }
  bool HasHeartBeatItem();

  // Scripts and the monitor.
  void RunScript(const std::string& path, bool ignoreErrors, bool wholeScript, const std::string& skipPrefix,
                 char delimiter, bool stripComments);
  void Monitor();
  void SendHeartBeat();

  // Direct execution on a raw statement handle.
  SQLHSTMT AllocStatement(SQLHDBC hdbc);
  void ExecuteDirect(SQLHSTMT stmt, const std::string& sql, bool ignoreErrors, bool verbose);

  // Internal, used by connections and statements.
  Connection* NewConnection();
  void CloseConnection(Connection* c);
  SQLRETURN Connect(SQLHDBC hdbc, const std::string& dsn, const std::string& user, const char* password);
  Connection* SweepPool(bool take);
  void ScheduleMaintenance();
  void MaintainPool();
  void RunEndHooks(bool before, bool isThread, bool committed);
  void CallBeginHook() { beginHook_(); }
  bool InjectCommitFault() { return commitFault_ && commitFault_(); }
  void ObserveCommit(int64_t ms) {
    if (commitObserver_) commitObserver_(ms);
  }
  void ObserveStatement(int64_t ms) {
    if (statementObserver_) statementObserver_(ms);
  }
  void CountExecuted() { executed_.fetch_add(1); }
  void CountCommit() { commits_.fetch_add(1); }
  void CountReplay() { replays_.fetch_add(1); }
  void CountMend() { mends_.fetch_add(1); }
  int GetMendPause() const { return mendPauseMs_; }
  int GetStatementLogTime() const { return statementLogMs_; }
  int GetTransactionLogTime() const { return transactionLogMs_; }
  int GetTransactionLogStatements() const { return transactionLogStatements_; }
  const std::string& GetTestStatement() const { return testStatement_; }
  bool IsStopping() const { return stopping_.load(); }

 private:
  friend class Connection;
  void StartMonitor();
  std::span<std::atomic<Connection*>> Slots() { return std::span(pool_).first(static_cast<size_t>(poolSize_)); }
  std::span<const std::atomic<Connection*>> Slots() const {
    return std::span(pool_).first(static_cast<size_t>(poolSize_));
  }
  std::array<std::atomic<Connection*>, kPoolSize> pool_{};
  int poolSize_ = kPoolSize;
  Fennix::Ref<Fennix::System::ScheduledItem> maintenance_;
  std::vector<Fennix::Ref<Sequence>> sequences_;
  std::vector<Fennix::Ref<VdbTableDef>> tableDefs_;
  Fennix::Ref<VdbSchemaLoader> schemaLoader_;
  DBType dbType_ = None;
  int serverVersion_ = -1;
  SQLHENV env_ = nullptr;
  std::string dsn_, user_;
  PasswordCallback password_;
  std::string userName_;
  std::string schemaName_;
  bool hasSchema_ = false;
  int minFreeCnt_ = -1;
  int maxConnCnt_ = -1;
  int retryIntervalMs_ = 10000;
  int maxDowntimeSec_ = -1;
  int64_t refreshMinutes_ = 240;
  int mendPauseMs_ = 0;
  int statementLogMs_ = 3000;
  int transactionLogMs_ = 9000;
  int transactionLogStatements_ = 200;
  int queryTimeout_ = 0;
  bool trace_ = false;
  bool noHeartBeat_ = false;
  bool recoverForAllErrors_ = false;
  int flag_ = 0;
  int maxArrElemToPrint_ = 100;
  int delayedQueueSize_ = 1000;
  std::string testStatement_;
  int64_t mmrNodeId_ = 0, mmrIdOffset_ = 0;
  VdbTimings timings_;
  std::function<VdbWriteConnection*()> tlsGet_;
  std::function<void(VdbWriteConnection*)> tlsSet_;
  std::function<VdbWriteConnection*()> tlsGet2_;
  std::function<void(VdbWriteConnection*)> tlsSet2_;
  std::function<void()> beginHook_;
  std::vector<EndHook> beforeEndHooks_, afterEndHooks_;
  std::function<void(int64_t)> commitObserver_, statementObserver_;
  std::function<bool()> commitFault_;
  // Repository lock.
  Connection* lockConnection_ = nullptr;
  uint8_t lockState_ = 0;
  uint8_t heartBeatCounter_ = 0;
  int lockTimeout_ = 1;
  Fennix::Ref<Fennix::System::ScheduledItem> heartBeatItem_;
  std::recursive_mutex lockMutex_;
  // Statistics.
  std::atomic<int64_t> executed_{0}, commits_{0}, replays_{0}, connRetries_{0};
  std::atomic<int32_t> mends_{0}, openConnections_{0};
  Fennix::Ref<VdbProxy> proxy_;
  std::atomic<bool> stopping_{false};
};

// What scheduled work holds instead of the Vdb itself.
class Vdb::VdbProxy : public Fennix::ObjectImpl, public Fennix::System::LockableObjectImpl {
 public:
  explicit VdbProxy(Vdb* db) : db_(db) {}
  ~VdbProxy() override;
  Vdb* Get() const { return db_; }
  void Clear() { db_ = nullptr; }

 private:
  Vdb* db_;
};

// One open ODBC connection, owned by a pool slot or by whoever took it.
class Vdb::Connection {
 public:
  explicit Connection(Vdb* db);  // opens it (NewConnection)
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Commit(VdbConnectionBase& owner);
  void Release();
  void Mend();
  bool Replay(VdbConnectionBase& owner, bool quiet);
  bool TestConnection(std::string* sqlState, bool raise);
  void SetAutoCommit(bool on);
  void AddStatement(Fennix::Ref<VdbStatementInfo> rec);
  bool HasUncommittedStatements() const;
  void ClearStatements();
  int GetCommitRetryCount() const { return 2 * db->GetMaxConnCount(); }
  void LogTransaction(int level, const char* label, bool force);
  bool IsThreadConnection();

  Vdb* db;
  SQLHDBC hdbc = nullptr;
  // Changes whenever hdbc is replaced, so a statement can tell its handle
  // went with an older connection handle even if the address is reused.
  uint64_t handleSerial = 0;
  bool inUse = false;
  bool autocommit = false;
  std::atomic<bool> healthy{true};
  bool inTransaction = false;
  bool replaying = false;
  std::vector<Fennix::Ref<VdbStatementInfo>> statements;
  int64_t transactionStartMs = 0;
  int64_t createdMin = 0;
  int64_t expiresMin = 0;
  SQLHSTMT cachedStmt = nullptr;
  // Whether the driver hands character values as the server sends them
  // (no line-feed conversion): -1 not yet asked. The bulk loader splits
  // the server's row text only then.
  int rawCharText = -1;

 private:
  enum class CommitOutcome { Committed, NotCommitted, Unknown };
  SQLRETURN CommitOnce();
  CommitOutcome ResolveFailedCommit();
  // What the last CommitOnce learnt before sending COMMIT.
  bool commitNotSent_ = false;
  std::optional<int64_t> commitXid_;
};

int64_t NowMs();

}  // namespace ZyvoVdb
