/*
 * Checks that the networks of the new deployment exist at its target and allow MAC address changes
 * and forged transmits. Validate makes a Run for one request, which connects to the target, finds
 * the datacenter of the placement, collects the networks of interfaces that use or will use DHCP
 * or SLAAC, and tests them. The network of eth0 is found on the target by its configured name,
 * those of other interfaces through the running VM in the source container. Distributed port
 * groups carry their policy themselves, while standard ones are looked up on hosts of the
 * placement. Findings gather in Wrappers that are appended on the way back.
 */
#include "server/component/upgradeprecheck/config/network_validator.h"

#include <fmt/format.h>

#include "kaltolib/find/find.h"
#include "kaltolib/property/property.h"
#include "server/component/kr/kr.h"
#include "server/helper/helper.h"
#include "server/logger/logger.h"
#include "server/upgrade/zor/client/client.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "server/util/message/message.h"
#include "server/util/mob/mob.h"

namespace zelc::component::upgradeprecheck::config {

namespace {

namespace k = ::kalto;
using util::message::Definition;
using Iface = network::config::Interface;

// A Definition pairs the ID of a message with the ID of its resolution. This one is for a target
// to which no connection could be made, which leaves the whole check undone.
constexpr Definition kSkipped{"korvane.deployment.migration_upgrade.network_validation.skipped_error",
                              "korvane.deployment.migration_upgrade.network_validation.skipped_resolution"};
constexpr Definition kNoDatacenter{"korvane.deployment.migration_upgrade.deployer.cannot_find_datacenter_error",
                                   util::mob::kWrongPlacement};
constexpr Definition kNoNicInfo{"korvane.deployment.migration_upgrade.unable_to_get_nic_info.error",
                                "korvane.deployment.migration_upgrade.unable_to_get_nic_info.resolution"};
constexpr Definition kNoNetwork{"korvane.deployment.migration_upgrade.prepare.network_name_does_not_exist.error",
                                "korvane.deployment.migration_upgrade.deployer.cannot_find_portgroup.resolution"};
constexpr Definition kNoSourceVM{"korvane.deployment.migration_upgrade.vm_not_found.source",
                                 "korvane.deployment.migration_upgrade.vm_not_found.source.resolution"};
constexpr Definition kMacDVPG{"korvane.deployment.migration_upgrade.mac_changes_disabled_dvpg.error",
                              "korvane.deployment.migration_upgrade.mac_changes_disabled_dvpg.resolution"};
constexpr Definition kForgedDVPG{"korvane.deployment.migration_upgrade.forged_transmits_disabled_dvpg.error",
                                 "korvane.deployment.migration_upgrade.forged_transmits_disabled_dvpg.resolution"};
constexpr Definition kNoPortgroup{"korvane.deployment.migration_upgrade.deployer.cannot_find_portgroup.error",
                                  "korvane.deployment.migration_upgrade.deployer.cannot_find_portgroup.resolution"};
// The host and the cluster definitions share their error IDs and differ in the resolution: the
// host form is given the host's name there, the cluster form no argument.
constexpr Definition kMacHost{"korvane.deployment.migration_upgrade.mac_changes_disabled.error",
                              "korvane.deployment.migration_upgrade.mac_changes_disabled_host.resolution"};
constexpr Definition kForgedHost{"korvane.deployment.migration_upgrade.forged_transmits_disabled.error",
                                 "korvane.deployment.migration_upgrade.forged_transmits_disabled_host.resolution"};
constexpr Definition kMacCluster{"korvane.deployment.migration_upgrade.mac_changes_disabled.error",
                                 "korvane.deployment.migration_upgrade.mac_changes_disabled_cluster.resolution"};
constexpr Definition kForgedCluster{"korvane.deployment.migration_upgrade.forged_transmits_disabled.error",
                                    "korvane.deployment.migration_upgrade.forged_transmits_disabled_cluster.resolution"};
// Raised as a warning, whereas on a single host the same absence is the error kNoPortgroup.
constexpr Definition kMissingInCluster{
    "korvane.deployment.migration_upgrade.missing_port_group_in_cluster.warning",
    "korvane.deployment.migration_upgrade.missing_port_group_in_cluster.resolution"};
constexpr Definition kNoInformation{"korvane.deployment.migration_upgrade.failed_to_extract_information.error",
                                    "korvane.deployment.migration_upgrade.failed_to_extract_information.resolution"};

// What is asked of a host: its name for messages, config for the port groups and their policies,
// runtime for the connection and power state. Code that reads a further property of HostSystem
// must add it here, or it finds the field unfilled.
const std::vector<std::string> kHostProps = {"name", "config", "runtime"};

// Networks split by the way they are tested: standard ones need a host to look at, distributed
// port groups are judged by their own config.
struct Collected {
  std::vector<k::mo::Network> standard;
  std::vector<k::mo::DistributedVirtualPortgroup> portgroups;
};

// A port-group step that could not be made, with the placement path it
// concerned.
struct PortsError {
  Error err;
  // Empty when the placement names neither host, pool nor cluster.
  std::string path;
};

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// The form used in log lines: eth0 and eth1 give "[eth0 eth1]", an empty list gives "[]".
std::string Brackets(const std::vector<std::string>& v) { return "[" + Join(v, " ") + "]"; }

// The pointer leads into host and must not be kept longer than it. Null means either that the host
// has no network configuration or that no port group has exactly this name.
const k::types::HostPortGroup* FindPortgroup(const k::mo::HostSystem& host, const std::string& name) {
  if (!host.Config || !host.Config->Network) return nullptr;
  for (const auto& pg : host.Config->Network->Portgroup)
    if (pg.Spec.Name == name) return &pg;
  return nullptr;
}

// A value the host does not compute counts as refused.
bool PolicyAllows(const Context& ctx, const k::mo::HostSystem& host, const std::string& name, bool mac) {
  const auto* pg = FindPortgroup(host, name);
  // The callers look the port group up first and report its absence themselves, so a null here is
  // refused without a log line.
  if (pg == nullptr) return false;
  const auto& sec = pg->ComputedPolicy.Security;
  std::optional<bool> v;
  // v stays empty when the whole security part is missing as well as when the one value in it is;
  // both end in the refusal below.
  if (sec) v = mac ? sec->MacChanges : sec->ForgedTransmits;
  if (!v) {
    logger::WithCtxOpID(ctx).Error(mac ? "Failed to get mac changes policy. Assuming it is false"
                                       : "Failed to get forged transmits policy. Assuming it is false");
    return false;
  }
  return *v;
}

// The state of a single validation. It holds references to the validator, the context and the
// parameters, so it must not outlive the call to Validate, which uses it as a temporary.
class Run {
 public:
  Run(const NetworkValidator& v, const Context& ctx, const Params& p)
      : v_(v), ctx_(ctx), p_(p), log_(logger::WithCtxOpID(ctx)) {}

  Wrapper validateImpl() {
    Wrapper w = util::notifications::NewWrapper();
    log_.Info("Started network validation");
    auto target = upgrade::zor::client::CreateClient(ctx_, p_.Location.Connection);
    if (target.Err) {
      // When the request itself was cancelled, an empty wrapper is returned: that says nothing
      // about the network and is no finding.
      if (!helper::IsContextError(*target.Err)) w.WithError(kSkipped.Notification());
      return w;
    }
    // Releases the client on whichever way the function ends from here on. It refers to
    // target.Client, so it must be declared after target, to be destroyed before it. A failed
    // connection has returned by now and releases nothing.
    struct Releaser {
      const Context& ctx;
      const util::kaltoclient::ClientPtr& c;
      ~Releaser() { util::kaltoclient::Release(ctx, c); }
    } releaser{ctx_, target.Client};
    w.Append(validateContainerNetwork(target.Client->API(), "target"));
    log_.Info("Network validation completed");
    return w;
  }

 private:
  Wrapper validateContainerNetwork(const k::zyvo25::ClientPtr& api, std::string_view where) {
    Wrapper w = util::notifications::NewWrapper();
    auto dc = getDatacenter(api, w);
    // w was empty until getDatacenter, so an error in it comes from there.
    if (!dc || w.HasErrors()) return w;
    auto err = validateTargetNetwork(api, *dc, w);
    // Logged in either case; for a cancelled request it is just the notification below that is
    // held back.
    if (err) log_.Errorf("Failed to validate Network on {} host, err: {}",
                         logger::Truncated(where), logger::TruncatedError(err->err.Text()));
    // A port-group step that could not be made is a finding, not a pass.
    if (err && !helper::IsContextError(err->err)) w.WithError(kNoInformation.MsgArgs(err->path).Notification());
    return w;
  }

  // The datacenter of the placement's pool; none ends the check (a
  // cancelled lookup too, without a notification).
  std::optional<k::object::Datacenter> getDatacenter(const k::zyvo25::ClientPtr& api, Wrapper& w) {
    auto finder = k::find::NewFinder(api, true);
    auto hp = util::mob::GetHostsAndResourcePoolFromInventory(ctx_, finder, api, p_.Location);
    if (hp.Notifications.HasErrors()) {
      // Passed on when there are errors, while mere warnings of this lookup are left out. For a
      // placement without KRDeployment, validateStandardPorts repeats the lookup and appends its
      // notifications, so warnings could otherwise appear twice.
      w.Append(hp.Notifications);
      return std::nullopt;
    }
    if (!hp.Pool) {
      // No pool, cluster or host named: there is nothing to place on.
      log_.Error("Not known type of resource requested");
      w.WithError(kNoDatacenter.Notification());
      return std::nullopt;
    }
    auto dc = v_.datacenterGetter->Get(ctx_, api, hp.Pool->Reference());
    if (!dc) {
      log_.Errorf("Failed to get the {} datacenter, err: {}",
                  logger::Truncated(hp.Pool->InventoryPath()), logger::TruncatedError(dc.error().Text()));
      if (!helper::IsContextError(dc.error())) w.WithError(kNoDatacenter.Notification());
      return std::nullopt;
    }
    return *dc;
  }

  // Failures travel in two ways: findings go into w, and a step that could not be made comes back
  // as a PortsError for validateContainerNetwork to report. An empty result therefore does not
  // mean that the networks passed.
  std::optional<PortsError> validateTargetNetwork(const k::zyvo25::ClientPtr& api, const k::object::Datacenter& dc,
                                                  Wrapper& w) {
    Wrapper nets = util::notifications::NewWrapper();
    auto found = getNetworksToCheck(api, dc, nets);
    w.Append(nets);
    // The list can be partial when collecting failed: the eth0 networks are returned even if the
    // secondary ones could not be read. It is not tested then, and the collecting error stands
    // alone.
    if (w.HasErrors()) return std::nullopt;
    // A finding about a distributed port group does not stop the test of the standard ones, so one
    // pass reports both.
    w.Append(validateDVPG(found.portgroups));
    auto err = validateStandardPorts(api, dc, found.standard, w);
    if (err) log_.Errorf("Failed to validate the network port groups, err: {}",
                         logger::TruncatedError(err->err.Text()));
    return err;
  }

  Collected getNetworksToCheck(const k::zyvo25::ClientPtr& api, const k::object::Datacenter& dc, Wrapper& w) {
    const auto& loc = p_.Location;
    // KRDeployment wins when both are set. With neither, the name is empty and goes to GetNetworks
    // as it is.
    const std::string name = loc.KRDeployment      ? loc.KRDeployment->NetworkName
                             : loc.NODRDeployment ? loc.NODRDeployment->NetworkName
                                                  : std::string();
    const bool dhcp = p_.Deployment.NetworkInfo.Mode == "DHCP";
    auto ifaces = getDHCPInterfaces(dhcp);
    if (!ifaces) {
      w.WithError(kNoNicInfo.Notification());
      log_.Errorf("Failed to get the KR interfaces, err:{}", logger::TruncatedError(ifaces.error().Text()));
      return {};
    }
    Collected out;
    std::vector<Iface> secondary;
    // eth0 is looked up on the target under the name taken above. The others are put aside and
    // resolved through the source VM. If no interface was kept, both lists stay empty and nothing
    // is tested.
    for (const auto& i : *ifaces) {
      if (i.Name != "eth0") {
        secondary.push_back(i);
        continue;
      }
      auto nets = v_.vmClientFactory(api)->GetNetworks(ctx_, &dc, name);
      if (!nets) {
        w.WithError(kNoNetwork.Notification());
        log_.Error("The network in the init spec can't be found");
        return {};
      }
      // One name may match several networks of both kinds; the matches are all kept and tested.
      out.standard.insert(out.standard.end(), nets->Standard.begin(), nets->Standard.end());
      out.portgroups.insert(out.portgroups.end(), nets->Portgroups.begin(), nets->Portgroups.end());
    }
    if (secondary.empty()) return out;
    Wrapper more = util::notifications::NewWrapper();
    auto second = getSecondaryNetworksToCheck(secondary, more);
    w.Append(more);
    // w is the caller's fresh wrapper and the failures above return at once, so an error here can
    // only come from the secondary step.
    if (w.HasErrors()) return out;
    out.standard.insert(out.standard.end(), second.standard.begin(), second.standard.end());
    out.portgroups.insert(out.portgroups.end(), second.portgroups.begin(), second.portgroups.end());
    return out;
  }

  Result<std::vector<Iface>> getDHCPInterfaces(bool dhcp) {
    auto all = v_.getInterfaces(ctx_);
    if (!all) {
      log_.Errorf("Failed to get the KR interfaces, err:{}", logger::TruncatedError(all.error().Text()));
      return Fail(all.error());
    }
    std::vector<std::string> names;
    for (const auto& i : *all) names.push_back(i.Name);
    log_.Infof("Ethernet cards present on the kr: {}", logger::Truncated(Brackets(names)));
    std::vector<Iface> out;
    for (const auto& i : *all) {
      // The planned mode keeps eth0 whatever addresses it has now; a DHCP or SLAAC address keeps
      // an interface of any name. Take eth0 and eth2 with static addresses and eth1 with an inet
      // address from DHCP: planned DHCP gives eth0 and eth1, another mode gives eth1 alone. Once
      // keep is true, further addresses cannot undo it.
      bool keep = dhcp && i.Name == "eth0";
      for (const auto& a : i.Address)
        keep = keep || (a.Family == "inet" && a.Type == "DHCP") || (a.Family == "inet6" && a.Type == "SLAAC");
      if (keep) out.push_back(i);
    }
    return out;
  }

  Collected getSecondaryNetworksToCheck(const std::vector<Iface>& secondary, Wrapper& w) {
    // May be unset. A client is created either way; the difference counts further down, when no VM
    // is found.
    const auto& container = p_.SourceContainer;
    auto source = upgrade::zor::client::CreateClient(ctx_, container);
    if (source.Err) {
      log_.Errorf("Failed to connect to the source container, err: {}", logger::TruncatedError(source.Err->Text()));
      w.AppendQuarnError(*source.Err, util::notifications::kError);
      return {};
    }
    // Same arrangement as in validateImpl, here for the source connection. The networks returned
    // below are copies and do not depend on it staying open.
    struct Releaser {
      const Context& ctx;
      const util::kaltoclient::ClientPtr& c;
      ~Releaser() { util::kaltoclient::Release(ctx, c); }
    } releaser{ctx_, source.Client};
    auto vm = kr::FindVirtualMachineZyvo(ctx_, source.Client->API());
    // There are two levels: a failed outer result means that the lookup did not work, an empty
    // inner one that it worked and found no VM.
    if (!vm) {
      w.WithError(kNoSourceVM.MsgArgs(source.Conn.Host).Notification());
      log_.Errorf("Failed to find current Korvane VM, err: {}", logger::TruncatedError(vm.error().Text()));
      return {};
    }
    if (!*vm) {
      // A VM missing from a container that was named is an error. Without a named container it is
      // a log line: w gets no error, so the eth0 networks are still tested and just the secondary
      // ones are left out.
      if (container) {
        w.WithError(kNoSourceVM.MsgArgs(source.Conn.Host).Notification());
        log_.Error("Failed to find current Korvane VM in the specified source container");
      } else {
        log_.Info("Skip target network validation since the source container is not specified");
      }
      return {};
    }
    auto nets = getNetworksForVM(**vm, secondary);
    if (!nets) {
      w.WithError(kNoNicInfo.Notification());
      log_.Errorf("Failed to get the networks assigned to the secondary nics, err:{}",
                  logger::TruncatedError(nets.error().Text()));
      return {};
    }
    return *nets;
  }

  Result<Collected> getNetworksForVM(const k::object::VirtualMachine& vm, const std::vector<Iface>& secondary) {
    // The VM carries its own client, so this question goes to the source side and not to the
    // target.
    auto values = v_.vmClientFactory(vm.Client())->GetNetworksForVM(ctx_, vm, secondary);
    if (!values) {
      log_.Errorf("Failed to get the KR networks, err: {}", logger::TruncatedError(values.error().Text()));
      return Fail(values.error());
    }
    Collected out;
    // The index serves to name the interface in the warning, where entry i is taken to belong to
    // secondary[i]. The bounds test there covers a result longer than the list asked for.
    for (size_t i = 0; i < values->size(); ++i) {
      const auto& n = (*values)[i];
      // The two special kinds are asked for before the plain Network, so neither can land among
      // the standard ones. An opaque network and an unknown kind are logged and left out, without
      // a finding.
      if (const auto* pg = n.As<k::mo::DistributedVirtualPortgroup>()) {
        out.portgroups.push_back(*pg);
      } else if (const auto* o = n.As<k::mo::OpaqueNetwork>()) {
        log_.Infof("Opaque network {} is not validated", logger::Truncated(o->Name));
      } else if (const auto* s = n.As<k::mo::Network>()) {
        out.standard.push_back(*s);
      } else {
        log_.Warnf("Unknown network found for {}",
                   logger::Truncated(i < secondary.size() ? secondary[i].Name : std::string()));
      }
    }
    return out;
  }

  Wrapper validateDVPG(const std::vector<k::mo::DistributedVirtualPortgroup>& pgs) {
    Wrapper w = util::notifications::NewWrapper();
    for (const auto& pg : pgs) {
      const auto* setting = pg.Config.DefaultPortConfig.As<k::types::TarvikDVSPortSetting>();
      // Port groups with settings of another type have no policy that could be read here, and
      // those with this backing type are passed over too.
      if (setting == nullptr || pg.Config.BackingType == "cadrix") continue;
      const auto& policy = setting->MacManagementPolicy;
      if (!policy) continue;
      // Here a port group without a policy passes, and a value is a finding when it equals false.
      // PolicyAllows is stricter with standard port groups and refuses a missing value. Refusals
      // are separate notifications that do not name the port group: one group refusing both and a
      // second refusing MAC changes give three.
      if (policy->MacChanges == false) w.WithError(kMacDVPG.Notification());
      if (policy->ForgedTransmits == false) w.WithError(kForgedDVPG.Notification());
    }
    return w;
  }

  std::optional<PortsError> validateStandardPorts(const k::zyvo25::ClientPtr& api, const k::object::Datacenter& dc,
                                                  const std::vector<k::mo::Network>& nets, Wrapper& w) {
    // Returns before the lookups, so distributed port groups alone cost no reading of hosts.
    if (nets.empty()) return std::nullopt;
    auto finder = k::find::NewFinder(api, true);
    finder.SetDatacenter(dc);
    auto pc = k::property::DefaultCollector(api);
    const auto& loc = p_.Location;
    if (loc.KRDeployment) {
      const auto& kr = *loc.KRDeployment;
      // The first path that is set decides, in the order host, resource pool, cluster. With
      // HostPath and ClusterPath both given, that one host is tested and the cluster is not.
      if (!kr.HostPath.empty()) {
        auto host = finder.HostSystem(ctx_, kr.HostPath);
        // Not logged here, because validateTargetNetwork and validateContainerNetwork both log the
        // error on its way up.
        if (!host) return PortsError{host.error(), kr.HostPath};
        k::mo::HostSystem mo;
        if (auto st = pc->RetrieveOne(ctx_, host->Reference(), kHostProps, &mo); !st)
          return PortsError{st.error(), kr.HostPath};
        w.Append(validateHostPortGroup(nets, mo));
        return std::nullopt;
      }
      if (!kr.ResourcePoolPath.empty()) {
        auto pool = finder.ResourcePool(ctx_, kr.ResourcePoolPath);
        if (!pool) {
          log_.Errorf("Failed to get the resource pool, err: {}", logger::TruncatedError(pool.error().Text()));
          return PortsError{pool.error(), kr.ResourcePoolPath};
        }
        auto owner = util::mob::GetResourcePoolOwner(ctx_, *pool);
        if (!owner) {
          log_.Errorf("Failed to get the resource pool owner, err: {}", logger::TruncatedError(owner.error().Text()));
          return PortsError{owner.error(), kr.ResourcePoolPath};
        }
        // The owner's client and reference are wrapped as a ComputeResource, which
        // validateComputeResource needs to list the hosts. The path is copied by hand, since an
        // empty one makes that method ask the server for the name.
        k::object::ComputeResource cr((*owner)->Client(), (*owner)->Reference());
        cr.SetInventoryPath((*owner)->InventoryPath());
        w.Append(validateComputeResource(cr, nets, *pc));
        return std::nullopt;
      }
      if (!kr.ClusterPath.empty()) {
        auto cr = finder.ComputeResource(ctx_, kr.ClusterPath);
        if (!cr) {
          log_.Errorf("Failed to get the cluster compute resource, err: {}", logger::TruncatedError(cr.error().Text()));
          return PortsError{cr.error(), kr.ClusterPath};
        }
        w.Append(validateComputeResource(*cr, nets, *pc));
        return std::nullopt;
      }
      log_.Error("Not known type of resource requested");
      return PortsError{Error("The requested Unsupported[] is not found."), ""};
    }
    // A placement without KRDeployment is resolved as a whole. This is the lookup getDatacenter
    // made, now with the datacenter set on the finder.
    auto hp = util::mob::GetHostsAndResourcePoolFromInventory(ctx_, finder, api, loc);
    w.Append(hp.Notifications);
    if (hp.Notifications.HasErrors()) return std::nullopt;
    const std::string path = loc.NODRDeployment ? loc.NODRDeployment->ResourcePoolPath : std::string();
    // An empty host list is turned into a failure, so that GetHostMoObjects is not called for it
    // and both cases share the branch below. The text given to Fail is neither logged nor shown.
    auto hosts = hp.Hosts.empty() ? Result<std::vector<k::mo::HostSystem>>(Fail("no standalone host"))
                                  : util::mob::GetHostMoObjects(ctx_, api, hp.Hosts, kHostProps);
    if (!hosts || hosts->empty()) {
      w.WithError(kNoInformation.MsgArgs(path).Notification());
      return std::nullopt;
    }
    // One host is tested, the first of the list; the test for an empty list above makes front()
    // valid.
    w.Append(validateHostPortGroup(nets, hosts->front()));
    return std::nullopt;
  }

  Wrapper validateHostPortGroup(const std::vector<k::mo::Network>& nets, const k::mo::HostSystem& host) {
    Wrapper w = util::notifications::NewWrapper();
    log_.Info("Starting host's port groups validation.");
    std::vector<std::string> mac, forged;
    for (const auto& n : nets) {
      // A missing port group is an error of its own and skips the policies, as there are none to
      // read. For networks A, B and C, with A missing, B refusing MAC changes and C refusing both,
      // w gets three errors: A not found, MAC changes for "B,C" and forged transmits for "C".
      if (FindPortgroup(host, n.Name) == nullptr) {
        w.WithError(kNoPortgroup.MsgArgs(n.Name).Notification());
        log_.Errorf("Failed to find portgroup({}) on host({})",
                    logger::Truncated(n.Name), logger::Truncated(host.Name));
        continue;
      }
      if (!PolicyAllows(ctx_, host, n.Name, true)) mac.push_back(n.Name);
      if (!PolicyAllows(ctx_, host, n.Name, false)) forged.push_back(n.Name);
    }
    if (!mac.empty()) {
      log_.Errorf("Port groups: {}, have mac changes disabled", logger::Truncated(Brackets(mac)));
      log_.Error("Validation failed for port groups on target host due to disabled mac changes.");
      w.WithError(kMacHost.MsgArgs(Join(mac, ",")).ResArgs(host.Name).Notification());
    }
    if (!forged.empty()) {
      log_.Errorf("Port groups: {}, have forged transmits disabled", logger::Truncated(Brackets(forged)));
      log_.Error("Disabled Forged Transmits could prevent from a successful upgrade.");
      w.WithError(kForgedHost.MsgArgs(Join(forged, ",")).ResArgs(host.Name).Notification());
    }
    return w;
  }

  Wrapper validateComputeResource(const k::object::ComputeResource& cr, const std::vector<k::mo::Network>& nets,
                                  k::property::Collector& pc) {
    Wrapper w = util::notifications::NewWrapper();
    log_.Info("Starting computeResource's port groups validation.");
    std::vector<k::mo::HostSystem> hosts;
    if (auto listed = cr.Hosts(ctx_)) {
      for (const auto& h : *listed) {
        log_.Infof("Retrieving configuration for the host: {}", logger::Truncated(h.Name()));
        k::mo::HostSystem mo;
        // A host that cannot be read is left out with a warning, and the others are still tested.
        if (auto st = pc.RetrieveOne(ctx_, h.Reference(), kHostProps, &mo); !st) {
          log_.Warnf("Failed to read the host({}) properties, err: {}",
                     logger::Truncated(h.Name()), logger::TruncatedError(st.error().Text()));
          continue;
        }
        hosts.push_back(std::move(mo));
      }
    }
    // Each name once, in the order first seen.
    std::vector<std::string> missing, mac, forged;
    // The same failure comes here repeatedly: a port group refused on three hosts is added three
    // times, and nets may hold a name twice when two interfaces share a network. The linear search
    // keeps the order, which a sorted set would lose.
    auto add = [](std::vector<std::string>& set, const std::string& name) {
      if (std::find(set.begin(), set.end(), name) == set.end()) set.push_back(name);
    };
    // The hosts may disagree about one network. If A is absent on h1 and refuses MAC changes on
    // h2, it goes into both missing and mac, and ends in one error and one warning.
    for (const auto& n : nets) {
      for (const auto& h : hosts) {
        // A host that is off or disconnected counts neither for nor against a port group. The test
        // sits inside the loop over networks, so such a host is logged once per network.
        if (h.Runtime.ConnectionState != "connected" || h.Runtime.PowerState != "poweredOn") {
          log_.Infof("Host({}) is skipped since it is not operational", logger::Truncated(h.Name));
          continue;
        }
        if (FindPortgroup(h, n.Name) == nullptr) {
          log_.Warnf("Port group({}) not found on host({})", logger::Truncated(n.Name), logger::Truncated(h.Name));
          add(missing, n.Name);
          // Needed for more than speed: PolicyAllows returns false for a port group it cannot
          // find, so going on would add two errors to the warning.
          continue;
        }
        if (!PolicyAllows(ctx_, h, n.Name, true)) {
          log_.Errorf("Mac Changes is disabled on portgroup {} for host {}",
                      logger::Truncated(n.Name), logger::Truncated(h.Name));
          add(mac, n.Name);
        }
        if (!PolicyAllows(ctx_, h, n.Name, false)) {
          log_.Errorf("Forged Transmits is disabled on portgroup {} for host {}",
                      logger::Truncated(n.Name), logger::Truncated(h.Name));
          add(forged, n.Name);
        }
      }
    }
    if (!mac.empty()) {
      log_.Errorf("Port groups: [{}], have Mac Changes disabled", logger::Truncated(Join(mac, ", ")));
      log_.Error("Validation failed for port groups on cluster due to disabled Mac Changes.");
      w.WithError(kMacCluster.MsgArgs(Join(mac, ", ")).Notification());
    }
    if (!forged.empty()) {
      log_.Errorf("Port groups: [{}], have Forged Transmits disabled", logger::Truncated(Join(forged, ", ")));
      log_.Error("Validation failed for port groups on cluster due to disabled Forged Transmits.");
      w.WithError(kForgedCluster.MsgArgs(Join(forged, ", ")).Notification());
    }
    if (!missing.empty()) {
      std::string name = cr.Name();
      if (cr.InventoryPath().empty()) {
        // An owner found through its pool has no path: ask for its name.
        k::mo::ManagedEntity e;
        // If this read fails, the result of cr.Name() stays in the message.
        if (pc.RetrieveOne(ctx_, cr.Reference(), {"name"}, &e)) name = e.Name;
      }
      w.WithWarning(kMissingInCluster.MsgArgs(Join(missing, ", "), name).Notification());
    }
    return w;
  }

  const NetworkValidator& v_;
  const Context& ctx_;
  const Params& p_;
  logger::Logger log_;
};

}  // namespace

Outcome NetworkValidator::Validate(const Context& ctx, const Params& params) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    Wrapper w = Run(*this, ctx, params).validateImpl();
    // Log is given a pointer to w, so it has to run before w is moved into the outcome. The second
    // member is left empty: what went wrong inside Run has become a notification or a log line,
    // not an Err.
    util::notifications::Log(ctx, Name(), &w);
    return {std::move(w), std::nullopt};
  });
}

}  // namespace zelc::component::upgradeprecheck::config
