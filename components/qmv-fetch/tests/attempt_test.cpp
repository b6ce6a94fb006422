/*
 * Exercises download_attempt against a local test server that serves a 1000-byte pattern at /v
 * with validator "e1". A test may first leave a partial file and side file, or script the server's
 * next reply, and then calls attempt once or twice. It then checks the result's kind and text, the
 * bytes on disk, the side file, the Range header sent, high_water and the progress messages. The
 * fixture's restart and high_water fields go to every call, so they carry over between calls
 * within one test.
 */
#include "qmv/fetch/attempt.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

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
using qmv::test::ServedFile;
using Kind = AttemptError::Kind;

class Attempt : public test::ServedVideo {
 protected:
  // 1000 bytes of content; the channel holds 1024 messages, so no progress is lost for lack of
  // room.
  Attempt() : ServedVideo(1000, 1024) {}

  FetchContext context = test::make_context(channel, cancel);
  fs::path part = dir / "v.mp4.part";
  bool restart = false;
  std::uint64_t high_water = 0;

  // Every call runs in kPhaseMain with default request headers; options lets a test shorten the
  // progress interval.
  std::expected<std::uint64_t, AttemptError> attempt(const std::string& path = "/v",
                                                     AttemptOptions options = {}) {
    auto link = parse_link(server.url(path));
    auto headers = build_request_headers({});
    return download_attempt(context, *link, part, *headers, kPhaseMain, restart, high_water,
                            options);
  }

  // A partial file of `size` bytes of the content with a side file for /v.
  void leave_partial(std::size_t size, std::optional<std::string> validator,
                     std::optional<std::uint64_t> total) {
    // Writes the first size bytes under the part file's name, then a side file naming /v with the
    // given validator and total.
    dir.write(part.filename().string(), content.substr(0, size));
    ASSERT_TRUE(write_part_meta(part, PartMeta{server.url("/v"), validator, total}));
  }

  // The Range header of the i-th request for /v, or nothing when that request asked for the whole
  // file.
  std::optional<std::string> range_sent(std::size_t i = 0) {
    return server.requests_for("/v").at(i).header("Range");
  }
};

TEST_F(Attempt, FreshDownloadWritesFileAndSideFileAndTwoProgressMessages) {
  auto r = attempt();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 1000u);
  EXPECT_EQ(qmv::test::read_all(part), content);
  // The side file holds four lines: a header, the link, the validator and the total.
  EXPECT_EQ(qmv::test::read_all(meta_path(part)),
            "qmv-fetch 1\n" + server.url("/v") + "\n\"e1\"\n1000\n");
  EXPECT_FALSE(range_sent());
  EXPECT_EQ(server.requests_for("/v")[0].header("Accept-Encoding"), "identity");
  EXPECT_EQ(high_water, 1000u);
  auto progress = test::drain(channel);
  // Exactly two messages, one at the start and one at the end, both with speed 0 and 1000 of 1000
  // bytes.
  ASSERT_EQ(progress.size(), 2u);
  for (const auto& p : progress) {
    EXPECT_EQ(p.speed, 0u);
    EXPECT_EQ(p.total, 1000u);
    EXPECT_EQ(p.downloaded, 1000u);
  }
}

TEST_F(Attempt, ResumesWithRangeAndIfRange) {
  leave_partial(600, "\"e1\"", 1000);
  auto r = attempt();
  ASSERT_TRUE(r) << r.error().message();
  // 600 bytes were kept, so the request continues at byte 600 and If-Range carries the stored
  // validator.
  EXPECT_EQ(range_sent(), "bytes=600-");
  EXPECT_EQ(server.requests_for("/v")[0].header("If-Range"), "\"e1\"");
  EXPECT_EQ(qmv::test::read_all(part), content);
  auto progress = test::drain(channel);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().downloaded, 600u);  // kept bytes count from byte 0
}

TEST_F(Attempt, AWholePartialFileAsksForItsLastByteAgain) {
  leave_partial(1000, "\"e1\"", 1000);
  auto r = attempt();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 1000u);
  // A partial file holding all 1000 bytes asks from byte 999, the total minus one, so the request
  // still names at least one byte.
  EXPECT_EQ(range_sent(), "bytes=999-");
  EXPECT_EQ(qmv::test::read_all(part), content);
}

// Each case leaves a 600-byte partial file that must not be used: a total of 0, the part file
// removed, or the restart flag set. In each case the attempt sends no Range and clears restart.
TEST_F(Attempt, SideFilesThatCannotBeUsedStartAtByteZero) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> total;
    bool remove_part;
    bool restart;
  };
  for (const Case& c :
       {Case{"total zero", 0, false, false}, Case{"part missing", 1000, true, false},
        Case{"restart flag", 1000, false, true}}) {
    SCOPED_TRACE(c.name);
    leave_partial(600, "\"e1\"", c.total);
    if (c.remove_part) fs::remove(part);
    restart = c.restart;
    server.clear_requests();
    auto r = attempt();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(range_sent());
    EXPECT_FALSE(restart);
    EXPECT_EQ(qmv::test::read_all(part), content);
  }
}

TEST_F(Attempt, AWholeAnswerWithNeitherLengthNorValidatorLeavesAnUnusableSideFile) {
  // Chunked, no ETag, no Last-Modified, Range ignored: the new side file
  // keeps nothing of the old one, and nothing in it would tell a later
  // attempt whether the bytes on disk still belong to the resource.
  dir.write(part.filename().string(), content.substr(0, 600));
  ASSERT_TRUE(write_part_meta(part, PartMeta{server.url("/plain"), "\"e1\"", 1000}));
  server.on("/plain", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "video/mp4", [this, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
          if (sent == content.size()) {
            sink.done();
            return true;
          }
          // 300-byte chunks: 1000 bytes go out as 300, 300, 300 and 100, then done.
          std::size_t n = std::min<std::size_t>(300, content.size() - sent);
          sent += n;
          return sink.write(content.data() + sent - n, n);
        });
  });
  // The first call resumes from 600 using the old side file, gets the whole body with neither
  // length nor validator, and writes empty validator and total lines. The second call therefore
  // sends no Range.
  for (int i = 0; i < 2; ++i) {
    auto r = attempt("/plain");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, content.size());
    EXPECT_EQ(qmv::test::read_all(part), content);
    EXPECT_EQ(qmv::test::read_all(meta_path(part)),
              "qmv-fetch 1\n" + server.url("/plain") + "\n\n\n");
  }
  auto requests = server.requests_for("/plain");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=600-");
  EXPECT_FALSE(requests[1].header("Range"));
}

TEST_F(Attempt, AChangedValidatorStartsOverFromByteZero) {
  leave_partial(600, "\"e1\"", 1000);
  std::string changed = test::pattern(1000, 2);
  server.put("/v", ServedFile{changed, "\"e2\"", "", "video/mp4"});
  // If-Range no longer matches: the server answers 200 with the new version.
  auto r = attempt();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(range_sent(), "bytes=600-");
  // The whole new version replaces the 600 old bytes, and the side file takes its validator "e2".
  EXPECT_EQ(qmv::test::read_all(part), changed);
  EXPECT_EQ(qmv::test::read_all(meta_path(part)),
            "qmv-fetch 1\n" + server.url("/v") + "\n\"e2\"\n1000\n");
}

TEST_F(Attempt, ARangeAnswerForAnotherVersionRestarts) {
  leave_partial(600, "\"e1\"", 1000);
  Reply other;
  // A range answer carrying "e9" where "e1" was stored means the bytes on disk belong to another
  // version.
  other.headers = {{"ETag", "\"e9\""}};
  server.script("/v", other);
  auto r = attempt();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Restart);
  EXPECT_EQ(r.error().text(), "the file changed on the server");
  EXPECT_EQ(qmv::test::read_all(part), content.substr(0, 600));  // untouched
}

TEST_F(Attempt, AServerThatIgnoresRangeIsReadFromByteZero) {
  leave_partial(600, "\"e1\"", 1000);
  dir.write(part.filename().string(), std::string(600, 'X'));  // would show if kept
  Reply whole;
  whole.ignore_range = true;
  server.script("/v", whole);
  auto r = attempt();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(range_sent(), "bytes=600-");
  // Only the whole answer is in the file: none of the 600 X bytes remain.
  EXPECT_EQ(qmv::test::read_all(part), content);
}

// A 206 covering bytes 0-999 of 1000 is taken like a 200 when no Range was sent.
TEST_F(Attempt, ARangeAnswerFromByteZeroToAPlainRequestIsAccepted) {
  Reply reply;
  reply.status = 206;
  reply.headers = {{"Content-Range", "bytes 0-999/1000"}, {"ETag", "\"e1\""}};
  reply.body = content;
  server.script("/v", reply);
  auto r = attempt();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(range_sent());
  EXPECT_EQ(qmv::test::read_all(part), content);
}

TEST_F(Attempt, StatusRules) {
  struct Case {
    int status;
    bool resuming;
    Kind kind;
    const char* text;
  };
  // 5xx, 429 and 408 are retried on the same link; 404, 403, 304 and the unknown 299 move to the
  // next link. 416 moves on for a fresh request but restarts a resumed one.
  const Case cases[] = {
      {503, false, Kind::Retry, "HTTP 503 Service Unavailable"},
      {500, false, Kind::Retry, "HTTP 500 Internal Server Error"},
      {429, false, Kind::Retry, "HTTP 429 Too Many Requests"},
      {408, false, Kind::Retry, "HTTP 408 Request Timeout"},
      {404, false, Kind::NextLink, "HTTP 404 Not Found"},
      {403, false, Kind::NextLink, "HTTP 403 Forbidden"},
      {416, false, Kind::NextLink, "HTTP 416 Range Not Satisfiable"},
      {416, true, Kind::Restart, "HTTP 416 Range Not Satisfiable"},
      {304, false, Kind::NextLink, "HTTP 304 Not Modified"},
      {299, false, Kind::NextLink, "HTTP 299 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Leftovers of the previous case are removed, so only the resuming case has a part file, and
    // it is still there after the error.
    fs::remove(part);
    fs::remove(meta_path(part));
    if (c.resuming) leave_partial(600, "\"e1\"", 1000);
    Reply reply;
    reply.status = c.status;
    reply.body = "no";
    server.script("/v", reply);
    auto r = attempt();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(fs::exists(part), c.resuming);
  }
}

TEST_F(Attempt, AnswersThatAreNoMediaGoToTheNextLinkWithoutTouchingTheDisk) {
  struct Case {
    const char* name;
    Reply reply;
    const char* text;
  };
  // Builds a 200 reply with the given headers and body; an empty body becomes 100 bytes of 'm', so
  // the empty case clears it again below.
  auto with = [](qmv::test::HeaderList headers, std::string body = {}) {
    Reply r;
    r.status = 200;
    r.headers = std::move(headers);
    r.body = std::move(body);
    if (r.body.empty()) r.body = std::string(100, 'm');
    return r;
  };
  auto range_reply = [](std::string range) {
    Reply r;
    r.status = 206;
    r.headers = {{"Content-Range", std::move(range)}};
    r.body = std::string(100, 'm');
    return r;
  };
  const Case cases[] = {
      {"page type", with({{"Content-Type", "Text/HTML; charset=utf-8"}}), "not media: Text/HTML"},
      {"json", with({{"Content-Type", "application/json"}}), "not media: application/json"},
      {"gzip", with({{"Content-Encoding", "gzip"}}), "unexpected encoding gzip"},
      {"page body", with({}, "\xEF\xBB\xBF\n\n<!DOCTYPE HTML><html></html>"),
       "not media: page or playlist body"},
      {"playlist", with({}, "#EXTM3U\n#EXT-X-VERSION:3\n"), "not media: page or playlist body"},
      {"empty", with({{"Content-Type", "video/mp4"}}, ""), "empty body"},
      {"range elsewhere", range_reply("bytes 5-104/1000"), "asked for byte 0, got 5"},
      {"bad range", range_reply("bytes */1000"), "bad Content-Range"},
      {"too much at once", range_reply("bytes 0-9/10"), "more bytes than announced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = c.reply;
    // Undoes the 100-byte filler that `with` put in place of the empty body.
    if (std::string(c.name) == "empty") reply.body = "";
    server.script("/v", reply);
    auto r = attempt();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::NextLink);
    EXPECT_EQ(r.error().text(), c.text);
    // Every rejection comes before anything is written: no part file and no side file.
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(meta_path(part)));
  }
}

TEST_F(Attempt, ExcessArrivingLaterEmptiesThePartialFile) {
  // The excess is sent only once the first bytes are on disk: a pause alone
  // could let both pieces arrive in one read on a busy machine.
  server.on("/late", [this](const httplib::Request&, httplib::Response& res) {
    res.status = 206;
    // The range announces 150 bytes while the body is 300. The first 100 fit, and the remaining
    // 200 exceed the announced length only after the file already holds data.
    res.set_header("Content-Range", "bytes 0-149/150");
    res.set_content_provider(300, "video/mp4",
                             [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset > 0) {
                                 test::eventually([&] { return test::size_or_zero(part) >= 100; });
                               }
                               // 100 bytes at offset 0, then 300 - 100 = 200 in the second call.
                               std::string piece(offset == 0 ? 100 : 300 - offset, 'm');
                               return sink.write(piece.data(), piece.size());
                             });
  });
  auto r = attempt("/late");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::NextLink);
  EXPECT_EQ(r.error().text(), "more bytes than announced");
  // The partial file is kept but emptied, since its bytes came from an answer that broke its own
  // length.
  EXPECT_EQ(fs::file_size(part), 0u);
}

TEST_F(Attempt, ABodyEndingEarlyIsTruncatedAndKeptForTheNextAttempt) {
  Reply reply;
  reply.status = 206;
  reply.headers = {{"Content-Range", "bytes 0-599/1000"}, {"ETag", "\"e1\""}};
  reply.body = content.substr(0, 600);
  server.script("/v", reply);
  auto r = attempt();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Retry);
  // 600 of the 1000 announced bytes arrived: the error is Retry, and both the part file and
  // high_water keep 600.
  EXPECT_EQ(r.error().text(), "truncated: 600 of 1000 bytes");
  EXPECT_EQ(high_water, 600u);
  // The second request continues from byte 600 and completes the file.
  r = attempt();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(range_sent(1), "bytes=600-");
  EXPECT_EQ(qmv::test::read_all(part), content);
}

TEST_F(Attempt, ADroppedConnectionIsRetriedAndKeepsItsBytes) {
  // 200000 bytes with the connection dropped after 50000: the error is retryable, and the 50000
  // received bytes stay in the file and in high_water.
  serve(test::pattern(200000));
  Reply drop;
  drop.drop_after = 50000;
  server.script("/v", drop);
  auto r = attempt();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Retry);
  EXPECT_TRUE(r.error().text().starts_with("request or response body error for url (" +
                                           server.url("/v") + ")"))
      << r.error().text();
  EXPECT_EQ(fs::file_size(part), 50000u);
  EXPECT_EQ(high_water, 50000u);
}

TEST_F(Attempt, AStallIsCutByTheWatchdog) {
  struct Case {
    const char* name;
    Reply reply;
    std::uint64_t kept;
  };
  Reply mid_body;
  mid_body.stall_after = 100;
  mid_body.stall_for = 20s;
  Reply before_head;
  before_head.stall_before_head = 20s;
  // A 2500 ms stall limit against 20 s stalls means the attempt must give up well before 15 s. It
  // keeps the 100 bytes sent before a mid-body stall, and nothing when the head never came.
  context = test::make_context(channel, cancel, 2500ms);
  for (const Case& c : {Case{"mid body", mid_body, 100}, Case{"before head", before_head, 0}}) {
    SCOPED_TRACE(c.name);
    fs::remove(part);
    server.script("/v", c.reply);
    auto start = std::chrono::steady_clock::now();
    auto r = attempt();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Retry);
    EXPECT_EQ(r.error().text(), "no data received (stalled)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_EQ(fs::exists(part) ? fs::file_size(part) : 0, c.kept);
  }
}

TEST_F(Attempt, CancellationMidBodyIsFatalAndPrompt) {
  // 100 chunks of 1000 bytes at 100 ms each take about 10 s, so cancelling once the first bytes
  // are on disk lands mid-body.
  serve(test::pattern(100000));
  Reply slow;
  slow.chunk_size = 1000;
  slow.trickle = 100ms;
  server.script("/v", slow);
  auto task = spawn([&] { return attempt(); });
  ASSERT_TRUE(test::eventually([&] { return test::size_or_zero(part) > 0; }));
  auto start = std::chrono::steady_clock::now();
  cancel.cancel();
  auto r = task.join();
  // The cancelled attempt must end within 10 s and surface as Fatal carrying a cancelled error.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind(), Kind::Fatal);
  EXPECT_TRUE(r->error().error().is_cancelled());
}

TEST_F(Attempt, AnAlreadyCancelledTokenSendsNothing) {
  cancel.cancel();
  auto r = attempt();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Fatal);
  // A token cancelled beforehand stops the attempt before any request reaches the server.
  EXPECT_EQ(server.request_count("/v"), 0u);
}

TEST_F(Attempt, ProgressFollowsTheIntervalAndCarriesSpeed) {
  // 64 chunks of 1000 bytes, 20 ms apart, take about 1.3 s, which spans several 200 ms intervals.
  content = test::pattern(64 * 1000);
  server.put("/v", ServedFile{content, "", "", "video/mp4"});
  Reply slow;
  slow.chunk_size = 1000;
  slow.trickle = 20ms;
  server.script("/v", slow);
  AttemptOptions options;
  options.progress_interval = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto r = attempt("/v", options);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().message();
  auto progress = test::drain(channel);
  // One at the start, one at the end, and one per interval in between.
  ASSERT_GE(progress.size(), 3u);
  // At 1.3 s elapsed and 200 ms intervals the bound is 2 + 6 = 8 messages.
  EXPECT_LE(progress.size(), 2u + static_cast<std::size_t>(elapsed / options.progress_interval));
  EXPECT_EQ(progress.front().speed, 0u);
  EXPECT_EQ(progress.back().speed, 0u);
  EXPECT_EQ(progress.back().downloaded, content.size());
  // Messages between the first and last carry a positive speed, never go backwards in downloaded
  // bytes, and report the total.
  for (std::size_t i = 1; i + 1 < progress.size(); ++i) {
    EXPECT_GT(progress[i].speed, 0u);
    EXPECT_GE(progress[i].downloaded, progress[i - 1].downloaded);
    EXPECT_EQ(progress[i].total, content.size());
  }
}

}  // namespace
}  // namespace qmv::fetch
