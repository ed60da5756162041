// The server database KRDB moved between appliances: superuser SQL through
// psql, the replication settings, a base backup that makes the target a
// streaming standby of the source, its promotion, the replication monitor
// on the source, and the logical hand-over with its sequences.
//
//   dbreplication::EnableRemoteConnection(ctx, "replication", targetAddrs);      // source
//   dbreplication::Backup(ctx, srcVersion, out, progress, host, port, user, pw, ca);  // target
//   auto m = dbreplication::NewMonitor();  m->Reset(ctx, targetAddrs);  m->WaitInSync(ctx);
//   dbreplication::PromoteStandby(ctx, srcVersion);                                // target
//
// Names of publications, slots and subscriptions must be plain identifiers,
// positions hex/hex and sequence values integers: text from the other
// appliance never changes what a statement does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/component/datamodel/datamodel.h"
#include "server/component/dbupgrade/config/version.h"
#include "server/component/network/config/interface.h"

namespace zelc::component::dbreplication {

using datamodel::DatabaseName;
using dbupgrade::config::Version;
using Bytes = uint64_t;

inline constexpr std::string_view kDataDir = "/storage/db/zpostgres";
inline constexpr std::string_view kPostgresConf = "/storage/db/zpostgres/postgresql.conf";
inline constexpr std::string_view kPgHbaConf = "/storage/db/zpostgres/pg_hba.conf";
inline constexpr std::string_view kPgPass = "/root/.pgpass";
inline constexpr std::string_view kRemoteConnectionTag = "# ZOR REMOTE CONNECTION";

inline constexpr ErrorKind ErrPostgresEnvironment{"failed to retrieve postgres environment"};
inline constexpr ErrorKind ErrConnectionString{"failed to create PG connection string"};
inline constexpr ErrorKind ErrUnsafeSQLValue{"unsafe value for a database statement"};

// Settings and small operations.
Status Checkpoint(const Context& ctx, const DatabaseName& name);
Result<Bytes> GetDatabaseSize(const Context& ctx);
Result<bool> IsLogical(const Context& ctx);
Result<datamodel::PgPassEntry> GetPgPassEntry(const Context& ctx, const std::string& host, const std::string& db);
Result<std::string> getConnectionStr(const Context& ctx, bool withPassword, const std::string& host, int port,
                                     const std::string& user, const std::string& password, const std::string& certPath);
std::string sanitizeConnInfoPassword(std::string_view password);
struct OSUser {
  uint32_t uid = 0;
  uint32_t gid = 0;
};
Result<OSUser> getPostgresUser(const Context& ctx);

// The upgrade settings a backup reads (replaceable in tests).
struct BackupSettings {
  std::string checkpointType;  // zpostgres-checkpoint-type
  bool verbose = false;        // pgbasebackup-verbose
  // Between reads of the backup's progress output (the service's 5 s).
  std::chrono::nanoseconds watchInterval = std::chrono::seconds(5);
  // The longest a pg_basebackup run may take; zero: the time-out setting
  // "db-basebackup" (default kBackupLimit).
  std::chrono::nanoseconds limit{0};
};
inline constexpr std::chrono::hours kBackupLimit{8};
using BackupSettingsFunc = std::function<BackupSettings()>;
BackupSettingsFunc SetBackupSettings(BackupSettingsFunc f);

// Physical replication.
Status EnableRemoteConnection(const Context& ctx, const DatabaseName& db,
                              const std::vector<network::config::Address>& addresses);
Status DisableRemoteConnection(const Context& ctx);
using ProgressFunc = std::function<void(Bytes remaining)>;
Status Backup(const Context& ctx, const Version& source, const std::string& outputPath, const ProgressFunc& progress,
              const std::string& host, int port, const std::string& user, const std::string& password,
              const std::string& certPath);
Status PromoteStandby(const Context& ctx, const Version& v);
// Appends the standby settings to confPath and creates the marker, both
// given to owner.
Status addReplicationConfig(const Context& ctx, const std::string& connStr, const std::string& confPath,
                            const std::string& signalPath, const OSUser& owner);
// The command line the promotion runs in the database user's login shell.
std::string promoteCommand(const Version& v, std::chrono::nanoseconds timeout);
// One measurement of the backup output: the remaining bytes, or nothing.
std::optional<Bytes> monitorRemainingBackupSizeImpl(const Context& ctx, const std::string& outputPath);

// The replication monitor on the source.
inline constexpr ErrorKind ErrBackupFailed{"backup failed"};
inline constexpr ErrorKind ErrTrackProgressFailed{"track progress failed"};
inline constexpr ErrorKind ErrSyncFailed{"sync failed"};
inline constexpr ErrorKind ErrNotSynced{"not synced"};

// The replication connections that a standby at one of the addresses holds
// on this server, by process id: none while only a base backup copies from
// it (pg_basebackup's connections are not counted). A local query.
Result<std::vector<std::string>> StandbyConnections(const Context& ctx, const std::vector<std::string>& addresses);

class Monitor {
 public:
  virtual ~Monitor() = default;
  virtual void BackupCompleted(const Context& ctx, bool failed) = 0;
  virtual void Reset(const Context& ctx, const std::vector<network::config::Address>& passive) = 0;
  // Whether this process has watched a backup: false in a service started
  // again after the database phase had ended.
  virtual bool Tracking() = 0;
  virtual void Stop(const Context& ctx) = 0;
  virtual Status TrackProgress(const Context& ctx, const std::function<void(const Context&, Bytes)>& report) = 0;
  virtual Status WaitBackup(const Context& ctx) = 0;
  virtual Status WaitInSync(const Context& ctx) = 0;
  virtual Status WaitLSNIsReplicated(const Context& ctx, const std::string& lsn) = 0;
};

struct MonitorTiming {
  std::chrono::milliseconds progressInterval{10000};
  std::chrono::milliseconds syncInterval{5000};
  int syncAttempts = 240;
  // How often the in-sync wait asks within one of its attempts: the
  // standby replays the position read in milliseconds, and each second of
  // the wait is one of downtime. A query of the source's own database.
  std::chrono::milliseconds syncCheck{100};
  // How long the tracking bears the standby's connection missing (a lan
  // glitch, a standby that reconnects) before it fails.
  std::chrono::milliseconds missingGrace{60000};
};
std::shared_ptr<Monitor> NewMonitor(MonitorTiming timing = {});

// Logical replication and sequences.
using SequenceRow = std::vector<std::string>;  // schema, sequence, value
Status CreatePublication(const Context& ctx, const std::string& name);
Status DeletePublication(const Context& ctx, const std::string& name);
Result<std::string> CreateReplicationSlot(const Context& ctx, const std::string& name);
// Ends the slot's connection (up to kSlotTerminateAttempts times, a pause
// between two, while it keeps coming back), then drops the slot; a slot
// whose connection is still back after the last attempt stays, and that is
// an error.
Status DeleteReplicationSlot(const Context& ctx, const std::string& name);
inline constexpr int kSlotTerminateAttempts = 10;
inline constexpr std::chrono::seconds kSlotTerminatePause{1};
// The pause after an attempt that found the connection back (replaceable in
// tests): it returns how long to wait before the next one.
using SlotPauseFunc = std::function<std::chrono::nanoseconds()>;
SlotPauseFunc SetSlotTerminatePause(SlotPauseFunc f);
Status SetReplicationSlotAdvance(const Context& ctx, const std::string& slot, const std::string& lsn);
Status CreateSubscription(const Context& ctx, const std::string& name, const std::string& publication,
                          const std::string& host, int port, const std::string& user, const std::string& password,
                          const std::string& certPath);
Status DeleteSubscription(const Context& ctx, const std::string& name);
Result<std::string> GetLastReplayedLSN(const Context& ctx);
Result<std::vector<SequenceRow>> GetSequences(const Context& ctx);
Status SetSequences(const Context& ctx, const std::vector<SequenceRow>& rows);

// Exposed for tests.
bool ValidIdentifier(std::string_view name);
bool ValidLSN(std::string_view lsn);
std::string QuoteIdentifier(std::string_view name);
Result<std::vector<std::vector<std::string>>> ParseCSV(std::string_view text);

}  // namespace zelc::component::dbreplication
