// Base64 (RFC 4648, standard alphabet) as schemup's command line uses it.
//
//   if (!schemup::IsBase64Text(arg, 256)) ...;
//   std::string dsn = schemup::Base64Decode(arg);   // "" when it fails
//   std::string enc = schemup::Base64Encode(dsn);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace schemup {

// Whether the first min(length, text.size()) characters are letters, digits,
// "+", "/" or "="; an empty text passes.
bool IsBase64Text(std::string_view text, std::size_t length);

// Decodes up to the first "=" or the end; white space is skipped. Any other
// character outside the alphabet, or more data than Base64DecodedLength
// allows, makes it fail: the result is then empty.
std::string Base64Decode(std::string_view text);

// Standard alphabet with "=" padding, no line breaks.
std::string Base64Encode(std::string_view bytes);

// Bytes needed for the encoded text of n bytes, the terminating NUL included.
std::size_t Base64EncodedLength(std::size_t n);
// Most bytes a text of this length can decode to.
std::size_t Base64DecodedLength(std::string_view text);

// Whether every character is of the Base64 alphabet or "=" (no quote, no
// space): such a text can stand between single quotes in a shell command.
bool IsPureBase64(std::string_view text);

}  // namespace schemup
