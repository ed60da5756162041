#include "server/zor/upgrade/process/replication_steps.h"

#include <charconv>
#include <chrono>

#include "server/zor/internal/cfg/catalogue.h"
#include "server/zor/internal/status/notifications.h"

namespace zelc::zor::upgrade::process {

namespace replication_steps {

namespace cfg = internal::cfg;
namespace adapter = internal::adapter;
using Collector = std::shared_ptr<internal::status::Notifications>;

std::string P(const StepRequest& r, std::size_t i) { return i < r.Params.size() ? r.Params[i] : ""; }
template <class T>
T In(const StepRequest& r, std::size_t i, T def = T{}) {
  if (i >= r.Inputs.size()) return def;
  if (const T* v = std::any_cast<T>(&r.Inputs[i])) return *v;
  return def;
}

// A text variable by its key: the catalogue's, so that defaults apply.
cfg::Cfg<std::string> Text(const std::string& key) {
  for (const auto* v : {&cfg::DbReplConfirmedFlushLSN, &cfg::DbReplLastReplayedLSN, &cfg::ParamAutoCancel,
                        &cfg::ParamNetSwap, &cfg::ParamSourceShutdown, &cfg::ParamWorkDir, &cfg::DbReplPGPassPath,
                        &cfg::DbReplZPostgresSSLPath, &cfg::DbReplZELCDBPath, &cfg::FileReplZorJsonFilePath,
                        &cfg::FileReplZELCConfigFilePath}) {
    if (v->String() == key) return *v;
  }
  return cfg::Cfg<std::string>{"", "", "", key, {}};
}
// "<peer>:net.Addresses" for the peer it names.
cfg::Cfg<std::vector<cfg::Address>> Addresses(const std::string& key) {
  for (const char* peer : {"source", "target"}) {
    auto v = cfg::NetAddresses.For(peer);
    if (v.String() == key) return v;
  }
  return cfg::Cfg<std::vector<cfg::Address>>{"", "", "", key, {}};
}
// "10s", "500ms"; anything else is the usual 10 seconds.
std::chrono::nanoseconds Interval(const std::string& text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  std::string_view unit(end, text.data() + text.size() - end);
  if (ec != std::errc() || n < 0 || n > 86400000) return std::chrono::seconds(10);
  if (unit == "s") return std::chrono::seconds(n);
  if (unit == "ms") return std::chrono::milliseconds(n);
  return std::chrono::seconds(10);
}

}  // namespace replication_steps

ReplicationSteps::ReplicationSteps(const Adapters& a, Provider ucp, StepMaker& next)
    : a_(a), ucp_(std::move(ucp)), next_(next) {
  namespace rs = replication_steps;
  namespace cfg = internal::cfg;
  namespace adapter = internal::adapter;
  auto add = [this](std::string_view prefix, const char* method, Builder b) {
    builders_[std::string(prefix) + method] = b;
  };
  using A = const Adapters&;
  using U = const Provider&;
  using M = StepMaker&;
  using R = const StepRequest&;

  if (a.DBReplication) {
    const auto p = adapter::DBReplication::kPrefix;
    // The pool hands the progress file over as the step's input.
    add(p, "Backup", [](A a, U, M, R r) {
      return a.DBReplication->Backup(rs::In<std::string>(r, 0, rs::P(r, 0)));
    });
    add(p, "Checkpoint", [](A a, U, M, R r) { return a.DBReplication->Checkpoint(rs::P(r, 0)); });
    add(p, "DisableRemoteConnection", [](A a, U, M, R) { return a.DBReplication->DisableRemoteConnection(); });
    add(p, "EnableRemoteConnection", [](A a, U, M, R r) {
      return a.DBReplication->EnableRemoteConnection(rs::P(r, 0), rs::Addresses(rs::P(r, 1)));
    });
    add(p, "GetDatabaseSize",
        [](A a, U ucp, M, R r) { return a.DBReplication->GetDatabaseSize(rs::In<Provider>(r, 0, ucp)); });
    add(p, "GetPgPassEntry", [](A a, U, M, R r) { return a.DBReplication->GetPgPassEntry(rs::P(r, 0), rs::P(r, 1)); });
    add(p, "IsBackupRunning", [](A a, U, M, R) { return a.DBReplication->IsBackupRunning(); });
    add(p, "MonitorBackup", [](A a, U ucp, M, R r) {
      return a.DBReplication->MonitorBackup(rs::Interval(rs::P(r, 0)), rs::In<wf::ObjectPtr>(r, 0),
                                            rs::In<Provider>(r, 1, ucp));
    });
    add(p, "PromoteStandby", [](A a, U, M, R r) { return a.DBReplication->PromoteStandby(rs::P(r, 0)); });
    add(p, "ResetMonitor", [](A a, U, M, R r) { return a.DBReplication->ResetMonitor(rs::Addresses(rs::P(r, 0))); });
    add(p, "StopMonitor", [](A a, U, M, R) { return a.DBReplication->StopMonitor(); });
    add(p, "TrackProgress",
        [](A a, U ucp, M, R r) { return a.DBReplication->TrackProgress(rs::In<Provider>(r, 0, ucp)); });
    add(p, "WaitBackup", [](A a, U, M, R) { return a.DBReplication->WaitBackup(); });
    add(p, "WaitInSync", [](A a, U, M, R) { return a.DBReplication->WaitInSync(); });
    add(p, "CreatePublication", [](A a, U, M, R r) { return a.DBReplication->CreatePublication(rs::P(r, 0)); });
    add(p, "CreateReplicationSlot", [](A a, U, M, R r) { return a.DBReplication->CreateReplicationSlot(rs::P(r, 0)); });
    add(p, "CreateSubscription",
        [](A a, U, M, R r) { return a.DBReplication->CreateSubscription(rs::P(r, 0), rs::P(r, 1)); });
    add(p, "DeletePublication", [](A a, U, M, R r) { return a.DBReplication->DeletePublication(rs::P(r, 0)); });
    add(p, "DeleteReplicationSlot", [](A a, U, M, R r) { return a.DBReplication->DeleteReplicationSlot(rs::P(r, 0)); });
    add(p, "DeleteSubscription", [](A a, U, M, R r) { return a.DBReplication->DeleteSubscription(rs::P(r, 0)); });
    add(p, "GetLastReplayedLSN", [](A a, U, M, R) { return a.DBReplication->GetLastReplayedLSN(); });
    add(p, "GetSequences", [](A a, U, M, R) { return a.DBReplication->GetSequences(); });
    add(p, "IsLogical", [](A a, U, M, R) { return a.DBReplication->IsLogical(); });
    add(p, "SetReplicationSlotAdvance",
        [](A a, U, M, R r) { return a.DBReplication->SetReplicationSlotAdvance(rs::P(r, 0), rs::Text(rs::P(r, 1))); });
    add(p, "SetSequences", [](A a, U, M, R) { return a.DBReplication->SetSequences(); });
    add(p, "WaitLSNIsReplicated",
        [](A a, U, M, R r) { return a.DBReplication->WaitLSNIsReplicated(rs::Text(rs::P(r, 0))); });
    add(p, "WaitLogical", [](A a, U, M, R r) { return a.DBReplication->WaitLogical(rs::In<wf::ObjectPtr>(r, 0)); });
  }
  if (a.FileReplication) {
    const auto p = adapter::FileReplication::kPrefix;
    add(p, "Complete", [](A a, U, M, R) { return a.FileReplication->Complete(); });
    add(p, "Copy", [](A a, U, M, R r) { return a.FileReplication->Copy(rs::P(r, 0), rs::Text(rs::P(r, 1))); });
    add(p, "GetDefaultConfig", [](A a, U, M, R) { return a.FileReplication->GetDefaultConfig(); });
    add(p, "Init", [](A a, U, M, R) { return a.FileReplication->Init(); });
    add(p, "Run", [](A a, U, M, R) { return a.FileReplication->Run(); });
    add(p, "TrackProgress",
        [](A a, U ucp, M, R r) { return a.FileReplication->TrackProgress(rs::In<Provider>(r, 0, ucp)); });
    add(p, "WaitInitialReplicationComplete",
        [](A a, U, M, R) { return a.FileReplication->WaitInitialReplicationComplete(); });
  }
  if (a.DBUpgrade) {
    const auto p = adapter::DBUpgrade::kPrefix;
    add(p, "BackupConfigFiles", [](A a, U, M, R) { return a.DBUpgrade->BackupConfigFiles(); });
    add(p, "GetPackageName", [](A a, U, M, R r) { return a.DBUpgrade->GetPackageName(rs::P(r, 0), rs::P(r, 1)); });
    add(p, "GetVersion", [](A a, U, M, R r) { return a.DBUpgrade->GetVersion(rs::P(r, 0)); });
    add(p, "InstallUpgradeBinary", [](A a, U, M, R) {
      return a.DBUpgrade->InstallUpgradeBinary(cfg::DbUpgradePackagePath, cfg::DbUpgradePackageRPM);
    });
    add(p, "RemoveUpgradeBinary",
        [](A a, U, M, R) { return a.DBUpgrade->RemoveUpgradeBinary(cfg::DbUpgradePackageRPM); });
    add(p, "RestoreConfigFiles", [](A a, U, M, R) { return a.DBUpgrade->RestoreConfigFiles(); });
    add(p, "StartDatabase", [](A a, U, M, R r) { return a.DBUpgrade->StartDatabase(rs::P(r, 0)); });
    add(p, "StopDatabase", [](A a, U, M, R r) { return a.DBUpgrade->StopDatabase(rs::P(r, 0)); });
    add(p, "Upgrade", [](A a, U, M, R) { return a.DBUpgrade->Upgrade(); });
  }
  if (a.ZOR) {
    const auto p = adapter::ZOR::kPrefix;
    // The parameter steps share one name; the variable's key picks the one.
    add(p, "InitParam", [](A a, U ucp, M next, R r) -> wf::ObjectPtr {
      const std::string key = rs::P(r, 0);
      auto provider = rs::In<Provider>(r, 0, ucp);
      if (key == cfg::ParamAutoCancel.String()) return a.ZOR->InitParamAutoCancel(provider, cfg::ParamAutoCancel);
      if (key == cfg::ParamNetSwap.String()) return a.ZOR->InitParamNetSwap(provider, cfg::ParamNetSwap);
      if (key == cfg::ParamSourceShutdown.String())
        return a.ZOR->InitParamSourceShutdown(provider, cfg::ParamSourceShutdown);
      if (key == cfg::ParamWorkDir.String()) return a.ZOR->InitParamWorkDir(rs::P(r, 1), cfg::ParamWorkDir);
      return next.Make(r);
    });
    add(p, "InitParamCancelMethod", [](A a, U ucp, M, R r) {
      return a.ZOR->InitParamCancelMethod(rs::In<Provider>(r, 0, ucp), cfg::ParamCancelMethod);
    });
    // A request without its collector is left to the next maker.
    add(p, "ClearNotifications", [](A a, U, M next, R r) {
      auto n = rs::In<rs::Collector>(r, 0);
      return n ? a.ZOR->ClearNotifications(n) : next.Make(r);
    });
    add(p, "FailOnErrors", [](A a, U, M next, R r) {
      auto n = rs::In<rs::Collector>(r, 0);
      return n ? a.ZOR->FailOnErrors(n) : next.Make(r);
    });
    add(p, "PublishNotifications", [](A a, U, M next, R r) {
      auto n = rs::In<rs::Collector>(r, 0);
      bool drop = rs::In<bool>(r, 1, true);
      return n ? a.ZOR->PublishNotifications(n, drop, rs::In<bool>(r, 2, true)) : next.Make(r);
    });
    add(p, "Validate", [](A a, U ucp, M next, R r) {
      auto n = rs::In<rs::Collector>(r, 0);
      return n ? a.ZOR->Validate(n, rs::In<Provider>(r, 1, ucp)) : next.Make(r);
    });
    add(p, "ValidateTargetHealth",
        [](A a, U ucp, M, R r) { return a.ZOR->ValidateTargetHealth(rs::In<Provider>(r, 0, ucp)); });
    add(p, "SetTargetVersion", [](A a, U ucp, M, R r) { return a.ZOR->SetTargetVersion(rs::In<Provider>(r, 0, ucp)); });
    add(p, "GetTargetTopology", [](A a, U, M, R) { return a.ZOR->GetTargetTopology(); });
    add(p, "SetTargetDeployment", [](A a, U ucp, M, R r) {
      return a.ZOR->SetTargetDeployment(rs::In<Provider>(r, 0, ucp), rs::P(r, 0), rs::P(r, 1));
    });
    add(p, "PreserveTargetError",
        [](A a, U ucp, M, R r) { return a.ZOR->PreserveTargetError(rs::In<Provider>(r, 0, ucp)); });
    add(p, "UpdateTargetError",
        [](A a, U ucp, M, R r) { return a.ZOR->UpdateTargetError(rs::In<Provider>(r, 0, ucp)); });
    add(p, "WaitScheduledSwitchover",
        [](A a, U ucp, M, R r) { return a.ZOR->WaitScheduledSwitchover(rs::In<Provider>(r, 0, ucp)); });
    add(p, "ReloadUpgradeContext",
        [](A a, U ucp, M, R r) { return a.ZOR->ReloadUpgradeContext(rs::In<Provider>(r, 0, ucp)); });
    add(p, "InitializeService", [](A a, U, M, R) { return a.ZOR->InitializeService(); });
    add(p, "RefreshServiceConfig", [](A a, U, M, R) { return a.ZOR->RefreshServiceConfig(); });
    add(p, "UpdateServicesPrestarted", [](A a, U ucp, M, R r) {
      return a.ZOR->UpdateServicesPrestarted(rs::In<Provider>(r, 0, ucp), rs::P(r, 0) == "true");
    });
    add(p, "GetVersion", [](A a, U, M, R r) { return a.ZOR->GetVersion(rs::P(r, 0)); });
    add(p, "CheckVersion", [](A a, U, M, R) { return a.ZOR->CheckVersion(); });
  }
}

wf::ObjectPtr ReplicationSteps::Make(const StepRequest& r) {
  auto it = builders_.find(r.Step());
  if (it == builders_.end()) return next_.Make(r);
  return it->second(a_, ucp_, next_, r);
}

}  // namespace zelc::zor::upgrade::process
