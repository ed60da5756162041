/*
 * Converts products to and from JSON through the functions nlohmann finds by argument type; a
 * target product reuses the plain product's pair and adds its own two keys.
 */
#include "server/datamodels/datamodels_json.h"

namespace zelc::datamodels {

void to_json(nlohmann::json& j, const Product& p) {
  j = nlohmann::json{{"Identifier", p.Identifier}, {"name", p.Name},       {"internal_name", p.InternalName},
                     {"version", p.Version},       {"auto", p.Auto},       {"deployments", p.Deployments},
                     {"Category", p.Category}};
}

void from_json(const nlohmann::json& j, Product& p) {
  // A missing or null key leaves the field as it was, so a default-built product keeps its
  // defaults; a value of another type throws.
  auto str = [&](const char* k, std::string* out) {
    if (auto it = j.find(k); it != j.end() && !it->is_null()) *out = it->get<std::string>();
  };
  str("Identifier", &p.Identifier);
  str("name", &p.Name);
  str("internal_name", &p.InternalName);
  str("version", &p.Version);
  if (auto it = j.find("auto"); it != j.end() && !it->is_null()) p.Auto = it->get<bool>();
  if (auto it = j.find("deployments"); it != j.end() && !it->is_null()) {
    p.Deployments = it->get<std::vector<std::string>>();
  }
  str("Category", &p.Category);
}

void to_json(nlohmann::json& j, const TargetProduct& p) {
  // Must come first: it replaces the whole of j, so keys set earlier would be lost.
  to_json(j, p.product);
  j["target_version"] = p.TargetVersion;
  j["upgrade_rank"] = p.UpgradeRank;
}

void from_json(const nlohmann::json& j, TargetProduct& p) {
  from_json(j, p.product);
  // Unlike the product's fields, a missing key here overwrites the field with an empty string.
  p.TargetVersion = j.value("target_version", "");
  p.UpgradeRank = j.value("upgrade_rank", "");
}

}  // namespace zelc::datamodels
