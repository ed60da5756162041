// Draft telemetry: which choices users make in the upgrade wizard and which
// validation errors they meet, one record per draft update, sent to the
// appliance's local analytics service. Best effort: nothing here fails an
// update.
//
//   DraftTelemetryData rec;                       // Type "draft_patch_payload"
//   auto filled = setDraftTelemetry(ctx, cfg, rec, merged, result);
//   if (filled) sendTelemetry(ctx, *filled);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/telemetry/telemetry.h"
#include "server/upgrade/draft/types.h"

namespace zelc::upgrade::draft {

inline constexpr std::string_view kDraftTelemetryType = "draft_patch_payload";

struct DraftTelemetryData final : telemetry::Data {
  std::string ID;
  std::string Type = std::string(kDraftTelemetryType);
  std::string KrUUID;
  std::string SourceVersion;
  std::string SourceBuild;
  std::string TargetVersion;
  std::string TargetBuild;
  std::optional<std::vector<std::string>> Error;  // null when there are none
  std::string TargetLocation;
  std::string DeploymentConfig;
  std::string NetworkMode;
  std::string ResourceType;
  bool IsDraftComplete = false;
  std::string TargetLocationType;
  std::string NetworkConfig;
  std::string SwitchoverType;

  void SetKrID(const std::string& id) override { ID = id; }
  // Every field, in declaration order, under its key ("@id", "@type", ...).
  Result<std::string> MarshalJSON() const override;
  std::string String() const override;
};

// The appliance's update configuration (version, build).
using SourceConfigFunc = std::function<Result<serviceconfig::UpdateConfig>(const Context&)>;

// Fills rec from the merged draft and the validation result; nothing when
// the source configuration cannot be read.
std::optional<DraftTelemetryData> setDraftTelemetry(const Context& ctx, const SourceConfigFunc& getSourceConfig,
                                                    DraftTelemetryData rec, const UpgradeDraftInfo& draft,
                                                    const UpgradeDraftAppliancePlacementValidation& result);

// Stamps the instance UUID and publishes; nothing is sent without one.
void sendTelemetry(const Context& ctx, DraftTelemetryData& rec);

}  // namespace zelc::upgrade::draft
