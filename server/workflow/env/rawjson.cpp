/*
 * Checks, slices, quotes and unquotes JSON directly on its text, without building a tree. One half
 * is plain functions over positions: ScanAt and its helpers take the index where a token starts
 * and return the index just past it, or an error naming the offending character and its offset.
 * Validate and ForEachMember are built on that walk, so a member's value is handed on as a slice
 * of the input. The other half is Reader, a cursor (pos_) over one text (t_) that answers true or
 * false without an error text and moves the cursor past what it accepted.
 */
#include "server/workflow/env/rawjson.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdint>

namespace zelc::workflow::env::rawjson {

namespace {

// The four blanks JSON allows between tokens; std::isspace would also let \v and \f through.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipSpace(std::string_view t, std::size_t pos) {
  while (pos < t.size() && IsSpace(t[pos])) ++pos;
  return pos;
}

// what completes the sentence after the character, as in "invalid character 'x' in literal (offset
// 3)". A pos at or past the end gives the end-of-input message instead, so callers may pass a
// position they have not bounds-checked.
zelc::Error SyntaxError(std::string_view t, std::size_t pos, std::string_view what) {
  if (pos >= t.size()) return zelc::Error("unexpected end of JSON input");
  unsigned char c = static_cast<unsigned char>(t[pos]);
  // Bytes outside printable ASCII are shown in hex, so the message stays plain ASCII: a 0x1f byte
  // appears as '\x1f'.
  std::string shown = c >= 0x20 && c < 0x7f ? fmt::format("'{}'", static_cast<char>(c))
                                            : fmt::format("'\\x{:02x}'", c);
  return zelc::Error(fmt::format("invalid character {} {} (offset {})", shown, what, pos));
}

// Length of the UTF-8 sequence at s[i], or 0 when it is invalid.
std::size_t Utf8Len(std::string_view s, std::size_t i, std::uint32_t* cp) {
  // Reads relative to i without a bounds check: i must be inside s, and the later bytes are read
  // only after the length test below.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  std::size_t n;
  std::uint32_t v;
  if ((c & 0xe0) == 0xc0) {
    n = 2;
    v = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3;
    v = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: e2 80 a8 starts as 2, becomes 0x80, then 0x2028.
    v = (v << 6) | (b(k) & 0x3f);
  }
  // Smallest code point for each length, indexed by n, so overlong forms fail: c0 80 decodes to 0,
  // below the 0x80 a two-byte form must reach. Surrogates and values above 0x10ffff are refused
  // too.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[n] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *cp = v;
  return n;
}

// Expects a code point already checked by the caller. 0x20ac takes the three-byte branch and gives
// e2 82 ac.
void AppendUtf8(std::string* out, std::uint32_t cp) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xc0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xe0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    *out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    *out += static_cast<char>(0xf0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    *out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

Result<std::size_t> ScanString(std::string_view t, std::size_t pos) {
  ++pos;  // opening quote
  while (pos < t.size()) {
    unsigned char c = static_cast<unsigned char>(t[pos]);
    if (c == '"') return pos + 1;
    if (c < 0x20) return Fail(SyntaxError(t, pos, "in string literal"));
    if (c == '\\') {
      ++pos;
      // Leaves the loop for the end-of-input error below.
      if (pos >= t.size()) break;
      char e = t[pos];
      if (e == 'u') {
        for (int k = 1; k <= 4; ++k) {
          // Passing t.size() selects the end-of-input message for an escape that is cut short.
          if (pos + k >= t.size()) return Fail(SyntaxError(t, t.size(), ""));
          if (!std::isxdigit(static_cast<unsigned char>(t[pos + k]))) {
            return Fail(SyntaxError(t, pos + k, "in \\u hexadecimal character escape"));
          }
        }
        // Steps over the u and its four digits.
        pos += 5;
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return Fail(SyntaxError(t, pos, "in string escape code"));
      }
      ++pos;
      continue;
    }
    ++pos;
  }
  return Fail(zelc::Error("unexpected end of JSON input"));
}

// pos must be at a minus sign or a digit, as ScanAt ensures.
Result<std::size_t> ScanNumber(std::string_view t, std::size_t pos) {
  auto digit = [&](std::size_t p) { return p < t.size() && t[p] >= '0' && t[p] <= '9'; };
  if (t[pos] == '-') ++pos;
  if (!digit(pos)) return Fail(SyntaxError(t, pos, "in numeric literal"));
  // A leading zero ends the integer part. In "012" the scan stops after the 0, and the caller then
  // rejects the 1 as a character that cannot follow a value.
  if (t[pos] == '0') {
    ++pos;
  } else {
    while (digit(pos)) ++pos;
  }
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    if (!digit(pos)) return Fail(SyntaxError(t, pos, "after decimal point in numeric literal"));
    while (digit(pos)) ++pos;
  }
  if (pos < t.size() && (t[pos] == 'e' || t[pos] == 'E')) {
    ++pos;
    if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) ++pos;
    if (!digit(pos)) return Fail(SyntaxError(t, pos, "in exponent of numeric literal"));
    while (digit(pos)) ++pos;
  }
  return pos;
}

// Recursive walk over one value, with leading blanks skipped. The result is the position just past
// the value, and trailing text is left to the caller. The depth limit bounds the recursion, and
// with it the stack used.
Result<std::size_t> ScanAt(std::string_view t, std::size_t pos, int depth) {
  // Our own documents nest a few levels; a deep one is damaged or hostile.
  if (depth > 1000) return Fail(zelc::Error("exceeded max depth"));
  pos = SkipSpace(t, pos);
  if (pos >= t.size()) return Fail(zelc::Error("unexpected end of JSON input"));
  char c = t[pos];
  switch (c) {
    case '"':
      return ScanString(t, pos);
    case '{':
    case '[': {
      char close = c == '{' ? '}' : ']';
      pos = SkipSpace(t, pos + 1);
      // The only place an empty container may close. After a comma the loop demands another
      // member, so "[1,]" fails at the bracket.
      if (pos < t.size() && t[pos] == close) return pos + 1;
      for (;;) {
        if (c == '{') {
          pos = SkipSpace(t, pos);
          if (pos >= t.size() || t[pos] != '"') {
            return Fail(SyntaxError(t, pos, "looking for beginning of object key string"));
          }
          auto k = ScanString(t, pos);
          if (!k) return k;
          pos = SkipSpace(t, *k);
          if (pos >= t.size() || t[pos] != ':') return Fail(SyntaxError(t, pos, "after object key"));
          ++pos;
        }
        auto v = ScanAt(t, pos, depth + 1);
        if (!v) return v;
        pos = SkipSpace(t, *v);
        if (pos < t.size() && t[pos] == ',') {
          ++pos;
          continue;
        }
        if (pos < t.size() && t[pos] == close) return pos + 1;
        return Fail(SyntaxError(t, pos, c == '{' ? "after object key:value pair" : "after array element"));
      }
    }
    case 't':
    case 'f':
    case 'n': {
      std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      // Compared one character at a time so that the error points at the first one that differs:
      // "trux" reports offset 3.
      for (std::size_t k = 0; k < word.size(); ++k) {
        if (pos + k >= t.size() || t[pos + k] != word[k]) {
          return Fail(SyntaxError(t, pos + k, "in literal"));
        }
      }
      return pos + word.size();
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return ScanNumber(t, pos);
      return Fail(SyntaxError(t, pos, "looking for beginning of value"));
  }
}

// The four hex digits of a \u escape at s[p], when all four are there.
bool Hex4(std::string_view s, std::size_t p, std::uint32_t* v) {
  // p is tested first because s.size() - p is unsigned and would wrap around when p is past the
  // end.
  if (p > s.size() || s.size() - p < 4) return false;
  *v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    char h = s[p + k];
    int d = h >= '0' && h <= '9'   ? h - '0'
            : h >= 'a' && h <= 'f' ? h - 'a' + 10
            : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                   : -1;
    if (d < 0) return false;
    *v = (*v << 4) | static_cast<std::uint32_t>(d);
  }
  return true;
}

}  // namespace

// Appends s as a JSON literal, quotes included, and accepts any bytes. What is not UTF-8 is
// replaced rather than reported, so the result is valid UTF-8 as long as *out was before.
void AppendQuoted(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  *out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          *out += "\\\"";
          break;
        case '\\':
          *out += "\\\\";
          break;
        case '\b':
          *out += "\\b";
          break;
        case '\f':
          *out += "\\f";
          break;
        case '\n':
          *out += "\\n";
          break;
        case '\r':
          *out += "\\r";
          break;
        case '\t':
          *out += "\\t";
          break;
        default:
          if (c < 0x20) {
            *out += "\\u00";
            *out += kHex[c >> 4];
            *out += kHex[c & 0xf];
          } else {
            *out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    std::size_t n = Utf8Len(s, i, &cp);
    if (n == 0) {
      *out += "\\ufffd";
      ++i;
      continue;
    }
    // Valid UTF-8, yet escaped, matching what the codec header says of Dump.
    if (cp == 0x2028 || cp == 0x2029) {
      *out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out->append(s.substr(i, n));
    }
    i += n;
  }
  *out += '"';
}

Result<std::size_t> Scan(std::string_view text, std::size_t pos) { return ScanAt(text, pos, 0); }

// Scan stops after the first value, so the rest must be checked here: only blanks may follow it.
Status Validate(std::string_view text) {
  auto end = Scan(text, 0);
  if (!end) return Fail(end.error());
  std::size_t rest = SkipSpace(text, *end);
  if (rest != text.size()) return Fail(SyntaxError(text, rest, "after top-level value"));
  return Ok();
}

// Drops the blanks outside strings and changes nothing else. It does not validate; value must
// already be well-formed JSON, since the quotes alone tell it where strings begin and end.
std::string Compact(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  bool inString = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < value.size()) {
        out += value[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (IsSpace(c)) continue;
    if (c == '"') inString = true;
    out += c;
  }
  return out;
}

// Decodes a whole literal, quotes included. Malformed escapes are errors, but invalid UTF-8 and
// unpaired surrogates become U+FFFD.
Result<std::string> Unquote(std::string_view lit) {
  // The size test matters for a single quote character, which is both front and back.
  if (lit.size() < 2 || lit.front() != '"' || lit.back() != '"') {
    return Fail(zelc::Error("invalid JSON string literal"));
  }
  std::string out;
  // The literal's last byte is its closing quote.
  auto hex4 = [&](std::size_t p, std::uint32_t* v) { return Hex4(lit.substr(0, lit.size() - 1), p, v); };
  for (std::size_t i = 1; i + 1 < lit.size();) {
    char c = lit[i];
    if (c != '\\') {
      std::uint32_t cp = 0;
      std::size_t n = Utf8Len(lit, i, &cp);
      if (n == 0 || i + n > lit.size() - 1) {
        out += "\xef\xbf\xbd";  // invalid UTF-8 reads as U+FFFD
        ++i;
      } else {
        out.append(lit.substr(i, n));
        i += n;
      }
      continue;
    }
    // A backslash with only the closing quote after it has nothing to escape.
    if (i + 1 >= lit.size() - 1) return Fail(zelc::Error("invalid JSON string literal"));
    char e = lit[i + 1];
    i += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t v = 0;
        if (!hex4(i, &v)) return Fail(zelc::Error("invalid JSON string escape"));
        i += 4;
        if (v >= 0xd800 && v < 0xdc00) {
          std::uint32_t lo = 0;
          if (i + 1 < lit.size() - 1 && lit[i] == '\\' && lit[i + 1] == 'u' && hex4(i + 2, &lo) &&
              lo >= 0xdc00 && lo < 0xe000) {
            i += 6;
            v = 0x10000 + ((v - 0xd800) << 10) + (lo - 0xdc00);
          } else {
            v = 0xfffd;
          }
        } else if (v >= 0xdc00 && v < 0xe000) {
          v = 0xfffd;
        }
        AppendUtf8(&out, v);
        break;
      }
      default:
        return Fail(zelc::Error("invalid JSON string escape"));
    }
  }
  return out;
}

// Calls fn for each member in text order, repeated keys included. The whole text is validated
// first, so fn is not called at all on malformed input. raw points into text and lives no longer
// than its buffer. The first failure from fn ends the walk and is returned.
Status ForEachMember(std::string_view text,
                     const std::function<Status(std::string key, std::string_view raw)>& fn) {
  if (auto s = Validate(text); !s) return s;
  std::size_t pos = SkipSpace(text, 0);
  // Indexing without a bounds check relies on Validate here and below: a valid text has a first
  // token and a closing brace.
  if (text[pos] != '{') return Fail(zelc::Error("not a JSON object"));
  pos = SkipSpace(text, pos + 1);
  if (text[pos] == '}') return Ok();
  for (;;) {
    pos = SkipSpace(text, pos);
    std::size_t keyEnd = *Scan(text, pos);  // validated above
    auto key = Unquote(text.substr(pos, keyEnd - pos));
    if (!key) return Fail(key.error());
    pos = SkipSpace(text, keyEnd) + 1;  // the colon
    std::size_t valStart = SkipSpace(text, pos);
    // Cannot fail: the value was scanned before, and at a greater depth than the 0 this scan
    // starts from.
    std::size_t valEnd = *Scan(text, valStart);
    if (auto s = fn(std::move(*key), text.substr(valStart, valEnd - valStart)); !s) return s;
    pos = SkipSpace(text, valEnd);
    if (text[pos] == '}') return Ok();
    ++pos;  // the comma
  }
}

bool Reader::Null() {
  if (Peek() != 'n' || t_.substr(pos_, 4) != "null") return false;
  pos_ += 4;
  return true;
}

// The strict reading: invalid UTF-8 or an unpaired surrogate gives false, where Unquote would
// substitute U+FFFD.
bool Reader::String(std::string* out) { return Peek() == '"' && StringAt(true, out); }

// pos_ must be at the opening quote. A null out means check and skip only. On false pos_ has not
// moved, but *out may already hold part of the text.
bool Reader::StringAt(bool strict, std::string* out) {
  std::size_t i = pos_ + 1;
  // Most texts are plain ASCII without escapes: one scan, one copy.
  while (i < t_.size()) {
    unsigned char c = static_cast<unsigned char>(t_[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++i;
  }
  // Replaces the old contents of *out with the plain run; the loop below carries on from i and
  // appends.
  if (out != nullptr) out->assign(t_.data() + pos_ + 1, i - pos_ - 1);
  auto hex4 = [&](std::size_t p, std::uint32_t* v) { return Hex4(t_, p, v); };
  while (i < t_.size()) {
    unsigned char c = static_cast<unsigned char>(t_[i]);
    if (c == '"') {
      pos_ = i + 1;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      // The lax mode passes bytes from 0x80 up without decoding them.
      if (!strict) {
        if (out != nullptr) *out += static_cast<char>(c);
        ++i;
        continue;
      }
      std::uint32_t cp = 0;
      std::size_t n = Utf8Len(t_, i, &cp);
      if (n == 0) return false;
      if (out != nullptr) out->append(t_.data() + i, n);
      i += n;
      continue;
    }
    if (c != '\\') {
      if (out != nullptr) *out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (i + 1 >= t_.size()) return false;
    char e = t_[i + 1];
    i += 2;
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return false;
    }
    if (e != 'u') {
      if (out != nullptr) *out += plain;
      continue;
    }
    std::uint32_t v = 0;
    if (!hex4(i, &v)) return false;
    i += 4;
    // A low surrogate is legal only as the second half of a pair, which the next branch consumes
    // whole.
    if (strict && v >= 0xdc00 && v < 0xe000) return false;
    if (strict && v >= 0xd800 && v < 0xdc00) {
      std::uint32_t lo = 0;
      if (i + 1 >= t_.size() || t_[i] != '\\' || t_[i + 1] != 'u' || !hex4(i + 2, &lo) || lo < 0xdc00 ||
          lo >= 0xe000) {
        return false;
      }
      i += 6;
      v = 0x10000 + ((v - 0xd800) << 10) + (lo - 0xdc00);
    }
    if (out != nullptr) AppendUtf8(out, v);
  }
  return false;
}

// Accepts an integer that fits std::int64_t exactly. On false *out is untouched and the number is
// not consumed, so the caller can try another reading.
bool Reader::Int(std::int64_t* out) {
  char c = Peek();
  bool neg = c == '-';
  std::size_t i = pos_ + (neg ? 1 : 0);
  std::size_t first = i;
  std::uint64_t v = 0;
  while (i < t_.size() && t_[i] >= '0' && t_[i] <= '9') {
    // Nineteen digits stay below 2^64, so v cannot wrap before the range check.
    if (i - first >= 19) return false;  // past 19 digits it cannot fit
    v = v * 10 + static_cast<std::uint64_t>(t_[i] - '0');
    ++i;
  }
  // Refuses a missing digit and a leading zero; "0" and "-0" both pass.
  if (i == first || (t_[first] == '0' && i - first > 1)) return false;
  // A fraction or exponent is refused even when the value is whole, as in 1.0 or 1e3.
  if (i < t_.size() && (t_[i] == '.' || t_[i] == 'e' || t_[i] == 'E')) return false;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  // The negative side reaches one further: for -9223372036854775808 v is kMax + 1, and the
  // unsigned 0 - v keeps that bit pattern, which converts to INT64_MIN.
  if (v > kMax + (neg ? 1 : 0)) return false;
  *out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  pos_ = i;
  return true;
}

// Skips a number without computing it. pos_ moves only on success.
bool Reader::PassNumber(bool strict) {
  std::size_t i = pos_;
  auto digits = [&] {
    std::size_t from = i;
    while (i < t_.size() && t_[i] >= '0' && t_[i] <= '9') ++i;
    return i - from;
  };
  if (i < t_.size() && t_[i] == '-') ++i;
  std::size_t first = i;
  std::size_t n = digits();
  if (n == 0 || (t_[first] == '0' && n > 1)) return false;
  // Eighteen digits fit std::int64_t whatever they are, so no range check is needed. The price is
  // that strict refuses 19-digit values that Int would take.
  if (strict && n > 18) return false;
  if (i < t_.size() && t_[i] == '.') {
    if (strict) return false;
    ++i;
    if (digits() == 0) return false;
  }
  if (i < t_.size() && (t_[i] == 'e' || t_[i] == 'E')) {
    if (strict) return false;
    ++i;
    if (i < t_.size() && (t_[i] == '+' || t_[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  pos_ = i;
  return true;
}

// Skips one value without recursion: open holds the bracket of each container still open, and
// depth counts them. Nesting beyond kMaxDepth gives false. On false pos_ may be left in the middle
// of the value. *spaced is only ever set to true, so the caller clears it.
bool Reader::Pass(bool strict, bool* spaced) {
  char open[kMaxDepth];
  int depth = 0;
  auto next = [&] {
    std::size_t from = pos_;
    char c = Peek();
    // Peek moving the cursor means there were blanks before the token.
    if (spaced != nullptr && pos_ != from) *spaced = true;
    return c;
  };
  // Consumes a key and its colon, leaving the cursor before the value. Object members therefore
  // reach the main loop looking just like array elements.
  auto key = [&] {
    if (next() != '"' || !StringAt(strict, nullptr) || next() != ':') return false;
    ++pos_;
    return true;
  };
  for (;;) {
    char c = next();
    switch (c) {
      case '"':
        if (!StringAt(strict, nullptr)) return false;
        break;
      case '{':
      case '[': {
        if (depth == kMaxDepth) return false;
        open[depth++] = c;
        ++pos_;
        char d = next();
        // An empty container is a finished value, so it leaves the switch for the closing loop
        // below.
        if (d == (c == '{' ? '}' : ']')) {
          ++pos_;
          --depth;
          break;
        }
        if (c == '{' && !key()) return false;
        continue;  // to the first member's value
      }
      case 't':
      case 'f':
      case 'n': {
        std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        if (t_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        break;
      }
      default:
        if (c != '-' && (c < '0' || c > '9')) return false;
        if (!PassNumber(strict)) return false;
    }
    // A value ended: close what it ends, or go on to the next member.
    for (;;) {
      // Returns before looking further, so blanks after the outermost value are neither consumed
      // nor counted in *spaced.
      if (depth == 0) return true;
      char o = open[depth - 1];
      char d = next();
      if (d == ',') {
        ++pos_;
        if (o == '{' && !key()) return false;
        // Leaves the closing loop only; the outer loop then reads the next member's value.
        break;
      }
      if (d != (o == '{' ? '}' : ']')) return false;
      ++pos_;
      --depth;
    }
  }
}

// Hands out the next value as a view into the reader's text, without copying. It is checked in lax
// mode, so fractions, exponents and unpaired surrogates pass.
bool Reader::Raw(std::string_view* raw, bool* spaced) {
  // Moves past leading blanks before from is taken, so they are neither part of *raw nor counted
  // as spacing.
  Peek();
  std::size_t from = pos_;
  *spaced = false;
  if (!Pass(false, spaced)) return false;
  *raw = t_.substr(from, pos_ - from);
  return true;
}

// A quick look at what kind of value text holds, without validating it. Empty or all-blank text
// gives '\0'.
char FirstChar(std::string_view text) {
  std::size_t pos = SkipSpace(text, 0);
  return pos < text.size() ? text[pos] : '\0';
}

}  // namespace zelc::workflow::env::rawjson
