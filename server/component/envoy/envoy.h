// The reverse proxy's maintenance modes: documents in its maintenance
// folder that make it answer clients with 503 "Service upgrade is in
// progress" while the switchover runs. Override mode routes every external
// listener to the answer; failover mode adds it as the failover endpoint of
// every cluster. The proxy picks the files up by itself.
//
//   if (auto ok = envoy::MaintenanceAvailable(ctx, srcVersion); ok && *ok)
//     s = envoy::EnableFailoverMode(ctx);   // ... later DisableFailoverMode(ctx)
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"
#include "base/result.h"
#include "server/util/appliance/version.h"

namespace zelc::component::envoy {

inline constexpr const char* kMaintenanceFolder = "/etc/tarvik-edgeproxy/maintenance/";
inline constexpr const char* kEndpointFolder = "/etc/tarvik-edgeproxy/endpoints.conf.d/";
inline constexpr const char* kOverrideFile = "override.json";
inline constexpr const char* kFailoverFile = "failover.json";
inline constexpr const char* kEndpointFile = "zelc-proxy.conf";

// Whether the appliance of this version has the modes (9.0.0 and later).
Result<bool> MaintenanceAvailable(const Context& ctx, const util::appliance::Version& v);
// Each writes its document (completion time ten minutes from now) and
// copies the service's endpoint file beside it.
Status EnableOverrideMode(const Context& ctx);
Status EnableFailoverMode(const Context& ctx);
// Each removes its document and the endpoint copy; a missing file fails.
Status DisableOverrideMode(const Context& ctx);
Status DisableFailoverMode(const Context& ctx);

// For tests: the clock of the completion time (nullptr: the system clock).
void SetClockForTest(std::function<std::chrono::system_clock::time_point()> now);

}  // namespace zelc::component::envoy
