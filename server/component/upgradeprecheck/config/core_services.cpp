#include "server/component/upgradeprecheck/config/source_state.h"

namespace zelc::component::upgradeprecheck::config {

const std::vector<std::string>& CoreServices() {
  static const std::vector<std::string> names = {"yultd", "tarvik-zpostgres", "mirvod", "ktafd",
                                                 "sts",   "quall-health",     "lookupsvc"};
  return names;
}

Outcome CoreServicesHealthValidator::Validate(const Context& ctx, const Params&) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome { return {validateHealth(ctx, coreServices), std::nullopt}; });
}

}  // namespace zelc::component::upgradeprecheck::config
