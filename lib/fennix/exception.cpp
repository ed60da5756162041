/*
 * Raises, warns or ends the process; the two panics log first, then print to stderr and flush.
 */
#include "lib/fennix/exception.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "lib/fennix/log.h"

namespace Fennix {

void ThrowTypeMismatchException(const std::string& what) { throw TypeMismatchException(what); }

void PanicExit(const std::string& msg) {
  Service::GetDefaultLogger()->Write(1, msg);
  std::fprintf(stderr, "PANIC: %s\n", msg.c_str());
  std::fflush(nullptr);
  // _Exit runs no destructors or exit handlers, hence the flush of all streams above.
  std::_Exit(1);
}

void Panic(const char* fmt, ...) {
  // Longer messages are cut to 2047 characters and a terminator.
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  Service::GetDefaultLogger()->Write(1, buf);
  std::fprintf(stderr, "PANIC: %s\n", buf);
  std::fflush(nullptr);
  std::abort();
}

void Warning(const char* fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  Service::GetDefaultLogger()->Write(4, buf);
}

}  // namespace Fennix
