// An available update or upgrade of the appliance and the rules that decide
// whether it applies to the running version: its category, payload type and
// severity normalised, its kind (upgrade, update, patch), and its
// supportability by major version, source-version lists, cut-off date and
// build numbers.
//
//   u.SetDefaultCategoryIfInvalid();
//   if (auto s = u.SetType(cfg.Version); !s) ...          // "UPGRADE", "UPDATE", "PATCH"
//   auto ok = u.IsSupportedFromSource(ctx, cfg);          // Result<bool>
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/serviceconfig/serviceconfig.h"

namespace zelc::upgrade::datamodels {

struct Update {
  std::string ProductName;
  std::string Version;      // four dotted parts
  std::string ReleaseDate;  // "2024-06-01T00:00:00.000Z"
  std::string Build;        // decimal
  bool RebootRequired = false;
  std::string Kb;
  std::string ExecuteURL;
  std::string Severity;
  std::vector<std::string> AllowedSourceVersion;
  std::vector<std::string> AllowedUpgradeSourceVersion;
  std::string Category;
  std::string Type;  // set by SetType
  std::string PayloadType;
  std::string Description;
  // Given (even empty) selects the newer supportability rules.
  std::optional<std::vector<std::string>> SupportedMajorVersions;
  std::string CutoffDays;  // a number and "M" (months) or "D" (days)
  std::string LowerCutoffDate;
  std::vector<std::string> VersionSupported;
  std::vector<std::string> VersionBlocked;
  std::optional<bool> Critical;
  std::vector<std::string> QuickPatchSource;
  std::vector<std::string> WorkloadManagementImpact;

  void SetDefaultCategoryIfInvalid();
  void SetDefaultPayloadTypeIfInvalid();
  void SetDefaultSeverityIfInvalid();
  // Fails with "invalid version", leaving Type as it was, when either version
  // has fewer than two parts.
  zelc::Status SetType(std::string_view sourceVersion);

  // false without error: does not apply; an error: the question could not be
  // answered.
  Result<bool> IsSupportedFromSource(const Context& ctx, const serviceconfig::UpdateConfig& cfg) const;
  Result<bool> SupportsMajorUpgradeFromSource(const Context& ctx, std::string_view sourceVersion,
                                              std::string_view sourceReleaseDate) const;
  Result<bool> SupportsPatchingFromSource(const Context& ctx, std::string_view sourceVersion,
                                          std::string_view sourceBuild, std::string_view sourceReleaseDate) const;
};

using Updates = std::vector<Update>;

}  // namespace zelc::upgrade::datamodels
