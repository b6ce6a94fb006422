#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "qmv/core/io.hpp"
#include "qmv/core/paths.hpp"
#include "qmv/core/text.hpp"
#include "qmv/core/url.hpp"
#include "qmv/ytdlp/run.hpp"

namespace qmv::ytdlp {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint32_t> run_counter{0};

std::string to_hex(std::uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(value));
  return buf;
}

std::string format_selection(const RunOptions& options) {
  if (options.audio) {
    switch (options.audio_format) {
      case AudioFormat::mp3:
        return "bestaudio/best";
      case AudioFormat::m4a:
        return "bestaudio[ext=m4a]/bestaudio/best";
      case AudioFormat::opus:
        return "bestaudio[acodec=opus]/bestaudio/best";
    }
  }
  std::string h;
  switch (options.quality) {
    case DownloadQuality::max:
      return "bestvideo[vcodec^=avc]+bestaudio[acodec^=mp4a]/bestvideo[ext=mp4]+bestaudio[ext=m4a]/"
             "best[ext=mp4]/best/bestvideo+bestaudio";
    case DownloadQuality::p1080:
      h = "1080";
      break;
    case DownloadQuality::p720:
      h = "720";
      break;
    case DownloadQuality::p480:
      h = "480";
      break;
    case DownloadQuality::p360:
      h = "360";
      break;
  }
  return "bestvideo[height<=" + h +
         "][vcodec^=avc]+bestaudio[acodec^=mp4a]/bestvideo[height<=" + h +
         "][ext=mp4]+bestaudio[ext=m4a]/best[height<=" + h + "]/bestvideo[height<=" + h +
         "]+bestaudio/best/bestvideo+bestaudio";
}

// Removes the run's temporary folder with everything yt-dlp left in it.
class TempDirGuard {
 public:
  explicit TempDirGuard(fs::path path) : path_(std::move(path)) {}
  ~TempDirGuard() { remove_once(); }
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;

  bool remove_once() const {
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (!ec) return true;
    std::error_code sec;
    return !fs::exists(fs::symlink_status(path_, sec));
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The file that yt-dlp named as saved, when it is an entry directly in the
// run's folder: never the folder itself, nor anything outside it.
std::optional<fs::path> saved_file(const std::optional<std::string>& printed,
                                   const fs::path& run_folder) {
  if (!printed) return std::nullopt;
  const fs::path saved = fs::path(*printed).lexically_normal();
  // "<run folder>/" and "<run folder>/." normalise to a path without a name.
  if (!saved.has_filename() || saved.parent_path() != run_folder) return std::nullopt;
  return saved;
}

// Moves every regular file still in the run's folder into the home folder
// under a free name, each forced to the disk first; the caller syncs the home
// folder. The run's folder is about to be removed: a file that cannot be
// moved stays in it and goes with it.
void keep_run_files(const fs::path& run_folder, const fs::path& home) {
  std::error_code ec;
  fs::directory_iterator it(run_folder, ec);
  if (ec) return;
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (fs::is_regular_file(it->symlink_status(sec))) files.push_back(it->path());
  }
  for (const auto& file : files) {
    if (sync_file(file)) (void)place_unique(file, home / file.filename());
  }
}

std::string end_status_text(const ExitStatus& status) {
  return status.text();
}

}  // namespace

std::string temp_dir_name(std::uint64_t pid, std::uint64_t nanos, std::uint32_t counter) {
  return ".qmv-ytdlp-" + to_hex(pid) + "-" + to_hex(nanos) + "-" + to_hex(counter);
}

Command ytdlp_command(const fs::path& executable) {
  Command command(executable);
  command.in = Stdio::null;
  command.out = Stdio::pipe;
  command.err = Stdio::pipe;
  return command;
}

std::vector<std::string> ytdlp_arguments(const RunOptions& options, std::string_view url,
                                         const fs::path& home, const fs::path& temp) {
  std::vector<std::string> args = {
      "--ignore-config",
      "--no-plugin-dirs",
      "--no-update",
      "--no-playlist",
      "--playlist-items=1",
      "--color=never",
      "--concurrent-fragments=4",
      "--http-chunk-size=10M",
      "--progress",
      "--newline",
      "--progress-template=download:QMVP %(info.vcodec)s "
      "%(progress.{downloaded_bytes,total_bytes,total_bytes_estimate,speed})j",
      "--progress-template=postprocess:QMVX %(progress.postprocessor)s",
      "--print=after_move:QMVF %(filepath)j",
      "--output=%(title).80B [%(id)s]%(height& {}p|)s.%(ext)s",
      "--paths=home:" + home.string(),
      "--paths=temp:" + temp.string(),
      "--ffmpeg-location=" + options.ffmpeg_path.string(),
      "--format=" + format_selection(options),
  };
  if (options.audio) {
    args.push_back("--extract-audio");
    args.push_back("--audio-format=" + std::string(to_text(options.audio_format)));
  } else {
    args.push_back("--merge-output-format=mp4");
  }
  args.push_back("--");
  args.emplace_back(url);
  return args;
}

std::expected<SavedFile, YtdlpError> run_ytdlp(RunOptions options, const CancelToken& cancel,
                                               YtdlpEventSender events) {
  if (cancel.is_cancelled()) return std::unexpected(YtdlpError::cancelled());

  auto url = Url::parse(trim(options.url));
  if (!url) return std::unexpected(YtdlpError::invalid_request(url.error().message()));
  if (url->scheme() != "http" && url->scheme() != "https") {
    return std::unexpected(
        YtdlpError::invalid_request("unsupported URL scheme " + std::string(url->scheme())));
  }
  std::error_code ec;
  if (!fs::is_regular_file(options.ffmpeg_path, ec)) {
    return std::unexpected(
        YtdlpError::invalid_request("ffmpeg not found: " + path_to_text(options.ffmpeg_path)));
  }

  auto home_path = absolute_path(options.output_dir);
  if (!home_path) return std::unexpected(YtdlpError::io(home_path.error()));
  const fs::path& home = *home_path;
  fs::create_directories(home, ec);
  if (ec) return std::unexpected(io_from(ec));

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const fs::path temp_path =
      home / temp_dir_name(static_cast<std::uint64_t>(::getpid()),
                           nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos),
                           run_counter.fetch_add(1, std::memory_order_relaxed));
  if (::mkdir(temp_path.c_str(), 0700) != 0) {
    return std::unexpected(YtdlpError::io(IoError::last()));
  }
  TempDirGuard temp(temp_path);

  auto command = ytdlp_command(options.executable);
  // yt-dlp saves into the run's own empty folder, never into the download
  // folder itself: there it would take a file of the same name for its own
  // work, converting, deleting or handing back a file that an earlier
  // download left. The result moves out under a free name at the end.
  command.args = ytdlp_arguments(options, url->href(), temp_path, temp_path);
  auto process = Process::start(command);
  if (!process) return std::unexpected(YtdlpError::io(process.error().error));

  YtdlpPipeReader out(events);
  YtdlpPipeReader err(events);
  process->read_stdout(
      OutputReader{[&out](std::string_view b) { out.feed(b); }, [&out] { out.finish(); }});
  process->read_stderr(
      OutputReader{[&err](std::string_view b) { err.feed(b); }, [&err] { err.finish(); }});
  auto status = process->wait(cancel);
  // The whole tree goes, also after a normal exit: ffmpeg children that
  // yt-dlp left behind must not outlive the run.
  process->kill_tree();

  if (!status) {
    if (status.error().kind == ProcessError::Kind::cancelled) {
      for (int attempt = 1; !temp.remove_once() && attempt < 20; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return std::unexpected(YtdlpError::cancelled());
    }
    return std::unexpected(YtdlpError::io(status.error().error));
  }
  if (!status->success()) {
    return std::unexpected(YtdlpError::failed(end_status_text(*status), tail_text(err.tail())));
  }
  const auto no_file_saved = YtdlpError::failed("no file saved", tail_text(err.tail()));
  auto result = [&]() -> std::expected<SavedFile, YtdlpError> {
    auto saved = saved_file(out.saved_path(), temp_path);
    if (!saved) return std::unexpected(no_file_saved);
    // The data reaches the disk before the file takes its final name.
    auto size = sync_file(*saved);
    if (!size) {
      // A link or a FIFO under that name is no file this run saved.
      if (is_foreign_file_error(size.error())) return std::unexpected(no_file_saved);
      return std::unexpected(YtdlpError::io(size.error()));
    }
    auto placed = place_unique(*saved, home / saved->filename());
    if (!placed) return std::unexpected(YtdlpError::io(placed.error()));
    return SavedFile{std::move(*placed), *size};
  }();
  // yt-dlp ended well, so whatever else it left in the run's folder is
  // finished work of this run too: none of it may go with the folder.
  keep_run_files(temp_path, home);
  // The names reach the disk before success is told: a power cut after
  // "done" must not leave an empty or short file.
  auto synced = sync_folder(home);
  if (!result) return result;
  if (!synced) return std::unexpected(YtdlpError::io(synced.error()));
  temp.remove_once();
  return result;
}

}  // namespace qmv::ytdlp
