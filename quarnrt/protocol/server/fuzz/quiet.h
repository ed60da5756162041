/*
 * Discards each debug, error and info message without looking at it.
 */
#pragma once
#include <string_view>

#include "quarnrt/log/logger.h"

class Quiet : public quarn::log::Logger {
 public:
  void Debug(std::string_view) override {}
  void Error(std::string_view) override {}
  void Info(std::string_view) override {}
};
