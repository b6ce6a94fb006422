// How long a recording waits between a dropped run and its next attempt
// when the run left a large segment, and the recorder's peak memory.
//
//   record_bench [SECONDS_OF_MEDIA] [VIDEO_KBPS] [RUNS]
//
// Prepared segments (25 fps video with AAC sound, made once with ffmpeg
// before anything is timed), one per run, each going on where the one
// before ended (the broadcast after an outage), are what a stand-in for
// ffmpeg "records" in its runs; every other ffmpeg run (reading segments
// back, merging) is the real ffmpeg. The reconnect delay is zero, so the
// gap is the recorder's own work between the first drop and the next lookup.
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
  const int runs = argc > 3 ? std::atoi(argv[3]) : 1;
  if (seconds < 60 || kbps <= 0 || runs < 1 || seconds / runs < 60) {
    std::fprintf(stderr,
                 "usage: record_bench [SECONDS_OF_MEDIA >= 60 per run] [VIDEO_KBPS] [RUNS]\n");
    return 2;
  }
  const int per_run = seconds / runs / 60 * 60;
  const fs::path dir = fs::temp_directory_path() / ("record_bench." + std::to_string(::getpid()));
  fs::create_directories(dir / "out");
  const fs::path clip = dir / "clip.ts";
  auto segment = [&](int run) { return dir / ("segment" + std::to_string(run) + ".ts"); };
  const std::string rate = std::to_string(kbps) + "k";
  if (!ffmpeg({"-nostdin",   "-hide_banner", "-loglevel", "error",
               "-f",         "lavfi",        "-i",        "testsrc=size=320x240:rate=25",
               "-f",         "lavfi",        "-i",        "sine=frequency=440:sample_rate=44100",
               "-t",         "60",           "-pix_fmt",  "yuv420p",
               "-c:v",       "libx264",      "-preset",   "veryfast",
               "-b:v",       rate,           "-g",        "50",
               "-c:a",       "aac",          "-f",        "mpegts",
               clip.string()})) {
    std::fprintf(stderr, "cannot make the media\n");
    return 1;
  }
  for (int run = 0; run < runs; ++run) {
    if (!ffmpeg({"-nostdin", "-hide_banner", "-loglevel", "error", "-stream_loop",
                 std::to_string(per_run / 60 - 1), "-i", clip.string(), "-c", "copy",
                 "-output_ts_offset", std::to_string(run * per_run), "-f", "mpegts",
                 segment(run).string()})) {
      std::fprintf(stderr, "cannot make the media\n");
      return 1;
    }
  }

  // The stand-in: a recording run (it names an output after "-n") copies
  // the next prepared segment, says where its source started as ffmpeg
  // does, notes when the first ends and exits; any other run is ffmpeg.
  const fs::path dropped_at = dir / "dropped_at";
  const fs::path count = dir / "runs";
  const fs::path script = dir / "ffmpeg";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "for a; do last=$a; done\n"
        << "case \" $* \" in\n"
        << "  *\" -flush_packets \"*)\n"
        << "    n=$(cat '" << count.string() << "' 2>/dev/null || echo 0)\n"
        << "    [ \"$n\" -ge " << runs << " ] && exit 0\n"
        << "    echo $((n + 1)) > '" << count.string() << "'\n"
        << "    cp '" << dir.string() << "/segment'$n.ts \"$last\"\n"
        << "    echo \"[info]   Duration: N/A, start: $((n * " << per_run
        << " + 1)).400000, bitrate: N/A\" >&2\n"
        << "    [ -e '" << dropped_at.string() << "' ] || date +%s%N > '" << dropped_at.string()
        << "'\n"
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
                           if (calls <= runs + 1) return LookupOutcome::found(live);
                           return LookupOutcome::not_live();
                         },
                         Channel<RecordProgress>(64), {});
  std::ifstream dropped(dropped_at);
  long long dropped_ns = 0;
  dropped >> dropped_ns;
  const auto size = fs::file_size(segment(0));
  std::printf(
      "segment_mib=%.1f media_s=%d runs=%d recorded=%d drop_to_next_attempt_ms=%.1f "
      "peak_rss_growth_mib=%.1f\n",
      static_cast<double>(size) / (1 << 20), per_run * runs, runs, out ? 1 : 0,
      static_cast<double>(second_lookup - dropped_ns) / 1e6,
      static_cast<double>(peak_rss_kib() - rss_before) / 1024);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return out ? 0 : 1;
}
