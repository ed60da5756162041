#include "server/component/upgradeprecheck/config/validators.h"

#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/message/message.h"

namespace zelc::component::upgradeprecheck::config {

bool IsTargetDeployed(const Params& params) { return params.TargetDeployment.has_value(); }
bool IsBeforeStage(const Params& params) { return params.UpgradeState.StageStatus.IsPending(); }
bool IsBeforeSwitchover(const Params& params) { return params.UpgradeState.SwitchoverStatus.IsPending(); }
bool IsStaged(const Params& params) { return params.UpgradeState.StageStatus.IsCompleted(); }
bool IsOnTarget(const Params& params) { return params.UpgradeState.SwitchoverStatus.IsCompleted(); }

Outcome Guarded(const Context& ctx, std::string_view name, const std::function<Outcome()>& body) {
  std::string what;
  try {
    return body();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  logger::WithCtxOpID(ctx).Errorf("Precheck {} failed: {}", logger::Truncated(name), logger::Truncated(what));
  Wrapper w = util::notifications::NewWrapper();
  w.AppendQuarnError(Error(std::string(name) + " failed: " + what), util::notifications::kError);
  return {std::move(w), std::nullopt};
}

}  // namespace zelc::component::upgradeprecheck::config
