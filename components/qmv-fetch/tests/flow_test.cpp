/*
 * End-to-end tests of fetch_direct against a local HTTP server. Each test builds a FetchRequest
 * through the Flow fixture and runs it with the fixture's progress channel, cancel token and
 * options. It then checks the returned file, the names left in the folder, the requests the server
 * saw and the progress reports. Test doubles are switched by globals: the lock and folder-sync
 * flags from the test headers, and stuck_file, which the renameat2 and unlink defined here
 * consult. Each case resets the globals it set right after its fetch and before any assertion can
 * return early, so the next case or test sees real behaviour.
 */
#include <dlfcn.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "flow_fixture.hpp"
#include "mux_fixture.hpp"
#include "qmv/core/task.hpp"
#include "qmv/fetch/fetch.hpp"
#include "qmv/fetch/paths.hpp"
#include "qmv/test/failing_sync.hpp"
#include "qmv/test/fake_tool.hpp"
#include "qmv/test/http_server.hpp"
#include "qmv/test/refused_locks.hpp"
#include "qmv/test/temp_dir.hpp"

namespace {

// While set, a file of this name can neither be moved nor removed.
std::atomic<const char*> stuck_file{nullptr};

// Compares exact strings, so a path matches only when spelled exactly as passed to the system
// call. The pointer is loaded once, so a concurrent reset cannot change it between the null check
// and the compare.
bool is_stuck(const char* path) {
  const char* stuck = stuck_file.load();
  return stuck != nullptr && std::string_view(stuck) == path;
}

}  // namespace

// Having C linkage in the test binary, this definition is found before libc's for calls resolved
// through the dynamic linker. dlsym with RTLD_NEXT finds the next definition. The function-local
// static does that lookup once, and its initialisation is thread-safe. Only the source path is
// checked, so a stuck file can still be the target of another rename.
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned flags) {
  static const auto real = reinterpret_cast<int (*)(int, const char*, int, const char*, unsigned)>(
      ::dlsym(RTLD_NEXT, "renameat2"));
  // Fails the way a failing disk would, with EIO, and the file stays under its name.
  if (is_stuck(from)) {
    errno = EIO;
    return -1;
  }
  return real(from_dir, from, to_dir, to, flags);
}

// Same interposition for unlink, so a stuck file cannot be removed either, after its move has
// failed.
extern "C" int unlink(const char* path) {
  static const auto real = reinterpret_cast<int (*)(const char*)>(::dlsym(RTLD_NEXT, "unlink"));
  if (is_stuck(path)) {
    errno = EIO;
    return -1;
  }
  return real(path);
}

namespace qmv::fetch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qmv::test::Reply;
using qmv::test::ServedFile;
using Clock = std::chrono::steady_clock;

// A plain compare that prints sizes, not megabytes, when it fails.
::testing::AssertionResult same_bytes(const fs::path& file, const std::string& expected) {
  std::string got = qmv::test::read_all(file);
  if (got == expected) return ::testing::AssertionSuccess();
  // With both ends given, std::mismatch stops at the shorter string, so when one string is a
  // prefix of the other the reported offset is the shorter size.
  auto diff = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  return ::testing::AssertionFailure()
         << file << " holds " << got.size() << " bytes, expected " << expected.size()
         << ", first difference at " << (diff.first - got.begin());
}

// Sorted, so comparisons with literal vectors do not depend on directory order. directory_iterator
// throws when the folder is missing, so an expected empty list also requires the folder itself to
// exist.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Builds on ServedVideo, which supplies dir, server, content, channel and cancel. The Downloads
// folder is not created up front: tests that need it beforehand create it themselves, and the
// invalid-request test checks that it stays absent.
class Flow : public test::ServedVideo {
 protected:
  Flow() : ServedVideo(300000, 1024) {}

  fs::path folder = dir / "Downloads";
  FetchOptions options = short_options();

  // The 10 ms first backoff keeps retry-heavy tests quick. The connect and stall timeouts bound
  // how long a misbehaving server can hold a test.
  static FetchOptions short_options() {
    FetchOptions o;
    o.connect_timeout = 5000ms;
    o.stall_timeout = 10s;
    o.first_backoff = 10ms;
    return o;
  }

  // Links are tried in order, and later ones serve as backups when an earlier one fails, as the
  // backup tests show. The output always lands inside folder.
  FetchRequest request(std::vector<std::string> links, std::string name = "video.mp4") {
    FetchRequest r;
    r.links = std::move(links);
    r.output = folder / name;
    r.ffmpeg = test::ffmpeg_path();
    return r;
  }

  // Passes the fixture's options by reference to its current state, so tests edit options before
  // calling this.
  std::expected<FetchedFile, FetchError> fetch(FetchRequest r) {
    return fetch_direct(std::move(r), channel, cancel, options);
  }

  // The two ways a download takes its final name: its partial file moved
  // into place, or ffmpeg's product of it.
  struct PlacingCase {
    const char* what;
    std::string link;
    const char* name;
    // Set for the ffmpeg case: the output extension then names the audio format to convert to.
    bool audio_only;
    // What the partial file holds once complete.
    std::string source;
  };
  // Serves the media the ffmpeg case converts.
  void placing_cases(std::vector<PlacingCase>& out) {
    // The ASSERT returns only from this void helper, which is why callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE and stop on its failure.
    fs::path media = dir / "media.bin";
    ASSERT_TRUE(test::make_media(media, test::MediaKind::video_and_audio, "mp4"));
    std::string media_bytes = qmv::test::read_all(media);
    server.put("/media", ServedFile{media_bytes, "\"m1\"", "", "video/mp4"});
    // The first case's partial file ends up holding content exactly. The second case's holds the
    // media bytes, which ffmpeg turns into opus, so only the first case's output can be compared
    // byte for byte with content.
    out = {
        {"moved into place", server.url("/v"), "video.mp4", false, content},
        {"converted by ffmpeg", server.url("/media"), "song.opus", true, std::move(media_bytes)},
    };
  }
};

// Every case must fail validation before any request is sent or any folder is made. The folder
// check runs per case; the request count is checked once, after all cases.
TEST_F(Flow, InvalidRequestsFailBeforeAnythingIsCreated) {
  struct Case {
    const char* name;
    FetchRequest request;
    const char* text;
  };
  auto audio_ftp = request({server.url("/v")});
  audio_ftp.audio_link = "ftp://127.0.0.1/a";
  audio_ftp.audio_only = true;
  auto bad_header = request({server.url("/v")});
  bad_header.headers = {{"X-A", "line\nfeed"}};
  auto bad_audio_header = request({server.url("/v")});
  bad_audio_header.audio_headers = {{"bad name", "v"}};
  auto no_name = request({server.url("/v")});
  // The filename() of folder / ".." is "..", which the request check treats as no file name.
  no_name.output = folder / "..";
  const Case cases[] = {
      {"no link", request({}), "invalid request: no link"},
      {"audio ftp", audio_ftp, "invalid request: audio link is not http(s)"},
      {"bad header", bad_header, "invalid request: bad header X-A"},
      {"bad audio header", bad_audio_header, "invalid request: bad header bad name"},
      {"no file name", no_name, "invalid request: output has no file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fetch(c.request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    // Checked in every case, so even an early validation failure must not have created folder.
    EXPECT_FALSE(fs::exists(folder));
  }
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(Flow, APlainDownloadIsMovedIntoPlaceAndReportsItsPhases) {
  auto r = fetch(request({server.url("/v")}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->path, folder / "video.mp4");
  EXPECT_EQ(r->size, content.size());
  EXPECT_TRUE(same_bytes(r->path, content));
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"video.mp4"});

  auto progress = test::drain(channel);
  ASSERT_GE(progress.size(), 2u);
  // Every report before the last is in the main phase. The last is the finished phase, with
  // downloaded and total both equal to the file size.
  for (std::size_t i = 0; i + 1 < progress.size(); ++i) EXPECT_EQ(progress[i].phase, kPhaseMain);
  EXPECT_EQ(progress.back(), (FetchProgress{kPhaseFinished, content.size(), content.size(), 0}));
}

// The existing file keeps its bytes. The new download takes the first free numbered name, and no
// .part or .meta file remains beside it.
TEST_F(Flow, ATakenNameGetsANumberAndThePartialFilesAreGone) {
  fs::create_directories(folder);
  dir.write("Downloads/video.mp4", "older");
  auto r = fetch(request({server.url("/v")}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->path, folder / "video (1).mp4");
  EXPECT_EQ(qmv::test::read_all(folder / "video.mp4"), "older");
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"video (1).mp4", "video.mp4"}));
}

TEST_F(Flow, AForbiddenMainLinkGivesWayToTheBackup) {
  Reply forbidden;
  forbidden.status = 403;
  forbidden.body = "no";
  // always serves this reply to every request for the path, so retries of the main link cannot
  // succeed.
  server.always("/main", forbidden);
  auto r = fetch(request({server.url("/main"), server.url("/v")}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(qmv::test::read_all(r->path), content);

  server.always("/backup", forbidden);
  r = fetch(request({server.url("/main"), server.url("/backup")}, "other.mp4"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("HTTP 403"), std::string::npos) << r.error().message();
  // With both links forbidden, DownloadFailed keeps one reason per link tried, two here.
  EXPECT_EQ(r.error().get_if<FetchError::DownloadFailed>()->reasons.size(), 2u);
}

// A server that switches protocols unasked gives no answer: the link is
// tried again, then given up for the backup, and nothing it sent reaches a
// file.
TEST_F(Flow, AnUnaskedProtocolSwitchGivesWayToTheBackup) {
  server.always("/switch", Reply{.status = 101, .body = std::string(4096, 's')});
  auto r = fetch(request({server.url("/switch"), server.url("/v")}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(same_bytes(r->path, content));
  // The request count for the switching link equals attempts_without_data exactly: it is retried
  // up to that limit before the backup is used.
  EXPECT_EQ(server.request_count("/switch"), options.retry.attempts_without_data);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"video.mp4"});
}

TEST_F(Flow, PartialFilesAreRemovedAfterAFailureUnlessKept) {
  Reply drop;
  drop.drop_after = 1000;
  server.always("/v", drop);
  // Every attempt drops after 1000 bytes, so two attempts with data exhaust the retries and the
  // fetch fails.
  options.retry.attempts_with_data = 2;
  auto r = fetch(request({server.url("/v")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{});

  auto keep = request({server.url("/v")});
  keep.keep_partial = true;
  r = fetch(keep);
  ASSERT_FALSE(r);
  // keep_partial leaves both the data file and its meta file for a later run.
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"video.mp4.part", "video.mp4.part.meta"}));
}

TEST_F(Flow, ABrokenDownloadResumesAndEndsByteIdentical) {
  Reply drop;
  drop.drop_after = 100000;
  server.script("/v", drop);
  auto r = fetch(request({server.url("/v")}));
  ASSERT_TRUE(r) << r.error().message();
  auto requests = server.requests_for("/v");
  ASSERT_EQ(requests.size(), 2u);
  // The resume starts exactly at the dropped offset. If-Range carries the ETag from the first
  // response, so the server may answer with the whole file if its file has changed.
  EXPECT_EQ(requests[1].header("Range"), "bytes=100000-");
  EXPECT_EQ(requests[1].header("If-Range"), "\"e1\"");
  EXPECT_TRUE(same_bytes(r->path, content));
}

TEST_F(Flow, ALeftoverOfAnEarlierRunIsContinued) {
  fs::create_directories(folder);
  dir.write("Downloads/video.mp4.part", content.substr(0, 120000));
  // The meta lines are a header, the link, the validator (the served ETag here) and the total
  // size. Because all of them match the server, the 120000 bytes already on disk are kept and only
  // the rest is asked for.
  dir.write("Downloads/video.mp4.part.meta", "qmv-fetch 1\n" + server.url("/v") + "\n\"e1\"\n" +
                                                 std::to_string(content.size()) + "\n");
  auto r = fetch(request({server.url("/v")}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(server.requests_for("/v").at(0).header("Range"), "bytes=120000-");
  EXPECT_TRUE(same_bytes(r->path, content));
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"video.mp4"});
}

// Where the file system gives no lock (a network mount whose lock service
// does not answer, one without locks), a download goes on without one, a
// broken one resumes within its run, and a leftover that nothing proves
// free stays where it is while the download works under other partial
// names. Where it gives exclusive locks on files open for writing only, as
// NFS does, the leftover is continued.
TEST_F(Flow, WhereNoLockCanBeHadDownloadsGoOn) {
  struct Case {
    const char* what;
    // The errno the fake lock call fails with; 0 lets locks through.
    int refused;
    // When set, exclusive locks are granted only on files open for writing.
    bool need_write;
    bool continued;
  };
  const Case cases[] = {
      {"no lock service", ENOLCK, false, false},
      {"no locks", EOPNOTSUPP, false, false},
      {"locks refused", EINVAL, false, false},
      {"exclusive locks on files open for writing only", 0, true, true},
  };
  const std::string leftover = content.substr(0, 120000);
  const std::string leftover_meta =
      "qmv-fetch 1\n" + server.url("/v") + "\n\"e1\"\n" + std::to_string(content.size()) + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    fs::create_directories(folder);
    qmv::test::locks_refused_with = c.refused;
    qmv::test::exclusive_locks_need_write = c.need_write;
    Reply drop;
    drop.drop_after = 100000;
    server.script("/v", drop);
    // Runs before the leftover exists: with no lock it must still resume its own dropped transfer
    // within the run.
    auto broken = fetch(request({server.url("/v")}, "broken.mp4"));

    dir.write("Downloads/video.mp4.part", leftover);
    dir.write("Downloads/video.mp4.part.meta", leftover_meta);
    // Index of the second fetch's first request, so its Range header is checked rather than one
    // sent by the broken download.
    const std::size_t asked_before = server.requests_for("/v").size();
    auto r = fetch(request({server.url("/v")}));
    qmv::test::locks_refused_with = 0;
    qmv::test::exclusive_locks_need_write = false;

    ASSERT_TRUE(broken) << broken.error().message();
    EXPECT_TRUE(same_bytes(broken->path, content));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->path, folder / "video.mp4");
    EXPECT_TRUE(same_bytes(r->path, content));
    // Without a proven lock, the first request carries no Range. The leftover is not reused, and
    // its two files must come through byte-identical.
    EXPECT_EQ(server.requests_for("/v").at(asked_before).header("Range").value_or(""),
              c.continued ? "bytes=120000-" : "");
    if (!c.continued) {
      EXPECT_EQ(qmv::test::read_all(folder / "video.mp4.part"), leftover);
      EXPECT_EQ(qmv::test::read_all(folder / "video.mp4.part.meta"), leftover_meta);
    }
  }
}

TEST_F(Flow, AChangedFileOnTheServerIsFetchedAgainFromByteZero) {
  Reply drop;
  drop.drop_after = 100000;
  server.script("/v", drop);
  std::string newer = test::pattern(content.size() + 5000, 7);
  auto keep = request({server.url("/v")});
  keep.keep_partial = true;
  // A single attempt with data, so the drop ends this fetch, and keep_partial leaves 100000 bytes
  // with the old ETag in the meta.
  options.retry.attempts_with_data = 1;
  auto r = fetch(keep);  // fails after the drop, leaving its partial file
  ASSERT_FALSE(r);
  // Replaces the file with longer bytes under a new ETag, so the stored validator and total no
  // longer match.
  server.put("/v", ServedFile{newer, "\"e2\"", "", "video/mp4"});
  r = fetch(request({server.url("/v")}));
  ASSERT_TRUE(r) << r.error().message();
  auto requests = server.requests_for("/v");
  EXPECT_EQ(requests.back().header("Range"), "bytes=100000-");  // asked, but the answer was 200
  EXPECT_TRUE(same_bytes(r->path, newer));
}

// Without ETag or Last-Modified only the size speaks for the server's file;
// the bytes just before the resume point are asked for again and compared
// with the partial file before anything is appended.
TEST_F(Flow, WithoutValidatorsTheOverlapDecidesWhetherToContinue) {
  constexpr std::size_t kOverlap = 64 * 1024;
  struct Case {
    const char* name;
    std::size_t kept;  // bytes of the old version in the partial file
    std::string served;
    bool resumed;
  };
  const Case cases[] = {
      {"unchanged", 120000, content, true},
      {"changed, same size", 120000, test::pattern(content.size(), 9), false},
      // A partial file shorter than the overlap is compared from byte 0.
      {"short partial, unchanged", 1000, content, true},
      {"short partial, changed", 1000, test::pattern(content.size(), 9), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    fs::remove_all(folder);
    fs::create_directories(folder);
    dir.write("Downloads/video.mp4.part", content.substr(0, c.kept));
    dir.write("Downloads/video.mp4.part.meta",
              "qmv-fetch 1\n" + server.url("/n") + "\n\n" + std::to_string(content.size()) + "\n");
    server.put("/n", ServedFile{c.served, "", "", "video/mp4"});

    auto r = fetch(request({server.url("/n")}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(same_bytes(r->path, c.served));
    auto requests = server.requests_for("/n");
    // When the overlap differs, a second request without Range fetches the new file from byte
    // zero.
    ASSERT_EQ(requests.size(), c.resumed ? 1u : 2u);
    // Worked: kept 120000 gives 120000 - 65536 = 54464; kept 1000 gives 1000 - min(1000, 65536) =
    // 0.
    const std::size_t from = c.kept - std::min(c.kept, kOverlap);
    EXPECT_EQ(requests[0].header("Range"), "bytes=" + std::to_string(from) + "-");
    if (!c.resumed) {
      EXPECT_EQ(requests[1].header("Range"), std::nullopt);
    }
  }
}

TEST_F(Flow, AFullChannelNeverBlocksTheDownload) {
  // Capacity 1 and never drained. The first report fills the channel, and later reports must be
  // dropped, not waited on, or the fetch would hang.
  ProgressSender tiny(1);  // never read
  auto r = fetch_direct(request({server.url("/v")}), tiny, cancel, options);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(tiny.size(), 1u);
}

TEST_F(Flow, CancellationMidBodyReturnsPromptlyAndCleansUp) {
  Reply slow;
  // 1000-byte chunks every 50 ms keep the body in flight long enough to cancel during it.
  slow.chunk_size = 1000;
  slow.trickle = 50ms;
  server.script("/v", slow);
  auto task = spawn([&] { return fetch(request({server.url("/v")})); });
  auto part = folder / "video.mp4.part";
  // Waits until body bytes have reached the partial file, so the cancel lands mid-body and not
  // during connect.
  ASSERT_TRUE(test::eventually([&] { return test::size_or_zero(part) > 0; }));
  auto start = Clock::now();
  cancel.cancel();
  auto r = task.join();
  EXPECT_LT(Clock::now() - start, 10s);
  // The joined value must be present and must hold a failure rather than a file.
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().message(), "cancelled");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{});
}

TEST_F(Flow, CancellationWhileFfmpegRunsLeavesNoChildAndNoFiles) {
  fs::create_directories(dir / "bin");
  fs::path pid_file = dir / "ffmpeg.pid";
  // The body is a plain video, but audio_only with an .mp3 name forces an ffmpeg run, which this
  // fake script keeps blocked.
  auto req = request({server.url("/v")}, "song.mp3");
  req.audio_only = true;
  // The script backgrounds a 60-second sleep and writes its pid to a temporary name, then renames
  // it into place. The pid file thus appears complete, and the script then waits on the sleep.
  req.ffmpeg = qmv::test::write_script(
      dir / "bin", "ffmpeg",
      "sleep 60 &\necho $! > " + qmv::test::shell_quote(pid_file.string() + ".tmp") + "\nmv " +
          qmv::test::shell_quote(pid_file.string() + ".tmp") + " " +
          qmv::test::shell_quote(pid_file.string()) + "\nwait\n");
  auto task = spawn([&] { return fetch(req); });
  ASSERT_TRUE(test::eventually([&] { return fs::exists(pid_file); }));
  pid_t sleeper = 0;
  std::ifstream(pid_file) >> sleeper;
  ASSERT_GT(sleeper, 0);
  auto start = Clock::now();
  cancel.cancel();
  auto r = task.join();
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().message(), "cancelled");
  // The sleep is ffmpeg's child, not the fetch's, so stopping only the script process would leave
  // it running and fail this check.
  EXPECT_TRUE(test::process_gone_within(sleeper, 20s));
  EXPECT_EQ(names_in(folder), std::vector<std::string>{});
}

TEST_F(Flow, VideoAndSeparateAudioAreJoined) {
  fs::path video = dir / "video.bin";
  fs::path audio = dir / "audio.bin";
  ASSERT_TRUE(test::make_media(video, test::MediaKind::video_only, "mp4"));
  ASSERT_TRUE(test::make_media(audio, test::MediaKind::audio_only, "mp4"));
  server.put("/video", qmv::test::read_all(video));
  server.put("/audio", qmv::test::read_all(audio));
  auto req = request({server.url("/video")}, "clip.mp4");
  req.audio_link = server.url("/audio");
  req.audio_headers = {{"X-Audio", "1"}};
  // The main headers must not leak into the audio request, and the audio headers go only to the
  // audio link.
  req.headers = {{"X-Main", "1"}};
  auto r = fetch(req);
  ASSERT_TRUE(r) << r.error().message();
  auto probe = test::probe(r->path);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->codec_types, (std::vector<std::string>{"video", "audio"}));
  EXPECT_NEAR(probe->duration, 1.0, 0.15);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"clip.mp4"});
  EXPECT_EQ(server.requests_for("/audio").at(0).header("X-Audio"), "1");
  EXPECT_FALSE(server.requests_for("/audio").at(0).header("X-Main"));

  auto progress = test::drain(channel);
  // Returns the first report of a phase. Comparing these iterators compares the order in which
  // phases first appear.
  auto phase_of = [&](std::uint8_t phase) {
    return std::find_if(progress.begin(), progress.end(),
                        [&](const FetchProgress& p) { return p.phase == phase; });
  };
  ASSERT_NE(phase_of(kPhaseAudio), progress.end());
  EXPECT_LT(phase_of(kPhaseMain), phase_of(kPhaseAudio));
  EXPECT_LT(phase_of(kPhaseAudio), phase_of(kPhaseProcessing));
  // The processing phase first reports zero progress with no total.
  EXPECT_EQ(*phase_of(kPhaseProcessing), (FetchProgress{kPhaseProcessing, 0, std::nullopt, 0}));
  EXPECT_EQ(progress.back().phase, kPhaseFinished);
}

TEST_F(Flow, AudioOnlyConvertsAndNeverFetchesTheAudioLink) {
  fs::path media = dir / "media.bin";
  ASSERT_TRUE(test::make_media(media, test::MediaKind::video_and_audio, "mp4"));
  server.put("/media", qmv::test::read_all(media));
  auto req = request({server.url("/media")}, "song.opus");
  // Set on purpose: audio_only must ignore it, as the zero request count checks.
  req.audio_link = server.url("/audio");
  req.audio_only = true;
  auto r = fetch(req);
  ASSERT_TRUE(r) << r.error().message();
  auto probe = test::probe(r->path);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->codec_names, std::vector<std::string>{"opus"});
  EXPECT_EQ(server.request_count("/audio"), 0u);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"song.opus"});
}

TEST_F(Flow, AnUnknownAudioFormatFailsAfterTheDownloadAndCleansUp) {
  auto req = request({server.url("/v")}, "track.M4A");
  req.audio_only = true;
  auto r = fetch(req);
  ASSERT_FALSE(r);
  // The format comes from the output's extension, quoted as given. The empty folder shows the
  // downloaded data was removed after the check failed.
  EXPECT_EQ(r.error().message(), "invalid request: no audio format M4A");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{});
}

// The final name may not survive a power cut when its folder cannot be
// synced: the download fails with that error, no file keeps a final name,
// and the complete data waits under its partial names for the retry, which
// finishes it without fetching it again.
TEST_F(Flow, AFolderThatCannotBeSyncedKeepsNoFinalNameAndLosesNothing) {
  std::vector<PlacingCase> cases;
  ASSERT_NO_FATAL_FAILURE(placing_cases(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    auto req = request({c.link}, c.name);
    req.audio_only = c.audio_only;
    const std::string part = std::string(c.name) + ".part";

    // Only the first fetch sees folder syncs fail; the flag is cleared before any assertion.
    qmv::test::folder_sync_fails = true;
    auto failed = fetch(req);
    qmv::test::folder_sync_fails = false;
    ASSERT_FALSE(failed);
    // os error 5 is EIO. The message names the folder whose sync failed.
    EXPECT_EQ(failed.error().message(), folder.string() + ": Input/output error (os error 5)");
    // Both cases leave the complete source under .part with its meta. In the ffmpeg case this is
    // the downloaded media, not the converted output.
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{part, part + ".meta"}));
    EXPECT_TRUE(same_bytes(folder / part, c.source));

    const auto requests = server.requests().size();
    auto retried = fetch(req);
    ASSERT_TRUE(retried) << retried.error().message();
    EXPECT_EQ(retried->path, folder / c.name);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{c.name});
    if (!c.audio_only) {
      EXPECT_TRUE(same_bytes(retried->path, content));
    }
    // Only the last byte is asked for again, to see the file is unchanged.
    ASSERT_EQ(server.requests().size(), requests + 1);
    // Worked: the range asked for starts at source size minus one, one byte from the end.
    EXPECT_EQ(server.requests().back().header("Range"),
              "bytes=" + std::to_string(c.source.size() - 1) + "-");
  }
}

// When the placed file can neither go back to its partial name nor go, it
// stays under its final name, and the failure says so: the user is sent to
// it rather than to a second download.
TEST_F(Flow, AFileThatCannotGoBackIsReportedWhereItIs) {
  std::vector<PlacingCase> cases;
  ASSERT_NO_FATAL_FAILURE(placing_cases(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    auto req = request({c.link}, c.name);
    req.audio_only = c.audio_only;
    const std::string final_name = (folder / c.name).string();

    qmv::test::folder_sync_fails = true;
    // final_name outlives the pointer, which is cleared before the string can go out of scope.
    stuck_file = final_name.c_str();
    auto failed = fetch(req);
    stuck_file = nullptr;
    qmv::test::folder_sync_fails = false;
    ASSERT_FALSE(failed);
    // The kept path appears both in the message and in Io::kept, so callers can point the user at
    // the existing file.
    EXPECT_EQ(failed.error().message(),
              folder.string() + ": Input/output error (os error 5) (saved file kept at " +
                  final_name + ")");
    ASSERT_NE(failed.error().get_if<FetchError::Io>(), nullptr);
    EXPECT_EQ(failed.error().get_if<FetchError::Io>()->kept, fs::path(final_name));
    EXPECT_TRUE(fs::is_regular_file(final_name));
    if (!c.audio_only) {
      EXPECT_TRUE(same_bytes(final_name, content));
    }
  }
}

}  // namespace
}  // namespace qmv::fetch
