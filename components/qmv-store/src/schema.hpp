/*
 * Holds the migration scripts and statement texts that the store prepares with positional
 * parameters. Every items statement takes its column list from one macro, so parameter N always
 * binds the Nth column named there. A database at user_version N has had scripts 0 to N-1 applied.
 */
#pragma once

// The database's schema scripts and the statement texts built on its column
// list, kept byte for byte: databases on users' machines were made by them.

#include <array>
#include <string_view>

namespace qmv::schema {

// Script i brings the schema from version i to i + 1; user_version holds the
// number applied.
inline constexpr std::array<std::string_view, 1> kMigrations{
    "\n"
    "    CREATE TABLE items (\n"
    "        id         TEXT PRIMARY KEY NOT NULL,\n"
    "        source_url TEXT NOT NULL,\n"
    "        title      TEXT NOT NULL,\n"
    "        author     TEXT NOT NULL,\n"
    "        thumbnail  TEXT NOT NULL,\n"
    "        platform   TEXT NOT NULL,\n"
    "        kind       TEXT NOT NULL CHECK (kind IN ('video','audio','live')),\n"
    "        quality    TEXT NOT NULL,\n"
    "        status     TEXT NOT NULL CHECK (status IN "
    "('queued','running','done','failed','canceled')),\n"
    "        file_path  TEXT,\n"
    "        size_bytes INTEGER,\n"
    "        error      TEXT,\n"
    "        created_at INTEGER NOT NULL,\n"
    "        updated_at INTEGER NOT NULL\n"
    "    );\n"
    "    CREATE TABLE settings (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);\n",
};
// Pins the script's length, so any edit to its text, even whitespace, fails to compile.
static_assert(kMigrations[0].size() == 689);

// Undefined after its last use, so the macro does not leak to files that include this header.
#define QMV_ITEM_COLUMNS                                                                   \
  "id, source_url, title, author, thumbnail, platform, kind, quality, status, file_path, " \
  "size_bytes, error, created_at, updated_at"

inline constexpr std::string_view kColumns = QMV_ITEM_COLUMNS;

// created_at (?13) is written only on insert: the update list leaves out id and created_at, so a
// replaced row keeps both.
inline constexpr std::string_view kUpsertItem =
    "INSERT INTO items (" QMV_ITEM_COLUMNS
    ")\n"
    "                 VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)\n"
    "                 ON CONFLICT (id) DO UPDATE SET\n"
    "                    source_url = excluded.source_url, title = excluded.title,\n"
    "                    author = excluded.author, thumbnail = excluded.thumbnail,\n"
    "                    platform = excluded.platform, kind = excluded.kind,\n"
    "                    quality = excluded.quality, status = excluded.status,\n"
    "                    file_path = excluded.file_path, size_bytes = excluded.size_bytes,\n"
    "                    error = excluded.error, updated_at = excluded.updated_at";

// Binding NULL to ?1 lists every status; rowid DESC orders rows with equal created_at, newest
// insertion first.
inline constexpr std::string_view kListItems =
    "SELECT " QMV_ITEM_COLUMNS
    " FROM items WHERE ?1 IS NULL OR status = ?1\n"
    "             ORDER BY created_at DESC, rowid DESC LIMIT ?2 OFFSET ?3";

// ?12 fills both created_at and updated_at, and error is always NULL; an existing id makes the
// statement change 0 rows, and the import adds that count to items_imported.
inline constexpr std::string_view kImportItem =
    "INSERT INTO items (" QMV_ITEM_COLUMNS
    ")\n"
    "             VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,NULL,?12,?12)\n"
    "             ON CONFLICT (id) DO NOTHING";

#undef QMV_ITEM_COLUMNS

inline constexpr std::string_view kMarkInterrupted =
    "UPDATE items SET status = ?1, error = 'interrupted', updated_at = ?2 WHERE status = ?3";

inline constexpr std::string_view kGetSetting = "SELECT value FROM settings WHERE key = ?1";

inline constexpr std::string_view kSetSetting =
    "INSERT INTO settings (key, value) VALUES (?1, ?2)\n"
    "             ON CONFLICT (key) DO UPDATE SET value = excluded.value";

// Unlike kSetSetting, an existing key is left as it is, and the 0 or 1 rows changed are added to
// settings_imported.
inline constexpr std::string_view kImportSetting =
    "INSERT INTO settings (key, value) VALUES (?1, ?2)\n"
    "                     ON CONFLICT (key) DO NOTHING";

// Statuses are parameters; clear_history keeps queued and running rows.
inline constexpr std::string_view kClearHistory = "DELETE FROM items WHERE status NOT IN (?1, ?2)";

inline constexpr std::string_view kRemoveItem = "DELETE FROM items WHERE id = ?1";

}  // namespace qmv::schema
