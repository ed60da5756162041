// Which database errors are transient, per database kind.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "lib/vdb/vdb.h"

namespace DbErrorCodeChecker {

// Common interface that lets the registry hold one checker per database kind. An implementation
// may judge by state, native code or both, so callers pass the two together.
class ErrorChecker {
 public:
  virtual ~ErrorChecker() = default;
  virtual bool IsRecoverable(const std::string& sqlState, int32_t native) const = 0;
};

class PostgreSQLErrorChecker : public ErrorChecker {
 public:
  PostgreSQLErrorChecker();
  bool IsRecoverable(const std::string& sqlState, int32_t native) const override;

 private:
  std::set<std::string> states_;
  std::set<std::pair<std::string, int32_t>> pairs_;
};

class SQLServerErrorChecker : public ErrorChecker {
 public:
  SQLServerErrorChecker();
  // Judges by native code alone; the state is left unnamed because it plays no part.
  bool IsRecoverable(const std::string&, int32_t native) const override { return codes_.count(native) > 0; }

 private:
  std::set<int32_t> codes_;
};

class OracleErrorChecker : public ErrorChecker {
 public:
  OracleErrorChecker();
  bool IsRecoverable(const std::string&, int32_t native) const override { return codes_.count(native) > 0; }

 private:
  std::set<int32_t> codes_;
};

// States compared before any checker runs, plus the checkers themselves. A kind without an entry
// in the map is judged by the common states only, except None, which tries every checker.
struct Registry {
  std::string timeoutState = "HYT00";
  std::string deadlockState = "40001";
  std::string integrityViolationState = "23000";
  std::string uniqueViolationState = "23505";
  std::map<ZyvoVdb::DBType, std::shared_ptr<ErrorChecker>> checkers;
};
const Registry& GetRegistry();

}  // namespace DbErrorCodeChecker
