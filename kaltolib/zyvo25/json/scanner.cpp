#include "kaltolib/zyvo25/json/scanner.h"

#include <fmt/format.h>

namespace kalto::json::detail {

namespace {
bool Space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool Digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool Hex(unsigned char c) { return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\v': return "'\\v'";
    case '\\': return "'\\\\'";
  }
  if (c < 0x20 || c == 0x7f) return fmt::format("'\\x{:02x}'", c);
  if (c < 0x80) return std::string("'") + static_cast<char>(c) + "'";
  // A byte above 0x7f reads as the code point of the same number.
  if (c < 0xA0 || c == 0xAD) return fmt::format("'\\u{:04x}'", c);
  std::string s = "'";
  s += static_cast<char>(0xC0 | (c >> 6));
  s += static_cast<char>(0x80 | (c & 0x3F));
  return s + "'";
}

Scanner::Op Scanner::Fail(unsigned char c, const char* context) {
  err_ = "invalid character " + QuoteChar(c) + " " + context;
  return kError;
}

Scanner::Op Scanner::Push(unsigned char c, Parse p, State next) {
  stack_.push_back(p);
  if (stack_.size() > kMaxDepth) return Fail(c, "exceeded max depth");
  st_ = next;
  return kContinue;
}

Scanner::Op Scanner::StartValue(unsigned char c) {
  started_ = true;
  switch (c) {
    case '{': return Push(c, ObjectKey, BeginStringOrEmpty);
    case '[': return Push(c, ArrayValue, BeginValueOrEmpty);
    case '"': st_ = InString; return kContinue;
    case '-': st_ = Neg; return kContinue;
    case '0': st_ = Num0; return kContinue;
    case 't': st_ = Lit; lit_ = "rue"; litName_ = "true"; return kContinue;
    case 'f': st_ = Lit; lit_ = "alse"; litName_ = "false"; return kContinue;
    case 'n': st_ = Lit; lit_ = "ull"; litName_ = "null"; return kContinue;
  }
  if (c >= '1' && c <= '9') {
    st_ = Num1;
    return kContinue;
  }
  return Fail(c, "looking for beginning of value");
}

// After a complete value (c is the byte that follows it, or the closing
// byte itself when called with the value's last byte consumed).
Scanner::Op Scanner::EndOfValue(unsigned char c) {
  if (stack_.empty()) {
    st_ = Done;
    endedWith_ = false;
    return kEnd;
  }
  if (Space(c)) {
    st_ = EndValue;
    return kContinue;
  }
  Parse& p = stack_.back();
  switch (p) {
    case ObjectKey:
      if (c == ':') {
        p = ObjectValue;
        st_ = BeginValue;
        return kContinue;
      }
      return Fail(c, "after object key");
    case ObjectValue:
      if (c == ',') {
        p = ObjectKey;
        st_ = BeginString;
        return kContinue;
      }
      if (c == '}') {
        stack_.pop_back();
        return Closed();
      }
      return Fail(c, "after object key:value pair");
    case ArrayValue:
      if (c == ',') {
        st_ = BeginValue;
        return kContinue;
      }
      if (c == ']') {
        stack_.pop_back();
        return Closed();
      }
      return Fail(c, "after array element");
  }
  return kContinue;
}

Scanner::Op Scanner::Closed() {
  st_ = EndValue;
  if (stack_.empty()) {
    st_ = Done;
    endedWith_ = true;
    return kEnd;
  }
  return kContinue;
}

Scanner::Op Scanner::Step(unsigned char c) {
  switch (st_) {
    case BeginValueOrEmpty:
      if (Space(c)) return kContinue;
      if (c == ']') {
        stack_.pop_back();
        return Closed();
      }
      return StartValue(c);
    case BeginValue:
      if (Space(c)) return kContinue;
      return StartValue(c);
    case BeginStringOrEmpty:
      if (Space(c)) return kContinue;
      if (c == '}') {
        stack_.pop_back();
        return Closed();
      }
      [[fallthrough]];
    case BeginString:
      if (Space(c)) return kContinue;
      if (c == '"') {
        st_ = InString;
        return kContinue;
      }
      return Fail(c, "looking for beginning of object key string");
    case EndValue: return EndOfValue(c);
    case InString:
      if (c == '"') return Closed();
      if (c == '\\') {
        st_ = InStringEsc;
        return kContinue;
      }
      if (c < 0x20) return Fail(c, "in string literal");
      return kContinue;
    case InStringEsc:
      switch (c) {
        case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
          st_ = InString;
          return kContinue;
        case 'u':
          st_ = InStringEscU;
          return kContinue;
      }
      return Fail(c, "in string escape code");
    case InStringEscU:
    case InStringEscU1:
    case InStringEscU12:
    case InStringEscU123:
      if (!Hex(c)) return Fail(c, "in \\u hexadecimal character escape");
      st_ = st_ == InStringEscU123 ? InString : static_cast<State>(st_ + 1);
      return kContinue;
    case Neg:
      if (c == '0') {
        st_ = Num0;
        return kContinue;
      }
      if (c >= '1' && c <= '9') {
        st_ = Num1;
        return kContinue;
      }
      return Fail(c, "in numeric literal");
    case Num1:
      if (Digit(c)) return kContinue;
      [[fallthrough]];
    case Num0:
      if (c == '.') {
        st_ = Dot;
        return kContinue;
      }
      if (c == 'e' || c == 'E') {
        st_ = E;
        return kContinue;
      }
      return EndOfValue(c);
    case Dot:
      if (Digit(c)) {
        st_ = Dot0;
        return kContinue;
      }
      return Fail(c, "after decimal point in numeric literal");
    case Dot0:
      if (Digit(c)) return kContinue;
      if (c == 'e' || c == 'E') {
        st_ = E;
        return kContinue;
      }
      return EndOfValue(c);
    case E:
      if (c == '+' || c == '-') {
        st_ = ESign;
        return kContinue;
      }
      [[fallthrough]];
    case ESign:
      if (Digit(c)) {
        st_ = E0;
        return kContinue;
      }
      return Fail(c, "in exponent of numeric literal");
    case E0:
      if (Digit(c)) return kContinue;
      return EndOfValue(c);
    case Lit:
      if (c != static_cast<unsigned char>(*lit_)) {
        std::string ctx = fmt::format("in literal {} (expecting {})", litName_, QuoteChar(static_cast<unsigned char>(*lit_)));
        err_ = "invalid character " + QuoteChar(c) + " " + ctx;
        return kError;
      }
      if (*++lit_ == '\0') return Closed();
      return kContinue;
    case Done: return kEnd;
  }
  return kContinue;
}

Scanner::Op Scanner::Eof() {
  if (stack_.empty() && (st_ == Num0 || st_ == Num1 || st_ == Dot0 || st_ == E0)) {
    st_ = Done;
    endedWith_ = false;
    return kEnd;
  }
  if (st_ == Done) return kEnd;
  err_ = "unexpected end of JSON input";
  return kError;
}

}  // namespace kalto::json::detail
