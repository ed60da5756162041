// JSON forms of the discovery records (pulls in nlohmann).
#pragma once

#include <nlohmann/json.hpp>

#include "server/datamodels/datamodels.h"

namespace zelc::datamodels {

void to_json(nlohmann::json& j, const Product& p);
void from_json(const nlohmann::json& j, Product& p);
void to_json(nlohmann::json& j, const TargetProduct& p);
void from_json(const nlohmann::json& j, TargetProduct& p);

}  // namespace zelc::datamodels
