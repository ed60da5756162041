// Str_Sprintf lives apart from the other formatting helpers of log.h: it
// raises the library's exception, whose own messages go to the log.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "lib/fennix/exception.h"
#include "lib/fennix/log.h"

namespace Fennix {

int Str_Sprintf(char* buf, size_t size, const char* fmt, ...) {
  if (buf == nullptr || size == 0) throw Exception("Str_Sprintf: no buffer");
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  if (n < 0) {
    buf[0] = '\0';
    throw Exception("Str_Sprintf: bad format");
  }
  if (static_cast<size_t>(n) >= size) {
    throw Exception("Str_Sprintf: " + std::to_string(n) + " bytes do not fit a buffer of " + std::to_string(size));
  }
  return n;
}

}  // namespace Fennix
