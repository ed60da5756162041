/*
 * Maps migration-upgrade API records to the internal upgrade model and back. On the way in,
 * GetInternalModel settles the appliance, location, version, cancellation policy and repository in
 * that order and returns at the first refusal, so a caller gets one error and no partial model. On
 * the way out, GetQuarnModel resolves both sizes first and then rebuilds a spec, putting kCensored
 * where passwords and answers would stand. Size names pass both ways through two small tables,
 * with "unknown" marking a size that was not given. Apart from the replaceable
 * ValidateRepositoryURI hook, the functions work only on their arguments.
 */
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

// Drops whitespace at both ends and keeps it inside: "  kr-01 " gives "kr-01". Text made of spaces
// alone gives an empty string, which ApplianceIn relies on to refuse a blank name.
std::string Trim(std::string_view s) {
  // The cast matters because std::isspace is undefined for negative values, which a signed char
  // holds for bytes from 0x80 up.
  auto sp = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// An absolute URI, or an absolute path.
Result<quarn::bindings::Uri> ParseRequestURI(std::string_view text) {
  auto u = quarn::bindings::Uri::Parse(text);
  if (!u) return Fail(u.error());
  // Text that parses without a scheme must begin with a slash: "/images/a.ova" passes,
  // "images/a.ova" is refused.
  if (u->Scheme().empty() && !text.starts_with('/')) return Fail(fmt::format("parse \"{}\": invalid URI for request", text));
  return u;
}

// Enumeration texts, an absent list being empty.
template <class E>
std::vector<std::string> Texts(const std::optional<std::vector<E>>& v) {
  // Order and duplicates are kept, so the model holds the list just as the caller sent it.
  std::vector<std::string> out;
  if (v)
    for (const auto& e : *v) out.push_back(e.Text());
  return out;
}
// An empty list is sent as absent.
template <class E>
std::optional<std::vector<E>> Enums(const std::vector<std::string>& v) {
  // Since Texts maps an absent list to an empty one, a list sent empty and a list not sent look
  // the same after a round trip.
  if (v.empty()) return std::nullopt;
  std::vector<E> out;
  for (const auto& s : v) out.emplace_back(s);
  return out;
}

// One row pairs the API's spelling with the model's. The views point at string literals, so a row
// can be handed around by pointer for the life of the process.
struct Sizes {
  std::string_view api, internal;
};
// Both directions search these rows, so a size missing here is refused on the way in and on the
// way out. A new size needs just one more row.
constexpr Sizes kApplianceSizes[] = {{"TINY", "tiny"}, {"SMALL", "small"}, {"MEDIUM", "medium"}, {"LARGE", "large"}, {"XLARGE", "xlarge"}};
// Storage has its own, shorter list: "LARGE" is valid in both tables, while "SMALL" is refused as
// a storage size.
constexpr Sizes kStorageSizes[] = {{"REGULAR", "regular"}, {"LARGE", "large"}, {"XLARGE", "xlarge"}};

// Exact, case-sensitive search by API name; "Large" finds nothing. The result points into the
// static table, or is null when no row matches, so callers must test it.
template <std::size_t N>
const Sizes* ByAPI(const Sizes (&t)[N], std::string_view v) {
  for (const auto& s : t)
    if (s.api == v) return &s;
  return nullptr;
}
// The same search by the model's name. "unknown" is in neither table, so ToSizeSpec and
// ToStorageSizeSpec must handle it before they come here.
template <std::size_t N>
const Sizes* ByInternal(const Sizes (&t)[N], std::string_view v) {
  for (const auto& s : t)
    if (s.internal == v) return &s;
  return nullptr;
}

// Fills what the spec left out: port 443 and certificate checking on. Only the hostname and
// certificate are trimmed; a space in the username or password is kept as part of it.
dm::Connection ConnectionInfo(const common::Connection& c) {
  dm::Connection out;
  out.Hostname = Trim(c.Hostname);
  out.Username = c.Username;
  out.Password = c.Password;
  out.HTTPSPort = c.HttpsPort.value_or(443);
  out.SSLVerify = c.SslVerify.value_or(true);
  out.Certificate = c.Certificate ? Trim(*c.Certificate) : std::string();
  return out;
}

// Used for the deployment location, where a custom port is worth a log line. The line appears
// whenever the spec gave a port, even an explicit 443.
dm::Connection ConnectionModel(const logger::Logger& log, const common::Connection& c) {
  if (c.HttpsPort) log.Infof("Using custom port: {}", *c.HttpsPort);
  return ConnectionInfo(c);
}

// The port and the verify flag are set even if the original spec omitted them, so a defaulted 443
// is shown as if it had been given.
common::Connection ToConnectionSpec(const dm::Connection& c) {
  common::Connection out;
  out.Hostname = c.Hostname;
  out.Username = c.Username;
  // The marker is written even when the stored password is empty, so a reader cannot tell the two
  // cases apart here.
  out.Password = std::string(kCensored);
  out.HttpsPort = c.HTTPSPort;
  out.SslVerify = c.SSLVerify;
  if (!c.Certificate.empty()) out.Certificate = Trim(c.Certificate);
  return out;
}

// An absent allocation stays absent rather than turning into a zero reservation, and AllocationOut
// keeps that distinction on the way back.
std::optional<dm::ResourceAllocationInfo> AllocationIn(const logger::Logger& log,
                                                       const std::optional<common::ResourceAllocationInfo>& a) {
  if (!a) {
    log.Info("No resource allocation spec provided");
    return std::nullopt;
  }
  dm::ResourceAllocationInfo out;
  out.Reservation = a->Reservation;
  // Only the exact text "ON_SUCCESSFUL_UPGRADE" selects that mode; other text falls back to
  // "ON_DEPLOYMENT" instead of being refused.
  out.Allocate = a->Allocate == "ON_SUCCESSFUL_UPGRADE" ? "ON_SUCCESSFUL_UPGRADE" : "ON_DEPLOYMENT";
  return out;
}

// Refuses an unknown appliance size, an unknown storage size or a blank name. Other omissions are
// filled with defaults.
Result<dm::ApplianceDeployment> ApplianceIn(const logger::Logger& log, const common::ApplianceDeployment& a) {
  dm::ApplianceDeployment d;
  log.Info("Ensuring that the ova is present for the upgrade.");
  // Without a usable location, d.Ova keeps its default value. GetQuarnModel compares against that
  // same default to decide whether to show OVA information at all, so no field of d.Ova may be set
  // in these two branches.
  if (!a.OvaInfo) {
    log.Info("OVA spec is nil.. Assuming PRELD");
  } else if (a.OvaInfo->Location.String().empty()) {
    log.Info("OVA location string is empty.. Assuming PRELD");
  } else {
    d.Ova.Location = a.OvaInfo->Location.String();
    d.Ova.SSLVerify = a.OvaInfo->SslVerify.value_or(true);
    d.Ova.Certificate = a.OvaInfo->Certificate ? Trim(*a.OvaInfo->Certificate) : std::string();
  }
  log.Info("Ova is present.");

  auto& n = d.NetworkInfo;
  // The auto flag is what GetQuarnModel later tests to leave the network settings out again.
  if (!a.NetworkSettings) {
    log.Info("Using auto target network (link-local networking)");
    n.AutoTargetNetwork = true;
    n.IPFamily = "IPv4";
  } else {
    const auto& s = *a.NetworkSettings;
    // Anything but "STATIC" counts as DHCP, and anything but "IPV6" as IPv4, so n.Mode and
    // n.IPFamily each hold one of two known texts.
    n.Mode = s.Mode == "STATIC" ? "STATIC" : "DHCP";
    n.IPFamily = s.IpFamily == "IPV6" ? "IPv6" : "IPv4";
    n.IPAddress = s.Ip.value_or("");
    // The model keeps the prefix as text: 24 becomes "24" and an absent prefix becomes "".
    // GetQuarnModel has to parse it back for a static network.
    n.IPPrefix = s.Prefix ? std::to_string(*s.Prefix) : std::string();
    n.IPGateway = s.Gateway.value_or("");
    n.DNSServers = s.DnsServers.value_or(std::vector<std::string>{});
    n.Hostname = Trim(s.Hostname.value_or(""));
  }
  d.CPUAllocation = AllocationIn(log, a.CpuAllocation);
  d.MemoryAllocation = AllocationIn(log, a.MemoryAllocation);

  // Three outcomes: no size gives "unknown", a table hit such as "MEDIUM" gives "medium", and any
  // other text refuses the spec with the offending value in the message.
  if (!a.Size) {
    log.Debug("No ApplianceSize, setting is as Unknown.");
    d.Size = "unknown";
  } else if (const Sizes* s = ByAPI(kApplianceSizes, a.Size->Text())) {
    d.Size = std::string(s->internal);
  } else {
    log.Debugf("Invalid appliance size passed: {}", logger::TruncatedError(a.Size->Text()));
    return Fail(kUnknownApplianceSize.MsgArgs(a.Size->Text()).InvalidArgumentErr());
  }
  log.Infof("The appliance size is {}", d.Size);
  // Checked apart from the appliance size and against the storage table, so one spec can combine
  // "TINY" with "XLARGE".
  if (!a.DiskSize) {
    log.Debug("No StorageSize, setting is as Unknown.");
    d.DiskSize = "unknown";
  } else if (const Sizes* s = ByAPI(kStorageSizes, a.DiskSize->Text())) {
    d.DiskSize = std::string(s->internal);
  } else {
    log.Debugf("Invalid storage size passed: {}", logger::TruncatedError(a.DiskSize->Text()));
    return Fail(kUnknownStorageSize.MsgArgs(a.DiskSize->Text()).InvalidArgumentErr());
  }
  log.Infof("The appliance storage size is {}", d.DiskSize);
  // Leaving the name out is allowed; giving one that is blank is not. Trimming serves only this
  // test, and the name is stored as it was sent.
  if (a.Name && Trim(*a.Name).empty()) return Fail(kInvalidTargetName.InvalidArgumentErr());
  d.Name = a.Name;
  d.ThinDiskMode = a.ThinDiskMode;
  d.RootPassword = a.RootPassword;
  d.CEIP = a.CeipEnabled;
  return d;
}

// On success one of the two deployments is set and the other is left unset, which GetQuarnModel
// uses to pick its branch.
Result<dm::Location> LocationIn(const logger::Logger& log, const std::optional<common::Location>& l) {
  dm::Location out;
  if (!l) {
    log.Info("Location spec has not been set. Assuming it is a deployment against KR.");
    // An empty inventory rather than none: KRDeployment being set is what marks the Korvane case,
    // even with no placement and no connection.
    out.KRDeployment = dm::KorvaneInventory{};
    return out;
  }
  // Both targets given and neither given end in the same error; only the log lines tell them
  // apart.
  if (l->Korvane && l->Nodr) {
    log.Error("Deployment is set to happen both on KR and Nodri. Either KR or Nodri should be specified.");
    return Fail(kKrOrHostNeeded.InvalidArgumentErr());
  }
  if (!l->Korvane && !l->Nodr) {
    log.Error("Deployment is neither happening against KR nor Nodri.");
    return Fail(kKrOrHostNeeded.InvalidArgumentErr());
  }
  // Stores an absent value as an empty string and logs only values that were given. The format
  // text arrives as a parameter, so fmt::runtime is needed to pass a string that is not a
  // compile-time constant.
  auto take = [&](const std::optional<std::string>& v, std::string& dst, const char* line) {
    dst = v.value_or("");
    if (v) log.Debug(fmt::format(fmt::runtime(line), *v));
  };
  if (l->Korvane) {
    // The connection is optional for this target, so it must be tested before use; for Nodr it is
    // a plain member and is read directly.
    if (l->Korvane->Connection) {
      log.Infof("Deployment will happen against KR: {}", logger::Truncated(l->Korvane->Connection->Hostname));
      out.Connection = ConnectionModel(log, *l->Korvane->Connection);
    }
    const auto& p = l->Korvane->PlacementConfig;
    dm::KorvaneInventory k;
    take(p.ClusterPath, k.ClusterPath, "Deploying to cluster: {}");
    take(p.DatastoreClusterName, k.DatastoreClusterName, "Deploying to cluster datastore: {}");
    take(p.DatastoreName, k.DatastoreName, "Deploying to datastore: {}");
    take(p.HostPath, k.HostPath, "Deploying to host: {}");
    take(p.ResourcePoolPath, k.ResourcePoolPath, "Deploying to resource pool: {}");
    take(p.VmFolderPath, k.VMFolderPath, "Deploying to VM folder: {}");
    take(p.NetworkName, k.NetworkName, "Deploying to network: {}");
    out.KRDeployment = std::move(k);
    return out;
  }
  log.Infof("Deployment will happen against Nodr: {}", logger::Truncated(l->Nodr->Connection.Hostname));
  out.Connection = ConnectionModel(log, l->Nodr->Connection);
  const auto& p = l->Nodr->PlacementConfig;
  dm::NodrInventory n;
  // The datastore name is a plain field here, wrapped in an optional only to fit the helper. It is
  // therefore logged even when empty.
  take(std::optional(p.DatastoreName), n.DatastoreName, "Deploying to datastore: {}");
  take(p.ResourcePoolPath, n.ResourcePoolPath, "Deploying to resource pool: {}");
  take(p.NetworkName, n.NetworkName, "Deploying to network: {}");
  out.NODRDeployment = std::move(n);
  return out;
}

// Allows letters, digits, space, dot and hyphen: "8.0.3-1200" passes and "8.0_3" does not. An
// empty version passes too, as all_of is true for an empty range.
bool VersionMatches(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '.' || c == '-';
  });
}

// Counterpart of AllocationIn with the same fallback, so a stored allocation yields one of the two
// enum texts.
std::optional<common::ResourceAllocationInfo> AllocationOut(const logger::Logger& log,
                                                         const std::optional<dm::ResourceAllocationInfo>& a) {
  if (!a) {
    log.Info("Resource Allocation Info not set.");
    return std::nullopt;
  }
  common::ResourceAllocationInfo out;
  out.Reservation = a->Reservation;
  out.Allocate = common::AllocateResourceEnum(a->Allocate == "ON_SUCCESSFUL_UPGRADE" ? "ON_SUCCESSFUL_UPGRADE" : "ON_DEPLOYMENT");
  return out;
}

}  // namespace

zelc::Status DefaultValidateRepositoryURI(const Context& ctx, std::string_view uri) {
  return component::upgraderepo::ValidateRepositoryURI(ctx, uri);
}

// GetInternalModel calls through this variable, so it must never be left empty: calling an empty
// std::function throws. Replace it only while no conversion is running, as it is read without a
// lock.
RepositoryURIValidator ValidateRepositoryURI = DefaultValidateRepositoryURI;

// Builds a local model and returns it after the last check. The spec is not changed; its omissions
// become concrete values in the model, such as port 443 or an empty answers map.
Result<dm::UpgradeParameters> migrationInitSpecConverter::GetInternalModel(const Context& ctx,
                                                                           const api::MigrationUpgradeInitSpec& spec) const {
  auto log = logger::WithCtxOpID(ctx);
  dm::UpgradeParameters p;
  log.Info("Preparing appliance VM information.");
  auto appliance = ApplianceIn(log, spec.Deployment.Appliance);
  if (!appliance) return Fail(appliance.error());
  p.Deployment = std::move(*appliance);
  log.Info("Information about appliance VM is ready.");
  log.Info("Preparing information how to deploy appliance VM.");
  auto location = LocationIn(log, spec.Deployment.Location);
  if (!location) return Fail(location.error());
  p.Location = std::move(*location);
  log.Info("Information about deployment of appliance VM is ready.");

  // Goes straight to ConnectionInfo, so a custom port of the source container gets no log line,
  // unlike one in the location.
  if (spec.Deployment.SourceContainer) {
    p.SourceContainer = ConnectionInfo(*spec.Deployment.SourceContainer);
  } else {
    log.Info("Source container spec has not been set");
  }
  // Runs before spec.Version is copied into the model further down, so only text that passed the
  // character check is stored.
  if (!VersionMatches(spec.Version)) {
    log.Errorf("Failed to validate version :{} {}", logger::Truncated(spec.Version), "<nil>");
    return Fail(kValidationFailure.InvalidArgumentErr());
  }
  log.Debug("Converting CancellationPolicy");
  if (spec.CancellationPolicy) {
    const auto& cp = *spec.CancellationPolicy;
    // One entry other than "CLEAN_UP" refuses the whole spec. An absent or empty list skips the
    // loop and is accepted, leaving Methods empty.
    const auto methods = Texts(cp.Method);
    for (const auto& m : methods) {
      if (m != "CLEAN_UP") {
        log.Warnf("Unsupported cancellation method found: {}", logger::Truncated(m));
        return Fail(kInvalidCancelMethod.ResArgs("CLEAN_UP").InvalidArgumentErr());
      }
    }
    dm::CancellationPolicy out;
    // The executor's loop reads this flag to decide whether a failed state starts a cancel, so an
    // absent value means no automatic cancel.
    out.AutoCancel = cp.Automatic.value_or(false);
    out.Methods = methods;
    if (cp.SourceConnection) out.SourceConnection = dm::SourceConnection{cp.SourceConnection->ConnectionType.Text()};
    p.CancellationPolicy = std::move(out);
  }
  // The policy is stored as plain text, so the default must be spelled like the enum text that
  // GetQuarnModel wraps again.
  p.SourceShutdownPolicy = spec.SourceShutdownPolicy ? spec.SourceShutdownPolicy->Text() : std::string("DURING_UPGRADE");
  // A repository with an empty address counts as none: it is neither checked nor stored. Otherwise
  // the address must pass the hook before any setting is taken over.
  if (spec.Repository && !spec.Repository->Address.String().empty()) {
    if (auto s = ValidateRepositoryURI(ctx, spec.Repository->Address.String()); !s) return Fail(s.error());
    p.ScriptsLocation.RepositorySettings = ToRepositorySettings(*spec.Repository);
  }
  if (spec.PostUpgradeConfigurationPolicy) {
    const auto& pu = *spec.PostUpgradeConfigurationPolicy;
    // The rename and delete policies are independent; each stays unset in the model unless the
    // spec carries it.
    if (pu.RenameVmPolicy) {
      p.PostUpgradeConfiguration.RenameVMPolicy =
          dm::RenameVMPolicy{pu.RenameVmPolicy->PreserveOriginalVmName, pu.RenameVmPolicy->OldKorvaneName.value_or("")};
    }
    if (pu.DeleteVmPolicy) p.PostUpgradeConfiguration.DeleteVMPolicy = dm::DeleteVMPolicy{pu.DeleteVmPolicy->SourceKr};
  }
  // The passive and witness connections are converted as a pair, with the same defaults as other
  // connections.
  if (spec.KrhaSpec) {
    p.KrhaConfiguration = dm::KrhaConfiguration{ConnectionInfo(spec.KrhaSpec->PassiveNodeContainer),
                                                ConnectionInfo(spec.KrhaSpec->WitnessNodeContainer)};
  }
  p.Version = spec.Version;
  p.Answers = spec.Answers.value_or(std::map<std::string, std::string>{});
  p.BreakPoints = Texts(spec.BreakPoints);
  return p;
}

// Refuses stored values it cannot express in the API: an unknown size, an OVA location that is no
// request URI, or a static prefix that is no number. An unparsable repository address is only
// dropped, by ToRepository.
Result<api::MigrationUpgradeInitSpec> migrationInitSpecConverter::GetQuarnModel(const Context& ctx,
                                                                               const dm::UpgradeParameters& p) const {
  auto log = logger::WithCtxOpID(ctx);
  api::MigrationUpgradeInitSpec spec;
  auto size = ToSizeSpec(ctx, p.Deployment.Size);
  if (!size) return Fail(size.error());
  auto disk = ToStorageSizeSpec(ctx, p.Deployment.DiskSize);
  if (!disk) return Fail(disk.error());

  auto& a = spec.Deployment.Appliance;
  const auto& ova = p.Deployment.Ova;
  // Equality with a default record means that no OVA was given, so the empty location is never
  // parsed and no error arises from it.
  if (ova != dm::OvaInformation{}) {
    auto u = ParseRequestURI(ova.Location);
    if (!u) {
      log.Debugf("Failed to parse OVA URL: {}", logger::Truncated(ova.Location));
      return Fail(kOvaUriStructure.InvalidArgumentErr());
    }
    common::OvaInfo o;
    o.Location = *u;
    o.SslVerify = ova.SSLVerify;
    a.OvaInfo = std::move(o);
  }
  const auto& n = p.Deployment.NetworkInfo;
  // An automatic network leaves NetworkSettings absent, which ApplianceIn would read as automatic
  // again.
  if (!n.AutoTargetNetwork) {
    common::Network s;
    s.IpFamily = common::NetworkIpTypeEnum(n.IPFamily == "IPv4" ? "IPV4" : "IPV6");
    s.Mode = common::NetworkNetworkModeEnum(n.Mode == "DHCP" ? "DHCP" : "STATIC");
    // Address details appear only for a static network. For DHCP the stored address and prefix are
    // passed over, so a bad prefix text causes no failure there.
    if (s.Mode == "STATIC") {
      s.Ip = n.IPAddress;
      s.Hostname = n.Hostname;
      s.DnsServers = n.DNSServers;
      s.Gateway = n.IPGateway;
      std::int64_t prefix = 0;
      // from_chars stops at the first character that is no digit, so the end pointer must be
      // compared as well. "24" is read to its end and gives 24; "24x" yields 24 but stops at the x
      // and is refused.
      auto [ptr, ec] = std::from_chars(n.IPPrefix.data(), n.IPPrefix.data() + n.IPPrefix.size(), prefix);
      if (ec != std::errc() || ptr != n.IPPrefix.data() + n.IPPrefix.size() || n.IPPrefix.empty()) {
        // For "24x" the text ends in "invalid syntax"; a run of digits too long for 64 bits ends
        // in "value out of range".
        Error e(fmt::format("strconv.Atoi: parsing \"{}\": {}", n.IPPrefix,
                            ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
        log.Errorf("Failed to parse network prefix: {}", logger::TruncatedError(e.Text()));
        return Fail(e);
      }
      s.Prefix = prefix;
    }
    a.NetworkSettings = std::move(s);
  }
  a.CpuAllocation = AllocationOut(log, p.Deployment.CPUAllocation);
  a.MemoryAllocation = AllocationOut(log, p.Deployment.MemoryAllocation);
  a.Name = p.Deployment.Name;
  // A stored "unknown" arrives here as an empty text, since ToSizeSpec treats it as success and
  // not as an error.
  a.Size = common::ApplianceSizeEnum(*size);
  a.ThinDiskMode = p.Deployment.ThinDiskMode;
  a.DiskSize = common::StorageSizeEnum(*disk);
  a.RootPassword = std::string(kCensored);
  a.CeipEnabled = p.Deployment.CEIP;

  if (p.SourceContainer) {
    spec.Deployment.SourceContainer = ToConnectionSpec(*p.SourceContainer);
    // Printed without the password, which is censored anyway.
    log.Infof("Source container: {{hostname: {}, username: {}, https_port: {}, ssl_verify: {}}}", p.SourceContainer->Hostname,
              p.SourceContainer->Username, p.SourceContainer->HTTPSPort, p.SourceContainer->SSLVerify);
  }

  common::Location loc;
  // The Korvane inventory decides. If neither deployment is set, the other branch runs with an
  // empty inventory instead of failing.
  if (p.Location.KRDeployment) {
    common::Korvane k;
    if (p.Location.Connection) k.Connection = ToConnectionSpec(*p.Location.Connection);
    // Undoes what take does in LocationIn: an empty string becomes an absent field again.
    auto put = [](const std::string& v, std::optional<std::string>& dst) {
      if (!v.empty()) dst = v;
    };
    const auto& inv = *p.Location.KRDeployment;
    put(inv.VMFolderPath, k.PlacementConfig.VmFolderPath);
    put(inv.ResourcePoolPath, k.PlacementConfig.ResourcePoolPath);
    put(inv.ClusterPath, k.PlacementConfig.ClusterPath);
    put(inv.HostPath, k.PlacementConfig.HostPath);
    put(inv.DatastoreName, k.PlacementConfig.DatastoreName);
    put(inv.DatastoreClusterName, k.PlacementConfig.DatastoreClusterName);
    put(inv.NetworkName, k.PlacementConfig.NetworkName);
    loc.Korvane = std::move(k);
  } else {
    common::Nodr nd;
    if (p.Location.Connection) nd.Connection = ToConnectionSpec(*p.Location.Connection);
    const dm::NodrInventory inv = p.Location.NODRDeployment.value_or(dm::NodrInventory{});
    // Set even when empty, because this field is not optional in the API record.
    nd.PlacementConfig.DatastoreName = inv.DatastoreName;
    if (!inv.NetworkName.empty()) nd.PlacementConfig.NetworkName = inv.NetworkName;
    if (!inv.ResourcePoolPath.empty()) nd.PlacementConfig.ResourcePoolPath = inv.ResourcePoolPath;
    loc.Nodr = std::move(nd);
  }
  spec.Deployment.Location = std::move(loc);
  spec.SourceShutdownPolicy = api::MigrationUpgradeSourceShutdownPolicyEnum(p.SourceShutdownPolicy);
  const auto& rs = p.ScriptsLocation.RepositorySettings;
  // The real password is handed over, but ToRepository only tests whether it is empty and writes
  // the marker in its place.
  spec.Repository = ToRepository(ctx, rs.URL, rs.Username, rs.Password.Value(), rs.SSLVerify, rs.Certificate);

  const auto& pu = p.PostUpgradeConfiguration;
  // With neither policy stored, the outer record stays absent instead of appearing as an empty
  // object.
  if (pu.RenameVMPolicy || pu.DeleteVMPolicy) {
    api::MigrationUpgradePostUpgradeConfigurationPolicy out;
    if (pu.RenameVMPolicy) {
      api::MigrationUpgradeRenameVmPolicy r;
      r.PreserveOriginalVmName = pu.RenameVMPolicy->PreserveOriginalVMName;
      if (!pu.RenameVMPolicy->OldKorvaneVMName.empty()) r.OldKorvaneName = pu.RenameVMPolicy->OldKorvaneVMName;
      out.RenameVmPolicy = std::move(r);
    }
    if (pu.DeleteVMPolicy) out.DeleteVmPolicy = api::MigrationUpgradeDeleteVmPolicy{.SourceKr = pu.DeleteVMPolicy->SourceKR};
    spec.PostUpgradeConfigurationPolicy = std::move(out);
  }
  // Every answer is secret, whatever its key says.
  if (!p.Answers.empty()) {
    // Keys stay readable and values are replaced: {"a": "x"} is shown as {"a": "CENSORED"}. An
    // empty map leaves Answers absent.
    auto& answers = spec.Answers.emplace();
    for (const auto& [k, _] : p.Answers) answers[k] = std::string(kCensored);
  }
  if (p.CancellationPolicy) {
    api::MigrationUpgradeCancellationPolicy cp;
    cp.Automatic = p.CancellationPolicy->AutoCancel;
    cp.Method = Enums<api::MigrationUpgradeCancelTypeEnum>(p.CancellationPolicy->Methods);
    // Only "DIRECT" is shown; another stored connection type is left out without an error.
    if (p.CancellationPolicy->SourceConnection && p.CancellationPolicy->SourceConnection->ConnectionType == "DIRECT") {
      cp.SourceConnection.emplace().ConnectionType = api::MigrationUpgradeConnectionTypeEnum("DIRECT");
    }
    spec.CancellationPolicy = std::move(cp);
  }
  spec.Version = p.Version;
  spec.BreakPoints = Enums<api::MigrationUpgradeBreakPointEnum>(p.BreakPoints);
  return spec;
}

// Absent credentials become empty text and certificate checking defaults to on. The password is
// wrapped in Sensitive at once and read back only through Value().
dm::RepositorySettings ToRepositorySettings(const api::RepositorySpec& spec) {
  dm::RepositorySettings rs;
  rs.URL = spec.Address.String();
  rs.Username = spec.Username.value_or("");
  rs.Password = util::crypto::Sensitive(spec.Password.value_or(""));
  rs.SSLVerify = spec.SslVerify.value_or(true);
  rs.Certificate = spec.Certificate ? Trim(*spec.Certificate) : std::string();
  return rs;
}

// Returns nothing for an empty address and also for one that does not parse, so a bad repository
// entry does not stop the rest of the stored parameters from being shown.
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
    log.Errorf("Failed to parse repository address {}, err: {}",
               logger::Truncated(url), logger::TruncatedError(u.error().Text()));
    return std::nullopt;
  }
  api::RepositorySpec spec;
  spec.Address = *u;
  if (!user.empty()) spec.Username = user;
  // The marker appears only if a password is stored, so a reader can see whether there is one,
  // unlike in ToConnectionSpec.
  if (!password.empty()) {
    log.Debug("Censoring password in quarn return call.");
    spec.Password = std::string(kCensored);
  }
  spec.SslVerify = sslVerify;
  if (!certificate.empty()) spec.Certificate = certificate;
  return spec;
}

// Takes the model's spelling: "small" gives "SMALL", while "SMALL" itself is refused. "unknown"
// succeeds with an empty text, so callers must not read empty as failure.
Result<std::string> ToSizeSpec(const Context& ctx, std::string_view size) {
  if (size == "unknown") return std::string();
  if (const Sizes* s = ByInternal(kApplianceSizes, size)) return std::string(s->api);
  logger::WithCtxOpID(ctx).Debugf("Invalid appliance size: {}", size);
  return Fail(kUnknownApplianceSize.MsgArgs(std::string(size)).InvalidArgumentErr());
}

// Follows the same rules against the storage table, so "tiny" is refused here although ToSizeSpec
// accepts it.
Result<std::string> ToStorageSizeSpec(const Context& ctx, std::string_view size) {
  if (size == "unknown") return std::string();
  if (const Sizes* s = ByInternal(kStorageSizes, size)) return std::string(s->api);
  logger::WithCtxOpID(ctx).Debugf("Invalid storage size: {}", size);
  return Fail(kUnknownStorageSize.MsgArgs(std::string(size)).InvalidArgumentErr());
}

// An absent spec gives a default ApplySpec. Within a given spec, Pause is carried over only if it
// is set, so "no pause" stays distinct from a pause value.
dm::ApplySpec ApplySpecToInternalModel(const std::optional<api::MigrationUpgradeApplySpec>& spec) {
  dm::ApplySpec out;
  if (!spec) return out;
  if (spec->Pause) out.Pause = spec->Pause->Text();
  out.StartSwitchover = spec->StartSwitchover;
  out.EndSwitchover = spec->EndSwitchover;
  return out;
}

// An absent flag counts as false, so the model never has to deal with a third value.
dm::DesiredState CreateInternalDesiredStateModel(std::optional<bool> haResourceOptimisedDeploymentEnabled) {
  return dm::DesiredState{haResourceOptimisedDeploymentEnabled.value_or(false)};
}

}  // namespace zelc::upgrade::zor::converters
