// JSON forms of the progress records: a Status as one object of its ten
// fields, a CombinedStatus as {"Status": ..., "SubStatus": [...]}.
//
//   auto text = progress::MarshalCombinedStatus(c);
//   auto back = progress::UnmarshalCombinedStatus(*text);
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "base/result.h"
#include "server/upgrade/progress/status.h"

namespace zelc::upgrade::progress {

std::string MarshalStatus(const Status& s);
Result<Status> UnmarshalStatus(std::string_view text);
std::string MarshalCombinedStatus(const CombinedStatus& c);
Result<CombinedStatus> UnmarshalCombinedStatus(std::string_view text);

// The same inside a larger document.
void StatusToJSON(nlohmann::ordered_json& j, const Status& s);
zelc::Status StatusFromJSON(const nlohmann::ordered_json& j, Status* out);
void CombinedStatusToJSON(nlohmann::ordered_json& j, const CombinedStatus& c);
zelc::Status CombinedStatusFromJSON(const nlohmann::ordered_json& j, CombinedStatus* out);

}  // namespace zelc::upgrade::progress
