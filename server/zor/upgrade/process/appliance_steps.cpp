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

// The step of a method that takes the upgrade context provider, asked of
// the next maker when the request carries none.
template <class T>
wf::ObjectPtr WithProvider(const std::shared_ptr<T>& x, wf::ObjectPtr (T::*m)(Provider) const, StepMaker& next,
                           const StepRequest& r) {
  auto ucp = In<Provider>(r, 0);
  return ucp ? ((*x).*m)(ucp) : next.Make(r);
}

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

ApplianceSteps::ApplianceSteps(const Adapters& a, StepMaker& next) : a_(a), next_(next) {
  auto add = [this](std::string_view prefix, const char* method, Builder b) {
    builders_[std::string(prefix) + method] = b;
  };
  using A = const Adapters&;
  using M = StepMaker&;
  using R = const StepRequest&;

  if (a.Network) {
    const auto p = adapter::Network::kPrefix;
    add(p, "AddAddress", [](A a, M, R r) { return a.Network->AddAddress(P(r, 0), P(r, 1), P(r, 2)); });
    add(p, "GetDNS", [](A a, M, R r) { return a.Network->GetDNS(P(r, 0)); });
    add(p, "GetHostName", [](A a, M, R r) { return a.Network->GetHostName(P(r, 0)); });
    add(p, "GetInterfaces", [](A a, M, R r) { return a.Network->GetInterfaces(P(r, 0)); });
    add(p, "InitializeNetworkWriterStyle", [](A a, M, R) { return a.Network->InitializeNetworkWriterStyle(); });
    add(p, "LockConfiguration", [](A a, M, R) { return a.Network->LockConfiguration(); });
    add(p, "MigrateDNSConfiguration", [](A a, M, R) { return a.Network->MigrateDNSConfiguration(); });
    add(p, "Notify", [](A a, M next, R r) {
      auto who = In<Announcer>(r, 0);
      return who ? a.Network->Notify(who, P(r, 1)) : next.Make(r);
    });
    add(p, "NotifyStop", [](A a, M next, R r) {
      auto who = In<Announcer>(r, 0);
      return who ? a.Network->NotifyStop(who) : next.Make(r);
    });
    add(p, "RemoveAddress", [](A a, M, R r) { return a.Network->RemoveAddress(P(r, 0), P(r, 1)); });
    add(p, "RestoreInterfaces", [](A a, M, R r) { return a.Network->RestoreInterfaces(P(r, 0), P(r, 1)); });
    add(p, "RestoreInterfacesLegacy", [](A a, M, R r) { return a.Network->RestoreInterfacesLegacy(P(r, 0), P(r, 1)); });
    add(p, "SelectLinkLocalAddresses", [](A a, M, R) { return a.Network->SelectLinkLocalAddresses(); });
    add(p, "SetDNS", [](A a, M, R r) { return a.Network->SetDNS(P(r, 0), Flag(r, 1)); });
    add(p, "SetHostName", [](A a, M, R r) { return a.Network->SetHostName(P(r, 0)); });
    add(p, "SetInterfaces", [](A a, M, R r) { return a.Network->SetInterfaces(P(r, 0), P(r, 1)); });
    add(p, "SetInterfacesLegacy", [](A a, M, R r) { return a.Network->SetInterfacesLegacy(P(r, 0), P(r, 1)); });
    add(p, "SetUpgradeSpec", [](A a, M, R r) { return a.Network->SetUpgradeSpec(In<Provider>(r, 0)); });
    add(p, "ShutdownInterfaces", [](A a, M, R) { return a.Network->ShutdownInterfaces(); });
    add(p, "UnlockConfiguration", [](A a, M, R) { return a.Network->UnlockConfiguration(); });
    add(p, "UpdateAddress", [](A a, M, R) { return a.Network->UpdateAddress(); });
    add(p, "UpdateNetworkInfo", [](A a, M, R r) { return a.Network->UpdateNetworkInfo(In<Provider>(r, 0)); });
  }
  if (a.NetworkSwap) {
    const auto p = adapter::NetworkSwap::kPrefix;
    add(p, "Complete", [](A a, M, R r) { return a.NetworkSwap->Complete(In<wf::ObjectPtr>(r, 0)); });
    add(p, "Failed", [](A a, M, R r) { return a.NetworkSwap->Failed(In<std::vector<std::string>>(r, 0)); });
    add(p, "Start", [](A a, M, R r) { return a.NetworkSwap->Start(In<wf::ObjectPtr>(r, 0)); });
    add(p, "WaitAck", [](A a, M, R) { return a.NetworkSwap->WaitAck(); });
  }
  if (a.Appliance) {
    const auto p = adapter::Appliance::kPrefix;
    add(p, "AppendFirewallRulesIfMissing",
        [](A a, M, R r) { return a.Appliance->AppendFirewallRulesIfMissing(Text(P(r, 0)), Rules(P(r, 1))); });
    add(p, "ClearDir", [](A a, M, R r) { return a.Appliance->ClearDir(Text(P(r, 0))); });
    add(p, "CopyFiles", [](A a, M, R r) { return a.Appliance->CopyFiles(Map(P(r, 0))); });
    add(p, "CreateDir", [](A a, M, R r) { return a.Appliance->CreateDir(Text(P(r, 0)), Mode(P(r, 1))); });
    add(p, "DeleteFirewallRulesIfPresent",
        [](A a, M, R r) { return a.Appliance->DeleteFirewallRulesIfPresent(Text(P(r, 0)), Rules(P(r, 1))); });
    add(p, "GetFileSystems",
        [](A a, M, R r) { return a.Appliance->GetFileSystems(Mounts(P(r, 0)), P(r, 1), From(r, 2)); });
    add(p, "GetFirewall", [](A a, M, R r) { return a.Appliance->GetFirewall(P(r, 0)); });
    add(p, "GetProcessNO_PROXY", [](A a, M, R) { return a.Appliance->GetProcessNO_PROXY(); });
    add(p, "GetShadowFileRecord", [](A a, M, R r) { return a.Appliance->GetShadowFileRecord(P(r, 0)); });
    add(p, "GetShell", [](A a, M, R r) { return a.Appliance->GetShell(Text(P(r, 0))); });
    add(p, "GetTime", [](A a, M, R r) { return a.Appliance->GetTime(P(r, 0)); });
    add(p, "GetUsersAndGroups", [](A a, M, R r) { return a.Appliance->GetUsersAndGroups(P(r, 0)); });
    add(p, "Init", [](A a, M, R) { return a.Appliance->Init(); });
    add(p, "MountFileSystems", [](A a, M, R r) { return a.Appliance->MountFileSystems(Mounts(P(r, 0))); });
    add(p, "MountISO", [](A a, M, R r) { return a.Appliance->MountISO(FileVar(P(r, 0)), Text(P(r, 1))); });
    add(p, "ReloadFirewall", [](A a, M, R) { return a.Appliance->ReloadFirewall(); });
    add(p, "RemovePath", [](A a, M, R r) { return a.Appliance->RemovePath(Text(P(r, 0))); });
    add(p, "SetFirewall", [](A a, M, R r) { return a.Appliance->SetFirewall(P(r, 0) == "block" ? "" : P(r, 0)); });
    add(p, "SetProcessNO_PROXY", [](A a, M, R) { return a.Appliance->SetProcessNO_PROXY(); });
    add(p, "SetShadowFileRecord", [](A a, M, R r) { return a.Appliance->SetShadowFileRecord(P(r, 0)); });
    add(p, "SetShell", [](A a, M, R r) { return a.Appliance->SetShell(Text(P(r, 0))); });
    add(p, "SetTime", [](A a, M, R r) { return a.Appliance->SetTime(P(r, 0)); });
    add(p, "SetUsersAndGroups", [](A a, M, R r) { return a.Appliance->SetUsersAndGroups(P(r, 0)); });
    add(p, "Shutdown", [](A a, M, R) { return a.Appliance->Shutdown(); });
    add(p, "UnmountFileSystems", [](A a, M, R r) { return a.Appliance->UnmountFileSystems(Mounts(P(r, 0)), P(r, 1)); });
    add(p, "UnmountISO", [](A a, M, R r) { return a.Appliance->UnmountISO(Text(P(r, 0))); });
    add(p, "UpdateGuestInfo", [](A a, M, R) { return a.Appliance->UpdateGuestInfo(); });
    add(p, "WaitHostUnreachable",
        [](A a, M, R r) { return a.Appliance->WaitHostUnreachable(P(r, 0), Seconds(P(r, 1))); });
  }
  if (a.PlomVar) {
    const auto p = adapter::PlomVar::kPrefix;
    add(p, "RecordUpgradeHistory", [](A a, M, R r) { return a.PlomVar->RecordUpgradeHistory(In<Provider>(r, 0)); });
    add(p, "SetUpgradeCompleted", [](A a, M, R) { return a.PlomVar->SetUpgradeCompleted(); });
    add(p, "SetUpgradeInProgress", [](A a, M, R) { return a.PlomVar->SetUpgradeInProgress(); });
  }
  if (a.Service) {
    const auto p = adapter::Service::kPrefix;
    add(p, "AlignStartType", [](A a, M, R r) { return a.Service->AlignStartType(P(r, 0), P(r, 1)); });
    add(p, "DisableAll", [](A a, M, R r) { return a.Service->DisableAll(P(r, 0), Excluded(r)); });
    add(p, "Enable", [](A a, M, R r) { return a.Service->Enable(P(r, 0), P(r, 1)); });
    add(p, "EnableAll", [](A a, M, R r) { return a.Service->EnableAll(P(r, 0), Excluded(r)); });
    add(p, "Get", [](A a, M, R r) { return a.Service->Get(P(r, 0), P(r, 1)); });
    add(p, "GetZELCVersion", [](A a, M, R) { return a.Service->GetZELCVersion(); });
    add(p, "List", [](A a, M, R r) { return a.Service->List(P(r, 0)); });
    add(p, "PreStart", [](A a, M, R r) { return a.Service->PreStart(P(r, 0)); });
    // The target pool hands the name over as an input, outside the step's
    // name; the source pools as a parameter.
    add(p, "SendSIGHUP", [](A a, M, R r) {
      return a.Service->SendSIGHUP(r.Params.empty() ? In<std::string>(r, 0) : P(r, 0));
    });
    add(p, "Set", [](A a, M, R r) { return a.Service->Set(P(r, 0), P(r, 1)); });
    add(p, "Start", [](A a, M, R r) { return a.Service->Start(P(r, 0), P(r, 1)); });
    add(p, "StartAll", [](A a, M, R r) { return a.Service->StartAll(P(r, 0), Excluded(r)); });
    add(p, "Stop", [](A a, M, R r) { return a.Service->Stop(P(r, 0), P(r, 1)); });
    add(p, "StopAll", [](A a, M, R r) { return a.Service->StopAll(P(r, 0), Excluded(r)); });
    add(p, "ValidateHealth", [](A a, M, R r) {
      return a.Service->ValidateHealth(In<std::shared_ptr<internal::status::Notifications>>(r, 0), r.Params);
    });
    add(adapter::Service::kPrefixSshd, "AllowRunning",
        [](A a, M, R r) { return a.Service->SshdAllowRunning(Flag(r, 0)); });
    add(adapter::Service::kPrefixSshd, "WaitDisabledPostFirstBoot",
        [](A a, M, R) { return a.Service->SshdWaitDisabledPostFirstBoot(); });
    add(adapter::Service::kPrefixKtafd, "UpdateFilesOwnership",
        [](A a, M, R) { return a.Service->KtafdUpdateFilesOwnership(); });
    add(adapter::Service::kPrefixJwh, "CleanupCache", [](A a, M, R) { return a.Service->CleanDXQCache(); });
  }
  if (a.SSH) {
    const auto p = adapter::SSH::kPrefix;
    add(p, "AddAuthorizedKeys", [](A a, M, R r) { return a.SSH->AddAuthorizedKeys(r.Params); });
    add(p, "DisableDoSPenalties", [](A a, M, R) { return a.SSH->DisableDoSPenalties(); });
    add(p, "EnableSSHRC", [](A a, M, R r) { return a.SSH->EnableSSHRC(Flag(r, 0)); });
    add(p, "GenerateUpgradeKey", [](A a, M, R r) { return a.SSH->GenerateUpgradeKey(P(r, 0)); });
    add(p, "GetAuthorizedKeys", [](A a, M, R r) { return a.SSH->GetAuthorizedKeys(P(r, 0)); });
    add(p, "GetHostKeys", [](A a, M, R r) { return a.SSH->GetHostKeys(P(r, 0)); });
    add(p, "PreserveSSHDConfig", [](A a, M, R) { return a.SSH->PreserveSSHDConfig(); });
    add(p, "RemoveAuthorizedKeys", [](A a, M, R r) { return a.SSH->RemoveAuthorizedKeys(r.Params); });
    add(p, "RestoreSSHDConfig", [](A a, M, R) { return a.SSH->RestoreSSHDConfig(); });
    add(p, "SetAuthorizedKeys", [](A a, M, R r) { return a.SSH->SetAuthorizedKeys(P(r, 0)); });
    add(p, "SetHostKeys", [](A a, M, R r) { return a.SSH->SetHostKeys(P(r, 0)); });
    add(p, "SetKnownHosts", [](A a, M, R r) { return a.SSH->SetKnownHosts(P(r, 0)); });
  }
  if (a.EnvoyProxy) {
    const auto p = adapter::EnvoyProxy::kPrefix;
    add(p, "DisableFailover", [](A a, M, R) { return a.EnvoyProxy->DisableFailover(); });
    add(p, "DisableOverride", [](A a, M, R) { return a.EnvoyProxy->DisableOverride(); });
    add(p, "EnableFailover", [](A a, M, R) { return a.EnvoyProxy->EnableFailover(); });
    add(p, "EnableOverride", [](A a, M, R) { return a.EnvoyProxy->EnableOverride(); });
    add(p, "MaintenanceAvailable", [](A a, M, R r) { return a.EnvoyProxy->MaintenanceAvailable(P(r, 0)); });
  }
  if (a.FSS) {
    const auto p = adapter::FSS::kPrefix;
    add(p, "ApplyOverrides", [](A a, M, R) { return a.FSS->ApplyOverrides(); });
    add(p, "Enabled", [](A a, M, R r) { return a.FSS->Enabled(P(r, 0)); });
    add(p, "GetOverrides", [](A a, M, R) { return a.FSS->GetOverrides(); });
    add(p, "SetOverrides", [](A a, M, R) { return a.FSS->SetOverrides(); });
  }
  if (a.NTP) {
    add(adapter::NTP::kPrefix, "GetNTP", [](A a, M, R r) { return a.NTP->GetNTP(P(r, 0)); });
    add(adapter::NTP::kPrefix, "SetNTP", [](A a, M, R r) { return a.NTP->SetNTP(P(r, 0)); });
  }
  if (a.NDC) {
    const auto p = adapter::NDC::kPrefix;
    add(p, "Enable", [](A a, M, R r) { return a.NDC->Enable(Flag(r, 0)); });
    add(p, "Refresh", [](A a, M, R) { return a.NDC->Refresh(); });
    add(p, "ReloadCertificates", [](A a, M, R) { return a.NDC->ReloadCertificates(); });
  }
  if (a.ServiceAccount) {
    const auto p = adapter::ServiceAccount::kPrefix;
    add(p, "ClearFiles", [](A a, M, R) { return a.ServiceAccount->ClearFiles(); });
    add(p, "RecreateIfNeeded", [](A a, M, R) { return a.ServiceAccount->RecreateIfNeeded(); });
    add(p, "Reload", [](A a, M, R) { return a.ServiceAccount->Reload(); });
    add(p, "Supported", [](A a, M, R) { return a.ServiceAccount->Supported(); });
  }
  if (a.Mirvo) add(adapter::Mirvo::kPrefix, "ResetMode", [](A a, M, R) { return a.Mirvo->ResetMode(); });
  if (a.QUARNAuth) {
    const auto p = adapter::QUARNAuth::kPrefix;
    add(p, "DisableAuthorization", [](A a, M, R) { return a.QUARNAuth->DisableAuthorization(); });
    add(p, "EnableAuthorization", [](A a, M, R) { return a.QUARNAuth->EnableAuthorization(); });
    add(p, "SetZELCSessions", [](A a, M, R r) { return a.QUARNAuth->SetSessions(P(r, 0), Flag(r, 1)); });
    add(p, "GetZELCSessions", [](A a, M, R r) { return a.QUARNAuth->StoreSessions(P(r, 0)); });
  }
  if (a.Plugin) {
    add(adapter::Plugin::kPrefix, "Register", [](A a, M, R) { return a.Plugin->Register(); });
    add(adapter::Plugin::kPrefix, "SessionReadFromFile",
        [](A a, M, R r) { return a.Plugin->SessionReadFromFile(P(r, 0)); });
  }
  if (a.Operator) {
    add(adapter::Operator::kPrefix, "IsOperatorStaged", [](A a, M, R) { return a.Operator->IsOperatorStaged(); });
    add(adapter::Operator::kPrefix, "CopyManifestToStageDir",
        [](A a, M, R r) { return a.Operator->CopyManifestToStageDir(Text(P(r, 0))); });
  }
  if (a.Telemetry) {
    add(adapter::Telemetry::kPrefix, "Send",
        [](A a, M, R r) { return a.Telemetry->Send(In<Provider>(r, 0), In<adapter::Telemetry::Build>(r, 1)); });
  }
  // Steps that need the upgrade context or a collector are asked of the
  // next maker when the pool gives none.
  if (a.Deployment) {
    const auto p = adapter::Deployment::kPrefix;
    add(p, "CreateDeploySpec", [](A a, M next, R r) {
      auto n = In<Collector>(r, 0);
      auto ucp = In<Provider>(r, 1);
      return n && ucp ? a.Deployment->CreateDeploySpec(P(r, 0), n, ucp) : next.Make(r);
    });
    add(p, "GetOvaVersion",
        [](A a, M, R r) { return a.Deployment->GetOvaVersion(VersionVar(P(r, 0)), Text(P(r, 1))); });
    add(p, "SetCustomFileLocation", [](A a, M next, R r) {
      auto ucp = In<Provider>(r, 0);
      return ucp ? a.Deployment->SetCustomFileLocation(ucp) : next.Make(r);
    });
    add(p, "SetDeploymentDir", [](A a, M, R r) { return a.Deployment->SetDeploymentDir(P(r, 0)); });
    add(p, "SetOvaFromIso", [](A a, M, R r) { return a.Deployment->SetOvaFromIso(Text(P(r, 0))); });
    add(p, "UpdateDeploySpec", [](A a, M next, R r) {
      auto ucp = In<Provider>(r, 0);
      return ucp ? a.Deployment->UpdateDeploySpec(P(r, 0), ucp) : next.Make(r);
    });
    add(p, "UpdateOvaSpec", [](A a, M next, R r) {
      auto ucp = In<Provider>(r, 0);
      return ucp ? a.Deployment->UpdateOvaSpec(ucp) : next.Make(r);
    });
    add(p, "ValidateOvaVersion", [](A a, M next, R r) {
      auto n = In<Collector>(r, 0);
      return n ? a.Deployment->ValidateOvaVersion(n, VersionVar(P(r, 0)), VersionVar(P(r, 1))) : next.Make(r);
    });
    add(p, "ValidateSameNetwork", [](A a, M next, R r) {
      auto n = In<Collector>(r, 0);
      auto ucp = In<Provider>(r, 1);
      return n && ucp ? a.Deployment->ValidateSameNetwork(n, ucp) : next.Make(r);
    });
    add(p, "VerifyOvaSignature", [](A a, M, R r) { return a.Deployment->VerifyOvaSignature(Text(P(r, 0))); });
  }
  if (a.VM) {
    const auto p = adapter::VM::kPrefix;
    add(p, "ConfigResourceAllocation", [](A a, M next, R r) {
      auto ucp = In<Provider>(r, 0);
      return ucp ? a.VM->ConfigResourceAllocation(P(r, 0), ucp) : next.Make(r);
    });
    add(p, "CopyNetworkAdapters", [](A a, M, R r) { return a.VM->CopyNetworkAdapters(P(r, 0), P(r, 1)); });
    add(p, "Deploy", [](A a, M, R r) { return a.VM->Deploy(P(r, 0)); });
    add(p, "Destroy", [](A a, M, R r) { return a.VM->Destroy(P(r, 0)); });
    add(p, "DownloadFile", [](A a, M, R r) { return a.VM->DownloadFile(P(r, 0), Text(P(r, 1)), Text(P(r, 2))); });
    add(p, "Exists", [](A a, M, R r) { return a.VM->Exists(P(r, 0)); });
    add(p, "PowerOn", [](A a, M, R r) { return a.VM->PowerOn(P(r, 0)); });
    add(p, "Rename", [](A a, M, R r) { return a.VM->Rename(P(r, 0), Text(P(r, 1))); });
    add(p, "SaveKorvaneNames", [](A a, M next, R r) {
      auto ucp = In<Provider>(r, 0);
      return ucp ? a.VM->SaveKorvaneNames(ucp) : next.Make(r);
    });
    add(p, "SetUpgradeSpec", [](A a, M next, R r) {
      auto ucp = In<Provider>(r, 0);
      return ucp ? a.VM->SetUpgradeSpec(ucp, InterfacesVar(P(r, 0))) : next.Make(r);
    });
    add(p, "ShouldUpdateVMHostRules", [](A a, M, R) { return a.VM->ShouldUpdateVMHostRules(); });
    add(p, "StartProgram", [](A a, M, R r) { return a.VM->StartProgram(P(r, 0), CommandVar(P(r, 1))); });
    add(p, "UpdateResourceAllocation", [](A a, M, R r) { return a.VM->UpdateResourceAllocation(P(r, 0), P(r, 1)); });
    add(p, "UpdateVMHostRules", [](A a, M, R) { return a.VM->UpdateVMHostRules(); });
    add(p, "UploadFile", [](A a, M, R r) { return a.VM->UploadFile(P(r, 0), Text(P(r, 1)), Text(P(r, 2))); });
  }
  if (a.HA) {
    const auto p = adapter::HA::kPrefix;
    add(p, "AddPreemptible", [](A a, M next, R r) {
      auto ucp = In<Provider>(r, 0);
      return ucp ? a.HA->AddPreemptible(P(r, 0), ucp) : next.Make(r);
    });
    add(p, "RemovePreemptible", [](A a, M, R r) { return a.HA->RemovePreemptible(P(r, 0)); });
    add(p, "SetUpgradeSpec", [](A a, M next, R r) {
      auto ucp = In<Provider>(r, 0);
      return ucp ? a.HA->SetUpgradeSpec(ucp) : next.Make(r);
    });
    add(p, "UpdateClusterConfig", [](A a, M next, R r) {
      auto ucp = In<Provider>(r, 0);
      return ucp ? a.HA->UpdateClusterConfig(Flag(r, 0), ucp) : next.Make(r);
    });
  }
  if (a.CADRIX) {
    add(adapter::CADRIX::kPrefix, "WaitForCADRIXUpgrade", [](A a, M next, R r) {
      auto n = In<Collector>(r, 0);
      auto ucp = In<Provider>(r, 1);
      return n && ucp ? a.CADRIX->WaitForCADRIXUpgrade(n, ucp) : next.Make(r);
    });
  }
  if (a.PatchRunner) {
    const auto p = adapter::PatchRunner::kPrefix;
    add(p, "Discovery", [](A a, M next, R r) {
      auto ucp = In<Provider>(r, 0);
      return ucp ? a.PatchRunner->Discovery(ucp, In<std::vector<std::string>>(r, 1)) : next.Make(r);
    });
    add(p, "Run", [](A a, M next, R r) {
      auto ucp = In<Provider>(r, 0);
      return ucp ? a.PatchRunner->Run(P(r, 0), ucp) : next.Make(r);
    });
    add(p, "SetUpgradeSpec", [](A a, M next, R r) {
      auto ucp = In<Provider>(r, 0);
      return ucp ? a.PatchRunner->SetUpgradeSpec(ucp) : next.Make(r);
    });
  }
  if (a.AutoPopulation) {
    const auto p = adapter::AutoPopulation::kPrefix;
    using F = adapter::AutoPopulation;
    add(p, "Init", [](A a, M next, R r) { return WithProvider(a.AutoPopulation, &F::Init, next, r); });
    add(p, "PopulateCEIP", [](A a, M next, R r) { return WithProvider(a.AutoPopulation, &F::PopulateCEIP, next, r); });
    add(p, "PopulateDeploymentViaNODR",
        [](A a, M next, R r) { return WithProvider(a.AutoPopulation, &F::PopulateDeploymentViaNODR, next, r); });
    add(p, "PopulateDeploymentViaKR",
        [](A a, M next, R r) { return WithProvider(a.AutoPopulation, &F::PopulateDeploymentViaKR, next, r); });
    add(p, "PopulateTargetApplianceSize",
        [](A a, M next, R r) { return WithProvider(a.AutoPopulation, &F::PopulateTargetApplianceSize, next, r); });
    add(p, "PopulateTargetName",
        [](A a, M next, R r) { return WithProvider(a.AutoPopulation, &F::PopulateTargetName, next, r); });
    add(p, "PopulateThinDiskMode",
        [](A a, M next, R r) { return WithProvider(a.AutoPopulation, &F::PopulateThinDiskMode, next, r); });
    add(p, "PopulateReservations", [](A a, M next, R r) {
      auto n = In<Collector>(r, 0);
      auto ucp = In<Provider>(r, 1);
      return n && ucp ? a.AutoPopulation->PopulateReservations(n, ucp) : next.Make(r);
    });
  }
  if (a.KR) {
    const auto p = adapter::KR::kPrefix;
    add(p, "CollectPublicCertificate", [](A a, M, R) { return a.KR->CollectPublicCertificate(); });
    add(p, "FindVirtualMachine", [](A a, M, R r) { return a.KR->FindVirtualMachine(P(r, 0)); });
    add(p, "GetYiq", [](A a, M, R) { return a.KR->GetYiq(); });
    add(p, "GetHVFOLD", [](A a, M, R r) { return a.KR->GetHVFOLD(P(r, 0)); });
    add(p, "GetKRHA", [](A a, M next, R r) {
      auto ucp = In<Provider>(r, 0);
      return ucp ? a.KR->GetKRHA(ucp) : next.Make(r);
    });
    add(p, "GetVersion", [](A a, M, R r) { return a.KR->GetVersion(P(r, 0)); });
    add(p, "RemoveSensitiveConfig", [](A a, M, R r) { return a.KR->RemoveSensitiveConfig(P(r, 0)); });
    add(p, "SetCeip", [](A a, M next, R r) {
      auto ucp = In<Provider>(r, 0);
      return ucp ? a.KR->SetCeip(ucp) : next.Make(r);
    });
    add(p, "WaitConfigured", [](A a, M, R r) { return a.KR->WaitConfigured(P(r, 0)); });
  }
  if (a.UpgradeRepo) {
    const auto p = adapter::UpgradeRepo::kPrefix;
    add(p, "CalculateChecksum", [](A a, M, R r) { return a.UpgradeRepo->CalculateChecksum(FileVar(P(r, 0))); });
    add(p, "DownloadFile",
        [](A a, M, R r) { return a.UpgradeRepo->DownloadFile(FileVar(P(r, 0)), Text(P(r, 1)), RepoVar(P(r, 2))); });
    add(p, "DownloadManifest",
        [](A a, M, R r) { return a.UpgradeRepo->DownloadManifest(FileVar(P(r, 0)), Text(P(r, 1)), RepoVar(P(r, 2))); });
    add(p, "FindPackage", [](A a, M, R r) { return a.UpgradeRepo->FindPackage(FileVar(P(r, 0)), Text(P(r, 1))); });
    add(p, "GetDepot", [](A a, M, R) { return a.UpgradeRepo->GetDepot(); });
    add(p, "GetVersion", [](A a, M, R r) { return a.UpgradeRepo->GetVersion(Text(P(r, 0))); });
    using U = adapter::UpgradeRepo;
    add(p, "IsCustomScriptRepoSet",
        [](A a, M next, R r) { return WithProvider(a.UpgradeRepo, &U::IsCustomScriptRepoSet, next, r); });
    add(p, "SetCustomScriptRepo",
        [](A a, M next, R r) { return WithProvider(a.UpgradeRepo, &U::SetCustomScriptRepo, next, r); });
    add(p, "SetStageDir", [](A a, M next, R r) { return WithProvider(a.UpgradeRepo, &U::SetStageDir, next, r); });
    add(p, "SetDepotFileLocation", [](A a, M, R r) {
      return a.UpgradeRepo->SetDepotFileLocation(FileVar(P(r, 0)), RepoVar(P(r, 1)), Text(P(r, 2)), Text(P(r, 3)),
                                                 VersionVar(P(r, 4)));
    });
    add(p, "SetDepotScriptRepo", [](A a, M, R r) { return a.UpgradeRepo->SetDepotScriptRepo(VersionVar(P(r, 0))); });
    add(p, "Unzip", [](A a, M, R r) { return a.UpgradeRepo->Unzip(FileVar(P(r, 0)), Text(P(r, 1))); });
  }
}

wf::ObjectPtr ApplianceSteps::Make(const StepRequest& r) {
  auto it = builders_.find(r.Step());
  if (it == builders_.end()) return next_.Make(r);
  return it->second(a_, next_, r);
}

}  // namespace zelc::zor::upgrade::process
