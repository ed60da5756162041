// What the start-up binds into the upgrade before its controller exists:
// the pools over the service's step registry, the guest operations of the
// connect transport, the report folder and steps of the precheck engines,
// the telemetry collector and the telemetry's local address.
//
//   auto config = cmd::ConfigureUpgrade(logFile);   // then zor::upgrade::CreateController(ctx, store, *config)
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "server/zor/upgrade/controller.h"
#include "server/zor/upgrade/process/steps.h"

namespace zelc::cmd {

// The process's one step registry, which the pools of the upgrade and of
// the precheck engines ask for the steps no adapter maker makes.
std::shared_ptr<zor::upgrade::process::StepRegistry> UpgradeSteps();

// Binds the process-wide pieces named above and returns the controller's
// configuration: the four pools, the guest operations, the log folder.
// Fails naming every slot of ServiceSlots left unbound that is not pending
// (those are logged).
Result<zor::upgrade::ControllerConfig> ConfigureUpgrade(const std::string& logFile);

// What the upgrade's steps need beside the adapter set: the controller's
// guest operations and pools, the telemetry collector, the pooled
// sessions' token signer.
std::vector<zor::internal::adapter::Slot> ServiceSlots(const zor::upgrade::ControllerConfig& config);
// The service slots whose components are still to come.
const std::vector<std::string>& PendingServiceSlots();

// The telemetry's base for a path: the local sidecar's address when the
// appliance has the sidecar services, else none (plain HTTP to the
// analytics port).
std::optional<std::string> LocalTelemetryURL(const Context& ctx, std::string_view path);

}  // namespace zelc::cmd
