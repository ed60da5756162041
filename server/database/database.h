// The service's one connection pool to the server database (libpq).
//
//   if (auto s = database::InitDb(ctx, cfg); !s) fatal(...);
//   auto rows = database::GetSQLDb()->Query(ctx, "SELECT id FROM t WHERE a=$1", {"x"});
//
// Opening only checks the connection string; connections are made when a
// statement needs one, up to the pool's maximum, and statements wait (with
// their context) for a free connection.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/serviceconfig/serviceconfig.h"

namespace zelc::database {

using Param = std::optional<std::string>;  // nullopt is SQL NULL

struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;  // text forms
  int64_t affected = 0;
};

// The SQLSTATE of a statement the server refused ("23505"); the payload of
// Query's error.
struct SQLState {
  std::string code;
};
inline constexpr std::string_view kUniqueViolation = "23505";
bool IsUniqueViolation(const Error& e);

class Pool {
 public:
  // Checks the string only.
  static Result<std::shared_ptr<Pool>> Open(const std::string& conninfo);
  ~Pool();

  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  int OpenConnections() const;

  // One statement with $1.. parameters. Cancelling the context cancels a
  // running statement.
  Result<Rows> Query(const Context& ctx, const std::string& sql, const std::vector<Param>& params = {});
  Status Close();

 private:
  struct Conn;
  explicit Pool(std::string conninfo);
  Result<std::unique_ptr<Conn>> Acquire(const Context& ctx);
  void Release(std::unique_ptr<Conn> c, bool healthy);

  std::string conninfo_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  int maxOpen_ = 0;  // 0: no limit
  int maxIdle_ = 2;
  bool closed_ = false;
};

Status InitDb(const Context& ctx, const serviceconfig::ServiceConfig& cfg);
Status CloseDb(const Context& ctx);
// Ends the process when no pool was ever opened.
std::shared_ptr<Pool> GetSQLDb();
bool HasSQLDb();

// A PostgreSQL text-array literal ({a,"b c",NULL}) as texts; NULL elements
// are skipped.
Result<std::vector<std::string>> ParseTextArray(const std::string& literal);
std::string FormatTextArray(const std::vector<std::string>& items);

}  // namespace zelc::database
