#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace qmv::engine::testing {
namespace {

namespace fs = std::filesystem;

TEST(Recovery, RemovesOnlyRecognisedLeftovers) {
  EngineHarness h;
  fs::path d = h.downloads();
  h.dir.write("Downloads/QMV_Downloads/.qmv-ytdlp-1a2b/part.webm", "x");
  h.dir.write("Downloads/QMV_Downloads/sub/.qmv-ytdlp-9/part.webm", "x");
  h.dir.write("Downloads/QMV_Downloads/.qmv-ytdlp-file", "a file, not a folder");
  // An interrupted download with its side file.
  h.dir.write("Downloads/QMV_Downloads/clip.mp4.part.meta", "qmv-fetch 1\nurl\n");
  h.dir.write("Downloads/QMV_Downloads/clip.mp4.part", "partial");
  h.dir.write("Downloads/QMV_Downloads/clip.mp4.part.muxing.mp4", "m");
  h.dir.write("Downloads/QMV_Downloads/clip.mp4.part.muxing.opus", "m");
  h.dir.write("Downloads/QMV_Downloads/clip.mp4", "finished");
  // Not ours, or not recognised.
  h.dir.write("Downloads/QMV_Downloads/crlf.mp4.part.meta", "qmv-fetch 1\r\n");
  h.dir.write("Downloads/QMV_Downloads/crlf.mp4.part", "partial");
  h.dir.write("Downloads/QMV_Downloads/alone.mp4.part", "partial");
  h.dir.write("Downloads/QMV_Downloads/plain.mp4.meta", "qmv-fetch 1\n");
  h.dir.write("Downloads/QMV_Downloads/bad.mp4.part.meta", "qmv-fetch 1\n\xff\xfe");
  h.dir.write("Downloads/QMV_Downloads/bad.mp4.part", "partial");
  fs::create_directories(d / "live.recording");
  fs::create_directories(d / "dir.mp4.part.meta");

  auto& engine = h.make();
  ASSERT_TRUE(engine->recover().has_value());

  for (const char* gone : {".qmv-ytdlp-1a2b", "clip.mp4.part.meta", "clip.mp4.part",
                           "clip.mp4.part.muxing.mp4", "clip.mp4.part.muxing.opus"}) {
    EXPECT_FALSE(fs::exists(d / gone)) << gone;
  }
  for (const char* kept :
       {"sub/.qmv-ytdlp-9/part.webm", ".qmv-ytdlp-file", "clip.mp4", "crlf.mp4.part.meta",
        "crlf.mp4.part", "alone.mp4.part", "plain.mp4.meta", "bad.mp4.part", "live.recording",
        "dir.mp4.part.meta"}) {
    EXPECT_TRUE(fs::exists(d / kept)) << kept;
  }
}

// Side-file names that a FIFO or a link holds: recovery neither waits on
// them nor follows them, and goes on with the other entries.
TEST(Recovery, FifosAndLinksUnderSideFileNamesNeitherBlockNorCount) {
  EngineHarness h;
  fs::path d = h.downloads();
  h.dir.write("Downloads/QMV_Downloads/clip.mp4.part.meta", "qmv-fetch 1\n");
  h.dir.write("Downloads/QMV_Downloads/clip.mp4.part", "partial");
  ASSERT_EQ(::mkfifo((d / "fifo.mp4.part.meta").c_str(), 0644), 0);
  h.dir.write("Downloads/QMV_Downloads/fifo.mp4.part", "partial");
  fs::create_symlink(d / "nowhere", d / "dangling.mp4.part.meta");
  h.dir.write("Downloads/QMV_Downloads/dangling.mp4.part", "partial");
  // A link to a genuine side file elsewhere is still not one of ours.
  auto outside = h.dir.write("elsewhere.part.meta", "qmv-fetch 1\n");
  fs::create_symlink(outside, d / "linked.mp4.part.meta");
  h.dir.write("Downloads/QMV_Downloads/linked.mp4.part", "partial");

  auto& engine = h.make();
  auto recovered = std::async(std::launch::async, [&] { return engine->recover(); });
  if (recovered.wait_for(kLongWait) != std::future_status::ready) {
    // Let the blocked reader go, so that the test can end.
    ::close(::open((d / "fifo.mp4.part.meta").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    FAIL() << "recovery waited on the FIFO";
  }
  ASSERT_TRUE(recovered.get().has_value());

  EXPECT_FALSE(fs::exists(d / "clip.mp4.part"));
  EXPECT_FALSE(fs::exists(d / "clip.mp4.part.meta"));
  for (const char* kept : {"fifo.mp4.part.meta", "fifo.mp4.part", "dangling.mp4.part",
                           "linked.mp4.part.meta", "linked.mp4.part"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(d / kept))) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(d / "dangling.mp4.part.meta"));
  EXPECT_EQ(qmv::test::read_all(outside), "qmv-fetch 1\n");
}

TEST(Recovery, AdmitsStoredQueuedItemsOldestFirstUnderTheLimit) {
  EngineHarness h;
  {
    auto store = h.side_store();
    ASSERT_TRUE(store.set_setting("maxConcurrentDownloads", 3).has_value());
    for (int i = 1; i <= 5; ++i) {
      Item item;
      item.id = std::to_string(i);
      item.source_url = "https://example.com/" + item.id;
      item.quality = "max";
      item.created_at = 1000 + i;
      ASSERT_TRUE(store.upsert_item(item).has_value());
    }
    Item done;
    done.id = "9";
    done.status = ItemStatus::done;
    ASSERT_TRUE(store.upsert_item(done).has_value());
  }
  // No download folder exists yet: recovery still admits.
  ASSERT_FALSE(fs::exists(h.downloads()));
  auto& engine = h.make();
  ASSERT_TRUE(engine->recover().has_value());
  for (const char* id : {"1", "2", "3"}) EXPECT_TRUE(h.log.wait_status(id, "running")) << id;
  EXPECT_EQ(engine->queued_count(), 2u);
  EXPECT_FALSE(h.log.has_status("4", "running"));
  EXPECT_FALSE(h.log.has_status("9", "queued"));

  // The next one to start is the older of the two waiting.
  engine->stop("2");
  EXPECT_TRUE(h.log.wait_status("4", "running"));
  EXPECT_FALSE(h.log.has_status("5", "running"));
}

TEST(Recovery, NothingQueuedIsASuccess) {
  EngineHarness h;
  auto& engine = h.make();
  EXPECT_TRUE(engine->recover().has_value());
  EXPECT_TRUE(h.log.all().empty());
}

}  // namespace
}  // namespace qmv::engine::testing
