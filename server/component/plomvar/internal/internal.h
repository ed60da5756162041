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
#include "server/quarn/sdk/appliance/update/history.h"
#include "server/upgrade/datamodels/upgrade_context.h"

namespace zelc::component::plomvar::internal {

using TimePoint = std::chrono::system_clock::time_point;

// The history service's record and its client.
using HistoryInternalInfo = update::HistoryInternalInfo;
using HistoryClient = update::HistoryInternalClient;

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
// The text read as a URI, else nullopt.
std::optional<quarn::bindings::Uri> getKnowledgeBaseURL(std::string_view text);

}  // namespace zelc::component::plomvar::internal
