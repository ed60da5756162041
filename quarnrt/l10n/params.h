// The named parameters of a localized message.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace quarn::l10n {

// Parameter name to parameter text, ordered by name.
using Params = std::map<std::string, std::string, std::less<>>;

}  // namespace quarn::l10n
