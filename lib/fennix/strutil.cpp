/*
 * Parses and compares text, and converts bytes to and from Base64. ParseLong and ParseBool first
 * pass their input through Trim, so surrounding whitespace does not matter, and ParseBool also
 * through ToLower. Text that a parser or the Base64 decoder cannot accept raises an exception and
 * never yields a default. No function here keeps state between calls.
 */
#include "lib/fennix/strutil.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "lib/fennix/exception.h"

namespace Fennix {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet. The padding '=' gives -1 like any other foreign character, so callers deal
// with it separately.
int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool Base64_ValidEncoding(std::string_view t) {
  if (t.size() % 4 != 0) return false;
  size_t pad = 0;
  if (!t.empty() && t.back() == '=') ++pad;
  if (t.size() >= 2 && t[t.size() - 2] == '=') ++pad;
  // Only the last two places may hold '='. In "ab=c" pad is 1, so the loop covers three characters
  // and fails at the '='.
  for (size_t i = 0; i < t.size() - pad; ++i)
    if (Value(t[i]) < 0) return false;
  return true;
}

namespace StringUtil {

long ParseLong(std::string_view text) {
  std::string s = Trim(text);
  if (s.empty()) throw NumberFormatException("not a number: '" + std::string(text) + "'");
  // strtol leaves errno alone on success, so a stale ERANGE would pass for an overflow.
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  // The whole text must be used up: "12x" stops at the x and is refused.
  if (*end != '\0') throw NumberFormatException("not a number: '" + std::string(text) + "'");
  if (errno == ERANGE) throw NumberRangeException("number out of range: '" + s + "'");
  return v;
}

bool ParseBool(std::string_view text) {
  std::string s = ToLower(Trim(text));
  if (s == "true" || s == "1" || s == "yes") return true;
  if (s == "false" || s == "0" || s == "no") return false;
  throw NumberFormatException("not a boolean: '" + std::string(text) + "'");
}

// substr clamps to the length of s, so a text shorter than the prefix just compares unequal.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

int CompareIgnoringCase(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // tolower is undefined for negative values other than EOF, hence the cast from a possibly
    // signed char.
    int ca = std::tolower(static_cast<unsigned char>(a[i]));
    int cb = std::tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string ToUpper(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

std::string ToLower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string Base64Encode(const unsigned char* d, size_t n) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes reserve 8.
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < n; i += 3) {
    uint32_t v = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < n) {
    // One or two bytes remain. For the bytes 4D 61 v is 4D6100 in hex, which gives "TWE="; 4D
    // alone gives "TQ==".
    uint32_t v = d[i] << 16;
    if (i + 1 < n) v |= d[i + 1] << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::vector<unsigned char> Base64Decode(std::string_view t) {
  if (!Base64_ValidEncoding(t)) throw Base64FormatException("invalid Base64 text");
  std::vector<unsigned char> out;
  out.reserve(t.size() / 4 * 3);
  for (size_t i = 0; i < t.size(); i += 4) {
    int a = Value(t[i]), b = Value(t[i + 1]);
    int c = t[i + 2] == '=' ? -1 : Value(t[i + 2]);
    int d = t[i + 3] == '=' ? -1 : Value(t[i + 3]);
    if (c < 0 && d >= 0) throw Base64FormatException("invalid Base64 padding");
    if ((c < 0 || d < 0) && i + 4 != t.size()) throw Base64FormatException("invalid Base64 padding");
    uint32_t v = (a << 18) | (b << 12) | ((c < 0 ? 0 : c) << 6) | (d < 0 ? 0 : d);
    out.push_back(static_cast<unsigned char>(v >> 16));
    // A padded place yields no byte: "TWE=" has d at -1 and gives the two bytes 4D 61.
    if (c >= 0) out.push_back(static_cast<unsigned char>(v >> 8));
    if (d >= 0) out.push_back(static_cast<unsigned char>(v));
  }
  return out;
}

std::string StrCatList(std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  for (auto p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : parts) out.append(p);
  return out;
}

}  // namespace StringUtil
}  // namespace Fennix
