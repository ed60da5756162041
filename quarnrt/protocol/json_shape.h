// A cheap look at a JSON text before anything walks it: how deep its
// containers nest and whether anything but white space follows the first
// value. One pass, no recursion, so it is safe on any client bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace quarn::protocol {

// The deepest nesting a request body may have. The typed form wraps every
// structure in two objects, so this leaves room for about sixty levels of
// data, while every recursive walk of a request stays far from the stack's end.
inline constexpr std::size_t kMaxRequestJsonDepth = 128;

struct JsonShape {
  std::size_t depth = 0;  // deepest container nesting seen (stops counting past the limit)
  bool trailing = false;  // bytes other than white space after the first value
};

// Scans text up to where nesting passes limit (then depth is limit + 1).
// It does not validate the JSON; the parser does that.
JsonShape ScanJson(std::string_view text, std::size_t limit = kMaxRequestJsonDepth);

}  // namespace quarn::protocol
