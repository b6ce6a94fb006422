#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include "qmv/core/in_use.hpp"
#include "qmv/core/io.hpp"
#include "qmv/core/paths.hpp"
#include "qmv/core/text.hpp"
#include "qmv/core/url.hpp"
#include "qmv/ytdlp/run.hpp"

namespace qmv::ytdlp {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint32_t> run_counter{0};

constexpr std::string_view kTempDirPrefix = ".qmv-ytdlp-";
// Added to the name of a run's folder in which finished files wait.
constexpr std::string_view kKeptSuffix = ".kept";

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

// The file inside a run's folder whose lock is the folder's. It is opened
// for reading and writing: a network file system refuses an exclusive lock
// through a descriptor opened for reading only, and a folder can be opened
// no other way.
constexpr std::string_view kLockFileName = ".lock";

// A run's folder itself, never through a link.
FileHandle open_run_folder(const fs::path& folder) {
  return FileHandle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The lock of a run's folder (see InUseLock), as the sweep asks it: that of
// its lock file; for a folder without one, that of the folder itself, which
// a run holds from the moment it made the folder until it ends, so that a
// run that has not yet made its lock file is seen in use too. None when it
// is no folder of its own.
std::optional<InUseLock> lock_run_folder(const fs::path& folder) {
  FileHandle dir = open_run_folder(folder);
  if (!dir) return std::nullopt;
  FileHandle file(::openat(dir.fd(), std::string(kLockFileName).c_str(),
                           O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return InUseLock::take(file ? file.fd() : dir.fd());
}

// A lock that tells the folder in use by someone else, or gone since it
// was made.
bool lost(const InUseLock& lock) {
  return lock.state() == InUseLock::State::in_use || lock.state() == InUseLock::State::gone;
}

// The run's temporary folder, locked while the run uses it so that no
// start-up sweep, of this instance or of another one on the same download
// folder, takes it for a left one. Removed with everything yt-dlp left in
// it, unless finished files wait in it.
class RunFolder {
 public:
  static std::expected<RunFolder, IoError> create(const fs::path& home) {
    for (int attempt = 1;; ++attempt) {
      const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
      const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
      fs::path path = home / temp_dir_name(static_cast<std::uint64_t>(::getpid()),
                                           nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos),
                                           run_counter.fetch_add(1, std::memory_order_relaxed));
      if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(IoError::last());
      // The folder's own lock first, then the lock file's: a sweep that
      // finds no lock file yet asks the folder.
      FileHandle dir = open_run_folder(path);
      std::optional<InUseLock> folder_lock;
      if (dir) folder_lock = InUseLock::take(dir.fd());
      FileHandle file;
      if (folder_lock && !lost(*folder_lock)) {
        file = FileHandle(::openat(dir.fd(), std::string(kLockFileName).c_str(),
                                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      }
      std::optional<InUseLock> file_lock;
      if (file) file_lock = InUseLock::take(file.fd());
      // A sweep that listed the new folder before it was locked removes it:
      // the run takes another.
      if (!file_lock || lost(*file_lock)) {
        if (attempt < 16) continue;
        return std::unexpected(IoError::from_errno(file_lock ? EWOULDBLOCK : ENOENT));
      }
      // Where nobody can tell, the folder serves unlocked: it is new and its
      // name is this run's alone.
      return RunFolder(std::move(path), std::move(*folder_lock), std::move(*file_lock));
    }
  }
  ~RunFolder() {
    if (!kept_) remove_once();
  }
  RunFolder(RunFolder&& other) noexcept
      : path_(std::move(other.path_)),
        folder_lock_(std::move(other.folder_lock_)),
        file_lock_(std::move(other.file_lock_)),
        kept_(std::exchange(other.kept_, true)) {}
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  bool remove_once() const {
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (!ec) return true;
    std::error_code sec;
    return !fs::exists(fs::symlink_status(path_, sec));
  }
  // Keeps the folder for the finished files that wait in it: it takes a
  // name that no sweep removes, and holds only what the user is to find.
  // Gives where it is now.
  fs::path keep() {
    kept_ = true;
    fs::path kept = path_;
    kept += kKeptSuffix;
    if (::rename(path_.c_str(), kept.c_str()) != 0) return path_;
    (void)::unlink((kept / kLockFileName).c_str());
    return kept;
  }
  const fs::path& path() const { return path_; }

 private:
  RunFolder(fs::path path, InUseLock folder_lock, InUseLock file_lock)
      : path_(std::move(path)),
        folder_lock_(std::move(folder_lock)),
        file_lock_(std::move(file_lock)) {}

  fs::path path_;
  InUseLock folder_lock_;
  InUseLock file_lock_;
  bool kept_ = false;
};

// yt-dlp's names for work it has not finished: a partial download
// ("x.mp4.part"), its fragments ("x.mp4.part-Frag12"), their state
// ("x.mp4.ytdl") and a post-processor's output before it takes its name
// ("x.temp.mp4"). A finished name ends in "[id].ext" or "[id] 720p.ext"
// (the output template), so none of these can be one.
bool is_work_file_name(std::string_view name) {
  if (name.ends_with(".part") || name.ends_with(".ytdl")) return true;
  if (auto frag = name.rfind(".part-Frag"); frag != name.npos) {
    auto digits = name.substr(frag + std::string_view(".part-Frag").size());
    if (!digits.empty() && digits.find_first_not_of("0123456789") == digits.npos) return true;
  }
  auto ext = name.rfind('.');
  return ext != name.npos && name.substr(0, ext).ends_with(".temp");
}

// Whether a file of the run's folder is finished work of this run: a
// regular file with no other name (a hard link would hand over a file from
// elsewhere), neither the folder's lock file nor a name of yt-dlp's
// unfinished work. Nothing else leaves the folder.
std::expected<bool, IoError> is_finished_file(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return std::unexpected(IoError::last());
  const std::string name = file.filename().native();
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && name != kLockFileName &&
         !is_work_file_name(name);
}

// The file that yt-dlp named as saved, when it is an entry directly in the
// run's folder: never the folder itself, nor anything outside it.
std::optional<fs::path> saved_file(const std::optional<std::string>& printed,
                                   const fs::path& run_folder) {
  // The system reads a name only up to a NUL: it would be another file.
  if (!printed || printed->find('\0') != std::string::npos) return std::nullopt;
  const fs::path saved = fs::path(*printed).lexically_normal();
  // "<run folder>/" and "<run folder>/." normalise to a path without a name.
  if (!saved.has_filename() || saved.parent_path() != run_folder) return std::nullopt;
  return saved;
}

// The run's other finished files, in the order the folder lists them.
std::vector<fs::path> other_finished_files(const fs::path& run_folder, const fs::path& result) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(run_folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == result.filename()) continue;
    if (auto finished = is_finished_file(it->path()); finished && *finished) {
      files.push_back(it->path());
    }
  }
  return files;
}

// A placing that failed: its error, and where the result is now.
struct NotPlaced {
  IoError error;
  fs::path result;
};

// Moves the result, then the run's other finished files, into the home
// folder under free names, each forced to the disk before it takes its name
// and the names made durable before success is told: a power cut after
// "done" must not leave an empty or short file. On a failure every file
// already moved goes back into the run's folder, so that no final name is
// left for an item that fails and nothing is lost; the caller keeps that
// folder. A file that cannot go back keeps its final name, and the failure
// says so for the result. Gives the result's final name and size.
std::expected<SavedFile, NotPlaced> keep_finished_files(const fs::path& result,
                                                        const fs::path& run_folder,
                                                        const fs::path& home) {
  struct Moved {
    fs::path from;
    fs::path to;
  };
  std::vector<Moved> moved;
  auto take_back = [&](IoError error) -> std::unexpected<NotPlaced> {
    fs::path result_now = result;
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      if (::rename(it->to.c_str(), it->from.c_str()) != 0 && it->from == result) {
        result_now = it->to;
      }
    }
    return std::unexpected(NotPlaced{std::move(error), std::move(result_now)});
  };
  SavedFile saved;
  std::vector<fs::path> files{result};
  for (auto& other : other_finished_files(run_folder, result)) files.push_back(std::move(other));
  for (const auto& file : files) {
    auto size = sync_file(file);
    if (!size) return take_back(size.error());
    auto placed = place_unique(file, home / file.filename());
    if (!placed) return take_back(placed.error());
    if (moved.empty()) saved = SavedFile{*placed, *size};
    moved.push_back({file, std::move(*placed)});
  }
  if (auto synced = sync_folder(home); !synced) return take_back(synced.error());
  return saved;
}

std::string end_status_text(const ExitStatus& status) {
  return status.text();
}

}  // namespace

std::string temp_dir_name(std::uint64_t pid, std::uint64_t nanos, std::uint32_t counter) {
  return std::string(kTempDirPrefix) + to_hex(pid) + "-" + to_hex(nanos) + "-" + to_hex(counter);
}

bool is_temp_dir_name(std::string_view name) {
  if (!name.starts_with(kTempDirPrefix)) return false;
  name.remove_prefix(kTempDirPrefix.size());
  // The process id, the nanoseconds and the counter as to_hex writes them:
  // lower-case digits without leading zeros, at most as many as their type
  // holds.
  constexpr std::size_t kMaxDigits[] = {16, 16, 8};
  for (std::size_t i = 0; i < std::size(kMaxDigits); ++i) {
    const bool last = i + 1 == std::size(kMaxDigits);
    const auto end = last ? name.size() : name.find('-');
    if (end == name.npos) return false;
    const auto field = name.substr(0, end);
    if (field.empty() || field.size() > kMaxDigits[i] || (field.size() > 1 && field[0] == '0') ||
        field.find_first_not_of("0123456789abcdef") != field.npos) {
      return false;
    }
    name.remove_prefix(last ? end : end + 1);
  }
  return true;
}

std::optional<InUseLock> remove_left_run_folder(const fs::path& folder) {
  // Removed only under its lock: a run that still uses it, in this process
  // or another, holds that lock. A link or a file of the name stays.
  auto lock = lock_run_folder(folder);
  if (lock && lock->held()) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  return lock;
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

  auto run_folder = RunFolder::create(home);
  if (!run_folder) return std::unexpected(YtdlpError::io(run_folder.error()));
  RunFolder temp = std::move(*run_folder);
  const fs::path& temp_path = temp.path();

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
  // A failed run keeps nothing: what it left goes with its folder.
  const auto no_file_saved = YtdlpError::failed("no file saved", tail_text(err.tail()));
  auto saved = saved_file(out.saved_path(), temp_path);
  if (!saved) return std::unexpected(no_file_saved);
  auto finished = is_finished_file(*saved);
  if (!finished) return std::unexpected(YtdlpError::io(finished.error()));
  if (!*finished) return std::unexpected(no_file_saved);
  auto placed = keep_finished_files(*saved, temp_path, home);
  if (!placed) {
    // The files wait in the run's folder, which stays; the user is told
    // where the result is.
    fs::path result = placed.error().result;
    const fs::path folder = temp.keep();
    if (result.parent_path() == temp_path) result = folder / result.filename();
    return std::unexpected(YtdlpError::io(std::move(placed.error().error), std::move(result)));
  }
  temp.remove_once();
  return std::move(*placed);
}

}  // namespace qmv::ytdlp
