#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "qmv/fetch/part_file.hpp"
#include "qmv/fetch/paths.hpp"
#include "qmv/test/failing_sync.hpp"
#include "qmv/test/fake_tool.hpp"
#include "qmv/test/refused_locks.hpp"
#include "qmv/ytdlp/run.hpp"

namespace qmv::engine::testing {
namespace {

namespace fs = std::filesystem;

// A yt-dlp run of the fake program `body` into folder, on a thread of its own.
std::future<std::expected<ytdlp::SavedFile, ytdlp::YtdlpError>> start_run(const fs::path& tools,
                                                                          const fs::path& folder,
                                                                          const std::string& body) {
  fs::create_directories(tools);
  ytdlp::RunOptions options;
  options.executable = qmv::test::write_script(tools, "yt-dlp", R"(
for a in "$@"; do
  case "$a" in --paths=home:*) home="${a#--paths=home:}" ;; esac
done
)" + body);
  options.ffmpeg_path = qmv::test::write_script(tools, "ffmpeg", "exit 0");
  options.url = "https://example.com/watch?v=1";
  options.output_dir = folder;
  return std::async(std::launch::async, [options = std::move(options)] {
    return ytdlp::run_ytdlp(options, CancelToken(), ytdlp::YtdlpEventSender(8));
  });
}

// A yt-dlp run of `body` on a disk whose folder sync fails: the result it
// saved cannot be made durable and is kept; answers where it waits.
fs::path kept_after_failed_sync(const fs::path& tools, const fs::path& folder,
                                const std::string& body) {
  qmv::test::folder_sync_fails = true;
  auto failed = start_run(tools, folder, body).get();
  qmv::test::folder_sync_fails = false;
  EXPECT_FALSE(failed);
  if (failed || !failed.error().kept()) {
    ADD_FAILURE() << "the run's result was not kept";
    return {};
  }
  return *failed.error().kept();
}

// The folder of a run under way in folder, once yt-dlp has written its
// partial file "a.mp4.part" there; empty when none appears in time.
fs::path folder_of_running_run(const fs::path& folder) {
  const auto until = std::chrono::steady_clock::now() + kLongWait;
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (ytdlp::is_temp_dir_name(it->path().filename().string()) &&
          fs::exists(it->path() / "a.mp4.part")) {
        return it->path();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

// A run that writes its partial file, waits for the file go, then saves.
std::string run_waiting_for(const fs::path& go) {
  return "printf frag > \"$home/a.mp4.part\"\n" + std::string("while [ ! -e ") +
         qmv::test::shell_quote(go.string()) +
         " ]; do sleep 0.05; done\n"
         "printf video > \"$home/a.mp4\"\n"
         "echo \"QMVF \\\"$home/a.mp4\\\"\"\n";
}

TEST(Recovery, RemovesOnlyRecognisedLeftovers) {
  EngineHarness h;
  fs::path d = h.downloads();
  h.dir.write("Downloads/QMV_Downloads/.qmv-ytdlp-1a2b-18f3c0e9a1b2c3d4-0/part.webm", "x");
  h.dir.write("Downloads/QMV_Downloads/sub/.qmv-ytdlp-9-9-9/part.webm", "x");
  h.dir.write("Downloads/QMV_Downloads/.qmv-ytdlp-1-2-3.file", "a file, not a folder");
  // The user's own folders that only begin like a run's.
  for (const char* user :
       {".qmv-ytdlp-notes", ".qmv-ytdlp-1-2", ".qmv-ytdlp-1-2-3-4", ".qmv-ytdlp-1A-2-3",
        ".qmv-ytdlp-1--3", ".qmv-ytdlp-1-2-3 copy", ".qmv-ytdlp-1-2-12345678901234567"}) {
    h.dir.write(std::string("Downloads/QMV_Downloads/") + user + "/mine.txt", "keep");
  }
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

  for (const char* gone :
       {".qmv-ytdlp-1a2b-18f3c0e9a1b2c3d4-0", "clip.mp4.part.meta", "clip.mp4.part",
        "clip.mp4.part.muxing.mp4", "clip.mp4.part.muxing.opus"}) {
    EXPECT_FALSE(fs::exists(d / gone)) << gone;
  }
  for (const char* kept :
       {"sub/.qmv-ytdlp-9-9-9/part.webm", ".qmv-ytdlp-1-2-3.file", "clip.mp4", "crlf.mp4.part.meta",
        "crlf.mp4.part", "alone.mp4.part", "plain.mp4.meta", "bad.mp4.part", "live.recording",
        "dir.mp4.part.meta", ".qmv-ytdlp-notes/mine.txt", ".qmv-ytdlp-1-2/mine.txt",
        ".qmv-ytdlp-1-2-3-4/mine.txt", ".qmv-ytdlp-1A-2-3/mine.txt", ".qmv-ytdlp-1--3/mine.txt",
        ".qmv-ytdlp-1-2-3 copy/mine.txt", ".qmv-ytdlp-1-2-12345678901234567/mine.txt"}) {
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

// Work interrupted by a crash lies in the folder its job used, which need
// not be the download folder of the settings at the next start.
TEST(Recovery, SweepsEveryFolderTheDownloadsWentToSinceTheLastStart) {
  EngineHarness h;
  auto& engine = h.make();
  const fs::path a = h.dir / "A";
  const fs::path b = h.dir / "B";
  for (const fs::path& folder : {a, b}) {
    ASSERT_TRUE(engine->set_settings(Settings{folder.string(), 3}).has_value());
  }
  for (const fs::path& folder : {h.downloads(), a, b}) {
    h.dir.write(fs::relative(folder / ".qmv-ytdlp-1-2-3/frag", h.dir.path()).string(), "x");
  }
  h.dir.write("A/clip.mp4.part.meta", "qmv-fetch 1\n");
  h.dir.write("A/clip.mp4.part", "partial");

  ASSERT_TRUE(engine->recover().has_value());
  for (const fs::path& gone :
       {h.downloads() / ".qmv-ytdlp-1-2-3", a / ".qmv-ytdlp-1-2-3", b / ".qmv-ytdlp-1-2-3",
        a / "clip.mp4.part.meta", a / "clip.mp4.part"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }

  // Once swept, a folder left before this start is no longer searched.
  h.dir.write("A/.qmv-ytdlp-4-5-6/frag", "x");
  ASSERT_TRUE(engine->recover().has_value());
  EXPECT_TRUE(fs::exists(a / ".qmv-ytdlp-4-5-6"));

  // The folder as the downloads name it: its text taken as written, as a
  // full-path call does, not through a link in it.
  fs::create_directories(h.dir / "far/deep");
  fs::create_directory_symlink(h.dir / "far/deep", h.dir / "link");
  ASSERT_TRUE(engine->set_settings(Settings{(h.dir / "link/../C").string(), 3}).has_value());
  h.dir.write("C/.qmv-ytdlp-7-8-9/frag", "x");
  ASSERT_TRUE(engine->recover().has_value());
  EXPECT_FALSE(fs::exists(h.dir / "C/.qmv-ytdlp-7-8-9"));
}

// The list of left folders may have been edited or damaged: only full
// paths count, each once, a link is not followed, and only the most recent
// entries up to a bound are swept, however long the list.
TEST(Recovery, LeftFoldersAreCheckedAndBounded) {
  EngineHarness h;
  const std::string run = ".qmv-ytdlp-1-2-3/frag";
  for (const char* folder : {"old", "rel", "N", "target", "new"}) {
    h.dir.write(std::string(folder) + "/" + run, "x");
  }
  fs::create_directory_symlink(h.dir / "target", h.dir / "link");
  auto list = nlohmann::json::array({(h.dir / "old").string()});
  for (int i = 0; i < 16'000; ++i) list.push_back((h.dir / "gone" / std::to_string(i)).string());
  list.push_back("rel");
  list.push_back((h.dir / "N").string() + std::string(1, '\0') + "/elsewhere");
  list.push_back((h.dir / "link").string());
  list.push_back(42);
  for (int i = 0; i < 100; ++i) list.push_back((h.dir / "new").string());
  ASSERT_TRUE(h.side_store().set_setting("leftOutputDirs", list).has_value());

  auto& engine = h.make();
  // A relative entry would name a folder under the working folder.
  const fs::path working = fs::current_path();
  fs::current_path(h.dir.path());
  auto recovered = engine->recover();
  fs::current_path(working);
  ASSERT_TRUE(recovered.has_value()) << recovered.error();

  EXPECT_FALSE(fs::exists(h.dir / "new" / run));
  for (const char* kept : {"old", "rel", "N", "target"}) {
    EXPECT_TRUE(fs::exists(h.dir / kept / run)) << kept;
  }
  EXPECT_EQ(h.side_store().get_setting("leftOutputDirs").value(), nlohmann::json::array());

  // Each change of the folder adds one; the oldest go beyond the bound.
  for (int i = 0; i < 70; ++i) {
    ASSERT_TRUE(
        engine->set_settings(Settings{(h.dir / "f" / std::to_string(i)).string(), 3}).has_value());
  }
  auto stored = h.side_store().get_setting("leftOutputDirs").value().value();
  ASSERT_EQ(stored.size(), 64u);
  EXPECT_EQ(stored.front(), (h.dir / "f" / "5").string());
  EXPECT_EQ(stored.back(), (h.dir / "f" / "68").string());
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

// Another instance on the same download folder, with a data folder of its
// own, starts while this one downloads: its sweep leaves the running yt-dlp
// run's folder and the running download's partial files alone, and takes
// only what ended runs left. Once they end, theirs go too.
TEST(Recovery, WorkThatStillRunsIsLeftAlone) {
  EngineHarness h;
  const fs::path d = h.downloads();
  fs::create_directories(d);
  const fs::path go = h.dir / "go";
  auto run = start_run(h.dir / "tools", d, run_waiting_for(go));
  // The running download, as the downloader holds it once its first answer
  // came.
  auto reservation = fetch::reserve_output(d / "live.mp4");
  ASSERT_TRUE(reservation);
  const fs::path live_part = fetch::part_path(reservation->path());
  h.dir.write("Downloads/QMV_Downloads/live.mp4.part", "partial");
  ASSERT_TRUE(
      fetch::write_part_meta(live_part, fetch::PartMeta{"https://cdn.test/v", "\"v1\"", 7}));
  // What ended ones left.
  h.dir.write("Downloads/QMV_Downloads/.qmv-ytdlp-1-2-3/frag", "x");
  h.dir.write("Downloads/QMV_Downloads/dead.mp4.part.meta", "qmv-fetch 1\nurl\n");
  h.dir.write("Downloads/QMV_Downloads/dead.mp4.part", "partial");

  const fs::path run_folder = folder_of_running_run(d);
  ASSERT_FALSE(run_folder.empty());

  auto& engine = h.make();
  ASSERT_TRUE(engine->recover().has_value());
  for (const fs::path& kept : {run_folder / "a.mp4.part", live_part, fetch::meta_path(live_part)}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  for (const char* gone : {".qmv-ytdlp-1-2-3", "dead.mp4.part.meta", "dead.mp4.part"}) {
    EXPECT_FALSE(fs::exists(d / gone)) << gone;
  }

  // The run ends well after the sweep.
  h.dir.write("go", "");
  auto saved = run.get();
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(qmv::test::read_all(d / "a.mp4"), "video");

  // The download ended without taking its partial files: the next start
  // takes them.
  fetch::release_reservation(*reservation);
  ASSERT_TRUE(engine->recover().has_value());
  EXPECT_FALSE(fs::exists(live_part));
  EXPECT_FALSE(fs::exists(fetch::meta_path(live_part)));
}

// A yt-dlp result that could not be made durable waits where the item says
// it is, and the next start leaves it there.
TEST(Recovery, AKeptYtdlpResultOutlivesTheNextStart) {
  EngineHarness h;
  const fs::path d = h.downloads();
  const fs::path waits = kept_after_failed_sync(h.dir / "tools", d,
                                                "printf video > \"$home/a.mp4\"\n"
                                                "echo \"QMVF \\\"$home/a.mp4\\\"\"\n");
  ASSERT_FALSE(waits.empty());
  EXPECT_EQ(waits.parent_path().parent_path(), d);

  auto& engine = h.make();
  ASSERT_TRUE(engine->recover().has_value());
  EXPECT_EQ(qmv::test::read_all(waits), "video");
}

// When even the rename of the run's folder to a kept name fails (on the disk
// whose sync failed), the result waits in the folder under its old name,
// where the item says it is: the next start leaves that folder alone.
TEST(Recovery, AResultWhoseFolderCouldNotBeKeptOutlivesTheNextStart) {
  EngineHarness h;
  const fs::path d = h.downloads();
  // A folder already under the kept name makes the rename fail.
  const fs::path waits =
      kept_after_failed_sync(h.dir / "tools", d,
                             "mkdir \"$home.kept\" && printf x > \"$home.kept/x\"\n"
                             "printf video > \"$home/a.mp4\"\n"
                             "echo \"QMVF \\\"$home/a.mp4\\\"\"\n");
  ASSERT_FALSE(waits.empty());
  ASSERT_TRUE(ytdlp::is_temp_dir_name(waits.parent_path().filename().string())) << waits;
  Item item;
  item.id = "kept";
  item.source_url = "https://example.com/watch?v=1";
  item.status = ItemStatus::failed;
  item.file_path = path_to_text(waits);
  item.error = shown_text("saved file kept at " + path_to_text(waits));
  ASSERT_TRUE(h.side_store().upsert_item(item).has_value());
  // A run's folder that no item names still goes.
  h.dir.write("Downloads/QMV_Downloads/.qmv-ytdlp-1-2-3/frag", "x");

  auto& engine = h.make();
  ASSERT_TRUE(engine->recover().has_value());
  EXPECT_EQ(qmv::test::read_all(waits), "video");
  EXPECT_FALSE(fs::exists(d / ".qmv-ytdlp-1-2-3"));

  // The download folder set since through a link to it: the item names the
  // same folder by its old name, and it stays all the same.
  fs::create_directory_symlink(d, h.dir / "link");
  ASSERT_TRUE(engine->set_settings(Settings{(h.dir / "link").string(), 3}).has_value());
  h.dir.write("Downloads/QMV_Downloads/.qmv-ytdlp-1-2-4/frag", "x");
  ASSERT_TRUE(engine->recover().has_value());
  EXPECT_EQ(qmv::test::read_all(waits), "video");
  EXPECT_FALSE(fs::exists(d / ".qmv-ytdlp-1-2-4"));
}

// Items that cannot be read might name any run's folder, so every one
// stays; the start says which, each once, in one line.
TEST(Recovery, RunFoldersKeptForUnreadableItemsAreNamedOnce) {
  EngineHarness h;
  const fs::path d = h.downloads();
  const fs::path a = d / ".qmv-ytdlp-1-2-3";
  const fs::path b = d / ".qmv-ytdlp-1-2-4";
  for (const fs::path& folder : {a, b})
    h.dir.write(fs::relative(folder / "frag", h.dir.path()).string(), "x");
  auto& engine = h.make();
  // A size the store never writes.
  sql(h,
      "INSERT INTO items VALUES ('x', 'u', '', '', '', '', 'video', '720', 'done', NULL, "
      "'big', NULL, 1, 1);");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(engine->recover().has_value());
  const std::string told = ::testing::internal::GetCapturedStderr();

  EXPECT_TRUE(fs::exists(a / "frag"));
  EXPECT_TRUE(fs::exists(b / "frag"));
  const std::string start = "yt-dlp run folders stay, as the list of downloads cannot be read (";
  EXPECT_TRUE(told.starts_with(start)) << told;
  EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;
  EXPECT_TRUE(told.ends_with("\n")) << told;
  for (const fs::path& folder : {a, b}) {
    const std::string name = folder.string();
    const auto at = told.find(name);
    EXPECT_NE(at, std::string::npos) << told;
    EXPECT_EQ(told.find(name, at + 1), std::string::npos) << told;
  }
}

// On a network file system an exclusive lock needs a descriptor open for
// writing. A run locks its folder through a file in it, so there a killed
// run's folder goes without a word, while a running one stays.
TEST(Recovery, RunFoldersAreSweptWhereOnlyWritersGetLocks) {
  EngineHarness h;
  const fs::path d = h.downloads();
  fs::create_directories(d);
  const fs::path go = h.dir / "go";
  qmv::test::exclusive_locks_need_write = true;
  auto run = start_run(h.dir / "tools", d, run_waiting_for(go));
  const fs::path run_folder = folder_of_running_run(d);
  // A run's folder as a killed run leaves it.
  h.dir.write("Downloads/QMV_Downloads/.qmv-ytdlp-1-2-3/.lock", "");
  h.dir.write("Downloads/QMV_Downloads/.qmv-ytdlp-1-2-3/frag", "x");

  auto& engine = h.make();
  ::testing::internal::CaptureStderr();
  const bool recovered = engine->recover().has_value();
  const std::string told = ::testing::internal::GetCapturedStderr();
  h.dir.write("go", "");
  auto saved = run.get();
  qmv::test::exclusive_locks_need_write = false;

  ASSERT_FALSE(run_folder.empty());
  ASSERT_TRUE(recovered);
  EXPECT_EQ(told, "");
  EXPECT_FALSE(fs::exists(d / ".qmv-ytdlp-1-2-3"));
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(qmv::test::read_all(saved->path), "video");
  // The lock file went with the run's folder.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(d)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"a.mp4"});
}

// Where the file system gives no lock, nothing tells what interrupted work
// left from the work of another instance that runs now: a killed run's
// folder and an interrupted download's files stay, and that is said once.
// Work of this instance goes on all the same, and once locks can be had
// again, the next start takes the leftovers.
TEST(Recovery, WhereNoLockCanBeHadNothingIsSweptOnAGuess) {
  EngineHarness h;
  const fs::path d = h.downloads();
  h.dir.write("Downloads/QMV_Downloads/.qmv-ytdlp-1a2b-18f3c0e9a1b2c3d4-0/part.webm", "x");
  h.dir.write("Downloads/QMV_Downloads/.qmv-ytdlp-1a2b-18f3c0e9a1b2c3d4-1/part.webm", "x");
  h.dir.write("Downloads/QMV_Downloads/clip.mp4.part.meta", "qmv-fetch 1\nurl\n");
  h.dir.write("Downloads/QMV_Downloads/clip.mp4.part", "partial");
  h.dir.write("Downloads/QMV_Downloads/clip.mp4.part.muxing.mp4", "m");
  const char* leftovers[] = {".qmv-ytdlp-1a2b-18f3c0e9a1b2c3d4-0/part.webm",
                             ".qmv-ytdlp-1a2b-18f3c0e9a1b2c3d4-1/part.webm", "clip.mp4.part.meta",
                             "clip.mp4.part", "clip.mp4.part.muxing.mp4"};

  auto& engine = h.make();
  qmv::test::locks_refused_with = ENOLCK;
  ::testing::internal::CaptureStderr();
  const bool recovered = engine->recover().has_value();
  const std::string told = ::testing::internal::GetCapturedStderr();
  auto run = start_run(h.dir / "tools", d,
                       "printf video > \"$home/a.mp4\"\n"
                       "echo \"QMVF \\\"$home/a.mp4\\\"\"\n")
                 .get();
  qmv::test::locks_refused_with = 0;

  ASSERT_TRUE(recovered);
  for (const char* kept : leftovers) EXPECT_TRUE(fs::exists(d / kept)) << kept;
  EXPECT_EQ(told, "what interrupted downloads left in " + path_to_text(d) +
                      " stays: no lock can be had there (No locks available (os error 37)), so it "
                      "cannot be told from the work of another running instance\n");
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(qmv::test::read_all(run->path), "video");

  ASSERT_TRUE(engine->recover().has_value());
  for (const char* gone : leftovers) EXPECT_FALSE(fs::exists(d / gone)) << gone;
  EXPECT_TRUE(fs::exists(run->path));
}

// The sweep's rule over generated download folders, against a reference
// written from what each entry is: a run's folder goes unless a run holds
// it (through its lock file, or the folder itself before it has one), an
// item names a file in it (by any name of the folder), or no lock can be
// had (where only writers get one: a folder without a lock file); an
// interrupted download's files go with a side file of ours unless a
// download holds it or no lock can be had; nothing else goes. Where
// something stays for want of a lock, that is said once.
TEST(Recovery, TheSweepTakesOnlyWhatNothingHoldsOverGeneratedFolders) {
  EngineHarness h;
  const fs::path d = h.downloads();
  auto& engine = h.make();
  auto store = h.side_store();
  // Another name of the download folder, through which an item may name
  // what it keeps.
  const fs::path via = h.dir / "via";
  fs::create_directory_symlink(d, via);
  for (unsigned seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto chance = [&](unsigned in) { return rng() % in == 0; };
    fs::remove_all(d);
    fs::create_directories(d);
    const bool refused = chance(3);
    // As on a network file system: exclusive locks only for writers.
    const bool writers_only = !refused && chance(3);
    std::set<std::string> stays;  // the reference's answer, as paths below d
    std::vector<std::string> made;
    std::vector<FileHandle> holds;  // the locks of running work elsewhere
    bool tell = false;
    auto put = [&](const std::string& name, std::string_view text, bool stay) {
      h.dir.write("Downloads/QMV_Downloads/" + name, text);
      made.push_back(name);
      if (stay) stays.insert(name);
    };
    auto hold = [&](const fs::path& path, int flags) {
      holds.emplace_back(::open(path.c_str(), flags | O_CLOEXEC));
      ASSERT_EQ(::flock(holds.back().fd(), LOCK_EX | LOCK_NB), 0);
    };
    const unsigned entries = 1 + rng() % 7;
    for (unsigned i = 0; i < entries; ++i) {
      const std::string stem = "e" + std::to_string(i);
      switch (rng() % 4) {
        case 0: {  // a run's folder
          const std::string folder = ytdlp::temp_dir_name(seed, i, rng() % 3);
          // Made by a run that got as far as its lock file, or not.
          const bool lock_file = !chance(4);
          const bool held = chance(3);
          const bool named = chance(3);
          // Only the lock file is open for writing.
          const bool no_lock = refused || (writers_only && !lock_file);
          const bool stay = held || named || no_lock;
          tell = tell || (no_lock && !named);
          put(folder + "/" + stem + ".mp4", "v", stay);
          put(folder + "/" + stem + ".mp4.part", "p", stay);
          if (lock_file) put(folder + "/.lock", "", stay);
          if (held && lock_file) hold(d / folder / ".lock", O_RDWR);
          if (held && !lock_file) hold(d / folder, O_RDONLY | O_DIRECTORY);
          if (named) {
            Item item;
            item.id = folder;
            item.source_url = "https://example.com/" + stem;
            item.status = ItemStatus::failed;
            item.file_path = path_to_text((chance(2) ? via : d) / folder / (stem + ".mp4"));
            ASSERT_TRUE(store.upsert_item(item).has_value());
          }
          break;
        }
        case 1: {  // an interrupted download
          const char* firsts[] = {"qmv-fetch 1\nhttps://a/\n\n5\n", "qmv-fetch 1\n",
                                  "qmv-fetch 1\r\n", "qmv-fetch 2\n", "qmv-fetch 1\n\xff"};
          const unsigned first = rng() % std::size(firsts);
          const bool ours = first < 2;
          const bool held = chance(3);
          const bool stay = !ours || held || refused;
          tell = tell || (refused && ours);
          const std::string part = stem + (chance(2) ? ".mp4.part" : ".mp4.audio.part");
          put(part + ".meta", firsts[first], stay);
          if (chance(2)) put(part, "partial", stay);
          if (chance(3)) put(part + ".muxing.mkv", "m", stay);
          if (held) hold(d / (part + ".meta"), O_RDWR);
          break;
        }
        case 2:  // a partial file without a side file, a finished file
          put(stem + (chance(2) ? ".mp4.part" : ".mp4"), "x", true);
          break;
        default:  // a user's folder that only looks like a run's
          put(".qmv-ytdlp-" + stem + "/mine.txt", "keep", true);
          break;
      }
    }

    qmv::test::locks_refused_with = refused ? ENOLCK : 0;
    qmv::test::exclusive_locks_need_write = writers_only;
    ::testing::internal::CaptureStderr();
    const bool recovered = engine->recover().has_value();
    const std::string told = ::testing::internal::GetCapturedStderr();
    qmv::test::locks_refused_with = 0;
    qmv::test::exclusive_locks_need_write = false;
    ASSERT_TRUE(recovered);
    for (const auto& name : made) EXPECT_EQ(fs::exists(d / name), stays.contains(name)) << name;
    EXPECT_EQ(!told.empty(), tell) << told;
  }
}

}  // namespace
}  // namespace qmv::engine::testing
