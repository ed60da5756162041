#include "server/upgrade/zor/converters/quarnconverter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "server/component/upgraderepo/upgraderepo.h"
#include "server/logger/logger.h"

namespace zelc::upgrade::zor::converters {

namespace {

namespace dm = datamodels;

constexpr util::message::Definition kInvalidRepositoryURI{
    "korvane.deployment.migration_upgrade.repository.invalid_repository_uri_error",
    "korvane.deployment.migration_upgrade.repository.invalid_repository_uri_resolution"};
constexpr util::message::Definition kInvalidRepositoryScheme{
    "korvane.deployment.migration_upgrade.repository.invalid_repository_uri_scheme_error",
    "korvane.deployment.migration_upgrade.repository.invalid_repository_uri_resolution"};
constexpr util::message::Definition kRemoteFileNotSupported{
    "korvane.deployment.migration_upgrade.repository.remote_file_not_supported_error",
    "korvane.deployment.migration_upgrade.repository.invalid_repository_uri_resolution"};

std::string Trim(std::string_view s) {
  auto sp = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// An absolute URI, or an absolute path.
Result<quarn::bindings::Uri> ParseRequestURI(std::string_view text) {
  auto u = quarn::bindings::Uri::Parse(text);
  if (!u) return Fail(u.error());
  if (u->Scheme().empty() && !text.starts_with('/')) return Fail(fmt::format("parse \"{}\": invalid URI for request", text));
  return u;
}

struct Sizes {
  std::string_view api, internal;
};
constexpr Sizes kApplianceSizes[] = {{"TINY", "tiny"}, {"SMALL", "small"}, {"MEDIUM", "medium"}, {"LARGE", "large"}, {"XLARGE", "xlarge"}};
constexpr Sizes kStorageSizes[] = {{"REGULAR", "regular"}, {"LARGE", "large"}, {"XLARGE", "xlarge"}};

template <std::size_t N>
const Sizes* ByAPI(const Sizes (&t)[N], std::string_view v) {
  for (const auto& s : t)
    if (s.api == v) return &s;
  return nullptr;
}
template <std::size_t N>
const Sizes* ByInternal(const Sizes (&t)[N], std::string_view v) {
  for (const auto& s : t)
    if (s.internal == v) return &s;
  return nullptr;
}

dm::Connection ConnectionInfo(const api::Connection& c) {
  dm::Connection out;
  out.Hostname = Trim(c.hostname);
  out.Username = c.username;
  out.Password = c.password;
  out.HTTPSPort = c.https_port.value_or(443);
  out.SSLVerify = c.ssl_verify.value_or(true);
  out.Certificate = c.certificate ? Trim(*c.certificate) : std::string();
  return out;
}

dm::Connection ConnectionModel(const logger::Logger& log, const api::Connection& c) {
  if (c.https_port) log.Infof("Using custom port: {}", *c.https_port);
  return ConnectionInfo(c);
}

api::Connection ToConnectionSpec(const dm::Connection& c) {
  api::Connection out;
  out.hostname = c.Hostname;
  out.username = c.Username;
  out.password = std::string(kCensored);
  out.https_port = c.HTTPSPort;
  out.ssl_verify = c.SSLVerify;
  if (!c.Certificate.empty()) out.certificate = Trim(c.Certificate);
  return out;
}

std::optional<dm::ResourceAllocationInfo> AllocationIn(const logger::Logger& log,
                                                       const std::optional<api::ResourceAllocationInfo>& a) {
  if (!a) {
    log.Info("No resource allocation spec provided");
    return std::nullopt;
  }
  dm::ResourceAllocationInfo out;
  out.Reservation = a->reservation;
  out.Allocate = a->allocate == "ON_SUCCESSFUL_UPGRADE" ? "ON_SUCCESSFUL_UPGRADE" : "ON_DEPLOYMENT";
  return out;
}

Result<dm::ApplianceDeployment> ApplianceIn(const logger::Logger& log, const api::ApplianceDeployment& a) {
  dm::ApplianceDeployment d;
  log.Info("Ensuring that the ova is present for the upgrade.");
  if (!a.ova_info) {
    log.Info("OVA spec is nil.. Assuming PRELD");
  } else if (a.ova_info->location.String().empty()) {
    log.Info("OVA location string is empty.. Assuming PRELD");
  } else {
    d.Ova.Location = a.ova_info->location.String();
    d.Ova.SSLVerify = a.ova_info->ssl_verify.value_or(true);
    d.Ova.Certificate = a.ova_info->certificate ? Trim(*a.ova_info->certificate) : std::string();
  }
  log.Info("Ova is present.");

  auto& n = d.NetworkInfo;
  if (!a.network_settings) {
    log.Info("Using auto target network (link-local networking)");
    n.AutoTargetNetwork = true;
    n.IPFamily = "IPv4";
  } else {
    const auto& s = *a.network_settings;
    n.Mode = s.mode == "STATIC" ? "STATIC" : "DHCP";
    n.IPFamily = s.ip_family == "IPV6" ? "IPv6" : "IPv4";
    n.IPAddress = s.ip.value_or("");
    n.IPPrefix = s.prefix ? std::to_string(*s.prefix) : std::string();
    n.IPGateway = s.gateway.value_or("");
    n.DNSServers = s.dns_servers;
    n.Hostname = Trim(s.hostname.value_or(""));
  }
  d.CPUAllocation = AllocationIn(log, a.cpu_allocation);
  d.MemoryAllocation = AllocationIn(log, a.memory_allocation);

  if (!a.size) {
    log.Debug("No ApplianceSize, setting is as Unknown.");
    d.Size = "unknown";
  } else if (const Sizes* s = ByAPI(kApplianceSizes, *a.size)) {
    d.Size = std::string(s->internal);
  } else {
    log.Debugf("Invalid appliance size passed: {}", *a.size);
    return Fail(kUnknownApplianceSize.MsgArgs(*a.size).InvalidArgumentErr());
  }
  log.Infof("The appliance size is {}", d.Size);
  if (!a.disk_size) {
    log.Debug("No StorageSize, setting is as Unknown.");
    d.DiskSize = "unknown";
  } else if (const Sizes* s = ByAPI(kStorageSizes, *a.disk_size)) {
    d.DiskSize = std::string(s->internal);
  } else {
    log.Debugf("Invalid storage size passed: {}", *a.disk_size);
    return Fail(kUnknownStorageSize.MsgArgs(*a.disk_size).InvalidArgumentErr());
  }
  log.Infof("The appliance storage size is {}", d.DiskSize);
  if (a.name && Trim(*a.name).empty()) return Fail(kInvalidTargetName.InvalidArgumentErr());
  d.Name = a.name;
  d.ThinDiskMode = a.thin_disk_mode;
  d.RootPassword = a.root_password;
  d.CEIP = a.ceip_enabled;
  return d;
}

Result<dm::Location> LocationIn(const logger::Logger& log, const std::optional<api::Location>& l) {
  dm::Location out;
  if (!l) {
    log.Info("Location spec has not been set. Assuming it is a deployment against KR.");
    out.KRDeployment = dm::KorvaneInventory{};
    return out;
  }
  if (l->korvane && l->nodr) {
    log.Error("Deployment is set to happen both on KR and Nodri. Either KR or Nodri should be specified.");
    return Fail(kKrOrHostNeeded.InvalidArgumentErr());
  }
  if (!l->korvane && !l->nodr) {
    log.Error("Deployment is neither happening against KR nor Nodri.");
    return Fail(kKrOrHostNeeded.InvalidArgumentErr());
  }
  auto take = [&](const std::optional<std::string>& v, std::string& dst, const char* line) {
    dst = v.value_or("");
    if (v) log.Debug(fmt::format(fmt::runtime(line), *v));
  };
  if (l->korvane) {
    if (l->korvane->connection) {
      log.Infof("Deployment will happen against KR: {}", l->korvane->connection->hostname);
      out.Connection = ConnectionModel(log, *l->korvane->connection);
    }
    const auto& p = l->korvane->placement_config;
    dm::KorvaneInventory k;
    take(p.cluster_path, k.ClusterPath, "Deploying to cluster: {}");
    take(p.datastore_cluster_name, k.DatastoreClusterName, "Deploying to cluster datastore: {}");
    take(p.datastore_name, k.DatastoreName, "Deploying to datastore: {}");
    take(p.host_path, k.HostPath, "Deploying to host: {}");
    take(p.resource_pool_path, k.ResourcePoolPath, "Deploying to resource pool: {}");
    take(p.vm_folder_path, k.VMFolderPath, "Deploying to VM folder: {}");
    take(p.network_name, k.NetworkName, "Deploying to network: {}");
    out.KRDeployment = std::move(k);
    return out;
  }
  log.Infof("Deployment will happen against Nodr: {}", l->nodr->connection.hostname);
  out.Connection = ConnectionModel(log, l->nodr->connection);
  const auto& p = l->nodr->placement_config;
  dm::NodrInventory n;
  take(std::optional(p.datastore_name), n.DatastoreName, "Deploying to datastore: {}");
  take(p.resource_pool_path, n.ResourcePoolPath, "Deploying to resource pool: {}");
  take(p.network_name, n.NetworkName, "Deploying to network: {}");
  out.NODRDeployment = std::move(n);
  return out;
}

bool VersionMatches(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '.' || c == '-';
  });
}

std::optional<api::ResourceAllocationInfo> AllocationOut(const logger::Logger& log,
                                                         const std::optional<dm::ResourceAllocationInfo>& a) {
  if (!a) {
    log.Info("Resource Allocation Info not set.");
    return std::nullopt;
  }
  api::ResourceAllocationInfo out;
  out.reservation = a->Reservation;
  out.allocate = a->Allocate == "ON_SUCCESSFUL_UPGRADE" ? "ON_SUCCESSFUL_UPGRADE" : "ON_DEPLOYMENT";
  return out;
}

}  // namespace

zelc::Status DefaultValidateRepositoryURI(const Context& ctx, std::string_view uri) {
  return component::upgraderepo::ValidateRepositoryURI(ctx, uri);
}

RepositoryURIValidator ValidateRepositoryURI = DefaultValidateRepositoryURI;

Result<dm::UpgradeParameters> migrationInitSpecConverter::GetInternalModel(const Context& ctx,
                                                                           const api::MigrationUpgradeInitSpec& spec) const {
  auto log = logger::WithCtxOpID(ctx);
  dm::UpgradeParameters p;
  log.Info("Preparing appliance VM information.");
  auto appliance = ApplianceIn(log, spec.deployment.appliance);
  if (!appliance) return Fail(appliance.error());
  p.Deployment = std::move(*appliance);
  log.Info("Information about appliance VM is ready.");
  log.Info("Preparing information how to deploy appliance VM.");
  auto location = LocationIn(log, spec.deployment.location);
  if (!location) return Fail(location.error());
  p.Location = std::move(*location);
  log.Info("Information about deployment of appliance VM is ready.");

  if (spec.deployment.source_container) {
    p.SourceContainer = ConnectionInfo(*spec.deployment.source_container);
  } else {
    log.Info("Source container spec has not been set");
  }
  if (!VersionMatches(spec.version)) {
    log.Errorf("Failed to validate version :{} {}", spec.version, "<nil>");
    return Fail(kValidationFailure.InvalidArgumentErr());
  }
  log.Debug("Converting CancellationPolicy");
  if (spec.cancellation_policy) {
    const auto& cp = *spec.cancellation_policy;
    for (const auto& m : cp.method) {
      if (m != "CLEAN_UP") {
        log.Warnf("Unsupported cancellation method found: {}", m);
        return Fail(kInvalidCancelMethod.ResArgs("CLEAN_UP").InvalidArgumentErr());
      }
    }
    dm::CancellationPolicy out;
    out.AutoCancel = cp.automatic.value_or(false);
    out.Methods = cp.method;
    if (cp.source_connection) out.SourceConnection = dm::SourceConnection{cp.source_connection->connection_type};
    p.CancellationPolicy = std::move(out);
  }
  p.SourceShutdownPolicy = spec.source_shutdown_policy.value_or("DURING_UPGRADE");
  if (spec.repository && !spec.repository->address.String().empty()) {
    if (auto s = ValidateRepositoryURI(ctx, spec.repository->address.String()); !s) return Fail(s.error());
    p.ScriptsLocation.RepositorySettings = ToRepositorySettings(*spec.repository);
  }
  if (spec.post_upgrade_configuration_policy) {
    const auto& pu = *spec.post_upgrade_configuration_policy;
    if (pu.rename_vm_policy) {
      p.PostUpgradeConfiguration.RenameVMPolicy =
          dm::RenameVMPolicy{pu.rename_vm_policy->preserve_original_vm_name, pu.rename_vm_policy->old_korvane_name.value_or("")};
    }
    if (pu.delete_vm_policy) p.PostUpgradeConfiguration.DeleteVMPolicy = dm::DeleteVMPolicy{pu.delete_vm_policy->source_kr};
  }
  if (spec.krha_spec) {
    p.KrhaConfiguration = dm::KrhaConfiguration{ConnectionInfo(spec.krha_spec->passive_node_container),
                                                ConnectionInfo(spec.krha_spec->witness_node_container)};
  }
  p.Version = spec.version;
  p.Answers = spec.answers;
  p.BreakPoints = spec.break_points;
  return p;
}

Result<api::MigrationUpgradeInitSpec> migrationInitSpecConverter::GetQuarnModel(const Context& ctx,
                                                                               const dm::UpgradeParameters& p) const {
  auto log = logger::WithCtxOpID(ctx);
  api::MigrationUpgradeInitSpec spec;
  auto size = ToSizeSpec(ctx, p.Deployment.Size);
  if (!size) return Fail(size.error());
  auto disk = ToStorageSizeSpec(ctx, p.Deployment.DiskSize);
  if (!disk) return Fail(disk.error());

  auto& a = spec.deployment.appliance;
  const auto& ova = p.Deployment.Ova;
  if (ova != dm::OvaInformation{}) {
    auto u = ParseRequestURI(ova.Location);
    if (!u) {
      log.Debugf("Failed to parse OVA URL: {}", ova.Location);
      return Fail(kOvaUriStructure.InvalidArgumentErr());
    }
    api::OvaInfo o;
    o.location = *u;
    o.ssl_verify = ova.SSLVerify;
    a.ova_info = std::move(o);
  }
  const auto& n = p.Deployment.NetworkInfo;
  if (!n.AutoTargetNetwork) {
    api::Network s;
    s.ip_family = n.IPFamily == "IPv4" ? "IPV4" : "IPV6";
    s.mode = n.Mode == "DHCP" ? "DHCP" : "STATIC";
    if (s.mode == "STATIC") {
      s.ip = n.IPAddress;
      s.hostname = n.Hostname;
      s.dns_servers = n.DNSServers;
      s.gateway = n.IPGateway;
      std::int64_t prefix = 0;
      auto [ptr, ec] = std::from_chars(n.IPPrefix.data(), n.IPPrefix.data() + n.IPPrefix.size(), prefix);
      if (ec != std::errc() || ptr != n.IPPrefix.data() + n.IPPrefix.size() || n.IPPrefix.empty()) {
        Error e(fmt::format("strconv.Atoi: parsing \"{}\": {}", n.IPPrefix,
                            ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
        log.Errorf("Failed to parse network prefix: {}", e.Text());
        return Fail(e);
      }
      s.prefix = prefix;
    }
    a.network_settings = std::move(s);
  }
  a.cpu_allocation = AllocationOut(log, p.Deployment.CPUAllocation);
  a.memory_allocation = AllocationOut(log, p.Deployment.MemoryAllocation);
  a.name = p.Deployment.Name;
  a.size = *size;
  a.thin_disk_mode = p.Deployment.ThinDiskMode;
  a.disk_size = *disk;
  a.root_password = std::string(kCensored);
  a.ceip_enabled = p.Deployment.CEIP;

  if (p.SourceContainer) {
    spec.deployment.source_container = ToConnectionSpec(*p.SourceContainer);
    // Printed without the password, which is censored anyway.
    log.Infof("Source container: {{hostname: {}, username: {}, https_port: {}, ssl_verify: {}}}", p.SourceContainer->Hostname,
              p.SourceContainer->Username, p.SourceContainer->HTTPSPort, p.SourceContainer->SSLVerify);
  }

  api::Location loc;
  if (p.Location.KRDeployment) {
    api::Korvane k;
    if (p.Location.Connection) k.connection = ToConnectionSpec(*p.Location.Connection);
    auto put = [](const std::string& v, std::optional<std::string>& dst) {
      if (!v.empty()) dst = v;
    };
    const auto& inv = *p.Location.KRDeployment;
    put(inv.VMFolderPath, k.placement_config.vm_folder_path);
    put(inv.ResourcePoolPath, k.placement_config.resource_pool_path);
    put(inv.ClusterPath, k.placement_config.cluster_path);
    put(inv.HostPath, k.placement_config.host_path);
    put(inv.DatastoreName, k.placement_config.datastore_name);
    put(inv.DatastoreClusterName, k.placement_config.datastore_cluster_name);
    put(inv.NetworkName, k.placement_config.network_name);
    loc.korvane = std::move(k);
  } else {
    api::Nodr nd;
    if (p.Location.Connection) nd.connection = ToConnectionSpec(*p.Location.Connection);
    const dm::NodrInventory inv = p.Location.NODRDeployment.value_or(dm::NodrInventory{});
    nd.placement_config.datastore_name = inv.DatastoreName;
    if (!inv.NetworkName.empty()) nd.placement_config.network_name = inv.NetworkName;
    if (!inv.ResourcePoolPath.empty()) nd.placement_config.resource_pool_path = inv.ResourcePoolPath;
    loc.nodr = std::move(nd);
  }
  spec.deployment.location = std::move(loc);
  spec.source_shutdown_policy = p.SourceShutdownPolicy;
  const auto& rs = p.ScriptsLocation.RepositorySettings;
  spec.repository = ToRepository(ctx, rs.URL, rs.Username, rs.Password.Value(), rs.SSLVerify, rs.Certificate);

  const auto& pu = p.PostUpgradeConfiguration;
  if (pu.RenameVMPolicy || pu.DeleteVMPolicy) {
    api::MigrationUpgradePostUpgradeConfigurationPolicy out;
    if (pu.RenameVMPolicy) {
      api::MigrationUpgradeRenameVmPolicy r;
      r.preserve_original_vm_name = pu.RenameVMPolicy->PreserveOriginalVMName;
      if (!pu.RenameVMPolicy->OldKorvaneVMName.empty()) r.old_korvane_name = pu.RenameVMPolicy->OldKorvaneVMName;
      out.rename_vm_policy = std::move(r);
    }
    if (pu.DeleteVMPolicy) out.delete_vm_policy = api::MigrationUpgradeDeleteVmPolicy{pu.DeleteVMPolicy->SourceKR};
    spec.post_upgrade_configuration_policy = std::move(out);
  }
  // Every answer is secret, whatever its key says.
  for (const auto& [k, _] : p.Answers) spec.answers[k] = std::string(kCensored);
  if (p.CancellationPolicy) {
    api::MigrationUpgradeCancellationPolicy cp;
    cp.automatic = p.CancellationPolicy->AutoCancel;
    cp.method = p.CancellationPolicy->Methods;
    if (p.CancellationPolicy->SourceConnection && p.CancellationPolicy->SourceConnection->ConnectionType == "DIRECT") {
      cp.source_connection = api::MigrationUpgradeSourceConnection{"DIRECT"};
    }
    spec.cancellation_policy = std::move(cp);
  }
  spec.version = p.Version;
  spec.break_points = p.BreakPoints;
  return spec;
}

dm::RepositorySettings ToRepositorySettings(const api::RepositorySpec& spec) {
  dm::RepositorySettings rs;
  rs.URL = spec.address.String();
  rs.Username = spec.username.value_or("");
  rs.Password = util::crypto::Sensitive(spec.password.value_or(""));
  rs.SSLVerify = spec.ssl_verify.value_or(true);
  rs.Certificate = spec.certificate ? Trim(*spec.certificate) : std::string();
  return rs;
}

std::optional<api::RepositorySpec> ToRepository(const Context& ctx, const std::string& url, const std::string& user,
                                                const std::string& password, bool sslVerify,
                                                const std::string& certificate) {
  auto log = logger::WithCtxOpID(ctx);
  if (url.empty()) {
    log.Debug("Empty repository address");
    return std::nullopt;
  }
  auto u = quarn::bindings::Uri::Parse(url);
  if (!u) {
    log.Errorf("Failed to parse repository address {}, err: {}", url, u.error().Text());
    return std::nullopt;
  }
  api::RepositorySpec spec;
  spec.address = *u;
  if (!user.empty()) spec.username = user;
  if (!password.empty()) {
    log.Debug("Censoring password in quarn return call.");
    spec.password = std::string(kCensored);
  }
  spec.ssl_verify = sslVerify;
  if (!certificate.empty()) spec.certificate = certificate;
  return spec;
}

Result<std::string> ToSizeSpec(const Context& ctx, std::string_view size) {
  if (size == "unknown") return std::string();
  if (const Sizes* s = ByInternal(kApplianceSizes, size)) return std::string(s->api);
  logger::WithCtxOpID(ctx).Debugf("Invalid appliance size: {}", size);
  return Fail(kUnknownApplianceSize.MsgArgs(std::string(size)).InvalidArgumentErr());
}

Result<std::string> ToStorageSizeSpec(const Context& ctx, std::string_view size) {
  if (size == "unknown") return std::string();
  if (const Sizes* s = ByInternal(kStorageSizes, size)) return std::string(s->api);
  logger::WithCtxOpID(ctx).Debugf("Invalid storage size: {}", size);
  return Fail(kUnknownStorageSize.MsgArgs(std::string(size)).InvalidArgumentErr());
}

dm::ApplySpec ApplySpecToInternalModel(const std::optional<api::MigrationUpgradeApplySpec>& spec) {
  dm::ApplySpec out;
  if (!spec) return out;
  out.Pause = spec->pause;
  out.StartSwitchover = spec->start_switchover;
  out.EndSwitchover = spec->end_switchover;
  return out;
}

dm::DesiredState CreateInternalDesiredStateModel(std::optional<bool> haResourceOptimisedDeploymentEnabled) {
  return dm::DesiredState{haResourceOptimisedDeploymentEnabled.value_or(false)};
}

}  // namespace zelc::upgrade::zor::converters
