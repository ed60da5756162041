// Capabilities of this appliance that the upgrade API reports and sets. The
// HA resource-optimised deployment is on while its marker file exists.
//
//   auto p = capabilities::NewProvider(file::Name(capabilities::kHaOptimisedDeploymentMarker));
//   Status s = p->Set(ctx, {.HAResourceOptimisedDeploymentEnabled = true});
//   if (capabilities::IsZorHAAndResourceOptimisedEnabled(ctx)) ...
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "server/os/statefile/statefile.h"
#include "server/quarn/notifications/notifications.h"

namespace zelc::capabilities {

inline constexpr std::string_view kHaOptimisedDeploymentMarker =
    "/storage/lifecycle/zelc/current/haOptimisedDeployment";

struct AvailableCapabilities {
  bool HAResourceOptimisedDeploymentEnabled = false;
  std::optional<quarnapi::notifications::Notifications> Notifications;
};

// What Set takes.
struct CapabilitySetting {
  bool HAResourceOptimisedDeploymentEnabled = false;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<AvailableCapabilities> Get(const Context& ctx) = 0;
  // Whether the marker exists; a file error is returned as it is.
  virtual Result<bool> GetHaResourceOptimisedEnabled(const Context& ctx) = 0;
  // On: an empty marker file; off: the marker removed (a missing one is fine).
  virtual Status Set(const Context& ctx, const CapabilitySetting& setting) = 0;
};

// A provider on the marker at path (already under the root prefix).
std::unique_ptr<Provider> NewProvider(std::string path);

// The marker under the root prefix; a file error counts as no.
bool IsZorHAIntegrationCapabilityEnabled(const Context& ctx);
// The same answer, through a replaceable function (the migration-upgrade API
// asks through it; tests put their own in).
extern std::function<bool(const Context&)> IsZorHAAndResourceOptimisedEnabled;

}  // namespace zelc::capabilities
