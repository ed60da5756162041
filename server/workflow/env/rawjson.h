// Small JSON text helpers for the forms whose exact text matters: the
// environment keeps each value as the JSON text it was given, and the
// execution state is written byte for byte in a fixed key order.
//
//   std::string out;
//   rawjson::AppendQuoted(&out, "a<b");            // "a<b" (no HTML escapes)
//   auto end = rawjson::Scan(text, 0);             // end of the first value
//   rawjson::ForEachMember(obj, [](std::string key, std::string_view raw) {...});
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelc::workflow::env::rawjson {

// Appends s as a JSON string: '"', '\\' and control characters escaped, "<",
// ">" and "&" kept, U+2028/U+2029 escaped and invalid UTF-8 replaced by
// U+FFFD.
void AppendQuoted(std::string* out, std::string_view s);

// Validates the one JSON value that starts at pos (after white space) and
// returns the position just past it.
Result<std::size_t> Scan(std::string_view text, std::size_t pos);
// The text with white space outside strings removed. REQUIRES: valid JSON.
std::string Compact(std::string_view value);
// text must hold exactly one JSON value (white space around it allowed).
Status Validate(std::string_view text);
// Decodes a JSON string literal (with its quotes).
Result<std::string> Unquote(std::string_view literal);

// Calls fn for each member of the JSON object in text, in order, with the
// decoded key and the raw (uncompacted) value text. Fails when text is not
// one object; a failure of fn stops the walk and is returned.
Status ForEachMember(std::string_view text,
                     const std::function<Status(std::string key, std::string_view raw)>& fn);

// The first non-white-space character, or 0 for blank text.
char FirstChar(std::string_view text);

}  // namespace zelc::workflow::env::rawjson
