#include "server/cmd/operator/upgrade_wiring.h"

#include "server/telemetry/telemetry.h"
#include "server/util/quarnurl/quarnurl.h"
#include "server/zor/precheck/controller.h"
#include "server/zor/precheck/process/process.h"
#include "server/zor/upgrade/process/target_pools.h"
#include "server/zor/upgrade/telemetry/telemetry.h"

namespace zelc::cmd {

namespace {

std::string LogFolder(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::shared_ptr<zor::upgrade::process::StepRegistry> UpgradeSteps() {
  static auto steps = zor::upgrade::process::NewStepRegistry();
  return steps;
}

std::optional<std::string> LocalTelemetryURL(const Context& ctx, std::string_view path) {
  if (!util::quarnurl::EnvoyServicesAvailable(ctx)) return std::nullopt;
  auto url = util::quarnurl::Local(ctx, path);
  if (!url) return std::nullopt;
  return url->String();
}

zor::upgrade::ControllerConfig ConfigureUpgrade(const std::string& logFile) {
  // The pools hand the collector to their telemetry steps.
  zor::upgrade::telemetry::Install();
  telemetry::SetLocalURLResolver(LocalTelemetryURL);
  // The precheck engines' reports go beside the upgrade's; their steps come
  // from the same registry.
  zor::precheck::SetReportDir(LogFolder(logFile));
  zor::precheck::process::SetSteps(UpgradeSteps());
  zor::upgrade::ControllerConfig config;
  config.Pools = zor::upgrade::process::UpgradePools(UpgradeSteps());
  config.Guest = zor::upgrade::VMGuestOps();
  config.LogDir = LogFolder(logFile);
  return config;
}

}  // namespace zelc::cmd
