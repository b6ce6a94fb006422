/*
 * Keeps download items and JSON settings in one SQLite file behind a single connection. open
 * checks the path, opens the file, asks for WAL journaling, brings the schema up to date inside
 * one transaction and runs the interrupted-item update; only then does it hand out a Store. Each
 * later operation holds Impl's mutex for its whole use of the connection, prepares its statement
 * from schema, binds parameters by position and steps it. Rows become Items through row_to_item,
 * whose column positions must match the item queries. Texts are made valid UTF-8 before binding,
 * so Stmt::text can read them back.
 */
#include "qmv/store/store.hpp"

#include <limits>
#include <string>
#include <utility>

#include "qmv/core/json_dom.hpp"
#include "qmv/core/shown_text.hpp"
#include "qmv/core/text.hpp"
#include "schema.hpp"
#include "sqlite.hpp"
#include "store_impl.hpp"

namespace qmv {

namespace {

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

// No row reads as version 0. A stored value outside 0..4294967295, such as -1, is reported as
// SQLITE_RANGE instead of being wrapped into a wrong version.
sql::Result<std::uint32_t> read_schema_version(sqlite3* db) {
  auto stmt = sql::Stmt::prepare(db, "PRAGMA user_version");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  std::int64_t stored = *row ? sqlite3_column_int64(stmt->get(), 0) : 0;
  if (stored < 0 || stored > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(StoreError::sqlite(
        SQLITE_RANGE, "integer " + std::to_string(stored) + " out of range at index 0"));
  }
  return static_cast<std::uint32_t>(stored);
}

sql::Result<void> run_migrations(sqlite3* db) {
  // Read in its own scope: a statement still pending while the scripts run
  // would keep a later script from dropping or altering a table.
  auto read = read_schema_version(db);
  if (!read) return std::unexpected(read.error());
  std::uint32_t version = *read;
  // user_version counts the scripts already applied. With 3 scripts and version 1, scripts 1 and 2
  // run and the version becomes 3. Version 4 names a newer schema and is refused before anything
  // runs.
  if (version > schema::kMigrations.size()) {
    return std::unexpected(StoreError::schema_too_new(version));
  }
  for (std::size_t i = version; i < schema::kMigrations.size(); ++i) {
    QMV_TRY(sql::exec(db, std::string(schema::kMigrations[i]).c_str()));
  }
  std::string set_version = "PRAGMA user_version = " + std::to_string(schema::kMigrations.size());
  QMV_TRY(sql::exec(db, set_version.c_str()));
  // This COMMIT closes the transaction migrate opened; if it fails, migrate's rollback ends the
  // transaction.
  return sql::exec(db, "COMMIT");
}

// Brings the schema to the current version in one immediate transaction; a
// failure rolls everything back, so a newer database is never touched.
sql::Result<void> migrate(sqlite3* db) {
  // IMMEDIATE takes the write lock before the version is read. A second process opening the same
  // file therefore waits, up to the busy timeout, and then sees the version the first one wrote.
  QMV_TRY(sql::exec(db, "BEGIN IMMEDIATE"));
  auto result = run_migrations(db);
  if (!result) sql::rollback_if_open(db);
  return result;
}

// Binds the failed status, the current time and the running status as ?1 to ?3 of
// kMarkInterrupted. It is called once during open, before any caller holds the Store.
sql::Result<void> mark_interrupted(sqlite3* db) {
  auto stmt = sql::Stmt::prepare(db, schema::kMarkInterrupted);
  if (!stmt) return std::unexpected(stmt.error());
  QMV_TRY(stmt->bind_text(1, to_text(ItemStatus::failed)));
  QMV_TRY(stmt->bind_int(2, now_ms()));
  QMV_TRY(stmt->bind_text(3, to_text(ItemStatus::running)));
  QMV_TRY(stmt->run());
  return {};
}

// Column positions 0 to 13 are fixed by the item queries' select list. A kind or status text that
// kind_from_text or status_from_text rejects is still text, so it is reported through
// column_type_error; an unknown status names index 8.
sql::Result<Item> row_to_item(const sql::Stmt& row) {
  Item item;
  std::string* texts[] = {&item.id,     &item.source_url, &item.title,
                          &item.author, &item.thumbnail,  &item.platform};
  for (int i = 0; i < 6; ++i) {
    auto text = row.text(i);
    if (!text) return std::unexpected(text.error());
    *texts[i] = std::move(*text);
  }
  auto kind_text = row.text(6);
  if (!kind_text) return std::unexpected(kind_text.error());
  auto kind = kind_from_text(*kind_text);
  if (!kind) return std::unexpected(row.column_type_error(6));
  item.kind = *kind;
  auto quality = row.text(7);
  if (!quality) return std::unexpected(quality.error());
  item.quality = std::move(*quality);
  auto status_text = row.text(8);
  if (!status_text) return std::unexpected(status_text.error());
  auto status = status_from_text(*status_text);
  if (!status) return std::unexpected(row.column_type_error(8));
  item.status = *status;
  auto file_path = row.optional_text(9);
  if (!file_path) return std::unexpected(file_path.error());
  item.file_path = std::move(*file_path);
  auto size = row.optional_integer(10);
  if (!size) return std::unexpected(size.error());
  item.size_bytes = *size;
  auto error = row.optional_text(11);
  if (!error) return std::unexpected(error.error());
  // Written as shown text, it reads back as it was written; a row written
  // before errors were shown text is shown now.
  if (*error) item.error = shown_text(**error, {.max_bytes = kWhole});
  auto created = row.integer(12);
  if (!created) return std::unexpected(created.error());
  item.created_at = *created;
  auto updated = row.integer(13);
  if (!updated) return std::unexpected(updated.error());
  item.updated_at = *updated;
  return item;
}

// Texts bound for an item: bytes that are not UTF-8 (from a file name, say)
// would make the row unreadable later, so they become U+FFFD here.
std::optional<std::string> lossy_optional(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return lossy_utf8(*text);
}

}  // namespace

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

std::expected<Store, StoreError> Store::open(const std::filesystem::path& path,
                                             StoreOptions options) {
  // SQLite takes the file name as UTF-8, so a native path with other bytes is refused before
  // SQLite sees it.
  const std::string& native = path.native();
  if (!is_utf8(native)) {
    return std::unexpected(StoreError::sqlite(
        SQLITE_CANTOPEN, "the database path is not valid Unicode: " + path_to_text(path)));
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(native.c_str(), &raw, kOpenFlags, nullptr);
  // Owned at once, so a handle SQLite allocates even for a failed open is closed on every return
  // below.
  sql::Db db(raw);
  if (rc != SQLITE_OK) return std::unexpected(sql::last_error(raw, rc));
  // From here, codes returned by calls on this connection are extended codes. The busy timeout
  // makes a locked database wait up to busy_timeout_ms before reporting SQLITE_BUSY.
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, options.busy_timeout_ms);

  // The mode now in force is not checked: a file that stays in another
  // journal mode still works.
  QMV_TRY(sql::exec(raw, "PRAGMA journal_mode = WAL"));
  // The schema is brought up to date before the marking statement runs against it. Any failure
  // here closes the connection as db goes out of scope.
  QMV_TRY(migrate(raw));
  QMV_TRY(mark_interrupted(raw));
  return Store(std::make_unique<Impl>(std::move(db)));
}

std::expected<std::optional<nlohmann::json>, StoreError> Store::get_setting(
    std::string_view key) const {
  std::string text;
  {
    // The lock covers only the read; parsing runs on the copied text after the lock is released.
    std::lock_guard lock(impl_->mutex);
    auto stmt = sql::Stmt::prepare(impl_->db.get(), schema::kGetSetting);
    if (!stmt) return std::unexpected(stmt.error());
    QMV_TRY(stmt->bind_text(1, key));
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // A missing key is an empty optional, not an error.
    if (!*row) return std::nullopt;
    auto value = stmt->text(0);
    if (!value) return std::unexpected(value.error());
    text = std::move(*value);
  }
  // Read as every text from outside is read: the library alone would take
  // a stored "123\0" for 123.
  try {
    return parse_json_text<nlohmann::json>(text);
  } catch (const std::exception& e) {
    return std::unexpected(StoreError::json(e.what()));
  }
}

std::expected<void, StoreError> Store::set_setting(std::string_view key,
                                                   const nlohmann::json& value) {
  // Dumped before the lock is taken. The replace handler turns invalid UTF-8 in strings into
  // U+FFFD instead of throwing. The compact form stores 3 as 3, and "/a" as "/a" with its quotes.
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard lock(impl_->mutex);
  auto stmt = sql::Stmt::prepare(impl_->db.get(), schema::kSetSetting);
  if (!stmt) return std::unexpected(stmt.error());
  QMV_TRY(stmt->bind_text(1, key));
  QMV_TRY(stmt->bind_text(2, text));
  QMV_TRY(stmt->run());
  return {};
}

std::expected<void, StoreError> Store::upsert_item(const Item& item) {
  // The clock is read before waiting for the lock: updated_at is the time of
  // the call.
  std::int64_t now = now_ms();
  // A created_at of 0 marks an item never stored: a call at time T gives created_at = updated_at =
  // T. Otherwise created_at is kept and only updated_at moves.
  std::int64_t created = item.created_at != 0 ? item.created_at : now;
  const std::string texts[] = {
      lossy_utf8(item.id),
      lossy_utf8(item.source_url),
      lossy_utf8(item.title),
      lossy_utf8(item.author),
      lossy_utf8(item.thumbnail),
      lossy_utf8(item.platform),
      std::string(to_text(item.kind)),
      lossy_utf8(item.quality),
      std::string(to_text(item.status)),
  };
  auto file_path = lossy_optional(item.file_path);
  // The error is already shown text, so it is stored as its string, unchanged.
  auto error = item.error ? std::optional(item.error->str()) : std::nullopt;

  std::lock_guard lock(impl_->mutex);
  auto stmt = sql::Stmt::prepare(impl_->db.get(), schema::kUpsertItem);
  if (!stmt) return std::unexpected(stmt.error());
  // The texts fill ?1 to ?9 in array order; file path, size, error and the two times then fill ?10
  // to ?14.
  for (int i = 0; i < 9; ++i) QMV_TRY(stmt->bind_text(i + 1, texts[i]));
  QMV_TRY(stmt->bind_optional_text(10, file_path));
  QMV_TRY(stmt->bind_optional_int(11, item.size_bytes));
  QMV_TRY(stmt->bind_optional_text(12, error));
  QMV_TRY(stmt->bind_int(13, created));
  QMV_TRY(stmt->bind_int(14, now));
  QMV_TRY(stmt->run());
  return {};
}

std::expected<std::vector<Item>, StoreError> Store::list_items(
    std::uint32_t limit, std::uint32_t offset, std::optional<ItemStatus> status) const {
  std::lock_guard lock(impl_->mutex);
  auto stmt = sql::Stmt::prepare(impl_->db.get(), schema::kListItems);
  if (!stmt) return std::unexpected(stmt.error());
  // With no status filter, ?1 is bound to NULL; how a NULL filters is decided by kListItems.
  if (status) {
    QMV_TRY(stmt->bind_text(1, to_text(*status)));
  } else {
    QMV_TRY(stmt->bind_null(1));
  }
  QMV_TRY(stmt->bind_int(2, limit));
  QMV_TRY(stmt->bind_int(3, offset));
  std::vector<Item> items;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // One row that fails to convert fails the whole list, and the rows read before it are dropped.
    auto item = row_to_item(*stmt);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

std::expected<std::uint64_t, StoreError> Store::clear_history() {
  std::lock_guard lock(impl_->mutex);
  auto stmt = sql::Stmt::prepare(impl_->db.get(), schema::kClearHistory);
  if (!stmt) return std::unexpected(stmt.error());
  QMV_TRY(stmt->bind_text(1, to_text(ItemStatus::queued)));
  QMV_TRY(stmt->bind_text(2, to_text(ItemStatus::running)));
  auto changed = stmt->run();
  if (!changed) return std::unexpected(changed.error());
  // A change count is never negative, so the cast keeps its value.
  return static_cast<std::uint64_t>(*changed);
}

std::expected<bool, StoreError> Store::remove_item(std::string_view id) {
  std::lock_guard lock(impl_->mutex);
  auto stmt = sql::Stmt::prepare(impl_->db.get(), schema::kRemoveItem);
  if (!stmt) return std::unexpected(stmt.error());
  QMV_TRY(stmt->bind_text(1, id));
  auto changed = stmt->run();
  if (!changed) return std::unexpected(changed.error());
  // An id that matches no row gives false, not an error.
  return *changed > 0;
}

}  // namespace qmv
