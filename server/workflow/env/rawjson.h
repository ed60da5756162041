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
#include <cstdint>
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

// One pass over a JSON text for readers that fall back on the functions
// above: a step returns false, without saying why, on anything it does not
// take, and the caller then reads the text again the checking way, which
// names the fault. Besides syntax errors it gives up on what the stricter
// reader of typed values refuses or reads otherwise (invalid UTF-8, an
// unpaired surrogate escape, a number that is not a plain integer of at most
// 18 digits) and on values nested more than kMaxDepth levels below the
// value Skip or Raw starts at. It never recurses itself.
class Reader {
 public:
  static constexpr int kMaxDepth = 128;

  explicit Reader(std::string_view text) : t_(text) {}

  // The next character after white space, or 0 at the end of the text.
  char Peek() {
    while (pos_ < t_.size() && IsSpace(t_[pos_])) ++pos_;
    return pos_ < t_.size() ? t_[pos_] : '\0';
  }
  bool AtEnd() { return Peek() == '\0'; }
  // Takes a null; false when the next value is not null.
  bool Null();
  // A string, decoded.
  bool String(std::string* out);
  // A plain integer (no fraction, no exponent) that fits.
  bool Int(std::int64_t* out);
  // An object: fn(key) for each member in order, with the reader at the
  // member's value, which fn must take; fn returns false to give up.
  template <class F>
  bool Object(F&& fn) {
    std::string key;
    return Items('{', '}', [&] {
      if (Peek() != '"' || !String(&key) || Peek() != ':') return false;
      ++pos_;
      return static_cast<bool>(fn(static_cast<const std::string&>(key)));
    });
  }
  // An array: fn() for each element, with the reader at it.
  template <class F>
  bool Array(F&& fn) {
    return Items('[', ']', fn);
  }
  // Passes over one value. strict: as the reader of typed values takes it
  // (valid UTF-8, paired surrogates, plain integers); else as Scan does.
  bool Skip(bool strict) { return Pass(strict, nullptr); }
  // One value as Scan takes it, as it stands in the text, and whether it
  // has white space outside its strings (Compact would change it).
  bool Raw(std::string_view* raw, bool* spaced);

 private:
  // open, then item() for each comma-separated item, then close.
  template <class F>
  bool Items(char open, char close, F&& item) {
    if (Peek() != open) return false;
    ++pos_;
    if (Peek() == close) {
      ++pos_;
      return true;
    }
    for (;;) {
      if (!item()) return false;
      char c = Peek();
      if (c != ',' && c != close) return false;
      ++pos_;
      if (c == close) return true;
    }
  }
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  bool Pass(bool strict, bool* spaced);
  // The string at pos_, decoded into *out unless it is null; lenient: as
  // Scan takes it (any byte but control characters, \\u and four hex digits).
  bool StringAt(bool strict, std::string* out);
  bool PassNumber(bool strict);

  std::string_view t_;
  std::size_t pos_ = 0;
};

}  // namespace zelc::workflow::env::rawjson
