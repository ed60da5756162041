#include "server/component/appliance/filesystem.h"
#include "server/logger/logger.h"
#include "server/util/message/message.h"

namespace zelc::component::appliance {

namespace {
constexpr util::message::Definition kMountedFileSystem{
    "korvane.deployment.migration_upgrade.filesystem.validate",
    "korvane.deployment.migration_upgrade.filesystem.validate.resolution"};
}  // namespace

std::optional<util::notifications::Wrapper> ValidateFileSystems(const Context& ctx,
                                                                const std::vector<config::FileSystem>& list) {
  logger::WithCtxOpID(ctx).Infof("Validate mounted file systems");
  if (list.empty()) {
    util::notifications::Log(ctx, "ValidateFileSystems, skipped", nullptr);
    return std::nullopt;
  }
  auto w = util::notifications::NewWrapper();
  for (const auto& fs : list) w.WithWarning(kMountedFileSystem.MsgArgs(fs.Type, fs.Target).Notification());
  util::notifications::Log(ctx, "ValidateFileSystems", &w);
  return w;
}

}  // namespace zelc::component::appliance
