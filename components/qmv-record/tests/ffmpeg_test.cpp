#include "qmv/record/ffmpeg.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "qmv/core/process.hpp"
#include "qmv/record/recorder.hpp"
#include "qmv/record/replays.hpp"
#include "qmv/test/temp_dir.hpp"

namespace qmv::record {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

TEST(StderrTail, KeepsTheLatestBytesAndDropsACutWord) {
  struct Case {
    std::string output;
    std::string expected;
  };
  const std::string filler(4096 - 6, 'x');
  const std::vector<Case> cases = {
      // Exactly 4096 bytes: nothing cut, nothing dropped.
      {"first " + filler, "first " + filler},
      // 10,000 bytes: the first kept word is a cut one and goes.
      {std::string(10000 - 4096, 'y') + "cut " + std::string(4096 - 9, 'z') + " last",
       std::string(4096 - 9, 'z') + " last"},
      {"  \n\t ", ""},
      {"bad \xff byte at http://h/p\n", "bad \xef\xbf\xbd byte at <url>"},
      // Addresses the URL reader takes with a user-info, however written.
      {"http:/user:secret@h.test/x: Server returned 403", "http:/h.test/x: Server returned 403"},
      {"cannot open http://user:se cret@h.test/x now", "cannot open <url> now"},
      // Wherever an address starts, also inside a word.
      {"xhttps:user:s3cret@h.test/x failed", "xhttps:h.test/x failed"},
      {"in 1.http:user:s3cret@h.test/x", "in 1.http:h.test/x"},
      {"name \xE2\x80\xAEgpj.exe", "name \\u202egpj.exe"},
  };
  for (const auto& c : cases) {
    ByteTail tail = make_error_tail();
    // Arrives in reads of at most 1 KiB, as from a pipe.
    for (std::size_t at = 0; at < c.output.size(); at += 1024) {
      tail.append(std::string_view(c.output).substr(at, 1024));
    }
    EXPECT_EQ(stderr_tail(tail), c.expected);
  }
}

// Shown, the kept bytes grow past the bound (a bidi control becomes six
// bytes, a short address "<url>"): the summary still ends with ffmpeg's last
// line, and begins with "…" where its start was cut.
TEST(StderrTail, KeepsItsEndWhereShowingGrowsIt) {
  std::string names;
  while (names.size() < 6000) names += "name\xE2\x80\xAE ";
  std::string addresses;
  while (addresses.size() < 6000) addresses += ":// ";
  std::string controls;
  while (controls.size() < 6000) controls += "\x01\x1b ";
  constexpr std::string_view kLast = "Error opening output file: Permission denied";
  for (const std::string& lead : {names, addresses, controls}) {
    ByteTail tail = make_error_tail();
    const std::string output = lead + "\n" + std::string(kLast) + "\n";
    for (std::size_t at = 0; at < output.size(); at += 1024) {
      tail.append(std::string_view(output).substr(at, 1024));
    }
    const std::string summary = stderr_tail(tail).str();
    EXPECT_TRUE(summary.ends_with(" " + std::string(kLast))) << summary;
    EXPECT_TRUE(summary.starts_with("\u2026")) << summary;
    EXPECT_LE(summary.size(), kMaxShownBytes + std::string_view("\u2026").size());
    EXPECT_GT(summary.size(), kMaxShownBytes - 8);
  }
}

TEST(RunReport, ErrorsMakeTheSummaryAndTheInputTellsItsStart) {
  struct Case {
    std::string output;
    std::string summary;
    std::optional<std::int64_t> start_us;
    std::vector<std::string> pieces = {};
  };
  const std::vector<Case> cases = {
      {"[hls @ 0x55] [info] Opening 'http://h/seg0.ts' for reading\n"
       "[info] Input #0, hls, from 'http://h/index.m3u8':\n"
       "[info]   Duration: N/A, start: 3621.376778, bitrate: N/A\n"
       "[info]   Stream #0:0: Video: h264\n"
       "[mpegts @ 0x66] [warning] Non-monotonous DTS in output stream 0:1\n"
       "[hls @ 0x55] [error] Failed to reload playlist 0\n"
       "[fatal] Error writing trailer: No space left on device\n"
       "[info] video:222kB audio:338kB\n",
       "[hls @ 0x55] Failed to reload playlist 0 Error writing trailer: No space left on device",
       3621376778,
       {"http://h/seg0.ts"}},
      // The pieces the playlist reader fetched, not the playlists it reloads
      // nor what other parts open. Over a kept-alive connection the
      // connection itself tells the piece.
      {"[hls @ 0x55] [info] Opening 'http://h/a/seg1.ts?t=2' for reading\n"
       "[hls @ 0x55] [info] Opening 'http://h/a/index.M3U8?t=3' for reading\n"
       "[http @ 0x77] [info] Opening 'http://h/a/seg2' for reading\n"
       "[http @ 0x77] [info] Opening 'http://h/a/index.m3u8' for reading\n"
       "[https @ 0x78] [info] Opening 'https://h/a/seg3.ts' for reading\n"
       "[tcp @ 0x79] [info] Opening 'http://h/a/seg4.ts' for reading\n"
       "[info] Opening 'http://h/a/seg5.ts' for reading\n",
       "",
       std::nullopt,
       {"http://h/a/seg1.ts?t=2", "http://h/a/seg2", "https://h/a/seg3.ts"}},
      // An error spread over lines stays whole; a start without digits is no start.
      {"[error] first line\nsecond line of it\n[info]   Duration: N/A, start: x, bitrate: N/A\n",
       "first line second line of it", std::nullopt},
      {"[info]   Duration: 00:00:20.00, start: -0.5, bitrate: 0 kb/s\n", "", -500000},
      // The stream's own metadata, printed before the description, sets nothing.
      {"[info] Input #0, flv, from 'http://h/live.flv':\n"
       "[info]   Metadata:\n"
       "[info]     title           : Duration: 00:00:01.00, start: 5000.000000, bitrate: 1 kb/s\n"
       "[info]                     : Duration: 00:00:01.00, start: 6000.000000, bitrate: 1 kb/s\n"
       "[info]   Duration: 00:00:00.00, start: 12.250000, bitrate: N/A\n",
       "", 12250000},
      // A line before any level counts as an error.
      {"Unknown input format: 'live_flv'\n", "Unknown input format: 'live_flv'", std::nullopt},
  };
  for (const auto& c : cases) {
    RunReport report;
    OutputReader reader = run_report_reader(report);
    for (std::size_t at = 0; at < c.output.size(); at += 7) {
      reader.data(std::string_view(c.output).substr(at, 7));
    }
    reader.end();
    EXPECT_EQ(stderr_tail(report.errors), c.summary) << c.output;
    EXPECT_EQ(report.source_start_us, c.start_us) << c.output;
    std::vector<std::uint64_t> pieces;
    for (const auto& p : c.pieces) pieces.push_back(std::hash<std::string_view>{}(p));
    EXPECT_EQ(report.pieces, pieces) << c.output;
  }
}

Stream stream(std::string url, StreamKind type = StreamKind::flv,
              std::map<std::string, std::string> headers = {}) {
  return Stream{std::move(url), type, std::move(headers)};
}

// ffmpeg's read time-out is an eighth of the stall limit given.
TEST(FfmpegRecordArgs, FlvWithOneHeader) {
  auto args = ffmpeg_record_args(
      stream("https://cdn.example/live.flv", StreamKind::flv, {{"Referer", "https://site/"}}),
      "/d/seg_0001.ts", 30s);
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(*args, (Args{"-loglevel",
                         "level+info",
                         "-nostats",
                         "-protocol_whitelist",
                         "http,https,httpproxy,tls,tcp,crypto,data",
                         "-rw_timeout",
                         "3750000",
                         "-headers",
                         "Referer: https://site/\r\n",
                         "-seekable",
                         "0",
                         "-fflags",
                         "+discardcorrupt",
                         "-f",
                         "live_flv",
                         "-i",
                         "https://cdn.example/live.flv",
                         "-sn",
                         "-dn",
                         "-c",
                         "copy",
                         "-f",
                         "mpegts",
                         "-flush_packets",
                         "1",
                         "-n",
                         "/d/seg_0001.ts"}));
}

TEST(FfmpegRecordArgs, HlsHeadersInNameOrderWithoutRange) {
  auto args = ffmpeg_record_args(
      stream("HTTPS://cdn/x.m3u8", StreamKind::hls,
             {{"User-Agent", "Agent é 1"}, {"Cookie", ""}, {"RANGE", "bytes=0-\n"}}),
      "seg.ts", 1500ms);
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(*args, (Args{"-loglevel",
                         "level+info",
                         "-nostats",
                         "-protocol_whitelist",
                         "http,https,httpproxy,tls,tcp,crypto,data",
                         "-rw_timeout",
                         "1000000",
                         "-headers",
                         "Cookie: \r\nUser-Agent: Agent é 1\r\n",
                         "-extension_picky",
                         "0",
                         "-allowed_extensions",
                         "ALL",
                         "-allowed_segment_extensions",
                         "ALL",
                         "-f",
                         "hls",
                         "-i",
                         "HTTPS://cdn/x.m3u8",
                         "-sn",
                         "-dn",
                         "-c",
                         "copy",
                         "-f",
                         "mpegts",
                         "-flush_packets",
                         "1",
                         "-n",
                         "seg.ts"}));
  // Only a Range header: no "-headers" at all; a zero time-out gives "0".
  auto bare =
      ffmpeg_record_args(stream("http://h/", StreamKind::flv, {{"range", "x\ny"}}), "s", 0s);
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)[6], "0");
  EXPECT_EQ((*bare)[7], "-seekable");
  // A limit too short to write still is one.
  auto tiny = ffmpeg_record_args(stream("http://h/"), "s", 1ns);
  ASSERT_TRUE(tiny);
  EXPECT_EQ((*tiny)[6], "1");
}

TEST(FfmpegRecordArgs, RejectsBadStreams) {
  const std::string bad_header = "stream header contains invalid characters";
  const std::string not_http = "stream URL is not http(s)";
  const std::string bad_url = "stream URL contains invalid characters";
  struct Case {
    Stream stream;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {stream("http://h/", StreamKind::flv, {{"X", "a\tb"}}), bad_header},
      {stream("http://h/", StreamKind::flv, {{"X", "a\nb"}}), bad_header},
      {stream("http://h/", StreamKind::flv, {{"X", "a\u0085b"}}), bad_header},
      {stream("http://h/", StreamKind::flv, {{"Bad Name", "v"}}), bad_header},
      {stream("http://h/", StreamKind::flv, {{"N\u00e4me", "v"}}), bad_header},
      {stream("http://h/", StreamKind::flv, {{"", "v"}}), bad_header},
      // The header is reported before the address.
      {stream("ftp://h/", StreamKind::flv, {{"Bad Name", "v"}}), bad_header},
      {stream("ftp://h/x"), not_http},
      {stream("http:/h/x"), not_http},
      {stream("http:"), not_http},
      {stream("http://h/a b"), bad_url},
      {stream("http://h/a\n"), bad_url},
      {stream("http://h/a\u00a0b"), bad_url},
      {stream("http://h/a\u3000"), bad_url},
  };
  for (const auto& c : cases) {
    auto args = ffmpeg_record_args(c.stream, "seg.ts", 30s);
    ASSERT_FALSE(args) << c.stream.url;
    EXPECT_EQ(args.error(), c.expected) << c.stream.url;
  }
}

TEST(FfmpegCommand, BaseOfEveryRun) {
  Command c = ffmpeg_command("/opt/ffmpeg");
  EXPECT_EQ(c.program, "/opt/ffmpeg");
  EXPECT_EQ(c.args, Args{"-hide_banner"});
  EXPECT_EQ(c.in, Stdio::null);
  EXPECT_EQ(c.out, Stdio::null);
  EXPECT_EQ(c.err, Stdio::pipe);
}

TEST(MergeArgs, TagsHevcOnly) {
  EXPECT_EQ(ffmpeg_merge_args("/w/part_0.mp4.txt", "part_0.mp4", false),
            (Args{"-loglevel", "error", "-nostdin", "-y", "-f", "concat", "-i", "/w/part_0.mp4.txt",
                  "-map", "0", "-c", "copy", "-movflags", "+faststart", "-avoid_negative_ts",
                  "make_zero", "-f", "mp4", "part_0.mp4"}));
  auto hevc = ffmpeg_merge_args("/w/l.txt", "part_1.mp4", true);
  EXPECT_EQ(Args(hevc.end() - 5, hevc.end()), (Args{"-tag:v", "hvc1", "-f", "mp4", "part_1.mp4"}));
  EXPECT_EQ(write_concat_list({{"seg_0001.ts", {}}, {"seg_0003.ts", {}}}),
            "file 'seg_0001.ts'\nfile 'seg_0003.ts'\n");
  // A tail left out ends at its source time, to the microsecond.
  EXPECT_EQ(write_concat_list(
                {{"cut_seg_0001.ts", 10799999}, {"cut_seg_0002.ts", 5}, {"seg_0003.ts", {}}}),
            "file 'cut_seg_0001.ts'\noutpoint 10.799999\nfile 'cut_seg_0002.ts'\noutpoint "
            "0.000005\nfile 'seg_0003.ts'\n");
  EXPECT_EQ(media_types({"#media_type 0: video", "#codec_id 0: h264", "#media_type 1: audio"}),
            (Args{"video", "audio"}));
}

TEST(CutArgs, LeaveOutTheTailAndEachListedStreamsStart) {
  struct Case {
    std::optional<std::int64_t> to_us;
    std::vector<StreamStart> head_cut;
    Args middle;  // between "-c copy" and "-f mpegts"
  };
  const std::vector<Case> cases = {
      {10799999, {}, {"-to", "10.799999"}},
      {std::nullopt, {{1, 2923533}}, {"-bsf:1", "noise=drop=lt(dts*tb*1000000\\,2923529)"}},
      {std::nullopt,
       {{0, std::nullopt}, {1, 4000}},
       {"-bsf:0", "noise=drop=1", "-bsf:1", "noise=drop=lt(dts*tb*1000000\\,3996)"}},
      // A tail and a start; a start at the very beginning of the clock.
      {5, {{2, 0}}, {"-to", "0.000005", "-bsf:2", "noise=drop=lt(dts*tb*1000000\\,-4)"}},
  };
  for (const auto& c : cases) {
    Args expected = {"-loglevel",   "error", "-nostdin", "-y", "-copyts", "-i",
                     "seg_0002.ts", "-map",  "0",        "-c", "copy"};
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    expected.insert(expected.end(), {"-f", "mpegts", "-muxdelay", "0", "cut_seg_0002.ts"});
    EXPECT_EQ(ffmpeg_cut_args("seg_0002.ts", c.to_us, c.head_cut, "cut_seg_0002.ts"), expected);
  }
}

// A packet as the checksum output lists it: its stream, its time in the
// segment as the judge reads it, and what it holds.
struct Line {
  std::uint32_t stream;
  std::int64_t at_us;
  std::uint64_t holds;

  auto operator<=>(const Line&) const = default;
};

void PrintTo(const Line& line, std::ostream* out) {
  *out << line.stream << "@" << line.at_us;
}

// Every packet of a file, sorted; with streams listed only theirs, under
// the file's own stream numbers.
std::vector<Line> lines_of(const fs::path& file,
                           const std::optional<std::vector<std::uint32_t>>& streams = {}) {
  std::vector<Line> lines;
  auto count = count_packets(
      "ffmpeg", file,
      [&](const PacketPrint& p) {
        const auto stream =
            streams ? (*streams).at(p.stream) : static_cast<std::uint32_t>(p.stream);
        lines.push_back({stream, std::llround(p.at * 1e6), p.key & ((1ull << 56) - 1)});
      },
      streams);
  EXPECT_TRUE(count && count->status.success() && count->packets == lines.size()) << file;
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Runs ffmpeg in dir; false when it fails.
bool run_in(const fs::path& dir, const Args& args) {
  Command command = ffmpeg_command("ffmpeg");
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.cwd = dir;
  auto ran = run(command);
  EXPECT_TRUE(ran && ran->status.success()) << (ran ? ran->err.bytes() : std::string());
  return ran && ran->status.success();
}

// Three seconds of a small picture, a keyframe every second, with sound
// that goes on 70 ms past it, as an MPEG-TS segment at name in dir.
bool make_segment(const fs::path& dir, const std::string& name) {
  return run_in(dir, {"-nostdin",
                      "-loglevel",
                      "error",
                      "-f",
                      "lavfi",
                      "-i",
                      "testsrc=size=160x120:rate=10:duration=3",
                      "-f",
                      "lavfi",
                      "-i",
                      "sine=frequency=440:sample_rate=44100:duration=3.07",
                      "-pix_fmt",
                      "yuv420p",
                      "-c:v",
                      "libx264",
                      "-g",
                      "10",
                      "-c:a",
                      "aac",
                      "-f",
                      "mpegts",
                      name});
}

// The segment's times of a stream's packets, in order.
std::vector<std::int64_t> times_of(const std::vector<Line>& lines, std::uint32_t stream) {
  std::vector<std::int64_t> times;
  for (const auto& line : lines) {
    if (line.stream == stream) times.push_back(line.at_us);
  }
  return times;
}

// Over generated starts for each stream (a packet's own time, or none
// kept), with and without a tail: the cut holds exactly the packets at or
// after their stream's start, checked against the segment's own list.
TEST(CutArgs, ARealCutKeepsExactlyEachStreamFromItsStart) {
  qmv::test::TempDir dir;
  ASSERT_TRUE(make_segment(dir.path(), "seg.ts"));
  const auto whole = lines_of(dir / "seg.ts");
  const auto video = times_of(whole, 0);
  const auto sound = times_of(whole, 1);
  ASSERT_EQ(video.size(), 30u);
  ASSERT_GT(sound.size(), 100u);
  // The tail from two seconds into the pictures, as the tail cut alone
  // leaves it.
  const std::int64_t to_us = video.front() + 2000000;
  ASSERT_TRUE(run_in(dir.path(), ffmpeg_cut_args("seg.ts", to_us, {}, "tail.ts")));
  const auto tail_kept = lines_of(dir / "tail.ts");
  ASSERT_LT(tail_kept.size(), whole.size());

  // A start: the time of the index-th packet, or none kept past the last.
  auto start_at = [](const std::vector<std::int64_t>& times, std::size_t index) {
    return index < times.size() ? std::optional(times[index]) : std::nullopt;
  };
  // Each stream keeps packets before the tail, and pictures kept hold a
  // keyframe: the pictures' size is only told there, and a stream without
  // it cannot be read back. Keyframes come every ten pictures, the tail
  // after twenty.
  for (std::size_t i = 0; i < 14; ++i) {
    SCOPED_TRACE(i);
    const bool tail = i % 2 == 1;
    const std::size_t pictures = tail ? 11 : 21;  // the last one: none kept
    const std::size_t video_start = (i * 7) % (pictures + 1);
    std::vector<StreamStart> head_cut = {
        {0, video_start < pictures ? start_at(video, video_start) : std::nullopt}};
    if (i % 3 != 0 || !head_cut[0].from_us) {
      head_cut.push_back({1, start_at(sound, (i * 37 + 1) % (tail ? 60 : sound.size()))});
    }
    std::vector<Line> expected;
    for (const auto& line : tail ? tail_kept : whole) {
      auto start = std::find_if(head_cut.begin(), head_cut.end(),
                                [&](const StreamStart& s) { return s.stream == line.stream; });
      if (start == head_cut.end() || (start->from_us && line.at_us >= *start->from_us)) {
        expected.push_back(line);
      }
    }
    // Counted over the streams that keep packets.
    std::vector<std::uint32_t> kept_streams;
    for (const auto& line : expected) {
      if (kept_streams.empty() || kept_streams.back() != line.stream) {
        kept_streams.push_back(line.stream);
      }
    }
    ASSERT_TRUE(run_in(
        dir.path(),
        ffmpeg_cut_args("seg.ts", tail ? std::optional(to_us) : std::nullopt, head_cut, "cut.ts")));
    EXPECT_EQ(lines_of(dir / "cut.ts", kept_streams), expected);
  }
  // A video stream keeping nothing cannot be counted with the others.
  ASSERT_TRUE(
      run_in(dir.path(), ffmpeg_cut_args("seg.ts", std::nullopt, {{0, std::nullopt}}, "cut.ts")));
  auto all_streams = count_packets("ffmpeg", dir / "cut.ts");
  ASSERT_TRUE(all_streams);
  EXPECT_FALSE(all_streams->status.success() && all_streams->packets == sound.size());
}

// A plan for a segment of the work folder as the judge reads it.
SegmentPlan plan_for(const fs::path& dir, const std::string& name,
                     std::vector<StreamStart> head_cut = {}) {
  SegmentPlan plan;
  plan.name = name;
  plan.count = count_packets("ffmpeg", dir / name);
  plan.head_cut = std::move(head_cut);
  return plan;
}

// What a file holds, stream and contents of each packet, without when.
std::multiset<std::pair<std::uint32_t, std::uint64_t>> contents_of(const fs::path& file) {
  std::multiset<std::pair<std::uint32_t, std::uint64_t>> held;
  for (const auto& line : lines_of(file)) held.insert({line.stream, line.holds});
  return held;
}

// A run whose pictures the run before it holds whole, and its sound up to
// where that one's ended: the merged file holds each packet once, and the
// pictures of the second run none of its own.
TEST(MergeGroup, ASegmentWhoseStartGoesAddsOnlyWhatGoesOn) {
  qmv::test::TempDir dir;
  ASSERT_TRUE(make_segment(dir.path(), "seg_0002.ts"));
  const auto second = lines_of(dir / "seg_0002.ts");
  const auto video = times_of(second, 0);
  const auto sound = times_of(second, 1);
  ASSERT_FALSE(video.empty());
  // The first run ended its sound with its pictures.
  const std::int64_t pictures_end_us = video.back() + 100000;
  auto goes_on = std::find_if(sound.begin(), sound.end(),
                              [&](std::int64_t at) { return at >= pictures_end_us; });
  ASSERT_NE(goes_on, sound.end());
  ASSERT_TRUE(run_in(
      dir.path(),
      {"-nostdin", "-loglevel", "error", "-copyts", "-i", "seg_0002.ts", "-map", "0", "-c", "copy",
       "-bsf:1", "noise=drop=gte(dts*tb*1000000\\," + std::to_string(*goes_on - 4) + ")", "-f",
       "mpegts", "-muxdelay", "0", "seg_0001.ts"}));
  ASSERT_LT(times_of(lines_of(dir / "seg_0001.ts"), 1).size(), sound.size());

  // Every packet of the second run, once, as a merge of it alone holds it.
  ASSERT_TRUE(run_in(dir.path(), {"-nostdin", "-loglevel", "error", "-i", "seg_0002.ts", "-map",
                                  "0", "-c", "copy", "-f", "mp4", "whole.mp4"}));
  const auto every_packet = contents_of(dir / "whole.mp4");

  Recorder r;
  r.config.ffmpeg_path = "ffmpeg";
  r.work_dir = dir.path();
  const SegmentPlan first = plan_for(dir.path(), "seg_0001.ts");
  const SegmentPlan cut = plan_for(dir.path(), "seg_0002.ts", {{0, std::nullopt}, {1, *goes_on}});
  auto part = merge_group(r, {&first, &cut}, 0);
  ASSERT_TRUE(part) << part.error();
  EXPECT_EQ(contents_of(*part), every_packet);
  EXPECT_FALSE(fs::exists(dir / "cut_seg_0002.ts"));
  // Each stream plays in order.
  for (std::uint32_t stream : {0u, 1u}) {
    std::vector<std::int64_t> in_file_order;
    auto count = count_packets("ffmpeg", *part, [&](const PacketPrint& p) {
      if (p.stream == stream) in_file_order.push_back(p.dts);
    });
    ASSERT_TRUE(count);
    EXPECT_TRUE(std::is_sorted(in_file_order.begin(), in_file_order.end())) << stream;
    EXPECT_EQ(std::adjacent_find(in_file_order.begin(), in_file_order.end()), in_file_order.end());
  }

  // A start cut between keyframes: its pictures from there on follow the
  // first run's.
  const auto first_video = times_of(lines_of(dir / "seg_0001.ts"), 0).size();
  const auto first_sound = times_of(lines_of(dir / "seg_0001.ts"), 1).size();
  const SegmentPlan mid_picture_group =
      plan_for(dir.path(), "seg_0002.ts", {{0, video[15]}, {1, sound[60]}});
  auto pictures_too = merge_group(r, {&first, &mid_picture_group}, 1);
  ASSERT_TRUE(pictures_too) << pictures_too.error();
  const auto both = lines_of(*pictures_too);
  EXPECT_EQ(times_of(both, 0).size(), first_video + video.size() - 15);
  EXPECT_EQ(times_of(both, 1).size(), first_sound + sound.size() - 60);

  // First in its group, a segment is merged with its start: the merge takes
  // its streams from the first file, and would drop the pictures before its
  // first keyframe.
  for (const SegmentPlan* plan : {&cut, &mid_picture_group}) {
    auto alone = merge_group(r, {plan}, 2);
    ASSERT_TRUE(alone) << alone.error();
    EXPECT_EQ(contents_of(*alone), every_packet);
  }
}

TEST(PacketPrint, WhatAPacketHoldsNotWhenItCame) {
  auto print = [](std::string_view line) { return packet_print(line); };
  const auto a = print("0,          0,          0,     3600,     1234, 0x3c9d5b1e");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size, 1234u);
  // Other times, flags and side data do not change the print.
  const auto later = print("0,      90000,      93600,     3600,     1234, 0x3C9D5B1E, F=0x0");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->key, a->key);
  EXPECT_EQ(print("0, 1, 1, 1, 1234, 0x3c9d5b1e, S=1,        8, 0x00000000")->key, a->key);
  // Another stream, size or checksum does.
  EXPECT_NE(print("1, 0, 0, 3600, 1234, 0x3c9d5b1e")->key, a->key);
  EXPECT_NE(print("0, 0, 0, 3600, 1235, 0x3c9d5b1e")->key, a->key);
  EXPECT_NE(print("0, 0, 0, 3600, 1234, 0x3c9d5b1f")->key, a->key);
  for (std::string_view bad :
       {"", "#tb 0: 1/90000", "0, 0, 0, 1, 12", "0, 0, 0, 1, x, 0x1", "0, 0, 0, 1, 12, 1f",
        "0, 0, 0, 1, 12, 0xzz", "0, 0, 0, 1, 12, 0x123456789", "0, 0, 0, 1, 12, 0x"}) {
    EXPECT_FALSE(print(bad)) << bad;
  }
}

}  // namespace
}  // namespace qmv::record
