// The served upgrade-payload interface: stage an upgrade payload (the
// attached ISO image, an online repository or the depot) and unstage it.
// One table of the generic skeleton; the work is the provider's.
//
//   auto api = NewUpgradePayloadApiInterface(provider);   // a DualInterface
//
// REST, below the router's prefix:
//   "/korvane/lcm/upgrade-payload" POST ?action=stage&type=ISO[&version=..] 200,
//                                  POST ?action=unstage 204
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

namespace zelc::quarnapi::korvane::lcm::upgrade_payload {

using quarn::bindings::BindingTypePtr;
using quarn::core::ExecutionContext;
using Uri = quarn::bindings::Uri;
namespace common = deployment::common;

inline constexpr std::string_view kUpgradePayloadInterface = "com.tarvik.korvane.lcm.upgrade_payload";

// "com.tarvik.korvane.lcm.upgrade_payload.payload_type": any text;
// "UPDATE_REPO" stages a repository, any other the attached image.
struct UpgradePayloadPayloadTypeEnum : common::TextEnum {
  using TextEnum::TextEnum;
};

// "com.tarvik.korvane.lcm.upgrade_payload.stage_info"
struct UpgradePayloadStageInfo : common::Record<UpgradePayloadStageInfo> {
  std::optional<std::string> Version;
  std::optional<std::string> Build;
  std::optional<Uri> UpgraderRepo;
  std::optional<Uri> OvaPath;
  notifications::Notifications Notifications;
  static BindingTypePtr Type__();
};

BindingTypePtr UpgradePayloadStageInfoBindingType();

class UpgradePayloadProvider {
 public:
  virtual ~UpgradePayloadProvider() = default;
  virtual Result<UpgradePayloadStageInfo> Stage(const UpgradePayloadPayloadTypeEnum& type,
                                                const std::optional<std::string>& version, ExecutionContext& ec) = 0;
  virtual Status Unstage(ExecutionContext& ec) = 0;
};

skeleton::ApiInterfacePtr NewUpgradePayloadApiInterface(std::shared_ptr<UpgradePayloadProvider> provider);

}  // namespace zelc::quarnapi::korvane::lcm::upgrade_payload
