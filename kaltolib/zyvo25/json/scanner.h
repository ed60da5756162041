// A resumable JSON scanner (codec internal): finds where the next value of a
// stream ends, byte by byte, and reports syntax errors with their place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kalto::json::detail {

inline constexpr size_t kMaxDepth = 10000;

class Scanner {
 public:
  enum Op { kContinue, kEnd, kError };
  // One byte. kEnd: the value ended before this byte (numbers at the top)
  // or with it (EndedWith() then tells which).
  Op Step(unsigned char c);
  // The input ended. kEnd: a top-level number is complete.
  Op Eof();
  bool EndedWith() const { return endedWith_; }
  bool Started() const { return started_; }
  const std::string& Error() const { return err_; }

 private:
  enum State : uint8_t {
    BeginValue, BeginValueOrEmpty, BeginStringOrEmpty, BeginString, EndValue, InString, InStringEsc,
    InStringEscU, InStringEscU1, InStringEscU12, InStringEscU123, Neg, Num1, Num0, Dot, Dot0, E, ESign, E0,
    Lit, Done
  };
  enum Parse : uint8_t { ObjectKey, ObjectValue, ArrayValue };
  Op Fail(unsigned char c, const char* context);
  Op EndOfValue(unsigned char c);
  Op StartValue(unsigned char c);
  Op Push(unsigned char c, Parse p, State next);
  Op Closed();

  State st_ = BeginValue;
  std::vector<Parse> stack_;
  const char* lit_ = nullptr;  // rest of the literal being read
  const char* litName_ = nullptr;
  bool started_ = false;
  bool endedWith_ = false;
  std::string err_;
};

// "'x'" as the scanner's messages quote a byte.
std::string QuoteChar(unsigned char c);

}  // namespace kalto::json::detail
