// Saves and lists a history of many items in a fresh database and prints
// milliseconds per operation. Usage: store_bench [items] (default 10000).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "qmv/store/store.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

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

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (count <= 0) count = 10000;

  char pattern[] = "/tmp/qmv-store-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::filesystem::path dir = pattern;
  int rc = 0;
  {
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
    for (int i = 0; i < count && rc == 0; ++i) {
      auto item = make_item(i);
      item.status = qmv::ItemStatus::done;
      item.file_path = "/home/user/Downloads/QMV_Downloads/item " + std::to_string(i) + ".mp4";
      item.size_bytes = 10'000'000 + i;
      if (!store->upsert_item(item)) rc = 1;
    }
    double update_ms = ms_since(start);

    constexpr int kLists = 20;
    start = Clock::now();
    std::size_t listed = 0;
    for (int i = 0; i < kLists && rc == 0; ++i) {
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

    if (rc == 0) {
      std::printf("items                      %d\n", count);
      std::printf("upsert (insert)            %.4f ms/op\n", insert_ms / count);
      std::printf("upsert (update)            %.4f ms/op\n", update_ms / count);
      std::printf("list all (%zu rows)     %.3f ms/op\n", listed, list_all_ms / kLists);
      std::printf("list newest 1000           %.3f ms/op\n", list_page_ms / kLists);
    }
  }
  std::filesystem::remove_all(dir);
  return rc;
}
