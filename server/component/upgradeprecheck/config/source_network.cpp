/*
 * Collects the source appliance's network settings and validates them. validateImpl gathers NTP,
 * interfaces, DNS, host name and PNID, and the first failed collection ends the run with a single
 * error notification. It then calls validate, which runs the checks in turn and finishes with the
 * comparison of Ethernet card models. Notifications accumulate along the way, while an Err from a
 * check stops the later ones and travels up together with what was found so far.
 */
#include "server/component/upgradeprecheck/config/source_network.h"

#include "server/component/appliance/validation.h"
#include "server/helper/helper.h"
#include "server/logger/logger.h"
#include "server/util/message/message.h"

namespace zelc::component::upgradeprecheck::config {

namespace source_network_impl {

using util::message::Definition;

constexpr Definition kCollection{"korvane.deployment.migration_upgrade.network.config_collection_error",
                                 "korvane.deployment.migration_upgrade.general_resolution"};
constexpr Definition kMissingEth0{"korvane.deployment.migration_upgrade.network.missing_eth0.error",
                                  "korvane.deployment.migration_upgrade.network.missing_eth0.resolution"};
constexpr Definition kVMNotFound{"korvane.deployment.migration_upgrade.vm_not_found.source",
                                 "korvane.deployment.migration_upgrade.vm_not_found.source.resolution"};
constexpr Definition kSkipped{"korvane.deployment.migration_upgrade.check.source.card_compatibility_skipped_warning",
                              "korvane.deployment.migration_upgrade.check.source.card_compatibility_skipped_resolution"};
constexpr Definition kNoNicInfo{"korvane.deployment.migration_upgrade.unable_to_get_nic_info.error",
                                "korvane.deployment.migration_upgrade.unable_to_get_nic_info.resolution"};
constexpr Definition kMixedAdapters{"korvane.deployment.migration_upgrade.network_adapters_validation.error",
                                    "korvane.deployment.migration_upgrade.network_adapters_validation.resolution"};

// The appliance's first adapter: the entry after the leading pseudo-interface
// "all"; none when the list holds no adapter.
const network::config::Interface* FirstAdapter(const SourceNetworkValidator::Interfaces& list) {
  // For "all", "eth0" the index is 1; for "all" alone it is also 1, which equals the size and
  // gives null. A list that starts with an adapter gives 0. The returned pointer is valid only
  // while the caller's list is alive and unchanged.
  size_t at = !list.empty() && list.front().Name == "all" ? 1 : 0;
  return at < list.size() ? &list[at] : nullptr;
}

// An empty part means the check had nothing to add.
void Merge(Wrapper& w, const std::optional<Wrapper>& part) {
  if (part) w.Append(*part);
}

}  // namespace source_network_impl
using namespace source_network_impl;

Outcome SourceNetworkValidator::Validate(const Context& ctx, const Params& params) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    Outcome o = validateImpl(ctx, params);
    util::notifications::Log(ctx, Name(), o.Notifications ? &*o.Notifications : nullptr);
    return o;
  });
}

Outcome SourceNetworkValidator::validateImpl(const Context& ctx, const Params& params) const {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Validating source appliance network configuration.");
  Wrapper w = util::notifications::NewWrapper();
  // Moves the wrapper out, so it may run only as part of a return. The failure is reported as a
  // notification with Err empty, and no check runs on partly collected settings.
  auto collectionFailed = [&]() -> Outcome {
    w.WithError(kCollection.Notification());
    return {std::move(w), std::nullopt};
  };
  auto ntp = getNTP(ctx);
  if (!ntp) {
    log.Errorf("Cannot collect source appliance NTP configuration: {}", logger::TruncatedError(ntp.error().Text()));
    return collectionFailed();
  }
  Settings s;
  auto ifaces = getInterfaces(ctx);
  if (!ifaces) {
    log.Errorf("Cannot collect source appliance network configuration: {}",
               logger::TruncatedError(ifaces.error().Text()));
    return collectionFailed();
  }
  s.Interfaces_ = std::move(*ifaces);
  // Reads the interfaces already stored in s, so it has to follow the move above.
  auto dns = getDNS(ctx, s.Interfaces_);
  if (!dns) {
    log.Errorf("Cannot collect source appliance DNS configuration: {}", logger::TruncatedError(dns.error().Text()));
    return collectionFailed();
  }
  s.DNS = std::move(*dns);
  auto host = getHostName(ctx);
  if (!host) {
    log.Errorf("Cannot collect source appliance hostname configuration: {}",
               logger::TruncatedError(host.error().Text()));
    return collectionFailed();
  }
  s.HostName = std::move(*host);
  s.PNID = pnid();

  Outcome checked = validate(ctx, *ntp, params.SourceContainer, s);
  // Findings are taken over before Err is tested, so those made ahead of an error still reach the
  // caller.
  if (checked.Notifications) w.Append(*checked.Notifications);
  if (checked.Err) return {std::move(w), std::move(checked.Err)};
  log.Info("Source appliance network configuration validation completed.");
  return {std::move(w), std::nullopt};
}

Outcome SourceNetworkValidator::validate(const Context& ctx, const ntp::config::NTP& ntp,
                                         const std::optional<upgrade::datamodels::Connection>& sourceContainer,
                                         const Settings& s) const {
  auto log = logger::WithCtxOpID(ctx);
  Wrapper w = util::notifications::NewWrapper();
  // Ends the validation early with the error and the notifications merged so far; w must not be
  // used afterwards.
  auto ended = [&](const Error& e) -> Outcome { return {std::move(w), e}; };

  auto ntpFound = validateNTP(ctx, ntp);
  if (!ntpFound) return ended(ntpFound.error());
  Merge(w, *ntpFound);

  // The PNID check takes the DNS servers as text, whereas the DNS check below takes them as
  // addresses.
  std::vector<std::string> servers;
  for (const auto& ip : s.DNS.dns) servers.push_back(ip.String());
  network::config::DNS settings{.DNS = s.DNS.dns, .Domains = s.DNS.domains};
  auto dnsFound = validateDNS(ctx, settings, s.HostName.name);
  if (!dnsFound) return ended(dnsFound.error());
  Merge(w, *dnsFound);

  if (const auto* first = FirstAdapter(s.Interfaces_)) {
    auto [found, st] = validatePNID(ctx, s.PNID, servers, *first);
    // This check hands back findings and a status together, so the findings are kept before a bad
    // status ends the run.
    w.Append(found);
    if (!st) return ended(st.error());
  } else {
    // The adapter comparison reports the missing "eth0".
    log.Warn("The source has no network adapter: its primary network identifier is not checked against it");
  }

  Merge(w, appliance::PNIDMatchesHostname(ctx, s.PNID, s.HostName.name));

  // The one step that is given the source container. Its Err is returned next to the findings of
  // all the steps before it.
  Outcome cards = checkEthernetCardsCompatibility(ctx, s.Interfaces_, sourceContainer);
  if (cards.Notifications) w.Append(*cards.Notifications);
  return {std::move(w), std::move(cards.Err)};
}

Outcome SourceNetworkValidator::checkEthernetCardsCompatibility(
    const Context& ctx, const Interfaces& list,
    const std::optional<upgrade::datamodels::Connection>& sourceContainer) const {
  auto log = logger::WithCtxOpID(ctx);
  Wrapper w = util::notifications::NewWrapper();
  bool eth0 = false;
  size_t adapters = 0;
  for (const auto& i : list) {
    eth0 = eth0 || i.Name == "eth0";
    // The size test leaves out a bare "eth". The list "all", "eth0", "eth1" counts 2 adapters.
    if (i.Name.size() > 2 && i.Name.starts_with("eth")) ++adapters;
  }
  // Does not end the check: with only "eth1" and "eth2" the error is recorded and the cards are
  // still compared.
  if (!eth0) {
    log.Error("Network adapter 'eth0' is missing on the source.");
    w.WithError(kMissingEth0.Notification());
  }
  // With fewer than two adapters there is nothing to compare, so no session is opened.
  if (adapters < 2) {
    log.Info("No need to check Ethernet Cards compatibility as there is only one");
    return {std::move(w), std::nullopt};
  }

  auto made = createClient(ctx, sourceContainer);
  if (made.Err) {
    // A context error stops the whole validation through Err. Any other connection failure becomes
    // a warning, and just the card comparison is skipped; the lookup and card queries below make
    // the same split but report an error.
    if (helper::IsContextError(*made.Err)) return {std::move(w), *made.Err};
    log.Warnf("Unable to create connection to source container, err: {}", logger::TruncatedError(made.Err->Text()));
    w.AppendQuarnError(*made.Err, util::notifications::kWarning);
    return {std::move(w), std::nullopt};
  }
  // Tied to this scope, so every return below goes through its destructor before made is
  // destroyed.
  SessionGuard session(ctx, made.Client);
  auto vm = findKorvaneVM(ctx, made.Client->API());
  if (!vm) {
    if (helper::IsContextError(vm.error())) return {std::move(w), vm.error()};
    log.Errorf("Failed to find current Korvane VM, err: {}", logger::TruncatedError(vm.error().Text()));
    w.WithError(kVMNotFound.MsgArgs(made.Conn.Host).Notification());
    return {std::move(w), std::nullopt};
  }
  // The lookup worked but found no VM, which skips the comparison with a warning; a failed lookup
  // above is an error.
  if (!*vm) {
    log.Warn("Unable to find source Korvane VM");
    w.WithWarning(kSkipped.Notification());
    return {std::move(w), std::nullopt};
  }
  log.Infof("Getting Ethernet Cards for VM {}", logger::Truncated((*vm)->String()));
  // The double dereference goes through the result and the optional inside it, both tested above.
  auto cards = vmClientFactory(made.Client->API())->EthernetCard(ctx, **vm);
  if (!cards) {
    if (helper::IsContextError(cards.error())) return {std::move(w), cards.error()};
    log.Errorf("Failed to get Ethernet Cards for Korvane VM, err: {}", logger::TruncatedError(cards.error().Text()));
    w.WithError(kNoNicInfo.Notification());
    return {std::move(w), std::nullopt};
  }
  // An adapter model is a device class of its own.
  for (size_t i = 1; i < cards->size(); ++i) {
    // Comparing each card with the first is enough, as equality carries over: for models A, A, B
    // the loop stops at i = 2 with one error. The descriptors are compared by pointer, and the
    // printed names serve only the log. With no card or one card the loop body never runs, so
    // index 0 is not read from an empty list.
    const auto* first = (*cards)[0].ConcreteType();
    const auto* other = (*cards)[i].ConcreteType();
    if (other != first) {
      log.Errorf("There is incompatibility with Ethernet Card types {} and {}",
                 logger::Truncated(first->printed), logger::Truncated(other->printed));
      w.WithError(kMixedAdapters.Notification());
      break;
    }
  }
  return {std::move(w), std::nullopt};
}

}  // namespace zelc::component::upgradeprecheck::config
