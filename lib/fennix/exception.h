// The support library's exception family and the process-ending calls.
//
//   try { StringUtil::ParseLong("x"); }
//   catch (const Fennix::NumberFormatException& e) { log(e.what()); }
#pragma once

#include <stdexcept>
#include <string>

namespace Fennix {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& msg) : std::runtime_error(msg) {}
  std::string GetMessage() const { return what(); }
};

class NumberFormatException : public Exception {
 public:
  using Exception::Exception;
};
class NumberRangeException : public Exception {
 public:
  using Exception::Exception;
};
class Base64FormatException : public Exception {
 public:
  using Exception::Exception;
};
class TypeMismatchException : public Exception {
 public:
  using Exception::Exception;
};
// A file that cannot be opened or read.
class FileIOException : public Exception {
 public:
  using Exception::Exception;
};

[[noreturn]] void ThrowTypeMismatchException(const std::string& what);

namespace Xml {
class XMLParseException : public Exception {
 public:
  XMLParseException(const std::string& msg, int line) : Exception(msg), line_(line) {}
  int GetLine() const { return line_; }

 private:
  int line_;
};
}  // namespace Xml

// End the process after writing the message (stderr and the default logger).
[[noreturn]] void PanicExit(const std::string& msg);
// printf-style panic, used for "NOT_REACHED %s:%d \n".
[[noreturn]] void Panic(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A warning to the default logger.
void Warning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Fennix
