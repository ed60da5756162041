// The served target-location interface
// "com.tarvik.korvane.lcm.deployment.target": a target server checked before
// the wizard uses it (login, minimum version, kind, certificate).
//
//   auto api = NewTargetApiInterface(provider);   // a DualInterface
//
// REST, below the router's prefix "/lcm/rest/":
//   "/korvane/lcm/deployment/target/location"   POST 200 (the body: {"location": connection})
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "quarnrt/core/execution_context.h"
#include "server/quarn/korvane/lcm/deployment/common.h"
#include "server/quarn/notifications/notifications.h"
#include "server/quarn/skeleton/skeleton.h"

namespace zelc::quarnapi::korvane::lcm::deployment::target {

using quarn::bindings::BindingTypePtr;
using quarn::core::ExecutionContext;

inline constexpr std::string_view kTargetInterface = "com.tarvik.korvane.lcm.deployment.target";
inline constexpr std::string_view kHostTypeEnumName = "com.tarvik.korvane.lcm.deployment.target.host_type";

struct TargetHostTypeEnum : common::TextEnum {  // "KORVANE", "NODR"
  using TextEnum::TextEnum;
};

// "com.tarvik.korvane.lcm.deployment.target.location_config".
struct TargetLocationConfig : common::Record<TargetLocationConfig> {
  TargetHostTypeEnum HostType;  // empty with the version notification
  bool IsManaged = false;
  notifications::Notifications Notifications;
  std::string ThumbPrint;
  std::optional<std::string> Certificate;  // PEM
  static BindingTypePtr Type__();
};
BindingTypePtr TargetLocationConfigBindingType();

class TargetProvider {
 public:
  virtual ~TargetProvider() = default;
  virtual Result<TargetLocationConfig> TargetDeploymentLocation(const std::optional<common::Connection>& location,
                                                                ExecutionContext& ec) = 0;
};

skeleton::ApiInterfacePtr NewTargetApiInterface(std::shared_ptr<TargetProvider> provider);

}  // namespace zelc::quarnapi::korvane::lcm::deployment::target
