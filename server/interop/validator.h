// The compatibility validator of a validation run: is a component, at the
// version it runs, compatible with a target component at a target release
// (ValidateInterop), and can a component move from its version to a target
// release (ValidateUpgrade)? The answers come from the compatibility bundle
// through the bundle manager, and the product whitelist.
//
//   auto v = interop::NewValidator(ctx, whitelist, bundles);
//   auto r = v.ForTarget(server).WithTargetVersion("9.0.1").WithDependency(host).ValidateInterop();
//   // r.Status, r.CompatibleReleases, r.Issues (the warnings of every copy so far)
//
// Copies made by the setters share one notifications wrapper, which lives
// as long as the validator it was made for.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "server/interop/compatibility/manager.h"
#include "server/interop/datamodel/sddc.h"
#include "server/interop/discovery/lookup/whitelist.h"
#include "server/interop/version.h"
#include "server/util/message/message.h"
#include "server/util/notifications/notifications.h"

namespace zelc::interop {

enum class CompatibilityStatus { Compatible, Incompatible, Unknown };
// "COMPATIBLE", "INCOMPATIBLE", "UNKNOWN".
std::string_view StatusText(CompatibilityStatus s);

// A newer compatible release; Note stays empty here.
struct InteropValidationReleaseInfo {
  std::string Version;
  std::string Note;
  friend bool operator==(const InteropValidationReleaseInfo&, const InteropValidationReleaseInfo&) = default;
};

struct ValidationAnswer {
  CompatibilityStatus Status = CompatibilityStatus::Unknown;
  std::vector<InteropValidationReleaseInfo> CompatibleReleases;
  // The shared wrapper, or a new empty one when nothing could be checked.
  std::shared_ptr<util::notifications::Wrapper> Issues;
};

inline constexpr util::message::Definition kInvalidTargetVersionWarning{
    "com.tarvik.korvane.zelc.interop.invalid_target_version.warning",
    "com.tarvik.korvane.zelc.interop.invalid_target_version.resolution"};
inline constexpr util::message::Definition kInvalidAssociatedVersionWarning{
    "com.tarvik.korvane.zelc.interop.invalid_associated_version.warning",
    "com.tarvik.korvane.zelc.interop.invalid_associated_version.resolution"};

class Validator {
 public:
  Validator(Context ctx, discovery::lookup::ProductWhitelistPtr whitelist,
            compatibility::BundleManagerPtr bundles);

  Validator ForTarget(datamodel::ComponentInstancePtr target) const;
  Validator WithTargetVersion(std::string version) const;
  Validator WithDependency(datamodel::ComponentInstancePtr associated) const;
  ValidationAnswer ValidateInterop() const;
  ValidationAnswer ValidateUpgrade() const;

  const std::shared_ptr<util::notifications::Wrapper>& Issues() const { return issues_; }

 private:
  const std::vector<datamodel::ProductInteropRelease>* findRelease(const std::string& internalName,
                                                                   const std::string& version, bool upgrades,
                                                                   datamodel::InteropInfo& holder) const;
  ValidationAnswer judge(const std::string& product, const std::string& version,
                         const std::vector<datamodel::ProductInteropRelease>& relations, bool filterByProduct,
                         CompatibilityStatus def) const;

  Context ctx_;
  datamodel::ComponentInstancePtr targetComponent_;
  std::string targetVersion_;
  datamodel::ComponentInstancePtr associatedComponent_;
  discovery::lookup::ProductWhitelistPtr productWhitelist_;
  compatibility::BundleManagerPtr bundleManager_;
  std::shared_ptr<util::notifications::Wrapper> issues_;
};

Validator NewValidator(const Context& ctx, discovery::lookup::ProductWhitelistPtr whitelist,
                       compatibility::BundleManagerPtr bundles);

}  // namespace zelc::interop
