// The served patcher interface: the running service's version, the check of
// an upgrade of it to a target patcher version, and three operations that
// answer fixed values. One table of the generic skeleton.
//
//   auto api = NewPatcherApiInterface(std::make_shared<MyPatcher>());
//
// REST, below the router's prefix:
//   "/korvane/lcm/patcher?action=check"    POST 200
//   "/korvane/lcm/patcher?action=upgrade"  POST 200
//   "/korvane/lcm/patcher/version"         GET 200
//   "/korvane/lcm/patcher"                 GET 200
//   "/korvane/lcm/patcher/status"          GET 200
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

namespace zelc::quarnapi::korvane::lcm::patcher {

using quarn::bindings::BindingTypePtr;
using quarn::core::ExecutionContext;
using Uri = quarn::bindings::Uri;
using TimePoint = quarn::bindings::TimePoint;
using notifications::Notifications;
namespace common = deployment::common;

inline constexpr std::string_view kPatcherInterface = "com.tarvik.korvane.lcm.patcher";

// "IN_PROGRESS", "SUCCESS", "FAILED", "NOT_FOUND"
struct PatcherStatusEnum : common::TextEnum {
  using TextEnum::TextEnum;
};

struct PatcherVersionSpec : common::Record<PatcherVersionSpec> {
  std::string Version;
  static BindingTypePtr Type__();
};

struct PatcherVersionInfo : common::Record<PatcherVersionInfo> {
  std::string Version;
  std::string BuildNumber;
  static BindingTypePtr Type__();
};

struct PatcherRepositorySettings : common::Record<PatcherRepositorySettings> {
  std::optional<Uri> RepositoryUrl;
  std::optional<std::string> Username;
  std::optional<std::string> Password;  // secret on the wire
  static BindingTypePtr Type__();
};

struct PatcherRepositorySettingsInfo : common::Record<PatcherRepositorySettingsInfo> {
  Uri RepositoryUrl;
  std::optional<std::string> Username;
  static BindingTypePtr Type__();
};

// The input of check and upgrade.
struct PatcherUpgradeSpec : common::Record<PatcherUpgradeSpec> {
  PatcherVersionSpec TargetPatcherVersion;
  std::optional<PatcherRepositorySettings> RepositorySettings;
  std::optional<bool> CheckCertificate;
  static BindingTypePtr Type__();
};

// The output of get.
struct PatcherUpgradeInfo : common::Record<PatcherUpgradeInfo> {
  PatcherVersionSpec TargetPatcherVersion;
  std::optional<PatcherRepositorySettingsInfo> RepositorySettingsInfo;
  std::optional<bool> CheckCertificate;
  static BindingTypePtr Type__();
};

// The output of check: the target version as plain text here.
struct PatcherCheckResult : common::Record<PatcherCheckResult> {
  std::string SourcePatcherVersion;
  std::string TargetPatcherVersion;
  bool IsCompatible = false;
  bool IsUpgradable = false;
  bool Status = false;
  std::optional<notifications::Notifications> Notifications;
  static BindingTypePtr Type__();
};

// The output of get_status; a union keyed on Status.
struct PatcherUpgradeResult : common::Record<PatcherUpgradeResult> {
  PatcherStatusEnum Status;
  std::optional<TimePoint> StartTime;
  std::optional<TimePoint> EndTime;
  std::optional<notifications::Notifications> Result;
  static BindingTypePtr Type__();
};

BindingTypePtr PatcherVersionSpecBindingType();
BindingTypePtr PatcherVersionInfoBindingType();
BindingTypePtr PatcherRepositorySettingsBindingType();
BindingTypePtr PatcherRepositorySettingsInfoBindingType();
BindingTypePtr PatcherUpgradeSpecBindingType();
BindingTypePtr PatcherUpgradeInfoBindingType();
BindingTypePtr PatcherCheckResultBindingType();
BindingTypePtr PatcherUpgradeResultBindingType();

class PatcherProvider {
 public:
  virtual ~PatcherProvider() = default;
  virtual Result<PatcherCheckResult> Check(const PatcherUpgradeSpec& spec, ExecutionContext& ec) = 0;
  virtual Result<PatcherUpgradeInfo> Get(ExecutionContext& ec) = 0;
  virtual Result<PatcherUpgradeResult> GetStatus(ExecutionContext& ec) = 0;
  virtual Result<PatcherVersionInfo> GetVersion(ExecutionContext& ec) = 0;
  virtual Status Upgrade(const PatcherUpgradeSpec& spec, ExecutionContext& ec) = 0;
};

skeleton::ApiInterfacePtr NewPatcherApiInterface(std::shared_ptr<PatcherProvider> provider);

}  // namespace zelc::quarnapi::korvane::lcm::patcher
