// How long a recording waits between a dropped run and its next attempt
// when the run left a large segment, and the recorder's peak memory.
//
//   record_bench [SECONDS_OF_MEDIA] [VIDEO_KBPS]
//
// A prepared segment (25 fps video with AAC sound, made once with ffmpeg
// before anything is timed) is what a stand-in for ffmpeg "records" in its
// first run; every other ffmpeg run (reading segments back, merging) is the
// real ffmpeg. The reconnect delay is zero, so the gap is the recorder's
// own work between the drop and the next lookup.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "qmv/core/process.hpp"
#include "qmv/record/record.hpp"

namespace fs = std::filesystem;
using namespace qmv;
using namespace qmv::record;

namespace {

bool ffmpeg(const std::vector<std::string>& args) {
  auto r = run(Command("ffmpeg", args));
  return r && r->status.success();
}

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 1200;
  const int kbps = argc > 2 ? std::atoi(argv[2]) : 500;
  if (seconds < 60 || kbps <= 0) {
    std::fprintf(stderr, "usage: record_bench [SECONDS_OF_MEDIA >= 60] [VIDEO_KBPS]\n");
    return 2;
  }
  const fs::path dir = fs::temp_directory_path() / ("record_bench." + std::to_string(::getpid()));
  fs::create_directories(dir / "out");
  const fs::path clip = dir / "clip.ts";
  const fs::path segment = dir / "segment.ts";
  const std::string rate = std::to_string(kbps) + "k";
  if (!ffmpeg({"-nostdin",   "-hide_banner", "-loglevel", "error",
               "-f",         "lavfi",        "-i",        "testsrc=size=320x240:rate=25",
               "-f",         "lavfi",        "-i",        "sine=frequency=440:sample_rate=44100",
               "-t",         "60",           "-pix_fmt",  "yuv420p",
               "-c:v",       "libx264",      "-preset",   "veryfast",
               "-b:v",       rate,           "-g",        "50",
               "-c:a",       "aac",          "-f",        "mpegts",
               clip.string()}) ||
      !ffmpeg({"-nostdin", "-hide_banner", "-loglevel", "error", "-stream_loop",
               std::to_string(seconds / 60 - 1), "-i", clip.string(), "-c", "copy", "-f", "mpegts",
               segment.string()})) {
    std::fprintf(stderr, "cannot make the media\n");
    return 1;
  }

  // The stand-in: a recording run (it names an output after "-n") copies
  // the prepared segment, says where its source started as ffmpeg does,
  // notes when it ends and exits; any other run is ffmpeg itself.
  const fs::path dropped_at = dir / "dropped_at";
  const fs::path script = dir / "ffmpeg";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "for a; do last=$a; done\n"
        << "case \" $* \" in\n"
        << "  *\" -flush_packets \"*)\n"
        << "    [ -e '" << dropped_at.string() << "' ] && exit 0\n"
        << "    cp '" << segment.string() << "' \"$last\"\n"
        << "    echo '[info]   Duration: N/A, start: 1.400000, bitrate: N/A' >&2\n"
        << "    date +%s%N > '" << dropped_at.string() << "'\n"
        << "    exit 0 ;;\n"
        << "esac\n"
        << "exec ffmpeg \"$@\"\n";
  }
  fs::permissions(script, fs::perms::owner_all);

  RecordConfig config;
  config.output_dir = dir / "out";
  config.ffmpeg_path = script;
  config.reconnect_base = std::chrono::nanoseconds(0);
  config.not_live_limit = 1;
  long long second_lookup = 0;
  int calls = 0;
  Live live{.is_live = true, .title = "bench", .nickname = "bench"};
  live.streams.push_back(Stream{"http://127.0.0.1:9/live.flv", StreamKind::flv, {}});
  const long rss_before = peak_rss_kib();
  auto out = record_live(config,
                         [&](const CancelToken&) {
                           if (++calls == 2) second_lookup = now_ns();
                           if (calls <= 2) return LookupOutcome::found(live);
                           return LookupOutcome::not_live();
                         },
                         Channel<RecordProgress>(64), {});
  std::ifstream dropped(dropped_at);
  long long dropped_ns = 0;
  dropped >> dropped_ns;
  const auto size = fs::file_size(segment);
  std::printf(
      "segment_mib=%.1f media_s=%d recorded=%d drop_to_next_attempt_ms=%.1f "
      "peak_rss_growth_mib=%.1f\n",
      static_cast<double>(size) / (1 << 20), seconds, out ? 1 : 0,
      static_cast<double>(second_lookup - dropped_ns) / 1e6,
      static_cast<double>(peak_rss_kib() - rss_before) / 1024);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return out ? 0 : 1;
}
