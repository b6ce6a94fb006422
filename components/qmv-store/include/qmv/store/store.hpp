#pragma once

// The SQLite store: the download history (table items) and the user's
// settings (table settings) in one database file, behind one lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qmv/model/item.hpp"
#include "qmv/store/store_error.hpp"

namespace qmv {

struct StoreOptions {
  // How long a statement waits for another connection's lock.
  int busy_timeout_ms = 5000;
};

// The outcome of the one-time import of the earlier web edition's data.
struct ImportReport {
  std::uint64_t items_imported = 0;
  std::uint64_t settings_imported = 0;
  // The hand-over did not have the expected shape (what fitted was imported).
  bool malformed = false;
  // The hand-over, or a stored text in it that is not imported yet, is no
  // JSON text at all: what cannot be read is not imported, and the import
  // is worth trying again later for it.
  bool unreadable = false;
  // The settings' download folder was cut inside a character by the earlier
  // edition, so it names no folder the user had: it is not imported.
  bool output_dir_left_out = false;
  // History rows imported without their saved file's name, which the
  // earlier edition cut inside a character: it names no file the user had.
  std::uint64_t file_paths_left_out = 0;
  // The record of the members already imported exists but cannot be read:
  // every member counts as imported, and the record is written anew.
  bool members_record_damaged = false;

  friend bool operator==(const ImportReport&, const ImportReport&) = default;
};

// One connection behind one mutex: every operation takes the lock for its
// own statements (a whole transaction for the import), so any number of
// threads may call it at once. Callers may hold their own locks while
// calling; the store calls nothing outside itself.
class Store {
 public:
  // Opens (creating when missing) the database, switches it to the
  // write-ahead journal, migrates the schema and marks the items an earlier
  // process left running as failed with the error "interrupted".
  static std::expected<Store, StoreError> open(const std::filesystem::path& path,
                                               StoreOptions options = {});

  // A moved-from store holds no connection and must not be used.
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  // The stored JSON value, or none when the key has no row.
  std::expected<std::optional<nlohmann::json>, StoreError> get_setting(std::string_view key) const;
  // Stores the compact JSON text of value under key, inserting or replacing.
  std::expected<void, StoreError> set_setting(std::string_view key, const nlohmann::json& value);

  // Inserts the item, or replaces every column but id and created_at of the
  // row with its id. created_at 0 means now; updated_at is always now.
  std::expected<void, StoreError> upsert_item(const Item& item);
  // Newest created_at first, later insertions first among equal times.
  std::expected<std::vector<Item>, StoreError> list_items(std::uint32_t limit, std::uint32_t offset,
                                                          std::optional<ItemStatus> status) const;
  // Deletes every item that is neither queued nor running.
  std::expected<std::uint64_t, StoreError> clear_history();
  // Whether a row with that id was deleted.
  std::expected<bool, StoreError> remove_item(std::string_view id);

  // Imports the earlier edition's history and settings in one transaction,
  // never overwriting an existing item or setting. json is the hand-over
  // object with the members qmv_download_history and qmv_desktop_settings.
  // Each member is imported once: the members imported are recorded in the
  // same transaction, and a later hand-over imports only the others.
  std::expected<ImportReport, StoreError> import_legacy(std::string_view json);

  // The member key of root, decoded once more when it is a string that holds
  // JSON; null when root is not an object, lacks the member or the member is
  // a text of nothing but blanks. The member is moved out of root (which
  // keeps a null in its place), never copied: a copy recurses once per level
  // of nesting, and a hand-over nested deeply enough would exhaust the stack.
  static nlohmann::json decode_legacy_value(nlohmann::json& root, std::string_view key);

 private:
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qmv
