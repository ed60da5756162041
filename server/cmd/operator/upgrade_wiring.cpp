#include "server/cmd/operator/upgrade_wiring.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "server/logger/logger.h"
#include "server/util/file/file.h"
#include "server/util/kaltoclient/kaltoclient.h"

#include "server/telemetry/telemetry.h"
#include "server/util/quarnurl/quarnurl.h"
#include "server/zor/precheck/controller.h"
#include "server/zor/precheck/process/process.h"
#include "server/zor/upgrade/process/target_pools.h"
#include "server/zor/upgrade/telemetry/telemetry.h"

namespace zelc::cmd {

namespace {

// The log file's folder as the appliance names it: the command line gives
// the file's real path, while the report writers take appliance paths and
// put the file root in front (a folder under the root loses that prefix;
// one outside it stays as it is).
std::string LogFolder(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return util::file::Unrooted(slash == 0 ? "/" : path.substr(0, slash));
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

const std::vector<std::string>& PendingServiceSlots() {
  static const std::vector<std::string> v{"kaltoclient.hokSigner"};
  return v;
}

std::vector<zor::internal::adapter::Slot> ServiceSlots(const zor::upgrade::ControllerConfig& c) {
  return {
      {"guest.UploadFile", static_cast<bool>(c.Guest.UploadFile)},
      {"guest.StartProgram", static_cast<bool>(c.Guest.StartProgram)},
      {"pools.Source", static_cast<bool>(c.Pools.Source)},
      {"pools.SourceCancel", static_cast<bool>(c.Pools.SourceCancel)},
      {"pools.Target", static_cast<bool>(c.Pools.Target)},
      {"pools.TargetCancel", static_cast<bool>(c.Pools.TargetCancel)},
      {"process.telemetryCollector", static_cast<bool>(zor::upgrade::process::GetTelemetryCollector())},
      {"kaltoclient.hokSigner", util::kaltoclient::HasTokenSigner()},
  };
}

Result<zor::upgrade::ControllerConfig> ConfigureUpgrade(const std::string& logFile) {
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
  std::vector<std::string> unbound, pending;
  const auto& later = PendingServiceSlots();
  for (const auto& slot : ServiceSlots(config)) {
    if (slot.Bound) continue;
    (std::find(later.begin(), later.end(), slot.Name) != later.end() ? pending : unbound).push_back(slot.Name);
  }
  if (!pending.empty()) {
    logger::Process().Warnf("Upgrade wiring without its component yet (steps needing it fail): {}",
                            fmt::join(pending, ", "));
  }
  if (!unbound.empty()) return Fail(fmt::format("upgrade wiring left unbound: {}", fmt::join(unbound, ", ")));
  return config;
}

}  // namespace zelc::cmd
