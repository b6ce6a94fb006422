#include <algorithm>
#include <atomic>
#include <fstream>
#include <latch>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "engine/link_check.hpp"
#include "engine_fixture.hpp"

namespace qmv::engine::testing {
namespace {

TEST(EngineIds, FollowTheClockAndStayStrictlyIncreasing) {
  EngineHarness h;
  std::int64_t clock = 1'700'000'000'000;
  h.id_clock = [&clock] { return clock; };
  auto& engine = h.make();
  EXPECT_EQ(engine->next_id(), "1700000000000");
  // The same millisecond: the next number.
  EXPECT_EQ(engine->next_id(), "1700000000001");
  // The clock set back: still one more than the last.
  clock = 1'600'000'000'000;
  EXPECT_EQ(engine->next_id(), "1700000000002");
  clock = 1'800'000'000'000;
  EXPECT_EQ(engine->next_id(), "1800000000000");
}

TEST(EngineIds, AreUniqueUnderConcurrency) {
  EngineHarness h;
  auto& engine = h.make();
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(engine->next_id());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : ids) {
    for (std::size_t i = 1; i < list.size(); ++i) {
      EXPECT_LT(std::stoull(list[i - 1]), std::stoull(list[i]));
    }
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(EngineStart, ChecksTheLinkAndTheQuality) {
  EngineHarness h;
  auto& engine = h.make();
  struct Case {
    std::string url;
    Kind kind;
    std::string quality;
    std::string error;  // empty: accepted
  };
  const std::string bad_link(kBadLinkText);
  const std::vector<Case> cases = {
      {"ftp://example.com/a", Kind::video, "max", bad_link},
      {"example.com/a", Kind::video, "max", bad_link},
      {"", Kind::video, "max", bad_link},
      {"file:///etc/passwd", Kind::video, "max", bad_link},
      {"https://x.test/v", Kind::video, "1080p", "Unknown quality or format: 1080p"},
      {"https://x.test/v", Kind::video, "4k", "Unknown quality or format: 4k"},
      {"https://x.test/v", Kind::audio, "MP3", "Unknown quality or format: MP3"},
      {"https://x.test/v", Kind::audio, "opus", ""},
      {"HTTPS://X.test/v", Kind::video, "1080", ""},
      {"https://x.test/live", Kind::live, "", ""},
  };
  for (const auto& c : cases) {
    auto item = engine->start(request(c.url, c.kind, c.quality));
    if (c.error.empty()) {
      ASSERT_TRUE(item.has_value()) << c.url << " " << item.error();
      EXPECT_EQ(item->source_url, c.url);
      EXPECT_EQ(item->quality, c.quality);
    } else {
      ASSERT_FALSE(item.has_value()) << c.url << " " << c.quality;
      EXPECT_EQ(item.error(), c.error);
    }
  }
  // Refused requests store nothing.
  auto stored = h.side_store().list_items(100, 0, std::nullopt);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), 3u);
}

TEST(EngineStart, BuildsAQueuedItemFromTheTrimmedLink) {
  EngineHarness h;
  auto& engine = h.make();
  auto item = engine->start(request("  https://example.com/v?id=1 \t", Kind::video, "720"));
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->source_url, "https://example.com/v?id=1");
  EXPECT_EQ(item->status, ItemStatus::queued);
  EXPECT_EQ(item->title, "");
  EXPECT_FALSE(item->file_path || item->size_bytes || item->error);
  EXPECT_EQ(item->updated_at, 0);
  EXPECT_GT(item->created_at, 0);
  // Its first event announces it queued, before the job's first event.
  ASSERT_TRUE(h.log.wait_status(item->id, "running"));
  auto events = h.log.of(item->id);
  EXPECT_EQ(events.front()["item"]["status"], "queued");
  EXPECT_GT(events.front()["item"]["updated_at"].get<std::int64_t>(), 0);
}

TEST(EngineScheduling, LimitCountsDownloadsButNotRecordings) {
  EngineHarness h;
  auto& engine = h.make();
  h.set_limit(2);
  Item a = h.start();
  Item b = h.start();
  Item c = h.start();
  ASSERT_TRUE(h.log.wait_status(a.id, "running"));
  ASSERT_TRUE(h.log.wait_status(b.id, "running"));
  // A live item starts at once beside the full slots.
  Item live = h.start(Kind::live, "live");
  ASSERT_TRUE(h.log.wait_status(live.id, "running"));
  EXPECT_EQ(engine->queued_count(), 1u);
  EXPECT_FALSE(h.log.has_status(c.id, "running"));

  // Lowering the limit stops nothing; a freed slot goes to the queue only
  // once the count is below the limit.
  h.set_limit(1);
  engine->stop(a.id);
  ASSERT_TRUE(h.log.wait_status(a.id, "canceled"));
  EXPECT_FALSE(h.log.has_status(c.id, "running"));
  engine->stop(b.id);
  EXPECT_TRUE(h.log.wait_status(c.id, "running"));
}

TEST(EngineScheduling, RaisingTheLimitStartsWaitingItemsBeforeAnswering) {
  EngineHarness h;
  auto& engine = h.make();
  h.set_limit(1);
  Item a = h.start();
  Item b = h.start();
  Item c = h.start();
  EXPECT_EQ(engine->queued_count(), 2u);
  h.set_limit(3);
  EXPECT_EQ(engine->queued_count(), 0u);
  EXPECT_EQ(engine->running_count(), 3u);
  for (const auto& item : {a, b, c}) EXPECT_TRUE(h.log.wait_status(item.id, "running"));
}

TEST(EngineStop, QueuedItemIsCanceledOnceAndNeverStarts) {
  EngineHarness h;
  auto& engine = h.make();
  h.set_limit(1);
  Item a = h.start();
  Item b = h.start();
  engine->stop(b.id);
  auto events = h.log.of(b.id);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["item"]["status"], "canceled");
  EXPECT_TRUE(events[1]["progress"].is_null());
  // Unknown ids and repeated stops change nothing.
  auto before = h.log.all().size();
  engine->stop("12345");
  engine->stop(b.id);
  EXPECT_EQ(h.log.all().size(), before);

  engine->stop(a.id);
  ASSERT_TRUE(h.log.wait_status(a.id, "canceled"));
  for (int i = 0; i < 1200 && engine->running_count() > 0; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(engine->running_count(), 0u);
  EXPECT_FALSE(h.log.has_status(b.id, "running"));
  auto stored = h.engine().item(b.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->status, ItemStatus::canceled);
}

TEST(EngineStop, RunningJobEndsCanceledAndKeepsItsFields) {
  EngineHarness h;
  auto& engine = h.make();
  Item a = h.start();
  ASSERT_TRUE(h.log.wait_status(a.id, "running"));
  engine->stop(a.id);
  ASSERT_TRUE(h.log.wait_status(a.id, "canceled"));
  auto last = h.log.of(a.id).back();
  EXPECT_TRUE(last["item"]["error"].is_null());
  EXPECT_TRUE(last["item"]["file_path"].is_null());
}

TEST(EngineRetry, NewIdForFinishedItemsAndRepairedQuality) {
  EngineHarness h;
  auto& engine = h.make();
  auto store = h.side_store();
  auto stored = [&](std::string id, ItemStatus status, Kind kind, std::string quality,
                    std::optional<std::string> file = std::nullopt) {
    Item item;
    item.id = std::move(id);
    item.source_url = "https://example.com/v";
    item.kind = kind;
    item.quality = std::move(quality);
    item.status = status;
    item.file_path = std::move(file);
    item.error = shown_text("old");
    item.created_at = 1000;
    EXPECT_TRUE(store.upsert_item(item).has_value());
  };
  stored("1", ItemStatus::done, Kind::video, "720", "/x/a.mp4");
  stored("2", ItemStatus::failed, Kind::video, "720p");
  stored("3", ItemStatus::failed, Kind::video, "1080P");
  stored("4", ItemStatus::failed, Kind::audio, "flac");
  stored("5", ItemStatus::failed, Kind::video, "4k", "/x/kept.recording");
  stored("6", ItemStatus::canceled, Kind::video, "1080pp");

  auto done = engine->retry("1");
  ASSERT_TRUE(done.has_value());
  EXPECT_NE(done->id, "1");
  EXPECT_GT(done->created_at, 1000);
  auto original = engine->item("1");
  ASSERT_TRUE(original.has_value());
  EXPECT_EQ(original->status, ItemStatus::done);

  struct Case {
    std::string id;
    bool new_id;
    std::string quality;
  };
  for (const auto& c : std::vector<Case>{{"2", false, "720"},
                                         {"3", false, "max"},
                                         {"4", false, "mp3"},
                                         {"5", true, "max"},
                                         {"6", false, "1080"}}) {
    auto item = engine->retry(c.id);
    ASSERT_TRUE(item.has_value()) << c.id;
    EXPECT_EQ(item->id != c.id, c.new_id) << c.id;
    EXPECT_EQ(item->quality, c.quality) << c.id;
    EXPECT_EQ(item->status, ItemStatus::queued);
    EXPECT_FALSE(item->error || item->file_path || item->size_bytes);
    if (!c.new_id) {
      EXPECT_EQ(item->created_at, 1000);
    }
  }
  EXPECT_EQ(engine->retry("2").error(), "This item is already running.");
  EXPECT_EQ(engine->retry("nope").error(), "This item is no longer in the list.");
}

TEST(EngineSettings, ReadsStoredValuesWithDefaultsAndLimits) {
  EngineHarness h;
  auto& engine = h.make();
  auto fresh = engine->settings();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->output_dir, h.downloads().string());
  EXPECT_EQ(fresh->max_concurrent, 3u);

  auto store = h.side_store();
  const std::vector<std::pair<std::string, std::uint64_t>> limits = {
      {"0", 1},
      {"4", 4},
      {"25", 10},
      {"-2", 3},
      {"2.5", 3},
      {"\"5\"", 3},
      {"99999999999999999999999", 3}};
  for (const auto& [stored, expected] : limits) {
    ASSERT_TRUE(
        store.set_setting("maxConcurrentDownloads", nlohmann::json::parse(stored, nullptr, false))
            .has_value());
    auto read = engine->settings();
    ASSERT_TRUE(read.has_value()) << stored << ": " << read.error();
    EXPECT_EQ(read->max_concurrent, expected) << stored;
  }

  // A stored folder is used only when saving the settings would accept it
  // (an older build or an edited file may have stored anything); the
  // system would end a path at its NUL and name another folder.
  const std::string fallback = h.downloads().string();
  const std::vector<std::pair<nlohmann::json, std::string>> folders = {
      {"/srv/media/../clips", "/srv/media/../clips"},
      {5, fallback},
      {"", fallback},
      {"Media/Clips", fallback},
      {std::string("/srv/x/y\0/../../elsewhere", 25), fallback},
  };
  for (const auto& [stored, expected] : folders) {
    ASSERT_TRUE(store.set_setting("defaultOutputDir", stored).has_value());
    auto read = engine->settings();
    ASSERT_TRUE(read.has_value()) << stored.dump() << ": " << read.error();
    EXPECT_EQ(read->output_dir, expected) << stored.dump();
  }
}

TEST(EngineSettings, SetChecksCreatesAndClamps) {
  EngineHarness h;
  auto& engine = h.make();
  for (const char* relative : {"Media/Clips", "", "./x"}) {
    auto r = engine->set_settings(Settings{relative, 3});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Choose a full folder path.");
  }
  auto blocker = h.dir.write("file", "x");
  auto blocked = engine->set_settings(Settings{(blocker / "sub").string(), 3});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().starts_with("Cannot use this folder: ")) << blocked.error();
  EXPECT_TRUE(blocked.error().find("(os error") != std::string::npos) << blocked.error();
  auto nothing = h.side_store().get_setting("defaultOutputDir");
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());

  auto folder = (h.dir / "a" / "b").string();
  auto low = engine->set_settings(Settings{folder, 0});
  ASSERT_TRUE(low.has_value());
  EXPECT_EQ(low->max_concurrent, 1u);
  EXPECT_EQ(low->output_dir, folder);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(engine->set_settings(Settings{folder, 50})->max_concurrent, 10u);
  EXPECT_EQ(*h.side_store().get_setting("maxConcurrentDownloads").value(), nlohmann::json(10));
}

TEST(EngineLegacyImport, RunsOnceAndRemembersMalformedData) {
  const std::string good = R"({"qmv_download_history": [], "qmv_desktop_settings": {}})";
  {
    EngineHarness h;
    auto& engine = h.make();
    EXPECT_EQ(engine->import_legacy(good), true);
    EXPECT_EQ(*h.side_store().get_setting("legacyImport").value(), nlohmann::json(true));
    EXPECT_EQ(engine->import_legacy("not json"), true);
  }
  {
    EngineHarness h;
    auto& engine = h.make();
    EXPECT_EQ(engine->import_legacy("[1, 2]"), false);
    EXPECT_EQ(engine->import_legacy(good), false);
    EXPECT_EQ(*h.side_store().get_setting("legacyImport").value(), nlohmann::json(false));
  }
}

// Data that cannot be read is never marked as imported: the user hears of it
// once, and a later hand-over that can be read is still imported.
TEST(EngineLegacyImport, UnreadableDataIsKeptForALaterTryAndToldOnce) {
  const std::string unreadable =
      R"({"qmv_download_history":"[{\"id\":\"n\",\"url\":\"u\"}]\u0000junk"})";
  EngineHarness h;
  auto& engine = h.make();
  EXPECT_EQ(
      engine->import_legacy(unreadable),
      std::unexpected(std::string("the saved data cannot be read; it is kept for a later try")));
  EXPECT_EQ(engine->import_legacy(unreadable), false);
  EXPECT_FALSE(h.side_store().get_setting("legacyImport").value().has_value());
  // The same history saved with a byte-order mark before it reads.
  EXPECT_EQ(
      engine->import_legacy(
          R"({"qmv_download_history":"\ufeff[{\"id\":\"b\",\"url\":\"https://v.test/b\"}]"})"),
      true);
  EXPECT_EQ(*h.side_store().get_setting("legacyImport").value(), nlohmann::json(true));
  EXPECT_TRUE(engine->item("b").has_value());
}

// The page hands the same data over at every start until it is imported.
// Each member is taken in once, the first time it can be read: a row the
// user removes after it stays removed at the next starts, and a member that
// cannot be read holds back nothing of the other.
TEST(EngineLegacyImport, HalfReadableHandOverAcrossStarts) {
  const std::string history = R"("[{\"id\":\"old1\",\"url\":\"https://v.test/1\"},)"
                              R"({\"id\":\"old2\",\"url\":\"https://v.test/2\"}]")";
  const std::string settings = R"("{\"maxConcurrentDownloads\":4}")";
  const std::string unreadable = R"("{\"maxConcurrentDownloads\":")";
  auto hand_over = [](const std::string& h, const std::string& s) {
    return R"({"qmv_download_history":)" + h + R"(,"qmv_desktop_settings":)" + s + "}";
  };
  const std::expected<bool, std::string> not_read =
      std::unexpected(std::string("the saved data cannot be read; it is kept for a later try"));
  struct Case {
    const char* name;
    std::string json;
    std::expected<bool, std::string> first;
    std::expected<bool, std::string> later;
    bool history_in;
    std::uint64_t limit;
  } cases[] = {
      {"history readable, settings unreadable", hand_over(history, unreadable), not_read, false,
       true, 3},
      {"history unreadable, settings readable", hand_over(unreadable, settings), not_read, false,
       false, 4},
      {"history readable, settings empty", hand_over(history, R"("")"), true, true, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    for (int start = 1; start <= 3; ++start) {
      SCOPED_TRACE(start);
      if (start > 1) h.engine().shutdown();
      auto& engine = h.make();
      EXPECT_EQ(engine->import_legacy(c.json), start == 1 ? c.first : c.later);
      EXPECT_EQ(engine->item("old2").has_value(), c.history_in);
      EXPECT_EQ(engine->settings()->max_concurrent, c.limit);
      if (start == 1) {
        if (engine->item("old1")) {
          ASSERT_TRUE(engine->remove_item("old1").has_value());
        }
      } else {
        EXPECT_FALSE(engine->item("old1").has_value());
      }
    }
  }
}

// An earlier build marked a hand-over as imported as a whole; it is not
// taken in again.
TEST(EngineLegacyImport, AHandOverMarkedImportedIsNotImportedAgain) {
  EngineHarness h;
  auto& engine = h.make();
  ASSERT_TRUE(h.side_store().set_setting("legacyImport", true));
  EXPECT_EQ(engine->import_legacy(
                R"({"qmv_download_history":"[{\"id\":\"gone\",\"url\":\"https://v.test/g\"}]"})"),
            true);
  EXPECT_FALSE(engine->item("gone").has_value());
}

// A download folder cut inside a character names a folder the user never
// had: it is left out, and the user hears once which folder applies
// instead (the one chosen in this edition, when there is one), though the
// unreadable history brings the hand-over back at every start.
TEST(EngineLegacyImport, AFolderCutInsideACharacterIsLeftOutAndToldOnce) {
  const std::string json = R"({"qmv_download_history":"[{\"id\":",)"
                           R"("qmv_desktop_settings":"{\"defaultOutputDir\":\"/srv/x\\ud83d\"}"})";
  for (const bool chosen : {false, true}) {
    SCOPED_TRACE(chosen ? "a folder chosen" : "no folder chosen");
    EngineHarness h;
    const std::string applies = chosen ? (h.dir / "mine").string() : path_to_text(h.downloads());
    if (chosen) {
      ASSERT_TRUE(h.side_store().set_setting("defaultOutputDir", applies).has_value());
    }
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE(start);
      if (start > 1) h.engine().shutdown();
      auto& engine = h.make();
      ::testing::internal::CaptureStderr();
      auto answer = engine->import_legacy(json);
      std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_FALSE(answer.has_value() && *answer);
      EXPECT_EQ(err, start == 1 ? "the earlier edition's download folder is left out: its name "
                                  "was cut inside a character, so downloads go to " +
                                      applies + "\n"
                                : "");
      EXPECT_EQ(engine->settings()->output_dir, applies);
    }
  }
}

// A saved file's name cut inside a character names a file the user never
// had: the row comes in without it, and the user hears how many once.
TEST(EngineLegacyImport, FileNamesCutInsideACharacterAreLeftOutAndTold) {
  const std::string json =
      R"({"qmv_download_history":"[{\"id\":\"a\",\"url\":\"u\",\"outputPath\":\"/m/a\\ud83d\"},)"
      R"({\"id\":\"b\",\"url\":\"u\",\"outputPath\":\"/m/b.mp4\"}]"})";
  EngineHarness h;
  auto& engine = h.make();
  ::testing::internal::CaptureStderr();
  auto answer = engine->import_legacy(json);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, true);
  EXPECT_EQ(err,
            "the earlier edition's downloads whose file name was cut inside a character are "
            "listed without their file: 1\n");
  EXPECT_EQ(engine->item("a")->file_path, std::nullopt);
  EXPECT_EQ(engine->item("b")->file_path, "/m/b.mp4");
}

// A record of what was taken in that cannot be read counts as everything
// taken in: a row the user removed does not come back, and the user hears
// of it once.
TEST(EngineLegacyImport, ADamagedRecordBringsNothingBackAndIsToldOnce) {
  const std::string json = R"({"qmv_download_history":"[{\"id\":\"old\",\"url\":\"u\"}]"})";
  EngineHarness h;
  h.make();
  sql(h,
      "INSERT INTO settings VALUES ('legacyImportedMembers', '[\"qmv_download_history\"]' || "
      "char(0));");
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    h.engine().shutdown();
    auto& engine = h.make();
    ::testing::internal::CaptureStderr();
    auto answer = engine->import_legacy(json);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, true);
    EXPECT_EQ(err, start == 1 ? "the record of the earlier edition's imported data cannot be "
                                "read: all of it counts as imported, and none of it is taken in "
                                "again\n"
                              : "");
    EXPECT_FALSE(engine->item("old").has_value());
  }
}

TEST(EngineInfo, ChecksTheLinkBeforeAskingTheBackend) {
  EngineHarness h;
  test::InfoAnswer answer;
  answer.title = "T";
  answer.platform = "p";
  h.backend.answer_info(answer);
  auto& engine = h.make();
  for (const char* bad : {"ftp://x.test/a", "x.test/a", "", "   "}) {
    auto r = engine->info(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Enter a link that starts with http:// or https://");
  }
  EXPECT_EQ(h.backend.count(test::BackendCall::info), 0u);

  auto info = engine->info("  https://x.test/v  ");
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->serialize().dump(),
            R"({"title":"T","author":null,"thumbnail":null,"platform":"p","is_live":false})");
  EXPECT_EQ(h.backend.bodies(test::BackendCall::info).at(0).dump(),
            R"({"url":"https://x.test/v"})");

  h.backend.script(test::BackendCall::info, test::BackendReply::raw(404, ""));
  EXPECT_EQ(engine->info("https://x.test/v").error(), "The server refused the request (HTTP 404).");
}

TEST(EngineStoreFaults, AFailedSaveIsReportedAndStillAnnounced) {
  EngineHarness h;
  auto& engine = h.make();
  sql(h,
      "CREATE TRIGGER no_running BEFORE UPDATE ON items WHEN NEW.status = 'running' "
      "BEGIN SELECT RAISE(ABORT, 'blocked'); END;");
  ::testing::internal::CaptureStderr();
  Item a = h.start();
  bool announced = h.log.wait_status(a.id, "running");
  engine->stop(a.id);
  bool ended = h.log.wait_status(a.id, "canceled");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(announced);
  EXPECT_TRUE(ended);
  EXPECT_NE(err.find("cannot save " + a.id + ": database error: blocked\n"), std::string::npos)
      << err;
}

TEST(EngineStoreFaults, UnreadableSettingsFailTheDownload) {
  EngineHarness h;
  auto& engine = h.make();
  // A number followed by a NUL is no stored number either.
  sql(h, "INSERT INTO settings VALUES ('maxConcurrentDownloads', '123' || char(0));");
  auto nul = engine->settings();
  ASSERT_FALSE(nul.has_value()) << nul->max_concurrent;
  EXPECT_TRUE(nul.error().starts_with("invalid stored JSON: ")) << nul.error();
  sql(h, "UPDATE settings SET value = '{bad' WHERE key = 'maxConcurrentDownloads';");
  auto settings = engine->settings();
  ASSERT_FALSE(settings.has_value());
  EXPECT_TRUE(settings.error().starts_with("invalid stored JSON: ")) << settings.error();
  Item a = h.start();
  Item b = h.start();
  // The job cannot read its download folder either: it fails at once, and
  // the next one starts after it.
  ASSERT_TRUE(h.log.wait_status(a.id, "failed"));
  EXPECT_EQ(h.log.of(a.id).back()["item"]["error"], "invalid request: " + settings.error());
  EXPECT_TRUE(h.log.wait_status(b.id, "failed"));
}

// remove_item against a retry of the same item, over and over: once both
// have answered, the row is gone and no job of the id runs or waits,
// whichever came first, and neither call waited forever. Even rounds race
// over a stopped item (the retry admits it again and its job starts), odd
// rounds over a running one.
TEST(EngineRemove, WinsEveryRaceWithRetry) {
  EngineHarness h;
  Workers w = quiet_workers();
  // The job reaches its (blocking) download without a backend round trip.
  w.resolve = [](const ApiClient&, const ResolveRequest&, const CancelToken&) {
    Resolved r;
    r.url = "http://127.0.0.1:1/clip.mp4";
    r.direct = true;
    return std::expected<Resolved, ApiError>(std::move(r));
  };
  auto& engine = h.make(w);
  h.set_limit(2);
  Item blocker = h.start();  // holds one slot for the whole test
  ASSERT_TRUE(h.log.wait_status(blocker.id, "running"));

  auto wait_running = [&](std::size_t n) {
    auto until = std::chrono::steady_clock::now() + kLongWait;
    while (engine->running_count() != n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    return engine->running_count() == n;
  };
  int retries_admitted = 0;
  for (int round = 0; round < 1000; ++round) {
    Item item = h.start();
    if (round % 2 == 0) {
      engine->stop(item.id);
      ASSERT_TRUE(wait_running(1)) << "round " << round;
    }
    std::latch go(2);
    std::expected<Item, std::string> retried = std::unexpected(std::string());
    std::thread retrier([&] {
      go.arrive_and_wait();
      retried = engine->retry(item.id);
    });
    go.arrive_and_wait();
    auto removed = engine->remove_item(item.id);
    retrier.join();
    ASSERT_TRUE(removed.has_value()) << removed.error();
    if (retried) ++retries_admitted;

    auto row = engine->item(item.id);
    ASSERT_FALSE(row.has_value()) << "round " << round << ": the row came back";
    EXPECT_EQ(row.error(), kNoItemText);
    ASSERT_TRUE(wait_running(1)) << "round " << round << ": a job of the removed item runs";
    ASSERT_EQ(engine->queued_count(), 0u) << "round " << round;
  }
  // Both orders happened: some retries came before the removal.
  EXPECT_GT(retries_admitted, 0);
}

TEST(EngineShutdown, StopsJobsAsInterruptedAndRefusesNewWork) {
  EngineHarness h;
  auto& engine = h.make();
  h.set_limit(1);
  Item a = h.start();
  Item b = h.start();
  Item live = h.start(Kind::live, "live");
  ASSERT_TRUE(h.log.wait_status(a.id, "running"));
  ASSERT_TRUE(h.log.wait_status(live.id, "running"));
  engine->shutdown();
  // Every job has ended before shutdown returns.
  EXPECT_EQ(engine->running_count(), 0u);
  for (const auto& id : {a.id, live.id}) {
    auto last = h.log.of(id).back();
    EXPECT_EQ(last["item"]["status"], "failed");
    EXPECT_EQ(last["item"]["error"], "interrupted");
  }
  // The queued item stays queued for the next start.
  EXPECT_EQ(engine->item(b.id)->status, ItemStatus::queued);
  auto before = h.log.all().size();
  EXPECT_EQ(engine->start(request("https://x.test/v", Kind::video, "max")).error(),
            "The app is closing.");
  EXPECT_EQ(engine->retry(b.id).error(), "The app is closing.");
  EXPECT_EQ(h.log.all().size(), before);
}

TEST(EngineShutdown, OneDeadlineBoundsTheWaitForAllJobsTogether) {
  // Three jobs ignore their stop; one more ends a moment after it. A deadline
  // per job would keep shutdown waiting three deadlines; returning before the
  // deadline would give up on jobs that might still end.
  constexpr int kStuck = 3;
  constexpr auto kDeadline = 2s;
  EngineHarness h;
  h.shutdown_deadline = kDeadline;
  auto release = std::make_shared<CancelToken>();
  auto all_fetching = std::make_shared<CancelToken>();
  auto fetching = std::make_shared<std::atomic<int>>(0);
  Workers w = quiet_workers();
  w.fetch_direct = [release, all_fetching, fetching](fetch::FetchRequest request,
                                                     fetch::ProgressSender, CancelToken stop) {
    if (fetching->fetch_add(1) + 1 == kStuck + 1) all_fetching->cancel();
    if (request.output.filename() == "stuck.mp4") {
      release->wait();  // ignores its own token
    } else {
      stop.wait();
      std::this_thread::sleep_for(200ms);
    }
    return std::expected<fetch::FetchedFile, fetch::FetchError>(
        std::unexpected(fetch::FetchError::cancelled()));
  };
  auto& engine = h.make(w);
  h.set_limit(kStuck + 1);
  std::vector<Item> stuck;
  for (int i = 0; i < kStuck; ++i) stuck.push_back(h.start(Kind::video, "max", "stuck"));
  Item prompt = h.start(Kind::video, "max", "prompt");
  ASSERT_TRUE(all_fetching->wait_for(kLongWait));

  const auto began = std::chrono::steady_clock::now();
  engine->shutdown();
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_GE(waited, kDeadline);
  // Wide of the mark on a loaded machine, and still short of a deadline per job.
  EXPECT_LT(waited, kStuck * kDeadline);
  // The job that ended in time was awaited: its end is announced and it has
  // left the running jobs; the stuck ones are still there.
  EXPECT_TRUE(h.log.has_status(prompt.id, "failed"));
  EXPECT_EQ(h.log.of(prompt.id).back()["item"]["error"], "interrupted");
  EXPECT_EQ(engine->running_count(), static_cast<std::size_t>(kStuck));

  release->cancel();
  for (const auto& item : stuck) {
    ASSERT_TRUE(h.log.wait_status(item.id, "failed"));
    EXPECT_EQ(h.log.of(item.id).back()["item"]["error"], "interrupted");
  }
}

}  // namespace
}  // namespace qmv::engine::testing
