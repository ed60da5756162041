// The Korvane server's instance UUID, read from its instance file on every
// call.
//
//   auto uuid = helper::ReadInstanceUUID(ctx);
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace zelc::helper {

inline constexpr std::string_view kInstanceFile = "/etc/tarvik-yult/instance.cfg";

// The text after the first "=" (up to the next one, not trimmed, a CR
// before the line's LF kept) of the first line that holds "instanceUuid"
// and an "=".
Result<std::string> ReadInstanceUUID(const Context& ctx);

}  // namespace zelc::helper
