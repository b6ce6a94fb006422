/*
 * Tests the retry loop that walks a download's links in order and writes into one part file. Each
 * test scripts the local server's replies to one path. It then calls the loop through run and
 * checks the result, the error text, how many requests arrived, their Range headers and the bytes
 * on disk. Timing tests set backoff before calling run, because run builds its context from it.
 */
#include "qmv/fetch/retry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "flow_fixture.hpp"
#include "qmv/core/task.hpp"
#include "qmv/fetch/http.hpp"
#include "qmv/fetch/part_file.hpp"
#include "qmv/fetch/paths.hpp"
#include "qmv/test/http_server.hpp"
#include "qmv/test/temp_dir.hpp"

namespace qmv::fetch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qmv::test::Reply;
using Clock = std::chrono::steady_clock;

class Retry : public test::ServedVideo {
 protected:
  // The served content is 1000 bytes, which is the size a finished download returns.
  Retry() : ServedVideo(1000, 4) {}

  std::chrono::milliseconds backoff = 20ms;
  // The part file lives in the temporary folder; the file-error test points it under a plain file
  // instead.
  fs::path part = dir / "v.mp4.part";

  // A reply with the given status and a short body, for links that should fail.
  Reply status(int code) {
    Reply r;
    r.status = code;
    r.body = "no";
    return r;
  }

  // A fresh context per call picks up any backoff a test changed; stall defaults to 10s so only
  // the stall test times out.
  std::expected<std::uint64_t, FetchError> run(const std::vector<std::string>& links,
                                               RetryOptions options = {},
                                               std::chrono::milliseconds stall = 10s) {
    auto context = test::make_context(channel, cancel, stall, backoff);
    return download_with_retries(context, links, part, *build_request_headers({}), kPhaseMain,
                                 options);
  }
};

// The 404 link is given up after one request, and the ftp link is skipped without reaching the
// server. The third link then delivers all 1000 bytes.
TEST_F(Retry, TriesTheLinksInOrderUntilOneWorks) {
  server.always("/gone", status(404));
  auto r = run({server.url("/gone"), "ftp://127.0.0.1/v", server.url("/v")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 1000u);
  EXPECT_EQ(qmv::test::read_all(part), content);
  EXPECT_EQ(server.request_count("/gone"), 1u);
}

// Links are numbered from 1, and a link that is not http(s) has no host to show.
TEST_F(Retry, EveryLinkGivenUpIsNamedByNumberHostAndReason) {
  server.always("/a", status(403));
  server.always("/b", status(404));
  auto r = run({server.url("/a"), "not a link", server.url("/b")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "download failed: link 1 (127.0.0.1): HTTP 403 Forbidden; link 2: not an http(s) "
            "link; link 3 (127.0.0.1): HTTP 404 Not Found");
}

// At 20ms backoff the three attempts wait 20ms and then 40ms, so the call takes at least 60ms.
TEST_F(Retry, APassingFailureGetsThreeAttemptsWithDoublingWaits) {
  server.always("/busy", status(503));
  auto start = Clock::now();
  auto r = run({server.url("/busy")});
  ASSERT_FALSE(r);
  EXPECT_GE(Clock::now() - start, backoff + 2 * backoff);
  EXPECT_EQ(server.request_count("/busy"), 3u);
  EXPECT_EQ(r.error().message(),
            "download failed: link 1 (127.0.0.1): HTTP 503 Service Unavailable");
}

// Each attempt gets 1000 bytes and then hangs until the 2500ms stall timeout ends it. Six attempts
// leave 6000 bytes, and the sixth asks from byte 5000.
TEST_F(Retry, ALinkThatBringsLittleDataGetsSixAttempts) {
  serve(test::pattern(100000));
  Reply stall;
  stall.stall_after = 1000;
  stall.stall_for = 20s;
  server.always("/v", stall);
  auto r = run({server.url("/v")}, {}, 2500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "download failed: link 1 (127.0.0.1): no data received (stalled)");
  EXPECT_EQ(server.request_count("/v"), 6u);
  // Every attempt continued where the last one stopped.
  EXPECT_EQ(fs::file_size(part), 6000u);
  EXPECT_EQ(server.requests_for("/v")[5].header("Range"), "bytes=5000-");
}

// The twelve scripted drops deliver 18000 of the 20000 bytes. Each brings more than progress_step,
// so the link keeps its attempts, and the thirteenth request finishes the download.
TEST_F(Retry, ALinkThatKeepsDeliveringIsNeverGivenUp) {
  serve(test::pattern(20000));
  Reply drop;
  drop.drop_after = 1500;
  std::vector<Reply> drops(12, drop);
  server.script("/v", drops);
  RetryOptions options;
  options.progress_step = 1000;  // each drop brings 1500 new bytes
  backoff = 10ms;
  auto r = run({server.url("/v")}, options);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(qmv::test::read_all(part), content);
  EXPECT_EQ(server.request_count("/v"), 13u);
}

// The part holds 400 bytes recorded under ETag e1. The resumed request is answered with e2, so the
// loop starts over without a Range header and without the 30s wait.
TEST_F(Retry, ARestartGoesBackToByteZeroAtOnce) {
  dir.write(part.filename().string(), content.substr(0, 400));
  ASSERT_TRUE(write_part_meta(part, PartMeta{server.url("/v"), "\"e1\"", 1000}));
  Reply changed;
  changed.headers = {{"ETag", "\"e2\""}};  // a 206 for another version
  server.script("/v", changed);
  backoff = 30s;  // a wait after the restart would show
  auto start = Clock::now();
  auto r = run({server.url("/v")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(Clock::now() - start, 10s);
  auto requests = server.requests_for("/v");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=400-");
  EXPECT_FALSE(requests[1].header("Range"));
  EXPECT_EQ(qmv::test::read_all(part), content);
}

// After the first 503 the loop sits in a 30s back-off. Cancelling must end it quickly with
// "cancelled" and no second request.
TEST_F(Retry, CancellationDuringABackOffEndsTheWait) {
  server.always("/busy", status(503));
  backoff = 30s;
  auto task = spawn([&] { return run({server.url("/busy")}); });
  ASSERT_TRUE(test::eventually([&] { return server.request_count("/busy") > 0; }));
  std::this_thread::sleep_for(50ms);
  auto start = Clock::now();
  cancel.cancel();
  auto r = task.join();
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message(), "cancelled");
  EXPECT_EQ(server.request_count("/busy"), 1u);
}

// The part path runs through a regular file, so it cannot be created. That Io error stops the call
// before the backup link is tried.
TEST_F(Retry, AFileErrorEndsTheCallEvenWithLinksLeft) {
  dir.write("blocker", "a file where a folder must be");
  part = dir / "blocker" / "v.part";
  auto r = run({server.url("/v"), server.url("/backup")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<FetchError::Io>()) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with(part.string() + ": ")) << r.error().message();
  EXPECT_EQ(server.request_count("/backup"), 0u);
}

}  // namespace
}  // namespace qmv::fetch
