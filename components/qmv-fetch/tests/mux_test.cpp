#include "qmv/fetch/mux.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "mux_fixture.hpp"
#include "qmv/core/process.hpp"
#include "qmv/core/task.hpp"
#include "qmv/test/fake_tool.hpp"
#include "qmv/test/temp_dir.hpp"

namespace qmv::fetch {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using qmv::test::TempDir;

TEST(MuxArgs, ConvertAudioBuildsTheCodecArgumentsOfEachFormat) {
  struct Case {
    const char* output;
    Args codec;
  };
  const Case cases[] = {
      {"/d/song.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}},
      {"/d/song.m4a", {"-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart"}},
      {"/d/song.opus", {"-c:a", "libopus", "-b:a", "128k"}},
  };
  for (const auto& c : cases) {
    fs::path output = c.output;
    fs::path part = "/d/x.part";
    auto job = convert_audio_job(part, output);
    ASSERT_TRUE(job) << c.output;
    std::string ext = output.extension().string().substr(1);
    Args expected = {"-nostdin", "-hide_banner",   "-loglevel", "error", "-y",
                     "-i",       "file:/d/x.part", "-map",      "0:a:0", "-vn"};
    expected.insert(expected.end(), c.codec.begin(), c.codec.end());
    expected.push_back("file:/d/x.part.muxing." + ext);
    EXPECT_EQ(ffmpeg_mux_args(*job), expected) << c.output;
  }
}

TEST(MuxArgs, ConvertAudioRefusesOtherExtensionsCaseSensitively) {
  for (const char* name : {"track.M4A", "track.MP3", "track.wav", "track"}) {
    auto job = convert_audio_job("/d/x.part", fs::path("/d") / name);
    ASSERT_FALSE(job) << name;
    std::string ext = fs::path(name).extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    EXPECT_EQ(job.error().message(), "invalid request: no audio format " + ext);
  }
}

TEST(MuxArgs, MuxPicksTheContainerFromTheExtension) {
  struct Case {
    const char* output;
    const char* container;
    bool faststart;
  };
  const Case cases[] = {
      {"clip.mkv", "mkv", false}, {"clip.MOV", "mov", true},    {"clip.avi", "mp4", true},
      {"clip", "mp4", true},      {"clip.webm", "webm", false}, {"clip.m4v", "m4v", true},
      {"clip.TS", "ts", false},   {"clip.flv", "flv", false},
  };
  for (const auto& c : cases) {
    auto job = mux_audio_video_job("/d/v.part", "/d/v.audio.part", fs::path("/d") / c.output);
    Args expected = {
        "-nostdin", "-hide_banner",         "-loglevel", "error", "-y",   "-i",    "file:/d/v.part",
        "-i",       "file:/d/v.audio.part", "-map",      "0:v:0", "-map", "1:a:0", "-c",
        "copy"};
    if (c.faststart) expected.insert(expected.end(), {"-movflags", "+faststart"});
    expected.push_back(std::string("file:/d/v.part.muxing.") + c.container);
    EXPECT_EQ(ffmpeg_mux_args(job), expected) << c.output;
  }
}

// The lines quote the part files by name, and a name is the media's title:
// what reaches the item is shown text, and its end stays when it is long.
TEST(MuxArgs, ErrorTailKeepsTheLastThreeLinesShown) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"one\ntwo\nthree\nfour\n", "two | three | four"},
      {"one\r\ntwo\r\n", "one | two"},
      {"a\nb\nc\nd", "b | c | d"},
      {"a\n\nb\n", "a |  | b"},
      {"", ""},
      {"bad \xff byte\n", "bad \xEF\xBF\xBD byte"},
      {"lone\rcr\n", "lone\\rcr"},
      {"/d/clip \xE2\x80\xAEgpj.exe.mp4.part: Invalid data found when processing input\n",
       "/d/clip \\u202egpj.exe.mp4.part: Invalid data found when processing input"},
      {"Error opening input file http://u:s3cret@h.test/a.m4a\n",
       "Error opening input file http://h.test/a.m4a"},
      {std::string(5000, 'x') + "\nlast line\n",
       "\u2026" + std::string(4096 - 12, 'x') + " | last line"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_tail_text(c.in), c.out) << c.in;
}

// Stands in for ffmpeg: the output path is the last argument behind "file:".
fs::path fake_ffmpeg(const TempDir& dir, const std::string& body) {
  fs::create_directories(dir / "bin");
  return qmv::test::write_script(dir / "bin", "ffmpeg",
                                 "\nfor a in \"$@\"; do out=$a; done\nout=${out#file:}\n" + body);
}

class FakeFfmpeg : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path part = dir.write("v.mp4.part", "video");
  fs::path output = dir / "v.mp4";
  MuxJob job = mux_audio_video_job(part, dir.write("v.mp4.audio.part", "audio"), output);
};

TEST_F(FakeFfmpeg, NonZeroExitReportsTheStatusAndTheTailEvenWithAnOutput) {
  auto ffmpeg = fake_ffmpeg(dir,
                            "printf 'data' > \"$out\"\n"
                            "printf 'l1\\nl2\\nl3\\nl4\\n' >&2\nexit 1\n");
  auto r = run_ffmpeg_mux(ffmpeg, job, output, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not process the media: ffmpeg exit code: 1: l2 | l3 | l4");
  EXPECT_FALSE(fs::exists(job.temp_output));
  EXPECT_FALSE(fs::exists(output));
}

TEST_F(FakeFfmpeg, DeathBySignalIsAFailureEvenWithAnOutput) {
  auto ffmpeg = fake_ffmpeg(dir, "printf 'data' > \"$out\"\necho dying >&2\nkill -9 $$\n");
  auto r = run_ffmpeg_mux(ffmpeg, job, output, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "could not process the media: ffmpeg killed by signal 9 (SIGKILL): dying");
  EXPECT_FALSE(fs::exists(job.temp_output));
  EXPECT_FALSE(fs::exists(output));
}

TEST_F(FakeFfmpeg, MissingOrEmptyOutputFails) {
  auto none = fake_ffmpeg(dir, "exit 0\n");
  auto r = run_ffmpeg_mux(none, job, output, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not process the media: ffmpeg wrote no file");

  auto empty = fake_ffmpeg(dir, ": > \"$out\"\n");
  r = run_ffmpeg_mux(empty, job, output, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not process the media: ffmpeg wrote an empty file");
  EXPECT_FALSE(fs::exists(job.temp_output));
}

TEST_F(FakeFfmpeg, MissingProgramCannotRun) {
  auto r = run_ffmpeg_mux(dir / "nowhere/ffmpeg", job, output, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<FetchError::Process>());
  EXPECT_TRUE(r.error().message().starts_with("could not process the media: cannot run " +
                                              (dir / "nowhere/ffmpeg").string() + ": "))
      << r.error().message();
}

TEST_F(FakeFfmpeg, StaleTemporaryOutputIsReplacedAndTakenNamesGetANumber) {
  dir.write("v.mp4.part.muxing.mp4", "stale");
  dir.write("v.mp4", "taken");
  auto ffmpeg = fake_ffmpeg(dir, "[ -e \"$out\" ] && exit 3\nprintf 'fresh' > \"$out\"\n");
  auto r = run_ffmpeg_mux(ffmpeg, job, output, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, dir / "v (1).mp4");
  EXPECT_EQ(qmv::test::read_all(*r), "fresh");
  EXPECT_EQ(qmv::test::read_all(output), "taken");
  EXPECT_FALSE(fs::exists(job.temp_output));
}

TEST_F(FakeFfmpeg, CancellationKillsTheWholeTreeAndRemovesTheTemporaryOutput) {
  fs::path pids = dir / "pids";
  auto ffmpeg =
      fake_ffmpeg(dir, "printf 'x' > \"$out\"\nsleep 60 &\necho $$ $! > '" + pids.string() +
                           ".tmp'\nmv '" + pids.string() + ".tmp' '" + pids.string() + "'\nwait\n");
  CancelToken cancel;
  auto task = spawn([&] { return run_ffmpeg_mux(ffmpeg, job, output, cancel); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(pids) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(pids));
  pid_t shell = 0, sleeper = 0;
  std::ifstream(pids) >> shell >> sleeper;
  cancel.cancel();
  auto r = task.join();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().is_cancelled());
  EXPECT_TRUE(test::process_gone_within(shell, std::chrono::seconds(20)));
  EXPECT_TRUE(test::process_gone_within(sleeper, std::chrono::seconds(20)));
  EXPECT_FALSE(fs::exists(job.temp_output));
}

// Real ffmpeg on media made here.
class RealFfmpeg : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(RealFfmpeg, JoinsASeparateAudioTrackIntoMp4) {
  fs::path video = dir / "clip.mp4.part";
  fs::path audio = dir / "clip.mp4.audio.part";
  ASSERT_TRUE(test::make_media(video, test::MediaKind::video_only, "mp4"));
  ASSERT_TRUE(test::make_media(audio, test::MediaKind::audio_only, "mp4"));
  auto r = mux_audio_video(test::ffmpeg_path(), video, audio, dir / "clip.mp4", {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, dir / "clip.mp4");
  auto probe = test::probe(*r);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->codec_types, (std::vector<std::string>{"video", "audio"}));
  EXPECT_NEAR(probe->duration, 1.0, 0.15);
  EXPECT_FALSE(fs::exists(dir / "clip.mp4.part.muxing.mp4"));
}

TEST_F(RealFfmpeg, ConvertsAudioToEachFormat) {
  fs::path part = dir / "song.part";
  ASSERT_TRUE(test::make_media(part, test::MediaKind::video_and_audio, "mp4"));
  struct Case {
    const char* name;
    const char* codec;
  };
  for (const Case& c :
       {Case{"song.mp3", "mp3"}, Case{"song.m4a", "aac"}, Case{"song.opus", "opus"}}) {
    auto r = convert_audio(test::ffmpeg_path(), part, dir / c.name, {});
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    auto probe = test::probe(*r);
    ASSERT_TRUE(probe) << c.name;
    EXPECT_EQ(probe->codec_types, (std::vector<std::string>{"audio"})) << c.name;
    EXPECT_EQ(probe->codec_names, (std::vector<std::string>{c.codec})) << c.name;
    EXPECT_NEAR(probe->duration, 1.0, 0.15) << c.name;
  }
}

TEST_F(RealFfmpeg, ABrokenInputFailsWithFfmpegsOwnWords) {
  fs::path part = dir.write("x.part", std::string(4096, 'z'));
  auto r = convert_audio(test::ffmpeg_path(), part, dir / "x.mp3", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("could not process the media: ffmpeg exit code: "))
      << r.error().message();
  EXPECT_FALSE(fs::exists(dir / "x.mp3"));
  EXPECT_FALSE(fs::exists(dir / "x.part.muxing.mp3"));
}

}  // namespace
}  // namespace qmv::fetch
