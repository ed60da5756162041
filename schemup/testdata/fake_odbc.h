// A scripted database behind schemup's Statement/Connection interface, for
// the SQL Server and Oracle branches that cannot run here.
//
//   FakeDb db;
//   db.On("DB_NAME()", FakeResult::Rows({{"kr"}}));
//   FakeConnection conn(db);
//   ... code under test ...;  db.executed holds every statement text
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "schemup/odbc.h"

namespace schemup::testing {

using Cell = std::optional<std::string>;
using FakeRows = std::vector<std::vector<Cell>>;

// A default one means success with no rows, which is also what Answer gives a statement that
// matches no rule.
struct FakeResult {
  Rc exec_rc = kSuccess;
  FakeRows rows;
  std::vector<DiagRecord> diag;

  static FakeResult Rows(FakeRows rows) {
    FakeResult r;
    r.rows = std::move(rows);
    return r;
  }
};

struct FakeDb {
  // The first rule whose text occurs in the statement answers it.
  std::vector<std::pair<std::string, FakeResult>> rules;
  // Filled in call order by the statements run on this database, failing ones included.
  std::vector<std::string> executed;
  // Any other value makes AllocStatement return it and leave the output pointer untouched.
  Rc alloc_rc = kSuccess;

  void On(std::string substring, FakeResult r) { rules.emplace_back(std::move(substring), std::move(r)); }
  void Fail(std::string substring, std::string message) {
    FakeResult r;
    r.exec_rc = kError;
    r.diag = {{"42000", 102, std::move(message)}};
    On(std::move(substring), std::move(r));
  }
  bool Ran(const std::string& substring) const {
    return std::any_of(executed.begin(), executed.end(),
                       [&](const std::string& s) { return s.find(substring) != std::string::npos; });
  }
  // Returns a copy, so each statement walks its own rows even when two match the same rule.
  FakeResult Answer(const std::string& text) const {
    for (const auto& [k, r] : rules) {
      if (text.find(k) != std::string::npos) return r;
    }
    return {};
  }
};

// ExecDirect loads an answer and puts the cursor before the first row, Fetch moves it, and the
// getters read the current row. They return kError before the first Fetch and past the last row,
// since At finds no cell.
class FakeStatement : public Statement {
 public:
  explicit FakeStatement(FakeDb& db) : db_(db) {}
  Rc ExecDirect(std::string_view text) override {
    db_.executed.emplace_back(text);
    cur_ = db_.Answer(std::string(text));
    executed_ = true;
    row_ = -1;
    return cur_.exec_rc;
  }
  Rc Fetch() override {
    if (!executed_ || cur_.exec_rc == kError) return kError;
    ++row_;
    // With two rows the fetches give kSuccess, kSuccess, then kNoData.
    return row_ < static_cast<int>(cur_.rows.size()) ? kSuccess : kNoData;
  }
  Rc GetInt32(int column, std::int32_t* value, long* indicator) override {
    const Cell* c = At(column);
    if (!c) return kError;
    // NULL is a success reported through the indicator alone; the value stays as it was.
    if (!c->has_value()) {
      *indicator = kNullData;
      return kSuccess;
    }
    try {
      *value = std::stoi(**c);
    } catch (...) {
      return kError;
    }
    *indicator = sizeof(std::int32_t);
    return kSuccess;
  }
  Rc GetChars(int column, char* buffer, long size, long* indicator) override {
    const Cell* c = At(column);
    if (!c) return kError;
    if (!c->has_value()) {
      *indicator = kNullData;
      return kSuccess;
    }
    const std::string& v = **c;
    // The size includes the terminator and must be at least 1. "FULL" with size 4 copies "FUL",
    // sets the indicator to 4 and returns kSuccessWithInfo; size 5 takes it whole.
    std::size_t n = std::min<std::size_t>(v.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(buffer, v.data(), n);
    buffer[n] = '\0';
    *indicator = static_cast<long>(v.size());
    return static_cast<long>(v.size()) >= size ? kSuccessWithInfo : kSuccess;
  }
  std::vector<DiagRecord> Diagnostics() override { return cur_.diag; }

 private:
  // Columns count from 1, rows from 0. The pointer leads into cur_ and lasts until the next
  // ExecDirect.
  const Cell* At(int column) const {
    if (row_ < 0 || row_ >= static_cast<int>(cur_.rows.size())) return nullptr;
    const auto& r = cur_.rows[static_cast<std::size_t>(row_)];
    if (column < 1 || column > static_cast<int>(r.size())) return nullptr;
    return &r[static_cast<std::size_t>(column - 1)];
  }
  FakeDb& db_;
  FakeResult cur_;
  bool executed_ = false;
  int row_ = -1;
};

// Borrows the database, which must outlive the connection and its statements.
class FakeConnection : public Connection {
 public:
  explicit FakeConnection(FakeDb& db) : db_(db) {}
  Rc AllocStatement(StatementPtr* out) override {
    if (db_.alloc_rc == kSuccess) *out = std::make_unique<FakeStatement>(db_);
    return db_.alloc_rc;
  }

 private:
  FakeDb& db_;
};

}  // namespace schemup::testing
