#include "server/util/hvfold/hvfold.h"

#include "server/logger/logger.h"

namespace zelc::util::hvfold {

Result<std::string> QueryStringOption(const Context& ctx, OptionManager& options, const std::string& key) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Querying option {}", key);
  auto values = options.Query(ctx, key);
  if (!values) {
    log.Warnf("Failed to query option {} due to {}", key, values.error().Text());
    return Fail(values.error());
  }
  if (values->empty()) return std::string();
  const OptionValue& first = values->front();
  if (!first.Text) return Fail("Expected string value for key " + key);
  log.Infof("Got value {} for option {}", *first.Text, key);
  return *first.Text;
}

Result<bool> IsHVFOLD(const Context& ctx, OptionManager& options) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Checking if environment is HVFOLD");
  std::string key(kDeployedTypeKey);
  auto v = QueryStringOption(ctx, options, key);
  if (!v) {
    if (options.IsInvalidName(v.error())) {
      log.Warnf("Option {} is not set. Assuming environment is not HVFOLD", key);
      return false;
    }
    return Fail(v.error());
  }
  bool yes = v->starts_with("HVFOLD");
  log.Infof("Environment is HVFOLD = {}", yes);
  return yes;
}

}  // namespace zelc::util::hvfold
