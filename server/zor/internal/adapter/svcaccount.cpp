// The service account adapter: support, clearing the account's files, and
// re-creating and reloading the account after the switchover.
#include "server/zor/internal/adapter/steps.h"

namespace zelc::zor::internal::adapter {

namespace {

using steps::Done;
using steps::Failed;
using steps::kZR;

Error Msg(std::string_view id) { return steps::Localized(id, kZR); }

Step Call(const char* method, const char* msg, std::function<Status(const Context&)> f) {
  return NewStep(ServiceAccount::kPrefix, method, {},
                 [=](const Context& ctx) -> steps::ExecResult { return (f && f(ctx)) ? Done() : Failed(Msg(msg)); });
}

}  // namespace

Step svcaccountImpl::Supported() const {
  auto f = supported;
  return NewStep(kPrefix, "Supported", {}, [f](const Context& ctx) -> steps::ExecResult {
    if (!f) return Failed(Msg("korvane.deployment.migration_upgrade.database.svcaccount.determine_support_failed"));
    auto on = f(ctx);
    if (!on) return Failed(Msg("korvane.deployment.migration_upgrade.database.svcaccount.determine_support_failed"));
    return Done(steps::YesNo(*on));
  });
}
Step svcaccountImpl::RecreateIfNeeded() const {
  return Call("RecreateIfNeeded", "korvane.deployment.migration_upgrade.database.svcaccount.recreate_failed",
              recreateIfNeeded);
}
Step svcaccountImpl::Reload() const {
  return Call("Reload", "korvane.deployment.migration_upgrade.database.svcaccount.reload_failed", reload);
}
Step svcaccountImpl::ClearFiles() const {
  return Call("ClearFiles", "korvane.deployment.migration_upgrade.database.svcaccount.clear_files_failed", clearFiles);
}

}  // namespace zelc::zor::internal::adapter
