#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "qmv/store/store.hpp"
#include "qmv/test/temp_dir.hpp"
#include "raw_db.hpp"

namespace qmv {
// Failures show the report's fields, not its bytes.
void PrintTo(const ImportReport& r, std::ostream* os) {
  *os << "{items " << r.items_imported << ", settings " << r.settings_imported
      << (r.malformed ? ", malformed" : "") << (r.unreadable ? ", unreadable" : "")
      << (r.output_dir_left_out ? ", folder left out" : "") << ", " << r.file_paths_left_out
      << " file names left out" << (r.members_record_damaged ? ", record damaged" : "") << "}";
}
}  // namespace qmv

namespace {

using nlohmann::json;
using qmv::ImportReport;
using qmv::Item;
using qmv::ItemStatus;
using qmv::Kind;
using qmv::Store;
using qmv::test::RawDb;

class LegacyImport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(path_);
    ASSERT_TRUE(opened) << opened.error().message();
    store_.emplace(std::move(*opened));
  }

  ImportReport import(const std::string& text) {
    auto report = store_->import_legacy(text);
    EXPECT_TRUE(report) << report.error().message();
    return report.value_or(ImportReport{});
  }

  // The hand-over as the page builds it: each member holds the stored text.
  static std::string wrap(const json& history, const json& settings) {
    json root = json::object();
    if (!history.is_null()) root["qmv_download_history"] = history.dump();
    if (!settings.is_null()) root["qmv_desktop_settings"] = settings.dump();
    return root.dump();
  }

  std::optional<Item> find(const std::string& id) {
    auto items = store_->list_items(4294967295u, 0, std::nullopt).value();
    for (auto& i : items) {
      if (i.id == id) return i;
    }
    return std::nullopt;
  }

  std::map<std::string, std::string> settings_rows() {
    std::map<std::string, std::string> rows;
    for (const char* key : {"defaultOutputDir", "maxConcurrentDownloads", "autoStartDownloads",
                            "notifyOnCompletion"}) {
      if (auto v = RawDb(path_).text(std::string("SELECT value FROM settings WHERE key = '") + key +
                                     "'")) {
        rows[key] = *v;
      }
    }
    return rows;
  }

  qmv::test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "qmv.db";
  std::optional<Store> store_;
};

json entry(std::string id, json extra = json::object()) {
  json e = {{"id", id}, {"url", "https://v.test/" + id}};
  e.update(extra);
  return e;
}

TEST_F(LegacyImport, ShapeOfTheHandOver) {
  struct Case {
    const char* name;
    std::string input;
    ImportReport expected;
  } cases[] = {
      {"empty object", "{}", {0, 0, false}},
      {"not JSON", "history, please", {0, 0, true, true}},
      {"array root", "[]", {0, 0, true}},
      {"null members",
       R"({"qmv_download_history":null,"qmv_desktop_settings":null})",
       {0, 0, false}},
      {"history as text", wrap(json::array({entry("s1"), entry("s2")}), nullptr), {2, 0, false}},
      {"history direct",
       json{{"qmv_download_history", json::array({entry("d1"), entry("d2")})}}.dump(),
       {2, 0, false}},
      {"history is an object, settings still imported",
       wrap(json{{"id", "o"}}, json{{"maxConcurrentDownloads", 4}}),
       {0, 1, true}},
      {"history text is broken JSON",
       R"({"qmv_download_history":"[{\"id\":"})",
       {0, 0, true, true}},
      {"settings are an array", wrap(json::array({entry("a1")}), json::array({1})), {1, 0, true}},
      {"settings text is the string null", R"({"qmv_desktop_settings":"null"})", {0, 0, false}},
      // A byte-order mark before a text is passed over; a NUL byte after the
      // value leaves a text that is no JSON text, which is kept for later.
      {"byte-order mark before the hand-over", "\xEF\xBB\xBF{}", {0, 0, false}},
      {"byte-order mark in the history text",
       R"({"qmv_download_history":"\ufeff[{\"id\":\"b\",\"url\":\"u\"}]"})",
       {1, 0, false}},
      {"byte-order mark in the settings text",
       R"({"qmv_desktop_settings":"\ufeff{\"autoStartDownloads\":true}"})",
       {0, 1, false}},
      {"NUL byte after the hand-over", std::string("{}\0{}", 5), {0, 0, true, true}},
      {"NUL byte after the history text",
       R"({"qmv_download_history":"[{\"id\":\"n\",\"url\":\"u\"}]\u0000junk"})",
       {0, 0, true, true}},
      // A member that cannot be read holds back nothing of the other.
      {"NUL byte in the settings text, history imported",
       R"({"qmv_download_history":"[{\"id\":\"h\",\"url\":\"u\"}]",)"
       R"("qmv_desktop_settings":"{\"autoStartDownloads\":\u0000true}"})",
       {1, 0, true, true}},
      {"broken history text, settings imported",
       R"({"qmv_download_history":"[{\"id\":\"h2\",",)"
       R"("qmv_desktop_settings":"{\"autoStartDownloads\":true}"})",
       {0, 1, true, true}},
      // An empty stored text holds nothing to keep: it counts as absent.
      {"empty settings text",
       R"({"qmv_download_history":"[{\"id\":\"e1\",\"url\":\"u\"}]","qmv_desktop_settings":""})",
       {1, 0, false}},
      {"blank history text",
       R"({"qmv_download_history":"\ufeff \r\n","qmv_desktop_settings":"{\"notifyOnCompletion\":true}"})",
       {0, 1, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case a hand-over of its own: no settings, no record of members.
    RawDb(path_).exec("DELETE FROM settings");
    EXPECT_EQ(import(c.input), c.expected);
  }
  EXPECT_TRUE(find("h").has_value());
  EXPECT_FALSE(find("h2").has_value());
  // Even a malformed hand-over runs (and ends) its transaction.
  EXPECT_EQ(RawDb(path_).integer("SELECT count(*) FROM items"), 8);
  EXPECT_TRUE(store_->upsert_item(Item{.id = "after", .source_url = "u"}));
}

TEST_F(LegacyImport, EntriesBecomeDoneItems) {
  json history = json::array({
      entry("live", {{"isLive", true}, {"mode", "audio"}, {"title", "Stream"}}),
      entry("audio",
            {{"mode", "audio"}, {"quality", "mp3"}, {"status", "failed"}, {"error", "old"}}),
      entry("video", {{"mode", "Audio"},
                      {"outputPath", "/m/v.mp4"},
                      {"fileSize", 52428801},
                      {"completedAt", 1600000000000},
                      {"author", "A"},
                      {"thumbnail", "t"},
                      {"platform", "p"}}),
      entry("placeholder", {{"fileSize", 52428800}, {"outputPath", ""}, {"completedAt", 0}}),
      entry("exponent", {{"fileSize", 1e3}, {"completedAt", 1.5}}),
      entry("fraction", {{"fileSize", 10.5}, {"title", 7}}),
      entry("negative", {{"fileSize", -3}, {"completedAt", -1}}),
      json{{"id", "no-url"}},
      json{{"id", ""}, {"url", "https://v.test/empty-id"}},
      json{{"id", 5}, {"url", "https://v.test/number-id"}},
      json("not an entry"),
      json(nullptr),
  });
  auto before = qmv::now_ms();
  EXPECT_EQ(import(wrap(history, nullptr)), (ImportReport{7, 0, false}));
  auto after = qmv::now_ms();

  auto live = find("live").value();
  EXPECT_EQ(live.kind, Kind::live);
  EXPECT_EQ(live.title, "Stream");
  EXPECT_EQ(live.source_url, "https://v.test/live");
  EXPECT_EQ(live.status, ItemStatus::done);

  auto audio = find("audio").value();
  EXPECT_EQ(audio.kind, Kind::audio);
  EXPECT_EQ(audio.quality, "mp3");
  EXPECT_EQ(audio.status, ItemStatus::done);
  EXPECT_EQ(audio.error, std::nullopt);

  auto video = find("video").value();
  EXPECT_EQ(video.kind, Kind::video);
  EXPECT_EQ(video.file_path, "/m/v.mp4");
  EXPECT_EQ(video.size_bytes, 52428801);
  EXPECT_EQ(video.created_at, 1600000000000);
  EXPECT_EQ(video.updated_at, 1600000000000);
  EXPECT_EQ((std::array{video.author, video.thumbnail, video.platform}),
            (std::array<std::string, 3>{"A", "t", "p"}));

  for (const char* id : {"placeholder", "exponent", "fraction", "negative"}) {
    auto item = find(id).value();
    EXPECT_EQ(item.size_bytes, std::nullopt) << id;
    EXPECT_EQ(item.file_path, std::nullopt) << id;
    EXPECT_EQ(item.title, "") << id;
    EXPECT_GE(item.created_at, before) << id;
    EXPECT_LE(item.created_at, after) << id;
    EXPECT_EQ(item.updated_at, item.created_at) << id;
  }
  EXPECT_EQ(RawDb(path_).integer("SELECT count(*) FROM items WHERE error IS NOT NULL"), 0);
}

TEST_F(LegacyImport, NeverOverwritesAndLaterDuplicateWins) {
  Item mine{.id = "1", .source_url = "https://mine.test", .status = ItemStatus::queued};
  ASSERT_TRUE(store_->upsert_item(mine));
  ASSERT_TRUE(store_->set_setting("defaultOutputDir", "/home/me/Media"));
  json history = json::array({
      entry("1", {{"title", "legacy"}}),
      entry("2", {{"title", "first"}}),
      entry("2", {{"title", "second"}}),
  });
  json settings = {{"defaultOutputDir", "/legacy"}, {"maxConcurrentDownloads", 3}};
  EXPECT_EQ(import(wrap(history, settings)), (ImportReport{1, 1, false}));
  EXPECT_EQ(find("1")->source_url, "https://mine.test");
  EXPECT_EQ(find("1")->status, ItemStatus::queued);
  EXPECT_EQ(find("2")->title, "second");
  EXPECT_EQ(store_->get_setting("defaultOutputDir").value(), json("/home/me/Media"));
  EXPECT_EQ(import(wrap(history, settings)), (ImportReport{0, 0, false}));
}

TEST_F(LegacyImport, SettingsAcceptanceRules) {
  struct Case {
    json settings;
    std::map<std::string, std::string> stored;
  } cases[] = {
      {{{"defaultOutputDir", "/home/me/Videos"},
        {"maxConcurrentDownloads", 3},
        {"autoStartDownloads", false},
        {"notifyOnCompletion", true},
        {"theme", "dark"}},
       {{"defaultOutputDir", R"("/home/me/Videos")"},
        {"maxConcurrentDownloads", "3"},
        {"autoStartDownloads", "false"},
        {"notifyOnCompletion", "true"}}},
      {{{"maxConcurrentDownloads", 3.0}, {"autoStartDownloads", "yes"}}, {}},
      {{{"maxConcurrentDownloads", 0}, {"notifyOnCompletion", 1}}, {}},
      {{{"maxConcurrentDownloads", -2}}, {}},
      {{{"maxConcurrentDownloads", 250}}, {{"maxConcurrentDownloads", "250"}}},
      {{{"defaultOutputDir", ""}}, {}},
      {{{"defaultOutputDir", "~/Downloads"}}, {}},
      // A folder of another system, or a relative one, would resolve against
      // the working folder here.
      {{{"defaultOutputDir", "C:\\Users\\me\\Downloads"}}, {}},
      {{{"defaultOutputDir", "Downloads/QMV"}}, {}},
      {{{"defaultOutputDir", 5}}, {}},
      {{{"defaultOutputDir", "/tmp/say \"hi\"\\"}},
       {{"defaultOutputDir", R"("/tmp/say \"hi\"\\")"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    RawDb(path_).exec("DELETE FROM settings");
    auto report = import(wrap(nullptr, c.settings));
    EXPECT_EQ(report.settings_imported, c.stored.size());
    EXPECT_FALSE(report.malformed);
    EXPECT_EQ(settings_rows(), c.stored);
  }
  // Big enough for no 64-bit integer: read as a float and refused.
  RawDb(path_).exec("DELETE FROM settings");
  EXPECT_EQ(import(R"({"qmv_desktop_settings":{"maxConcurrentDownloads":99999999999999999999}})")
                .settings_imported,
            0u);
}

// The earlier page wrote a title cut inside an emoji as a lone surrogate
// escape, in the stored text or (stored raw) in the hand-over itself.
TEST_F(LegacyImport, LoneSurrogateBecomesReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  std::string history = "[";
  for (int i = 0; i < 1000; ++i) {
    history += R"({"id":"n)" + std::to_string(i) + R"(","url":"https://v.test/n","title":"t"},)";
  }
  history += R"({"id":"high","url":"https://v.test/h","title":"cut \ud83d","author":"A"},)"
             R"({"id":"low","url":"https://v.test/l","title":"\ude00 end","quality":"best"},)"
             R"({"id":"pair","url":"https://v.test/p","title":"\ud83d\ude00\ud83dx"}])";
  // As the page sends it: the stored text inside a JSON string.
  EXPECT_EQ(import(json{{"qmv_download_history", history}}.dump()), (ImportReport{1003, 0, false}));
  EXPECT_EQ(find("high").value().title, "cut " + fffd);
  EXPECT_EQ(find("high").value().author, "A");
  EXPECT_EQ(find("low").value().title, fffd + " end");
  EXPECT_EQ(find("low").value().quality, "best");
  EXPECT_EQ(find("pair").value().title, "\xF0\x9F\x98\x80" + fffd + "x");
  EXPECT_EQ(find("n999").value().title, "t");

  // A stored text that held the lone half itself reaches the hand-over as
  // its escape.
  RawDb(path_).exec("DELETE FROM settings");
  EXPECT_EQ(import(R"({"qmv_download_history":"[{\"id\":\"raw\",\"url\":\"u\",)"
                   R"(\"title\":\"a\ud83d\"}]"})"),
            (ImportReport{1, 0, false}));
  EXPECT_EQ(find("raw").value().title, "a" + fffd);
}

TEST_F(LegacyImport, DatabaseFailureRollsBackEverything) {
  ASSERT_TRUE(store_->upsert_item(Item{.id = "kept", .source_url = "u"}));
  RawDb(path_).exec(
      "CREATE TRIGGER full BEFORE INSERT ON settings "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  json history = json::array({entry("a"), entry("b")});
  json settings = {{"maxConcurrentDownloads", 2}};
  auto report = store_->import_legacy(wrap(history, settings));
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "database error: database or disk is full");
  EXPECT_EQ(RawDb(path_).integer("SELECT count(*) FROM items"), 1);
  EXPECT_EQ(RawDb(path_).integer("SELECT count(*) FROM settings"), 0);

  // The record of what was imported fails with the rows it records: a
  // history alone is not imported either.
  EXPECT_FALSE(store_->import_legacy(wrap(history, nullptr)));
  EXPECT_EQ(RawDb(path_).integer("SELECT count(*) FROM items"), 1);

  // The connection is usable and the next try imports everything.
  RawDb(path_).exec("DROP TRIGGER full");
  EXPECT_EQ(import(wrap(history, settings)), (ImportReport{2, 1, false}));
}

// The page hands the same data over at every start until all of it is in.
// Each member is taken in the first time it can be read and never again, so
// a row the user removed stays removed, and a member that cannot be read
// holds back nothing of the other.
TEST_F(LegacyImport, EachMemberIsImportedOnce) {
  const std::string history = json::array({entry("a"), entry("b")}).dump();
  const std::string settings = json{{"maxConcurrentDownloads", 4}}.dump();
  const std::string broken = R"({"maxConcurrentDownloads":)";
  auto hand_over = [](const std::string& h, const std::string& s) {
    return json{{"qmv_download_history", h}, {"qmv_desktop_settings", s}}.dump();
  };
  struct Start {
    const char* what;
    std::string json;
    ImportReport expected;
  } starts[] = {
      {"settings unreadable", hand_over(history, broken), {2, 0, true, true}},
      {"the same again", hand_over(history, broken), {0, 0, true, true}},
      // A later version reads what an earlier one could not.
      {"settings now read", hand_over(history, settings), {0, 1, false}},
      {"all of it again", hand_over(history, settings), {0, 0, false}},
  };
  for (const auto& start : starts) {
    SCOPED_TRACE(start.what);
    EXPECT_EQ(import(start.json), start.expected);
    if (find("a")) {
      ASSERT_TRUE(store_->remove_item("a"));
    }
    EXPECT_TRUE(find("b").has_value());
  }
  EXPECT_EQ(store_->get_setting("maxConcurrentDownloads").value(), json(4));
  EXPECT_EQ(store_->get_setting("legacyImportedMembers").value(),
            json::array({"qmv_desktop_settings", "qmv_download_history"}));
}

// A folder name the earlier page cut inside a character holds a lone half
// of a surrogate pair; it names a folder the user never had and is left out.
// A folder that holds U+FFFD itself is a folder like any other.
TEST_F(LegacyImport, AFolderCutInsideACharacterIsLeftOut) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string json;
    std::optional<std::string> folder;
  } cases[] = {
      {"lone half in the stored text",
       R"({"qmv_desktop_settings":"{\"defaultOutputDir\":\"/srv/x\\ud83d\",)"
       R"(\"maxConcurrentDownloads\":2}"})",
       std::nullopt},
      {"lone half in the hand-over",
       R"({"qmv_desktop_settings":"{\"defaultOutputDir\":\"/srv/x\ud83d\",)"
       R"(\"maxConcurrentDownloads\":2}"})",
       std::nullopt},
      {"lone low half, settings given directly",
       R"({"qmv_desktop_settings":{"defaultOutputDir":"/srv/\ude00x","maxConcurrentDownloads":2}})",
       std::nullopt},
      {"U+FFFD of its own",
       R"({"qmv_desktop_settings":{"defaultOutputDir":"/srv/x\ufffd","maxConcurrentDownloads":2}})",
       "/srv/x" + fffd},
      {"U+FFFD of its own, a lone half elsewhere",
       R"({"qmv_download_history":"[{\"id\":\"t\",\"url\":\"u\",\"title\":\"\\ud83d\"}]",)"
       R"("qmv_desktop_settings":"{\"defaultOutputDir\":\"/srv/x)" +
           fffd + R"(\",\"theme\":\"\\ud83d\",\"maxConcurrentDownloads\":2}"})",
       "/srv/x" + fffd},
      {"a whole pair",
       R"({"qmv_desktop_settings":{"defaultOutputDir":"/srv/\ud83d\ude00",)"
       R"("maxConcurrentDownloads":2}})",
       "/srv/\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawDb(path_).exec("DELETE FROM settings");
    auto report = import(c.json);
    EXPECT_EQ(report.output_dir_left_out, !c.folder.has_value());
    EXPECT_EQ(report.settings_imported, c.folder ? 2u : 1u);
    EXPECT_EQ(store_->get_setting("maxConcurrentDownloads").value(), json(2));
    auto stored = store_->get_setting("defaultOutputDir").value();
    EXPECT_EQ(stored, c.folder ? std::optional(json(*c.folder)) : std::nullopt);
    // Said once: the settings are not taken in again.
    EXPECT_EQ(import(c.json), (ImportReport{}));
  }
}

// A saved file's name that the earlier page cut inside a character names a
// file the user never had: the row comes in without it, and is counted. A
// name that holds U+FFFD itself is a name like any other.
TEST_F(LegacyImport, AFileNameCutInsideACharacterIsLeftOut) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string stored_text =
      R"({"qmv_download_history":"[)"
      R"({\"id\":\"c1\",\"url\":\"u\",\"outputPath\":\"/srv/a\\ud83d.mp4\"},)"
      R"({\"id\":\"c2\",\"url\":\"u\",\"outputPath\":\"/srv/\ude00b.mp4\"},)"
      R"({\"id\":\"k1\",\"url\":\"u\",\"outputPath\":\"/srv/c\\ufffd.mp4\"},)"
      R"({\"id\":\"k2\",\"url\":\"u\",\"outputPath\":\"/srv/\\ud83d\\ude00.mp4\"},)"
      R"({\"id\":\"k3\",\"url\":\"u\",\"outputPath\":\"/srv/d.mp4\",\"title\":\"\\ud83d\"})"
      R"(]"})";
  EXPECT_EQ(import(stored_text), (ImportReport{.items_imported = 5, .file_paths_left_out = 2}));
  const std::pair<const char*, std::optional<std::string>> paths[] = {
      {"c1", std::nullopt},
      {"c2", std::nullopt},
      {"k1", "/srv/c" + fffd + ".mp4"},
      {"k2", "/srv/\xF0\x9F\x98\x80.mp4"},
      {"k3", "/srv/d.mp4"},
  };
  for (const auto& [id, path] : paths) {
    auto item = find(id);
    ASSERT_TRUE(item) << id;
    EXPECT_EQ(item->file_path, path) << id;
    EXPECT_EQ(item->status, ItemStatus::done) << id;
  }

  // The history given as it is; a row that is not taken in is not counted.
  RawDb(path_).exec("DELETE FROM settings; DELETE FROM items WHERE id <> 'c1'");
  const std::string given =
      R"({"qmv_download_history":[{"id":"d","url":"u","outputPath":"/srv/\ud83d"},)"
      R"({"id":"c1","url":"u","outputPath":"/srv/\ud83d"},{"id":"","outputPath":"/\ud83d"}]})";
  EXPECT_EQ(import(given), (ImportReport{.items_imported = 1, .file_paths_left_out = 1}));
  EXPECT_EQ(find("d")->file_path, std::nullopt);
}

// A record of the imported members that exists but cannot be read counts as
// naming every member: nothing is taken in again, so rows the user removed
// do not come back. It is written anew, naming both, so it is reported once.
TEST_F(LegacyImport, ADamagedRecordCountsAsEverythingImported) {
  const std::string hand_over =
      wrap(json::array({entry("a")}), json{{"maxConcurrentDownloads", 4}});
  const ImportReport damaged{.members_record_damaged = true};
  struct Case {
    const char* name;
    std::string value;  // as SQL
    ImportReport expected;
  } cases[] = {
      {"not JSON", R"('["qmv_download_history"')", damaged},
      {"not an array", R"('{"qmv_download_history":true}')", damaged},
      {"a name alone", R"('"qmv_download_history"')", damaged},
      {"an unknown name", R"('["qmv_download_history","qmv_other"]')", damaged},
      {"a number", R"('["qmv_download_history",1]')", damaged},
      {"a lone half in a name", R"('["qmv_download_history\ud800"]')", damaged},
      {"a NUL after it", R"('["qmv_download_history"]' || char(0))", damaged},
      {"nothing", "''", damaged},
      // Records that read.
      {"no member", "'[]'", {.items_imported = 1, .settings_imported = 1}},
      {"the history", R"(' ["qmv_download_history"] ')", {.settings_imported = 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawDb(path_).exec(
        "DELETE FROM items; DELETE FROM settings; INSERT INTO settings VALUES "
        "('legacyImportedMembers', " +
        c.value + ")");
    EXPECT_EQ(import(hand_over), c.expected);
    EXPECT_EQ(store_->get_setting("legacyImportedMembers").value(),
              json::array({"qmv_desktop_settings", "qmv_download_history"}));
    EXPECT_EQ(import(hand_over), (ImportReport{}));
  }
  // A member that cannot be read is no longer waited for either.
  RawDb(path_).exec(
      "DELETE FROM items; DELETE FROM settings; INSERT INTO settings VALUES "
      "('legacyImportedMembers', '[1]')");
  EXPECT_EQ(import(R"({"qmv_download_history":"[{","qmv_desktop_settings":"{"})"),
            (ImportReport{.malformed = true, .members_record_damaged = true}));
  EXPECT_FALSE(find("a"));
}

// A text as the earlier page held it: characters, and lone halves of
// surrogate pairs, which a string cut inside a character keeps.
struct JsText {
  // Each unit one character as UTF-8, or empty for a lone half.
  std::vector<std::string> chars;
  std::vector<std::uint16_t> lone;  // beside chars: the half, or 0

  void add(std::string c) {
    chars.push_back(std::move(c));
    lone.push_back(0);
  }
  void add_lone(std::uint16_t half) {
    chars.emplace_back();
    lone.push_back(half);
  }
  void add_text(std::string_view text) {
    // Splits UTF-8 into characters by their lead bytes.
    for (std::size_t i = 0; i < text.size();) {
      std::size_t n = 1;
      while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
      add(std::string(text.substr(i, n)));
      i += n;
    }
  }
  bool has_lone() const {
    return std::any_of(lone.begin(), lone.end(), [](std::uint16_t h) { return h != 0; });
  }
  std::string utf8() const {
    std::string out;
    for (const auto& c : chars) out += c;
    return out;
  }
  // As a JSON string, the way JSON.stringify writes it: a lone half as its
  // escape; U+FFFD and a pair raw or escaped, as `escape` says.
  std::string quoted(std::mt19937& random) const {
    std::string out = "\"";
    for (std::size_t i = 0; i < chars.size(); ++i) {
      const std::string& c = chars[i];
      char hex[8];
      if (lone[i] != 0) {
        std::snprintf(hex, sizeof hex, "\\u%04x", lone[i]);
        out += hex;
      } else if (c == "\"" || c == "\\") {
        out += "\\" + c;
      } else if (c == "\xEF\xBF\xBD" && random() % 2) {
        out += "\\ufffd";
      } else if (c == "\xF0\x9F\x98\x80" && random() % 2) {
        out += "\\ud83d\\ude00";
      } else {
        out += c;
      }
    }
    return out + "\"";
  }
};

// Over generated names, in each place a lone half can reach the hand-over,
// the folder and each saved file's name are left out exactly when they held
// one, and are otherwise stored as written. The reference is how each name
// was built.
TEST_F(LegacyImport, NamesLeftOutExactlyWhenCutOverGeneratedNames) {
  const std::uint32_t first_seed = std::random_device{}();
  for (std::uint32_t n = 0; n < 300; ++n) {
    const std::uint32_t seed = first_seed + n;
    std::mt19937 random(seed);
    auto pick = [&](std::size_t count) { return static_cast<std::size_t>(random() % count); };
    auto name = [&] {
      JsText text;
      text.add("/");
      for (std::size_t i = 0, length = 1 + pick(6); i < length; ++i) {
        switch (pick(7)) {
          case 0:
            text.add_text("ab");
            break;
          case 1:
            text.add("\xEF\xBF\xBD");
            break;
          case 2:
            text.add("\xF0\x9F\x98\x80");
            break;
          // A lone high half, never followed by a low one.
          case 3:
            text.add_lone(0xD83D);
            text.add("x");
            break;
          case 4:
            text.add_lone(0xDE00);
            break;
          case 5:
            text.add_text("\\ud83d");
            break;
          default:
            text.add_text("\" /");
            break;
        }
      }
      return text;
    };
    const JsText folder = name();
    const JsText theme = name();
    std::vector<JsText> files;
    std::vector<JsText> titles;
    for (std::size_t i = 0, count = pick(4); i < count; ++i) {
      files.push_back(name());
      titles.push_back(name());
    }
    // A string member; with lone_raw its lone halves stay characters, as in
    // a stored text written by a page that did not escape them.
    auto member = [&](JsText& text, std::string_view key, const JsText& value, bool lone_raw) {
      text.add_text("\"" + std::string(key) + "\":");
      if (!lone_raw) {
        text.add_text(value.quoted(random));
        return;
      }
      text.add("\"");
      for (std::size_t i = 0; i < value.chars.size(); ++i) {
        if (value.lone[i] != 0) {
          text.add_lone(value.lone[i]);
        } else if (value.chars[i] == "\"" || value.chars[i] == "\\") {
          text.add_text("\\" + value.chars[i]);
        } else {
          text.add(value.chars[i]);
        }
      }
      text.add("\"");
    };
    auto settings_text = [&](bool lone_raw) {
      JsText text;
      text.add("{");
      member(text, "theme", theme, lone_raw);
      text.add(",");
      member(text, "defaultOutputDir", folder, lone_raw);
      text.add_text(",\"maxConcurrentDownloads\":2}");
      return text;
    };
    auto history_text = [&](bool lone_raw) {
      JsText text;
      text.add("[");
      for (std::size_t i = 0; i < files.size(); ++i) {
        if (i > 0) text.add(",");
        text.add_text("{\"id\":\"e" + std::to_string(i) + "\",\"url\":\"u\",");
        member(text, "title", titles[i], lone_raw);
        text.add(",");
        member(text, "outputPath", files[i], lone_raw);
        text.add("}");
      }
      text.add("]");
      return text;
    };
    std::string hand_over;
    switch (pick(3)) {
      case 0:  // given directly
        hand_over = R"({"qmv_download_history":)" + history_text(false).utf8() +
                    R"(,"qmv_desktop_settings":)" + settings_text(false).utf8() + "}";
        break;
      default: {  // the stored texts, their halves escaped in them or left raw
        const bool lone_raw = pick(2) == 1;
        hand_over = R"({"qmv_download_history":)" + history_text(lone_raw).quoted(random) +
                    R"(,"qmv_desktop_settings":)" + settings_text(lone_raw).quoted(random) + "}";
        break;
      }
    }
    RawDb(path_).exec("DELETE FROM settings; DELETE FROM items");
    auto report = import(hand_over);
    auto stored = store_->get_setting("defaultOutputDir").value();
    const bool cut = folder.has_lone();
    EXPECT_EQ(report.output_dir_left_out, cut) << "seed " << seed << ": " << hand_over;
    EXPECT_EQ(stored, cut ? std::nullopt : std::optional(json(folder.utf8())))
        << "seed " << seed << ": " << hand_over;
    EXPECT_EQ(store_->get_setting("maxConcurrentDownloads").value(), json(2))
        << "seed " << seed << ": " << hand_over;
    std::uint64_t files_cut = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const bool file_cut = files[i].has_lone();
      files_cut += file_cut ? 1 : 0;
      auto item = find("e" + std::to_string(i));
      ASSERT_TRUE(item) << "seed " << seed << ": " << hand_over;
      EXPECT_EQ(item->file_path, file_cut ? std::nullopt : std::optional(files[i].utf8()))
          << "seed " << seed << ": " << hand_over;
    }
    EXPECT_EQ(report.file_paths_left_out, files_cut) << "seed " << seed << ": " << hand_over;
    if (HasFailure()) break;
  }
}

TEST_F(LegacyImport, DeeplyNestedHandOverDoesNotExhaustTheStack) {
  // Far deeper than any stored history; a copy of it would recurse per level.
  constexpr std::size_t kDepth = 200'000;
  std::string nested = std::string(kDepth, '[') + std::string(kDepth, ']');
  std::string settings = R"({"maxConcurrentDownloads":2,"deep":)" + nested + "}";
  EXPECT_EQ(import(R"({"qmv_download_history":)" + nested + R"(,"qmv_desktop_settings":)" +
                   settings + "}"),
            (ImportReport{0, 1, false}));
  EXPECT_EQ(RawDb(path_).integer("SELECT count(*) FROM items"), 0);
}

TEST(DecodeLegacyValue, StringsAreDecodedOnce) {
  json root = {{"text", "[1,2]"},     {"broken", "[1,"},
               {"nested", "\"[3]\""}, {"direct", json::array({1})},
               {"number", 4},         {"empty", ""}};
  EXPECT_EQ(Store::decode_legacy_value(root, "text"), json::array({1, 2}));
  EXPECT_EQ(Store::decode_legacy_value(root, "broken"), json("[1,"));
  EXPECT_EQ(Store::decode_legacy_value(root, "nested"), json("[3]"));
  EXPECT_EQ(Store::decode_legacy_value(root, "direct"), json::array({1}));
  EXPECT_EQ(Store::decode_legacy_value(root, "number"), json(4));
  EXPECT_EQ(Store::decode_legacy_value(root, "missing"), json(nullptr));
  EXPECT_EQ(Store::decode_legacy_value(root, "empty"), json(nullptr));
  json list = json::array({root});
  EXPECT_EQ(Store::decode_legacy_value(list, "text"), json(nullptr));
}

TEST(DecodeLegacyValue, DeepNestingIsMovedNotCopied) {
  constexpr std::size_t kDepth = 100'000;
  const std::string nested = std::string(kDepth, '[') + std::string(kDepth, ']');
  json root = json::parse(R"({"direct":)" + nested + R"(,"text":")" + nested + R"("})");
  for (const char* key : {"direct", "text"}) {
    json value = Store::decode_legacy_value(root, key);
    ASSERT_TRUE(value.is_array()) << key;
    EXPECT_EQ(value.size(), 1u) << key;
  }
}

}  // namespace
