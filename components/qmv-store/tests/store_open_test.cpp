/*
 * Tests Store::open against real database files. Each case builds a database in a temporary folder
 * and opens it through the store. It then reads the file directly through RawDb, bypassing the
 * store. Together the cases fix the fresh schema: version one, write-ahead logging, the exact
 * table text, and no indexes or triggers of its own. They also fix how items left running are
 * repaired on reopen. For each refused open they fix the error text, and for most of them that the
 * file keeps its data and version.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "qmv/store/store.hpp"
#include "qmv/test/temp_dir.hpp"
#include "raw_db.hpp"

namespace {

using qmv::Store;
using qmv::StoreError;
using qmv::test::RawDb;

// A store that gives up on another connection's lock quickly.
constexpr qmv::StoreOptions kQuickBusy{.busy_timeout_ms = 50};

TEST(StoreOpen, CreatesFileWithSchemaVersionOneAndWal) {
  qmv::test::TempDir dir;
  auto path = dir / "qmv.db";
  {
    auto store = Store::open(path);
    ASSERT_TRUE(store) << store.error().message();
    auto items = store->list_items(1000, 0, std::nullopt);
    ASSERT_TRUE(items);
    EXPECT_TRUE(items->empty());
    EXPECT_EQ(store->get_setting("defaultOutputDir").value(), std::nullopt);
  }
  // Opened only after the store's block has ended, so the checks see the file as the closed store
  // left it.
  RawDb raw(path);
  EXPECT_EQ(raw.integer("PRAGMA user_version"), 1);
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.integer("SELECT count(*) FROM items"), 0);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM settings"), 0);
  // The count leaves out the sqlite_autoindex entries that SQLite makes itself for the PRIMARY KEY
  // columns, so the store must add no index or trigger of its own.
  EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_master WHERE type IN ('index','trigger') "
                        "AND name NOT LIKE 'sqlite_autoindex%'"),
            0);
}

TEST(StoreOpen, TablesAreCreatedWithTheExactSchemaText) {
  // SQLite keeps each CREATE statement as written; databases made by any
  // edition must carry the same text.
  qmv::test::TempDir dir;
  auto path = dir / "qmv.db";
  ASSERT_TRUE(Store::open(path));
  RawDb raw(path);
  // The eight-space indentation and the line breaks are part of the stored text, so reformatting
  // the store's CREATE statement breaks this check.
  EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE name = 'items'"),
            "CREATE TABLE items (\n"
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
            "    )");
  EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE name = 'settings'"),
            "CREATE TABLE settings (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)");
}

TEST(StoreOpen, ReopenKeepsDataAndMarksRunningItemsInterrupted) {
  qmv::test::TempDir dir;
  auto path = dir / "qmv.db";
  {
    auto store = Store::open(path);
    ASSERT_TRUE(store);
    // Two items are left running and one queued, so the reopen below has both kinds to treat.
    for (auto [id, status] : {std::pair{"a", qmv::ItemStatus::running},
                              {"b", qmv::ItemStatus::running},
                              {"c", qmv::ItemStatus::queued}}) {
      qmv::Item item{.id = id, .source_url = "https://x.test/", .status = status};
      item.created_at = 100;
      ASSERT_TRUE(store->upsert_item(item));
    }
    ASSERT_TRUE(store->set_setting("maxConcurrentDownloads", 4));
  }
  // Setting updated_at to 1 behind the store's back tells rewritten rows from untouched ones: a
  // rewritten row is stamped between before and after, while an untouched row still reads 1.
  RawDb(path).exec("UPDATE items SET updated_at = 1");
  auto before = qmv::now_ms();
  auto store = Store::open(path);
  ASSERT_TRUE(store);
  auto after = qmv::now_ms();
  auto items = store->list_items(1000, 0, std::nullopt).value();
  ASSERT_EQ(items.size(), 3u);
  for (const auto& item : items) {
    if (item.id == "c") {
      EXPECT_EQ(item.status, qmv::ItemStatus::queued);
      EXPECT_EQ(item.error, std::nullopt);
      EXPECT_EQ(item.updated_at, 1);
    } else {
      // Running items a and b come back failed with the error "interrupted" and a fresh
      // updated_at. Queued item c keeps its status, its missing error and its old stamp. Every
      // item keeps created_at 100.
      EXPECT_EQ(item.status, qmv::ItemStatus::failed) << item.id;
      EXPECT_EQ(item.error, "interrupted");
      EXPECT_GE(item.updated_at, before);
      EXPECT_LE(item.updated_at, after);
    }
    EXPECT_EQ(item.created_at, 100);
  }
  EXPECT_EQ(store->get_setting("maxConcurrentDownloads").value(), nlohmann::json(4));
  EXPECT_EQ(RawDb(path).integer("PRAGMA user_version"), 1);
}

TEST(StoreOpen, NewerSchemaIsRefusedAndLeftUntouched) {
  // Two equal databases of a newer edition: one is opened by the store, the
  // other only switched to write-ahead logging, the one change the open
  // makes before it reads the version. Both must then hold the same bytes.
  qmv::test::TempDir dir;
  auto path = dir / "qmv.db";
  auto twin = dir / "twin" / "qmv.db";
  std::filesystem::create_directories(twin.parent_path());
  for (const auto& p : {path, twin}) {
    RawDb raw(p);
    raw.exec(
        "CREATE TABLE items (id TEXT, status TEXT); INSERT INTO items VALUES ('x','running');"
        "PRAGMA user_version = 7");
  }
  // The store switches path to WAL itself, so after this step the two files differ only by what
  // the refused open did beyond that.
  RawDb(twin).exec("PRAGMA journal_mode = WAL");

  auto store = Store::open(path);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().variant, StoreError::Variant::SchemaTooNew);
  EXPECT_EQ(store.error().version, 7u);
  EXPECT_EQ(store.error().message(), "database schema 7 is newer than this app");

  EXPECT_TRUE(qmv::test::read_all(path) == qmv::test::read_all(twin))
      << "the refused open changed the database";
  // Nothing waits in a log or journal to be written into the file later.
  for (auto suffix : {"-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(std::filesystem::exists(path.string() + suffix)) << suffix;
  }
  RawDb raw(path);
  EXPECT_EQ(raw.integer("PRAGMA user_version"), 7);
  EXPECT_EQ(raw.text("SELECT status FROM items"), "running");
}

TEST(StoreOpen, BadFilesFailWithDatabaseErrorAndKeepTheirBytes) {
  qmv::test::TempDir dir;
  // A file of 4096 filler bytes followed by plain text. The open must reject it and leave it byte
  // for byte.
  auto not_db = dir.write("qmv.db", std::string(4096, 'x') + "my notes, not a database");
  auto bytes = qmv::test::read_all(not_db);
  auto store = Store::open(not_db);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().variant, StoreError::Variant::Sqlite);
  EXPECT_EQ(store.error().message(), "database error: file is not a database");
  EXPECT_EQ(qmv::test::read_all(not_db), bytes);

  // A regular file where the data folder should be.
  dir.write("data", "a file");
  // The parent of the requested path is a regular file, so SQLite cannot create the database
  // there.
  auto under_file = Store::open(dir / "data" / "qmv.db");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message(), "database error: unable to open database file");

  // The name holds a byte that is not valid UTF-8. The open must fail with a Sqlite error without
  // creating any file of that name.
  auto bad_name = Store::open(dir / "qmv-\xFF.db");
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().variant, StoreError::Variant::Sqlite);
  EXPECT_FALSE(std::filesystem::exists(dir / "qmv-\xFF.db"));
}

// At version 0 the store tries to create its tables and fails on the existing settings table. The
// checks show that nothing of the attempt survives: the row keeps its value, items is absent, and
// user_version is still 0.
TEST(StoreOpen, VersionZeroWithTablesRollsBackAndKeepsRows) {
  qmv::test::TempDir dir;
  auto path = dir / "qmv.db";
  RawDb(path).exec(
      "CREATE TABLE settings (key TEXT, value TEXT);"
      "INSERT INTO settings VALUES ('defaultOutputDir', '\"/m\"')");
  auto store = Store::open(path);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "database error: table settings already exists");
  RawDb raw(path);
  EXPECT_EQ(raw.text("SELECT value FROM settings"), "\"/m\"");
  EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_master WHERE name = 'items'"), 0);
  EXPECT_EQ(raw.integer("PRAGMA user_version"), 0);
}

TEST(StoreOpen, NegativeSchemaVersionIsOutOfRange) {
  qmv::test::TempDir dir;
  auto path = dir / "qmv.db";
  // SQLite stores user_version as a signed integer, so -1 is readable. The store reports it out of
  // range and leaves it unchanged.
  RawDb(path).exec("PRAGMA user_version = -1");
  auto store = Store::open(path);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().variant, StoreError::Variant::Sqlite);
  EXPECT_NE(store.error().message().find("out of range"), std::string::npos);
  EXPECT_EQ(RawDb(path).integer("PRAGMA user_version"), -1);
}

TEST(StoreOpen, WriteLockHeldElsewhereFailsAfterBusyTimeout) {
  qmv::test::TempDir dir;
  auto path = dir / "qmv.db";
  ASSERT_TRUE(Store::open(path));
  RawDb other(path);
  // BEGIN IMMEDIATE takes the write lock at once and holds it until the ROLLBACK below.
  other.exec("BEGIN IMMEDIATE");
  auto store = Store::open(path, kQuickBusy);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "database error: database is locked");
  other.exec("ROLLBACK");
  // The same open succeeds once the lock is released, so the failure above came from the lock and
  // not from the file.
  EXPECT_TRUE(Store::open(path, kQuickBusy));
}

}  // namespace
