// The JSON reader proper, as a template over its handler, so that a decoder
// whose handler is a final class gets its events as direct calls. A handler
// may also take a string's or key's text as a view (StringView, KeyView):
// valid only during the call, and then no std::string is made for it.
// Include only from .cpp files; ReadJson in json_reader.h is this reader
// over a JsonHandler.
//
//   class Builder final : public quarn::data::serializers::JsonHandler { ... };
//   Builder b;  std::size_t used = 0;
//   zelc::Status st = quarn::data::serializers::fast_reader::Read(text, b, used);
#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "quarnrt/data/serializers/json_reader.h"

namespace quarn::data::serializers::fast_reader {

// Whether each open container is an object; the first levels without the
// heap.
class OpenContainers {
 public:
  bool empty() const { return n_ == 0; }
  bool back() const {
    std::size_t i = n_ - 1;
    return i < kInline ? (bits_[i / 64] >> (i % 64)) & 1 : more_.back();
  }
  void push_back(bool object) {
    if (n_ < kInline) {
      std::uint64_t bit = std::uint64_t{1} << (n_ % 64);
      bits_[n_ / 64] = object ? bits_[n_ / 64] | bit : bits_[n_ / 64] & ~bit;
    } else {
      more_.push_back(object);
    }
    ++n_;
  }
  void pop_back() {
    if (--n_ >= kInline) more_.pop_back();
  }

 private:
  static constexpr std::size_t kInline = 256;
  std::uint64_t bits_[kInline / 64] = {};
  std::vector<bool> more_;
  std::size_t n_ = 0;
};

// The reader proper. It accepts exactly the language of the reference
// parser (RFC 8259 with a leading UTF-8 byte order mark skipped, the first
// complete value taken and the rest ignored) and hands the handler the same
// events at the same points, so that up to a syntax error both are alike;
// the error's text is then taken from the reference parser.
template <class H>
class FastReader {
 public:
  enum class Outcome { kDone, kStopped, kSyntax };

  FastReader(std::string_view text, H& h)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())), p_(begin_), end_(p_ + text.size()), h_(h) {}

  std::size_t Used() const { return static_cast<std::size_t>(p_ - begin_); }

  Outcome Run() {
    if (p_ < end_ && *p_ == 0xEF) {
      if (end_ - p_ < 3 || p_[1] != 0xBB || p_[2] != 0xBF) return Outcome::kSyntax;
      p_ += 3;
    }
    LoadWindow(0);
    OpenContainers inObject;
    bool object = false;  // whether the innermost open container is an object: inObject.back()
  value:
    SkipSpace();
    if (p_ == end_) return Outcome::kSyntax;
    switch (*p_) {
      case '{':
        ++p_;
        if (!Enter() || !h_.StartObject()) return Outcome::kStopped;
        SkipSpace();
        if (p_ < end_ && *p_ == '}') {
          ++p_;
          --depth_;
          if (!h_.EndObject()) return Outcome::kStopped;
          goto after;
        }
        inObject.push_back(true);
        object = true;
        goto key;
      case '[':
        ++p_;
        if (!Enter() || !h_.StartArray()) return Outcome::kStopped;
        SkipSpace();
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          --depth_;
          if (!h_.EndArray()) return Outcome::kStopped;
          goto after;
        }
        inObject.push_back(false);
        object = false;
        goto value;
      case '"':
        if constexpr (requires(std::string_view v) { h_.StringView(v); }) {
          std::string_view v;
          if (!ReadStringView(v)) return Outcome::kSyntax;
          if (!h_.StringView(v)) return Outcome::kStopped;
        } else {
          std::string_view v;
          if (!ReadStringView(v)) return Outcome::kSyntax;
          if (!h_.String(std::string(v))) return Outcome::kStopped;
        }
        goto after;
      case 't':
        if (!Literal("true")) return Outcome::kSyntax;
        if (!h_.Bool(true)) return Outcome::kStopped;
        goto after;
      case 'f':
        if (!Literal("false")) return Outcome::kSyntax;
        if (!h_.Bool(false)) return Outcome::kStopped;
        goto after;
      case 'n':
        if (!Literal("null")) return Outcome::kSyntax;
        if (!h_.Null()) return Outcome::kStopped;
        goto after;
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
          Outcome o = ReadNumber();
          if (o != Outcome::kDone) return o;
          goto after;
        }
        return Outcome::kSyntax;
    }
  key:
    SkipSpace();
    if (p_ == end_ || *p_ != '"') return Outcome::kSyntax;
    if constexpr (requires(std::string_view v) { h_.KeyView(v); }) {
      std::string_view k;
      if (!ReadStringView(k)) return Outcome::kSyntax;
      if (!h_.KeyView(k)) return Outcome::kStopped;
    } else {
      std::string_view k;
      if (!ReadStringView(k)) return Outcome::kSyntax;
      if (!h_.Key(std::string(k))) return Outcome::kStopped;
    }
    SkipSpace();
    if (p_ == end_ || *p_ != ':') return Outcome::kSyntax;
    ++p_;
    goto value;
  after:
    if (inObject.empty()) return Outcome::kDone;
    SkipSpace();
    if (p_ == end_) return Outcome::kSyntax;
    if (*p_ == ',') {
      ++p_;
      if (object) goto key;
      goto value;
    }
    if (*p_ == (object ? '}' : ']')) {
      ++p_;
      --depth_;
      bool obj = object;
      inObject.pop_back();
      if (!inObject.empty()) object = inObject.back();
      if (!(obj ? h_.EndObject() : h_.EndArray())) return Outcome::kStopped;
      goto after;
    }
    return Outcome::kSyntax;
  }

 private:
  bool Enter() {
    if (++depth_ > kMaxJsonDepth) {
      h_.failure = JsonTooDeepError();
      return false;
    }
    return true;
  }

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool Literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  static bool Digit(unsigned char c) { return c >= '0' && c <= '9'; }

  Outcome ReadNumber() {
    const unsigned char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return Outcome::kSyntax;
    std::size_t intDigits = 0;
    std::uint64_t value = 0;  // of the integer part while it has 19 digits or fewer
    if (*p_ == '0') {
      ++p_;
    } else if (Digit(*p_)) {
      while (p_ < end_ && Digit(*p_)) value = value * 10 + (*p_++ - '0'), ++intDigits;
    } else {
      return Outcome::kSyntax;
    }
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !Digit(*p_)) return Outcome::kSyntax;
      while (p_ < end_ && Digit(*p_)) ++p_;
      integral = false;
    }
    std::int64_t exp = 0;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool expNegative = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) expNegative = *p_++ == '-';
      if (p_ == end_ || !Digit(*p_)) return Outcome::kSyntax;
      for (; p_ < end_ && Digit(*p_); ++p_) {
        if (exp < 1'000'000) exp = exp * 10 + (*p_ - '0');
      }
      if (expNegative) exp = -exp;
      integral = false;
    }
    std::string_view text(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
    const char* first = text.data();
    const char* last = first + text.size();
    if (integral && intDigits <= 19) {
      bool ok;
      if (!negative) {
        ok = value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? h_.Int(static_cast<std::int64_t>(value))
                 : h_.Uint(value);
        return ok ? Outcome::kDone : Outcome::kStopped;
      }
      if (value <= std::uint64_t{1} << 63) {
        return h_.Int(static_cast<std::int64_t>(0 - value)) ? Outcome::kDone : Outcome::kStopped;
      }
    }
    if (integral) {
      if (negative) {
        std::int64_t n = 0;
        auto [q, ec] = std::from_chars(first, last, n);
        if (ec == std::errc() && q == last) return h_.Int(n) ? Outcome::kDone : Outcome::kStopped;
      } else {
        std::uint64_t n = 0;
        auto [q, ec] = std::from_chars(first, last, n);
        if (ec == std::errc() && q == last) {
          bool ok = n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                        ? h_.Int(static_cast<std::int64_t>(n))
                        : h_.Uint(n);
          return ok ? Outcome::kDone : Outcome::kStopped;
        }
      }
    }
    // The reference parser reads other numbers as long double and refuses
    // one beyond its range; only a number with a large decimal exponent can
    // be.
    if (static_cast<std::int64_t>(intDigits) + exp > 4900) {
      std::string copy(text);
      errno = 0;
      long double v = std::strtold(copy.c_str(), nullptr);
      if (!std::isfinite(v)) return Outcome::kSyntax;
    }
    return h_.Float(text) ? Outcome::kDone : Outcome::kStopped;
  }

  // The value of each hex digit, -1 for any other byte.
  static constexpr auto kHex = [] {
    std::array<signed char, 256> t{};
    for (int c = 0; c < 256; ++c) {
      t[c] = c >= '0' && c <= '9'   ? c - '0'
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                    : -1;
    }
    return t;
  }();

  // Four hex digits at q, which then moves past them; -1 when they are not.
  int CodeUnit(const unsigned char*& q) const {
    if (end_ - q < 4) return -1;
    int a = kHex[q[0]], b = kHex[q[1]], c = kHex[q[2]], d = kHex[q[3]];
    if ((a | b | c | d) < 0) return -1;
    q += 4;
    return (a << 12) | (b << 8) | (c << 4) | d;
  }

  // Writes cp as UTF-8 at o; how many bytes.
  static std::size_t PutUtf8(char* o, std::uint32_t cp) {
    if (cp < 0x80) {
      o[0] = static_cast<char>(cp);
      return 1;
    }
    if (cp < 0x800) {
      o[0] = static_cast<char>(0xC0 | (cp >> 6));
      o[1] = static_cast<char>(0x80 | (cp & 0x3F));
      return 2;
    }
    if (cp < 0x10000) {
      o[0] = static_cast<char>(0xE0 | (cp >> 12));
      o[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      o[2] = static_cast<char>(0x80 | (cp & 0x3F));
      return 3;
    }
    o[0] = static_cast<char>(0xF0 | (cp >> 18));
    o[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    o[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    o[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
  }

  // Sets bit i of special_ when byte i of the 64 at w is a quote,
  // backslash, control or non-ASCII byte.
  void FindSpecial(const unsigned char* w) {
    std::uint64_t special = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    for (int i = 0; i < 4; ++i) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 16 * i));
      __m128i q = _mm_cmpeq_epi8(v, quote);
      // Bytes of 0x80 and above are negative as signed: below 0x20 too.
      __m128i any = _mm_or_si128(_mm_or_si128(q, _mm_cmpeq_epi8(v, slash)), _mm_cmpgt_epi8(space, v));
      special |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(any))) << (16 * i);
    }
#else
    for (int i = 0; i < 64; ++i) {
      unsigned char c = w[i];
      special |= static_cast<std::uint64_t>(c == '"' || c == '\\' || c < 0x20 || c >= 0x80) << i;
    }
#endif
    special_ = special;
  }

  // Makes the window the 64 bytes from offset at (a multiple of 64, at most
  // the text's size). The last one is read from a copy whose bytes past the
  // text are zero, which count as special: a search never passes end_, and
  // the window that PlainRun leaves always holds the byte it found.
  void LoadWindow(std::size_t at) {
    windowAt_ = at;
    const unsigned char* w = begin_ + at;
    // Windows are loaded in the text's order, mostly by the first read of
    // their bytes: asking for the text 1 KB ahead keeps that read from
    // waiting on memory, which the hardware's own prefetch did not.
    if (end_ - w >= 64 + 1024) __builtin_prefetch(w + 1024);
    if (end_ - w >= 64) {
      FindSpecial(w);
      return;
    }
    unsigned char tail[64] = {};
    if (w != end_) std::memcpy(tail, w, static_cast<std::size_t>(end_ - w));
    FindSpecial(tail);
  }

  // The bytes up to the first quote, backslash, control or non-ASCII byte,
  // or end_: a short string's end is one shift of the window's bits, with no
  // loop whose exit depends on the string's length.
  const unsigned char* PlainRun(const unsigned char* q) {
    std::size_t at = static_cast<std::size_t>(q - begin_);
    std::size_t off = at - windowAt_;
    if (off < 64) {
      std::uint64_t m = special_ >> off;
      if (m != 0) return q + __builtin_ctzll(m);
      at = windowAt_ + 64;
    }
    for (;;) {
      LoadWindow(at & ~std::size_t{63});
      std::uint64_t m = special_ >> (at & 63);
      if (m != 0) return begin_ + at + static_cast<std::size_t>(__builtin_ctzll(m));
      at = windowAt_ + 64;
    }
  }

  // Whether q, which a search stopped at, is on a quote.
  bool QuoteAt(const unsigned char* q) const { return q != end_ && *q == '"'; }

  // The length of the well-formed UTF-8 sequence at q (its lead byte 0x80
  // or above); 0 for any other byte sequence.
  std::size_t Utf8Length(const unsigned char* q) const {
    unsigned char c = *q;
    int more;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c == 0xE0) {
      more = 2, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      more = 2;
    } else if (c == 0xED) {
      more = 2, hi = 0x9F;
    } else if (c == 0xF0) {
      more = 3, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      more = 3;
    } else if (c == 0xF4) {
      more = 3, hi = 0x8F;
    } else {
      return 0;
    }
    if (end_ - q <= more) return 0;
    if (q[1] < lo || q[1] > hi) return 0;
    for (int i = 2; i <= more; ++i) {
      if (q[i] < 0x80 || q[i] > 0xBF) return 0;
    }
    return static_cast<std::size_t>(more + 1);
  }

  // A string at p_ as a view: of the text itself when it holds no escape
  // and is plain ASCII up to its closing quote, else of its decoded form in
  // scratch_, valid until the next string. Inline for a string that ends in
  // the current window, the common case.
  bool ReadStringView(std::string_view& out) {
    std::size_t off = static_cast<std::size_t>(p_ + 1 - begin_) - windowAt_;
    if (off < 64) {
      std::uint64_t m = special_ >> off;
      if (m != 0) {
        int n = __builtin_ctzll(m);
        if (QuoteAt(p_ + 1 + n)) {
          out = std::string_view(reinterpret_cast<const char*>(p_ + 1), static_cast<std::size_t>(n));
          p_ += n + 2;
          return true;
        }
      }
    }
    return ReadStringViewSlow(out);
  }

  // A string that runs past the window or holds more than plain ASCII.
  [[gnu::noinline]] bool ReadStringViewSlow(std::string_view& out) {
    const unsigned char* run = PlainRun(p_ + 1);
    if (QuoteAt(run)) {
      out = std::string_view(reinterpret_cast<const char*>(p_ + 1), static_cast<std::size_t>(run - p_ - 1));
      p_ = run + 1;
      return true;
    }
    return Unescape(run, out);
  }

  // Copies the len bytes at q to o, 16 at a time where the text holds the
  // last block whole (o has room for 15 bytes past len): a run between
  // escapes is short, and a call to memcpy costs more than the copy.
  void CopyRun(char* o, const unsigned char* q, std::size_t len) const {
#if defined(__SSE2__)
    if (static_cast<std::size_t>(end_ - q) >= len + 15) {
      for (std::size_t i = 0; i < len; i += 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i)));
      }
      return;
    }
#endif
    std::memcpy(o, q, len);
  }

  // Decodes the string at p_, whose plain bytes end at run, into scratch_.
  // The decoded form is never longer than the text it comes from, but
  // scratch_ grows as it fills, not to the text's size at once.
  [[gnu::noinline]] bool Unescape(const unsigned char* run, std::string_view& out) {
    const unsigned char* q = p_ + 1;
    std::size_t n = 0;
    for (;;) {
      std::size_t len = static_cast<std::size_t>(run - q);
      // The run with CopyRun's overrun, and what one escape or UTF-8
      // sequence adds (4 bytes at most).
      if (n + len + 16 > scratch_.size()) scratch_.resize(std::max(n + len + 16, 2 * scratch_.size()));
      char* o = scratch_.data();
      CopyRun(o + n, q, len);
      n += len;
      q = run;
      if (q == end_) return false;
      unsigned char c = *q;
      if (c == '"') {
        p_ = q + 1;
        out = std::string_view(o, n);
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        std::size_t k = Utf8Length(q);
        if (k == 0) return false;
        std::memcpy(o + n, q, k);
        n += k;
        q += k;
      } else if (end_ - q < 2) {  // a backslash
        return false;
      } else if (q[1] == 'u') {  // the usual escape in text a JSON writer made
        q += 2;
        int u = CodeUnit(q);
        if (u < 0) return false;
        std::uint32_t cp = static_cast<std::uint32_t>(u);
        if (cp < 0x80) {
          o[n++] = static_cast<char>(cp);
        } else {
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - q < 2 || q[0] != '\\' || q[1] != 'u') return false;
            q += 2;
            int low = CodeUnit(q);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          n += PutUtf8(o + n, cp);
        }
      } else {
        unsigned char e = q[1];
        q += 2;
        switch (e) {
          case '"': o[n++] = '"'; break;
          case '\\': o[n++] = '\\'; break;
          case '/': o[n++] = '/'; break;
          case 'b': o[n++] = '\b'; break;
          case 'f': o[n++] = '\f'; break;
          case 'n': o[n++] = '\n'; break;
          case 'r': o[n++] = '\r'; break;
          case 't': o[n++] = '\t'; break;
          default:
            return false;
        }
      }
      run = PlainRun(q);
    }
  }

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  H& h_;
  std::string scratch_;
  int depth_ = 0;
  // The 64-byte window of the text that PlainRun last searched (its offset
  // from begin_) and its special bytes; Run starts with the first.
  std::size_t windowAt_ = 0;
  std::uint64_t special_ = 0;
};

// ReadJson over a handler of type H (see json_reader.h).
template <class H>
zelc::Status Read(std::string_view text, H& handler, std::size_t& used) {
  FastReader<H> reader(text, handler);
  switch (reader.Run()) {
    case FastReader<H>::Outcome::kDone:
      used = reader.Used();
      return zelc::Ok();
    case FastReader<H>::Outcome::kStopped:
      if (handler.failure) return zelc::Fail(*handler.failure);
      return zelc::Fail("error reading JSON");
    case FastReader<H>::Outcome::kSyntax:
      break;
  }
  // The events so far were those the reference parser gives; its run over
  // the same text finds the same error and words it.
  return SyntaxError(text);
}

}  // namespace quarn::data::serializers::fast_reader
