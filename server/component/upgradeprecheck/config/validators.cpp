#include "server/component/upgradeprecheck/config/validators.h"

#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/message/message.h"

namespace zelc::component::upgradeprecheck::config {

Result<bool> StandIn::IsApplicable(const Context& ctx, const Params&) {
  logger::WithCtxOpID(ctx).Warnf("Precheck {} is not available in this service and is not run", id_);
  return false;
}

Outcome StandIn::Validate(const Context&, const Params&) { return {}; }

bool BeforeStage(const Params& params) { return params.UpgradeState.StageStatus.IsPending(); }
bool BeforeSwitchover(const Params& params) { return params.UpgradeState.SwitchoverStatus.IsPending(); }

Outcome RunningUpgrade::Validate(const Context& ctx, const Params&) {
  static const util::message::Definition kNoState{"korvane.deployment.migration_upgrade.failed.to.get.state",
                                                  "korvane.deployment.migration_upgrade.failed.to.get.state.resolution"};
  static const util::message::Definition kRunning{"korvane.deployment.migration_upgrade.running.patching",
                                                  "korvane.deployment.migration_upgrade.running.patching.resolution"};
  Wrapper w = util::notifications::NewWrapper();
  auto [running, err] = isInPlaceUpgradeRunning(ctx);
  if (err) {
    w.WithWarning(kNoState.create().Notification());
  } else if (running) {
    w.WithError(kRunning.create().Notification());
  }
  return {std::move(w), std::nullopt};
}

namespace {
double Hours(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::ratio<3600>>(d).count(); }
}  // namespace

bool BackupValidator::checkForBackupInTimePeriod(const Context& ctx, const Jobs& jobs,
                                                 std::optional<std::chrono::nanoseconds> lower,
                                                 std::optional<std::chrono::nanoseconds> upper) const {
  auto log = logger::WithCtxOpID(ctx);
  if (!lower && !upper) {
    log.Info("No time restrictions were passed when checking backups.");
    return true;
  }
  const auto t = now();
  for (const auto& [id, end] : jobs) {
    if (!end) continue;  // no end time: no age
    const auto age = t - *end;
    if (lower && age <= *lower) continue;
    if (upper && age > *upper) continue;
    if (lower && upper) {
      log.Infof("Found a backup which has been completed between ({:f};{:f}] hours ago.", Hours(*lower), Hours(*upper));
    } else if (upper) {
      log.Infof("Found a backup which has been completed less than {:f} hours ago.", Hours(*upper));
    } else {
      log.Infof("Found a backup which has been completed more than {:f} hours ago.", Hours(*lower));
    }
    return true;
  }
  return false;
}

Outcome BackupValidator::Validate(const Context& ctx, const Params&) {
  static const util::message::Definition kListFailed{
      "korvane.deployment.migration_upgrade.failed_to_list_backups",
      "korvane.deployment.migration_upgrade.failed_to_list_backups.resolution"};
  static const util::message::Definition kNone{"korvane.deployment.migration_upgrade.no_korvane_backups.warning",
                                               "korvane.deployment.migration_upgrade.no_recent_korvane_backup.resolution"};
  static const util::message::Definition kOld{"korvane.deployment.migration_upgrade.no_recent_korvane_backup.warning",
                                              "korvane.deployment.migration_upgrade.no_recent_korvane_backup.resolution"};
  static const util::message::Definition kTooOld{
      "korvane.deployment.migration_upgrade.no_recent_korvane_backup.error",
      "korvane.deployment.migration_upgrade.no_recent_korvane_backup.resolution"};
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Validating if Korvane has been backed up in the last 24 hours.");
  Wrapper w = util::notifications::NewWrapper();
  auto linked = getYiq(ctx);
  if (!linked) {
    log.Warnf("Got error while determining if the KR is part of an YIQ environment. Skipping the backup validation: {}",
              linked.error().Text());
    return {std::move(w), std::nullopt};
  }
  if (*linked) {
    log.Info("KR is part of an YIQ setup. Skipping file-based backup check.");
    return {std::move(w), std::nullopt};
  }
  auto jobs = listSucceededBackups(ctx);
  if (!jobs) {
    log.Error("Failed to get Korvane's backups.");
    w.WithError(kListFailed.create().Notification());
    return {std::move(w), std::nullopt};
  }
  if (jobs->empty()) {
    log.Warn("There are no successful backups of the Korvane at all.");
    w.WithWarning(kNone.create().Notification());
    return {std::move(w), std::nullopt};
  }
  const auto& cfg = serviceconfig::Get().Upgrade;
  const std::chrono::nanoseconds warnAge = cfg.BackupAgeWarning, errorAge = cfg.BackupAgeError;
  if (checkForBackupInTimePeriod(ctx, *jobs, std::nullopt, warnAge)) {
    log.Infof("Found a successful backup completed in the last {:f} hours.", Hours(warnAge));
  } else if (checkForBackupInTimePeriod(ctx, *jobs, warnAge, errorAge)) {
    log.Warnf("The last successful backup is more than {:f} hours old.", Hours(warnAge));
    w.WithWarning(kOld.create().Notification());
  } else {
    log.Errorf("The last successful backup of the Korvane is more than {:f} hours old.", Hours(errorAge));
    w.WithError(kTooOld.create().Notification());
  }
  return {std::move(w), std::nullopt};
}

Result<bool> TargetPasswordValidator::IsApplicable(const Context&, const Params& params) {
  return !params.Deployment.RootPassword.empty();
}

Outcome TargetPasswordValidator::Validate(const Context& ctx, const Params& params) {
  auto [w, s] = validatePassword(ctx, params.Deployment.RootPassword);
  if (!s) return {std::nullopt, s.error()};
  return {std::move(w), std::nullopt};
}

Result<bool> TargetStaticNetworkValidator::IsApplicable(const Context&, const Params& params) {
  return params.Deployment.NetworkInfo.Mode == "STATIC";
}

Outcome TargetStaticNetworkValidator::Validate(const Context& ctx, const Params& params) {
  const auto& net = params.Deployment.NetworkInfo;
  Wrapper w = util::notifications::NewWrapper();
  w.Append(validateIPAddress(ctx, net.IPAddress, net.IPFamily));
  if (w.HasErrors()) return {std::move(w), std::nullopt};
  w.Append(validateDNSCount(ctx, net.DNSServers));
  if (w.HasErrors()) return {std::move(w), std::nullopt};

  auto ifaces = getInterfaces(ctx);
  if (!ifaces) return {std::nullopt, ifaces.error()};
  // The address parsed above, so this holds.
  auto addr = network::config::ParseCIDR(net.IPAddress);
  if (!addr) return {std::nullopt, addr.error()};
  auto [avail, err] = validateIPAvailability(ctx, addr->Address, *ifaces);
  if (err) return {std::nullopt, err};
  if (avail) w.Append(*avail);
  if (w.HasErrors()) return {std::move(w), std::nullopt};

  auto [names, s] = validateTargetHostname(ctx, addr->AsString(), net.Hostname, net.DNSServers);
  w.Append(names);
  if (!s) return {std::move(w), s.error()};
  return {std::move(w), std::nullopt};
}

}  // namespace zelc::component::upgradeprecheck::config
