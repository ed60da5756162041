// The served source-configuration interface
// "com.tarvik.korvane.lcm.deployment.source_config": whether the appliance
// manages itself (its own VM in its own server's inventory) and how its
// server high availability was set up.
//
//   auto api = NewSourceConfigApiInterface(provider);   // a DualInterface
//
// REST, below the router's prefix "/lcm/rest/":
//   "/korvane/lcm/deployment/source-config"   GET 200
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "quarnrt/core/execution_context.h"
#include "server/quarn/korvane/lcm/deployment/common.h"
#include "server/quarn/skeleton/skeleton.h"

namespace zelc::quarnapi::korvane::lcm::deployment::source_config {

using quarn::bindings::BindingTypePtr;
using quarn::core::ExecutionContext;

inline constexpr std::string_view kSourceConfigInterface = "com.tarvik.korvane.lcm.deployment.source_config";

// "com.tarvik.korvane.lcm.deployment.source_config.source_KR_config".
struct SourceConfigSourceKRConfig : common::Record<SourceConfigSourceKRConfig> {
  bool SelfManaged = false;
  // Absent: no KRHA on the source, or the switch off or unreadable.
  std::optional<bool> KrhaManual;
  static BindingTypePtr Type__();
};
BindingTypePtr SourceConfigSourceKRConfigBindingType();

class SourceConfigProvider {
 public:
  virtual ~SourceConfigProvider() = default;
  virtual Result<SourceConfigSourceKRConfig> Get(ExecutionContext& ec) = 0;
};

skeleton::ApiInterfacePtr NewSourceConfigApiInterface(std::shared_ptr<SourceConfigProvider> provider);

}  // namespace zelc::quarnapi::korvane::lcm::deployment::source_config
