// Log set-up of the daemon support code and its printf-style front end.
//
//   InitYultdLog("rowmend");
//   YultdLog(13, "cannot open %s", path);   // 13 error, 12 warning, 11 info, -1 verbose, -2 trivia
#pragma once

#include <cstdarg>
#include <string>

bool InitYultdLog(const std::string& appName);
void YultdLog(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
void YultdLogEvent(int code, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
