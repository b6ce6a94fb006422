// Saves and lists a history of many items in a fresh database and prints
// milliseconds per operation. The listing is also done straight through
// SQLite's C API, same statement on the same file, as the floor the store's
// own listing is compared with. Usage: store_bench [items] (default 10000).

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qmv/store/store.hpp"
#include "schema.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Fractional milliseconds on the steady clock, so passes shorter than a millisecond still show.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Builds the same item for the same i: the id is 1'700'000'000'000 + i as text, so the update
// pass, which calls this again, upserts rows that already exist. Every third item (i = 0, 3, 6…)
// is audio at "mp3", the rest video at "1080"; none has a file, size or error.
qmv::Item make_item(int i) {
  qmv::Item item;
  item.id = std::to_string(1'700'000'000'000 + i);
  item.source_url = "https://video.example/watch?v=" + std::to_string(i);
  item.title = "A reasonably long title for item number " + std::to_string(i);
  item.author = "Some Channel";
  item.thumbnail = "https://img.example/" + std::to_string(i) + ".jpg";
  item.platform = "example";
  item.kind = i % 3 == 0 ? qmv::Kind::audio : qmv::Kind::video;
  item.quality = i % 3 == 0 ? "mp3" : "1080";
  item.status = qmv::ItemStatus::queued;
  item.created_at = 1'700'000'000'000 + i;
  return item;
}

// sqlite3_column_text gives null for a NULL column, which becomes an empty string. The length
// comes from sqlite3_column_bytes, called after the text so it counts the text form, and keeps any
// embedded NUL bytes.
std::string column_text(sqlite3_stmt* stmt, int column) {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return std::string(bytes != nullptr ? bytes : "",
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

// Tells a NULL column (nullopt) apart from empty text ("").
std::optional<std::string> optional_column_text(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return std::nullopt;
  return column_text(stmt, column);
}

// The same rows into the same records with nothing checked: what the listing
// costs at the least.
std::vector<qmv::Item> raw_list(sqlite3* db) {
  std::vector<qmv::Item> items;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, qmv::schema::kListItems.data(),
                         static_cast<int>(qmv::schema::kListItems.size()), &stmt,
                         nullptr) != SQLITE_OK) {
    // An empty result on a failed prepare shows up later as a row count unlike the store's.
    return items;
  }
  // The same values main's full listing passes to list_items (no third value, 4294967295 and 0),
  // so both listings ask for the same rows.
  sqlite3_bind_null(stmt, 1);
  sqlite3_bind_int64(stmt, 2, 4294967295);
  sqlite3_bind_int64(stmt, 3, 0);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    qmv::Item item;
    item.id = column_text(stmt, 0);
    item.source_url = column_text(stmt, 1);
    item.title = column_text(stmt, 2);
    item.author = column_text(stmt, 3);
    item.thumbnail = column_text(stmt, 4);
    item.platform = column_text(stmt, 5);
    // Unknown kind or status text falls back to video or queued instead of failing the row.
    item.kind = qmv::kind_from_text(column_text(stmt, 6)).value_or(qmv::Kind::video);
    item.quality = column_text(stmt, 7);
    item.status =
        qmv::status_from_text(column_text(stmt, 8)).value_or(qmv::ItemStatus::queued);
    item.file_path = optional_column_text(stmt, 9);
    // size_bytes is set only for a non-NULL column and otherwise keeps its default.
    if (sqlite3_column_type(stmt, 10) != SQLITE_NULL) {
      item.size_bytes = sqlite3_column_int64(stmt, 10);
    }
    if (auto error = optional_column_text(stmt, 11)) {
      // The stored error goes back through shown_text uncut, as the store reads it back.
      item.error = qmv::shown_text(*error, {.max_bytes = qmv::kWhole});
    }
    item.created_at = sqlite3_column_int64(stmt, 12);
    item.updated_at = sqlite3_column_int64(stmt, 13);
    items.push_back(std::move(item));
  }
  sqlite3_finalize(stmt);
  return items;
}

// Takes a copy so sorting leaves the caller's runs alone. With an even count it takes the upper
// middle: for 20 runs, index 10, the 11th smallest. Empty gives 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  // A missing, unparsable or non-positive count falls back to 10000.
  if (count <= 0) count = 10000;

  // mkdtemp fills in the X's in place, so pattern then holds the new folder's path.
  char pattern[] = "/tmp/qmv-store-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::filesystem::path dir = pattern;
  int rc = 0;
  {
    // The store lives in this block so it goes out of scope before the folder is removed at the
    // end.
    auto store = qmv::Store::open(dir / "qmv.db");
    if (!store) {
      std::fprintf(stderr, "%s\n", store.error().message().c_str());
      std::filesystem::remove_all(dir);
      return 1;
    }

    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      if (auto saved = store->upsert_item(make_item(i)); !saved) {
        std::fprintf(stderr, "%s\n", saved.error().message().c_str());
        rc = 1;
        break;
      }
    }
    double insert_ms = ms_since(start);

    start = Clock::now();
    // rc in the condition stops this pass after the first failed save, since the save below does
    // not break.
    for (int i = 0; i < count && rc == 0; ++i) {
      auto item = make_item(i);
      item.status = qmv::ItemStatus::done;
      item.file_path = "/home/user/Downloads/QMV_Downloads/item " + std::to_string(i) + ".mp4";
      item.size_bytes = 10'000'000 + i;
      // Every other item failed: its error is read back through shown_text.
      if (i % 2 == 1) {
        item.status = qmv::ItemStatus::failed;
        const std::string error = "download failed: #1 HTTP 403 for url (https://cdn.test/v/" +
                                  std::to_string(i) +
                                  ".mp4?sig=abc); yt-dlp failed: Unable to extract video data";
        item.error = qmv::shown_text(error);
      }
      if (!store->upsert_item(item)) rc = 1;
    }
    double update_ms = ms_since(start);

    constexpr int kLists = 20;
    start = Clock::now();
    std::size_t listed = 0;
    for (int i = 0; i < kLists && rc == 0; ++i) {
      // Only the last run's count is kept: it is the figure the raw listing must match.
      auto items = store->list_items(4294967295u, 0, std::nullopt);
      if (!items) rc = 1;
      listed = items ? items->size() : 0;
    }
    double list_all_ms = ms_since(start);

    start = Clock::now();
    for (int i = 0; i < kLists && rc == 0; ++i) {
      if (!store->list_items(1000, 0, std::nullopt)) rc = 1;
    }
    double list_page_ms = ms_since(start);

    // Store and raw listings in turns, so a change in the machine's load
    // falls on both alike.
    sqlite3* raw = nullptr;
    // Opened read-only and only when every pass so far worked.
    if (rc == 0 && sqlite3_open_v2((dir / "qmv.db").c_str(), &raw, SQLITE_OPEN_READONLY,
                                   nullptr) != SQLITE_OK) {
      rc = 1;
    }
    std::vector<double> store_runs, raw_runs;
    std::size_t raw_listed = 0;
    for (int i = 0; i < kLists && rc == 0; ++i) {
      start = Clock::now();
      auto items = store->list_items(4294967295u, 0, std::nullopt);
      store_runs.push_back(ms_since(start));
      if (!items) rc = 1;
      start = Clock::now();
      raw_listed = raw_list(raw).size();
      raw_runs.push_back(ms_since(start));
    }
    // sqlite3_close_v2 on a null handle does nothing, so this also holds when the open was
    // skipped.
    sqlite3_close_v2(raw);
    // Checks that both listings read the same rows, so the timings compare like with like.
    if (rc == 0 && raw_listed != listed) {
      std::fprintf(stderr, "raw listing found %zu rows, the store %zu\n", raw_listed, listed);
      rc = 1;
    }

    if (rc == 0) {
      double store_ms = median(store_runs);
      double raw_ms = median(raw_runs);
      std::printf("items                      %d\n", count);
      std::printf("upsert (insert)            %.4f ms/op\n", insert_ms / count);
      std::printf("upsert (update)            %.4f ms/op\n", update_ms / count);
      std::printf("list all (%zu rows)     %.3f ms/op\n", listed, list_all_ms / kLists);
      std::printf("list newest 1000           %.3f ms/op\n", list_page_ms / kLists);
      std::printf("list all, median           %.3f ms (store) %.3f ms (raw C API)\n", store_ms,
                  raw_ms);
      // The ratio is store over raw, e.g. 12 ms and 8 ms give 1.500; it is 0 when the raw median
      // is 0.
      std::printf("store_list_ms=%.3f\nraw_list_ms=%.3f\nstore_list_ratio=%.3f\n", store_ms,
                  raw_ms, raw_ms > 0 ? store_ms / raw_ms : 0.0);
    }
  }
  // Runs after the store's block has ended, whatever rc is.
  std::filesystem::remove_all(dir);
  return rc;
}
