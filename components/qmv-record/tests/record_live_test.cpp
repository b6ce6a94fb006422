// Real ffmpeg recording a live HLS source served on loopback.
#include <httplib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fake_ffmpeg.hpp"
#include "qmv/core/cancel.hpp"
#include "qmv/core/process.hpp"
#include "qmv/core/task.hpp"
#include "qmv/record/record.hpp"
#include "qmv/test/http_server.hpp"
#include "qmv/test/temp_dir.hpp"

namespace qmv::record {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::scripted;
using test::ScriptedLookup;

// Output options of a test source: a small picture with sound, a keyframe
// every second.
std::vector<std::string> encoded_for(int seconds) {
  return {
      "-t", std::to_string(seconds), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-g", "10", "-c:a",
      "aac"};
}

// Encodes lavfi input into HLS segments of hls_time seconds (a small
// picture with sound, a keyframe every second) and keeps their contents.
std::vector<std::string> encode_hls(const std::vector<std::string>& input, int seconds,
                                    int hls_time, const std::vector<std::string>& extra = {}) {
  qmv::test::TempDir dir;
  std::vector<std::string> args = {"-nostdin", "-hide_banner", "-loglevel", "error"};
  args.insert(args.end(), input.begin(), input.end());
  auto output = encoded_for(seconds);
  output.insert(output.end(), extra.begin(), extra.end());
  output.insert(output.end(),
                {"-f", "hls", "-hls_time", std::to_string(hls_time), "-hls_list_size", "0"});
  args.insert(args.end(), output.begin(), output.end());
  args.push_back("-hls_segment_filename");
  args.push_back((dir / "seg%d.ts").string());
  args.push_back((dir / "index.m3u8").string());
  auto r = run(Command("ffmpeg", args));
  std::vector<std::string> segments;
  if (!r || !r->status.success()) return segments;
  for (int i = 0; fs::exists(dir / ("seg" + std::to_string(i) + ".ts")); ++i) {
    segments.push_back(qmv::test::read_all(dir / ("seg" + std::to_string(i) + ".ts")));
  }
  return segments;
}

const std::vector<std::string> kPictureWithTone = {
    "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"};
const std::vector<std::string> kOtherPicture = {
    "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10",
    "-f", "lavfi", "-i", "sine=frequency=660:sample_rate=44100"};

// Pictures for `pictures` seconds, then a still slate with digital silence
// for `still` seconds (or the other way round).
std::vector<std::string> pictures_and_still(int pictures, int still, bool still_first = false) {
  const std::string p = std::to_string(pictures);
  const std::string s = std::to_string(still);
  const std::string order = still_first ? "[2:v][silence][0:v][1:a]" : "[0:v][1:a][2:v][silence]";
  return {"-f",
          "lavfi",
          "-i",
          "testsrc=size=160x120:rate=10:duration=" + p,
          "-f",
          "lavfi",
          "-i",
          "sine=frequency=440:sample_rate=44100:duration=" + p,
          "-f",
          "lavfi",
          "-i",
          "color=c=0x203040:size=160x120:rate=10:duration=" + s,
          "-f",
          "lavfi",
          "-i",
          "anullsrc=channel_layout=mono:sample_rate=44100",
          "-filter_complex",
          "[3]atrim=duration=" + s + "[silence];" + order + "concat=n=2:v=1:a=1[v][a]",
          "-map",
          "[v]",
          "-map",
          "[a]"};
}

// Encodes lavfi input into one FLV file, prepared before any recording.
std::string encode_flv(const std::vector<std::string>& input, int seconds,
                       const std::vector<std::string>& extra = {}) {
  qmv::test::TempDir dir;
  Command make("ffmpeg", {"-nostdin", "-hide_banner", "-loglevel", "error"});
  for (const auto& a : input) make.arg(a);
  for (const auto& a : encoded_for(seconds)) make.arg(a);
  for (const auto& a : extra) make.arg(a);
  make.arg("-f").arg("flv").arg((dir / "out.flv").string());
  auto made = run(make);
  if (!made || !made->status.success()) return {};
  return qmv::test::read_all(dir / "out.flv");
}

// FLV tags of a second file appended to a first, as a server that goes on
// with a restarted encoder sends them: the second file's header and first
// tag size go.
std::string flv_followed_by(const std::string& first, const std::string& second) {
  constexpr std::size_t kHeaderAndFirstTagSize = 13;
  return first + second.substr(std::min(second.size(), kHeaderAndFirstTagSize));
}

// Twenty one-second HLS segments of a small picture with a tone, made once.
class Media {
 public:
  static constexpr int kSegments = 20;

  static const Media& get() {
    static Media media;
    return media;
  }

  bool ok = false;
  std::vector<std::string> segments;  // contents, in order

 private:
  Media() {
    segments = encode_hls(kPictureWithTone, kSegments, 1);
    ok = segments.size() == kSegments;
  }
};

// A live playlist that shows one more segment every second, keeping the
// latest three; with `ends` it closes once all `count` segments are out. It
// serves the media from segment `offset` on.
// The playlist that serve_live hands out `seconds` after it started: one
// more segment every second, the latest `window` listed.
std::string live_playlist(std::int64_t seconds, int count, bool ends, int visible_at_start,
                          int window = 3) {
  int visible = std::min<int>(count, visible_at_start + static_cast<int>(seconds));
  int first = std::max(0, visible - window);
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n";
  text += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
  for (int i = first; i < visible; ++i) {
    text += "#EXTINF:1.000000,\nseg" + std::to_string(i) + ".ts\n";
  }
  if (ends && visible == count) text += "#EXT-X-ENDLIST\n";
  return text;
}

void serve_live(qmv::test::HttpServer& server, const std::string& prefix, int count, bool ends,
                int visible_at_start = 2, int offset = 0) {
  const auto& media = Media::get();
  for (int i = 0; i < count; ++i) {
    server.put(prefix + "/seg" + std::to_string(i) + ".ts", media.segments[offset + i]);
  }
  auto start = Clock::now();
  server.on(prefix + "/index.m3u8", [=](const httplib::Request&, httplib::Response& res) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    res.set_content(live_playlist(seconds, count, ends, visible_at_start),
                    "application/vnd.apple.mpegurl");
  });
}

// Where a live source stops answering: in the middle of segment `stall`,
// whose body stops after `stall_after` bytes, on a playlist that starts with
// two segments and lists the latest three.
struct Stall {
  int stall = 0;
  std::size_t stall_after = 0;
};

// A live playlist like serve_live's that stops answering as `at` says: from
// the stalled segment on no request gets an answer until `released` is
// cancelled.
void serve_live_until_stall(qmv::test::HttpServer& server, const std::string& prefix, Stall at,
                            const CancelToken& released) {
  const int stall = at.stall;
  const auto& media = Media::get();
  for (int i = 0; i <= stall; ++i) {
    server.put(prefix + "/seg" + std::to_string(i) + ".ts", media.segments[i]);
  }
  const std::string stalled = prefix + "/seg" + std::to_string(stall) + ".ts";
  server.script(stalled, qmv::test::Reply{.stall_after = at.stall_after, .stall_for = 120s});
  auto start = Clock::now();
  server.on(prefix + "/index.m3u8", [=, &server](const httplib::Request&, httplib::Response& res) {
    if (server.request_count(stalled) > 0) {
      (void)released.wait_for(120s);
      res.status = 503;
      return;
    }
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    res.set_content(live_playlist(seconds, Media::kSegments, false, 2, 3),
                    "application/vnd.apple.mpegurl");
  });
}

// A source whose encoder died: the server keeps handing out its last
// playlist, three segments that never change and never end.
void serve_frozen(qmv::test::HttpServer& server, const std::string& prefix,
                  const std::vector<std::string>& segments) {
  std::string text =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    server.put(prefix + "/seg" + std::to_string(i) + ".ts", segments[i]);
    text += "#EXTINF:1.000000,\nseg" + std::to_string(i) + ".ts\n";
  }
  server.on(prefix + "/index.m3u8", [text](const httplib::Request&, httplib::Response& res) {
    res.set_content(text, "application/vnd.apple.mpegurl");
  });
}

// A live broadcast on a sliding playlist: one more segment every second of
// wall time, the latest `window` listed, each claimed as one second long so
// that ffmpeg reloads every second whatever the segments hold. During each
// outage (seconds since the start) the playlist answers 404, which ends
// the running ffmpeg; ffmpeg then restarts a few segments behind the edge.
// The playlist ends once every segment is out.
struct Broadcast {
  std::vector<std::string> segments;
  std::vector<std::pair<double, double>> outages;
  Clock::time_point start;
  int window = 6;
  int visible_at_start = 2;
  // Once every segment is out, the playlist stays as it is, never ended.
  bool frozen = false;

  bool over() const {
    return Clock::now() - start >
           std::chrono::seconds(static_cast<int>(segments.size()) - visible_at_start + 2);
  }
};

std::shared_ptr<Broadcast> serve_broadcast(qmv::test::HttpServer& server, const std::string& prefix,
                                           Broadcast broadcast) {
  for (std::size_t i = 0; i < broadcast.segments.size(); ++i) {
    server.put(prefix + "/seg" + std::to_string(i) + ".ts", broadcast.segments[i]);
  }
  broadcast.start = Clock::now();
  auto b = std::make_shared<Broadcast>(std::move(broadcast));
  server.on(prefix + "/index.m3u8", [b](const httplib::Request&, httplib::Response& res) {
    double t = std::chrono::duration<double>(Clock::now() - b->start).count();
    for (auto [from, to] : b->outages) {
      if (t >= from && t < to) {
        res.status = 404;
        return;
      }
    }
    const int count = static_cast<int>(b->segments.size());
    int visible = std::min(count, b->visible_at_start + static_cast<int>(t));
    int first = std::max(0, visible - b->window);
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n";
    text += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
    for (int i = first; i < visible; ++i) {
      text += "#EXTINF:1.000000,\nseg" + std::to_string(i) + ".ts\n";
    }
    if (visible == count && !b->frozen) text += "#EXT-X-ENDLIST\n";
    res.set_content(text, "application/vnd.apple.mpegurl");
  });
  return b;
}

// The checksum of every decoded video frame (or, with "0:a", sound frame)
// of a media file, in order.
std::vector<std::string> frame_sums(const fs::path& path, const std::string& streams = "0:v") {
  Command c("ffmpeg", {"-nostdin", "-hide_banner", "-loglevel", "error", "-i",
                       "file:" + path.string(), "-map", streams, "-f", "framemd5", "-"});
  c.out = Stdio::pipe;
  RunLimits limits;
  limits.tail_bytes = 1 << 20;
  auto r = run(c, limits);
  std::vector<std::string> sums;
  if (!r || !r->status.success()) return sums;
  std::string_view out = r->out.bytes();
  while (!out.empty()) {
    auto end = out.find('\n');
    auto line = out.substr(0, end);
    out = end == std::string_view::npos ? std::string_view() : out.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    sums.emplace_back(line.substr(line.rfind(',') + 1));
  }
  return sums;
}

// How a recording's frames compare with the broadcast's, by content: every
// frame of the source that the file shows too many or too few times.
struct Tally {
  std::size_t source = 0;  // frames
  std::size_t file = 0;
  std::size_t repeated = 0;
  std::size_t lost = 0;
};

Tally tally(const std::vector<std::string>& source, const std::vector<std::string>& file,
            double frames_per_second = 10) {
  std::map<std::string, long> balance;
  for (const auto& f : source) ++balance[f];
  for (const auto& f : file) --balance[f];
  Tally t{source.size(), file.size(), 0, 0};
  for (const auto& [frame, n] : balance) {
    if (n > 0) t.lost += static_cast<std::size_t>(n);
    if (n < 0) t.repeated += static_cast<std::size_t>(-n);
  }
  std::printf("broadcast: source %.2f s, file %.2f s, repeated %.2f s, lost %.2f s\n",
              static_cast<double>(t.source) / frames_per_second,
              static_cast<double>(t.file) / frames_per_second,
              static_cast<double>(t.repeated) / frames_per_second,
              static_cast<double>(t.lost) / frames_per_second);
  return t;
}

// The decoded frames of segments played one after another.
std::vector<std::string> frames_of(const std::vector<std::string>& segments, std::size_t from) {
  std::string joined;
  for (std::size_t i = from; i < segments.size(); ++i) joined += segments[i];
  qmv::test::TempDir dir;
  return frame_sums(dir.write("source.ts", joined));
}

// The timing faults a player meets decoding the file: packets out of order.
std::size_t out_of_order(const fs::path& path) {
  Command c("ffmpeg", {"-nostdin", "-hide_banner", "-loglevel", "warning", "-i",
                       "file:" + path.string(), "-f", "null", "-"});
  c.err = Stdio::pipe;
  RunLimits limits;
  limits.tail_bytes = 1 << 20;
  auto r = run(c, limits);
  std::size_t n = 0;
  if (!r) return 1;
  std::string_view err = r->err.bytes();
  for (auto at = err.find("non monoton"); at != std::string_view::npos;
       at = err.find("non monoton", at + 1)) {
    ++n;
  }
  return n;
}

// The frames of the segments the source really served, in order: on a busy
// machine a recorder falls behind a playlist that moves on with the clock,
// and what slid out of the window before it asked was never its to record.
std::vector<std::string> served_frames(const qmv::test::HttpServer& server,
                                       const std::string& prefix,
                                       const std::vector<std::string>& segments) {
  std::vector<std::string> served;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (server.request_count(prefix + "/seg" + std::to_string(i) + ".ts") > 0) {
      served.push_back(segments[i]);
    }
  }
  return frames_of(served, 0);
}

// Every picture and every sound frame of what the source served is in the
// recording, once.
void expect_every_frame_once(const fs::path& served, const fs::path& recording) {
  // AAC at 44.1 kHz: 1024 samples a frame.
  for (const auto& [streams, per_second] :
       {std::pair<std::string, double>{"0:v", 10}, {"0:a", 44100.0 / 1024}}) {
    SCOPED_TRACE(streams);
    const auto source = frame_sums(served, streams);
    ASSERT_FALSE(source.empty());
    auto t = tally(source, frame_sums(recording, streams), per_second);
    EXPECT_EQ(t.lost, 0u);
    EXPECT_EQ(t.repeated, 0u);
  }
}

struct Probe {
  std::vector<std::string> codecs;
  double duration = 0;
};

std::optional<Probe> ffprobe(const fs::path& path) {
  Command c("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name:format=duration", "-of",
                        "json", "file:" + path.string()});
  c.out = Stdio::pipe;
  RunLimits limits;
  limits.tail_bytes = 1 << 20;
  auto r = run(c, limits);
  if (!r || !r->status.success()) return std::nullopt;
  try {
    auto json = nlohmann::json::parse(r->out.bytes());
    Probe p;
    for (const auto& s : json.at("streams")) p.codecs.push_back(s.at("codec_name"));
    p.duration = std::stod(json.at("format").at("duration").get<std::string>());
    return p;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

class RecordLive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Media::get().ok) << "cannot make the test media";
    config.output_dir = tmp / "out";
    config.ffmpeg_path = "ffmpeg";
    config.reconnect_base = 50ms;
    config.reconnect_cap = 200ms;
    config.io_timeout = 20s;
    config.stop_grace = 20s;
    config.not_live_limit = 1;
  }

  Live live_at(const std::string& url) const {
    return Live{.is_live = true,
                .title = "Title",
                .nickname = "Chan",
                .streams = {Stream{url, StreamKind::hls, {{"User-Agent", "rec"}}}}};
  }

  std::shared_ptr<ScriptedLookup> lookups(std::vector<LookupOutcome> outcomes) {
    auto s = std::make_shared<ScriptedLookup>();
    for (auto& o : outcomes) s->script.push_back(std::move(o));
    return s;
  }

  std::vector<RecordProgress> drained() {
    std::vector<RecordProgress> all;
    while (auto p = progress.receive_for(0ms)) all.push_back(*p);
    return all;
  }

  // Records an FLV channel whose first connection sends `first` and whose
  // second sends `second`; the recording ends once the second has ended.
  std::expected<RecordingOutput, RecordError> record_two_flv_connections(std::string first,
                                                                         std::string second) {
    server.script("/chan.flv", {qmv::test::Reply{.status = 200, .body = std::move(first)},
                                qmv::test::Reply{.status = 200, .body = std::move(second)}});
    Live live = live_at(server.url("/chan.flv"));
    live.streams.front().type = StreamKind::flv;
    return record_live(config,
                       scripted(lookups({LookupOutcome::found(live), LookupOutcome::found(live)})),
                       progress, {});
  }

  // Records three runs on one unchanging playlist of these segments, then
  // the channel ends; `lookup` is left with the script the runs used.
  std::expected<RecordingOutput, RecordError> record_frozen(
      const std::string& prefix, const std::vector<std::string>& segments) {
    serve_frozen(server, prefix, segments);
    const auto url = server.url(prefix + "/index.m3u8");
    lookup = lookups({LookupOutcome::found(live_at(url)), LookupOutcome::found(live_at(url)),
                      LookupOutcome::found(live_at(url))});
    config.io_timeout = 4s;
    return record_live(config, scripted(lookup), progress, {});
  }

  bool no_work_folder() const {
    for (const auto& e : fs::directory_iterator(tmp / "out")) {
      if (e.path().extension() == ".recording") return false;
    }
    return true;
  }

  // Lets go of the answers a test's source holds back, before the server goes.
  void TearDown() override { released.cancel(); }

  qmv::test::TempDir tmp;
  qmv::test::HttpServer server;
  CancelToken released;
  RecordConfig config;
  Channel<RecordProgress> progress{10000};
  std::shared_ptr<ScriptedLookup> lookup;
};

bool has_phase(const std::vector<RecordProgress>& all, RecordPhase phase) {
  return std::any_of(all.begin(), all.end(), [&](const auto& p) { return p.phase == phase; });
}

TEST_F(RecordLive, SourceThatEndsIsMergedIntoOneCheckedMp4) {
  serve_live(server, "/live", 5, true);
  auto lookup = lookups({LookupOutcome::found(live_at(server.url("/live/index.m3u8")))});
  auto out = record_live(config, scripted(lookup), progress, {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->files, std::vector<fs::path>{tmp / "out" / "Chan.mp4"});
  EXPECT_EQ(out->main_file, tmp / "out" / "Chan.mp4");
  EXPECT_EQ(out->size, fs::file_size(out->main_file));
  EXPECT_EQ(out->merged_segments, 1u);
  auto probe = ffprobe(out->main_file);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->codecs, (std::vector<std::string>{"h264", "aac"}));
  EXPECT_GT(probe->duration, 2.5);
  EXPECT_TRUE(no_work_folder());
  EXPECT_EQ(lookup->count(), 2);
  // The stream's header reached the source.
  auto requests = server.requests_for("/live/index.m3u8");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().header("User-Agent"), "rec");

  // Whether a one-second check saw the segment grow depends on the machine's
  // pace; the stop test below waits for that phase.
  auto all = drained();
  EXPECT_TRUE(has_phase(all, RecordPhase::Processing));
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.front().phase, RecordPhase::Connecting);
  EXPECT_EQ(all.back().phase, RecordPhase::Finished);
  EXPECT_EQ(all.back().bytes, out->size);
}

TEST_F(RecordLive, StopWhileRecordingKeepsWhatWasRecorded) {
  serve_live(server, "/live", Media::kSegments, false);
  auto lookup = lookups({LookupOutcome::found(live_at(server.url("/live/index.m3u8")))});
  CancelToken cancel;
  Channel<RecordProgress> seen{10000};
  progress = seen;
  auto task = spawn([&] { return record_live(config, scripted(lookup), seen, cancel); });
  for (;;) {
    auto p = seen.receive_for(60s);
    ASSERT_TRUE(p);
    if (p->phase == RecordPhase::Recording) break;
  }
  cancel.cancel();
  auto out = task.join();
  ASSERT_TRUE(out);
  ASSERT_TRUE(*out) << (*out).error().message();
  EXPECT_FALSE((*out)->note);
  auto probe = ffprobe((*out)->main_file);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->codecs, (std::vector<std::string>{"h264", "aac"}));
  EXPECT_TRUE(no_work_folder());
  EXPECT_EQ(lookup->count(), 1);
  EXPECT_TRUE(test::no_child_left());
}

TEST_F(RecordLive, StopBeforeAnythingWasRecorded) {
  server.always("/silent/index.m3u8", qmv::test::Reply{.stall_before_head = 60s});
  auto lookup = lookups({LookupOutcome::found(live_at(server.url("/silent/index.m3u8")))});
  CancelToken cancel;
  auto task = spawn([&] { return record_live(config, scripted(lookup), progress, cancel); });
  auto deadline = Clock::now() + 60s;
  while (server.request_count("/silent/index.m3u8") == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  cancel.cancel();
  auto out = task.join();
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  EXPECT_EQ((*out).error().message(), "stopped before anything was recorded");
  EXPECT_TRUE(no_work_folder());
  EXPECT_TRUE(test::no_child_left());
}

TEST_F(RecordLive, DroppedSourceIsLookedUpAgainAndReconnected) {
  // A source that ends at once: each run drops quickly. The second lookup
  // names a link that goes on where the first one stopped. Both start after
  // the source's first segment, whose first frame alone carries the
  // encoder's settings, so that the two runs' segments merge into one part.
  serve_live(server, "/short", 2, true, 2, 1);
  serve_live(server, "/next", 2, true, 2, 3);
  auto lookup = lookups({LookupOutcome::found(live_at(server.url("/short/index.m3u8"))),
                         LookupOutcome::found(live_at(server.url("/next/index.m3u8")))});
  auto out = record_live(config, scripted(lookup), progress, {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(lookup->count(), 3);
  EXPECT_EQ(out->merged_segments, 2u);
  EXPECT_EQ(out->files.size(), 1u);
  auto probe = ffprobe(out->main_file);
  ASSERT_TRUE(probe);
  EXPECT_GT(probe->duration, 3.0);  // both runs' two seconds
  auto all = drained();
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const auto& p) { return p.phase == RecordPhase::Reconnecting; }),
            2);
}

TEST_F(RecordLive, AFrozenPlaylistIsRecordedOnce) {
  const auto& media = Media::get();
  auto out = record_frozen("/frozen", {media.segments.begin(), media.segments.begin() + 3});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(lookup->count(), 4);
  EXPECT_EQ(out->files.size(), 1u);
  EXPECT_EQ(out->merged_segments, 1u);
  EXPECT_TRUE(no_work_folder());

  // Every frame of the source, at most once, in the source's order.
  qmv::test::TempDir source_dir;
  const auto source =
      source_dir.write("source.ts", media.segments[0] + media.segments[1] + media.segments[2]);
  const auto source_frames = frame_sums(source);
  const auto frames = frame_sums(out->main_file);
  ASSERT_EQ(source_frames.size(), 30u);
  ASSERT_GE(frames.size(), 20u);
  ASSERT_LE(frames.size(), source_frames.size());
  EXPECT_TRUE(std::equal(frames.begin(), frames.end(), source_frames.begin()));
  (void)tally(source_frames, frames);
  // What was left out is told, and the last progress did not count it: the
  // segments' MPEG-TS spends more bytes than MP4 on the same packets, but
  // not twice as many, while each repeat alone would add a whole copy.
  // On a busy machine a later run may stall before it records anything;
  // what one did record again is told.
  if (out->note) {
    EXPECT_NE(out->note->find("sent again"), std::string::npos) << *out->note;
  }
  auto all = drained();
  ASSERT_GE(all.size(), 2u);
  EXPECT_LT(all[all.size() - 2].bytes, out->size * 2);
}

// A slate broadcast whose encoder died: the playlist moved on for a while,
// then kept handing out its last three pieces. Its pieces prove nothing by
// what they hold, but ffmpeg shows that each reconnect fetched the live edge
// of the first run again, over a kept-alive connection as well.
TEST_F(RecordLive, AFrozenPlaylistOverAStillAfterALiveStretchIsRecordedOnce) {
  static const auto segments =
      encode_hls({"-f", "lavfi", "-i", "color=c=0x203040:size=160x120:rate=10", "-f", "lavfi", "-i",
                  "anullsrc=channel_layout=mono:sample_rate=44100"},
                 8, 1);
  ASSERT_EQ(segments.size(), 8u);
  serve_broadcast(
      server, "/slate",
      Broadcast{
          .segments = segments, .outages = {}, .start = Clock::now(), .window = 3, .frozen = true});
  const auto url = server.url("/slate/index.m3u8");
  lookup = lookups({LookupOutcome::found(live_at(url)), LookupOutcome::found(live_at(url))});
  config.io_timeout = 3s;
  auto out = record_live(config, scripted(lookup), progress, {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->files.size(), 1u);
  EXPECT_EQ(out->merged_segments, 1u);
  // The slate's frames decode alike, so they are counted: the edge is in
  // the file once.
  const auto source_frames = served_frames(server, "/slate", segments);
  const auto frames = frame_sums(out->main_file);
  EXPECT_GE(frames.size() + 10, source_frames.size());
  EXPECT_LE(frames.size(), source_frames.size());
  ASSERT_TRUE(out->note);
  EXPECT_NE(out->note->find("sent again"), std::string::npos) << *out->note;
  EXPECT_EQ(out->note->find("may be a repeat"), std::string::npos) << *out->note;
}

// The same after moving pictures, with the streams ended as at a stall:
// the first connection's last piece held its sound only up to a few
// packets before the end that each later connection holds, and ffmpeg
// interrupted ends each connection's pictures past its sound. Those sound
// packets are new; the frozen edge is in the file once all the same.
TEST_F(RecordLive,
       AFrozenSlateAfterMovingPicturesWhoseSoundGoesPastTheFirstConnectionsIsRecordedOnce) {
  // Served from the second piece on: only the encoder's very first frame
  // carries its settings, so every run records the same stream layout.
  auto encoded = [](const std::string& silence) {
    auto input = pictures_and_still(4, 5);
    for (auto& a : input) {
      if (const auto at = a.find("atrim=duration=5["); at != std::string::npos) {
        a.replace(at, 17, "atrim=duration=" + silence + "[");
      }
    }
    auto all = encode_hls(input, 9, 1);
    return all.empty() ? all : std::vector<std::string>(all.begin() + 1, all.end());
  };
  static const auto segments = encoded("5");
  ASSERT_EQ(segments.size(), 8u);
  // The same broadcast with its sound 90 ms shorter: the last piece as the
  // first connection got it.
  static const auto shorter = encoded("4.91");
  ASSERT_EQ(shorter.size(), 8u);
  ASSERT_LT(shorter.back().size(), segments.back().size());
  ASSERT_TRUE(std::equal(segments.begin(), segments.end() - 1, shorter.begin()));
  serve_broadcast(
      server, "/slate",
      Broadcast{
          .segments = segments, .outages = {}, .start = Clock::now(), .window = 3, .frozen = true});
  server.script("/slate/seg7.ts", qmv::test::Reply{.status = 200, .body = shorter.back()});
  const auto url = server.url("/slate/index.m3u8");
  lookup = lookups({LookupOutcome::found(live_at(url)), LookupOutcome::found(live_at(url)),
                    LookupOutcome::found(live_at(url))});
  config.io_timeout = 3s;
  auto out = record_live(config, scripted(lookup), progress, {});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->files.size(), 1u);
  ASSERT_GE(server.request_count("/slate/seg7.ts"), 2u);
  // The slate's frames decode alike, and so does its silence: each stream
  // of the file is the broadcast's from its start, in order, with nothing
  // twice (a copy would make it longer than what was served), and with
  // everything up to the last connection's end: ffmpeg interrupted never
  // writes the last packets it holds of a piece it waits to continue (a
  // picture or two, the sound of the piece's last PES packet), though the
  // later connections' sound goes ten packets past the first's.
  std::string broadcast;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (server.request_count("/slate/seg" + std::to_string(i) + ".ts") > 0) {
      broadcast += segments[i];
    }
  }
  qmv::test::TempDir source_dir;
  const auto source = source_dir.write("source.ts", broadcast);
  for (const auto& [streams, per_second, unwritten] :
       {std::tuple<std::string, double, std::size_t>{"0:v", 10, 3},
        {"0:a", 44100.0 / 1024, 44}}) {
    SCOPED_TRACE(streams);
    const auto served = frame_sums(source, streams);
    const auto frames = frame_sums(out->main_file, streams);
    (void)tally(served, frames, per_second);
    ASSERT_LE(frames.size(), served.size());
    EXPECT_GE(frames.size() + unwritten, served.size());
    EXPECT_TRUE(std::equal(frames.begin(), frames.end(), served.begin()));
  }
  ASSERT_TRUE(out->note);
  EXPECT_NE(out->note->find("sent again"), std::string::npos) << *out->note;
  EXPECT_EQ(out->note->find("may be a repeat"), std::string::npos) << *out->note;
}

TEST_F(RecordLive, AStillSlateBetweenReconnectsIsKeptWhole) {
  // Pictures, then a still slate with digital silence for ten seconds, then
  // pictures again, in one-second segments. The first outage falls early in
  // the slate and the second late in it, so the middle run holds nothing but
  // slate: packets that look like those recorded before it, sent later.
  static const auto segments = encode_hls(
      {"-f",
       "lavfi",
       "-i",
       "testsrc=size=160x120:rate=10:duration=5",
       "-f",
       "lavfi",
       "-i",
       "sine=frequency=440:sample_rate=44100:duration=5",
       "-f",
       "lavfi",
       "-i",
       "color=c=0x203040:size=160x120:rate=10:duration=10",
       "-f",
       "lavfi",
       "-i",
       "anullsrc=channel_layout=mono:sample_rate=44100",
       "-f",
       "lavfi",
       "-i",
       "testsrc=size=160x120:rate=10:duration=5",
       "-f",
       "lavfi",
       "-i",
       "sine=frequency=660:sample_rate=44100:duration=5",
       "-filter_complex",
       "[3]atrim=duration=10[silence];[0:v][1:a][2:v][silence][4:v][5:a]concat=n=3:v=1:a=1[v][a]",
       "-map",
       "[v]",
       "-map",
       "[a]"},
      20, 1);
  ASSERT_EQ(segments.size(), 20u);
  // Served from the second segment on: only the encoder's very first frame
  // carries its settings, so every run records the same stream layout.
  auto broadcast = serve_broadcast(
      server, "/slate",
      Broadcast{.segments = std::vector<std::string>(segments.begin() + 1, segments.end()),
                .outages = {{6.0, 7.5}, {11.5, 13.0}},
                .start = Clock::now()});
  const auto url = server.url("/slate/index.m3u8");
  auto lookups = std::make_shared<std::atomic<int>>(0);
  config.reconnect_cap = 100ms;
  config.failure_limit = 100;
  auto out = record_live(config,
                         [this, broadcast, url, lookups](const CancelToken&) {
                           ++*lookups;
                           if (broadcast->over()) return LookupOutcome::not_live();
                           return LookupOutcome::found(live_at(url));
                         },
                         progress, {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_GE(lookups->load(), 3);
  ASSERT_EQ(out->files.size(), 1u);

  auto t = tally(served_frames(server, "/slate", broadcast->segments), frame_sums(out->main_file));
  // Nothing of the slate is lost. A repeat the rule cannot prove (a late
  // reconnect on a busy machine that begins where an earlier run began,
  // with nothing but slate after it) is kept rather than risked.
  EXPECT_EQ(t.lost, 0u);
  EXPECT_EQ(t.file, t.source + t.repeated);
}

TEST_F(RecordLive, FourSecondSegmentsAcrossThreeOutagesHaveEveryFrameOnce) {
  // Sixty seconds of pictures in four-second segments, one more listed every
  // second; after each outage ffmpeg starts three segments behind the edge,
  // so its first segments repeat what was recorded and the rest is new.
  static const auto segments = encode_hls(kPictureWithTone, 60, 4);
  ASSERT_EQ(segments.size(), 15u);
  auto broadcast = serve_broadcast(
      server, "/long",
      Broadcast{.segments = std::vector<std::string>(segments.begin() + 1, segments.end()),
                .outages = {{3.5, 5.0}, {7.5, 9.0}, {10.5, 12.0}},
                .start = Clock::now()});
  const auto url = server.url("/long/index.m3u8");
  config.reconnect_cap = 100ms;
  config.failure_limit = 100;
  auto out = record_live(config,
                         [this, broadcast, url](const CancelToken&) {
                           if (broadcast->over()) return LookupOutcome::not_live();
                           return LookupOutcome::found(live_at(url));
                         },
                         progress, {});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->files.size(), 1u);
  auto t = tally(served_frames(server, "/long", broadcast->segments), frame_sums(out->main_file));
  // A run that restarted behind the edge fetched a segment again; on a busy
  // machine a late reconnect may find the edge already past it.
  bool served_again = false;
  for (std::size_t i = 0; i < broadcast->segments.size(); ++i) {
    served_again =
        served_again || server.request_count("/long/seg" + std::to_string(i) + ".ts") > 1;
  }
  if (served_again) {
    ASSERT_TRUE(out->note);
    EXPECT_NE(out->note->find("sent again"), std::string::npos) << *out->note;
  }
  EXPECT_EQ(t.repeated, 0u);
  EXPECT_EQ(t.lost, 0u);
  EXPECT_EQ(t.file, t.source);
  // Each cut joins the next run at its own time.
  EXPECT_EQ(out_of_order(out->main_file), 0u);

  // What the progress showed last is what the file holds, in MPEG-TS,
  // which spends more bytes than MP4 on the same packets but not twice as
  // many; the repeated runs alone would more than double it.
  auto all = drained();
  ASSERT_GE(all.size(), 2u);
  const auto processing = all[all.size() - 2];
  ASSERT_EQ(processing.phase, RecordPhase::Processing);
  EXPECT_LT(processing.bytes, out->size * 2);
  EXPECT_GT(processing.bytes, out->size);
}

TEST_F(RecordLive, AServerReplayingTheSameFlvIsRecordedOnce) {
  // A server that hands every connection the same bytes, its timestamps
  // starting at 0 each time: the second and third runs only repeat.
  Command make("ffmpeg", {"-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                          "testsrc=size=160x120:rate=10", "-f", "lavfi", "-i",
                          "sine=frequency=440:sample_rate=44100"});
  for (const auto& option : encoded_for(3)) make.arg(option);
  make.arg("-f").arg("flv").arg((tmp / "replay.flv").string());
  auto made = run(make);
  ASSERT_TRUE(made && made->status.success());
  const std::string flv = qmv::test::read_all(tmp / "replay.flv");
  server.put("/replay.flv", flv);
  Live live = live_at(server.url("/replay.flv"));
  live.streams.front().type = StreamKind::flv;
  auto lookup =
      lookups({LookupOutcome::found(live), LookupOutcome::found(live), LookupOutcome::found(live)});
  auto out = record_live(config, scripted(lookup), progress, {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(lookup->count(), 4);
  ASSERT_EQ(out->files.size(), 1u);
  auto t = tally(frame_sums(tmp / "replay.flv"), frame_sums(out->main_file));
  ASSERT_TRUE(out->note);
  EXPECT_NE(out->note->find("sent again"), std::string::npos) << *out->note;
  EXPECT_EQ(t.repeated, 0u);
  EXPECT_EQ(t.lost, 0u);
  auto all = drained();
  ASSERT_GE(all.size(), 2u);
  EXPECT_LT(all[all.size() - 2].bytes, out->size * 2);
}

// At a stall ffmpeg ends the sound a few packets past the pictures: a
// server replaying its last seconds hands each later connection sound
// that goes on past where the first connection's sound ended. The replay
// is in the file once, and with it the sound past the first's end.
TEST_F(RecordLive, AMovingReplayWhoseSoundGoesPastTheFirstConnectionsIsRecordedOnce) {
  // Three seconds of moving pictures, the sound 70 ms longer.
  Command make("ffmpeg", {"-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                          "testsrc=size=160x120:rate=10:duration=3", "-f", "lavfi", "-i",
                          "sine=frequency=440:sample_rate=44100:duration=3.07", "-pix_fmt",
                          "yuv420p", "-c:v", "libx264", "-g", "10", "-c:a", "aac", "-f", "flv",
                          (tmp / "replay.flv").string()});
  auto made = run(make);
  ASSERT_TRUE(made && made->status.success());
  // The first connection's: the same packets, its sound ending with the
  // pictures.
  Command cut("ffmpeg", {"-nostdin", "-hide_banner", "-loglevel", "error", "-i",
                         (tmp / "replay.flv").string(), "-map", "0", "-c", "copy", "-t", "3",
                         "-f", "flv", (tmp / "first.flv").string()});
  auto cut_made = run(cut);
  ASSERT_TRUE(cut_made && cut_made->status.success());
  const std::string replay = qmv::test::read_all(tmp / "replay.flv");
  server.script("/chan.flv", {qmv::test::Reply{.status = 200, .body = qmv::test::read_all(tmp / "first.flv")},
                              qmv::test::Reply{.status = 200, .body = replay},
                              qmv::test::Reply{.status = 200, .body = replay}});
  Live live = live_at(server.url("/chan.flv"));
  live.streams.front().type = StreamKind::flv;
  auto lookup =
      lookups({LookupOutcome::found(live), LookupOutcome::found(live), LookupOutcome::found(live)});
  auto out = record_live(config, scripted(lookup), progress, {});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->files.size(), 1u);
  auto t = tally(frame_sums(tmp / "replay.flv"), frame_sums(out->main_file));
  EXPECT_EQ(t.repeated, 0u);
  EXPECT_EQ(t.lost, 0u);
  ASSERT_TRUE(out->note);
  EXPECT_NE(out->note->find("sent again"), std::string::npos) << *out->note;
  EXPECT_EQ(out->note->find("may be a repeat"), std::string::npos) << *out->note;
}

// A playlist whose encoder restarted (its clock starts again) or whose
// clock leaps an hour ahead, marked as the playlist format marks it, served
// whole: every second plays at its own time, in order.
TEST_F(RecordLive, APlaylistClockThatStartsAgainOrLeapsKeepsTheTimeline) {
  static const auto before = encode_hls(kPictureWithTone, 8, 1);
  static const auto again = encode_hls(kOtherPicture, 8, 1);
  static const auto leapt = encode_hls(kOtherPicture, 8, 1, {"-output_ts_offset", "3600"});
  ASSERT_EQ(before.size(), 8u);
  ASSERT_EQ(again.size(), 8u);
  ASSERT_EQ(leapt.size(), 8u);
  struct Case {
    std::string name;
    const std::vector<std::string>* after;
  };
  for (const Case& c : {Case{"again", &again}, Case{"leap", &leapt}}) {
    SCOPED_TRACE(c.name);
    std::string list = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n";
    list += "#EXT-X-MEDIA-SEQUENCE:0\n";
    std::string joined;
    for (int i = 0; i < 16; ++i) {
      const auto& segment = i < 8 ? before[i] : (*c.after)[i - 8];
      const std::string name = c.name + std::to_string(i) + ".ts";
      server.put("/" + name, segment);
      if (i == 8) list += "#EXT-X-DISCONTINUITY\n";
      list += "#EXTINF:1.000000,\n" + name + "\n";
      joined += segment;
    }
    list += "#EXT-X-ENDLIST\n";
    server.put("/" + c.name + ".m3u8", list);
    qmv::test::TempDir source_dir;
    auto source = frame_sums(source_dir.write("source.ts", joined));
    ASSERT_EQ(source.size(), 160u);

    auto lookup = lookups({LookupOutcome::found(live_at(server.url("/" + c.name + ".m3u8")))});
    config.name = c.name;
    auto out = record_live(config, scripted(lookup), progress, {});
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->files.size(), 1u);
    auto t = tally(source, frame_sums(out->main_file));
    EXPECT_EQ(t.repeated, 0u);
    EXPECT_EQ(t.lost, 0u);
    auto probe = ffprobe(out->main_file);
    ASSERT_TRUE(probe);
    EXPECT_NEAR(probe->duration, 16.0, 0.5);
    EXPECT_EQ(out_of_order(out->main_file), 0u);
  }
}

// An FLV source whose clock leaps an hour ahead, or goes back, in the
// middle of a connection.
TEST_F(RecordLive, AnFlvClockThatLeapsOrGoesBackKeepsTheTimeline) {
  static const auto first = encode_flv(kPictureWithTone, 8);
  static const auto leapt = encode_flv(kOtherPicture, 8, {"-output_ts_offset", "3600"});
  static const auto back = encode_flv(kOtherPicture, 8);
  ASSERT_FALSE(first.empty());
  struct Case {
    std::string name;
    const std::string* after;
  };
  for (const Case& c : {Case{"leap", &leapt}, Case{"back", &back}}) {
    SCOPED_TRACE(c.name);
    // The source's frames, file by file: read as one file, a clock that
    // goes back loses frames in the reading itself.
    qmv::test::TempDir source_dir;
    auto source = frame_sums(source_dir.write("first.flv", first));
    auto more = frame_sums(source_dir.write("after.flv", *c.after));
    source.insert(source.end(), more.begin(), more.end());
    ASSERT_EQ(source.size(), 160u);
    const std::string flv = flv_followed_by(first, *c.after);
    server.put("/" + c.name + ".flv", flv);
    Live live = live_at(server.url("/" + c.name + ".flv"));
    live.streams.front().type = StreamKind::flv;
    config.name = c.name;
    auto out = record_live(config, scripted(lookups({LookupOutcome::found(live)})), progress, {});
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->files.size(), 1u);
    auto t = tally(source, frame_sums(out->main_file));
    EXPECT_EQ(t.repeated, 0u);
    EXPECT_EQ(t.lost, 0u);
    auto probe = ffprobe(out->main_file);
    ASSERT_TRUE(probe);
    EXPECT_NEAR(probe->duration, 16.0, 0.5);
    EXPECT_EQ(out_of_order(out->main_file), 0u);
  }
}

// A stretch of an FLV file, stream-copied from a keyframe: its clock
// starts at 0, as many FLV servers start it on every connection.
std::string flv_piece(const std::string& flv, int from, int seconds) {
  qmv::test::TempDir dir;
  auto made = run(Command(
      "ffmpeg", {"-nostdin", "-hide_banner", "-loglevel", "error", "-ss", std::to_string(from),
                 "-i", dir.write("in.flv", flv).string(), "-t", std::to_string(seconds), "-c",
                 "copy", "-f", "flv", (dir / "out.flv").string()}));
  if (!made || !made->status.success()) return {};
  return qmv::test::read_all(dir / "out.flv");
}

// The first connection ends in a still slate; the second, whose clock
// starts at 0 again, goes on with that slate: the same packets as before,
// at times that the first connection used for other pictures. Nothing
// proves they were sent before, so all of them are kept.
TEST_F(RecordLive, AClockStartedAgainPerConnectionKeepsAStillStretch) {
  static const auto broadcast = encode_flv(pictures_and_still(3, 10), 13);
  static const auto first = flv_piece(broadcast, 0, 8);
  static const auto second = flv_piece(broadcast, 8, 5);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  auto out = record_two_flv_connections(first, second);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->files.size(), 1u);
  qmv::test::TempDir source_dir;
  auto source = frame_sums(source_dir.write("first.flv", first));
  auto more = frame_sums(source_dir.write("second.flv", second));
  source.insert(source.end(), more.begin(), more.end());
  ASSERT_GE(source.size(), 130u);
  auto t = tally(source, frame_sums(out->main_file));
  EXPECT_EQ(t.repeated, 0u);
  EXPECT_EQ(t.lost, 0u);
  EXPECT_FALSE(out->note && out->note->find("sent again") != std::string::npos) << *out->note;
}

// The same slate on both connections, at the same times: a server
// replaying it cannot be told from a clock that started again, so it is
// kept, and the note says it may be a repeat.
TEST_F(RecordLive, AStillStretchAtTheSameTimesAgainIsKeptAndTold) {
  static const auto broadcast = encode_flv(pictures_and_still(3, 10, true), 13);
  static const auto slate = flv_piece(broadcast, 2, 5);
  ASSERT_FALSE(slate.empty());
  auto out = record_two_flv_connections(slate, slate);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->files.size(), 1u);
  qmv::test::TempDir source_dir;
  auto once = frame_sums(source_dir.write("slate.flv", slate));
  auto source = once;
  source.insert(source.end(), once.begin(), once.end());
  auto t = tally(source, frame_sums(out->main_file));
  EXPECT_EQ(t.lost, 0u);
  ASSERT_TRUE(out->note);
  EXPECT_NE(out->note->find("may be a repeat"), std::string::npos) << *out->note;
  EXPECT_EQ(out->note->find("seg_"), std::string::npos) << *out->note;
}

// A source that stops answering in the middle of a segment, and answers no
// playlist after it: everything ffmpeg fetched, the half segment included,
// is in the recording.
TEST_F(RecordLive, ASourceThatStopsAnsweringInTheMiddleOfASegmentLosesNothingFetched) {
  const auto& media = Media::get();
  const std::string prefix = "/edge";
  // ffmpeg starts three segments before a live playlist's end.
  Stall at{.stall = 5};
  const std::string& stalled = media.segments[at.stall];
  // Half the segment, in whole transport packets.
  at.stall_after = stalled.size() / 2 / 188 * 188;
  serve_live_until_stall(server, prefix, at, released);
  auto lookup = lookups({LookupOutcome::found(live_at(server.url(prefix + "/index.m3u8")))});
  config.io_timeout = 9s;
  config.name = prefix.substr(1);
  auto out = record_live(config, scripted(lookup), progress, {});
  ASSERT_TRUE(out) << out.error().message();
  auto segment = [&](int i) { return prefix + "/seg" + std::to_string(i) + ".ts"; };
  ASSERT_EQ(server.request_count(segment(at.stall)), 1u);
  EXPECT_EQ(out->files.size(), 1u);

  std::string served;
  for (int i = 0; i < at.stall; ++i) {
    if (server.request_count(segment(i)) > 0) served += media.segments[i];
  }
  served += stalled.substr(0, at.stall_after);
  qmv::test::TempDir source_dir;
  expect_every_frame_once(source_dir.write("served.ts", served), out->main_file);
}

// An FLV source that stops sending in the middle of its stream.
TEST_F(RecordLive, AnFlvSourceThatStopsSendingLosesNothingFetched) {
  static const auto flv = encode_flv(kPictureWithTone, 10);
  ASSERT_FALSE(flv.empty());
  const std::size_t sent = flv.size() * 6 / 10;
  server.script(
      "/stop.flv",
      qmv::test::Reply{.status = 200, .body = flv, .stall_after = sent, .stall_for = 120s});
  Live live = live_at(server.url("/stop.flv"));
  live.streams.front().type = StreamKind::flv;
  config.io_timeout = 9s;
  auto out = record_live(config, scripted(lookups({LookupOutcome::found(live)})), progress, {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->files.size(), 1u);
  qmv::test::TempDir source_dir;
  expect_every_frame_once(source_dir.write("served.flv", flv.substr(0, sent)), out->main_file);
}

}  // namespace
}  // namespace qmv::record
