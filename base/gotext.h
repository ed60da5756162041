// The printed forms that the service's texts share with their peers:
// durations as "1h30m0s", "90ms" (FormatDuration), duration texts with
// units ns/us/ms/s/m/h read back (ParseDuration), lists as "[a b c]".
//
//   FormatDuration(std::chrono::minutes(90)) == "1h30m0s"
//   ParseDuration("1h30m") -> 5400s
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelc {

std::string FormatDuration(std::chrono::nanoseconds d);
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// "[" elements separated by one blank "]".
std::string FormatList(const std::vector<std::string>& items);

}  // namespace zelc
