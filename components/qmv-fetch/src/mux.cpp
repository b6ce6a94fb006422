#include "qmv/fetch/mux.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "qmv/core/io.hpp"
#include "qmv/core/process.hpp"
#include "qmv/core/shown_text.hpp"
#include "qmv/core/text.hpp"
#include "qmv/fetch/paths.hpp"

namespace qmv::fetch {
namespace {

namespace fs = std::filesystem;

// The extension after the last dot of the file name, without the dot; empty
// when there is none or the dot starts the name.
std::string extension_text(const fs::path& path) {
  std::string ext = path_to_text(path.extension());
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  return ext;
}

// Lower-cases what can turn into a container name: ASCII letters, and the
// Kelvin sign, whose lower case is a plain "k".
std::string lower_container(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = next_code_point(text, pos);
    if (c == U'\u212A') c = U'k';
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    append_utf8(out, c);
  }
  return out;
}

// Keeps the temporary output from outliving a failed or cancelled run.
class TempGuard {
 public:
  explicit TempGuard(fs::path path) : path_(std::move(path)) {}
  ~TempGuard() {
    if (armed_) (void)remove_file(path_);
  }
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  void disarm() { armed_ = false; }

 private:
  fs::path path_;
  bool armed_ = true;
};

std::string cannot_run(const fs::path& ffmpeg, const IoError& error) {
  return "cannot run " + path_to_text(ffmpeg) + ": " + error.message();
}

}  // namespace

std::string ffmpeg_file_arg(const fs::path& path) {
  return "file:" + path.string();
}

std::expected<MuxJob, FetchError> convert_audio_job(const fs::path& part, const fs::path& output) {
  std::string format = extension_text(output);
  std::vector<std::string> codec;
  if (format == "mp3") {
    codec = {"-c:a", "libmp3lame", "-b:a", "192k"};
  } else if (format == "m4a") {
    codec = {"-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart"};
  } else if (format == "opus") {
    codec = {"-c:a", "libopus", "-b:a", "128k"};
  } else {
    return std::unexpected(FetchError::invalid_request("no audio format " + format));
  }
  MuxJob job;
  job.inputs = {part};
  job.extra_args = {"-map", "0:a:0", "-vn"};
  job.extra_args.insert(job.extra_args.end(), codec.begin(), codec.end());
  job.temp_output = with_suffix(part, ".muxing." + format);
  return job;
}

MuxJob mux_audio_video_job(const fs::path& part, const fs::path& audio_part,
                           const fs::path& output) {
  static constexpr std::array<std::string_view, 7> kContainers = {"mp4",  "m4v", "mov", "mkv",
                                                                  "webm", "ts",  "flv"};
  std::string container = lower_container(extension_text(output));
  bool known = false;
  for (auto c : kContainers) known = known || container == c;
  if (!known) container = "mp4";

  MuxJob job;
  job.inputs = {part, audio_part};
  job.extra_args = {"-map", "0:v:0", "-map", "1:a:0", "-c", "copy"};
  if (container == "mp4" || container == "m4v" || container == "mov") {
    job.extra_args.insert(job.extra_args.end(), {"-movflags", "+faststart"});
  }
  job.temp_output = with_suffix(part, ".muxing." + container);
  return job;
}

std::vector<std::string> ffmpeg_mux_args(const MuxJob& job) {
  std::vector<std::string> args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  for (const auto& input : job.inputs) {
    args.push_back("-i");
    args.push_back(ffmpeg_file_arg(input));
  }
  args.insert(args.end(), job.extra_args.begin(), job.extra_args.end());
  args.push_back(ffmpeg_file_arg(job.temp_output));
  return args;
}

ShownText error_tail_text(std::string_view stderr_bytes, std::size_t lines) {
  // Line feeds never sit inside a character, so the lines are split from
  // the bytes: shown_text decodes what is kept of them.
  std::vector<std::string_view> all;
  std::string_view rest = stderr_bytes;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    all.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::size_t first = all.size() > lines ? all.size() - lines : 0;
  std::string out;
  for (std::size_t i = first; i < all.size(); ++i) {
    if (i > first) out += " | ";
    out += all[i];
  }
  // The lines quote the part files, whose names come from the media's title.
  return shown_text(out, {.kept = KeptEnd::end});
}

std::expected<fs::path, FetchError> run_ffmpeg_mux(const fs::path& ffmpeg, const MuxJob& job,
                                                   const fs::path& output,
                                                   const CancelToken& cancel) {
  const fs::path& temp = job.temp_output;
  if (auto removed = remove_file(temp); !removed) {
    return std::unexpected(FetchError::io(temp, removed.error()));
  }
  TempGuard guard(temp);

  Command command(ffmpeg, ffmpeg_mux_args(job));
  command.err = Stdio::pipe;
  RunLimits limits;
  limits.cancel = cancel;
  limits.tail_bytes = kFfmpegStderrKeep;
  // run() kills and reaps ffmpeg before it returns on cancellation, so no
  // child outlives a stopped download.
  auto ran = run(command, limits);
  if (!ran) {
    switch (ran.error().kind) {
      case ProcessError::Kind::cancelled:
        return std::unexpected(FetchError::cancelled());
      case ProcessError::Kind::start:
      case ProcessError::Kind::io:
      case ProcessError::Kind::timed_out:
        return std::unexpected(FetchError::process(cannot_run(ffmpeg, ran.error().error)));
    }
  }
  // A death by signal is a failure even when ffmpeg left a file behind: the
  // file may be cut short.
  if (!ran->status.success()) {
    return std::unexpected(FetchError::process("ffmpeg " + ran->status.text() + ": " +
                                               error_tail_text(ran->err.bytes()).str()));
  }

  // ffmpeg's output reaches the disk before it takes the final name, as a
  // downloaded partial file does.
  auto synced = sync_file(temp);
  if (!synced) {
    if (synced.error().code == ENOENT)
      return std::unexpected(FetchError::process("ffmpeg wrote no file"));
    return std::unexpected(FetchError::io(temp, synced.error()));
  }
  if (*synced == 0) return std::unexpected(FetchError::process("ffmpeg wrote an empty file"));

  auto placed = create_unique(temp, output);
  if (!placed) return std::unexpected(placed.error());
  guard.disarm();
  return *placed;
}

std::expected<fs::path, FetchError> convert_audio(const fs::path& ffmpeg, const fs::path& part,
                                                  const fs::path& output,
                                                  const CancelToken& cancel) {
  auto job = convert_audio_job(part, output);
  if (!job) return std::unexpected(job.error());
  return run_ffmpeg_mux(ffmpeg, *job, output, cancel);
}

std::expected<fs::path, FetchError> mux_audio_video(const fs::path& ffmpeg, const fs::path& part,
                                                    const fs::path& audio_part,
                                                    const fs::path& output,
                                                    const CancelToken& cancel) {
  return run_ffmpeg_mux(ffmpeg, mux_audio_video_job(part, audio_part, output), output, cancel);
}

}  // namespace qmv::fetch
