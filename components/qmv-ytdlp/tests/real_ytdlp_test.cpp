/*
 * Runs run_ytdlp end to end against the installed yt-dlp and ffmpeg, and skips when either is
 * missing. SetUp makes a one-second H.264 and AAC clip with ffmpeg and serves its bytes from a
 * loopback HttpServer. options() sends each run through a wrapper script at that URL. The tests
 * check that the saved files match the served bytes, that progress events arrive, and that no run
 * folder is left behind.
 */
#include <gtest/gtest.h>

#include "qmv/core/paths.hpp"
#include "qmv/core/process.hpp"
#include "qmv/test/fake_tool.hpp"
#include "qmv/test/http_server.hpp"
#include "qmv/test/temp_dir.hpp"
#include "qmv/ytdlp/run.hpp"

namespace qmv::ytdlp {
namespace {

namespace fs = std::filesystem;

// The system's yt-dlp downloads a small clip from a loopback server. It is
// older than the options --color and --no-plugin-dirs, so a wrapper drops them.
class RealYtdlp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/yt-dlp") || !fs::exists("/usr/bin/ffmpeg")) {
      GTEST_SKIP() << "yt-dlp or ffmpeg is not installed";
    }
    // A generated test pattern and a sine tone, cut to the shorter input by -shortest, give a
    // small file with both a video and an audio stream.
    auto made = qmv::run(
        Command("/usr/bin/ffmpeg",
                {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                 "testsrc=duration=1:size=160x120:rate=10", "-f", "lavfi", "-i", "sine=duration=1",
                 "-c:v", "libx264", "-c:a", "aac", "-shortest", (dir / "clip.mp4").string()}));
    // ffmpeg's error output is shown only when it ran but exited badly.
    ASSERT_TRUE(made && made->status.success()) << (made ? made->err.bytes() : "");
    clip = qmv::test::read_all(dir / "clip.mp4");
    server.put("/media/clip.mp4", qmv::test::ServedFile{clip, "", "", "video/mp4"});
  }

  RunOptions options() {
    RunOptions o;
    // The for list is expanded before the loop, so each argument is shifted off and appended again
    // unless it is one of the dropped options. Unsetting the proxies keeps the request on
    // loopback.
    o.executable = qmv::test::write_script(dir.path(), "yt-dlp-wrapper", R"(
for a in "$@"; do
  shift
  case "$a" in
    --color=*|--no-plugin-dirs) ;;
    *) set -- "$@" "$a" ;;
  esac
done
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
exec /usr/bin/yt-dlp "$@"
)");
    o.ffmpeg_path = "/usr/bin/ffmpeg";
    o.url = server.url("/media/clip.mp4");
    o.output_dir = dir / "out";
    return o;
  }

  void expect_no_run_folder_left() {
    // Run folders carry the .qmv-ytdlp- prefix; any entry with it means a run failed to clean up.
    for (const auto& e : fs::directory_iterator(dir / "out")) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".qmv-ytdlp-")) << e.path();
    }
  }

  qmv::test::TempDir dir;
  qmv::test::HttpServer server;
  std::string clip;
};

TEST_F(RealYtdlp, DownloadsADirectMediaFile) {
  YtdlpEventSender events(8);
  auto saved = run_ytdlp(options(), CancelToken(), events);
  ASSERT_TRUE(saved) << saved.error().message();
  // The result lands directly in the download folder, named by its absolute path.
  EXPECT_EQ(saved->path.parent_path(), fs::absolute(dir / "out"));
  EXPECT_EQ(saved->path.extension(), ".mp4");
  EXPECT_EQ(saved->size, clip.size());
  EXPECT_EQ(qmv::test::read_all(saved->path), clip);
  bool progressed = false;
  // With a channel of 8, later events may be dropped; one progress event is enough to pass.
  while (auto e = events.receive_for(std::chrono::milliseconds(0))) {
    progressed |= e->kind == YtdlpEvent::Kind::Progress;
  }
  EXPECT_TRUE(progressed);
  expect_no_run_folder_left();
}

// The same link saved three times into one folder: every run keeps its own
// file, and no run converts, deletes or hands back an earlier one.
TEST_F(RealYtdlp, TheSameLinkAsVideoThenAudioThenVideoGivesThreeFiles) {
  YtdlpEventSender events(8);
  auto video = run_ytdlp(options(), CancelToken(), events);
  ASSERT_TRUE(video) << video.error().message();
  auto audio_options = options();
  audio_options.audio = true;
  audio_options.audio_format = AudioFormat::mp3;
  auto audio = run_ytdlp(audio_options, CancelToken(), events);
  ASSERT_TRUE(audio) << audio.error().message();
  auto again = run_ytdlp(options(), CancelToken(), events);
  ASSERT_TRUE(again) << again.error().message();

  EXPECT_EQ(audio->path.extension(), ".mp3");
  EXPECT_EQ(again->path.extension(), ".mp4");
  EXPECT_NE(video->path, again->path);
  // The first run's name is already taken and the mp3 has a different extension, so the third run
  // takes candidate 1 of the first name.
  EXPECT_EQ(again->path, candidate_name(video->path, 1));
  EXPECT_EQ(qmv::test::read_all(video->path), clip);
  EXPECT_EQ(qmv::test::read_all(again->path), clip);
  EXPECT_EQ(fs::file_size(audio->path), audio->size);
  EXPECT_GT(audio->size, 0u);
  std::size_t files = 0;
  // Only regular files are counted, so a left run folder is caught by the next check instead.
  for (const auto& e : fs::directory_iterator(dir / "out")) files += e.is_regular_file();
  EXPECT_EQ(files, 3u);
  expect_no_run_folder_left();
}

}  // namespace
}  // namespace qmv::ytdlp
