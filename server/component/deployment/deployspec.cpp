/*
 * Plans where the target VM goes, then fills in what its OVA import needs. CreateDeploySpec holds
 * a client session while it resolves the size, collects inventory data and makes the host choice;
 * each step adds to one set of notifications, and errors there end the run. UpdateDeploySpec takes
 * the resulting record and its own copy of the parameters, lets retrieveAdditionalData complete
 * that copy, and only then builds the property list, which reads the completed fields. Planning
 * problems come back as notifications, whereas a missing session or a failed update comes back as
 * an error status.
 */
#include "server/component/deployment/deployspec.h"

#include "kaltolib/ovf/ovf.h"
#include "server/component/deployment/internal/internal.h"
#include "server/logger/logger.h"
#include "server/util/crypto/crypto.h"
#include "server/util/installparam/installparam.h"
#include "server/util/message/message.h"
#include "server/util/ova/ova.h"

namespace zelc::component::deployment {
namespace {

using util::message::Definition;
namespace types = kalto::types;

// Both failures in getTargetVMResources, unreadable sizes and an unknown choice, show the user
// this same notification; only the log tells them apart.
constexpr Definition kNoTargetSize{"korvane.deployment.migration_upgrade.failed_to_retrieve_new_kr_deployment.error",
                                   "korvane.deployment.migration_upgrade.general_resolution"};
// KV adds this prefix itself, while keys in AdditionalProperties are stored with it already in
// place.
constexpr std::string_view kGuest = "guestinfo.pqy.";

// The cast matters: std::tolower is undefined for a negative value other than EOF, which a plain
// char can hold for non-ASCII bytes.
std::string Lowered(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Takes the key without the prefix; a key that already has it would get it twice.
types::KeyValue KV(std::string key, std::string value) {
  types::KeyValue kv;
  kv.Key = std::string(kGuest) + key;
  kv.Value = std::move(value);
  return kv;
}

}  // namespace

// On failure the resource is default-constructed, so the wrapper has to be checked before the size
// is used.
std::pair<Wrapper, VMResource> getTargetVMResources(const Context& ctx,
                                                    const upgrade::datamodels::UpgradeParameters& p) {
  auto log = logger::WithCtxOpID(ctx);
  auto w = util::notifications::NewWrapper();
  auto sizes = internal::GetTargetSizes(ctx, p);
  if (!sizes) {
    log.Errorf("Failed to get target deployment size; err: {}", logger::TruncatedError(sizes.error().Text()));
    w.WithError(kNoTargetSize.Notification());
    return {std::move(w), VMResource{}};
  }
  std::string wanted = MapApplianceSizesToDeploymentType(ctx, p.Deployment.Size, p.Deployment.DiskSize);
  for (const auto& s : *sizes) {
    // Only the offered name is lowered, so "Small-LStorage" is compared as "small-lstorage"; the
    // wanted name has to be in lower case to match.
    if (Lowered(s.TypeName) != wanted) continue;
    log.Infof("Found selected target size {}", logger::Truncated(s.TypeName));
    return {std::move(w), s};
  }
  log.Errorf("The target size selected is invalid: chosen size ({}) not available as an option.", p.Deployment.Size);
  w.WithError(kNoTargetSize.Notification());
  return {std::move(w), VMResource{}};
}

// Callers check two things: Err for a session that could not be had, and Notifications for each
// later step. After either failure the record holds no placement.
CreateDeploySpecResult CreateDeploySpec(const Context& ctx, const util::kaltoclient::Connection& conn,
                                        const upgrade::datamodels::UpgradeContext& upgrade) {
  auto log = logger::WithCtxOpID(ctx);
  CreateDeploySpecResult out{util::notifications::NewWrapper(), {}, {}, {}, {}};
  log.Infof("Create deployment spec via {}", logger::Truncated(conn.String()));
  auto client = util::kaltoclient::Get(ctx, conn);
  if (!client) {
    log.Errorf("Create deployment spec via {} failed", logger::Truncated(conn.String()));
    out.Err = Fail(client.error());
    return out;
  }
  // Gives the client back on every return below. It holds references only, so it is declared after
  // the client and is destroyed before it.
  struct Releaser {
    const Context& ctx;
    const util::kaltoclient::ClientPtr& c;
    ~Releaser() { util::kaltoclient::Release(ctx, c); }
  } release{ctx, *client};
  const auto& api = (*client)->API();
  auto params = upgrade.GetValidationParams();
  // Ends planning with a fresh result that carries only the notifications, so no half-filled
  // record escapes. The notifications are logged before they are moved out, and out must not be
  // used afterwards.
  auto stop = [&](const char* line) {
    std::string text = fmt::format(fmt::runtime(line), conn.String());
    log.Error(text);
    util::notifications::Log(ctx, "CreateDeploySpec", &out.Notifications);
    return CreateDeploySpecResult{std::move(out.Notifications), {}, {}, {}, {}};
  };
  auto [sw, size] = getTargetVMResources(ctx, params);
  out.Notifications.Append(sw);
  // Warnings alone do not stop the run; they stay in the wrapper and reach the caller with the
  // finished record.
  if (out.Notifications.HasErrors()) return stop("Create deployment spec via {} failed to get the target deployment size");
  auto [data, cw] = CollectOperation()(ctx, api, params, size);
  out.Notifications.Append(cw);
  if (out.Notifications.HasErrors()) return stop("Create deployment spec via {} failed to get resource details");
  auto placement = HostChoiceOperation()(ctx, api, data);
  if (placement.Notifications) out.Notifications.Append(*placement.Notifications);
  // Pool, datastore and network are dereferenced just below, so a null in any of them ends
  // planning here; folder and host may be absent and then keep their default references.
  if (out.Notifications.HasErrors() || !placement.Pool || !placement.Datastore || !placement.Network)
    return stop("Create deployment spec via {} failed to get target deployment information");
  out.Spec.ResourcePool = placement.Pool->Reference();
  out.Spec.Datastore = placement.Datastore->Reference();
  out.Spec.Network = placement.Network->Reference();
  if (placement.Folder) out.Spec.Folder = placement.Folder->Reference();
  if (placement.Host) out.Spec.Host = placement.Host->Reference();
  out.InventoryLocation = data.TelemetryLocation;
  out.DatastoreType = data.DatastoreInfo.Type;
  util::notifications::Log(ctx, "CreateDeploySpec", &out.Notifications);
  return out;
}

// The comparison is exact: "small" with "large" gives "small-lstorage", but with "LARGE" or
// "regular" it stays "small".
std::string UpdateDeploySpecParams::DeploymentOption() const {
  if (Deployment.DiskSize == "large") return Deployment.Size + "-lstorage";
  if (Deployment.DiskSize == "xlarge") return Deployment.Size + "-xlstorage";
  return Deployment.Size;
}

// A missing or empty parameter leaves the property out, while the text "false" is still sent on as
// a value.
void UpdateDeploySpecParams::setHadcsEnabled(const Context& ctx) {
  auto v = util::installparam::Get(ctx, "hadcs.enabled");
  if (v && !v->empty()) AdditionalProperties[std::string(kGuest) + "hadcs.enabled"] = *v;
}

// The map iterates in name order, so OLD_UI off and FAST_SWITCH on give
// "FAST_SWITCH=enabled,OLD_UI=disabled". One name is left out whatever its state, and if nothing
// else remains the property is not set.
void UpdateDeploySpecParams::setFeatureStates() {
  std::string list;
  for (const auto& [name, on] : FeatureStates) {
    if (name == "DROP_DEV_KALDL_KRDB") continue;
    list += (list.empty() ? "" : ",") + name + "=" + (on ? "enabled" : "disabled");
  }
  if (!list.empty()) AdditionalProperties[std::string(kGuest) + "feature.states"] = list;
}

// An unreadable OVA is an error, but one without networks only logs a warning; the name then stays
// empty and UpdateDeploySpec adds no mapping. Clearing first keeps a caller's value from surviving
// that case.
Status UpdateDeploySpecParams::setNetworkName(const Context& ctx) {
  NetworkName.clear();
  auto env = util::ova::ReadOvf<kalto::ovf::Envelope>(
      ctx, OvaPath, [](std::string_view text) { return kalto::ovf::Unmarshal(text); });
  if (!env) return Fail(env.error());
  if (env->Network && !env->Network->Networks.empty()) {
    NetworkName = env->Network->Networks.front().Name;
  } else {
    logger::WithCtxOpID(ctx).Warnf("Failed to find network information in OVA [{}]", logger::Truncated(OvaPath));
  }
  return {};
}

// Fills p step by step and stops at the first failure, leaving it partly filled. UpdateDeploySpec
// passes its own copy, so its caller never sees that state.
Status retrieveAdditionalData(const Context& ctx, UpdateDeploySpecParams& p) {
  auto log = logger::WithCtxOpID(ctx);
  auto pw = util::crypto::GeneratePassword(15);
  if (!pw) {
    log.Errorf("Failed to generate temporary password: {}", logger::TruncatedError(pw.error().Text()));
    return Fail(pw.error());
  }
  p.DirectoryPassword = util::crypto::Sensitive(std::move(*pw));
  auto domain = util::installparam::Get(ctx, "mirvo.domain-name");
  if (!domain) {
    log.Errorf("Failed to retrieve mirvo.domain-name install parameter: {}",
               logger::TruncatedError(domain.error().Text()));
    return Fail(domain.error());
  }
  p.DirectoryDomainName = *domain;
  auto proxy = util::edgeproxy::Get();
  if (!proxy) {
    log.Errorf("Failed to retrieve edgeproxy configuration: {}", logger::TruncatedError(proxy.error().Text()));
    return Fail(proxy.error());
  }
  p.ProxyConfig = *proxy;
  p.setHadcsEnabled(ctx);
  p.setFeatureStates();
  if (auto st = p.setNetworkName(ctx); !st) {
    log.Errorf("Failed to read OVA [{}]: {}", logger::Truncated(p.OvaPath), logger::TruncatedError(st.error().Text()));
    return st;
  }
  return {};
}

Result<Deploy> UpdateDeploySpec(const Context& ctx, const vm::config::Reference& vm, Deploy spec,
                                UpdateDeploySpecParams params) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Update deployment spec");
  // Entries supplied by the caller are dropped; the properties come only from the steps that
  // follow.
  params.AdditionalProperties.clear();
  if (auto st = retrieveAdditionalData(ctx, params); !st) {
    log.Error("Update deployment spec failed");
    return Fail(st.error());
  }
  const auto& net = params.Deployment.NetworkInfo;
  // Any other spelling, "dhcp" included, selects static addressing.
  bool dhcp = net.Mode == "DHCP";
  // The ports travel as JSON strings inside one property value; doubled braces are how fmt writes
  // a literal brace.
  std::string ports = fmt::format("{{\"edgeproxy.ext.port1\":\"{}\",\"edgeproxy.ext.port2\":\"{}\"}}",
                                  params.ProxyConfig.proxy.HTTPPort, params.ProxyConfig.proxy.HTTPSPort);
  std::vector<types::KeyValue> props = {
      KV("appliance.root.shell", "/bin/bash"),
      KV("appliance.ssh.enabled", "True"),
      KV("deployment.autoconfig", "True"),
      KV("appliance.time.tools-sync", "False"),
      KV("appliance.ntp.servers", ""),
      KV("appliance.root.passwd", vm.Password.Value()),
      KV("mirvo.password", params.DirectoryPassword.Value()),
      KV("mirvo.domain-name", params.DirectoryDomainName),
      KV("appliance.net.addr.family", Lowered(net.IPFamily)),
      KV("appliance.net.mode", dhcp ? "dhcp" : "static"),
      KV("appliance.net.ports", ports),
  };
  // Under DHCP these are left out even when the network info has them filled in.
  if (!dhcp) {
    std::string dns;
    for (const auto& d : net.DNSServers) dns += (dns.empty() ? "" : ",") + d;
    props.push_back(KV("appliance.net.addr", net.IPAddress));
    props.push_back(KV("appliance.net.prefix", net.IPPrefix));
    props.push_back(KV("appliance.net.gateway", net.IPGateway));
    props.push_back(KV("appliance.net.dns.servers", dns));
    props.push_back(KV("appliance.net.pnid", net.Hostname));
  }
  // Copied without KV because the keys already carry the prefix. Map order puts the feature list
  // ahead of the hadcs flag.
  for (const auto& [k, v] : params.AdditionalProperties) {
    types::KeyValue kv;
    kv.Key = k;
    kv.Value = v;
    props.push_back(std::move(kv));
  }
  // Replaced as a whole: nothing of the incoming parameters is kept.
  types::OvfCreateImportSpecParams isp;
  isp.DeploymentOption = params.DeploymentOption();
  if (!params.NetworkName.empty()) {
    types::OvfNetworkMapping m;
    m.Name = params.NetworkName;
    // Ties the first network named in the OVA to the network already chosen in the incoming
    // record.
    m.Network = spec.Network;
    isp.NetworkMapping = {std::move(m)};
  }
  isp.IpAllocationPolicy = dhcp ? "dhcpPolicy" : "fixedPolicy";
  // Keeps the caller's spelling, such as "IPv4", while the guest property above gets "ipv4".
  isp.IpProtocol = net.IPFamily;
  // Unset and false differ: unset means thin plus this warning, false means thick.
  if (!params.Deployment.ThinDiskMode)
    log.Warn("Deployment params don't have thin disk mode field populated, assuming that thin disk mode is enabled.");
  isp.DiskProvisioning = params.Deployment.ThinDiskMode.value_or(true) ? "thin" : "thick";
  isp.PropertyMapping = std::move(props);
  spec.OvaPath = params.OvaPath;
  spec.ImportSpecParams = std::move(isp);
  log.Info("Update deployment spec completed");
  return spec;
}

}  // namespace zelc::component::deployment
