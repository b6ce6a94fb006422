/*
 * Wraps the SQLite C calls the store needs so that every failure becomes a StoreError carrying
 * SQLite's code and message. A Stmt is prepared on a connection it does not own, bound with
 * 1-based parameters, then stepped row by row or run to the end. Its columns are read one at a
 * time, with the stored type checked before each read. The readers return errors instead of
 * converting, so a NULL or a number where text is expected never becomes a silent default.
 */
#include "sqlite.hpp"

#include "qmv/core/text.hpp"

namespace qmv::sql {

namespace {

// Names SQLite's storage classes for column_type_error; SQLITE_BLOB and any other code fall to the
// default "Blob".
std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_NULL:
      return "Null";
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    default:
      return "Blob";
  }
}

}  // namespace

// With no connection, as after an open that allocated none, only the code's generic text exists.
// Otherwise the connection's extended code and its own message are used.
StoreError last_error(sqlite3* db, int rc) {
  if (db == nullptr) return StoreError::sqlite(rc, sqlite3_errstr(rc));
  return StoreError::sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

Result<void> exec(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error(db, rc));
  return {};
}

void rollback_if_open(sqlite3* db) {
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// The Stmt takes ownership before rc is checked, so any handle prepare left behind is finalized
// when the Stmt is dropped on the error path.
Result<Stmt> Stmt::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Stmt stmt(db, raw);
  if (rc != SQLITE_OK) return std::unexpected(last_error(db, rc));
  return stmt;
}

Result<void> Stmt::check_bind(int rc) {
  if (rc != SQLITE_OK) return std::unexpected(last_error(db_, rc));
  return {};
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so text need not outlive the call. The explicit
// length keeps embedded NUL bytes instead of stopping at the first one.
Result<void> Stmt::bind_text(int index, std::string_view text) {
  return check_bind(sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(),
                                        SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Stmt::bind_int(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_.get(), index, value));
}

Result<void> Stmt::bind_null(int index) {
  return check_bind(sqlite3_bind_null(stmt_.get(), index));
}

Result<void> Stmt::bind_optional_text(int index, const std::optional<std::string>& text) {
  return text ? bind_text(index, *text) : bind_null(index);
}

Result<void> Stmt::bind_optional_int(int index, const std::optional<std::int64_t>& value) {
  return value ? bind_int(index, *value) : bind_null(index);
}

Result<bool> Stmt::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error(db_, rc));
}

// Rows are stepped over and discarded. The count comes from sqlite3_changes64, which gives the
// rows changed by the connection's most recent completed INSERT, UPDATE or DELETE.
Result<std::int64_t> Stmt::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
  }
  return sqlite3_changes64(db_);
}

StoreError Stmt::column_type_error(int column) const {
  const char* name = sqlite3_column_name(stmt_.get(), column);
  return StoreError::sqlite(
      SQLITE_MISMATCH,
      "invalid column type " + std::string(type_name(sqlite3_column_type(stmt_.get(), column))) +
          " at index " + std::to_string(column) + ", name " + (name != nullptr ? name : "?"));
}

Result<std::string> Stmt::text(int column) const {
  if (sqlite3_column_type(stmt_.get(), column) != SQLITE_TEXT) {
    return std::unexpected(column_type_error(column));
  }
  // The pointer is taken before the byte count, the order SQLite requires. It stays valid only
  // until the next step, hence the copy at the end. A null pointer with zero bytes reads as an
  // empty text.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  std::string_view stored(bytes != nullptr ? bytes : "",
                          static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column)));
  // Another program may have written bytes that are not UTF-8; such a text
  // is refused rather than passed on to the page.
  if (!is_utf8(stored)) {
    const char* name = sqlite3_column_name(stmt_.get(), column);
    return std::unexpected(StoreError::sqlite(
        SQLITE_MISMATCH, "invalid UTF-8 text at index " + std::to_string(column) + ", name " +
                             (name != nullptr ? name : "?")));
  }
  return std::string(stored);
}

Result<std::optional<std::string>> Stmt::optional_text(int column) const {
  // Only NULL becomes nullopt; a number in this column still fails text's type check.
  if (sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

Result<std::int64_t> Stmt::integer(int column) const {
  if (sqlite3_column_type(stmt_.get(), column) != SQLITE_INTEGER) {
    return std::unexpected(column_type_error(column));
  }
  return sqlite3_column_int64(stmt_.get(), column);
}

Result<std::optional<std::int64_t>> Stmt::optional_integer(int column) const {
  if (sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL) return std::nullopt;
  return integer(column);
}

}  // namespace qmv::sql
