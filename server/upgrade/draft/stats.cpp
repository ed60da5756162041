#include "server/upgrade/draft/stats.h"

#include <nlohmann/json.hpp>

#include "server/helper/instance_uuid.h"
#include "server/logger/logger.h"

namespace zelc::upgrade::draft {

namespace {

using Json = nlohmann::ordered_json;

Json ToJson(const DraftTelemetryData& d) {
  Json j = Json::object();
  j["@id"] = d.ID;
  j["@type"] = d.Type;
  j["kr_uuid"] = d.KrUUID;
  j["source_version"] = d.SourceVersion;
  j["source_build"] = d.SourceBuild;
  j["target_version"] = d.TargetVersion;
  j["target_build"] = d.TargetBuild;
  j["error"] = d.Error ? Json(*d.Error) : Json(nullptr);
  j["target_location"] = d.TargetLocation;
  j["deployment_config"] = d.DeploymentConfig;
  j["network_mode"] = d.NetworkMode;
  j["resource_type"] = d.ResourceType;
  j["is_draft_complete"] = d.IsDraftComplete;
  j["target_location_type"] = d.TargetLocationType;
  j["network_config"] = d.NetworkConfig;
  j["switchover_type"] = d.SwitchoverType;
  return j;
}

template <class S>
void AppendErrors(const std::optional<S>& section, DraftTelemetryData& rec) {
  if (!section || !section->Notifications.Errors) return;
  for (const auto& n : *section->Notifications.Errors) {
    if (!rec.Error) rec.Error.emplace();
    rec.Error->push_back(n.Message.DefaultMessage);
  }
}

}  // namespace

Result<std::string> DraftTelemetryData::MarshalJSON() const {
  try {
    return ToJson(*this).dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Fail(std::string("json: cannot encode draft telemetry: ") + e.what());
  }
}

std::string DraftTelemetryData::String() const {
  return ToJson(*this).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<DraftTelemetryData> setDraftTelemetry(const Context& ctx, const SourceConfigFunc& getSourceConfig,
                                                    DraftTelemetryData rec, const UpgradeDraftInfo& draft,
                                                    const UpgradeDraftAppliancePlacementValidation& result) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Setting Draft Telemetry");
  auto cfg = getSourceConfig(ctx);
  if (!cfg) {
    log.Errorf("Error while getting update configs from source: {}", logger::TruncatedError(cfg.error().Text()));
    return std::nullopt;
  }
  log.Info("Got Source Config");
  rec.SourceVersion = cfg->Version;
  rec.SourceBuild = cfg->Build;
  rec.TargetVersion = draft.TargetVersion;
  rec.TargetBuild = draft.TargetKorvaneBuildNumber;
  if (draft.ResourcePathMoidType) {
    log.Info("Setting ResourcePath in draft telemetry");
    const auto& p = *draft.ResourcePathMoidType;
    auto slash = p.rfind('/');
    rec.ResourceType = slash == std::string::npos ? p : p.substr(slash + 1);
  }
  const auto& appliance = draft.ApplianceDeploymentConfig.Appliance;
  if (appliance.NetworkSettings) {
    log.Info("Setting NetworkSettings in draft telemetry");
    rec.NetworkMode = appliance.NetworkSettings->Mode.Text();
  }
  if (draft.DeploymentLocationConfig) {
    log.Info("Setting DeploymentLocationConfig in draft telemetry");
    rec.DeploymentConfig = draft.DeploymentLocationConfig->Text();
  }
  if (const auto& loc = draft.ApplianceDeploymentConfig.Location) {
    if (loc->Korvane) {
      log.Info("Setting config location");
      rec.TargetLocation =
          loc->Korvane->Connection && !loc->Korvane->Connection->Hostname.empty() ? "DIFFERENT" : "SAME";
      if (loc->Korvane->PlacementConfig.NetworkName) {
        rec.NetworkConfig = appliance.NetworkSettings ? "MANUAL" : "AUTOMATIC";
      }
      rec.TargetLocationType = "KR";
    } else {
      rec.TargetLocationType = "NODRI";
    }
  }
  if (draft.NetworkConfig) rec.NetworkConfig = draft.NetworkConfig->Text();
  if (draft.Switchover) {
    log.Info("Draft target selection is complete");
    rec.IsDraftComplete = true;
    rec.SwitchoverType = draft.Switchover->Text();
  }
  AppendErrors(result.Folder, rec);
  AppendErrors(result.Appliance, rec);
  AppendErrors(result.Network, rec);
  AppendErrors(result.Resource, rec);
  AppendErrors(result.DeploymentSize, rec);
  log.Infof("Draft Telemetry is set to {} ", logger::Truncated(rec.String()));
  return rec;
}

void sendTelemetry(const Context& ctx, DraftTelemetryData& rec) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Sending telemetry for draft patch operation");
  auto uuid = helper::ReadInstanceUUID(ctx);
  if (!uuid) {
    log.Errorf("Cannot get KR UUID to set it as ID for telemetry due to {}",
               logger::TruncatedError(uuid.error().Text()));
    return;
  }
  rec.KrUUID = *uuid;
  (void)telemetry::Publish(ctx, rec);
}

}  // namespace zelc::upgrade::draft
