#include <gtest/gtest.h>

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
TEST(RealYtdlp, DownloadsADirectMediaFile) {
  if (!fs::exists("/usr/bin/yt-dlp") || !fs::exists("/usr/bin/ffmpeg")) {
    GTEST_SKIP() << "yt-dlp or ffmpeg is not installed";
  }
  qmv::test::TempDir dir;
  auto made = qmv::run(
      Command("/usr/bin/ffmpeg",
              {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
               "testsrc=duration=1:size=160x120:rate=10", "-f", "lavfi", "-i", "sine=duration=1",
               "-c:v", "libx264", "-c:a", "aac", "-shortest", (dir / "clip.mp4").string()}));
  ASSERT_TRUE(made && made->status.success()) << (made ? made->err.bytes() : "");
  const std::string clip = qmv::test::read_all(dir / "clip.mp4");

  qmv::test::HttpServer server;
  server.put("/media/clip.mp4", qmv::test::ServedFile{clip, "", "", "video/mp4"});

  RunOptions options;
  options.executable = qmv::test::write_script(dir.path(), "yt-dlp-wrapper", R"(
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
  options.ffmpeg_path = "/usr/bin/ffmpeg";
  options.url = server.url("/media/clip.mp4");
  options.output_dir = dir / "out";

  YtdlpEventSender events(8);
  auto saved = run_ytdlp(options, CancelToken(), events);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->path.parent_path(), fs::absolute(dir / "out"));
  EXPECT_EQ(saved->path.extension(), ".mp4");
  EXPECT_EQ(saved->size, clip.size());
  EXPECT_EQ(qmv::test::read_all(saved->path), clip);
  bool progressed = false;
  while (auto e = events.receive_for(std::chrono::milliseconds(0))) {
    progressed |= e->kind == YtdlpEvent::Kind::Progress;
  }
  EXPECT_TRUE(progressed);
  for (const auto& e : fs::directory_iterator(dir / "out")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".qmv-ytdlp-")) << e.path();
  }
}

}  // namespace
}  // namespace qmv::ytdlp
