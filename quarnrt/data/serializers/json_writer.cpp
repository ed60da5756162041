/*
 * Turns strings, integers, doubles, bytes and JsonValue trees into JSON text, and reads base64
 * back. Strings and doubles go through templates that fill either a growing string or a raw
 * buffer, so both outputs get the same bytes. The size functions compute the length of that text
 * without writing it; they repeat the writers' rules, so a change to one side must be made to the
 * other as well. A buffer writer checks no bounds: the caller provides the room first and gets
 * back the end of what was written.
 */
#include "quarnrt/data/serializers/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/core.h>
#include <fmt/format.h>

namespace quarn::data::serializers {

namespace {

// 0: copy as is; 1: needs escaping or is the start of a multi-byte sequence.
// '<', '>' and '&' are 2: escaped only with escapeHtml.
constexpr std::array<std::uint8_t, 256> MakeClassTable() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  t['<'] = 2;
  t['>'] = 2;
  t['&'] = 2;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 1;
  return t;
}
constexpr auto kClass = MakeClassTable();
constexpr char kHex[] = "0123456789abcdef";

// The two outputs the writers below fill: a string that grows, and a
// buffer whose room the caller made sure of.
struct StringOut {
  std::string& s;
  void append(const char* p, std::size_t n) { s.append(p, n); }
  void append(std::size_t n, char c) { s.append(n, c); }
  void push_back(char c) { s.push_back(c); }
};
struct PtrOut {
  char* p;
  void append(const char* q, std::size_t n) {
    // Both words are read before either is written. For n = 11 the first covers bytes 0 to 7 and
    // the second bytes 3 to 10; the overlap is written twice with the same values.
    if (n <= 16 && n >= 8) {  // most names and texts: two overlapping words
      std::uint64_t a, b;
      std::memcpy(&a, q, 8);
      std::memcpy(&b, q + n - 8, 8);
      std::memcpy(p, &a, 8);
      std::memcpy(p + n - 8, &b, 8);
    } else {
      std::memcpy(p, q, n);
    }
    p += n;
  }
  void append(std::size_t n, char c) {
    std::memset(p, c, n);
    p += n;
  }
  void push_back(char c) { *p++ = c; }
};

template <class Out>
void AppendU(Out& out, unsigned cp) {
  char buf[6] = {'\\', 'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF], kHex[cp & 0xF]};
  out.append(buf, 6);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  std::size_t n = s.size() - i;
  auto cont = [&](std::size_t k) { return (b(i + k) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms and match no range here, so they end
  // at the final return 0, as do stray continuation bytes and 0xF5 and above. The length is tested
  // before any following byte is read.
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(1) || !cont(2)) return 0;
    unsigned c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 > 0x9F) return 0;   // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    unsigned c1 = b(i + 1);
    // Below 0x90 the sequence is overlong; in the next test, above 0x8F it lies past U+10FFFF.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// The first index from i on whose byte may need escaping, taking eight
// bytes a step while none of them does (their classes ORed against the
// classes that escape: 1, and 2 with escapeHtml).
inline std::size_t SkipPlain(std::string_view s, std::size_t i, std::uint8_t escapes) {
  // The result is the start of the block that holds such a byte, or of a tail shorter than eight,
  // so callers must still classify byte by byte from there. Twenty plain bytes give 16.
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
#if defined(__SSE2__)
  // Sixteen bytes a step: below 0x20 or from 0x80 on (one signed compare),
  // a quote or a backslash, and with escapeHtml <, > or &.
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  const bool html = (escapes & 2) != 0;
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    // As signed bytes, 0x80 to 0xFF are -128 to -1, so the one test against 0x20 catches them
    // along with the control characters.
    __m128i m = _mm_or_si128(_mm_cmplt_epi8(v, space),
                             _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (html) {
      m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    }
    if (_mm_movemask_epi8(m) != 0) break;
    i += 16;
  }
#endif
  // Also runs after the wide loop stops, and can still pass the first half of a block whose
  // special byte is in the second.
  while (i + 8 <= n) {
    std::uint8_t m = kClass[b[i]] | kClass[b[i + 1]] | kClass[b[i + 2]] | kClass[b[i + 3]] | kClass[b[i + 4]] |
                     kClass[b[i + 5]] | kClass[b[i + 6]] | kClass[b[i + 7]];
    if ((m & escapes) != 0) break;
    i += 8;
  }
  return i;
}

template <class Out>
void Quote(Out& out, std::string_view s, bool escapeHtml) {
  out.push_back('"');
  // Class 2 (<, >, &) is copied unless HTML escaping is on.
  const std::uint8_t copyClass = escapeHtml ? 0 : 2;
  const std::uint8_t escapes = escapeHtml ? 3 : 1;
  // Bytes from start up to i are accepted but not yet copied; they go out in one append when an
  // escape is due or the text ends. For a"b, the quote at 1 flushes a, writes \" and sets start to
  // 2; b follows after the loop.
  std::size_t start = 0;
  std::size_t i = SkipPlain(s, 0, escapes);
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint8_t cls = kClass[c];
    if (cls == 0 || cls == copyClass) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t len = Utf8Length(s, i);
      if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out.append(s.data() + start, i - start);
        AppendU(out, 0x2028 + (static_cast<unsigned char>(s[i + 2]) - 0xA8));
        i += 3;
        start = i;
        continue;
      }
      if (len != 0) {
        i += len;
        continue;
      }
      out.append(s.data() + start, i - start);
      out.append("\\ufffd", 6);
      ++i;
      start = i;
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"':
        out.append("\\\"", 2);
        break;
      case '\\':
        out.append("\\\\", 2);
        break;
      case '\n':
        out.append("\\n", 2);
        break;
      case '\r':
        out.append("\\r", 2);
        break;
      case '\t':
        out.append("\\t", 2);
        break;
      default:
        AppendU(out, c);
    }
    ++i;
    start = i;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

}  // namespace

void AppendString(std::string& out, std::string_view s, bool escapeHtml) {
  StringOut o{out};
  Quote(o, s, escapeHtml);
}

// Needs room for StringSize(s, escapeHtml) bytes, measured with the same flag. No terminating zero
// is written.
char* WriteString(char* p, std::string_view s, bool escapeHtml) {
  PtrOut o{p};
  Quote(o, s, escapeHtml);
  return o.p;
}

std::size_t StringSize(std::string_view s, bool escapeHtml) {
  const std::uint8_t copyClass = escapeHtml ? 0 : 2;
  std::size_t size = s.size() + 2;
  const std::size_t n = s.size();
  for (std::size_t i = SkipPlain(s, 0, escapeHtml ? 3 : 1); i < n;) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint8_t cls = kClass[c];
    if (cls == 0 || cls == copyClass) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t len = Utf8Length(s, i);
      if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        size += 3;  // three bytes become \u202X
        i += 3;
      } else if (len != 0) {
        i += len;
      } else {
        size += 5;  // one byte becomes \ufffd
        ++i;
      }
      continue;
    }
    // \" \\ \n \r \t, else \u00XX.
    size += (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t') ? 1 : 5;
    ++i;
  }
  return size;
}

std::size_t IntSize(std::int64_t n) {
  // Negated as unsigned because the lowest int64 has no positive counterpart, and negating it as
  // signed would overflow.
  std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  // Counts the sign and the first digit; each division adds one more. For -120: 2, then 3 at 12
  // and 4 at 1.
  std::size_t size = n < 0 ? 2 : 1;
  while (u >= 10) {
    u /= 10;
    ++size;
  }
  return size;
}

void AppendInt(std::string& out, std::int64_t n) {
  char buf[24];
  out.append(buf, static_cast<std::size_t>(WriteInt(buf, n) - buf));
}

// The longest value, -9223372036854775808, is exactly 20 characters, so the conversion cannot run
// out of room.
char* WriteInt(char* p, std::int64_t n) { return std::to_chars(p, p + 20, n).ptr; }

namespace {

// The shortest round-trip digits of a finite a > 0 (Dragonbox, fmt's own,
// about twice as fast as std::to_chars' Ryu here, and without a text to
// take apart again): a is sig times ten to the power exp - nd + 1, sig has
// nd digits and no trailing zero (fmt drops them).
struct Decimal {
  std::uint64_t sig;
  std::size_t nd;
  int exp;  // of the first digit: 0.0125 is 125, 3, -2
};
constexpr std::uint64_t kPow10[20] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull,
                                      10000000ull, 100000000ull, 1000000000ull, 10000000000ull,
                                      100000000000ull, 1000000000000ull, 10000000000000ull,
                                      100000000000000ull, 1000000000000000ull, 10000000000000000ull,
                                      100000000000000000ull, 1000000000000000000ull,
                                      10000000000000000000ull};
// Zero must be handled by the caller: __builtin_clzll is undefined for it.
Decimal ShortestDecimal(double a) {
  auto dec = fmt::detail::dragonbox::to_decimal(a);
  // The count from the bit width, set right by one comparison.
  const int t = ((64 - __builtin_clzll(dec.significand)) * 1233) >> 12;
  // 1233 / 4096 approximates log10(2), so t is the digit count or one less. For 125, 7 bits give t
  // = 2, and 125 is not below 100, so nd is 3. For 99, t is 2 as well, but 99 is below 100, so nd
  // is 2.
  const int nd = t + 1 - (dec.significand < kPow10[t] ? 1 : 0);
  return {dec.significand, static_cast<std::size_t>(nd), dec.exponent + nd - 1};
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Those digits as text (0 is "0" and 0), for a finite a >= 0.
struct Digits {
  char d[24];
  std::size_t n;
  int exp;
};
Digits ShortestDigits(double a) {
  Digits r;
  if (a == 0) {
    r.d[0] = '0';
    r.n = 1;
    r.exp = 0;
    return r;
  }
  const Decimal dec = ShortestDecimal(a);
  r.n = dec.nd;
  r.exp = dec.exp;
  std::uint64_t v = dec.sig;
  // Filled from the back, two digits a step, which works because the count is already known: 12345
  // writes 45, then 23, then the single 1 at the front.
  char* p = r.d + r.n;
  while (v >= 100) {
    const auto i = static_cast<std::size_t>(v % 100) * 2;
    v /= 100;
    p -= 2;
    std::memcpy(p, kDigitPairs + i, 2);
  }
  if (v >= 10) {
    p -= 2;
    std::memcpy(p, kDigitPairs + static_cast<std::size_t>(v) * 2, 2);
  } else {
    *--p = static_cast<char>('0' + v);
  }
  return r;
}

// The shortest round-trip digits of d laid out in plain notation, padded
// with zeros (1.2345678901234568e20 is 123456789012345680000, not the exact
// binary value's digits).
template <class Out>
void AppendShortestFixed(Out& out, double d) {
  // signbit rather than d < 0, so that negative zero keeps its sign and becomes -0.
  if (std::signbit(d)) out.push_back('-');
  const Digits g = ShortestDigits(std::fabs(d));
  const char* digits = g.d;
  const std::size_t nd = g.n;
  // 1500 has digits 15 and exponent 3, so intLen is 4 and two zeros follow. 12.5 has 125 and 1,
  // split after two digits. 0.0125 has 125 and -2: "0.", one zero, then 125.
  if (g.exp >= 0) {
    std::size_t intLen = static_cast<std::size_t>(g.exp) + 1;
    if (nd <= intLen) {
      out.append(digits, nd);
      out.append(intLen - nd, '0');
    } else {
      out.append(digits, intLen);
      out.push_back('.');
      out.append(digits + intLen, nd - intLen);
    }
  } else {
    out.append("0.", 2);
    out.append(static_cast<std::size_t>(-g.exp - 1), '0');
    out.append(digits, nd);
  }
}

// The clean form of a finite double; at most kCleanDoubleRoom bytes.
template <class Out>
void CleanDouble(Out& out, double d) {
  double a = std::fabs(d);
  // Zero is excluded first; being below 1e-6, it would otherwise be written with an exponent.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // 1e-7, 1.5e+21: the exponent without leading zeros.
    if (std::signbit(d)) out.push_back('-');
    const Digits g = ShortestDigits(a);
    out.push_back(g.d[0]);
    if (g.n > 1) {
      out.push_back('.');
      out.append(g.d + 1, g.n - 1);
    }
    // Holds e, the sign and at most three digits, as a double's decimal exponent stays within -324
    // to 308.
    char e[8];
    e[0] = 'e';
    e[1] = g.exp < 0 ? '-' : '+';
    char* end = std::to_chars(e + 2, e + sizeof e, g.exp < 0 ? -g.exp : g.exp).ptr;
    out.append(e, static_cast<std::size_t>(end - e));
    return;
  }
  AppendShortestFixed(out, d);
}

}  // namespace

bool AppendTypedDouble(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  std::size_t start = out.size();
  StringOut o{out};
  AppendShortestFixed(o, d);
  // The search begins at this number, since a point in earlier output must not count. 3 becomes
  // 3.0, while 2.5 stays as it is.
  if (out.find('.', start) == std::string::npos) out.append(".0");
  return true;
}

bool AppendCleanDouble(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  // The finite check above also means WriteCleanDouble cannot return null here, which the pointer
  // subtraction relies on.
  char buf[kCleanDoubleRoom];
  out.append(buf, static_cast<std::size_t>(WriteCleanDouble(buf, d) - buf));
  return true;
}

// Returns null and writes nothing for NaN and infinities; otherwise p needs kCleanDoubleRoom bytes
// or the room CleanDoubleSize reports.
char* WriteCleanDouble(char* p, double d) {
  if (!std::isfinite(d)) return nullptr;
  PtrOut o{p};
  CleanDouble(o, d);
  return o.p;
}

// From the digits' count and exponent alone, without laying them out.
std::size_t CleanDoubleSize(double d) {
  if (!std::isfinite(d)) return 0;
  const std::size_t sign = std::signbit(d) ? 1 : 0;
  const double a = std::fabs(d);
  // Zero is one digit, and must leave before ShortestDecimal, which does not accept it.
  if (a == 0) return sign + 1;
  const Decimal g = ShortestDecimal(a);
  if (a < 1e-6 || a >= 1e21) {
    const int x = g.exp < 0 ? -g.exp : g.exp;
    // Digits, a point if there are several, e with its sign, then the exponent's digits. 1.5e+21
    // is 2 + 1 + 2 + 2 = 7.
    return sign + g.nd + (g.nd > 1 ? 1 : 0) + 2 + (x >= 100 ? 3 : x >= 10 ? 2 : 1);
  }
  // "0.", the zeros after the point, then the digits: 0.0125 is 2 + 1 + 3 = 6.
  if (g.exp < 0) return sign + 2 + static_cast<std::size_t>(-g.exp - 1) + g.nd;
  const std::size_t intLen = static_cast<std::size_t>(g.exp) + 1;
  return sign + (g.nd <= intLen ? intLen : g.nd + 1);
}

std::string UnsupportedDoubleText(double d) {
  std::string v = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  return "json: unsupported value: " + v;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void AppendBase64(std::string& out, const Bytes& in) {
  std::size_t n = in.size();
  std::size_t start = out.size();
  // Every started group of three bytes takes four symbols, so 4 bytes need 8. The string is sized
  // once and then filled through p.
  out.resize(start + (n + 2) / 3 * 4);
  char* p = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    *p++ = kB64[v >> 18];
    *p++ = kB64[(v >> 12) & 63];
    *p++ = kB64[(v >> 6) & 63];
    *p++ = kB64[v & 63];
  }
  // One or two bytes remain. The single byte M gives TQ==: its eight bits fill one symbol and two
  // bits of the next, and padding completes the group.
  if (i < n) {
    std::uint32_t v = in[i] << 16;
    if (i + 1 < n) v |= in[i + 1] << 8;
    *p++ = kB64[v >> 18];
    *p++ = kB64[(v >> 12) & 63];
    *p++ = i + 1 < n ? kB64[(v >> 6) & 63] : '=';
    *p++ = '=';
  }
}

constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
  std::array<std::int8_t, 256> t{};
  // -1 marks bytes outside the alphabet, so 0 can stand for the symbol A.
  for (auto& x : t) x = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kB64Dec = MakeDecodeTable();

zelc::Error IllegalBase64(std::size_t at) { return zelc::Error(fmt::format("illegal base64 data at input byte {}", at)); }
}  // namespace

// The base64 alphabet has no character that JSON or HTML escaping would change, so the text goes
// between the quotes directly.
void AppendQuotedBase64(std::string& out, const Bytes& bytes) {
  out.push_back('"');
  AppendBase64(out, bytes);
  out.push_back('"');
}

std::string Base64Encode(const Bytes& bytes) {
  std::string out;
  AppendBase64(out, bytes);
  return out;
}

zelc::Result<Bytes> Base64Decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::size_t i = 0;
  const std::size_t n = text.size();
  // Gathers one quantum of four symbols, skipping line breaks.
  while (i < n) {
    int vals[4];
    std::size_t got = 0;
    std::size_t pad = 0;
    while (got < 4) {
      while (i < n && (text[i] == '\n' || text[i] == '\r')) ++i;
      if (i == n) {
        // Input may end only between quanta, so empty text decodes to no bytes, while abc without
        // its padding is an error.
        if (got == 0) return out;
        return zelc::Fail(IllegalBase64(i - got));
      }
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '=') {
        // Padding is valid only in the last two places of a quantum.
        if (got < 2) return zelc::Fail(IllegalBase64(i));
        // Two symbols must be followed by two padding signs, and three by one.
        pad = 4 - got;
        std::size_t padAt = i;
        ++i;
        if (pad == 2) {
          while (i < n && (text[i] == '\n' || text[i] == '\r')) ++i;
          if (i == n) return zelc::Fail(IllegalBase64(n));
          if (text[i] != '=') return zelc::Fail(IllegalBase64(padAt));
          ++i;
        }
        while (i < n && (text[i] == '\n' || text[i] == '\r')) ++i;
        // Padding ends the data: only line breaks may follow it.
        if (i < n) return zelc::Fail(IllegalBase64(i));
        break;
      }
      int v = kB64Dec[c];
      if (v < 0) return zelc::Fail(IllegalBase64(i));
      vals[got++] = v;
      ++i;
    }
    std::uint32_t x = 0;
    // Symbols missing because of padding count as zero bits. TQ== gives 19, 16, 0, 0, whose top
    // byte is 77, the letter M; got then decides how many of the three bytes are real.
    for (std::size_t k = 0; k < 4; ++k) x = (x << 6) | (k < got ? static_cast<std::uint32_t>(vals[k]) : 0);
    out.push_back(static_cast<std::uint8_t>(x >> 16));
    if (got >= 3) out.push_back(static_cast<std::uint8_t>(x >> 8));
    if (got == 4) out.push_back(static_cast<std::uint8_t>(x));
    if (pad) break;
  }
  return out;
}

// Calls itself once per nesting level. Members are written in stored order, so an object with
// sorted members gives the same text however it was built.
void AppendJson(std::string& out, const JsonValue& v, bool escapeHtml) {
  switch (v.kind()) {
    case JsonValue::Kind::kNull:
      out.append("null");
      return;
    case JsonValue::Kind::kBool:
      out.append(v.AsBool() ? "true" : "false");
      return;
    case JsonValue::Kind::kNumber:
      // Written digit for digit, with no conversion that could round it.
      out.append(v.Text());
      return;
    case JsonValue::Kind::kString:
      AppendString(out, v.Text(), escapeHtml);
      return;
    case JsonValue::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.Items()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJson(out, item, escapeHtml);
      }
      out.push_back(']');
      return;
    }
    case JsonValue::Kind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& m : v.Members()) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, m.name, escapeHtml);
        out.push_back(':');
        AppendJson(out, m.value, escapeHtml);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string ToJsonText(const JsonValue& v) {
  std::string out;
  AppendJson(out, v, true);
  return out;
}

// A text id is quoted and an integer id is not, so "7" and 7 stay distinct; an absent id becomes
// null.
void AppendRpcId(std::string& out, const RpcId& id) {
  if (const auto* s = std::get_if<std::string>(&id)) {
    AppendString(out, *s, true);
  } else if (const auto* n = std::get_if<std::int64_t>(&id)) {
    AppendInt(out, *n);
  } else {
    out.append("null");
  }
}

}  // namespace quarn::data::serializers
