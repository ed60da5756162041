// The database replication adapter: the server database moved from the
// source to the target, the target's base backup followed only through the
// target pool's tags, and the logical hand-over.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <set>

#include "server/component/dbreplication/dbreplication.h"
#include "server/util/file/file.h"
#include "server/util/retry/retry.h"
#include "server/workflow/engine/engine.h"
#include "server/workflow/engine/env_access.h"
#include "server/zor/internal/adapter/steps.h"

namespace zelc::zor::internal::adapter {

namespace {

namespace dbr = component::dbreplication;
using steps::Done;
using steps::ExecResult;
using steps::Failed;

constexpr std::string_view kDR = "korvane.deployment.migration_upgrade.database_general.resolution";
constexpr std::string_view kPR = "korvane.deployment.migration_upgrade.prepare.general_replication.resolution";
constexpr std::string_view kInitReplicator = "korvane.deployment.migration_upgrade.prepare.initialize_replicator.error";
constexpr std::string_view kSyncError = "korvane.deployment.migration_upgrade.workflow_engine.sync_error";
constexpr std::string_view kLogicalError = "korvane.deployment.migration_upgrade.database.logical_replication.error";

constexpr const char* kBackupLabel = "PHASE:DbReplication(Backup)";
constexpr const char* kBackupCompleted = "PHASE:DbReplication(Backup.Completed)";
constexpr const char* kBackupFailed = "PHASE:DbReplication(Backup.Failed)";
constexpr const char* kLogicalLabel = "PHASE:DbReplication(Logical)";
constexpr const char* kLogicalCompleted = "PHASE:DbReplication(Logical.Completed)";
constexpr const char* kLogicalFailed = "PHASE:DbReplication(Logical.Failed)";

std::string AddressOf(const Context& ctx, const std::string& peer) {
  auto a = cfg::NetAddress.For(peer).Load(ctx);
  return a ? a->AsString() : std::string();
}
// The resolution with the addresses of source and target.
Error WithPR(const Context& ctx, std::string_view msg) {
  return steps::Localized(msg, kPR, {}, {AddressOf(ctx, "source"), AddressOf(ctx, "target")});
}

// The engine release stored for a peer ({"Major":..,"Patch":..}); the zero
// release when none is stored.
Result<dbr::Version> VersionOf(const Context& ctx, const std::string& peer) {
  auto raw = cfg::DbUpgradeVersion.For(peer).Load(ctx);
  if (!raw) return Fail(raw.error());
  dbr::Version v;
  if (raw->Text.empty() || raw->Text == "null") return v;
  auto j = nlohmann::json::parse(raw->Text, nullptr, false);
  if (!j.is_object()) return Fail("the stored database engine release is not a record");
  auto num = [&](const char* k) -> std::optional<std::int64_t> {
    if (!j.contains(k)) return 0;
    if (!j[k].is_number_integer()) return std::nullopt;
    return j[k].get<std::int64_t>();
  };
  auto major = num("Major"), patch = num("Patch");
  if (!major || !patch) return Fail("the stored database engine release is not a record");
  v.Major = *major;
  v.Patch = *patch;
  return v;
}

std::int64_t MiB(std::uint64_t bytes) { return static_cast<std::int64_t>(static_cast<double>(bytes) / 1048576.0); }

// The field values of each address in braces, the records in brackets.
std::string PrintAddresses(const std::vector<cfg::Address>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& a = list[i];
    if (i) out += " ";
    out += fmt::format("{{{} {} {} {} {} {} {}}}", a.Family, a.Address.String(), a.Prefix, a.Type, a.Label, a.Scope,
                       a.ValidLifeTime);
  }
  return out + "]";
}

std::string DurationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d.count() == 0) return "0s";
  if (d % seconds(1) == nanoseconds(0)) return fmt::format("{}s", duration_cast<seconds>(d).count());
  return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
}

bool HasTestSpec(const Context& ctx) { return !workflow::engine::TestSpec(ctx).empty(); }

// Runs the sync object inside the running step.
Status RunSync(const Context& ctx, const Step& sync) {
  const auto* a = sync ? sync->SpecAs<process::ActivitySpec>() : nullptr;
  if (a == nullptr) return Fail("the sync object is not an activity");
  auto r = a->Execute.Call(ctx);
  if (r.Err) return Fail(*r.Err);
  return {};
}

// A logical-replication step failing with its message and the general
// database resolution.
Step Logical(std::string method, std::vector<std::string> params, std::string_view msg,
                    std::function<Status(const Context&)> call) {
  std::string m(msg);
  return NewStep(DBReplication::kPrefix, method, std::move(params), [m, call](const Context& ctx) -> ExecResult {
    return call(ctx) ? Done() : Failed(steps::Localized(m, kDR));
  });
}

// The last event of an object with that state code; 0 when none.
std::int64_t LastID(const workflow::state::Pool& p, const process::ObjectPtr& o, process::StateCode code) {
  if (!o || !p.Events) return 0;
  auto it = p.Events->find(o->ID);
  if (it == p.Events->end()) return 0;
  for (auto e = it->second.rbegin(); e != it->second.rend(); ++e) {
    if (e->State.Code == code) return e->ID;
  }
  return 0;
}

}  // namespace

Step dbReplicationImpl::GetPgPassEntry(std::string host, std::string db) const {
  std::string both = host + ":" + db;
  return NewStep(kPrefix, "GetPgPassEntry", {both}, [host, db, both](const Context& ctx) -> ExecResult {
    // The outcome names the entry only: its password stays out of it.
    auto e = dbr::GetPgPassEntry(ctx, host, db);
    if (!e) return Failed(BareError(), both);
    cfg::PgPassEntry v{e->Hostname, e->Port, e->Database, e->User, e->Password};
    if (auto s = cfg::DbReplPgPass.WithExt(db).Store(ctx, v); !s) return Failed(s.error());
    return Done();
  });
}
Step dbReplicationImpl::EnableRemoteConnection(std::string db, Var<std::vector<cfg::Address>> addresses) const {
  return NewStep(kPrefix, "EnableRemoteConnection", {db}, [db, addresses](const Context& ctx) -> ExecResult {
    auto list = addresses.Load(ctx);
    if (!list) return Failed(BareError());
    if (!dbr::EnableRemoteConnection(ctx, db, *list)) return Failed(BareError(), PrintAddresses(*list));
    return Done();
  });
}
Step dbReplicationImpl::DisableRemoteConnection() const {
  return NewStep(kPrefix, "DisableRemoteConnection", {}, [](const Context& ctx) -> ExecResult {
    return dbr::DisableRemoteConnection(ctx) ? Done() : Failed(BareError());
  });
}
Step dbReplicationImpl::GetDatabaseSize(Provider ucp) const {
  return NewStep(kPrefix, "GetDatabaseSize", {}, [ops = ops, ucp](const Context& ctx) -> ExecResult {
    auto first = cfg::DbSize.Load(ctx);
    if (!first) return Failed(BareError());
    auto size = ops.getDatabaseSize(ctx);
    if (!size) return Failed(BareError());
    // The first measurement stays: it is the size the upgrade started with.
    if (first->Value == 0) {
      if (auto s = cfg::DbSize.Store(ctx, *size); !s) return Failed(s.error());
    }
    if (auto s = cfg::DbReplDBRemainingReplicationSize.Store(ctx, *size); !s) return Failed(s.error());
    if (ucp) ucp->UpdateRemainingDbData(ctx, MiB(size->Value));
    return Done();
  });
}
Step dbReplicationImpl::Backup(std::string file) const {
  return NewStep(kPrefix, "Backup", {}, [file](const Context& ctx) -> ExecResult {
    auto conn = cfg::DbReplDbConnection.WithExt("replication").Load(ctx);
    if (!conn) return Failed(BareError());
    auto v = VersionOf(ctx, "source");
    if (!v) return Failed(BareError());
    auto progress = [ctx](dbr::Bytes remaining) {
      (void)cfg::DbReplDBRemainingReplicationSize.Store(ctx, cfg::Bytes{remaining});
    };
    // The certificate path is a fixed path of the system: under the root
    // prefix like every other file the step hands to the engine's tools.
    auto s = dbr::Backup(ctx, *v, file, progress, conn->Hostname, static_cast<int>(conn->Port), conn->User,
                         conn->Password.Value(), util::file::Name(conn->CertPath));
    // The step's outcome is the bare error: its cause goes to the log.
    if (!s) logger::WithCtxOpID(ctx).Errorf("The base backup of the source's database failed: {}",
                                            logger::TruncatedError(s.error().Text()));
    return s ? Done() : Failed(BareError());
  });
}
Step dbReplicationImpl::PromoteStandby(std::string peer) const {
  return NewStep(kPrefix, "PromoteStandby", {peer}, [peer](const Context& ctx) -> ExecResult {
    auto v = VersionOf(ctx, peer);
    if (!v || !dbr::PromoteStandby(ctx, *v)) return Failed(GeneralError());
    return Done();
  });
}
Step dbReplicationImpl::Checkpoint(std::string db) const {
  return NewStep(kPrefix, "Checkpoint", {db}, [ops = ops, db](const Context& ctx) -> ExecResult {
    if (!ops.checkpoint(ctx, db))
      return Failed(steps::Localized("korvane.deployment.migration_upgrade.create_database_checkpoint.error", kDR),
                    db);
    return Done();
  });
}
Step dbReplicationImpl::ResetMonitor(Var<std::vector<cfg::Address>> addresses) const {
  return steps::Supporting(
      NewStep(kPrefix, "ResetMonitor", {}, [m = monitor, addresses](const Context& ctx) -> ExecResult {
        auto list = addresses.Load(ctx);
        m->Reset(ctx, list ? *list : std::vector<cfg::Address>{});
        return Done();
      }));
}
Step dbReplicationImpl::IsBackupRunning() const {
  return steps::Supporting(NewStep(kPrefix, "IsBackupRunning", {}, [](const Context& ctx) -> ExecResult {
    return Done(steps::YesNo(getProcessProgress(ctx, "target", {kBackupLabel}, {kBackupCompleted, kBackupFailed}) ==
                             kBackupLabel));
  }));
}
constexpr std::chrono::milliseconds kFirstBackupPoll{250};
// How often the source looks at its own replication connections between two
// polls of the target: a local query, no call to the target.
constexpr std::chrono::milliseconds kStandbyLook{100};

Step dbReplicationImpl::MonitorBackup(std::chrono::nanoseconds interval, Step sync, Provider ucp) const {
  // Kept by the step: once run under a test specification it polls
  // without pause from then on.
  auto every = std::make_shared<std::atomic<std::int64_t>>(interval.count());
  return steps::Supporting(NewStep(
      kPrefix, "MonitorBackup", {DurationText(interval)},
      [m = monitor, every, sync, ucp, standby = ops.standbyConnections,
       holdFlush = holdFileFlush](const Context& ctx) -> ExecResult {
        if (HasTestSpec(ctx)) every->store(0);
        // The target's flush of the replicated files would write the base
        // copy's data out beside it and slow it down: it waits for its end.
        const std::shared_ptr<void> held = holdFlush ? holdFlush() : nullptr;
        // The target's backup ends with its database started as a standby of
        // this source: a standby connection that was not there before says so
        // at once, while the target is asked only as often as before.
        std::vector<std::string> addresses;
        if (auto list = cfg::NetAddresses.For("target").Load(ctx)) {
          for (const auto& a : *list) addresses.push_back(a.AsString());
        }
        std::set<std::string> seen;
        auto connected = [&] {
          if (!standby || addresses.empty()) return false;
          auto c = standby(ctx, addresses);
          if (!c) return false;
          bool fresh = false;
          for (const auto& id : *c) fresh = seen.insert(id).second || fresh;
          return fresh;
        };
        (void)connected();  // a connection already there says nothing of this backup
        // A small server's backup ends in a second: polls start at a quarter
        // second and double up to the step's interval, so it is not waited
        // on for a whole interval, while a long backup is polled as given.
        auto next = std::min(std::chrono::nanoseconds(kFirstBackupPoll), std::chrono::nanoseconds(every->load()));
        // The wait before the next poll, spent here: it ends early when the
        // standby connects, and the polls then start short again.
        auto wait = [&, every]() -> std::chrono::nanoseconds {
          const std::chrono::nanoseconds full(every->load());
          const auto span = std::min(next, full);
          next = std::min(next * 2, full);
          const auto due = std::chrono::steady_clock::now() + span;
          for (auto now = std::chrono::steady_clock::now(); now < due; now = std::chrono::steady_clock::now()) {
            if (ctx.Sleep(std::min<std::chrono::nanoseconds>(kStandbyLook, due - now))) break;
            if (connected()) {
              logger::WithCtxOpID(ctx).Info("The target's standby connected: asking the target how its backup ended");
              next = std::min(std::chrono::nanoseconds(kFirstBackupPoll), full);
              break;
            }
          }
          return std::chrono::nanoseconds(0);
        };
        auto s = util::retry::UntilInterval(
            ctx, wait, 0, {},
            [&]() -> util::retry::Attempt {
              if (!RunSync(ctx, sync)) {
                auto t = AddressOf(ctx, "target");
                return util::retry::Done(steps::Localized(kSyncError, kPR, {}, {AddressOf(ctx, "source"), t, t}));
              }
              if (auto left = cfg::DbReplDBRemainingReplicationSize.Load(ctx); left && ucp)
                ucp->UpdateRemainingDbData(ctx, MiB(left->Value));
              auto p = getProcessProgress(ctx, "target", {kBackupLabel}, {kBackupCompleted, kBackupFailed});
              if (p == kProgressInterrupted) {
                logger::WithCtxOpID(ctx).Errorf("The target's backup stopped before it ended");
                return util::retry::Done(WithPR(ctx, kInitReplicator));
              }
              if (p == kBackupFailed) return util::retry::Done(WithPR(ctx, kInitReplicator));
              if (p == kBackupCompleted) return util::retry::Done();
              return util::retry::Again();
            });
        m->BackupCompleted(ctx, !s);
        return s ? Done() : Failed(s.error());
      }));
}
Step dbReplicationImpl::WaitBackup() const {
  return NewStep(kPrefix, "WaitBackup", {}, [m = monitor](const Context& ctx) -> ExecResult {
    // The monitor lives in the process: a service started again after the
    // database phase ended has nothing that would end the wait, nor the
    // target's addresses for the sync check. The target pool's tags say how
    // the backup ended.
    if (!m->Tracking()) {
      const std::string p = getProcessProgress(ctx, "target", {kBackupLabel}, {kBackupCompleted, kBackupFailed});
      logger::WithCtxOpID(ctx).Infof("No backup was watched since the service started; the target's backup: {}",
                                     p.empty() ? "never started" : p);
      auto list = cfg::NetAddresses.For("target").Load(ctx);
      m->Reset(ctx, list ? *list : std::vector<cfg::Address>{});
      m->BackupCompleted(ctx, p != kBackupCompleted);
    }
    return m->WaitBackup(ctx) ? Done() : Failed(WithPR(ctx, kInitReplicator));
  });
}
Step dbReplicationImpl::TrackProgress(Provider ucp) const {
  return NewStep(kPrefix, "TrackProgress", {}, [m = monitor, up = updateProgress, ucp](const Context& ctx) -> ExecResult {
    auto s = m->TrackProgress(ctx, [&](const Context& c, dbr::Bytes lag) {
      if (ucp) ucp->UpdateRemainingDbData(c, MiB(lag));
      if (up) up(c, cfg::DbReplDBRemainingReplicationSize, cfg::Bytes{lag});
    });
    return s ? Done() : Failed(WithPR(ctx, "korvane.deployment.migration_upgrade.prepare.query_slot.error"));
  });
}
Step dbReplicationImpl::WaitInSync() const {
  return NewStep(kPrefix, "WaitInSync", {}, [m = monitor](const Context& ctx) -> ExecResult {
    return m->WaitInSync(ctx)
               ? Done()
               : Failed(WithPR(ctx, "korvane.deployment.migration_upgrade.prepare.replicate_database_file.error"));
  });
}
Step dbReplicationImpl::StopMonitor() const {
  return NewStep(kPrefix, "StopMonitor", {}, [m = monitor](const Context& ctx) -> ExecResult {
    m->Stop(ctx);
    return Done();
  });
}

Step dbReplicationImpl::IsLogical() const {
  return NewStep(kPrefix, "IsLogical", {}, [ops = ops](const Context& ctx) -> ExecResult {
    auto l = ops.isLogical(ctx);
    if (!l) return Failed(WithPR(ctx, "korvane.deployment.migration_upgrade.prepare.replicate_database_file.error"));
    std::string yn = steps::YesNo(*l);
    if (auto s = cfg::DbReplLogicalReplicationEnabled.Store(ctx, yn); !s) return Failed(s.error());
    return Done(yn);
  });
}
Step dbReplicationImpl::CreatePublication(std::string n) const {
  return Logical("CreatePublication", {n}, "korvane.deployment.migration_upgrade.database.create_publication.error",
                 [n](const Context& c) { return dbr::CreatePublication(c, n); });
}
Step dbReplicationImpl::DeletePublication(std::string n) const {
  return Logical("DeletePublication", {n}, "korvane.deployment.migration_upgrade.database.delete_publication.error",
                 [n](const Context& c) { return dbr::DeletePublication(c, n); });
}
Step dbReplicationImpl::CreateReplicationSlot(std::string n) const {
  return Logical("CreateReplicationSlot", {n},
                 "korvane.deployment.migration_upgrade.database.create_replication_slot.error",
                 [n](const Context& c) -> Status {
                   auto lsn = dbr::CreateReplicationSlot(c, n);
                   if (!lsn) return Fail(lsn.error());
                   return cfg::DbReplConfirmedFlushLSN.Store(c, *lsn);
                 });
}
Step dbReplicationImpl::DeleteReplicationSlot(std::string n) const {
  return Logical("DeleteReplicationSlot", {n},
                 "korvane.deployment.migration_upgrade.database.delete_replication_slot.error",
                 [n](const Context& c) { return dbr::DeleteReplicationSlot(c, n); });
}
Step dbReplicationImpl::WaitLSNIsReplicated(Var<std::string> lsn) const {
  return NewStep(kPrefix, "WaitLSNIsReplicated", {}, [m = monitor, lsn](const Context& ctx) -> ExecResult {
    auto v = lsn.Load(ctx);
    if (!v || !m->WaitLSNIsReplicated(ctx, *v))
      return Failed(WithPR(ctx, "korvane.deployment.migration_upgrade.database.wait_replication_slot.error"));
    return Done();
  });
}
Step dbReplicationImpl::SetReplicationSlotAdvance(std::string slot, Var<std::string> lsn) const {
  return Logical("SetReplicationSlotAdvance", {slot},
                 "korvane.deployment.migration_upgrade.database.replication_slot_advance.error",
                 [slot, lsn](const Context& c) -> Status {
                   auto v = lsn.Load(c);
                   if (!v) return Fail(v.error());
                   return dbr::SetReplicationSlotAdvance(c, slot, *v);
                 });
}
Step dbReplicationImpl::CreateSubscription(std::string s, std::string p) const {
  return Logical("CreateSubscription", {s}, "korvane.deployment.migration_upgrade.database.create_subscription.error",
                 [s, p](const Context& c) -> Status {
                   auto conn = cfg::DbReplDbConnection.WithExt(std::string("KRDB")).Load(c);
                   if (!conn) return Fail(conn.error());
                   return dbr::CreateSubscription(c, s, p, conn->Hostname, static_cast<int>(conn->Port), conn->User,
                                                  conn->Password.Value(), util::file::Name(conn->CertPath));
                 });
}
Step dbReplicationImpl::DeleteSubscription(std::string n) const {
  return Logical("DeleteSubscription", {n}, "korvane.deployment.migration_upgrade.database.delete_subscription.error",
                 [n](const Context& c) { return dbr::DeleteSubscription(c, n); });
}
Step dbReplicationImpl::GetLastReplayedLSN() const {
  return Logical("GetLastReplayedLSN", {}, kLogicalError, [](const Context& c) -> Status {
    auto lsn = dbr::GetLastReplayedLSN(c);
    if (!lsn) return Fail(lsn.error());
    return cfg::DbReplLastReplayedLSN.Store(c, *lsn);
  });
}
Step dbReplicationImpl::GetSequences() const {
  return Logical("GetSequences", {}, "korvane.deployment.migration_upgrade.database.get_sequences.error",
                 [](const Context& c) -> Status {
                   auto rows = dbr::GetSequences(c);
                   if (!rows) return Fail(rows.error());
                   return cfg::DbReplSequences.Store(c, *rows);
                 });
}
Step dbReplicationImpl::SetSequences() const {
  return Logical("SetSequences", {}, "korvane.deployment.migration_upgrade.database.set_sequences.error",
                 [](const Context& c) -> Status {
                   auto rows = cfg::DbReplSequences.Load(c);
                   if (!rows) return Fail(rows.error());
                   return dbr::SetSequences(c, *rows);
                 });
}
Step dbReplicationImpl::WaitLogical(Step sync) const {
  return steps::Supporting(NewStep(kPrefix, "WaitLogical", {}, [sync](const Context& ctx) -> ExecResult {
    std::chrono::nanoseconds every = HasTestSpec(ctx) ? std::chrono::nanoseconds(0) : std::chrono::seconds(10);
    auto s = util::retry::Until(ctx, every, 0, {}, [&]() -> util::retry::Attempt {
      if (!RunSync(ctx, sync)) return util::retry::Done(steps::Localized(kLogicalError, kDR));
      // An end counts only after the latest start of the backup segment
      // and of the logical segment: a repeated logical run does not take
      // the end of the run before it.
      auto p = getProcessProgress(ctx, "target", {kBackupLabel, kLogicalLabel}, {kLogicalCompleted, kLogicalFailed});
      if (p == kLogicalFailed) return util::retry::Done(steps::Localized(kLogicalError, kDR));
      if (p == kLogicalCompleted) return util::retry::Done();
      return util::retry::Again();
    });
    return s ? Done() : Failed(s.error());
  }));
}

std::string getProcessProgress(const Context& ctx, const std::string& pool, const std::vector<std::string>& labels,
                               const std::vector<std::string>& tags) {
  auto ec = workflow::engine::ExecCtx(ctx);
  if (!ec.Engine || labels.empty()) return "";
  const process::Pool& def = ec.Engine->Process().Pool(pool);
  auto st = ec.Engine->State();
  std::shared_ptr<workflow::state::Pool> ps;
  if (st.Pools) {
    auto it = st.Pools->find(pool);
    if (it != st.Pools->end()) ps = it->second;
  }
  if (!ps) ps = workflow::state::Pool::New();
  auto find = [](const std::map<std::string, process::ObjectPtr>& m, const std::string& k) -> process::ObjectPtr {
    auto it = m.find(k);
    return it == m.end() ? nullptr : it->second;
  };
  std::int64_t ref = 0;
  for (const auto& l : labels) ref = std::max(ref, LastID(*ps, find(def.Labels, l), process::RUN));
  if (ref == 0) return "";
  for (const auto& t : tags) {
    if (LastID(*ps, find(def.Tags, t), process::STOP) > ref) return t;
  }
  // Started and not ended, with nothing in the pool running or waiting: the
  // peer's service stopped inside it (a state read back records what it ran
  // as suspended) or its flow stopped short of the end.
  const auto code = ps->ExecCode();
  if (code != workflow::state::ExecCode::RUN && code != workflow::state::ExecCode::WAIT) return kProgressInterrupted;
  return labels.front();
}

DBReplicationOps::DBReplicationOps()
    : getDatabaseSize([](const Context& ctx) -> Result<cfg::Bytes> {
        auto s = dbr::GetDatabaseSize(ctx);
        if (!s) return Fail(s.error());
        return cfg::Bytes{*s};
      }),
      checkpoint([](const Context& ctx, const std::string& db) { return dbr::Checkpoint(ctx, db); }),
      isLogical([](const Context& ctx) { return dbr::IsLogical(ctx); }),
      standbyConnections([](const Context& ctx, const std::vector<std::string>& addresses) {
        return dbr::StandbyConnections(ctx, addresses);
      }) {}


}  // namespace zelc::zor::internal::adapter
