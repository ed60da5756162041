// UTF-8 helpers of the codec: rune decoding, the XML character and name
// classes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kalto::xml {

inline constexpr uint32_t kRuneError = 0xFFFD;

// Decodes one rune at s[i]; size 1 with kRuneError for an invalid sequence.
uint32_t DecodeRune(std::string_view s, size_t i, size_t& size);
void AppendRune(std::string& out, uint32_t r);

// Tab, line feed, carriage return, U+0020-U+D7FF, U+E000-U+FFFD,
// U+10000-U+10FFFF.
inline bool InCharacterRange(uint32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

enum class CharCheck { Ok, InvalidUTF8, IllegalChar };
// Checks decoded text: valid UTF-8 of allowed characters only.
CharCheck CheckChars(std::string_view s);
// The first disallowed rune of s (after CheckChars gave IllegalChar).
uint32_t BadRune(std::string_view s);

// A name by the XML 1.0 (fourth edition) name classes.
bool IsXMLName(std::string_view s);

}  // namespace kalto::xml
