#include "server/zor/internal/cfg/catalogue.h"

#include <fmt/format.h>

#include <ctime>

#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/file/file.h"
#include "server/util/preld/preld.h"
#include "server/workflow/engine/env_access.h"
#include "server/zor/internal/cfg/system_paths.h"

namespace zelc::zor::internal::cfg {

namespace {

std::vector<Entry>& Registry() {
  // Room for every entry defined below, so the definitions (run at start)
  // do not move the ones before them as the table grows.
  static std::vector<Entry> r = [] {
    std::vector<Entry> v;
    v.reserve(256);
    return v;
  }();
  return r;
}

template <class T>
Cfg<T> Var(std::string peer, std::string component, std::string name, std::string ext = "",
           typename Cfg<T>::Loader load = {}) {
  Registry().push_back({Key(peer, component, name, ext), false, false, static_cast<bool>(load), {}});
  return Cfg<T>{std::move(peer), std::move(component), std::move(name), std::move(ext), std::move(load)};
}

// A text with a default.
Cfg<Text> Def(std::string peer, std::string component, std::string name, std::string def) {
  Cfg<Text> c{std::move(peer), std::move(component), std::move(name), "", loadDefaultValue(std::move(def))};
  Registry().push_back({c.String(), false, true, false, [c](const Context& ctx, const std::string&) { return c.Load(ctx); }});
  return c;
}

template <class T>
CfgPeer<T> Peer(std::string component, std::string name, std::string ext = "", typename Cfg<T>::Loader load = {}) {
  Registry().push_back({Key("", component, name, ext), true, false, static_cast<bool>(load), {}});
  return CfgPeer<T>{std::move(component), std::move(name), std::move(ext), std::move(load)};
}

CfgPeer<Text> PeerDef(std::string component, std::string name, std::string def) {
  CfgPeer<Text> c{std::move(component), std::move(name), "", loadDefaultValue(std::move(def))};
  Registry().push_back({Key("", c.Component, c.Name, ""), true, true, false,
                        [c](const Context& ctx, const std::string& peer) { return c.For(peer).Load(ctx); }});
  return c;
}

template <class T>
typename Cfg<T>::Loader Const(T value) {
  return [value = std::move(value)](const Context&, const Cfg<T>&) -> Result<T> { return value; };
}

std::string JoinPath(std::string_view dir, std::string_view rel) {
  if (dir.empty()) return util::file::Clean(rel);
  return util::file::Clean(std::string(dir) + "/" + std::string(rel));
}

// Computed loaders.

Result<Text> SupportBundleSourceLoad(const Context& ctx, const Cfg<Text>&) {
  auto dir = ParamReportDir.Load(ctx);
  if (!dir) return Fail(dir.error());
  std::string id = ExecutionID(ctx);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  auto addr = NetAddress.For("target").Load(ctx);
  if (!addr) return Fail(addr.error());
  std::string ip = addr->Address.String();
  std::string name = ip.empty() ? fmt::format("{}-{}-{}.tgz", id, stamp, "target")
                                      : fmt::format("{}-{}-{}-{}.tgz", id, stamp, "target", ip);
  return JoinPath(*dir, name);
}

Result<std::vector<RawJSON>> SupportBundleCmdLoad(const Context& ctx, const Cfg<std::vector<RawJSON>>&) {
  auto target = SupportBundleTarget.Load(ctx);
  if (!target) return Fail(target.error());
  // Root writes the bundle under a fixed name in a shared temporary
  // directory, where another user may put a link at that name at any time:
  // the archive is made in a folder of its own (mktemp: new, 0700) beside
  // it and renamed over the name, which replaces a link instead of
  // following it.
  auto quote = [](const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  const std::string& t = *target;
  const size_t slash = t.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : t.substr(0, slash);
  std::string cmd = "d=$(/usr/bin/mktemp -d " + quote(dir + "/.zor-support-bundle.XXXXXX") + ") || exit 1; " +
                    "/usr/bin/tar --warning=no-file-changed --ignore-failed-read -czf \"$d/bundle.tgz\"" +
                    " /storage/log/tarvik/ /var/log/firstboot/";
  cmd += "; rc=$?; test \"$rc\" = \"1\" && rc=0; test \"$rc\" = \"0\" && { /bin/mv -f -T -- \"$d/bundle.tgz\" " + quote(t) +
         " || rc=1; }; /bin/rm -rf -- \"$d\"; exit $rc";
  auto text = [](const std::string& s) {
    auto e = workflow::env::Encode(s);
    return RawJSON{e && *e ? **e : std::string("\"\"")};
  };
  return std::vector<RawJSON>{text("/bin/bash"), text("-c"), text(cmd)};
}

Result<DbConnection> DbConnectionLoad(const Context& ctx, const Cfg<DbConnection>& self) {
  auto a = NetAddress.For("source").Load(ctx);
  if (!a) return Fail(a.error());
  auto p = DbReplPgPass.WithExt(self.Ext).Load(ctx);
  if (!p) return Fail(p.error());
  DbConnection c;
  c.Hostname = a->Address.String();
  c.Port = p->Port;
  c.User = p->User;
  c.Password = p->Password;
  c.CertPath = "/storage/db/zpostgres_ssl/root_ca.pem";
  return c;
}

Result<std::vector<Address>> NetAddressesLoad(const Context& ctx, const Cfg<std::vector<Address>>& self) {
  auto a = NetAddress.For(self.Peer).Load(ctx);
  if (!a) return Fail(a.error());
  auto l = NetInterfaces.For(self.Peer).Load(ctx);
  if (!l) return Fail(l.error());
  if (l->size() < 2) {
    logger::WithCtxOpID(ctx).Warn("Attempt to access net.Addresses configuration before net.Interfaces is available");
    return std::vector<Address>{};
  }
  std::vector<Address> out;
  for (const auto& x : (*l)[1].Address) {
    if (x.Family == a->Family && (x.Type == "DHCP" || x.Type == "Static" || x.Type == "SLAAC")) out.push_back(x);
  }
  return out;
}

Result<TextLists> DbReplFirewallLoad(const Context& ctx, const Cfg<TextLists>&) {
  auto addrs = NetAddresses.For("target").Load(ctx);
  if (!addrs) return Fail(addrs.error());
  auto p = DbReplPgPass.WithExt("replication").Load(ctx);
  if (!p) return Fail(p.error());
  TextLists rules;
  for (const auto& a : *addrs) {
    rules.push_back({"INPUT", "-p", "tcp", "-s", a.Address.String(), "--dport", std::to_string(p->Port), "-j", "ACCEPT"});
  }
  return rules;
}

Result<Text> FirewallVersionLoad(const Context& ctx, const Cfg<Text>&) {
  auto a = NetAddress.For("target").Load(ctx);
  if (!a) return Fail(a.error());
  return std::string(a->Family == "inet" ? "v4" : "v6");
}

Cfg<Text>::Loader LocalPathOf(const Cfg<File>* file) {
  return [file](const Context& ctx, const Cfg<Text>&) -> Result<Text> {
    auto f = file->Load(ctx);
    if (!f) return Fail(f.error());
    return f->LocalPath;
  };
}

Cfg<Text>::Loader IsLocalOf(const Cfg<File>* file) {
  return [file](const Context& ctx, const Cfg<Text>&) -> Result<Text> {
    auto f = file->Load(ctx);
    if (!f) return Fail(f.error());
    if (f->LocalPath.empty() || !f->RemotePath) return std::string("no");
    auto u = quarn::bindings::Uri::Parse(*f->RemotePath);
    if (!u) return std::string("no");
    bool local = (u->Scheme() == "file" || u->Scheme().empty()) && u->Path() == f->LocalPath;
    return std::string(local ? "yes" : "no");
  };
}

Result<File> PvcFileLoad(const Context& ctx, const Cfg<File>&) {
  File f;
  util::preld::GetPVCConfig(ctx, &f);
  return f;
}

File PathOnly(std::string path) {
  File f;
  f.Path = std::move(path);
  return f;
}

Result<Text> VmDestroyLoad(const Context& ctx, const Cfg<Text>& self) {
  auto stored = workflow::engine::LoadEnv<std::string>(ctx, self.String());
  if (!stored) return Fail(stored.error());
  if (!stored->empty()) return *stored;
  if (self.Peer == "source") return std::string("no");
  if (self.Peer != "target") return std::string();
  auto ref = VmVirtualMachine.For("target").Load(ctx);
  if (!ref) return Fail(ref.error());
  auto keep = serviceconfig::Get().Upgrade.RemoveTargetOnCancel;
  if ((keep && !*keep) || ref->UUID.empty()) return std::string("no");
  return std::string("yes");
}

Result<TextMap> HookFilesLoad(const Context& ctx, const Cfg<TextMap>&) {
  auto stage = workflow::engine::LoadEnv<std::string>(ctx, UpgRepoStageDir.String());
  if (!stage) return Fail(stage.error());
  TextMap out;
  for (const auto& [path, rel] : HookFiles()) out[path] = JoinPath(*stage, rel);
  return out;
}

}  // namespace

const TextMap& HookFiles() {
  static const TextMap t = {
      {"/etc/tarvik-observability/config/observability.properties",
       "patch_stage_directory/observability/observability.properties"},
      {"/etc/tarvik-edgeproxy/version.txt", "patch_stage_directory/edgeproxy/version.txt"},
      {"/var/lib/tarvik/yultd-svcs/config/dataservice.properties", "patch_stage_directory/yultd-svcs/dataservice.properties"},
      {"/var/lib/tarvik/yultd-svcs/config/computepolicyspec.properties",
       "patch_stage_directory/yultd-svcs/computepolicyspec.properties"},
      {"/etc/tarvik-quall-health/.arvel_pgpass", "patch_stage_directory/quallhealth/.arvel_pgpass"},
      {"/usr/lib/qoloidentity/install/svcaccountmgmt/svcaccountmgmt-ls-spec.properties",
       "patch_stage_directory/svcaccountmgmt/svcaccountmgmt-ls-spec.properties"},
  };
  return t;
}

const TextMap& SystemPaths() {
  static const TextMap t = [] {
    TextMap m;
    for (std::size_t i = 0; i < paths::kPaths.size(); ++i) m.emplace(paths::kPaths[i], paths::kTargets[i]);
    return m;
  }();
  return t;
}

// Declaration order is registration order; entries that copy fields of
// another entry come after it.

const Cfg<Text> ParamUpgradeStatus = Var<Text>("Param", "", "UpgradeStatus");
const Cfg<Text> ParamRequiresSpec = Def("Param", "", "RequiresSpec", "yes");
const Cfg<Text> ParamSensitiveDataEncryptionKey =
    Var<Text>("Param", "", "SensitiveDataEncryptionKey", "", Const<Text>("/etc/tarvik-zelc/zelc_db/encrypt.txt"));
const Cfg<Text> ParamAutoCancel = Def("Param", "", "AutoCancel", "no");
const Cfg<Texts> ParamCancelMethod = Var<Texts>("Param", "", "CancelMethod");
const Cfg<Text> ParamHaSlot = Def("Param", "", "HaSlot", "no");
const Cfg<Text> ParamLinkLocal = Def("Param", "", "LinkLocal", "no");
const Cfg<Text> ParamNetSwap = Def("Param", "", "NetSwap", "no");
const Cfg<Text> ParamSourceShutdown = Def("Param", "", "SourceShutdown", "n/a");
const Cfg<Text> ParamWorkDir = Var<Text>("Param", "", "WorkDir");
const Cfg<Text> ParamReportDir = Var<Text>("Param", "", "ReportDir");
const Cfg<Texts> ParamPausePolicies = Var<Texts>("Param", "", "PausePolicies");
const Cfg<std::int64_t> ParamResumeCount = Var<std::int64_t>("Param", "", "ResumeCount");
const Cfg<std::int64_t> ParamResumeCountCancel = Var<std::int64_t>("Param", "", "ResumeCountCancel");
const Cfg<std::vector<ByteString>> ParamResumeDetails = Var<std::vector<ByteString>>("Param", "", "ResumeDetails");
const Cfg<Time> ParamPreparationTimeEnd = Var<Time>("Param", "", "PreparationTimeEnd");

const Cfg<Text> SupportBundleCollect = Var<Text>("SupportBundle", "", "Collect");
const Cfg<Text> SupportBundleSource = Var<Text>(SupportBundleCollect.Peer, "", "Source", "", SupportBundleSourceLoad);
const Cfg<Text> SupportBundleTarget =
    Var<Text>(SupportBundleCollect.Peer, "", "Target", "", Const<Text>("/tmp/zor-support-bundle.tgz"));
const Cfg<std::vector<RawJSON>> SupportBundleCmd =
    Var<std::vector<RawJSON>>(SupportBundleCollect.Peer, "", "Cmd", "", SupportBundleCmdLoad);

const Cfg<Notifications> PreCheckValidate = Var<Notifications>("", "preCheck", "Validate");

const Cfg<Text> OsShellOriginal = Var<Text>("", "os", "Shell", "Original");
const Cfg<Text> OsShellTemporary = Var<Text>("", "os", "Shell", "Temporary");
const Cfg<std::vector<FileSystem>> OsFileSystemNetShares = Var<std::vector<FileSystem>>("", "os", "FileSystem", "NetShares");
const Cfg<Text> OsProcessNoProxy = Var<Text>("", "os", "ProcessNO_PROXY");
const CfgPeer<Text> OsShadowFile = Peer<Text>("os", "ShadowFile");
const CfgPeer<std::int64_t> OsTime = Peer<std::int64_t>("os", "Time");
const CfgPeer<Texts> OsFirewallV4 = Peer<Texts>("os", "Firewall", "v4");
const CfgPeer<Texts> OsFirewallV6 = Peer<Texts>("os", "Firewall", "v6");
const CfgPeer<std::vector<User>> OsUsers = Peer<std::vector<User>>("os", "Users");
const CfgPeer<std::vector<Group>> OsGroups = Peer<std::vector<Group>>("os", "Groups");

const Cfg<PgPassEntry> DbReplPgPass = Var<PgPassEntry>("", "dbRepl", "PgPass");
const Cfg<DbConnection> DbReplDbConnection = Var<DbConnection>("", "dbRepl", "DbConnection", "", DbConnectionLoad);
const Cfg<TextLists> DbReplFirewall = Var<TextLists>("", "dbRepl", "Firewall", "", DbReplFirewallLoad);
const Cfg<Text> DbReplFirewallVersion =
    Var<Text>("", DbReplFirewall.Component, DbReplFirewall.Name, "Version", FirewallVersionLoad);
const Cfg<Text> DbReplPGPassPath = Var<Text>("", "dbRepl", "PGPassPath", "", Const<Text>("/root/.pgpass"));
const Cfg<Text> DbReplZPostgresSSLPath =
    Var<Text>("", "dbRepl", "ZPostgresSSLPath", "", Const<Text>("/storage/db/zpostgres_ssl"));
const Cfg<Text> DbReplZELCDBPath = Var<Text>("", "dbRepl", "ZELCDBPath", "", Const<Text>("/etc/tarvik-zelc/zelc_db"));
const Cfg<Bytes> DbReplDBRemainingReplicationSize = Var<Bytes>("", "dbRepl", "DBRemainingReplicationSize");
const Cfg<Bytes> DbReplFileRemainingReplicationSize = Var<Bytes>("", "dbRepl", "FileRemainingReplicationSize");
const Cfg<Text> DbReplLogicalReplicationEnabled = Def("", "dbRepl", "LogicalReplicationEnabled", "no");
const Cfg<Text> DbReplConfirmedFlushLSN = Var<Text>("", "dbRepl", "ConfirmedFlushLSN");
const Cfg<Text> DbReplLastReplayedLSN = Var<Text>("", "dbRepl", "LastReplayedLSN");
const Cfg<TextLists> DbReplSequences = Var<TextLists>("", "dbRepl", "Sequences");
const Cfg<Bytes> DbSize = Var<Bytes>("", "db", "Size");

const Cfg<Text> DbUpgradePackagePath = Var<Text>("", "dbUpgrade", "PackagePath");
const Cfg<util::rpm::RPM> DbUpgradePackageRPM = Var<util::rpm::RPM>("", "dbUpgrade", "Package", "RPM");
const Cfg<std::vector<FileSystem>> DbUpgradeRpmMount = Var<std::vector<FileSystem>>(
    "", "dbUpgrade", "RpmMount", "",
    Const<std::vector<FileSystem>>({FileSystem{"iso9660", "ro,X-mount.mkdir", "/dev/sdb", "/tmp/mount"}}));
const CfgPeer<DbVersion> DbUpgradeVersion = Peer<DbVersion>("dbUpgrade", "Version");

const Cfg<Notifications> DeploymentValidateOvaVersion = Var<Notifications>("", "deployment", "ValidateOvaVersion");
const Cfg<Notifications> DeploymentValidateDeploySpec = Var<Notifications>("", "deployment", "ValidateDeploySpec");
const Cfg<Notifications> DeploymentValidateSameNetwork = Var<Notifications>("", "deployment", "ValidateSameNetwork");
const Cfg<Text> DeploymentDir = Var<Text>("", "deployment", "Dir");
const Cfg<Repository> DeploymentRepository = Var<Repository>("", "deployment", "Repository");
const Cfg<Text> DeploymentIsoWrappingOva = Def("", "deployment", "IsoWrappingOva", "no");
const Cfg<Text> DeploymentIsoMountDir = Var<Text>("", "deployment", "IsoMountDir");
const Cfg<File> DeploymentIsoFile = Var<File>("", "deployment", "IsoFile");
const Cfg<Text> DeploymentIsoFileLocalPath = Var<Text>(DeploymentIsoFile.Peer, DeploymentIsoFile.Component,
                                                       DeploymentIsoFile.Name + "+LocalPath", DeploymentIsoFile.Ext,
                                                       LocalPathOf(&DeploymentIsoFile));
const Cfg<Text> DeploymentIsoFileIsLocal = Var<Text>(DeploymentIsoFile.Peer, DeploymentIsoFile.Component,
                                                     DeploymentIsoFile.Name + "+IsLocal", DeploymentIsoFile.Ext,
                                                     IsLocalOf(&DeploymentIsoFile));
const Cfg<File> PvcFile = Var<File>("", "pvc", "File", "", PvcFileLoad);
const Cfg<File> DeploymentFile = Var<File>("", "deployment", "File");
const Cfg<util::appliance::Version> DeploymentFileVersion = Var<util::appliance::Version>("", "deployment", "File", "Version");
const Cfg<Text> DeploymentFilePattern =
    Var<Text>("", "deployment", "File", "Pattern", Const<Text>("Tarvik-Korvane-Server-Appliance*.ova"));
const Cfg<Text> DeploymentFileLocalPath = Var<Text>(DeploymentFile.Peer, DeploymentFile.Component,
                                                    DeploymentFile.Name + "+LocalPath", DeploymentFile.Ext,
                                                    LocalPathOf(&DeploymentFile));
const Cfg<Text> DeploymentFileIsLocal = Var<Text>(DeploymentFile.Peer, DeploymentFile.Component,
                                                  DeploymentFile.Name + "+IsLocal", DeploymentFile.Ext,
                                                  IsLocalOf(&DeploymentFile));
const Cfg<Text> DeploymentInventoryLocation = Var<Text>("", "deployment", "InventoryLocation");
const Cfg<Text> DeploymentInventoryDatastoreType = Var<Text>("", "deployment", "InventoryDatastoreType");

const Cfg<Text> FileReplZorJsonFilePath =
    Var<Text>("", "fileRepl", "ZorJsonFilePath", "", Const<Text>("/var/lib/tarvik-zelc/zor.json"));
const Cfg<Text> FileReplZELCConfigFilePath = Var<Text>(
    "", "fileRepl", "ZELCConfigFilePath", "", Const<Text>("/var/lib/tarvik-zelc/operator/current/zelc_config.yaml"));
const Cfg<Text> FileReplTempDir = Var<Text>("", "fileRepl", "TempDir");
const Cfg<TextMap> FileReplConfigDefault = Var<TextMap>("", "fileRepl", "Config", "Default");
const Cfg<TextMap> FileReplConfigSystem =
    Var<TextMap>("", "fileRepl", "Config", "System",
                 [](const Context&, const Cfg<TextMap>&) -> Result<TextMap> { return SystemPaths(); });

const Cfg<FlagMap> FssOverrides = Var<FlagMap>("", "fss", "overrides");
const Cfg<Text> NetSourceWelviNetConfigStyle = Def("", "net", "SourceWelviNetConfigStyle", "no");
const Cfg<Text> NetSwapComplete = Var<Text>("", "netSwap", "Complete");
const CfgPeer<Address> NetAddress = Peer<Address>("net", "Address");
const CfgPeer<std::vector<Interface>> NetInterfaces = Peer<std::vector<Interface>>("net", "Interfaces");
const CfgPeer<DNS> NetDNS = Peer<DNS>("net", "DNS");
const CfgPeer<HostName> NetHostName = Peer<HostName>("net", "HostName");
const CfgPeer<Text> NetRevert = PeerDef("net", "Revert", "no");
const CfgPeer<Text> NetSwapFailed = PeerDef("net", "SwapFailed", "no");
const CfgPeer<std::vector<Address>> NetAddresses = Peer<std::vector<Address>>("net", "Addresses", "", NetAddressesLoad);

const CfgPeer<NTP> NtpNTP = Peer<NTP>("ntp", "NTP");
const Cfg<Text> PatchRunnerDir = Var<Text>("", "patchRunner", "Dir");
const Cfg<File> PatchRunnerPackage = Var<File>("", "patchRunner", "Package");
const Cfg<Discovery> PatchRunnerHookDiscovery = Var<Discovery>("", "patchRunner", "Hook", "discovery");
const Cfg<util::appliance::Version> ServiceZELCVersion = Var<util::appliance::Version>("", "service", "ZELCVersion");
const CfgPeer<std::vector<Service>> ServiceTarvik = Peer<std::vector<Service>>("service", "Tarvik");
const CfgPeer<Service> ServiceOs = Peer<Service>("service", "os");
const CfgPeer<std::vector<Session>> SessionSessions = Peer<std::vector<Session>>("session", "Sessions");
const Cfg<Text> SshSSHConfigBackupFile = Def("", "ssh", "SSHConfigBackupFile", "/etc/ssh/sshd_config.rdu");
const CfgPeer<std::vector<HostKey>> SshHostKeys = Peer<std::vector<HostKey>>("ssh", "HostKeys");
const CfgPeer<Texts> SshAuthorizedKeys = Peer<Texts>("ssh", "AuthorizedKeys");
const CfgPeer<HostKey> SshUpgradeKey = Peer<HostKey>("ssh", "UpgradeKey");

const Cfg<Text> UpgRepoStageDir = Var<Text>("", "upgRepo", "StageDir");
const Cfg<Repository> UpgRepoDepot = Var<Repository>("", "upgRepo", "Depot");
const Cfg<Text> UpgRepoDepotURL = Var<Text>("", UpgRepoDepot.Component, UpgRepoDepot.Name, "URL",
                                            [](const Context& ctx, const Cfg<Text>&) -> Result<Text> {
                                              auto d = UpgRepoDepot.Load(ctx);
                                              if (!d) return Fail(d.error());
                                              return d->URL;
                                            });
const Cfg<Repository> UpgRepoRepository = Var<Repository>("", "upgRepo", "Repository");
const Cfg<util::appliance::Version> UpgRepoRepositoryVersion =
    Var<util::appliance::Version>("", "upgRepo", "Repository", "Version");
const Cfg<File> UpgRepoFileManifest =
    Var<File>("", "upgRepo", "File", "Manifest", Const<File>(PathOnly("manifest/manifest-latest.xml")));
const Cfg<File> UpgRepoFileRPMManifest =
    Var<File>("", "upgRepo", "File", "RPMManifest", Const<File>(PathOnly("package-pool/rpm-manifest.json")));

const Cfg<Text> KrYIQ = Var<Text>("", "kr", "YIQ");
const Cfg<Text> KrHVFOLD = Def("", "kr", "HVFOLD", "HVBASE");
const Cfg<Text> KrKRHA = Var<Text>("", "kr", "KRHA");
const Cfg<Text> KrTargetPublicCert = Var<Text>("", "kr", "TargetPublicCert");
const CfgPeer<util::appliance::Version> KrApplianceVersion = Peer<util::appliance::Version>("kr", "ApplianceVersion");
const Cfg<Notifications> ValidationKRHealth = Var<Notifications>("", "validation", "KRHealth");

const Cfg<std::optional<std::vector<ResourceAllocation>>> VmResourceAllocation =
    Var<std::optional<std::vector<ResourceAllocation>>>("", "vm", "ResourceAllocation");
const Cfg<Deploy> VmDeploy = Var<Deploy>("", "vm", "Deploy");
const CfgPeer<Connection> VmConn = Peer<Connection>("vm", "Conn");
const CfgPeer<Connection> VmConnSelf = Peer<Connection>("vm", "Conn", "Self");
const CfgPeer<Reference> VmVirtualMachine = Peer<Reference>("vm", "VirtualMachine");
const CfgPeer<Text> VmVirtualMachineUuid =
    Peer<Text>(VmVirtualMachine.Component, VmVirtualMachine.Name + "+Uuid", VmVirtualMachine.Ext,
               [](const Context& ctx, const Cfg<Text>& self) -> Result<Text> {
                 auto r = VmVirtualMachine.For(self.Peer).Load(ctx);
                 if (!r) return Fail(r.error());
                 return r->UUID;
               });
const CfgPeer<Text> VmPostUpgradeName = Peer<Text>("vm", "PostUpgradeName");
const CfgPeer<Text> VmVMOriginalName = Peer<Text>("vm", "VMOriginalName");
const CfgPeer<Text> VmDestroy = Peer<Text>("vm", "Destroy", "", VmDestroyLoad);

const Cfg<Notifications> ZorValidateAll = Var<Notifications>("", "zor", "ValidateAll");
const Cfg<ByteString> ZorTargetError = Var<ByteString>("", "zor", "TargetError");
const Cfg<Text> ZorTargetTopology = Var<Text>("", "zor", "TargetTopology");
const Cfg<TextMap> ZorFilesRequiredByB2BHooks = Var<TextMap>("", "zor", "FilesRequiredByB2BHooks", "", HookFilesLoad);
const Cfg<Notifications> CadrixNotifications = Var<Notifications>("", "cadrix", "Notifications");
const Cfg<Notifications> AutopopulationAutopopulateNotifications =
    Var<Notifications>("", "autopopulation", "AutopopulateNotifications");
const Cfg<Text> AutopopulationPopulateCEIP = Def("", "autopopulation", "PopulateCEIP", "no");
const Cfg<Text> AutopopulationPopulateThinDiskMode = Def("", "autopopulation", "PopulateThinDiskMode", "no");
const Cfg<Text> AutopopulationPopulateTargetName = Def("", "autopopulation", "PopulateTargetName", "no");
const Cfg<Text> AutopopulationPopulateTargetApplianceSize = Def("", "autopopulation", "PopulateTargetApplianceSize", "no");
const Cfg<Text> AutopopulationPopulateDeploymentViaKR = Def("", "autopopulation", "PopulateDeploymentViaKR", "no");
const Cfg<Text> AutopopulationPopulateDeploymentViaNODR = Def("", "autopopulation", "PopulateDeploymentViaNODR", "no");
const Cfg<Text> AutopopulationPopulateReservations = Def("", "autopopulation", "PopulateReservations", "no");

const std::vector<Entry>& Catalogue() { return Registry(); }

}  // namespace zelc::zor::internal::cfg
