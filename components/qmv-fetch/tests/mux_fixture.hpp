#pragma once

// Media made by the real ffmpeg for tests, and ffprobe's view of a file.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qmv/core/process.hpp"
#include "qmv/test/processes.hpp"

namespace qmv::fetch::test {

enum class MediaKind {
  video_only,
  audio_only,
  video_and_audio,
};

inline std::filesystem::path ffmpeg_path() {
  return "ffmpeg";
}

// One second of a small test picture and/or a tone, in the given container.
inline bool make_media(const std::filesystem::path& path, MediaKind kind, const std::string& format,
                       double seconds = 1.0) {
  std::vector<std::string> args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  bool video = kind != MediaKind::audio_only;
  bool audio = kind != MediaKind::video_only;
  if (video) args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10"});
  if (audio) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"});
  args.insert(args.end(), {"-t", std::to_string(seconds)});
  if (video) args.insert(args.end(), {"-pix_fmt", "yuv420p", "-c:v", "libx264"});
  if (audio) args.insert(args.end(), {"-c:a", "aac"});
  args.insert(args.end(), {"-f", format, "file:" + path.string()});
  auto r = qmv::run(qmv::Command(ffmpeg_path(), args));
  return r && r->status.success();
}

struct Probe {
  std::vector<std::string> codec_types;
  std::vector<std::string> codec_names;
  double duration = 0;
};

inline std::optional<Probe> probe(const std::filesystem::path& path) {
  qmv::Command command(
      "ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,codec_name:format=duration",
                  "-of", "json", "file:" + path.string()});
  command.out = qmv::Stdio::pipe;
  qmv::RunLimits limits;
  limits.tail_bytes = 1 << 20;
  auto r = qmv::run(command, limits);
  if (!r || !r->status.success()) return std::nullopt;
  try {
    auto json = nlohmann::json::parse(r->out.bytes());
    Probe p;
    for (const auto& s : json.at("streams")) {
      p.codec_types.push_back(s.at("codec_type").get<std::string>());
      p.codec_names.push_back(s.at("codec_name").get<std::string>());
    }
    p.duration = std::stod(json.at("format").at("duration").get<std::string>());
    return p;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

using ::qmv::test::process_gone_within;

}  // namespace qmv::fetch::test
