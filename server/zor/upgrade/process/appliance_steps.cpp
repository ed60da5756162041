#include "server/zor/upgrade/process/appliance_steps.h"

#include <charconv>

#include "server/component/network/network.h"
#include "server/zor/internal/cfg/catalogue.h"
#include "server/zor/internal/status/notifications.h"

namespace zelc::zor::upgrade::process {

namespace {

namespace cfg = internal::cfg;
namespace adapter = internal::adapter;

template <class T>
cfg::Cfg<T> Find(std::initializer_list<const cfg::Cfg<T>*> known, const std::string& key) {
  for (const auto* v : known) {
    if (v->String() == key) return *v;
  }
  return cfg::Cfg<T>{"", "", "", key, {}};
}

cfg::Cfg<std::string> Text(const std::string& key) {
  return Find<std::string>({&cfg::ParamUpgradeStatus,
                            &cfg::ParamRequiresSpec,
                            &cfg::ParamSensitiveDataEncryptionKey,
                            &cfg::ParamAutoCancel,
                            &cfg::ParamHaSlot,
                            &cfg::ParamLinkLocal,
                            &cfg::ParamNetSwap,
                            &cfg::ParamSourceShutdown,
                            &cfg::ParamWorkDir,
                            &cfg::ParamReportDir,
                            &cfg::SupportBundleCollect,
                            &cfg::SupportBundleSource,
                            &cfg::SupportBundleTarget,
                            &cfg::OsShellOriginal,
                            &cfg::OsShellTemporary,
                            &cfg::OsProcessNoProxy,
                            &cfg::DbReplFirewallVersion,
                            &cfg::DbReplPGPassPath,
                            &cfg::DbReplZPostgresSSLPath,
                            &cfg::DbReplZELCDBPath,
                            &cfg::DbReplLogicalReplicationEnabled,
                            &cfg::DbReplConfirmedFlushLSN,
                            &cfg::DbReplLastReplayedLSN,
                            &cfg::DbUpgradePackagePath,
                            &cfg::DeploymentDir,
                            &cfg::DeploymentIsoWrappingOva,
                            &cfg::DeploymentIsoMountDir,
                            &cfg::DeploymentIsoFileLocalPath,
                            &cfg::DeploymentIsoFileIsLocal,
                            &cfg::DeploymentFilePattern,
                            &cfg::DeploymentFileLocalPath,
                            &cfg::DeploymentFileIsLocal,
                            &cfg::DeploymentInventoryLocation,
                            &cfg::DeploymentInventoryDatastoreType,
                            &cfg::FileReplZorJsonFilePath,
                            &cfg::FileReplZELCConfigFilePath,
                            &cfg::FileReplTempDir,
                            &cfg::NetSourceWelviNetConfigStyle,
                            &cfg::NetSwapComplete,
                            &cfg::PatchRunnerDir,
                            &cfg::SshSSHConfigBackupFile,
                            &cfg::UpgRepoStageDir,
                            &cfg::UpgRepoDepotURL,
                            &cfg::KrYIQ,
                            &cfg::KrHVFOLD,
                            &cfg::KrKRHA,
                            &cfg::KrTargetPublicCert,
                            &cfg::ZorTargetTopology},
                           key);
}
cfg::Cfg<cfg::Repository> RepoVar(const std::string& key) {
  return Find<cfg::Repository>({&cfg::DeploymentRepository, &cfg::UpgRepoDepot, &cfg::UpgRepoRepository}, key);
}
cfg::Cfg<cfg::TextMap> Map(const std::string& key) {
  return Find<cfg::TextMap>({&cfg::FileReplConfigDefault, &cfg::FileReplConfigSystem, &cfg::ZorFilesRequiredByB2BHooks},
                            key);
}
cfg::Cfg<cfg::TextLists> Rules(const std::string& key) {
  return Find<cfg::TextLists>({&cfg::DbReplFirewall, &cfg::DbReplSequences}, key);
}
cfg::Cfg<cfg::File> FileVar(const std::string& key) {
  return Find<cfg::File>({&cfg::DeploymentIsoFile, &cfg::PvcFile, &cfg::DeploymentFile, &cfg::PatchRunnerPackage,
                          &cfg::UpgRepoFileManifest, &cfg::UpgRepoFileRPMManifest},
                         key);
}
cfg::Cfg<std::vector<cfg::FileSystem>> Mounts(const std::string& key) {
  return Find<std::vector<cfg::FileSystem>>({&cfg::OsFileSystemNetShares, &cfg::DbUpgradeRpmMount}, key);
}

std::string P(const StepRequest& r, std::size_t i) { return i < r.Params.size() ? r.Params[i] : ""; }
bool Flag(const StepRequest& r, std::size_t i) { return P(r, i) == "true"; }
// The input of that type at position i, or the type's empty value.
template <class T>
T In(const StepRequest& r, std::size_t i) {
  if (i >= r.Inputs.size()) return T{};
  if (const T* v = std::any_cast<T>(&r.Inputs[i])) return *v;
  return T{};
}
// "EXCLUDE:a,b" as the names, none without it.
std::vector<std::string> Excluded(const StepRequest& r) {
  std::string p = P(r, 1);
  constexpr std::string_view kEx = "EXCLUDE:";
  if (!p.starts_with(kEx)) return {};
  std::vector<std::string> out;
  std::string_view rest = std::string_view(p).substr(kEx.size());
  while (!rest.empty()) {
    auto comma = rest.find(',');
    out.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}
// Octal permission bits ("0755"); anything else is the usual 0755.
unsigned Mode(const std::string& text) {
  unsigned m = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), m, 8);
  if (ec != std::errc() || end != text.data() + text.size() || m > 07777) return 0755;
  return m;
}
std::int64_t Seconds(const std::string& text) {
  std::int64_t s = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), s);
  return (ec == std::errc() && end == text.data() + text.size()) ? s : 0;
}
std::vector<std::string> From(const StepRequest& r, std::size_t i) {
  if (i >= r.Params.size()) return {};
  return {r.Params.begin() + static_cast<std::ptrdiff_t>(i), r.Params.end()};
}

using Announcer = std::shared_ptr<component::network::NotifyNeighbours>;
using Collector = std::shared_ptr<internal::status::Notifications>;

cfg::Cfg<util::appliance::Version> VersionVar(const std::string& key) {
  for (const char* peer : {"source", "target"}) {
    if (auto v = cfg::KrApplianceVersion.For(peer); v.String() == key) return v;
  }
  return Find<util::appliance::Version>(
      {&cfg::DeploymentFileVersion, &cfg::UpgRepoRepositoryVersion, &cfg::ServiceZELCVersion}, key);
}
cfg::Cfg<std::vector<cfg::Interface>> InterfacesVar(const std::string& key) {
  for (const char* peer : {"source", "target"}) {
    if (auto v = cfg::NetInterfaces.For(peer); v.String() == key) return v;
  }
  return cfg::Cfg<std::vector<cfg::Interface>>{"", "", "", key, {}};
}
cfg::Cfg<std::vector<cfg::RawJSON>> CommandVar(const std::string& key) {
  return Find<std::vector<cfg::RawJSON>>({&cfg::SupportBundleCmd}, key);
}

}  // namespace

ApplianceSteps::ApplianceSteps(const Adapters& a, StepMaker& next) : next_(next) {
  auto add = [this](std::string_view prefix, const char* method, StepBuilder b) {
    builders_[std::string(prefix) + method] = std::move(b);
  };
  using R = const StepRequest&;

  if (auto n = a.Network) {
    const auto p = adapter::Network::kPrefix;
    add(p, "AddAddress", [n](R r) { return n->AddAddress(P(r, 0), P(r, 1), P(r, 2)); });
    add(p, "GetDNS", [n](R r) { return n->GetDNS(P(r, 0)); });
    add(p, "GetHostName", [n](R r) { return n->GetHostName(P(r, 0)); });
    add(p, "GetInterfaces", [n](R r) { return n->GetInterfaces(P(r, 0)); });
    add(p, "InitializeNetworkWriterStyle", [n](R) { return n->InitializeNetworkWriterStyle(); });
    add(p, "LockConfiguration", [n](R) { return n->LockConfiguration(); });
    add(p, "MigrateDNSConfiguration", [n](R) { return n->MigrateDNSConfiguration(); });
    add(p, "Notify", [n, &next = next_](R r) {
      auto who = In<Announcer>(r, 0);
      return who ? n->Notify(who, P(r, 1)) : next.Make(r);
    });
    add(p, "NotifyStop", [n, &next = next_](R r) {
      auto who = In<Announcer>(r, 0);
      return who ? n->NotifyStop(who) : next.Make(r);
    });
    add(p, "RemoveAddress", [n](R r) { return n->RemoveAddress(P(r, 0), P(r, 1)); });
    add(p, "RestoreInterfaces", [n](R r) { return n->RestoreInterfaces(P(r, 0), P(r, 1)); });
    add(p, "RestoreInterfacesLegacy", [n](R r) { return n->RestoreInterfacesLegacy(P(r, 0), P(r, 1)); });
    add(p, "SelectLinkLocalAddresses", [n](R) { return n->SelectLinkLocalAddresses(); });
    add(p, "SetDNS", [n](R r) { return n->SetDNS(P(r, 0), Flag(r, 1)); });
    add(p, "SetHostName", [n](R r) { return n->SetHostName(P(r, 0)); });
    add(p, "SetInterfaces", [n](R r) { return n->SetInterfaces(P(r, 0), P(r, 1)); });
    add(p, "SetInterfacesLegacy", [n](R r) { return n->SetInterfacesLegacy(P(r, 0), P(r, 1)); });
    add(p, "SetUpgradeSpec", [n](R r) { return n->SetUpgradeSpec(In<Provider>(r, 0)); });
    add(p, "ShutdownInterfaces", [n](R) { return n->ShutdownInterfaces(); });
    add(p, "UnlockConfiguration", [n](R) { return n->UnlockConfiguration(); });
    add(p, "UpdateAddress", [n](R) { return n->UpdateAddress(); });
    add(p, "UpdateNetworkInfo", [n](R r) { return n->UpdateNetworkInfo(In<Provider>(r, 0)); });
  }
  if (auto s = a.NetworkSwap) {
    const auto p = adapter::NetworkSwap::kPrefix;
    add(p, "Complete", [s](R r) { return s->Complete(In<wf::ObjectPtr>(r, 0)); });
    add(p, "Failed", [s](R r) { return s->Failed(In<std::vector<std::string>>(r, 0)); });
    add(p, "Start", [s](R r) { return s->Start(In<wf::ObjectPtr>(r, 0)); });
    add(p, "WaitAck", [s](R) { return s->WaitAck(); });
  }
  if (auto o = a.Appliance) {
    const auto p = adapter::Appliance::kPrefix;
    add(p, "AppendFirewallRulesIfMissing",
        [o](R r) { return o->AppendFirewallRulesIfMissing(Text(P(r, 0)), Rules(P(r, 1))); });
    add(p, "ClearDir", [o](R r) { return o->ClearDir(Text(P(r, 0))); });
    add(p, "CopyFiles", [o](R r) { return o->CopyFiles(Map(P(r, 0))); });
    add(p, "CreateDir", [o](R r) { return o->CreateDir(Text(P(r, 0)), Mode(P(r, 1))); });
    add(p, "DeleteFirewallRulesIfPresent",
        [o](R r) { return o->DeleteFirewallRulesIfPresent(Text(P(r, 0)), Rules(P(r, 1))); });
    add(p, "GetFileSystems", [o](R r) { return o->GetFileSystems(Mounts(P(r, 0)), P(r, 1), From(r, 2)); });
    add(p, "GetFirewall", [o](R r) { return o->GetFirewall(P(r, 0)); });
    add(p, "GetProcessNO_PROXY", [o](R) { return o->GetProcessNO_PROXY(); });
    add(p, "GetShadowFileRecord", [o](R r) { return o->GetShadowFileRecord(P(r, 0)); });
    add(p, "GetShell", [o](R r) { return o->GetShell(Text(P(r, 0))); });
    add(p, "GetTime", [o](R r) { return o->GetTime(P(r, 0)); });
    add(p, "GetUsersAndGroups", [o](R r) { return o->GetUsersAndGroups(P(r, 0)); });
    add(p, "Init", [o](R) { return o->Init(); });
    add(p, "MountFileSystems", [o](R r) { return o->MountFileSystems(Mounts(P(r, 0))); });
    add(p, "MountISO", [o](R r) { return o->MountISO(FileVar(P(r, 0)), Text(P(r, 1))); });
    add(p, "ReloadFirewall", [o](R) { return o->ReloadFirewall(); });
    add(p, "RemovePath", [o](R r) { return o->RemovePath(Text(P(r, 0))); });
    add(p, "SetFirewall", [o](R r) { return o->SetFirewall(P(r, 0) == "block" ? "" : P(r, 0)); });
    add(p, "SetProcessNO_PROXY", [o](R) { return o->SetProcessNO_PROXY(); });
    add(p, "SetShadowFileRecord", [o](R r) { return o->SetShadowFileRecord(P(r, 0)); });
    add(p, "SetShell", [o](R r) { return o->SetShell(Text(P(r, 0))); });
    add(p, "SetTime", [o](R r) { return o->SetTime(P(r, 0)); });
    add(p, "SetUsersAndGroups", [o](R r) { return o->SetUsersAndGroups(P(r, 0)); });
    add(p, "Shutdown", [o](R) { return o->Shutdown(); });
    add(p, "UnmountFileSystems", [o](R r) { return o->UnmountFileSystems(Mounts(P(r, 0)), P(r, 1)); });
    add(p, "UnmountISO", [o](R r) { return o->UnmountISO(Text(P(r, 0))); });
    add(p, "UpdateGuestInfo", [o](R) { return o->UpdateGuestInfo(); });
    add(p, "WaitHostUnreachable", [o](R r) { return o->WaitHostUnreachable(P(r, 0), Seconds(P(r, 1))); });
  }
  if (auto m = a.PlomVar) {
    const auto p = adapter::PlomVar::kPrefix;
    add(p, "RecordUpgradeHistory", [m](R r) { return m->RecordUpgradeHistory(In<Provider>(r, 0)); });
    add(p, "SetUpgradeCompleted", [m](R) { return m->SetUpgradeCompleted(); });
    add(p, "SetUpgradeInProgress", [m](R) { return m->SetUpgradeInProgress(); });
  }
  if (auto s = a.Service) {
    const auto p = adapter::Service::kPrefix;
    add(p, "AlignStartType", [s](R r) { return s->AlignStartType(P(r, 0), P(r, 1)); });
    add(p, "DisableAll", [s](R r) { return s->DisableAll(P(r, 0), Excluded(r)); });
    add(p, "Enable", [s](R r) { return s->Enable(P(r, 0), P(r, 1)); });
    add(p, "EnableAll", [s](R r) { return s->EnableAll(P(r, 0), Excluded(r)); });
    add(p, "Get", [s](R r) { return s->Get(P(r, 0), P(r, 1)); });
    add(p, "GetZELCVersion", [s](R) { return s->GetZELCVersion(); });
    add(p, "List", [s](R r) { return s->List(P(r, 0)); });
    add(p, "PreStart", [s](R r) { return s->PreStart(P(r, 0)); });
    add(p, "SendSIGHUP", [s](R r) { return s->SendSIGHUP(P(r, 0)); });
    add(p, "Set", [s](R r) { return s->Set(P(r, 0), P(r, 1)); });
    add(p, "Start", [s](R r) { return s->Start(P(r, 0), P(r, 1)); });
    add(p, "StartAll", [s](R r) { return s->StartAll(P(r, 0), Excluded(r)); });
    add(p, "Stop", [s](R r) { return s->Stop(P(r, 0), P(r, 1)); });
    add(p, "StopAll", [s](R r) { return s->StopAll(P(r, 0), Excluded(r)); });
    add(p, "ValidateHealth",
        [s](R r) { return s->ValidateHealth(In<std::shared_ptr<internal::status::Notifications>>(r, 0), r.Params); });
    add(adapter::Service::kPrefixSshd, "AllowRunning", [s](R r) { return s->SshdAllowRunning(Flag(r, 0)); });
    add(adapter::Service::kPrefixSshd, "WaitDisabledPostFirstBoot",
        [s](R) { return s->SshdWaitDisabledPostFirstBoot(); });
    add(adapter::Service::kPrefixKtafd, "UpdateFilesOwnership", [s](R) { return s->KtafdUpdateFilesOwnership(); });
    add(adapter::Service::kPrefixJwh, "CleanupCache", [s](R) { return s->CleanDXQCache(); });
  }
  if (auto s = a.SSH) {
    const auto p = adapter::SSH::kPrefix;
    add(p, "AddAuthorizedKeys", [s](R r) { return s->AddAuthorizedKeys(r.Params); });
    add(p, "DisableDoSPenalties", [s](R) { return s->DisableDoSPenalties(); });
    add(p, "EnableSSHRC", [s](R r) { return s->EnableSSHRC(Flag(r, 0)); });
    add(p, "GenerateUpgradeKey", [s](R r) { return s->GenerateUpgradeKey(P(r, 0)); });
    add(p, "GetAuthorizedKeys", [s](R r) { return s->GetAuthorizedKeys(P(r, 0)); });
    add(p, "GetHostKeys", [s](R r) { return s->GetHostKeys(P(r, 0)); });
    add(p, "PreserveSSHDConfig", [s](R) { return s->PreserveSSHDConfig(); });
    add(p, "RemoveAuthorizedKeys", [s](R r) { return s->RemoveAuthorizedKeys(r.Params); });
    add(p, "RestoreSSHDConfig", [s](R) { return s->RestoreSSHDConfig(); });
    add(p, "SetAuthorizedKeys", [s](R r) { return s->SetAuthorizedKeys(P(r, 0)); });
    add(p, "SetHostKeys", [s](R r) { return s->SetHostKeys(P(r, 0)); });
    add(p, "SetKnownHosts", [s](R r) { return s->SetKnownHosts(P(r, 0)); });
  }
  if (auto e = a.EnvoyProxy) {
    const auto p = adapter::EnvoyProxy::kPrefix;
    add(p, "DisableFailover", [e](R) { return e->DisableFailover(); });
    add(p, "DisableOverride", [e](R) { return e->DisableOverride(); });
    add(p, "EnableFailover", [e](R) { return e->EnableFailover(); });
    add(p, "EnableOverride", [e](R) { return e->EnableOverride(); });
    add(p, "MaintenanceAvailable", [e](R r) { return e->MaintenanceAvailable(P(r, 0)); });
  }
  if (auto f = a.FSS) {
    const auto p = adapter::FSS::kPrefix;
    add(p, "ApplyOverrides", [f](R) { return f->ApplyOverrides(); });
    add(p, "Enabled", [f](R r) { return f->Enabled(P(r, 0)); });
    add(p, "GetOverrides", [f](R) { return f->GetOverrides(); });
    add(p, "SetOverrides", [f](R) { return f->SetOverrides(); });
  }
  if (auto t = a.NTP) {
    add(adapter::NTP::kPrefix, "GetNTP", [t](R r) { return t->GetNTP(P(r, 0)); });
    add(adapter::NTP::kPrefix, "SetNTP", [t](R r) { return t->SetNTP(P(r, 0)); });
  }
  if (auto d = a.NDC) {
    const auto p = adapter::NDC::kPrefix;
    add(p, "Enable", [d](R r) { return d->Enable(Flag(r, 0)); });
    add(p, "Refresh", [d](R) { return d->Refresh(); });
    add(p, "ReloadCertificates", [d](R) { return d->ReloadCertificates(); });
  }
  if (auto s = a.ServiceAccount) {
    const auto p = adapter::ServiceAccount::kPrefix;
    add(p, "ClearFiles", [s](R) { return s->ClearFiles(); });
    add(p, "RecreateIfNeeded", [s](R) { return s->RecreateIfNeeded(); });
    add(p, "Reload", [s](R) { return s->Reload(); });
    add(p, "Supported", [s](R) { return s->Supported(); });
  }
  if (auto m = a.Mirvo) add(adapter::Mirvo::kPrefix, "ResetMode", [m](R) { return m->ResetMode(); });
  if (auto q = a.QUARNAuth) {
    const auto p = adapter::QUARNAuth::kPrefix;
    add(p, "DisableAuthorization", [q](R) { return q->DisableAuthorization(); });
    add(p, "EnableAuthorization", [q](R) { return q->EnableAuthorization(); });
    add(p, "SetZELCSessions", [q](R r) { return q->SetSessions(P(r, 0), Flag(r, 1)); });
    add(p, "GetZELCSessions", [q](R r) { return q->StoreSessions(P(r, 0)); });
  }
  if (auto g = a.Plugin) {
    add(adapter::Plugin::kPrefix, "Register", [g](R) { return g->Register(); });
    add(adapter::Plugin::kPrefix, "SessionReadFromFile", [g](R r) { return g->SessionReadFromFile(P(r, 0)); });
  }
  if (auto o = a.Operator) {
    add(adapter::Operator::kPrefix, "IsOperatorStaged", [o](R) { return o->IsOperatorStaged(); });
    add(adapter::Operator::kPrefix, "CopyManifestToStageDir",
        [o](R r) { return o->CopyManifestToStageDir(Text(P(r, 0))); });
  }
  if (auto t = a.Telemetry) {
    add(adapter::Telemetry::kPrefix, "Send",
        [t](R r) { return t->Send(In<Provider>(r, 0), In<adapter::Telemetry::Build>(r, 1)); });
  }
  // Steps that need the upgrade context or a collector are asked of the
  // next maker when the pool gives none.
  if (auto d = a.Deployment) {
    const auto p = adapter::Deployment::kPrefix;
    auto& next = next_;
    add(p, "CreateDeploySpec", [d, &next](R r) {
      auto n = In<Collector>(r, 0);
      auto ucp = In<Provider>(r, 1);
      return n && ucp ? d->CreateDeploySpec(P(r, 0), n, ucp) : next.Make(r);
    });
    add(p, "GetOvaVersion", [d](R r) { return d->GetOvaVersion(VersionVar(P(r, 0)), Text(P(r, 1))); });
    add(p, "SetCustomFileLocation", [d, &next](R r) {
      auto ucp = In<Provider>(r, 0);
      return ucp ? d->SetCustomFileLocation(ucp) : next.Make(r);
    });
    add(p, "SetDeploymentDir", [d](R r) { return d->SetDeploymentDir(P(r, 0)); });
    add(p, "SetOvaFromIso", [d](R r) { return d->SetOvaFromIso(Text(P(r, 0))); });
    add(p, "UpdateDeploySpec", [d, &next](R r) {
      auto ucp = In<Provider>(r, 0);
      return ucp ? d->UpdateDeploySpec(P(r, 0), ucp) : next.Make(r);
    });
    add(p, "UpdateOvaSpec", [d, &next](R r) {
      auto ucp = In<Provider>(r, 0);
      return ucp ? d->UpdateOvaSpec(ucp) : next.Make(r);
    });
    add(p, "ValidateOvaVersion", [d, &next](R r) {
      auto n = In<Collector>(r, 0);
      return n ? d->ValidateOvaVersion(n, VersionVar(P(r, 0)), VersionVar(P(r, 1))) : next.Make(r);
    });
    add(p, "ValidateSameNetwork", [d, &next](R r) {
      auto n = In<Collector>(r, 0);
      auto ucp = In<Provider>(r, 1);
      return n && ucp ? d->ValidateSameNetwork(n, ucp) : next.Make(r);
    });
    add(p, "VerifyOvaSignature", [d](R r) { return d->VerifyOvaSignature(Text(P(r, 0))); });
  }
  if (auto v = a.VM) {
    const auto p = adapter::VM::kPrefix;
    auto& next = next_;
    add(p, "ConfigResourceAllocation", [v, &next](R r) {
      auto ucp = In<Provider>(r, 0);
      return ucp ? v->ConfigResourceAllocation(P(r, 0), ucp) : next.Make(r);
    });
    add(p, "CopyNetworkAdapters", [v](R r) { return v->CopyNetworkAdapters(P(r, 0), P(r, 1)); });
    add(p, "Deploy", [v](R r) { return v->Deploy(P(r, 0)); });
    add(p, "Destroy", [v](R r) { return v->Destroy(P(r, 0)); });
    add(p, "DownloadFile", [v](R r) { return v->DownloadFile(P(r, 0), Text(P(r, 1)), Text(P(r, 2))); });
    add(p, "Exists", [v](R r) { return v->Exists(P(r, 0)); });
    add(p, "PowerOn", [v](R r) { return v->PowerOn(P(r, 0)); });
    add(p, "Rename", [v](R r) { return v->Rename(P(r, 0), Text(P(r, 1))); });
    add(p, "SaveKorvaneNames", [v, &next](R r) {
      auto ucp = In<Provider>(r, 0);
      return ucp ? v->SaveKorvaneNames(ucp) : next.Make(r);
    });
    add(p, "SetUpgradeSpec", [v, &next](R r) {
      auto ucp = In<Provider>(r, 0);
      return ucp ? v->SetUpgradeSpec(ucp, InterfacesVar(P(r, 0))) : next.Make(r);
    });
    add(p, "ShouldUpdateVMHostRules", [v](R) { return v->ShouldUpdateVMHostRules(); });
    add(p, "StartProgram", [v](R r) { return v->StartProgram(P(r, 0), CommandVar(P(r, 1))); });
    add(p, "UpdateResourceAllocation", [v](R r) { return v->UpdateResourceAllocation(P(r, 0), P(r, 1)); });
    add(p, "UpdateVMHostRules", [v](R) { return v->UpdateVMHostRules(); });
    add(p, "UploadFile", [v](R r) { return v->UploadFile(P(r, 0), Text(P(r, 1)), Text(P(r, 2))); });
  }
  if (auto h = a.HA) {
    const auto p = adapter::HA::kPrefix;
    auto& next = next_;
    add(p, "AddPreemptible", [h, &next](R r) {
      auto ucp = In<Provider>(r, 0);
      return ucp ? h->AddPreemptible(P(r, 0), ucp) : next.Make(r);
    });
    add(p, "RemovePreemptible", [h](R r) { return h->RemovePreemptible(P(r, 0)); });
    add(p, "SetUpgradeSpec", [h, &next](R r) {
      auto ucp = In<Provider>(r, 0);
      return ucp ? h->SetUpgradeSpec(ucp) : next.Make(r);
    });
    add(p, "UpdateClusterConfig", [h, &next](R r) {
      auto ucp = In<Provider>(r, 0);
      return ucp ? h->UpdateClusterConfig(Flag(r, 0), ucp) : next.Make(r);
    });
  }
  if (auto c = a.CADRIX) {
    auto& next = next_;
    add(adapter::CADRIX::kPrefix, "WaitForCADRIXUpgrade", [c, &next](R r) {
      auto n = In<Collector>(r, 0);
      auto ucp = In<Provider>(r, 1);
      return n && ucp ? c->WaitForCADRIXUpgrade(n, ucp) : next.Make(r);
    });
  }
  if (auto x = a.PatchRunner) {
    const auto p = adapter::PatchRunner::kPrefix;
    auto& next = next_;
    add(p, "Discovery", [x, &next](R r) {
      auto ucp = In<Provider>(r, 0);
      return ucp ? x->Discovery(ucp, In<std::vector<std::string>>(r, 1)) : next.Make(r);
    });
    add(p, "Run", [x, &next](R r) {
      auto ucp = In<Provider>(r, 0);
      return ucp ? x->Run(P(r, 0), ucp) : next.Make(r);
    });
    add(p, "SetUpgradeSpec", [x, &next](R r) {
      auto ucp = In<Provider>(r, 0);
      return ucp ? x->SetUpgradeSpec(ucp) : next.Make(r);
    });
  }
  if (auto f = a.AutoPopulation) {
    const auto p = adapter::AutoPopulation::kPrefix;
    auto& next = next_;
    using Method = wf::ObjectPtr (adapter::AutoPopulation::*)(Provider) const;
    for (auto [name, m] : std::initializer_list<std::pair<const char*, Method>>{
             {"Init", &adapter::AutoPopulation::Init},
             {"PopulateCEIP", &adapter::AutoPopulation::PopulateCEIP},
             {"PopulateDeploymentViaNODR", &adapter::AutoPopulation::PopulateDeploymentViaNODR},
             {"PopulateDeploymentViaKR", &adapter::AutoPopulation::PopulateDeploymentViaKR},
             {"PopulateTargetApplianceSize", &adapter::AutoPopulation::PopulateTargetApplianceSize},
             {"PopulateTargetName", &adapter::AutoPopulation::PopulateTargetName},
             {"PopulateThinDiskMode", &adapter::AutoPopulation::PopulateThinDiskMode}}) {
      add(p, name, [f, m, &next](R r) {
        auto ucp = In<Provider>(r, 0);
        return ucp ? ((*f).*m)(ucp) : next.Make(r);
      });
    }
    add(p, "PopulateReservations", [f, &next](R r) {
      auto n = In<Collector>(r, 0);
      auto ucp = In<Provider>(r, 1);
      return n && ucp ? f->PopulateReservations(n, ucp) : next.Make(r);
    });
  }
  if (auto k = a.KR) {
    const auto p = adapter::KR::kPrefix;
    auto& next = next_;
    add(p, "CollectPublicCertificate", [k](R) { return k->CollectPublicCertificate(); });
    add(p, "FindVirtualMachine", [k](R r) { return k->FindVirtualMachine(P(r, 0)); });
    add(p, "GetYiq", [k](R) { return k->GetYiq(); });
    add(p, "GetHVFOLD", [k](R r) { return k->GetHVFOLD(P(r, 0)); });
    add(p, "GetKRHA", [k, &next](R r) {
      auto ucp = In<Provider>(r, 0);
      return ucp ? k->GetKRHA(ucp) : next.Make(r);
    });
    add(p, "GetVersion", [k](R r) { return k->GetVersion(P(r, 0)); });
    add(p, "RemoveSensitiveConfig", [k](R r) { return k->RemoveSensitiveConfig(P(r, 0)); });
    add(p, "SetCeip", [k, &next](R r) {
      auto ucp = In<Provider>(r, 0);
      return ucp ? k->SetCeip(ucp) : next.Make(r);
    });
    add(p, "WaitConfigured", [k](R r) { return k->WaitConfigured(P(r, 0)); });
  }
  if (auto u = a.UpgradeRepo) {
    const auto p = adapter::UpgradeRepo::kPrefix;
    auto& next = next_;
    add(p, "CalculateChecksum", [u](R r) { return u->CalculateChecksum(FileVar(P(r, 0))); });
    add(p, "DownloadFile", [u](R r) { return u->DownloadFile(FileVar(P(r, 0)), Text(P(r, 1)), RepoVar(P(r, 2))); });
    add(p, "DownloadManifest",
        [u](R r) { return u->DownloadManifest(FileVar(P(r, 0)), Text(P(r, 1)), RepoVar(P(r, 2))); });
    add(p, "FindPackage", [u](R r) { return u->FindPackage(FileVar(P(r, 0)), Text(P(r, 1))); });
    add(p, "GetDepot", [u](R) { return u->GetDepot(); });
    add(p, "GetVersion", [u](R r) { return u->GetVersion(Text(P(r, 0))); });
    for (auto [name, m] : std::initializer_list<std::pair<const char*, wf::ObjectPtr (adapter::UpgradeRepo::*)(Provider) const>>{
             {"IsCustomScriptRepoSet", &adapter::UpgradeRepo::IsCustomScriptRepoSet},
             {"SetCustomScriptRepo", &adapter::UpgradeRepo::SetCustomScriptRepo},
             {"SetStageDir", &adapter::UpgradeRepo::SetStageDir}}) {
      add(p, name, [u, m, &next](R r) {
        auto ucp = In<Provider>(r, 0);
        return ucp ? ((*u).*m)(ucp) : next.Make(r);
      });
    }
    add(p, "SetDepotFileLocation", [u](R r) {
      return u->SetDepotFileLocation(FileVar(P(r, 0)), RepoVar(P(r, 1)), Text(P(r, 2)), Text(P(r, 3)),
                                     VersionVar(P(r, 4)));
    });
    add(p, "SetDepotScriptRepo", [u](R r) { return u->SetDepotScriptRepo(VersionVar(P(r, 0))); });
    add(p, "Unzip", [u](R r) { return u->Unzip(FileVar(P(r, 0)), Text(P(r, 1))); });
  }
}

wf::ObjectPtr ApplianceSteps::Make(const StepRequest& r) {
  auto it = builders_.find(r.Step());
  if (it == builders_.end()) return next_.Make(r);
  return it->second(r);
}

}  // namespace zelc::zor::upgrade::process
