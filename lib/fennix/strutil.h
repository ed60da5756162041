// String helpers of the support library: parsers that raise on bad text,
// case helpers and Base64 with the standard alphabet and "=" padding.
//
//   long n = Fennix::StringUtil::ParseLong("42");   // NumberFormatException on "x"
//   std::string b = Fennix::StringUtil::Base64Encode(bytes);
//   std::string p = Fennix::StringUtil::StrCat(dir, "/", name);
#pragma once

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace Fennix {

bool Base64_ValidEncoding(std::string_view text);

namespace StringUtil {

long ParseLong(std::string_view text);  // NumberFormatException, NumberRangeException
bool ParseBool(std::string_view text);  // "true"/"false"/"1"/"0"/"yes"/"no"; NumberFormatException
bool StartsWith(std::string_view s, std::string_view prefix);
int CompareIgnoringCase(std::string_view a, std::string_view b);  // 0 when equal
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);
std::string Trim(std::string_view s);

// The texts joined in order, with one allocation.
std::string StrCatList(std::initializer_list<std::string_view> parts);
template <class... A>
  requires(std::convertible_to<const A&, std::string_view> && ...)
std::string StrCat(const A&... parts) {
  return StrCatList({std::string_view(parts)...});
}

std::string Base64Encode(const unsigned char* data, size_t n);
inline std::string Base64Encode(std::string_view s) {
  return Base64Encode(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}
// Base64FormatException on text that is not valid Base64.
std::vector<unsigned char> Base64Decode(std::string_view text);

}  // namespace StringUtil
}  // namespace Fennix
