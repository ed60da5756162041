// Points in time as the workflow's files write them.
//
//   FormatRFC3339Nano(t)  -> "2026-12-15T03:04:05.1Z"  (fraction only when not zero)
//   FormatMillis(t)       -> "2026-12-15T03:04:05.100Z"
//   ParseRFC3339("2026-12-15T05:04:05+02:00") -> 03:04:05 UTC
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelc::workflow::env {

using Time = std::chrono::system_clock::time_point;

// RFC 3339 in UTC ("Z"), with up to nine fractional digits, trailing zeros
// dropped and no fraction when it is zero.
std::string FormatRFC3339Nano(Time t);
// The same appended to *out, for writers of long texts.
void AppendRFC3339Nano(std::string* out, Time t);
// The same with exactly three fractional digits (milliseconds, truncated).
std::string FormatMillis(Time t);
// Reads an RFC 3339 text ("Z" or a numeric offset, up to nine fractional
// digits). Fails for texts out of the clock's range.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace zelc::workflow::env
