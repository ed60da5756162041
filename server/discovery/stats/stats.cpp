#include "server/discovery/stats/stats.h"

#include <nlohmann/json.hpp>

namespace zelc::discovery::stats {

namespace {
std::string JoinIDs(const std::optional<std::vector<quarnapi::notifications::Notification>>& list) {
  std::string out;
  if (!list) return out;
  for (const auto& n : *list) out += (out.empty() ? "" : ",") + n.Id;
  return out;
}
}  // namespace

void PreCheckReport::SetNotifications(const quarnapi::notifications::Notifications& n) {
  Errors = JoinIDs(n.Errors);
  Warning = JoinIDs(n.Warnings);
}

Result<std::string> PreCheckReport::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["@id"] = ID;
  j["@type"] = Type;
  j["source_version"] = SourceVersion;
  j["target_version"] = TargetVersion;
  j["repo_type"] = RepoType;
  j["proxy_enabled"] = ProxyEnabled;
  j["upgrade_type"] = UpgradeType;
  j["errors"] = Errors;
  j["warning"] = Warning;
  j["status"] = Status;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string PreCheckReport::String() const {
  return "{" + ID + " " + Type + " " + SourceVersion + " " + TargetVersion + " " + RepoType + " " +
         (ProxyEnabled ? "true" : "false") + " " + UpgradeType + " " + Errors + " " + Warning + " " + Status + "}";
}

Result<std::string> Interop::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["@id"] = ID;
  j["@type"] = Type;
  j["target_version"] = TargetVersion;
  j["registered_prods"] = RegisteredProducts;
  j["extension_prods"] = Extensions;
  j["manual_registered_prods"] = ManualProducts;
  j["inventory_prods"] = InventoryProducts;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Interop::String() const {
  return "{" + ID + " " + Type + " " + TargetVersion + " " + RegisteredProducts + " " + Extensions + " " +
         ManualProducts + " " + InventoryProducts + "}";
}

Result<std::string> DepotManagerTelemetryData::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["@id"] = ID;
  j["@type"] = Type;
  j["source_version"] = SourceVersion;
  j["repo_type"] = RepoType;
  j["error_id"] = ErrorID;
  j["no_of_updates"] = NoOfUpdates;
  j["check_time"] = CheckTime;
  j["status"] = Status;
  j["proxy_enabled"] = ProxyEnabled;
  j["patches_available"] = PatchesAvailable;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string DepotManagerTelemetryData::String() const {
  return "{" + ID + " " + Type + " " + SourceVersion + " " + RepoType + " " + ErrorID + " " + std::to_string(NoOfUpdates) +
         " " + CheckTime + " " + Status + " " + ProxyEnabled + " " + PatchesAvailable + "}";
}

}  // namespace zelc::discovery::stats
