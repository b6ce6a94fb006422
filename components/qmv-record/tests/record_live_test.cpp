// Real ffmpeg recording a live HLS source served on loopback.
#include <httplib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fake_ffmpeg.hpp"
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
    Command c("ffmpeg", {"-nostdin",
                         "-hide_banner",
                         "-loglevel",
                         "error",
                         "-f",
                         "lavfi",
                         "-i",
                         "testsrc=size=160x120:rate=10",
                         "-f",
                         "lavfi",
                         "-i",
                         "sine=frequency=440:sample_rate=44100",
                         "-t",
                         std::to_string(kSegments),
                         "-pix_fmt",
                         "yuv420p",
                         "-c:v",
                         "libx264",
                         "-g",
                         "10",
                         "-c:a",
                         "aac",
                         "-f",
                         "hls",
                         "-hls_time",
                         "1",
                         "-hls_list_size",
                         "0",
                         "-hls_segment_filename",
                         (dir_ / "seg%d.ts").string(),
                         (dir_ / "index.m3u8").string()});
    auto r = run(c);
    if (!r || !r->status.success()) return;
    for (int i = 0; i < kSegments; ++i) {
      auto path = dir_ / ("seg" + std::to_string(i) + ".ts");
      if (!fs::exists(path)) break;
      segments.push_back(qmv::test::read_all(path));
    }
    ok = segments.size() == kSegments;
  }
  qmv::test::TempDir dir_;
};

// A live playlist that shows one more segment every second, keeping the
// latest three; with `ends` it closes once all `count` segments are out. It
// serves the media from segment `offset` on.
void serve_live(qmv::test::HttpServer& server, const std::string& prefix, int count, bool ends,
                int visible_at_start = 2, int offset = 0) {
  const auto& media = Media::get();
  for (int i = 0; i < count; ++i) {
    server.put(prefix + "/seg" + std::to_string(i) + ".ts", media.segments[offset + i]);
  }
  auto start = Clock::now();
  server.on(prefix + "/index.m3u8", [=](const httplib::Request&, httplib::Response& res) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    int visible = std::min<int>(count, visible_at_start + static_cast<int>(seconds));
    int first = std::max(0, visible - 3);
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n";
    text += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
    for (int i = first; i < visible; ++i) {
      text += "#EXTINF:1.000000,\nseg" + std::to_string(i) + ".ts\n";
    }
    if (ends && visible == count) text += "#EXT-X-ENDLIST\n";
    res.set_content(text, "application/vnd.apple.mpegurl");
  });
}

// A source whose encoder died: the server keeps handing out its last
// playlist, three segments that never change and never end.
void serve_frozen(qmv::test::HttpServer& server, const std::string& prefix) {
  const auto& media = Media::get();
  std::string text =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
  for (int i = 0; i < 3; ++i) {
    server.put(prefix + "/seg" + std::to_string(i) + ".ts", media.segments[i]);
    text += "#EXTINF:1.000000,\nseg" + std::to_string(i) + ".ts\n";
  }
  server.on(prefix + "/index.m3u8", [text](const httplib::Request&, httplib::Response& res) {
    res.set_content(text, "application/vnd.apple.mpegurl");
  });
}

// The checksum of every decoded video frame of a media file, in order.
std::vector<std::string> frame_sums(const fs::path& path) {
  Command c("ffmpeg", {"-nostdin", "-hide_banner", "-loglevel", "error", "-i",
                       "file:" + path.string(), "-map", "0:v", "-f", "framemd5", "-"});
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

  bool no_work_folder() const {
    for (const auto& e : fs::directory_iterator(tmp / "out")) {
      if (e.path().extension() == ".recording") return false;
    }
    return true;
  }

  qmv::test::TempDir tmp;
  qmv::test::HttpServer server;
  RecordConfig config;
  Channel<RecordProgress> progress{10000};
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
  serve_frozen(server, "/frozen");
  const auto url = server.url("/frozen/index.m3u8");
  // Three runs on the same unchanging playlist, then the channel ends.
  auto lookup = lookups({LookupOutcome::found(live_at(url)), LookupOutcome::found(live_at(url)),
                         LookupOutcome::found(live_at(url))});
  config.io_timeout = 4s;
  auto out = record_live(config, scripted(lookup), progress, {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(lookup->count(), 4);
  EXPECT_EQ(out->files.size(), 1u);
  EXPECT_EQ(out->merged_segments, 1u);
  EXPECT_TRUE(no_work_folder());

  // Every frame of the source, at most once, in the source's order.
  const auto& media = Media::get();
  qmv::test::TempDir source_dir;
  const auto source =
      source_dir.write("source.ts", media.segments[0] + media.segments[1] + media.segments[2]);
  const auto source_frames = frame_sums(source);
  const auto frames = frame_sums(out->main_file);
  ASSERT_EQ(source_frames.size(), 30u);
  ASSERT_GE(frames.size(), 20u);
  ASSERT_LE(frames.size(), source_frames.size());
  EXPECT_TRUE(std::equal(frames.begin(), frames.end(), source_frames.begin()));
}

}  // namespace
}  // namespace qmv::record
