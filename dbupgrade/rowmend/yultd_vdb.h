// The daemon's database instance: one process-wide object that owns the
// Vdb, reads the database settings, finds the data source and the database
// kind, loads the named statements, connects, can create the repository and
// holds the repository lock.
//
//   YultdVdb::SetPostgresLogin();
//   if (!YultdVdb::Init(false, false, dsn.c_str())) return;   // reported already
//   ZyvoVdb::Vdb* db = YultdVdb::GetInstance()->GetVdb();
//   ...
//   YultdVdb::GetInstance()->UnlockRepository();
//   db->Terminate();
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/fennix/object.h"
#include "lib/vdb/vdb.h"

class YultdVdb : public Fennix::ObjectImpl {
 public:
  // The daemon's per-thread activity record: only the activity stack is used.
  struct ThreadActivity {
    struct Entry {
      std::string name;
      int64_t dbCommitMs = 0;
      int64_t dbStatementMs = 0;
    };
    std::vector<Entry> stack;
  };

  static constexpr size_t kScriptCount = 41;
  static const char* const kDefaultDsn;

  YultdVdb();
  ~YultdVdb() override;

  static void SetPostgresLogin();
  static bool Init(bool createRepository, bool nuke, const char* dsn);
  static bool Init();
  static Fennix::Ref<YultdVdb> GetInstance();
  static void EnlistThread();
  static void DelistThread();
  // The calling thread's record (null before EnlistThread).
  static ThreadActivity* GetThreadActivity();
  // Forgets the singleton (tests start afresh; the process does not).
  static void ResetForTests();

  bool LockRepository();
  void UnlockRepository();
  bool InitImpl(bool createRepository, bool nuke);
  bool SetDBType();
  void ReadSettings();
  void SetLogin(const std::string& dsn, const std::string& user, int32_t maxConnections);
  std::string GetConfiguredDsn();
  int32_t GetRegistryMaxConnections(int32_t defaultValue);
  void CheckSchemaNameRequirement();
  bool DatabaseJobsSupported();
  bool FormatScriptNames();
  void NukeDatabase(const std::string& path);
  static void SubstituteSchemaName(const std::string& source, const std::string& target, const std::string& schema);
  static std::string GetTemporaryScriptPath(const std::string& directory) { return directory + "mssql_temp.sql"; }
  static void RemoveTemporaryScript(const std::string& path);

  ZyvoVdb::Vdb* GetVdb() { return db_.get(); }
  ZyvoVdb::DBType GetDBType() const { return dbType_; }
  bool IsLocked() const { return locked_; }
  const std::string& GetDsn() const { return dsn_; }
  const std::string& GetUser() const { return user_; }
  int32_t GetConnections() const { return connections_; }
  int32_t GetMaxConnections() const { return maxConnections_; }
  int32_t GetDelayedQueueSize() const { return delayedQueueSize_; }
  const std::string& GetScriptName(size_t i) const { return scriptNames_[i]; }
  // The folder of the repository scripts (the program's "sql/"); tests set it.
  void SetScriptDirectory(const std::string& dir) { scriptDir_ = dir; }

 private:
  void CreateRepository(bool nuke);
  void RunCreationScript(const std::string& name, bool ignoreErrors, bool wholeScript, bool substitute,
                         const std::string& schema);

  Fennix::Ref<ZyvoVdb::Vdb> db_;
  std::string dsn_;
  std::string user_;
  ZyvoVdb::DBType dbType_ = ZyvoVdb::Other;
  int32_t connections_ = 10;
  int32_t maxConnections_ = 50;
  int32_t maxDatabaseDowntime_ = 1800;
  int32_t retryInterval_ = 10000;
  int32_t replayInterval_ = 3000;
  int32_t maxArrElemToPrint_ = 10;
  int32_t delayedQueueSize_ = 1000;
  std::array<std::string, kScriptCount> scriptNames_;
  bool traceVerbose_ = false;
  bool errorOnUndo_ = false;
  bool validation_ = false;
  bool locked_ = false;
  int32_t lockTimeout_ = 60;
  int32_t queryTimeout_ = 0;
  int32_t statementLogTime_ = 3000;
  int32_t transactionLogTime_ = 9000;
  int32_t transactionLogStatement_ = 200;
  bool recoverForAllError_ = false;
  int64_t connectionRefreshTime_ = 240;
  int64_t mmrNodeId_ = 0;
  int64_t mmrIdOffset_ = 40;
  std::string scriptDir_;
};
