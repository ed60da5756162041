/*
 * Checks two things on the source appliance: the state of its SSH service and its NFS file
 * systems. Each Validate runs its body inside Guarded, collects findings in a wrapper and returns
 * that wrapper with an empty error slot. A failed read therefore becomes an error finding in the
 * wrapper, not an error of the precheck itself.
 */
#include "server/component/appliance/filesystem.h"
#include "server/component/upgradeprecheck/config/source_validators.h"
#include "server/logger/logger.h"
#include "server/util/message/message.h"

namespace zelc::component::upgradeprecheck::config {

namespace {

using util::message::Definition;

constexpr Definition kNoConfig{"korvane.deployment.migration_upgrade.service.failed_to_read_config.error",
                               "korvane.deployment.migration_upgrade.general_resolution"};
constexpr Definition kDeactivated{"korvane.deployment.migration_upgrade.ssh.deactivated.info",
                                  "korvane.deployment.migration_upgrade.no_action_required.resolution"};
constexpr Definition kStopped{"korvane.deployment.migration_upgrade.ssh.stopped.info",
                              "korvane.deployment.migration_upgrade.no_action_required.resolution"};
constexpr Definition kNoFileSystems{"korvane.deployment.migration_upgrade.filesystem.get",
                                    "korvane.deployment.migration_upgrade.general_resolution"};

}  // namespace

Outcome SSHValidator::Validate(const Context& ctx, const Params&) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    auto log = logger::WithCtxOpID(ctx);
    Wrapper w = util::notifications::NewWrapper();
    auto s = getService(ctx, "sshd");
    // The order matters: the later branches dereference s, so the failed read must be ruled out
    // first. The start type is tested before the running state, so a disabled service that still
    // runs is reported as deactivated.
    if (!s) {
      log.Infof("Failed to get the SSH configuration: {}", logger::TruncatedError(s.error().Text()));
      w.WithError(kNoConfig.MsgArgs("sshd").Notification());
    } else if (s->StartType == service::config::kDisabled) {
      log.Info("SSHD is disabled");
      w.WithInformation(kDeactivated.Notification());
    } else if (s->Running) {
      // A running service adds no finding, so the wrapper stays empty.
      log.Info("The SSHD is running");
    } else {
      log.Info("SSHD is stopped");
      w.WithInformation(kStopped.Notification());
    }
    // Must come before the return, which moves w away.
    util::notifications::Log(ctx, Name(), &w);
    return {std::move(w), std::nullopt};
  });
}

Outcome SourceFileSystemValidator::Validate(const Context& ctx, const Params&) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Validating source appliance file system.");
    Wrapper w = util::notifications::NewWrapper();
    auto list = getFileSystems(ctx, "nfs", {"nfs4"});
    if (!list) {
      w.WithError(kNoFileSystems.Notification());
      log.Errorf("Cannot collect source appliance file systems: {}", logger::TruncatedError(list.error().Text()));
      // Leaves here because list holds no value to dereference below.
      return {std::move(w), std::nullopt};
    }
    // An empty result means there is nothing to append.
    if (auto found = appliance::ValidateFileSystems(ctx, *list)) w.Append(*found);
    return {std::move(w), std::nullopt};
  });
}

}  // namespace zelc::component::upgradeprecheck::config
