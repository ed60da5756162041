// The telemetry record of a payload stage ("@type" "stage_upgrade_payload"),
// filled by the stage manager and the payload API, its keys written in a
// fixed order.
//
//   stats::StageTelemetryData t;       // Type already set
//   t.SourceVersion = cfg.Version;
//   telemetry::Publish(ctx, t);        // sets "@id"
#pragma once

#include <string>

#include "server/telemetry/telemetry.h"

namespace zelc::upgrade::iso::stats {

inline constexpr std::string_view kStageType = "stage_upgrade_payload";

struct StageTelemetryData final : telemetry::Data {
  std::string ID;                     // "@id"
  std::string Type{kStageType};       // "@type"
  std::string KrUUID;                 // "kr_uuid"
  std::string SourceVersion;          // "source_version"
  std::string SourceBuild;            // "source_build"
  std::string TargetVersion;          // "target_version"
  std::string TargetBuild;            // "target_build"
  std::string InvalidSourceTopology;  // "invalid_source_topology"
  bool UpgradeSupported = false;      // "upgrade_supported"
  bool PayloadValid = false;          // "payload_valid"
  std::string Error;                  // "error"

  void SetKrID(const std::string& id) override { ID = id; }
  Result<std::string> MarshalJSON() const override;
  std::string String() const override;
};

}  // namespace zelc::upgrade::iso::stats
