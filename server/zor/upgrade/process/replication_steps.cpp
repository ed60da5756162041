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

ReplicationSteps::ReplicationSteps(const Adapters& a, Provider ucp, StepMaker& next) : next_(next) {
  namespace rs = replication_steps;
  namespace cfg = internal::cfg;
  namespace adapter = internal::adapter;
  auto add = [this](std::string_view prefix, const char* method, StepBuilder b) {
    builders_[std::string(prefix) + method] = std::move(b);
  };
  using R = const StepRequest&;

  if (auto d = a.DBReplication) {
    const auto p = adapter::DBReplication::kPrefix;
    auto provider = [ucp](R r, std::size_t i) { return rs::In<Provider>(r, i, ucp); };
    add(p, "Backup", [d](R r) { return d->Backup(rs::P(r, 0)); });
    add(p, "Checkpoint", [d](R r) { return d->Checkpoint(rs::P(r, 0)); });
    add(p, "DisableRemoteConnection", [d](R) { return d->DisableRemoteConnection(); });
    add(p, "EnableRemoteConnection", [d](R r) { return d->EnableRemoteConnection(rs::P(r, 0), rs::Addresses(rs::P(r, 1))); });
    add(p, "GetDatabaseSize", [d, provider](R r) { return d->GetDatabaseSize(provider(r, 0)); });
    add(p, "GetPgPassEntry", [d](R r) { return d->GetPgPassEntry(rs::P(r, 0), rs::P(r, 1)); });
    add(p, "IsBackupRunning", [d](R) { return d->IsBackupRunning(); });
    add(p, "MonitorBackup", [d, provider](R r) {
      return d->MonitorBackup(rs::Interval(rs::P(r, 0)), rs::In<wf::ObjectPtr>(r, 0), provider(r, 1));
    });
    add(p, "PromoteStandby", [d](R r) { return d->PromoteStandby(rs::P(r, 0)); });
    add(p, "ResetMonitor", [d](R r) { return d->ResetMonitor(rs::Addresses(rs::P(r, 0))); });
    add(p, "StopMonitor", [d](R) { return d->StopMonitor(); });
    add(p, "TrackProgress", [d, provider](R r) { return d->TrackProgress(provider(r, 0)); });
    add(p, "WaitBackup", [d](R) { return d->WaitBackup(); });
    add(p, "WaitInSync", [d](R) { return d->WaitInSync(); });
    add(p, "CreatePublication", [d](R r) { return d->CreatePublication(rs::P(r, 0)); });
    add(p, "CreateReplicationSlot", [d](R r) { return d->CreateReplicationSlot(rs::P(r, 0)); });
    add(p, "CreateSubscription", [d](R r) { return d->CreateSubscription(rs::P(r, 0), rs::P(r, 1)); });
    add(p, "DeletePublication", [d](R r) { return d->DeletePublication(rs::P(r, 0)); });
    add(p, "DeleteReplicationSlot", [d](R r) { return d->DeleteReplicationSlot(rs::P(r, 0)); });
    add(p, "DeleteSubscription", [d](R r) { return d->DeleteSubscription(rs::P(r, 0)); });
    add(p, "GetLastReplayedLSN", [d](R) { return d->GetLastReplayedLSN(); });
    add(p, "GetSequences", [d](R) { return d->GetSequences(); });
    add(p, "IsLogical", [d](R) { return d->IsLogical(); });
    add(p, "SetReplicationSlotAdvance", [d](R r) { return d->SetReplicationSlotAdvance(rs::P(r, 0), rs::Text(rs::P(r, 1))); });
    add(p, "SetSequences", [d](R) { return d->SetSequences(); });
    add(p, "WaitLSNIsReplicated", [d](R r) { return d->WaitLSNIsReplicated(rs::Text(rs::P(r, 0))); });
    add(p, "WaitLogical", [d](R r) { return d->WaitLogical(rs::In<wf::ObjectPtr>(r, 0)); });
  }
  if (auto f = a.FileReplication) {
    const auto p = adapter::FileReplication::kPrefix;
    add(p, "Complete", [f](R) { return f->Complete(); });
    add(p, "Copy", [f](R r) { return f->Copy(rs::P(r, 0), rs::Text(rs::P(r, 1))); });
    add(p, "GetDefaultConfig", [f](R) { return f->GetDefaultConfig(); });
    add(p, "Init", [f](R) { return f->Init(); });
    add(p, "Run", [f](R) { return f->Run(); });
    add(p, "TrackProgress", [f, ucp](R r) { return f->TrackProgress(rs::In<Provider>(r, 0, ucp)); });
    add(p, "WaitInitialReplicationComplete", [f](R) { return f->WaitInitialReplicationComplete(); });
  }
  if (auto u = a.DBUpgrade) {
    const auto p = adapter::DBUpgrade::kPrefix;
    add(p, "BackupConfigFiles", [u](R) { return u->BackupConfigFiles(); });
    add(p, "GetPackageName", [u](R r) { return u->GetPackageName(rs::P(r, 0), rs::P(r, 1)); });
    add(p, "GetVersion", [u](R r) { return u->GetVersion(rs::P(r, 0)); });
    add(p, "InstallUpgradeBinary",
        [u](R) { return u->InstallUpgradeBinary(cfg::DbUpgradePackagePath, cfg::DbUpgradePackageRPM); });
    add(p, "RemoveUpgradeBinary", [u](R) { return u->RemoveUpgradeBinary(cfg::DbUpgradePackageRPM); });
    add(p, "RestoreConfigFiles", [u](R) { return u->RestoreConfigFiles(); });
    add(p, "StartDatabase", [u](R r) { return u->StartDatabase(rs::P(r, 0)); });
    add(p, "StopDatabase", [u](R r) { return u->StopDatabase(rs::P(r, 0)); });
    add(p, "Upgrade", [u](R) { return u->Upgrade(); });
  }
  if (auto z = a.ZOR) {
    const auto p = adapter::ZOR::kPrefix;
    // The parameter steps share one name; the variable's key picks the one.
    add(p, "InitParam", [z, ucp, &next = next_](R r) -> wf::ObjectPtr {
      const std::string key = rs::P(r, 0);
      auto provider = rs::In<Provider>(r, 0, ucp);
      if (key == cfg::ParamAutoCancel.String()) return z->InitParamAutoCancel(provider, cfg::ParamAutoCancel);
      if (key == cfg::ParamNetSwap.String()) return z->InitParamNetSwap(provider, cfg::ParamNetSwap);
      if (key == cfg::ParamSourceShutdown.String()) return z->InitParamSourceShutdown(provider, cfg::ParamSourceShutdown);
      if (key == cfg::ParamWorkDir.String()) return z->InitParamWorkDir(rs::P(r, 1), cfg::ParamWorkDir);
      return next.Make(r);
    });
    add(p, "InitParamCancelMethod",
        [z, ucp](R r) { return z->InitParamCancelMethod(rs::In<Provider>(r, 0, ucp), cfg::ParamCancelMethod); });
    // A request without its collector is left to the next maker.
    add(p, "ClearNotifications", [z, &next = next_](R r) {
      auto n = rs::In<rs::Collector>(r, 0);
      return n ? z->ClearNotifications(n) : next.Make(r);
    });
    add(p, "FailOnErrors", [z, &next = next_](R r) {
      auto n = rs::In<rs::Collector>(r, 0);
      return n ? z->FailOnErrors(n) : next.Make(r);
    });
    add(p, "PublishNotifications", [z, &next = next_](R r) {
      auto n = rs::In<rs::Collector>(r, 0);
      bool drop = rs::In<bool>(r, 1, true);
      return n ? z->PublishNotifications(n, drop, rs::In<bool>(r, 2, true)) : next.Make(r);
    });
    add(p, "Validate", [z, ucp, &next = next_](R r) {
      auto n = rs::In<rs::Collector>(r, 0);
      return n ? z->Validate(n, rs::In<Provider>(r, 1, ucp)) : next.Make(r);
    });
    add(p, "ValidateTargetHealth", [z, ucp](R r) { return z->ValidateTargetHealth(rs::In<Provider>(r, 0, ucp)); });
    add(p, "SetTargetVersion", [z, ucp](R r) { return z->SetTargetVersion(rs::In<Provider>(r, 0, ucp)); });
    add(p, "GetTargetTopology", [z](R) { return z->GetTargetTopology(); });
    add(p, "SetTargetDeployment", [z, ucp](R r) {
      return z->SetTargetDeployment(rs::In<Provider>(r, 0, ucp), rs::P(r, 0), rs::P(r, 1));
    });
    add(p, "PreserveTargetError", [z, ucp](R r) { return z->PreserveTargetError(rs::In<Provider>(r, 0, ucp)); });
    add(p, "UpdateTargetError", [z, ucp](R r) { return z->UpdateTargetError(rs::In<Provider>(r, 0, ucp)); });
    add(p, "WaitScheduledSwitchover",
        [z, ucp](R r) { return z->WaitScheduledSwitchover(rs::In<Provider>(r, 0, ucp)); });
    add(p, "ReloadUpgradeContext", [z, ucp](R r) { return z->ReloadUpgradeContext(rs::In<Provider>(r, 0, ucp)); });
    add(p, "InitializeService", [z](R) { return z->InitializeService(); });
    add(p, "RefreshServiceConfig", [z](R) { return z->RefreshServiceConfig(); });
    add(p, "UpdateServicesPrestarted", [z, ucp](R r) {
      return z->UpdateServicesPrestarted(rs::In<Provider>(r, 0, ucp), rs::P(r, 0) == "true");
    });
    add(p, "GetVersion", [z](R r) { return z->GetVersion(rs::P(r, 0)); });
    add(p, "CheckVersion", [z](R) { return z->CheckVersion(); });
  }
}

wf::ObjectPtr ReplicationSteps::Make(const StepRequest& r) {
  auto it = builders_.find(r.Step());
  if (it == builders_.end()) return next_.Make(r);
  return it->second(r);
}

}  // namespace zelc::zor::upgrade::process
