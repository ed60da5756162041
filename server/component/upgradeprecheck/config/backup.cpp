#include "server/component/upgradeprecheck/config/validators.h"
#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/message/message.h"

namespace zelc::component::upgradeprecheck::config {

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
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    static const util::message::Definition kListFailed{
        "korvane.deployment.migration_upgrade.failed_to_list_backups",
        "korvane.deployment.migration_upgrade.failed_to_list_backups.resolution"};
    static const util::message::Definition kNone{
        "korvane.deployment.migration_upgrade.no_korvane_backups.warning",
        "korvane.deployment.migration_upgrade.no_recent_korvane_backup.resolution"};
    static const util::message::Definition kOld{
        "korvane.deployment.migration_upgrade.no_recent_korvane_backup.warning",
        "korvane.deployment.migration_upgrade.no_recent_korvane_backup.resolution"};
    static const util::message::Definition kNotChecked{
        "korvane.deployment.migration_upgrade.backup_not_validated.warning",
        "korvane.deployment.migration_upgrade.no_recent_korvane_backup.resolution"};
    static const util::message::Definition kTooOld{
        "korvane.deployment.migration_upgrade.no_recent_korvane_backup.error",
        "korvane.deployment.migration_upgrade.no_recent_korvane_backup.resolution"};
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Validating if Korvane has been backed up in the last 24 hours.");
    Wrapper w = util::notifications::NewWrapper();
    auto linked = getYiq(ctx);
    if (!linked) {
      log.Warnf(
          "Got error while determining if the KR is part of an YIQ environment. Skipping the backup validation: {}",
          linked.error().Text());
      // The user learns that no backup was looked for.
      w.WithWarning(kNotChecked.Notification());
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
    // Unset ages would make every backup too old.
    const std::chrono::nanoseconds warnAge = cfg.BackupAgeWarning > cfg.BackupAgeWarning.zero()
                                                 ? cfg.BackupAgeWarning
                                                 : std::chrono::nanoseconds(kDefaultAgeWarning);
    const std::chrono::nanoseconds errorAge =
        cfg.BackupAgeError > cfg.BackupAgeError.zero() ? cfg.BackupAgeError : std::chrono::nanoseconds(kDefaultAgeError);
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
  });
}

}  // namespace zelc::component::upgradeprecheck::config
