#pragma once

// Owned SQLite handles and the few calls the store makes, with every failure
// turned into a StoreError.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qmv/store/store_error.hpp"

// Returns the error of a failed Result from the enclosing function.
#define QMV_TRY(expr)                                            \
  do {                                                           \
    if (auto qmv_try_result = (expr); !qmv_try_result) {         \
      return std::unexpected(std::move(qmv_try_result.error())); \
    }                                                            \
  } while (false)

namespace qmv::sql {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

struct FinalizeStmt {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

template <class T>
using Result = std::expected<T, StoreError>;

// The connection's last error with SQLite's own message.
StoreError last_error(sqlite3* db, int rc);

// Runs a batch of statements (no parameters, rows ignored).
Result<void> exec(sqlite3* db, const char* sql);

// Rolls back when the connection is inside a transaction; the rollback's own
// failure is ignored because the first failure is the one to report.
void rollback_if_open(sqlite3* db);

class Stmt {
 public:
  static Result<Stmt> prepare(sqlite3* db, std::string_view sql);

  // Parameters are 1-based, as in the statement's ?N.
  Result<void> bind_text(int index, std::string_view text);
  Result<void> bind_int(int index, std::int64_t value);
  Result<void> bind_null(int index);
  Result<void> bind_optional_text(int index, const std::optional<std::string>& text);
  Result<void> bind_optional_int(int index, const std::optional<std::int64_t>& value);

  // true: a row is ready; false: done.
  Result<bool> step();
  // Runs to completion; the number of rows changed.
  Result<std::int64_t> run();

  // Column readers of the current row (0-based), failing when the stored
  // type does not fit: naming the column's index, name and stored type.
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  Result<std::int64_t> integer(int column) const;
  Result<std::optional<std::int64_t>> optional_integer(int column) const;
  // The error for a column whose value is of the right type but not usable.
  StoreError column_type_error(int column) const;

  sqlite3_stmt* get() const { return stmt_.get(); }

 private:
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Result<void> check_bind(int rc);

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, FinalizeStmt> stmt_;
};

}  // namespace qmv::sql
