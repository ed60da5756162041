// Base64 for the security code (tokens, signatures, certificates).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quarn::security {

// Standard alphabet with padding.
std::string Base64Encode(std::string_view in);
// Standard alphabet with padding, or, with url, the URL-safe alphabet
// without padding (as in JSON Web Tokens).
zelc::Result<std::string> Base64Decode(std::string_view in, bool url = false);

}  // namespace quarn::security
