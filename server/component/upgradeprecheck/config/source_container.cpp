/*
 * Looks for the Korvane VM through a session to the source container and turns the result into
 * notifications. Validate wraps and logs what validateImpl gathers; there a failed connection, a
 * failed lookup and a found VM each end the check early. Only a lookup that succeeds without
 * finding the VM leads on to the post-upgrade policies that depend on it.
 */
#include "server/component/upgradeprecheck/config/source_state.h"
#include "server/helper/helper.h"
#include "server/logger/logger.h"
#include "server/util/message/message.h"

namespace zelc::component::upgradeprecheck::config {

namespace source_container_impl {
using util::message::Definition;
constexpr Definition kNotOnContainer{"korvane.deployment.migration_upgrade.vm_not_found.source",
                                     "korvane.deployment.migration_upgrade.vm_not_found.source.resolution"};
constexpr std::string_view kNeedsSource =
    "korvane.deployment.migration_upgrade.feature_requires_connection_to_source_kr.resolution";
constexpr Definition kKeepName{"korvane.deployment.migration_upgrade.preserve_original_vm_name_not_allowed",
                               kNeedsSource};
constexpr Definition kDeleteSource{"korvane.deployment.migration_upgrade.delete_source_not_allowed", kNeedsSource};
constexpr Definition kNotFound{"korvane.deployment.migration_upgrade.source_container.korvane_vm_not_found_warning",
                               "korvane.deployment.migration_upgrade.source_container.korvane_vm_not_found_resolution"};
}  // namespace source_container_impl
using namespace source_container_impl;

Outcome SourceContainerValidator::Validate(const Context& ctx, const Params& params) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    Wrapper w = validateImpl(ctx, params);
    util::notifications::Log(ctx, Name(), &w);
    return {std::move(w), std::nullopt};
  });
}

Wrapper SourceContainerValidator::validateImpl(const Context& ctx, const Params& params) const {
  auto log = logger::WithCtxOpID(ctx);
  Wrapper w = util::notifications::NewWrapper();
  auto made = createClient(ctx, params.SourceContainer);
  // Refers into made, which lives to the end of the function. It is taken before the error test so
  // that the log can name the host of a failed connection.
  const std::string& host = made.Conn.Host;
  if (made.Err) {
    log.Errorf("Failed to connect to source container {}: {}",
               logger::Truncated(host), logger::TruncatedError(made.Err->Text()));
    w.AppendQuarnError(*made.Err, util::notifications::kError);
    return w;
  }
  // Declared after made, so it is destroyed first on each return below, while the client still
  // exists.
  SessionGuard session(ctx, made.Client);
  auto vm = findKorvaneVM(ctx, made.Client->API());
  // The lookup result wraps an optional: this test catches a failed lookup, the later one on *vm
  // tells found from not found.
  if (!vm) {
    log.Errorf("Error while searching for Korvane VM: {}", logger::TruncatedError(vm.error().Text()));
    w.WithError(kNotOnContainer.MsgArgs(host).Notification());
    return w;
  }
  if (*vm) {
    log.Infof("Korvane VM was found on source container {}", logger::Truncated(host));
    return w;
  }
  log.Infof("Korvane VM was not found on source container {}", logger::Truncated(host));
  const auto& post = params.PostUpgradeConfiguration;
  // Errors add up here: with both policies set and a source container given, the wrapper ends with
  // three, in the order name, deletion, missing VM.
  if (post.RenameVMPolicy && post.RenameVMPolicy->PreserveOriginalVMName) w.WithError(kKeepName.Notification());
  if (post.DeleteVMPolicy && post.DeleteVMPolicy->SourceKR) w.WithError(kDeleteSource.Notification());
  if (w.HasErrors()) log.Error("The usage of post upgrade configuration requires connection to source KR");
  // A container named by the caller must hold the VM, so its absence is an error. Without one it
  // is only a warning, though policy errors from above still stand.
  if (params.SourceContainer) {
    log.Info("Korvane is not managed by the provided source container");
    w.WithError(kNotOnContainer.MsgArgs(host).Notification());
  } else {
    log.Info("Korvane is not self-managed and no source container is provided");
    w.WithWarning(kNotFound.Notification());
  }
  return w;
}

}  // namespace zelc::component::upgradeprecheck::config
