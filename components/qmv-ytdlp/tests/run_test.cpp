#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "qmv/core/task.hpp"
#include "qmv/test/fake_tool.hpp"
#include "qmv/test/processes.hpp"
#include "qmv/test/refused_locks.hpp"
#include "qmv/test/temp_dir.hpp"
#include "qmv/ytdlp/run.hpp"

namespace {

// Every fsync of this test program, as the path its descriptor had then, so
// that a test sees what reached the disk before a file took its name; and
// the end of the paths whose fsync fails with EIO, as a failing disk would.
std::mutex synced_mutex;
std::vector<std::string> synced_paths;
std::string failing_sync_path;
// The source path of the rename that fails with EIO.
std::string failing_rename_source;

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  static const auto real =
      reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "rename"));
  {
    std::lock_guard lock(synced_mutex);
    if (!failing_rename_source.empty() && failing_rename_source == from) {
      errno = EIO;
      return -1;
    }
  }
  return real(from, to);
}

extern "C" int fsync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  char target[4096];
  const ssize_t n =
      ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
  if (n > 0) {
    std::lock_guard lock(synced_mutex);
    synced_paths.emplace_back(target, static_cast<std::size_t>(n));
    if (!failing_sync_path.empty() && synced_paths.back().ends_with(failing_sync_path)) {
      errno = EIO;
      return -1;
    }
  }
  return real(fd);
}

namespace qmv::ytdlp {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> take_synced_paths() {
  std::lock_guard lock(synced_mutex);
  return std::exchange(synced_paths, {});
}

// Sets one of the failing paths above until the object goes.
class FailingPath {
 public:
  FailingPath(std::string& slot, std::string value) : slot_(slot) {
    std::lock_guard lock(synced_mutex);
    slot_ = std::move(value);
  }
  ~FailingPath() {
    std::lock_guard lock(synced_mutex);
    slot_.clear();
  }
  FailingPath(const FailingPath&) = delete;
  FailingPath& operator=(const FailingPath&) = delete;

 private:
  std::string& slot_;
};

// Makes every fsync of a path that ends in `end` fail until the object goes.
struct FailingSync : FailingPath {
  explicit FailingSync(std::string end) : FailingPath(failing_sync_path, std::move(end)) {}
};

// Makes every rename from `source` fail until the object goes.
struct FailingRename : FailingPath {
  explicit FailingRename(std::string source)
      : FailingPath(failing_rename_source, std::move(source)) {}
};

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

using qmv::test::read_calls;
using qmv::test::write_recording_script;

// Finds the folders a fake yt-dlp was given, then runs the test's part.
constexpr std::string_view kFindPaths = R"(
for a in "$@"; do
  case "$a" in
    --paths=home:*) home="${a#--paths=home:}" ;;
    --paths=temp:*) temp="${a#--paths=temp:}" ;;
  esac
done
[ -d "$temp" ] || { echo "no temp folder" >&2; exit 9; }
)";

class Runner : public ::testing::Test {
 protected:
  RunOptions options(const std::string& body) {
    RunOptions o;
    o.executable =
        write_recording_script(dir_.path(), "yt-dlp", args_, std::string(kFindPaths) + body);
    o.ffmpeg_path = dir_.write("ffmpeg", "");
    o.url = "https://example.com/watch?v=1";
    o.output_dir = dir_ / "out";
    return o;
  }
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    if (!fs::exists(dir_ / "out")) return out;
    for (const auto& e : fs::directory_iterator(dir_ / "out")) {
      auto name = e.path().filename().string();
      if (name.starts_with(".qmv-ytdlp-")) out.push_back(name);
    }
    return out;
  }
  std::vector<YtdlpEvent> drain() {
    std::vector<YtdlpEvent> out;
    while (auto e = events_.receive_for(std::chrono::milliseconds(0))) out.push_back(*e);
    return out;
  }
  qmv::test::TempDir dir_;
  fs::path args_ = dir_ / "args";
  YtdlpEventSender events_{8};
};

TEST_F(Runner, SavesTheFileAndPassesTheFixedCommandLine) {
  auto o = options(R"(
echo "QMVP avc1.64001F {\"downloaded_bytes\": 100, \"total_bytes\": 400, \"speed\": 50.5}"
echo "[download] 25% of 400B" >&2
echo "QMVP none {\"downloaded_bytes\": 400, \"total_bytes\": null, \"total_bytes_estimate\": 400}"
echo "QMVX Merger"
printf 'media bytes' > "$home/Title [id] 720p.mp4"
echo "QMVF \"$home/Title [id] 720p.mp4\""
)");
  o.url = "  HTTPS://Example.COM:443/watch?v=1 \n";
  o.quality = DownloadQuality::p720;
  auto saved = run_ytdlp(o, CancelToken(), events_);
  ASSERT_TRUE(saved) << saved.error().message();
  const fs::path home = fs::absolute(dir_ / "out");
  EXPECT_EQ(saved->path, home / "Title [id] 720p.mp4");
  EXPECT_EQ(saved->size, 11u);
  EXPECT_TRUE(leftovers().empty());

  auto events = drain();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].progress, (YtdlpProgress{400, 50, 100, false}));
  EXPECT_EQ(events[1].progress, (YtdlpProgress{400, std::nullopt, 400, true}));
  EXPECT_EQ(events[2].kind, YtdlpEvent::Kind::PostProcess);

  auto calls = read_calls(args_);
  ASSERT_EQ(calls.size(), 1u);
  const auto& args = calls[0];
  ASSERT_EQ(args.size(), 21u);
  const std::string temp = args[15].substr(std::string("--paths=temp:").size());
  EXPECT_EQ(fs::path(temp).parent_path(), home);
  EXPECT_TRUE(fs::path(temp).filename().string().starts_with(".qmv-ytdlp-"));
  const std::vector<std::string> expected = {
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
      // yt-dlp works and saves in the run's own folder.
      "--paths=home:" + temp,
      "--paths=temp:" + temp,
      "--ffmpeg-location=" + o.ffmpeg_path.string(),
      "--format=bestvideo[height<=720][vcodec^=avc]+bestaudio[acodec^=mp4a]/"
      "bestvideo[height<=720][ext=mp4]+bestaudio[ext=m4a]/best[height<=720]/"
      "bestvideo[height<=720]+bestaudio/best/bestvideo+bestaudio",
      "--merge-output-format=mp4",
      "--",
      "https://example.com/watch?v=1",
  };
  EXPECT_EQ(args, expected);
}

TEST_F(Runner, NeverTouchesAFileThatWasThereBefore) {
  dir_.write("out/Title [id].mp4", "old");
  dir_.write("out/Title [id] (1).mp4", "old 1");
  auto saved = run_ytdlp(options(R"(
[ -e "$home/Title [id].mp4" ] && exit 7
printf 'new' > "$home/Title [id].mp4"
echo "QMVF \"$home/Title [id].mp4\""
)"),
                         CancelToken(), events_);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->path, fs::absolute(dir_ / "out/Title [id] (2).mp4"));
  EXPECT_EQ(saved->size, 3u);
  EXPECT_EQ(qmv::test::read_all(saved->path), "new");
  EXPECT_EQ(qmv::test::read_all(dir_ / "out/Title [id].mp4"), "old");
  EXPECT_EQ(qmv::test::read_all(dir_ / "out/Title [id] (1).mp4"), "old 1");

  // A saved path outside the run's folder is no file of this run.
  const auto before = fs::absolute(dir_ / "out/Title [id].mp4").string();
  auto elsewhere =
      run_ytdlp(options("echo \"QMVF \\\"" + before + "\\\"\""), CancelToken(), events_);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message(), "yt-dlp failed (no file saved): ");
  EXPECT_EQ(qmv::test::read_all(dir_ / "out/Title [id].mp4"), "old");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Runner, TheResultIsOnTheDiskBeforeItIsNamedAndReported) {
  auto o = options(R"(
printf 'media' > "$home/a.mp4"
echo "QMVF \"$home/a.mp4\""
)");
  take_synced_paths();
  auto saved = run_ytdlp(o, CancelToken(), events_);
  ASSERT_TRUE(saved) << saved.error().message();
  const fs::path home = fs::absolute(dir_ / "out");
  EXPECT_EQ(saved->path, home / "a.mp4");
  EXPECT_EQ(saved->size, 5u);
  const std::string temp =
      read_calls(args_).at(0).at(15).substr(std::string("--paths=temp:").size());
  // The file's data, under its name in the run's folder; then the download
  // folder that now holds its final name.
  const std::vector<std::string> expected = {temp + "/a.mp4", home.string()};
  EXPECT_EQ(take_synced_paths(), expected);
  EXPECT_TRUE(leftovers().empty());
}

// The saved path must name a regular file directly in the run's folder:
// never the folder itself, a link out of it, or some other kind of file.
TEST_F(Runner, OnlyARegularFileInTheRunFolderIsTheResult) {
  const auto outside = dir_.write("outside.mp4", "not the run's");
  const std::string no_file = "yt-dlp failed (no file saved): ";
  struct Case {
    const char* name;
    std::string script;
  };
  const Case cases[] = {
      {"the run folder", R"(echo "QMVF \"$home/\"")"},
      {"the run folder as .", R"(echo "QMVF \"$home/.\"")"},
      {"a path through ..", R"(echo "QMVF \"$home/x/..\"")"},
      {"a sub-folder",
       "mkdir \"$home/sub\"\n"
       R"(echo "QMVF \"$home/sub\"")"},
      {"a link out of it", "ln -s " + qmv::test::shell_quote(outside.string()) +
                               " \"$home/a.mp4\"\n"
                               R"(echo "QMVF \"$home/a.mp4\"")"},
      {"a FIFO",
       "mkfifo \"$home/a.mp4\"\n"
       R"(echo "QMVF \"$home/a.mp4\"")"},
      // A second name of a file elsewhere would hand that file over.
      {"a hard link", "ln " + qmv::test::shell_quote(outside.string()) +
                          " \"$home/a.mp4\"\n"
                          R"(echo "QMVF \"$home/a.mp4\"")"},
      // The system reads the name only up to the NUL: another file.
      {"a NUL in the name",
       "printf media > \"$home/a.mp4\"\n"
       R"(echo "QMVF \"$home/a.mp4\u0000.txt\"")"},
      {"unfinished work",
       "printf part > \"$home/a.mp4.part\"\n"
       R"(echo "QMVF \"$home/a.mp4.part\"")"},
  };
  for (const auto& c : cases) {
    auto o = options(c.script);
    o.output_dir = dir_ / c.name;
    auto saved = run_ytdlp(o, CancelToken(), events_);
    EXPECT_FALSE(saved) << c.name << ": " << saved->path;
    if (saved) continue;
    EXPECT_EQ(saved.error().message(), no_file) << c.name;
    EXPECT_TRUE(fs::is_empty(o.output_dir)) << c.name;
  }
  EXPECT_EQ(qmv::test::read_all(outside), "not the run's");
  EXPECT_EQ(fs::hard_link_count(outside), 1u);

  // A file it names that is not there is a file error, not a run that
  // saved nothing.
  auto o = options(R"(echo "QMVF \"$home/gone.mp4\"")");
  o.output_dir = dir_ / "gone";
  auto gone = run_ytdlp(o, CancelToken(), events_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), YtdlpError::Kind::Io);
  EXPECT_EQ(gone.error().message(), "No such file or directory (os error 2)");
  EXPECT_FALSE(gone.error().kept());
  EXPECT_TRUE(fs::is_empty(o.output_dir));
}

// A run that ends well keeps the file it names and every other file it
// finished beside it under free names. yt-dlp's unfinished work (partial
// downloads, fragments, their state, a post-processor's output before it took
// its name) and a second name of a file elsewhere go with the run's folder;
// a failed run keeps nothing.
TEST_F(Runner, OnlyFinishedFilesOfARunThatEndedWellAreKept) {
  const auto outside = dir_.write("outside.m4a", "not the run's");
  dir_.write("out/b.m4a", "old");
  auto saved = run_ytdlp(options("outside=" + qmv::test::shell_quote(outside.string()) + R"(
printf 'video' > "$home/a.mp4"
printf 'audio' > "$home/b.m4a"
n=0
while [ $n -lt 20 ]; do printf frag > "$home/a.f137.mp4.part-Frag$n"; n=$((n + 1)); done
printf part > "$home/a.f137.mp4.part-Frag20.part"
printf part > "$home/a.f140.m4a.part"
printf '{}' > "$home/a.f137.mp4.ytdl"
printf temp > "$home/a.temp.mp4"
ln "$outside" "$home/c.m4a"
echo "QMVF \"$home/a.mp4\""
)"),
                         CancelToken(), events_);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->path, fs::absolute(dir_ / "out/a.mp4"));
  EXPECT_EQ(names_in(dir_ / "out"), (std::set<std::string>{"a.mp4", "b.m4a", "b (1).m4a"}));
  EXPECT_EQ(qmv::test::read_all(dir_ / "out/a.mp4"), "video");
  EXPECT_EQ(qmv::test::read_all(dir_ / "out/b.m4a"), "old");
  EXPECT_EQ(qmv::test::read_all(dir_ / "out/b (1).m4a"), "audio");
  EXPECT_EQ(fs::hard_link_count(outside), 1u);

  const std::set<std::string> before = names_in(dir_ / "out");
  // A run that exited well but names no file of its own failed.
  auto unnamed = run_ytdlp(options(R"(printf 'clip' > "$home/c.mp4")"), CancelToken(), events_);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message(), "yt-dlp failed (no file saved): ");
  EXPECT_EQ(names_in(dir_ / "out"), before);

  auto exit1 = run_ytdlp(options("printf clip > \"$home/d.mp4\"\nexit 1"), CancelToken(), events_);
  ASSERT_FALSE(exit1);
  EXPECT_EQ(names_in(dir_ / "out"), before);
}

// When the run's files cannot be made durable in the download folder the
// item fails with that I/O error, so the run takes back what it placed: its
// files wait in the run's folder, which stays under a name that no sweep
// takes, and the error names where the result waits.
TEST_F(Runner, AFailedSyncTakesThePlacedFilesBack) {
  const fs::path home = fs::absolute(dir_ / "out");
  const std::string failing[] = {
      home.string(),  // the folder, after every file took its name
      "/b.m4a",       // a second file's data, after the result took its name
  };
  for (const auto& end : failing) {
    fs::remove_all(home);
    auto o = options(R"(
printf 'video' > "$home/a.mp4"
printf 'audio' > "$home/b.m4a"
printf frag > "$home/a.mp4.part-Frag1"
echo "QMVF \"$home/a.mp4\""
)");
    std::expected<SavedFile, YtdlpError> saved;
    {
      FailingSync failing_sync(end);
      saved = run_ytdlp(o, CancelToken(), events_);
    }
    ASSERT_FALSE(saved) << end;
    EXPECT_EQ(saved.error().kind(), YtdlpError::Kind::Io);
    const auto kept = leftovers();
    ASSERT_EQ(kept.size(), 1u) << end;
    EXPECT_EQ(names_in(home), std::set<std::string>{kept[0]}) << end;
    EXPECT_TRUE(kept[0].ends_with(".kept")) << kept[0];
    EXPECT_FALSE(is_temp_dir_name(kept[0])) << kept[0];
    const fs::path waits = home / kept[0] / "a.mp4";
    EXPECT_EQ(saved.error().kept(), waits);
    EXPECT_EQ(saved.error().message(),
              "Input/output error (os error 5) (saved file kept at " + waits.string() + ")");
    EXPECT_EQ(qmv::test::read_all(waits), "video");
    EXPECT_EQ(qmv::test::read_all(home / kept[0] / "b.m4a"), "audio");
  }
}

// A placed file that cannot go back keeps its final name: the error names
// it there, and nothing else holds a copy.
TEST_F(Runner, AResultThatCannotGoBackIsReportedWhereItIs) {
  const fs::path home = fs::absolute(dir_ / "out");
  auto o = options(R"(
printf 'video' > "$home/a.mp4"
echo "QMVF \"$home/a.mp4\""
)");
  std::expected<SavedFile, YtdlpError> saved;
  {
    FailingSync failing_sync(home.string());
    FailingRename failing_rename((home / "a.mp4").string());
    saved = run_ytdlp(o, CancelToken(), events_);
  }
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kept(), home / "a.mp4");
  EXPECT_EQ(saved.error().message(), "Input/output error (os error 5) (saved file kept at " +
                                         (home / "a.mp4").string() + ")");
  EXPECT_EQ(qmv::test::read_all(home / "a.mp4"), "video");
  const auto kept = leftovers();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(fs::is_empty(home / kept[0]));
}

// Another instance's start-up sweep, over and over while runs make and use
// their folders: it takes only folders no run holds, so every run ends
// well, also where only writers get exclusive locks. What the runs leave in
// the download folder is their results alone.
TEST_F(Runner, SweepsThatRaceTheRunsLeaveTheirFoldersAlone) {
  const fs::path home = dir_ / "out";
  fs::create_directories(home);
  for (const bool writers_only : {false, true}) {
    SCOPED_TRACE(writers_only ? "only writers lock" : "any descriptor locks");
    qmv::test::exclusive_locks_need_write = writers_only;
    std::atomic<bool> stop{false};
    std::thread sweeper([&] {
      while (!stop) {
        std::error_code ec;
        for (fs::directory_iterator it(home, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
          if (is_temp_dir_name(it->path().filename().string())) remove_left_run_folder(it->path());
        }
      }
    });
    for (int i = 0; i < 20; ++i) {
      auto saved = run_ytdlp(options("printf v > \"$home/a.mp4\"\n"
                                     "echo \"QMVF \\\"$home/a.mp4\\\"\"\n"),
                             CancelToken(), events_);
      EXPECT_TRUE(saved) << saved.error().message();
    }
    stop = true;
    sweeper.join();
    qmv::test::exclusive_locks_need_write = false;
    EXPECT_TRUE(leftovers().empty());
    for (const auto& name : names_in(home)) EXPECT_TRUE(name.starts_with("a")) << name;
    fs::remove_all(home);
    fs::create_directories(home);
  }
}

TEST_F(Runner, ARelativeDownloadFolderIsNormalisedFirst) {
  auto o = options(R"(
printf x > "$home/a.mp4"
echo "QMVF \"$home/a.mp4\""
)");
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_.path());
  o.output_dir = "made/../out";
  auto saved = run_ytdlp(o, CancelToken(), events_);
  fs::current_path(cwd);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->path, dir_ / "out/a.mp4");
  EXPECT_FALSE(fs::exists(dir_ / "made"));
}

TEST_F(Runner, FormatSelections) {
  struct Case {
    bool audio;
    AudioFormat format;
    DownloadQuality quality;
    std::vector<std::string> tail;  // from "--format=" on
  };
  const Case cases[] = {
      {true,
       AudioFormat::mp3,
       DownloadQuality::p360,
       {"--format=bestaudio/best", "--extract-audio", "--audio-format=mp3"}},
      {true,
       AudioFormat::m4a,
       DownloadQuality::max,
       {"--format=bestaudio[ext=m4a]/bestaudio/best", "--extract-audio", "--audio-format=m4a"}},
      {true,
       AudioFormat::opus,
       DownloadQuality::max,
       {"--format=bestaudio[acodec=opus]/bestaudio/best", "--extract-audio",
        "--audio-format=opus"}},
      {false,
       AudioFormat::opus,
       DownloadQuality::max,
       {"--format=bestvideo[vcodec^=avc]+bestaudio[acodec^=mp4a]/bestvideo[ext=mp4]+bestaudio[ext="
        "m4a]/best[ext=mp4]/best/bestvideo+bestaudio",
        "--merge-output-format=mp4"}},
      {false,
       AudioFormat::mp3,
       DownloadQuality::p1080,
       {"--format=bestvideo[height<=1080][vcodec^=avc]+bestaudio[acodec^=mp4a]/bestvideo[height<="
        "1080][ext=mp4]+bestaudio[ext=m4a]/best[height<=1080]/bestvideo[height<=1080]+bestaudio/"
        "best/bestvideo+bestaudio",
        "--merge-output-format=mp4"}},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.audio = c.audio;
    o.audio_format = c.format;
    o.quality = c.quality;
    auto args = ytdlp_arguments(o, "https://h/", "/home", "/home/t");
    ASSERT_EQ(args.size(), c.audio ? 22u : 21u);
    std::vector<std::string> tail(args.begin() + 17, args.end() - 2);
    EXPECT_EQ(tail, c.tail);
  }
}

TEST_F(Runner, FailuresCarryTheStatusAndTheErrorTail) {
  auto exit1 = run_ytdlp(options(R"(
echo "lots of output"
echo "WARNING: w" >&2
echo "ERROR: [generic] Unsupported URL: x" >&2
exit 1
)"),
                         CancelToken(), events_);
  ASSERT_FALSE(exit1);
  EXPECT_EQ(exit1.error().kind(), YtdlpError::Kind::Failed);
  EXPECT_EQ(exit1.error().status_text(), "exit code: 1");
  EXPECT_EQ(exit1.error().tail(), "WARNING: w\nERROR: [generic] Unsupported URL: x");

  auto on_stderr = run_ytdlp(options(R"(
printf x > "$home/a.mp4"
echo "QMVF \"$home/a.mp4\"" >&2
)"),
                             CancelToken(), events_);
  ASSERT_FALSE(on_stderr);
  EXPECT_EQ(on_stderr.error().message(), "yt-dlp failed (no file saved): ");

  auto killed = run_ytdlp(options("kill -9 $$"), CancelToken(), events_);
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().status_text(), "killed by signal 9 (SIGKILL)");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Runner, ChecksItsOptionsFirst) {
  auto o = options("exit 0");
  CancelToken cancelled;
  cancelled.cancel();
  auto c = run_ytdlp(o, cancelled, events_);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is_cancelled());
  EXPECT_FALSE(fs::exists(dir_ / "out"));

  struct Case {
    std::string url;
    fs::path ffmpeg;
    fs::path out;
    std::string message;
  };
  const Case cases[] = {
      {"ftp://h/x", o.ffmpeg_path, o.output_dir, "invalid request: unsupported URL scheme ftp"},
      {"not a url", o.ffmpeg_path, o.output_dir, "invalid request: relative URL without a base"},
      {"https://h/", dir_.path(), o.output_dir,
       "invalid request: ffmpeg not found: " + dir_.path().string()},
      {"https://h/", dir_ / "none", o.output_dir,
       "invalid request: ffmpeg not found: " + (dir_ / "none").string()},
      {"https://h/", o.ffmpeg_path, "", "cannot make an empty path absolute"},
  };
  for (const auto& k : cases) {
    auto opts = o;
    opts.url = k.url;
    opts.ffmpeg_path = k.ffmpeg;
    opts.output_dir = k.out;
    auto r = run_ytdlp(opts, CancelToken(), events_);
    ASSERT_FALSE(r) << k.url;
    EXPECT_EQ(r.error().message(), k.message);
  }
  EXPECT_TRUE(read_calls(args_).empty());
}

TEST_F(Runner, AMissingExecutableIsAnIoError) {
  auto o = options("exit 0");
  o.executable = dir_ / "no-such-yt-dlp";
  auto r = run_ytdlp(o, CancelToken(), events_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(dir_ / "out"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Runner, TemporaryFolderNames) {
  EXPECT_EQ(temp_dir_name(0x1f, 0xabc, 0), ".qmv-ytdlp-1f-abc-0");
  EXPECT_EQ(temp_dir_name(1, 0, 0xffffffff), ".qmv-ytdlp-1-0-ffffffff");
  // Exactly the names a run makes; a user's folder of a like name is not one.
  struct Case {
    std::string name;
    bool ours;
  };
  const Case cases[] = {
      {".qmv-ytdlp-1-2-3", true},
      {temp_dir_name(0, 0, 0), true},
      {temp_dir_name(0x1f, 0x188a3b9c4d5e6f70, 7), true},
      {temp_dir_name(UINT64_MAX, UINT64_MAX, UINT32_MAX), true},
      {".qmv-ytdlp-notes", false},
      {".qmv-ytdlp-1a2b", false},
      {".qmv-ytdlp-1-2", false},
      {".qmv-ytdlp-1-2-3-4", false},
      {".qmv-ytdlp-1-2-", false},
      {".qmv-ytdlp--2-3", false},
      {".qmv-ytdlp-1-2-3 ", false},
      {".qmv-ytdlp-1-2-3.bak", false},
      {".qmv-ytdlp-01-2-3", false},
      {".qmv-ytdlp-1-2-00", false},
      {".qmv-ytdlp-A-2-3", false},
      {".qmv-ytdlp-1-2-100000000", false},
      {".qmv-ytdlp-10000000000000000-2-3", false},
      {".qmv-ytdlp-1-10000000000000000-3", false},
      {"qmv-ytdlp-1-2-3", false},
      {".QMV-YTDLP-1-2-3", false},
      {std::string(".qmv-ytdlp-1-2-3\0", 17), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_temp_dir_name(c.name), c.ours) << c.name;
  auto o = options("exit 3");
  ASSERT_FALSE(run_ytdlp(o, CancelToken(), events_));
  ASSERT_FALSE(run_ytdlp(o, CancelToken(), events_));
  auto calls = read_calls(args_);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0][15], calls[1][15]);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Runner, CancellingKillsTheWholeTreeAndRemovesTheTemporaryFolder) {
  const fs::path pid_file = dir_ / "grandchild.pid";
  auto o = options("printf partial > \"$temp/frag\"\nsleep 300 &\necho $! > " + pid_file.string() +
                   ".tmp\nmv " + pid_file.string() + ".tmp " + pid_file.string() +
                   "\necho 'QMVP avc1 {\"downloaded_bytes\":1}'\nwait\n");
  CancelToken cancel;
  auto task = spawn([&] { return run_ytdlp(o, cancel, events_); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t grandchild = std::stoi(qmv::test::read_all(pid_file));
  cancel.cancel();
  auto result = task.join();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().is_cancelled());
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(qmv::test::process_gone_within(grandchild, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace qmv::ytdlp
