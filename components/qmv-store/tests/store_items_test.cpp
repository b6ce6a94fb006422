#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "qmv/store/store.hpp"
#include "qmv/test/temp_dir.hpp"
#include "raw_db.hpp"

namespace {

using qmv::Item;
using qmv::ItemStatus;
using qmv::Kind;
using qmv::Store;
using qmv::StoreError;
using qmv::test::RawDb;

class StoreItems : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(path_, {.busy_timeout_ms = 50});
    ASSERT_TRUE(opened) << opened.error().message();
    store_.emplace(std::move(*opened));
  }

  static Item item(std::string id, ItemStatus status = ItemStatus::queued,
                   std::int64_t created_at = 0) {
    Item i;
    i.id = std::move(id);
    i.source_url = "https://example.test/" + i.id;
    i.kind = Kind::video;
    i.quality = "720";
    i.status = status;
    i.created_at = created_at;
    return i;
  }

  std::vector<Item> list(std::optional<ItemStatus> status = std::nullopt) {
    auto items = store_->list_items(1000, 0, status);
    EXPECT_TRUE(items) << items.error().message();
    return items.value_or(std::vector<Item>{});
  }

  static std::vector<std::string> ids(const std::vector<Item>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
  }

  qmv::test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "qmv.db";
  std::optional<Store> store_;
};

TEST_F(StoreItems, UpsertStampsTimesKeepsCreationAndOverwritesOptionals) {
  auto saved = item("1");
  saved.title = "";
  saved.file_path = "/m/a.mp4";
  saved.size_bytes = 42;
  saved.error = qmv::shown_text("note");
  saved.updated_at = 5;  // never stored
  auto t0 = qmv::now_ms();
  ASSERT_TRUE(store_->upsert_item(saved));
  auto first = list().at(0);
  EXPECT_GE(first.created_at, t0);
  EXPECT_EQ(first.updated_at, first.created_at);
  EXPECT_EQ(first.file_path, "/m/a.mp4");
  EXPECT_EQ(first.size_bytes, 42);
  EXPECT_EQ(RawDb(path_).text("SELECT typeof(title) FROM items"), "text");

  auto changed = first;
  changed.created_at = 1;
  changed.status = ItemStatus::done;
  changed.title = "Clip";
  changed.kind = Kind::audio;
  changed.file_path.reset();
  changed.size_bytes.reset();
  changed.error.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  ASSERT_TRUE(store_->upsert_item(changed));
  auto items = list();
  ASSERT_EQ(items.size(), 1u);
  const auto& second = items[0];
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_GT(second.updated_at, first.updated_at);
  EXPECT_EQ(second.status, ItemStatus::done);
  EXPECT_EQ(second.kind, Kind::audio);
  EXPECT_EQ(second.title, "Clip");
  EXPECT_EQ(second.file_path, std::nullopt);
  EXPECT_EQ(second.size_bytes, std::nullopt);
  EXPECT_EQ(second.error, std::nullopt);
}

TEST_F(StoreItems, ListOrderLimitOffsetAndStatus) {
  // Equal creation times list the later insertion first; an update keeps
  // the row's place.
  ASSERT_TRUE(store_->upsert_item(item("a", ItemStatus::done, 100)));
  ASSERT_TRUE(store_->upsert_item(item("b", ItemStatus::queued, 100)));
  ASSERT_TRUE(store_->upsert_item(item("c", ItemStatus::queued, 300)));
  ASSERT_TRUE(store_->upsert_item(item("d", ItemStatus::failed, 200)));
  ASSERT_TRUE(store_->upsert_item(item("a", ItemStatus::canceled, 100)));
  EXPECT_EQ(ids(list()), (std::vector<std::string>{"c", "d", "b", "a"}));
  EXPECT_EQ(ids(list(ItemStatus::queued)), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(ids(list(ItemStatus::running)), std::vector<std::string>{});
  EXPECT_EQ(ids(store_->list_items(2, 1, std::nullopt).value()),
            (std::vector<std::string>{"d", "b"}));
  EXPECT_EQ(store_->list_items(4294967295u, 0, std::nullopt).value().size(), 4u);
}

TEST_F(StoreItems, ListLimitReturnsNewest) {
  // One transaction: 1500 separate saves would each wait for the disk.
  RawDb(path_).exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
      "INSERT INTO items SELECT CAST(i AS TEXT), 'u', '', '', '', '', 'video', '720', 'done', "
      "NULL, NULL, NULL, i, i FROM n");
  auto items = list();
  ASSERT_EQ(items.size(), 1000u);
  EXPECT_EQ(items.front().id, "1500");
  EXPECT_EQ(items.back().id, "501");
}

TEST_F(StoreItems, ClearHistoryKeepsQueuedAndRunning) {
  for (auto s : {ItemStatus::queued, ItemStatus::running, ItemStatus::done, ItemStatus::failed,
                 ItemStatus::canceled}) {
    ASSERT_TRUE(store_->upsert_item(item(std::string(qmv::to_text(s)), s)));
  }
  EXPECT_EQ(store_->clear_history().value(), 3u);
  auto left = ids(list());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"queued", "running"}));
  EXPECT_EQ(store_->clear_history().value(), 0u);
}

TEST_F(StoreItems, RemoveItem) {
  ASSERT_TRUE(store_->upsert_item(item("x")));
  EXPECT_EQ(store_->remove_item("nope").value(), false);
  EXPECT_EQ(store_->remove_item("x").value(), true);
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(store_->remove_item("x").value(), false);
}

TEST_F(StoreItems, InvalidUtf8TextIsSavedReadably) {
  auto saved = item("u");
  saved.file_path = std::string("/m/caf\xE9.mp4");  // Latin-1 file name bytes
  saved.title = "t\xFF";
  ASSERT_TRUE(store_->upsert_item(saved));
  auto read = list().at(0);
  EXPECT_EQ(read.file_path, "/m/caf\xEF\xBF\xBD.mp4");
  EXPECT_EQ(read.title, "t\xEF\xBF\xBD");
}

// An error reads back as it was written; one a row holds as outside text
// (written before errors were shown text) reads as shown text.
TEST_F(StoreItems, ErrorsReadAsShownText) {
  auto saved = item("e");
  const std::string shown_error =
      "/d/clip \\u202egpj.exe.mp4.part: No space left on device (os error 28)";
  saved.error = qmv::shown_text(
      "/d/clip \xE2\x80\xAEgpj.exe.mp4.part: No space left on device "
      "(os error 28)");
  ASSERT_TRUE(store_->upsert_item(saved));
  EXPECT_EQ(list().at(0).error, shown_error);

  RawDb(path_).exec(
      "UPDATE items SET error = 'cannot open rtmp://u:s3cret@h.test/x' || char(8238) || 'gpj'");
  EXPECT_EQ(list().at(0).error, "cannot open rtmp://h.test/x\\u202egpj");
}

TEST_F(StoreItems, RowsThatDoNotConvertFailTheWholeList) {
  struct Case {
    const char* name;
    const char* sql;      // turns the good row "g" into a bad one
    const char* message;  // after "database error: "
  } cases[] = {
      {"capital kind", "UPDATE items SET kind = 'Video'",
       "invalid column type Text at index 6, name kind"},
      {"two l", "UPDATE items SET status = 'cancelled'",
       "invalid column type Text at index 8, name status"},
      {"blob title", "UPDATE items SET title = X'41'",
       "invalid column type Blob at index 2, name title"},
      {"text size", "UPDATE items SET size_bytes = 'big'",
       "invalid column type Text at index 10, name size_bytes"},
      {"real size", "UPDATE items SET size_bytes = 1.5",
       "invalid column type Real at index 10, name size_bytes"},
      {"blob path", "UPDATE items SET file_path = X'00'",
       "invalid column type Blob at index 9, name file_path"},
      {"text time", "UPDATE items SET created_at = 'now'",
       "invalid column type Text at index 12, name created_at"},
      {"bad UTF-8", "UPDATE items SET author = CAST(X'41FF' AS TEXT)",
       "invalid UTF-8 text at index 3, name author"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->upsert_item(item("g", ItemStatus::done, 10)));
    ASSERT_TRUE(store_->upsert_item(item("ok", ItemStatus::done, 20)));
    {
      RawDb raw(path_);
      // Past the CHECK constraints and NOT NULLs, as another program might.
      raw.exec("PRAGMA ignore_check_constraints = ON");
      raw.exec(std::string(c.sql) + " WHERE id = 'g'");
    }
    auto items = store_->list_items(1000, 0, std::nullopt);
    ASSERT_FALSE(items);
    EXPECT_EQ(items.error().variant, StoreError::Variant::Sqlite);
    EXPECT_EQ(items.error().message(), std::string("database error: ") + c.message);
    // The row is still there for a later edition or a repair.
    EXPECT_EQ(RawDb(path_).integer("SELECT count(*) FROM items"), 2);
    ASSERT_TRUE(store_->remove_item("g"));
    EXPECT_EQ(ids(list()), std::vector<std::string>{"ok"});
  }
  // The CHECK constraints refuse unknown names in the first place.
  EXPECT_THROW(RawDb(path_).exec("UPDATE items SET kind = 'clip'"), std::runtime_error);
  EXPECT_THROW(RawDb(path_).exec("UPDATE items SET status = 'paused'"), std::runtime_error);

  // A NULL where a text must be needs a table without the constraints.
  RawDb(path_).exec(
      "CREATE TABLE copy AS SELECT * FROM items; DROP TABLE items;"
      "ALTER TABLE copy RENAME TO items; UPDATE items SET quality = NULL");
  auto items = store_->list_items(1000, 0, std::nullopt);
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().message(),
            "database error: invalid column type Null at index 7, name quality");
}

TEST_F(StoreItems, Settings) {
  EXPECT_EQ(store_->get_setting("defaultOutputDir").value(), std::nullopt);
  nlohmann::json windows = "C:\\Users\\me\\Videos";
  ASSERT_TRUE(store_->set_setting("defaultOutputDir", windows));
  EXPECT_EQ(RawDb(path_).text("SELECT value FROM settings"), R"("C:\\Users\\me\\Videos")");
  EXPECT_EQ(store_->get_setting("defaultOutputDir").value(), windows);

  ASSERT_TRUE(store_->set_setting("defaultOutputDir", "/m"));
  EXPECT_EQ(RawDb(path_).integer("SELECT count(*) FROM settings"), 1);
  EXPECT_EQ(store_->get_setting("defaultOutputDir").value(), nlohmann::json("/m"));

  ASSERT_TRUE(store_->set_setting("legacyImport", true));
  ASSERT_TRUE(store_->set_setting("x", nlohmann::json{{"b", 1}, {"a", 2.5}}));
  EXPECT_EQ(RawDb(path_).text("SELECT value FROM settings WHERE key = 'x'"), R"({"a":2.5,"b":1})");
  EXPECT_EQ(store_->get_setting("legacyImport").value(), nlohmann::json(true));

  // A value is one JSON text and nothing else: the JSON library alone would
  // read "123" followed by a NUL as 123, and skip a byte-order mark.
  RawDb(path_).exec(
      "INSERT INTO settings VALUES ('broken', '{not json'), ('blob', X'37'), "
      "('nul', '123' || char(0)), ('nul junk', '3' || char(0) || '9'), "
      "('mark', char(65279) || '3')");
  for (const char* key : {"broken", "nul", "nul junk", "mark"}) {
    auto broken = store_->get_setting(key);
    ASSERT_FALSE(broken) << key << " read as " << broken->value_or(nullptr).dump();
    EXPECT_EQ(broken.error().variant, StoreError::Variant::Json) << key;
    EXPECT_EQ(broken.error().message().rfind("invalid stored JSON: ", 0), 0u) << key;
  }
  EXPECT_EQ(RawDb(path_).text("SELECT value FROM settings WHERE key = 'broken'"), "{not json");
  EXPECT_EQ(RawDb(path_).integer("SELECT length(CAST(value AS BLOB)) FROM settings "
                                 "WHERE key = 'nul'"),
            4);
  auto blob = store_->get_setting("blob");
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().message(),
            "database error: invalid column type Blob at index 0, name value");
}

TEST_F(StoreItems, FailedWritesLeaveEarlierStateIntact) {
  auto saved = item("k", ItemStatus::done, 50);
  saved.file_path = "/m/k.mp4";
  ASSERT_TRUE(store_->upsert_item(saved));
  ASSERT_TRUE(store_->set_setting("maxConcurrentDownloads", 3));
  auto before = list();

  {
    // A failing disk, as SQLite would report it, on every change.
    RawDb raw(path_);
    for (const char* table : {"items", "settings"}) {
      for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
        raw.exec(std::string("CREATE TRIGGER fail_") + table + op + " BEFORE " + op + " ON " +
                 table + " BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
      }
    }
  }
  auto changed = saved;
  changed.status = ItemStatus::failed;
  changed.file_path.reset();
  auto upsert = store_->upsert_item(changed);
  ASSERT_FALSE(upsert);
  EXPECT_EQ(upsert.error().message(), "database error: disk I/O error");
  EXPECT_FALSE(store_->upsert_item(item("new")));
  EXPECT_FALSE(store_->set_setting("maxConcurrentDownloads", 9));
  EXPECT_FALSE(store_->clear_history());
  EXPECT_FALSE(store_->remove_item("k"));
  EXPECT_EQ(list(), before);
  EXPECT_EQ(store_->get_setting("maxConcurrentDownloads").value(), nlohmann::json(3));

  // Another connection holding the write lock: the store gives up after its
  // busy time-out and is fine once the lock is gone.
  RawDb(path_).exec("DROP TRIGGER fail_itemsINSERT; DROP TRIGGER fail_itemsUPDATE");
  RawDb other(path_);
  other.exec("BEGIN IMMEDIATE");
  auto locked = store_->upsert_item(changed);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "database error: database is locked");
  EXPECT_EQ(list(), before);
  other.exec("ROLLBACK");
  ASSERT_TRUE(store_->upsert_item(changed));
  EXPECT_EQ(list().at(0).status, ItemStatus::failed);
}

TEST_F(StoreItems, ManyThreadsUpsertAndListAtOnce) {
  // Every commit is synced to disk, so the counts stay small.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto saved = item(std::to_string(t) + "-" + std::to_string(i), ItemStatus::queued, 1 + i);
        if (!store_->upsert_item(saved)) ++failures;
        saved.status = ItemStatus::done;
        if (!store_->upsert_item(saved)) ++failures;
        if (i % 10 == 0) {
          auto items = store_->list_items(1000, 0, std::nullopt);
          if (!items) ++failures;
          if (!store_->set_setting("t" + std::to_string(t), i)) ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  auto all = store_->list_items(4294967295u, 0, std::nullopt).value();
  EXPECT_EQ(all.size(), std::size_t{kThreads * kPerThread});
  EXPECT_EQ(store_->list_items(4294967295u, 0, ItemStatus::queued).value().size(), 0u);
  EXPECT_EQ(store_->get_setting("t0").value(), nlohmann::json(kPerThread - 10));
}

}  // namespace
