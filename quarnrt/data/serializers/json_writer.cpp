#include "quarnrt/data/serializers/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/core.h>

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

void AppendU(std::string& out, unsigned cp) {
  char buf[6] = {'\\', 'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF], kHex[cp & 0xF]};
  out.append(buf, 6);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  std::size_t n = s.size() - i;
  auto cont = [&](std::size_t k) { return (b(i + k) & 0xC0) == 0x80; };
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
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

void AppendString(std::string& out, std::string_view s, bool escapeHtml) {
  out.push_back('"');
  // Class 2 (<, >, &) is copied unless HTML escaping is on.
  const std::uint8_t copyClass = escapeHtml ? 0 : 2;
  std::size_t start = 0;
  std::size_t i = 0;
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
      out.append("\\ufffd");
      ++i;
      start = i;
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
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

std::size_t StringSize(std::string_view s, bool escapeHtml) {
  const std::uint8_t copyClass = escapeHtml ? 0 : 2;
  std::size_t size = s.size() + 2;
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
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
  std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::size_t size = n < 0 ? 2 : 1;
  while (u >= 10) {
    u /= 10;
    ++size;
  }
  return size;
}

void AppendInt(std::string& out, std::int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr - buf);
}

namespace {

// The shortest round-trip digits of d laid out in plain notation, padded
// with zeros (1.2345678901234568e20 is 123456789012345680000, not the exact
// binary value's digits).
void AppendShortestFixed(std::string& out, double d) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  std::size_t e = s.find('e');
  int exp = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  std::string_view mant = s.substr(0, e);
  if (!mant.empty() && mant[0] == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  char digits[24];
  std::size_t nd = 0;
  for (char c : mant)
    if (c != '.') digits[nd++] = c;
  if (exp >= 0) {
    std::size_t intLen = static_cast<std::size_t>(exp) + 1;
    if (nd <= intLen) {
      out.append(digits, nd);
      out.append(intLen - nd, '0');
    } else {
      out.append(digits, intLen);
      out.push_back('.');
      out.append(digits + intLen, nd - intLen);
    }
  } else {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, nd);
  }
}

}  // namespace

bool AppendTypedDouble(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  std::size_t start = out.size();
  AppendShortestFixed(out, d);
  if (out.find('.', start) == std::string::npos) out.append(".0");
  return true;
}

bool AppendCleanDouble(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::size_t n = r.ptr - buf;
    // "e-07" -> "e-7"; exponents from 1e21 up never have a leading zero.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return true;
  }
  AppendShortestFixed(out, d);
  return true;
}

std::size_t CleanDoubleSize(double d) {
  if (!std::isfinite(d)) return 0;
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    return n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0' ? n - 1 : n;
  }
  // The layout AppendShortestFixed makes of the same digits.
  std::string_view s(buf, n);
  std::size_t e = s.find('e');
  int exp = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  std::size_t size = 0;
  std::string_view mant = s.substr(0, e);
  if (!mant.empty() && mant[0] == '-') {
    ++size;
    mant.remove_prefix(1);
  }
  std::size_t nd = mant.size() - (mant.find('.') == std::string_view::npos ? 0 : 1);
  if (exp >= 0) {
    std::size_t intLen = static_cast<std::size_t>(exp) + 1;
    return size + (nd <= intLen ? intLen : nd + 1);
  }
  return size + 2 + static_cast<std::size_t>(-exp - 1) + nd;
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
  for (auto& x : t) x = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kB64Dec = MakeDecodeTable();

zelc::Error IllegalBase64(std::size_t at) { return zelc::Error(fmt::format("illegal base64 data at input byte {}", at)); }
}  // namespace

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
        if (got == 0) return out;
        return zelc::Fail(IllegalBase64(i - got));
      }
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '=') {
        // Padding is valid only in the last two places of a quantum.
        if (got < 2) return zelc::Fail(IllegalBase64(i));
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
        if (i < n) return zelc::Fail(IllegalBase64(i));
        break;
      }
      int v = kB64Dec[c];
      if (v < 0) return zelc::Fail(IllegalBase64(i));
      vals[got++] = v;
      ++i;
    }
    std::uint32_t x = 0;
    for (std::size_t k = 0; k < 4; ++k) x = (x << 6) | (k < got ? static_cast<std::uint32_t>(vals[k]) : 0);
    out.push_back(static_cast<std::uint8_t>(x >> 16));
    if (got >= 3) out.push_back(static_cast<std::uint8_t>(x >> 8));
    if (got == 4) out.push_back(static_cast<std::uint8_t>(x));
    if (pad) break;
  }
  return out;
}

void AppendJson(std::string& out, const JsonValue& v, bool escapeHtml) {
  switch (v.kind()) {
    case JsonValue::Kind::kNull:
      out.append("null");
      return;
    case JsonValue::Kind::kBool:
      out.append(v.AsBool() ? "true" : "false");
      return;
    case JsonValue::Kind::kNumber:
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
