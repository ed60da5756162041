/*
 * Sets up logging at the level named in the configuration and turns printf-style calls into lines
 * of the default logger. InitYultdLog does its work once and returns early on later successful
 * calls. YultdLog wraps its arguments and hands them to YultdLogEvent, which maps the code to a
 * level, drops disabled levels before any formatting, and tries a stack buffer before it sizes a
 * heap one.
 */
#include "dbupgrade/rowmend/yultd_log.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/fennix/exception.h"
#include "lib/fennix/log.h"
#include "dbupgrade/rowmend/os_layer.h"
#include "dbupgrade/rowmend/yult_config.h"

namespace {

bool gLogReady = false;
std::vector<Fennix::Ref<Fennix::Service::Logger>> gModuleLoggers;

// The module loggers this program writes to; the daemon's other modules are
// never written to here and are not made.
const char* const kModuleLoggers[] = {"Rowmend", "DbHelper", "DbLoad",  "yultdVdb",
                                      "yultCrypt", "yultCommon", "UtilEx", "OsLayer_linux"};

// Lower results are more severe, from 3 for code 13 to 7 for code -2. An unlisted code panics, so
// a new code needs its case here first.
int CoreLevel(int code) {
  switch (code) {
    case 13: return 3;
    case 12: return 4;
    case 11: return 5;
    case -1: return 6;
    case -2: return 7;
    default: Fennix::Panic("NOT_REACHED %s:%d \n", __FILE__, __LINE__);
  }
}

// Bytes the formatted text may need; 0 when the format has something the
// estimate does not understand.
size_t EstimateLength(const char* format, va_list args) {
  size_t n = std::strlen(format);
  for (const char* p = format; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    while (*p == '+' || *p == '-' || *p == '.' || (*p >= '0' && *p <= '9')) ++p;
    switch (*p) {
      case '%': break;
      case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': case 'c':
        n += 30;
        (void)va_arg(args, int);
        break;
      case 'e': case 'f': case 'g': case 'E': case 'G':
        n += 30;
        (void)va_arg(args, double);
        break;
      case 'p':
        n += 10;
        (void)va_arg(args, void*);
        break;
      case 's': {
        const char* s = va_arg(args, const char*);
        if (!s) return 0;
        n += std::strlen(s) + 1;
        break;
      }
      // Leaving here at the end of the text also keeps the loop's ++p from stepping past the
      // terminator.
      default: return 0;  // length modifiers, '*', '#', end of text
    }
  }
  return n;
}

}  // namespace

bool InitYultdLog(const std::string& appName) {
  if (gLogReady) return true;
  // An empty appName skips the platform check. A false return leaves gLogReady unset, so a later
  // call can try again.
  if (!appName.empty() && !YultOsLayer::IsLoggingSupported()) return false;
  MakeConfigLock();
  std::string level = YultConfig::GetStringProperty("log.level", "info");
  int l;
  if (!Fennix::Service::GetLogLevelByName(level, l)) {
    level = "info";
    // The fallback is written back too, so later readers of the property see the level really in
    // use.
    YultConfig::SetStringProperty("log.level", "info");
  }
  Fennix::Service::GetDefaultLogger()->SetLevelByName(level);
  for (const char* name : kModuleLoggers) gModuleLoggers.push_back(Fennix::Service::CreateLogger(name));
  gLogReady = true;
  return true;
}

void YultdLog(int code, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  YultdLogEvent(code, format, ap);
  va_end(ap);
}

void YultdLogEvent(int code, const char* format, va_list args) {
  int level = CoreLevel(code);
  auto* lg = Fennix::Service::GetDefaultLogger();
  if (!lg->IsEnabled(level)) return;
  char buf[2048];
  va_list a1;
  // Formatting consumes a va_list, and up to three passes may be needed, so each pass walks its
  // own copy and args stays with the caller.
  va_copy(a1, args);
  int n = Fennix::Str_Vsnprintf(buf, sizeof buf, format, a1);
  va_end(a1);
  if (n >= 0) {
    lg->Write(level, buf);
    return;
  }
  va_list a2;
  va_copy(a2, args);
  size_t need = EstimateLength(format, a2);
  va_end(a2);
  // An estimate of 0, or one that fits, gives no larger size to try, so the first attempt's buffer
  // is written. "cannot open %s" with a 3000-character path gives 14 + 3000 + 1 = 3015, which is
  // over 2048 and goes to the heap.
  if (need <= sizeof buf) {
    lg->Write(level, buf);
    return;
  }
  std::vector<char> big(need);
  va_list a3;
  va_copy(a3, args);
  if (Fennix::Str_Vsnprintf(big.data(), big.size(), format, a3) < 0)
    Fennix::Warning("YultdLogEvent: Failed to format message. Message possibly too long.\n");
  va_end(a3);
  lg->Write(level, big.data());
}
