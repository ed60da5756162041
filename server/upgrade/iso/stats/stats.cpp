#include "server/upgrade/iso/stats/stats.h"

#include <nlohmann/json.hpp>

namespace zelc::upgrade::iso::stats {

Result<std::string> StageTelemetryData::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["@id"] = ID;
  j["@type"] = Type;
  j["kr_uuid"] = KrUUID;
  j["source_version"] = SourceVersion;
  j["source_build"] = SourceBuild;
  j["target_version"] = TargetVersion;
  j["target_build"] = TargetBuild;
  j["invalid_source_topology"] = InvalidSourceTopology;
  j["upgrade_supported"] = UpgradeSupported;
  j["payload_valid"] = PayloadValid;
  j["error"] = Error;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string StageTelemetryData::String() const {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return "{" + ID + " " + Type + " " + KrUUID + " " + SourceVersion + " " + SourceBuild + " " + TargetVersion + " " +
         TargetBuild + " " + InvalidSourceTopology + " " + b(UpgradeSupported) + " " + b(PayloadValid) + " " + Error +
         "}";
}

}  // namespace zelc::upgrade::iso::stats
