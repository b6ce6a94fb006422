#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qmv/core/cancel.hpp"
#include "qmv/core/channel.hpp"
#include "qmv/core/in_use.hpp"
#include "qmv/core/process.hpp"
#include "qmv/model/quality.hpp"
#include "qmv/ytdlp/error.hpp"

// Runs the private yt-dlp for one link and reads its progress, its saved
// file and its error output.
namespace qmv::ytdlp {

struct RunOptions {
  std::filesystem::path executable;
  std::filesystem::path ffmpeg_path;
  std::string url;
  std::filesystem::path output_dir;
  bool audio = false;
  AudioFormat audio_format = AudioFormat::mp3;
  DownloadQuality quality = DownloadQuality::max;
};

struct YtdlpProgress {
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> speed;
  std::uint64_t downloaded = 0;
  // The stream has no video ("none" as its video codec).
  bool audio_only = false;

  friend bool operator==(const YtdlpProgress&, const YtdlpProgress&) = default;
};

// One progress message: a download update, or the start of post-processing.
struct YtdlpEvent {
  enum class Kind {
    Progress,
    PostProcess,
  };
  Kind kind = Kind::Progress;
  YtdlpProgress progress{};  // for Progress only
};

using YtdlpEventSender = Channel<YtdlpEvent>;

struct SavedFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
};

// Downloads options.url into options.output_dir through a private temporary
// folder, locked while the run uses it. The result is the regular file
// yt-dlp names directly in that folder, moved out under a free name; the
// run's other finished files are kept beside it, its unfinished work goes
// with the folder. When the moved files cannot be made durable they go back
// into the folder, which then stays under its name with ".kept" added, and
// the run fails with that I/O error, naming where the result waits (its
// final name, when it could not go back). Progress is offered to `events`
// without waiting. A cancelled token kills yt-dlp's whole process tree and
// gives Cancelled.
std::expected<SavedFile, YtdlpError> run_ytdlp(RunOptions options, const CancelToken& cancel,
                                               YtdlpEventSender events);

// yt-dlp's arguments for one run (after the program name).
std::vector<std::string> ytdlp_arguments(const RunOptions& options, std::string_view url,
                                         const std::filesystem::path& home,
                                         const std::filesystem::path& temp);

// The command for a yt-dlp executable: no input, both outputs piped.
Command ytdlp_command(const std::filesystem::path& executable);

// ".qmv-ytdlp-{pid}-{nanoseconds}-{counter}", each in lower-case hex.
std::string temp_dir_name(std::uint64_t pid, std::uint64_t nanos, std::uint32_t counter);

// Whether name is one that temp_dir_name makes, and so a run's folder and
// not a user's folder of a like name.
bool is_temp_dir_name(std::string_view name);

// Removes a run's folder with everything in it once no run uses it, that
// is, once its lock is held here: a live run's folder, of this process or
// another, stays, and so does one whose lock nobody can tell. Gives that
// lock, or none for anything of that name that is not a folder (it stays).
std::optional<InUseLock> remove_left_run_folder(const std::filesystem::path& folder);

// The text of a progress line after its "QMVP " marker; nullopt when it
// cannot be read.
std::optional<YtdlpProgress> parse_progress(std::string_view text);

// The output tail as text: invalid UTF-8 replaced, white space trimmed.
std::string tail_text(std::string_view tail);

// Reads one of yt-dlp's outputs: marker lines become events or the saved
// path, every other line goes to the last 4096 bytes of the tail.
class YtdlpPipeReader {
 public:
  static constexpr std::size_t kMaxLine = 64 * 1024;
  static constexpr std::size_t kTailBytes = 4096;

  explicit YtdlpPipeReader(YtdlpEventSender events);
  YtdlpPipeReader(const YtdlpPipeReader&) = delete;
  YtdlpPipeReader& operator=(const YtdlpPipeReader&) = delete;

  void feed(std::string_view bytes);
  void finish();
  // One line as read, its line end included.
  void handle_line(std::string_view line);

  const std::string& tail() const { return tail_; }
  const std::optional<std::string>& saved_path() const { return saved_path_; }

 private:
  YtdlpEventSender events_;
  LineSplitter splitter_;
  std::string tail_;
  std::optional<std::string> saved_path_;
};

}  // namespace qmv::ytdlp
