// The update-history record of a finished migration-based upgrade, built
// from the staged package manifest and the upgrade context, and its
// delivery through the history client.
//
//   auto [version, info] = *internal::getUpdateSetParams(ctx, "8.0.2", upgradeContext);
//   internal::RecordUpgradeInformationOnKR(ctx, client, "8.0.2", upgradeContext);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/component/upgraderepo/config/config.h"
#include "server/upgrade/datamodels/upgrade_context.h"

namespace zelc::component::plomvar::internal {

using TimePoint = std::chrono::system_clock::time_point;

struct Message {
  std::string ID, DefaultMessage;
  std::vector<std::string> Args;
};

// The fields of the history service's record, by their wire names.
struct HistoryInternalInfo {
  std::string Name;                          // "name"
  TimePoint InstallDate{};                   // "install_date"
  std::string Product, Vendor;               // "product", "vendor"
  std::string KnowledgeBase, UpdateRepo;     // "knowledge_base", "update_repo" (URIs, may be empty)
  std::int64_t Build = 0;                    // "build"
  TimePoint EulaAcceptTime{};                // "eula_accept_time"
  std::optional<std::string> Tags;           // "tags"
  Message Description;                       // "description"
  std::string Priority, Severity, UpdateType;  // "priority", "severity", "update_type"
  std::optional<std::string> UpgradeType, ReleaseType, PayloadType;
  std::optional<bool> Critical;              // "critical"
  TimePoint ReleaseDate{};                   // "release_date"; the zero time when unknown
  std::optional<bool> QuickPatch;            // "quick_patch"
  bool RebootRequired = false;               // "reboot_required"
  std::int64_t Size = 0;                     // "size"
};

// The record's JSON form: date-times in RFC 3339 UTC with milliseconds,
// unset optional fields left out.
std::string ToJSON(const HistoryInternalInfo& info);

class HistoryClient {
 public:
  virtual ~HistoryClient() = default;
  virtual Status SetWithContext(const Context& ctx, const std::string& version, const HistoryInternalInfo& info) = 0;
};

// The staged package manifest's reader; replaceable as a whole.
extern std::function<Result<upgraderepo::config::RPMManifest>(const std::string& dir)> readRPMManifest;

Status RecordUpgradeInformationOnKR(const Context& ctx, HistoryClient& client, const std::string& sourceVersion,
                                    const upgrade::datamodels::UpgradeContext& uc);
// The version the record is filed under, and the record.
Result<std::pair<std::string, HistoryInternalInfo>> getUpdateSetParams(const Context& ctx,
                                                                      const std::string& sourceVersion,
                                                                      const upgrade::datamodels::UpgradeContext& uc);

// "UPGRADE" when the target's major part is higher, else "UPDATE" when its
// minor part (0 when missing) is, else "PATCH"; parts that are both decimal
// numbers compare as numbers.
std::string getReleaseType(std::string_view sourceVersion, std::string_view targetVersion);
std::string getPayloadType(std::string_view manifestType, std::string_view releaseType);
// A base-10 64-bit number, or nullopt.
std::optional<std::int64_t> getBuildNumber(std::string_view text);
// "March 5, 2024" or "March 05, 2024"; nullopt otherwise.
std::optional<TimePoint> getReleaseDate(std::string_view text);
// The text when it reads as a URI, else nullopt.
std::optional<std::string> getKnowledgeBaseURL(std::string_view text);

}  // namespace zelc::component::plomvar::internal
