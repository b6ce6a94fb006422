/*
 * Tests how yt-dlp's output is read. parse_progress turns the payload of one progress line (a
 * codec word, a space, then a JSON object) into a YtdlpProgress. tail_text cleans a byte tail into
 * text. YtdlpPipeReader is fed bytes in chunks and splits them into lines, with finish flushing a
 * last line that has no line feed. Marker lines become events on a bounded YtdlpEventSender or set
 * the saved path, while every other line goes into a tail kept for error reports.
 */
#include <gtest/gtest.h>

#include "qmv/ytdlp/run.hpp"

namespace qmv::ytdlp {
namespace {

TEST(ParseProgress, ReadsTheFourValues) {
  struct Case {
    std::string text;
    std::optional<YtdlpProgress> progress;
  };
  const auto none = std::nullopt;
  // Fields run total, speed, downloaded, then the flag, which is set only for the lowercase codec
  // "none". The total prefers total_bytes and otherwise takes the estimate cut to an integer, so
  // 1048576.5 gives 1048576; a total_bytes of 0 means no total, even with an estimate. Speed is
  // cut as well (2.9 gives 2). Downloaded is clamped, so -5 gives 0 and 1e30 gives the largest
  // uint64. Repeated unknown keys pass, but a repeated known key, a missing space, trailing text,
  // a non-number or a non-object all refuse the line.
  const Case cases[] = {
      {R"(avc1.64 {"downloaded_bytes":10,"total_bytes":100,"total_bytes_estimate":5,"speed":2.9})",
       YtdlpProgress{100, 2, 10, false}},
      {R"(avc1 {"total_bytes":null,"total_bytes_estimate":1048576.5})",
       YtdlpProgress{1048576, none, 0, false}},
      {R"(avc1 {"total_bytes":null,"total_bytes_estimate":null})",
       YtdlpProgress{none, none, 0, false}},
      {R"(avc1 {"total_bytes":0,"total_bytes_estimate":7})", YtdlpProgress{none, none, 0, false}},
      {R"(none {"speed":null,"downloaded_bytes":-5})", YtdlpProgress{none, none, 0, true}},
      {R"(None {"speed":0,"downloaded_bytes":1e30})",
       YtdlpProgress{none, 0, 18446744073709551615u, false}},
      {R"(vp9 {"other":"text","other":[1]})", YtdlpProgress{none, none, 0, false}},
      {R"(vp9 {"speed":1} )", YtdlpProgress{none, 1, 0, false}},
      {R"(avc1{"speed":1})", none},
      {R"(avc1 {"speed":1} x)", none},
      {R"(avc1 {"speed":"fast"})", none},
      {R"(avc1 {"speed":1,"speed":2})", none},
      {R"(avc1 [1])", none},
      {"avc1", none},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_progress(c.text), c.progress) << c.text;
}

TEST(TailText, ReplacesInvalidBytesAndTrims) {
  EXPECT_EQ(tail_text(""), "");
  EXPECT_EQ(tail_text("  \n"), "");
  // Leading multibyte white space is trimmed, and the stray 0xff byte becomes the UTF-8
  // replacement character.
  EXPECT_EQ(tail_text("\xe2\x80\x83 ERROR: x\xff\n"), "ERROR: x\xef\xbf\xbd");
}

class PipeReader : public ::testing::Test {
 protected:
  // A zero wait only polls, so this returns just the events already queued.
  std::vector<YtdlpEvent> drain() {
    std::vector<YtdlpEvent> out;
    while (auto e = events_.receive_for(std::chrono::milliseconds(0))) out.push_back(*e);
    return out;
  }
  // The capacity of 8 is what AFullChannelDropsEvents fills up.
  YtdlpEventSender events_{8};
  // Declared after events_, so the channel it holds is already built.
  YtdlpPipeReader reader_{events_};
};

TEST_F(PipeReader, MarkerLinesBecomeEventsOrThePath) {
  // A CR LF ending and white space before the marker are both accepted; the download line is not a
  // marker, so it goes to the tail.
  reader_.feed("[download] Destination: x\nQMVP avc1 {\"downloaded_bytes\":5}\r\n  QMVX Merger\n");
  reader_.feed(
      "QMVP broken\nQMVF \"/a/b \\u00e9.mp4\"\nQMVF \"/c.mp4\"  \nERROR: QMVP inside\nQMV\n");
  reader_.finish();
  auto events = drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, YtdlpEvent::Kind::Progress);
  EXPECT_EQ(events[0].progress.downloaded, 5u);
  EXPECT_EQ(events[1].kind, YtdlpEvent::Kind::PostProcess);
  EXPECT_EQ(reader_.saved_path(), "/c.mp4");
  EXPECT_EQ(reader_.tail(), "[download] Destination: x\nERROR: QMVP inside\nQMV\n");
}

TEST_F(PipeReader, AnUnreadablePathLineClearsThePath) {
  // The second path is not a JSON string, so the line is unreadable and the path read before is
  // cleared.
  reader_.feed("QMVF \"/a.mp4\"\nQMVF /b.mp4\n");
  reader_.finish();
  EXPECT_FALSE(reader_.saved_path());
  EXPECT_EQ(reader_.tail(), "");
}

TEST_F(PipeReader, OnlyWhiteSpaceMaySurroundAMarkerLinesValue) {
  using namespace std::string_literals;
  struct Case {
    std::string line;
    bool read;
  };
  // JSON nested 1000 deep, which the reader is expected to refuse.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  const Case cases[] = {
      {"QMVF \"/a.mp4\" \t\n", true},
      {"QMVF \"/a.mp4\"\0junk\n"s, false},
      {"QMVF \"/a.mp4\"\0\n"s, false},
      {"QMVF \xEF\xBB\xBF\"/a.mp4\"\n", false},
      {"QMVF \"/a\0.mp4\"\n"s, false},
      {"QMVP avc1 {\"speed\":1}\n", true},
      {"QMVP avc1 {\"speed\":1}\0\n"s, false},
      {"QMVP avc1 \xEF\xBB\xBF{\"speed\":1}\n", false},
      {"QMVP avc1 {\"speed\":1,\"x\":" + deep + "}\n", false},
  };
  for (const auto& c : cases) {
    YtdlpEventSender events{8};
    YtdlpPipeReader reader{events};
    // A path read before shows whether an unreadable line clears it.
    reader.handle_line("QMVF \"/before\"\n");
    reader.handle_line(c.line);
    // For a path line, "read" means the earlier /before path survived; an unreadable line must
    // clear it to give false. For a progress line it means an event was queued.
    bool read = c.line.starts_with("QMVF ")
                    ? reader.saved_path().has_value()
                    : events.receive_for(std::chrono::milliseconds(0)).has_value();
    EXPECT_EQ(read, c.read) << c.line;
    // No marker line, read or not, enters the tail.
    EXPECT_EQ(reader.tail(), "") << c.line;
  }
}

TEST_F(PipeReader, LongLinesArriveInPiecesAndTheTailKeepsTheLast4096Bytes) {
  // 70000 bytes without a line feed: a line of 65536 bytes and one of 4464,
  // which is read as a marker line of its own.
  std::string long_line = std::string(65536, 'a') + "QMVX " + std::string(4459, 'x');
  reader_.feed(long_line);
  reader_.finish();
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, YtdlpEvent::Kind::PostProcess);
  // Only the first piece is a plain line, and the tail keeps its last 4096 bytes; the marker piece
  // adds nothing.
  EXPECT_EQ(reader_.tail(), std::string(4096, 'a'));

  YtdlpPipeReader lines(events_);
  std::string out;
  // 1000 lines of 10 bytes make 10000 bytes. Since 4096 is no multiple of 10, the tail starts
  // mid-line: it cuts bytes, not lines.
  for (int i = 0; i < 1000; ++i) out += "line " + std::to_string(1000 + i) + "\n";  // 10 bytes each
  lines.feed(out);
  lines.finish();
  EXPECT_EQ(lines.tail(), out.substr(out.size() - 4096));
}

TEST_F(PipeReader, AFullChannelDropsEvents) {
  // Nine events into a channel of eight: the ninth is dropped, so the last one received carries 8,
  // not 9.
  for (int i = 1; i <= 9; ++i) {
    reader_.feed("QMVP avc1 {\"downloaded_bytes\":" + std::to_string(i) + "}\n");
  }
  auto events = drain();
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events.back().progress.downloaded, 8u);
}

}  // namespace
}  // namespace qmv::ytdlp
