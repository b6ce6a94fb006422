/*
 * Tests the recording helpers: the message each RecordError builds, how a stream title becomes a
 * folder name, how repeated names are numbered, the reconnect backoff, and how
 * Recorder::prepare_dir picks and creates a free "<name>.recording" folder. The prepare_dir cases
 * share one temporary directory, so folders made by earlier cases are still there for later ones.
 */
#include "qmv/record/recorder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qmv/test/temp_dir.hpp"

namespace qmv::record {
namespace {

TEST(RecordError, DisplayTexts) {
  struct Case {
    RecordError error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {RecordError::not_live(), "the channel is not live"},
      {RecordError::resolve("timed out"), "cannot get the stream link: timed out"},
      {RecordError::nothing_recorded(), "stopped before anything was recorded"},
      {RecordError::record("no stream links"), "cannot record the stream: no stream links"},
      {RecordError::ffmpeg("boom"), "cannot run ffmpeg: boom"},
      {RecordError::ffmpeg("boom", "/d/A.recording"),
       "cannot run ffmpeg: boom (recorded segments kept in /d/A.recording)"},
      {RecordError::write("full"), "cannot write the recording: full"},
      {RecordError::write("full", "/d/A.recording"),
       "cannot write the recording: full (recorded segments kept in /d/A.recording)"},
      {RecordError::mp4("", "/d/A.recording"),
       "cannot create the MP4:  (recorded segments kept in /d/A.recording)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.expected);
  // Pins Mp4's underlying value at 6, so reordering or inserting kinds makes this fail.
  EXPECT_EQ(static_cast<int>(RecordError::Kind::Mp4), 6);
}

TEST(SanitizeRecordingName, Cases) {
  struct Case {
    std::string in;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  My \t Show\r\n  Live ", "My Show Live"},
      {"a<b>c:d\"e/f\\g|h?i*j", "a b c d e f g h i j"},
      {"x : y", "x y"},
      {"tab\x01"
       "ctl\x7f"
       "\xc2\x85"
       "end",
       "tab ctl end"},
      {" . .. . ", ""},
      {"..name..", "name"},
      {"con", "_con"},
      {"CoN", "_CoN"},
      {"com1.stream", "_com1.stream"},
      {"LPT9", "_LPT9"},
      {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},
      {"nul.", "_nul"},
      {"ideographic\u3000space", "ideographic space"},
  };
  // The input is streamed into the failure message so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(sanitize_recording_name(c.in), c.expected) << c.in;

  // Cut at 150 bytes on a character boundary, before trimming.
  std::string long_title = std::string(148, 'a') + "\u00e9\u00e9";  // 152 bytes
  // 148 'a' plus two 2-byte characters is 152 bytes; the cut keeps 148 + 2 = 150 bytes, dropping
  // the second character whole.
  EXPECT_EQ(sanitize_recording_name(long_title), std::string(148, 'a') + "\u00e9");
  std::string trimmed = std::string(140, 'b') + "         ." + "tail";
  // 140 + 9 spaces + "." + "tail" is 154 bytes; the first 150 end in the spaces and dot, which
  // trimming then removes.
  EXPECT_EQ(sanitize_recording_name(trimmed), std::string(140, 'b'));
}

TEST(NumberedName, Forms) {
  EXPECT_EQ(numbered_name("Show", 0), "Show");
  EXPECT_EQ(numbered_name("Show", 2), "Show (2)");
}

TEST(ReconnectDelay, DoublesUpToTheCap) {
  using std::chrono::seconds;
  RecordConfig engine;  // 2 s doubling up to 30 s
  struct Case {
    std::uint32_t failures;
    std::uint32_t not_live;
    Duration expected;
  };
  const std::vector<Case> cases = {
      {0, 0, seconds(2)}, {1, 0, seconds(2)},  {2, 0, seconds(4)},
      {3, 0, seconds(8)}, {4, 0, seconds(16)}, {5, 0, seconds(30)},
      {0, 2, seconds(4)}, {2, 3, seconds(8)},  {UINT32_MAX, 1, seconds(30)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reconnect_delay(engine, c.failures, c.not_live), c.expected)
        << c.failures << " " << c.not_live;
  }

  // The exponent stops at 16; a product too large to hold counts as above the cap.
  RecordConfig wide;
  wide.reconnect_base = Duration(1);
  wide.reconnect_cap = Duration::max();
  // With a 1 ns base and no cap, 17 failures give 2^16 = 65536 ns.
  EXPECT_EQ(reconnect_delay(wide, 17, 0), Duration(65536));
  EXPECT_EQ(reconnect_delay(wide, 1000, 0), Duration(65536));
  // Here 2^60 times 2^16 would overflow int64.
  wide.reconnect_base = Duration(std::int64_t{1} << 60);
  // One failure returns the base unchanged.
  EXPECT_EQ(reconnect_delay(wide, 1, 0), wide.reconnect_base);
  EXPECT_EQ(reconnect_delay(wide, 17, 0), Duration::max());
}

TEST(PrepareDir, ChoosesNameAndFreeFolder) {
  test::TempDir tmp;
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> nickname;
    std::optional<std::string> title;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Mine", "Nick", "Title", "Mine"},
      {" .. ", "Nick", "Title", "Nick"},
      {std::nullopt, "...", "Title", "Title"},
      {std::nullopt, std::nullopt, std::nullopt, "live"},
  };
  // A fresh Recorder each time, but every case writes into the same output folder; the expected
  // names all differ, so none collides.
  for (const auto& c : cases) {
    Recorder r;
    r.config.output_dir = tmp / "out" / "nested";
    r.config.name = c.name;
    // The "out/nested" folders do not exist yet, so prepare_dir must create the missing parents.
    ASSERT_TRUE(r.prepare_dir(Live{.is_live = true, .title = c.title, .nickname = c.nickname}));
    // A name that sanitizes to nothing falls back to the nickname, then the title, then "live".
    EXPECT_EQ(r.recording_name, c.expected);
    EXPECT_EQ(r.dir(), tmp / "out" / "nested" / (c.expected + ".recording"));
    EXPECT_TRUE(std::filesystem::is_directory(r.dir()));
  }

  // Taken names, a folder and a plain file alike, are skipped.
  std::filesystem::create_directory(tmp / "out" / "nested" / "Show (1).recording");
  // A file named "Show.recording.x" does not block "Show.recording": only an exact name counts as
  // taken.
  tmp.write("out/nested/Show.recording.x", "");
  Recorder taken;
  taken.config.output_dir = tmp / "out" / "nested";
  taken.config.name = "Show";
  // Live{} has no title or nickname, so config.name alone decides.
  ASSERT_TRUE(taken.prepare_dir(Live{}));
  Recorder next;
  next.config = taken.config;
  tmp.write("out/nested/Show (2).recording", "a file");
  // "Show" is now held by taken's folder, "Show (1)" by a folder and "Show (2)" by a file, so the
  // next free name is "Show (3)".
  ASSERT_TRUE(next.prepare_dir(Live{}));
  EXPECT_EQ(taken.dir().filename(), "Show.recording");
  EXPECT_EQ(next.dir().filename(), "Show (3).recording");

  // A file where the download folder must be.
  Recorder blocked;
  // write returns the created file's path; nothing can be made beneath a plain file.
  blocked.config.output_dir = tmp.write("plain", "") / "sub";
  auto made = blocked.prepare_dir(Live{});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), RecordError::Kind::Write);
  // On failure work_dir stays unset.
  EXPECT_FALSE(blocked.work_dir);
}

}  // namespace
}  // namespace qmv::record
