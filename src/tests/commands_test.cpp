/*
 * Tests the command layer, where invoke_handler looks up a command by name, reads its JSON
 * arguments and calls the engine or the desktop services. The Commands fixture builds a real
 * engine through EngineHarness and plugs in FakeDesktop, whose callbacks record each path they
 * receive. Each test sends a name and arguments through run, then checks the answer's value or
 * error text, the events in h.log and rows read back through a second store connection. SetUp must
 * fill context before run is called.
 */
#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "engine_fixture.hpp"

namespace qmv::commands {
namespace {

using engine::testing::EngineHarness;
using engine::testing::Json;
using namespace std::chrono_literals;

// Stands in for the system desktop, so a test can check which paths reached the opener and in what
// order; the test sets pick and refusal before a command to steer its answer.
struct FakeDesktop {
  std::mutex mutex;
  std::vector<std::string> opened;
  std::vector<std::string> shown;
  std::optional<std::filesystem::path> pick;
  // The opener's failure, as the system words it.
  std::optional<std::string> refusal;

  // The lambdas capture this, so the returned DesktopServices must not outlive this FakeDesktop;
  // open_path records the path even when it then refuses.
  DesktopServices desktop() {
    DesktopServices d;
    d.open_path = [this](const std::filesystem::path& p) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      opened.push_back(p.string());
      if (refusal) return std::unexpected(*refusal);
      return {};
    };
    d.show_in_folder = [this](const std::filesystem::path& p) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      shown.push_back(p.string());
      return {};
    };
    // pick is read when the callback runs, so a test may change it between commands.
    d.pick_folder = [this] { return pick; };
    return d;
  }
};

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    context.engine = h.make();
    context.desktop = desktop.desktop();
  }

  // Takes the same route as a page request; args default to an empty object so commands without
  // arguments can be called bare.
  Answer run(std::string_view name, const Json& args = Json::object()) {
    return invoke_handler(context, name, args);
  }

  // Writes the row through a second connection, bypassing the engine, so commands meet rows no job
  // ever touched; a failed upsert fails the test but the item is still returned.
  Item stored(std::string id, ItemStatus status, std::optional<std::string> file = std::nullopt) {
    Item item;
    item.id = std::move(id);
    item.status = status;
    item.file_path = std::move(file);
    EXPECT_TRUE(h.side_store().upsert_item(item).has_value());
    return item;
  }

  EngineHarness h;
  FakeDesktop desktop;
  CommandContext context;
};

TEST_F(Commands, NamesAreMatchedExactly) {
  // Case, surrounding spaces, an empty name and a plugin-style name all miss; the error quotes the
  // name exactly as given, and the empty log shows nothing reached the engine.
  for (const char* other : {"Stop", "stop ", " stop", "STOP", "", "plugin:event|listen"}) {
    auto answer = run(other, {{"id", "1"}});
    ASSERT_FALSE(answer.has_value()) << other;
    EXPECT_EQ(answer.error(), "command " + std::string(other) + " not found");
  }
  EXPECT_TRUE(h.log.all().empty());
}

TEST_F(Commands, ArgumentErrorsCallNothing) {
  // A missing id, a numeric id, a start item without kind and quality, and kind "gif" are each
  // refused before the engine acts; the missing-argument text names both the argument and the
  // command.
  auto missing = run("retry");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("id"), std::string::npos);
  EXPECT_NE(missing.error().find("retry"), std::string::npos);
  EXPECT_FALSE(run("stop", {{"id", 5}}).has_value());
  EXPECT_FALSE(run("start", {{"item", {{"url", "https://x.test"}}}}).has_value());
  EXPECT_FALSE(
      run("start", {{"item", {{"url", "https://x.test"}, {"kind", "gif"}, {"quality", "max"}}}})
          .has_value());
  EXPECT_TRUE(h.log.all().empty());
  // Without a registered engine only choose_folder works.
  CommandContext bare{nullptr, desktop.desktop()};
  EXPECT_FALSE(invoke_handler(bare, "list_items", Json::object()).has_value());
  EXPECT_TRUE(invoke_handler(bare, "choose_folder", Json::object()).has_value());
}

TEST_F(Commands, StartStopAndUnknownIds) {
  auto refused =
      run("start", {{"item", {{"url", "https://x.test/v"}, {"kind", "video"}, {"quality", "4k"}}}});
  ASSERT_FALSE(refused.has_value());
  // The refusal stores nothing, so list_items is still empty afterwards.
  EXPECT_EQ(refused.error(), "Unknown quality or format: 4k");
  EXPECT_TRUE(run("list_items")->empty());

  auto started = run("start", {{"item",
                                {{"url", "https://x.test/v"},
                                 {"kind", "video"},
                                 {"quality", "720"},
                                 {"title", "T"},
                                 {"author", nullptr}}}});
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ((*started)["status"], "queued");
  EXPECT_EQ((*started)["title"], "T");
  // A null author comes back as an empty string, and the answer has 14 fields, so any change to
  // the item's serialized shape fails here.
  EXPECT_EQ((*started)["author"], "");
  EXPECT_EQ(started->size(), 14u);

  // Unknown ids are not errors for stop or remove_item: both answer JSON null.
  EXPECT_EQ(run("stop", {{"id", "nope"}})->dump(), "null");
  EXPECT_EQ(run("remove_item", {{"id", "nope"}})->dump(), "null");
}

TEST_F(Commands, RemoveQueuedItemAnnouncesCanceledThenDeletes) {
  // With a limit of 1 the second item waits queued, so removal takes the queued path: a queued
  // event, then a canceled one, then the row is deleted while the running item stays.
  h.set_limit(1);
  Item running = h.start();
  Item queued = h.start();
  ASSERT_TRUE(run("remove_item", {{"id", queued.id}}).has_value());
  auto events = h.log.of(queued.id);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["item"]["status"], "canceled");
  EXPECT_EQ(h.engine().item(queued.id).error(), "This item is no longer in the list.");
  EXPECT_TRUE(h.engine().item(running.id).has_value());
}

TEST_F(Commands, RemoveRunningItemWaitsForTheJobsFinalEvent) {
  Item item = h.start();
  // Waiting for running makes remove_item meet a live job rather than a queued one.
  ASSERT_TRUE(h.log.wait_status(item.id, "running"));
  auto answer = run("remove_item", {{"id", item.id}});
  ASSERT_TRUE(answer.has_value());
  // The final event was sent before the answer, and no row is left behind.
  EXPECT_TRUE(h.log.has_status(item.id, "canceled"));
  EXPECT_EQ(h.engine().running_count(), 0u);
  auto rows = h.side_store().list_items(10, 0, std::nullopt);
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
}

TEST_F(Commands, ListAndClearHistory) {
  {
    auto store = h.side_store();
    // Ids 0 (queued) and 1 (running) are unfinished and 1008 rows are done, with created_at rising
    // with the id.
    for (int i = 0; i < 1010; ++i) {
      Item item;
      item.id = std::to_string(i);
      item.status = i < 2 ? (i == 0 ? ItemStatus::queued : ItemStatus::running) : ItemStatus::done;
      item.created_at = 1000 + i;
      ASSERT_TRUE(store.upsert_item(item).has_value());
    }
  }
  auto list = run("list_items");
  ASSERT_TRUE(list.has_value());
  // At most 1000 rows, newest first: index 0 is 1009 and index 999 is 1009 - 999 = 10, so ids 0 to
  // 9 fall off.
  ASSERT_EQ(list->size(), 1000u);
  EXPECT_EQ((*list)[0]["id"], "1009");
  EXPECT_EQ((*list)[999]["id"], "10");
  // Only the 1008 finished rows are deleted and counted; a second call finds none, and the two
  // unfinished rows remain.
  EXPECT_EQ(run("clear_history")->dump(), "1008");
  EXPECT_EQ(run("clear_history")->dump(), "0");
  EXPECT_EQ(run("list_items")->size(), 2u);
}

TEST_F(Commands, SettingsAndLegacyImport) {
  auto relative =
      run("set_settings", {{"settings", {{"output_dir", "Media/Clips"}, {"max_concurrent", 2}}}});
  EXPECT_EQ(relative.error(), "Choose a full folder path.");
  // A NUL from the page would cut the path short where the system reads it.
  auto with_nul = run(
      "set_settings",
      {{"settings", {{"output_dir", std::string("/tmp/a") + '\0' + "/b"}, {"max_concurrent", 2}}}});
  EXPECT_EQ(with_nul.error(), "Choose a full folder path.");
  auto folder = (h.dir / "chosen").string();
  auto saved =
      run("set_settings", {{"settings", {{"output_dir", folder}, {"max_concurrent", 50}}}});
  ASSERT_TRUE(saved.has_value());
  // The answer echoes the folder and clamps 50 down to 10.
  EXPECT_EQ(saved->dump(), Json({{"output_dir", folder}, {"max_concurrent", 10}}).dump());
  // Omitting max_concurrent is an argument error.
  EXPECT_FALSE(run("set_settings", {{"settings", {{"output_dir", folder}}}}).has_value());
  EXPECT_EQ(run("import_legacy", {{"json", "{}"}})->dump(), "true");
}

TEST_F(Commands, FileCommandsCheckTheFile) {
  // done points to a real file, gone to a path never written, queued has no file, kept to a
  // directory; open_file treats a missing file_path like a deleted file.
  auto file = h.dir.write("Downloads/QMV_Downloads/a.mp4", "x");
  auto kept = h.dir / "Downloads" / "QMV_Downloads" / "a.recording";
  std::filesystem::create_directories(kept);
  stored("done", ItemStatus::done, file.string());
  stored("gone", ItemStatus::done, (h.dir / "moved.mp4").string());
  stored("queued", ItemStatus::queued);
  stored("kept", ItemStatus::failed, kept.string());

  EXPECT_EQ(run("open_file", {{"id", "queued"}}).error(), "The file was moved or deleted.");
  EXPECT_EQ(run("open_file", {{"id", "gone"}}).error(), "The file was moved or deleted.");
  EXPECT_EQ(run("open_file", {{"id", "removed"}}).error(), "This item is no longer in the list.");
  EXPECT_EQ(run("open_file", {{"id", "done"}})->dump(), "null");
  EXPECT_EQ(desktop.opened, std::vector<std::string>{file.string()});

  EXPECT_EQ(run("open_folder", {{"id", "kept"}})->dump(), "null");
  EXPECT_EQ(desktop.shown, std::vector<std::string>{kept.string()});

  // The opener's words quote a name made from the title: its controls show
  // escaped.
  desktop.refusal = "cannot open /d/clip \u202egpj.exe\n";
  EXPECT_EQ(run("open_file", {{"id", "done"}}).error(), "cannot open /d/clip \\u202egpj.exe\\n");
}

TEST_F(Commands, OpenFolderWithoutAnIdCreatesTheDownloadFolder) {
  // With no id or a null id, open_folder creates the download folder and passes it to open_path,
  // not show_in_folder, so two calls record two entries.
  ASSERT_FALSE(std::filesystem::exists(h.downloads()));
  EXPECT_EQ(run("open_folder")->dump(), "null");
  EXPECT_EQ(run("open_folder", {{"id", nullptr}})->dump(), "null");
  EXPECT_TRUE(std::filesystem::is_directory(h.downloads()));
  EXPECT_EQ(desktop.opened,
            (std::vector<std::string>{h.downloads().string(), h.downloads().string()}));

  // A regular file where a parent folder must be: the system's text alone.
  auto blocker = h.dir.write("blocker", "x");
  // Stored directly, the setting skips set_settings' checks, so the blocked path reaches
  // open_folder, which answers the raw system text rather than the wording set_settings uses.
  ASSERT_TRUE(
      h.side_store().set_setting("defaultOutputDir", (blocker / "sub").string()).has_value());
  auto failed = run("open_folder");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().find("(os error") != std::string::npos) << failed.error();
  EXPECT_FALSE(failed.error().starts_with("Cannot use this folder"));
}

TEST_F(Commands, ChooseFolderAnswersThePathOrNull) {
  // An empty pick answers null.
  EXPECT_EQ(run("choose_folder")->dump(), "null");
  desktop.pick = "/home/u/Videos";
  EXPECT_EQ(run("choose_folder")->dump(), "\"/home/u/Videos\"");
  // A name that is no valid text could only be passed on as another name.
  const std::string refused =
      "This folder's name is not valid text, so it cannot be saved exactly. Rename the folder or "
      "choose another one.";
  // Each name holds bytes that do not form valid text, and each gets the same refusal.
  for (const char* name : {"/home/u/x\xFF", "/home/u/\xC3(/clips", "/home/\xED\xA0\x80"}) {
    SCOPED_TRACE(name);
    desktop.pick = name;
    auto answer = run("choose_folder");
    ASSERT_FALSE(answer.has_value()) << answer->dump();
    EXPECT_EQ(answer.error(), refused);
  }
  // Not even the accepted pick was stored: choose_folder only answers, and defaultOutputDir stays
  // unset.
  auto settings = h.side_store().get_setting("defaultOutputDir");
  ASSERT_TRUE(settings.has_value());
  EXPECT_FALSE(settings->has_value());
}

TEST_F(Commands, VideoInfoChecksTheLink) {
  // The scheme check refuses before any backend call.
  EXPECT_EQ(run("video_info", {{"url", "ftp://x.test/a"}}).error(),
            "Enter a link that starts with http:// or https://");
  // A 200 whose body lacks the expected data becomes an error with this fixed prefix.
  h.backend.always(test::BackendCall::info, test::BackendReply::json(200, Json::object()));
  auto no_data = run("video_info", {{"url", "https://x.test/a"}});
  ASSERT_FALSE(no_data.has_value());
  EXPECT_TRUE(no_data.error().starts_with("Unexpected answer from the server: "))
      << no_data.error();
  h.backend.always(test::BackendCall::info,
                   test::BackendReply::message(404, Json::array({"Not supported", "x"})));
  EXPECT_EQ(run("video_info", {{"url", "https://x.test/a"}}).error(), "Not supported");
}

}  // namespace
}  // namespace qmv::commands
