/*
 * Works out which appliance sizes an upgrade may choose and checks the user's choice against them.
 * The running machine is measured and matched to an option in the source layout table, and that
 * option, not the raw measurement, is then compared with the target table. If nothing fits, a
 * fallback on storage alone is offered with a warning. Validation builds the same list again and
 * looks up the requested size and disk by name, so the name mappings at the end must agree with
 * the type names in the layout tables.
 */
#include <algorithm>
#include <cctype>

#include "server/component/deployment/internal/internal.h"
#include "server/component/deployment/planning.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"
#include "server/util/message/message.h"

namespace zelc::component::deployment {
namespace {

using util::message::Definition;

constexpr std::string_view kGeneralResolution = "korvane.deployment.migration_upgrade.general_resolution";
constexpr Definition kNoSourceSize{"korvane.deployment.migration_upgrade.failed_to_retrieve_original_kr_deployment.error",
                                   kGeneralResolution};
constexpr Definition kNoTargetSizes{"korvane.deployment.migration_upgrade.failed_to_retrieve_new_kr_deployment.error",
                                    kGeneralResolution};
// Used as a warning, unlike the other definitions here, so validation carries on with the fallback
// options.
constexpr Definition kFallbackOption{"korvane.deployment.migration_upgrade.no_possible_target_option.warning",
                                     "korvane.deployment.migration_upgrade.no_possible_target_option.resolution"};
constexpr Definition kNoOptionWithStorage{
    "korvane.deployment.migration_upgrade.no_possible_target_option_with_enough_storage.error",
    "korvane.deployment.migration_upgrade.no_possible_target_option_with_enough_storage.resolution"};
constexpr Definition kOptionNotValid{"korvane.deployment.migration_upgrade.size.option_not_valid",
                                     kGeneralResolution};

std::string Lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char may hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

}  // namespace

std::string TargetLayoutPath() { return util::file::Name(kOperatorDir, "layout.json"); }

// Returns a reference to one process-wide function, so a test can assign a replacement. Whoever
// does so must put the old one back, and must not swap it while another thread is measuring.
VMResourcesFunc& SourceMeasurement() {
  static VMResourcesFunc f = internal::GetVMResources;
  return f;
}

Result<VMResource> GetSourceDeploymentSize(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Getting source deployment size details.");
  auto table = internal::GetLayoutData(ctx, util::file::Name(kSourceLayout));
  if (!table) {
    log.Errorf("Failed to get source layout file; err: {}", logger::TruncatedError(table.error().Text()));
    return Fail(table.error());
  }
  auto measured = SourceMeasurement()(ctx);
  if (!measured) {
    log.Errorf("Failed to get source VM CPUs, memory and disks; err: {}",
               logger::TruncatedError(measured.error().Text()));
    return Fail(measured.error());
  }
  // Only the first match is used as the source size. With the tables in the tests, 4 CPUs and
  // 20000 of memory give "small", which has 4 and 21504.
  auto fit = internal::DetermineDeploymentOptions(ctx, *table, *measured);
  if (fit.empty()) {
    log.Errorf("Failed to determine source size from current Korvane deployment: CPUs: {}, Memory: {}, "
               "Total disk space: {}",
               measured->CPU, measured->Memory, measured->TotalDiskSpace);
    return Fail(kNoSourceSize.Err());
  }
  log.Infof("Source Korvane size determined as: {} - CPUs: {} and Memory: {}", fit.front().TypeName, measured->CPU,
            measured->Memory);
  return fit.front();
}

// Failures are reported through the notifications, not a Result, so callers must check HasErrors
// before using Options. SourceSizeName is filled as soon as the source is known, even if a later
// step fails.
TargetOptions GetTargetDeploymentOptions(const Context& ctx, const std::string& layoutPath) {
  auto log = logger::WithCtxOpID(ctx);
  TargetOptions out{{}, util::notifications::NewWrapper(), {}};
  auto source = GetSourceDeploymentSize(ctx);
  if (!source) {
    log.Errorf("Failed to retrieve source deployment size; err: {}", logger::TruncatedError(source.error().Text()));
    out.Notifications.WithError(kNoSourceSize.Notification());
    return out;
  }
  out.SourceSizeName = source->TypeName;
  auto table = internal::GetLayoutData(ctx, layoutPath);
  if (!table) {
    log.Errorf("Failed to get target deployment size; err: {}", logger::TruncatedError(table.error().Text()));
    out.Notifications.WithError(kNoTargetSizes.Notification());
    return out;
  }
  // The layout option stands for the source here, so a machine measured at 20000 of memory but
  // matched to 21504 needs a target for the latter.
  auto fit = internal::DetermineDeploymentOptions(ctx, *table, *source);
  if (!fit.empty()) {
    out.Options = std::move(fit);
    return out;
  }
  // Nothing holds the source: offer the largest option's family with room
  // for the source's disks, with a warning.
  if (!table->empty()) {
    // The table is read as ordered with its largest option last. The guard on an empty table
    // matters, as back() on an empty vector is undefined.
    const std::string& largest = table->back().TypeName;
    // Without a dash find returns npos and the whole name is the family: "tiny-xlstorage" and
    // "tiny" both give "tiny".
    std::string base = largest.substr(0, largest.find('-'));
    for (const auto& o : *table)
      if (o.TypeName.starts_with(base) && o.TotalDiskSpace >= source->TotalDiskSpace) out.Options.push_back(o);
  }
  // An empty table also ends here, so it is reported as a lack of storage.
  if (out.Options.empty())
    out.Notifications.WithError(kNoOptionWithStorage.Notification());
  else
    out.Notifications.WithWarning(kFallbackOption.Notification());
  return out;
}

std::pair<VMResource, Wrapper> GetTargetVMResourcesWithValidation(const Context& ctx,
                                                                 const upgrade::datamodels::UpgradeParameters& p) {
  auto log = logger::WithCtxOpID(ctx);
  auto t = GetTargetDeploymentOptions(ctx, TargetLayoutPath());
  // Warnings do not stop the choice; they travel on with the returned resources.
  if (t.Notifications.HasErrors()) {
    log.Error("Failed to retrieve posible target deployment options.");
    return {VMResource{}, std::move(t.Notifications)};
  }
  std::string wanted = MapApplianceSizesToDeploymentType(ctx, p.Deployment.Size, p.Deployment.DiskSize);
  for (const auto& o : t.Options) {
    // The wanted name is lower case already, so only the table's spelling needs folding:
    // "Small-LStorage" matches "small-lstorage". The option returned keeps its own spelling.
    if (Lower(o.TypeName) != wanted) continue;
    log.Infof("Source deployment size: {}. Chosen target size: {}",
              logger::Truncated(t.SourceSizeName), logger::Truncated(wanted));
    log.Infof("Determined target size is: {}", logger::Truncated(o.TypeName));
    return {o, std::move(t.Notifications)};
  }
  log.Errorf("The target size selected is invalid: chosen size ({}) not available as an option.", p.Deployment.Size);
  // Added to the existing notifications, so a fallback warning may accompany this error. The
  // argument is the source's size, not the rejected one.
  t.Notifications.WithError(kOptionNotValid.MsgArgs(t.SourceSizeName).Notification());
  return {VMResource{}, std::move(t.Notifications)};
}

std::string MapApplianceSizesToDeploymentType(const Context& ctx, const std::string& size, const std::string& disk) {
  std::string out = Lower(size);
  // The disk name is compared exactly, unlike the size. "LARGE", "regular" and an empty string add
  // no suffix and so select the plain size.
  if (disk == "large")
    out += "-lstorage";
  else if (disk == "xlarge")
    out += "-xlstorage";
  logger::WithCtxOpID(ctx).Infof("Target appliance size: {}", logger::Truncated(out));
  return out;
}

std::pair<std::string, std::string> MapDeploymentTypeToApplianceSizes(const std::string& type) {
  // The dash belongs to this name; split like the others, it would come back as "internal".
  if (type == "internal-minimal") return {type, "regular"};
  size_t dash = type.find('-');
  if (dash == std::string::npos) return {type, "regular"};
  std::string first = type.substr(0, dash);
  size_t next = type.find('-', dash + 1);
  // Takes the text between the first and second dash. For "large-lstorage-x" the dashes are at 5
  // and 14, so 14 - 5 - 1 = 8 characters give "lstorage" and the disk is "large".
  std::string second = type.substr(dash + 1, next == std::string::npos ? std::string::npos : next - dash - 1);
  if (second == "lstorage") return {first, "large"};
  if (second == "xlstorage") return {first, "xlarge"};
  // An unknown suffix is dropped, so "small-light" becomes "small" with a regular disk and does
  // not map back to its old name.
  return {first, "regular"};
}

}  // namespace zelc::component::deployment
