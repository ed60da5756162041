#include "server/component/kr/kr.h"
#include "server/component/upgradeprecheck/config/target.h"
#include "server/logger/logger.h"
#include "server/util/message/message.h"

namespace zelc::component::upgradeprecheck::config {

namespace source_container_impl {
using util::message::Definition;
constexpr Definition kVMNotFound{"korvane.deployment.migration_upgrade.vm_not_found.source",
                                 "korvane.deployment.migration_upgrade.vm_not_found.source.resolution"};
constexpr Definition kPreserveName{"korvane.deployment.migration_upgrade.preserve_original_vm_name_not_allowed",
                                   "korvane.deployment.migration_upgrade.preserve_original_vm_name_not_allowed.resolution"};
constexpr Definition kDeleteSource{"korvane.deployment.migration_upgrade.delete_source_not_allowed",
                                   "korvane.deployment.migration_upgrade.delete_source_not_allowed.resolution"};
constexpr Definition kVMNotFoundWarning{
    "korvane.deployment.migration_upgrade.source_container.korvane_vm_not_found_warning",
    "korvane.deployment.migration_upgrade.source_container.korvane_vm_not_found_warning.resolution"};
}  // namespace source_container_impl
using namespace source_container_impl;

Outcome SourceContainerValidator::Validate(const Context& ctx, const Params& params) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    auto log = logger::WithCtxOpID(ctx);
    Wrapper w = util::notifications::NewWrapper();
    auto made = createClient(ctx, params.SourceContainer);
    if (made.Err) {
      log.Errorf("Failed to connect to source container {}: {}", made.Conn.Host, made.Err->Text());
      w.AppendQuarnError(*made.Err, util::notifications::kError);
      return {std::move(w), std::nullopt};
    }
    SessionGuard session(ctx, made.Client);
    const std::string host = params.SourceContainer ? params.SourceContainer->Hostname : made.Conn.Host;
    auto vm = findVM(ctx, made.Client->API());
    if (!vm) {
      log.Errorf("Failed to look for the appliance's VM on {}: {}", host, vm.error().Text());
      w.WithError(kVMNotFound.MsgArgs(host).Notification());
      return {std::move(w), std::nullopt};
    }
    if (*vm) {
      log.Infof("Found the appliance's VM {} on {}", (*vm)->Reference().Value, host);
      return {std::move(w), std::nullopt};
    }
    log.Warnf("The appliance's VM is not in the inventory of {}", host);
    const auto& post = params.PostUpgradeConfiguration;
    if (post.RenameVMPolicy && post.RenameVMPolicy->PreserveOriginalVMName) w.WithError(kPreserveName.create().Notification());
    if (post.DeleteVMPolicy && post.DeleteVMPolicy->SourceKR) w.WithError(kDeleteSource.create().Notification());
    if (params.SourceContainer) {
      w.WithError(kVMNotFound.MsgArgs(host).Notification());
    } else {
      w.WithWarning(kVMNotFoundWarning.create().Notification());
    }
    return {std::move(w), std::nullopt};
  });
}

std::shared_ptr<SourceContainerValidator> NewSourceContainerValidator() {
  auto v = std::make_shared<SourceContainerValidator>();
  v->findVM = kr::FindVirtualMachineZyvo;
  return v;
}

}  // namespace zelc::component::upgradeprecheck::config
