#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qmv/core/cancel.hpp"
#include "qmv/core/shown_text.hpp"
#include "qmv/fetch/lib.hpp"

namespace qmv::fetch {

// One ffmpeg run of the downloader: inputs in ffmpeg's order, the arguments
// that follow them, and where ffmpeg writes before the file is placed.
struct MuxJob {
  std::vector<std::filesystem::path> inputs;
  std::vector<std::string> extra_args;
  std::filesystem::path temp_output;
};

// "file:" and the path, unchanged: ffmpeg then never reads a path as a
// protocol or an option.
std::string ffmpeg_file_arg(const std::filesystem::path& path);

// Audio-only: the main partial file converted to the format named by the
// requested output's extension ("mp3", "m4a" or "opus", case as given).
std::expected<MuxJob, FetchError> convert_audio_job(const std::filesystem::path& part,
                                                    const std::filesystem::path& output);

// Video and separate audio joined without re-encoding into the container
// named by the output's extension (mp4 for an unknown one).
MuxJob mux_audio_video_job(const std::filesystem::path& part,
                           const std::filesystem::path& audio_part,
                           const std::filesystem::path& output);

// The whole argument list after the program name.
std::vector<std::string> ffmpeg_mux_args(const MuxJob& job);

// The last `lines` lines of ffmpeg's error output, joined with " | ", as
// shown_text makes it, keeping its end when it is too long to show.
ShownText error_tail_text(std::string_view stderr_bytes, std::size_t lines = 3);

// How much of ffmpeg's error output is kept; only its last lines are shown.
inline constexpr std::size_t kFfmpegStderrKeep = 64 * 1024;

// Runs ffmpeg for the job and places its output on `output` or its first free
// " (n)" variant. The temporary output never survives a failure, and ffmpeg
// never outlives the call.
std::expected<std::filesystem::path, FetchError> run_ffmpeg_mux(const std::filesystem::path& ffmpeg,
                                                                const MuxJob& job,
                                                                const std::filesystem::path& output,
                                                                const CancelToken& cancel);

std::expected<std::filesystem::path, FetchError> convert_audio(const std::filesystem::path& ffmpeg,
                                                               const std::filesystem::path& part,
                                                               const std::filesystem::path& output,
                                                               const CancelToken& cancel);

std::expected<std::filesystem::path, FetchError> mux_audio_video(
    const std::filesystem::path& ffmpeg, const std::filesystem::path& part,
    const std::filesystem::path& audio_part, const std::filesystem::path& output,
    const CancelToken& cancel);

}  // namespace qmv::fetch
