/*
 * Tests the engine's job road, the ordered fallbacks from a direct download through a second
 * resolve, the backend's proxy stream, yt-dlp and a last direct attempt, as well as progress
 * forwarding, live recordings, outcome applying and the job helpers. Each test builds a Workers
 * set from quiet_workers, swaps in scripted or real workers, hands it to EngineHarness::make, then
 * starts an item and reads the events the engine logs for it. FetchScript answers downloads from a
 * queue, so the order of its results is the order in which the road is expected to try its
 * attempts. Its recorded calls, together with YtdlpScript's recorded runs, show which steps ran.
 * The static_asserts near the end pin that user-facing failure text can only be built through
 * shown_text.
 */
#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <type_traits>

#include <gtest/gtest.h>

#include "engine/forward.hpp"
#include "engine/job.hpp"
#include "engine/job_texts.hpp"
#include "engine_fixture.hpp"
#include "qmv/fetch/fetch.hpp"

namespace qmv::engine::testing {
namespace {

namespace fs = std::filesystem;
using FetchResult = std::expected<fetch::FetchedFile, fetch::FetchError>;
using YtdlpResult = std::expected<ytdlp::SavedFile, ytdlp::YtdlpError>;
using RecordResult = std::expected<record::RecordingOutput, record::RecordError>;

// Builds a failed download whose reasons are quoted in the item's error, as in "download failed:
// #1 cdn.test: HTTP 403 again".
FetchResult failed_with(std::vector<std::string> reasons) {
  return std::unexpected(fetch::FetchError::download_failed(std::move(reasons)));
}
// Builds a successful download; its path becomes the item's file_path and its size the size_bytes.
FetchResult saved(std::string path, std::uint64_t size) {
  return fetch::FetchedFile{std::move(path), size};
}

// Answers the downloads in order and records every request.
struct FetchScript {
  // The engine calls the worker on a thread of its own while the test reads calls and results from
  // the test thread, so both are touched only under this lock.
  std::mutex mutex;
  std::vector<fetch::FetchRequest> calls;
  std::deque<FetchResult> results;

  // The lambda captures this, so the script must stay alive for as long as the engine can still
  // call the worker.
  Workers::FetchDirect worker() {
    return [this](fetch::FetchRequest request, fetch::ProgressSender, CancelToken) {
      std::lock_guard lock(mutex);
      calls.push_back(std::move(request));
      // With no scripted result left, an extra attempt answers with a failure and still leaves its
      // request in calls, so a miscounted road shows up in the assertions instead of hanging the
      // test.
      if (results.empty()) return FetchResult(failed_with({"#1 nothing scripted"}));
      // The front result is moved out and popped, so each scripted result answers exactly one
      // call, in order.
      FetchResult r = std::move(results.front());
      results.pop_front();
      return r;
    };
  }
};

// Stands in for yt-dlp: the installer always succeeds, every run is recorded, and every run
// answers with the same result, which fails with exit status 1 unless a test sets another.
struct YtdlpScript {
  std::mutex mutex;
  std::vector<ytdlp::RunOptions> runs;
  YtdlpResult result = std::unexpected(ytdlp::YtdlpError::failed("exit status 1", "ERROR: boom"));

  void install(Workers& w) {
    // The installer is replaced by one that returns a fixed path at once, so no install happens; a
    // test that skips install keeps the workers' own installer.
    w.ensure_ytdlp = [](const std::filesystem::path&, std::string_view, std::string_view,
                        const CancelToken&) {
      return std::expected<std::filesystem::path, ytdlp::YtdlpError>("/opt/yt-dlp");
    };
    w.run_ytdlp = [this](ytdlp::RunOptions options, const CancelToken&, ytdlp::YtdlpEventSender) {
      std::lock_guard lock(mutex);
      runs.push_back(std::move(options));
      // The result is returned as a copy and is not consumed, so a second run would get the same
      // answer.
      return result;
    };
  }
};

// Runs one item to its final state and gives that state's event.
Json run_to_end(EngineHarness& h, Kind kind = Kind::video, std::string quality = "max") {
  // The item is queued through the harness; the wait below matches on its id.
  Item item = h.start(kind, std::move(quality));
  // Progress events carry a non-null progress record, so requiring a null progress together with a
  // final status picks the event that announces the item's end.
  bool ended = h.log.wait_until([&](const std::vector<Json>& events) {
    for (const auto& e : events) {
      const auto& i = e["item"];
      if (i["id"] == item.id && e["progress"].is_null() &&
          (i["status"] == "done" || i["status"] == "failed" || i["status"] == "canceled"))
        return true;
    }
    return false;
  });
  EXPECT_TRUE(ended);
  // Returns the item of the latest logged event for this id; once the end has been seen, that is
  // the final state.
  return h.log.of(item.id).back()["item"];
}

// A resolve answer with only its url set, which the engine treats as a direct answer without
// backup or audio links.
test::DirectAnswer direct(std::string url) {
  test::DirectAnswer a;
  a.url = std::move(url);
  return a;
}

// Runs the real downloader against the harness's local server and uses the default resolve answer,
// so the file, its size, its headers and its progress all come from a real transfer.
TEST(JobRoad, RealDirectDownloadSavesTheFileAndReportsProgress) {
  EngineHarness h;
  // 300 000 bytes are enough for the downloader to report progress before it finishes.
  std::string content(300'000, 'v');
  h.backend.server().put("/media/clip.mp4", content);
  Workers w = quiet_workers();
  // Swaps the quiet default for the real downloader, so the bytes really travel over HTTP to the
  // harness's server.
  w.fetch_direct = [](fetch::FetchRequest r, fetch::ProgressSender s, CancelToken c) {
    return fetch::fetch_direct(std::move(r), std::move(s), std::move(c));
  };
  h.make(w);
  Json item = run_to_end(h);
  ASSERT_EQ(item["status"], "done") << item.dump();
  EXPECT_TRUE(item["error"].is_null());
  EXPECT_EQ(item["size_bytes"], content.size());
  EXPECT_EQ(item["file_path"], (h.downloads() / "clip.mp4").string());
  EXPECT_EQ(test::read_all(h.downloads() / "clip.mp4"), content);
  // The answer carried no headers, so the first media request must carry the engine's own
  // User-Agent, which request_headers adds when it is missing.
  auto media = h.backend.server().requests_for("/media/clip.mp4");
  ASSERT_FALSE(media.empty());
  EXPECT_EQ(media[0].header("User-Agent"), "qmv-desktop/1.1.0");
  // Progress events carry the running item and a progress record without elapsed time.
  for (const auto& e : h.log.of(item["id"])) {
    // Skips the status events; only progress events are checked in this loop.
    if (e["progress"].is_null()) continue;
    EXPECT_EQ(e["item"]["status"], "running");
    EXPECT_TRUE(e["progress"]["elapsed_secs"].is_null());
  }
  // The stored item has to agree with the last announced event, not only with the event stream.
  auto stored = h.engine().item(item["id"]);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->status, ItemStatus::done);
}

// A link may carry a user name and password; the item's stored error is
// shown and kept, so the password stays out of it.
TEST(JobRoad, AFailedLinksPasswordIsNotStoredInTheError) {
  EngineHarness h;
  auto& server = h.backend.server();
  // The link and the proxy's stream path both redirect to an ftp address, so neither the direct
  // attempt nor the proxy attempt ends with a file.
  server.always("/hop", test::Reply{.redirect_to = "ftp://127.0.0.1/x"});
  server.always("/download-video/stream", test::Reply{.redirect_to = "ftp://127.0.0.1/x"});
  std::string link = server.url("/hop");
  link.insert(link.find("://") + 3, "user:secret@");
  h.backend.answer_resolve(direct(link));
  Workers w = quiet_workers();
  w.fetch_direct = [](fetch::FetchRequest r, fetch::ProgressSender s, CancelToken c) {
    return fetch::fetch_direct(std::move(r), std::move(s), std::move(c));
  };
  h.make(w);
  Json item = run_to_end(h);
  ASSERT_EQ(item["status"], "failed") << item.dump();
  const std::string error = item["error"].get<std::string>();
  // The error quotes the link without its user name and password, which is exactly the server's
  // plain url.
  EXPECT_NE(error.find("for url (" + server.url("/hop") + ")"), std::string::npos) << error;
  EXPECT_EQ(error.find("secret"), std::string::npos) << error;
  auto stored = h.engine().item(item["id"]);
  ASSERT_TRUE(stored.has_value());
  // The same cleaned text is what the engine stores, not only what it announces.
  EXPECT_EQ(stored->error, error);
}

// A server that switches protocols unasked gives no answer: the direct
// download fails as for any bad answer, and the proxy and yt-dlp still run.
TEST(JobRoad, AnUnaskedProtocolSwitchGoesOnToTheProxyAndYtdlp) {
  EngineHarness h;
  auto& server = h.backend.server();
  // A 101 answer carrying a 4096-byte body, served at both the media path and the proxy's stream
  // path.
  const test::Reply switched{.status = 101, .body = std::string(4096, 's')};
  server.always("/media/clip.mp4", switched);
  server.always(h.backend.path(test::BackendCall::stream), switched);
  h.backend.answer_resolve(direct(server.url("/media/clip.mp4")));
  YtdlpScript ytdlp;
  // yt-dlp's file name has a space and brackets; the item must take the path exactly as given.
  auto saved_by_ytdlp = h.downloads() / "clip [x].mp4";
  ytdlp.result = ytdlp::SavedFile{saved_by_ytdlp, 7};
  Workers w = quiet_workers();
  w.fetch_direct = [](fetch::FetchRequest r, fetch::ProgressSender s, CancelToken c) {
    return fetch::fetch_direct(std::move(r), std::move(s), std::move(c));
  };
  ytdlp.install(w);
  h.make(w);
  Json item = run_to_end(h);
  ASSERT_EQ(item["status"], "done") << item.dump();
  EXPECT_EQ(item["file_path"], saved_by_ytdlp.string());
  // Each link is tried as after any other bad answer, then given up.
  const auto attempts = fetch::RetryOptions{}.attempts_without_data;
  EXPECT_EQ(server.request_count("/media/clip.mp4"), attempts);
  EXPECT_EQ(h.backend.count(test::BackendCall::stream), attempts);
  EXPECT_EQ(ytdlp.runs.size(), 1u);
  // The failed direct attempts leave no part file behind.
  EXPECT_FALSE(fs::exists(h.downloads() / "clip.mp4.part"));
}

// Scripted road: a.mp4 gets a 403, which triggers a second resolve to b.mp4; b.mp4 gets a 403
// again, so the proxy runs and gets a 502, and then yt-dlp fails. The two resolve replies are
// served in order.
TEST(JobRoad, Http403ResolvesOnceMoreThenProxyThenYtdlp) {
  EngineHarness h;
  h.backend.script(test::BackendCall::resolve,
                   test::BackendReply::data(direct("https://cdn.test/a.mp4").data()));
  h.backend.script(test::BackendCall::resolve,
                   test::BackendReply::data(direct("https://cdn.test/b.mp4").data()));
  FetchScript fetches;
  fetches.results = {failed_with({"#1 cdn.test: HTTP 403 Forbidden"}),
                     failed_with({"#1 cdn.test: HTTP 403 again"}),
                     failed_with({"#1 127.0.0.1: HTTP 502 proxy"})};
  YtdlpScript ytdlp;
  ytdlp.result = std::unexpected(
      ytdlp::YtdlpError::failed("exit status 1", "x\nERROR: Unable to get https://cdn.test/b now"));
  Workers w = quiet_workers();
  w.fetch_direct = fetches.worker();
  ytdlp.install(w);
  h.make(w);
  Json item = run_to_end(h);
  EXPECT_EQ(item["status"], "failed");
  EXPECT_EQ(item["error"],
            "download failed: #1 cdn.test: HTTP 403 again; yt-dlp failed: Unable to get now");
  EXPECT_EQ(h.backend.count(test::BackendCall::resolve), 2u);
  ASSERT_EQ(fetches.calls.size(), 3u);
  EXPECT_EQ(fetches.calls[0].links, std::vector<std::string>{"https://cdn.test/a.mp4"});
  EXPECT_EQ(fetches.calls[1].links, std::vector<std::string>{"https://cdn.test/b.mp4"});
  ASSERT_EQ(fetches.calls[2].links.size(), 1u);
  // The proxy link is the backend base plus /download-video/stream, with the source address
  // percent-encoded into the url parameter.
  EXPECT_TRUE(fetches.calls[2].links[0].starts_with(h.backend.base() +
                                                    "/download-video/stream?url=https%3A%2F%2Fcdn"))
      << fetches.calls[2].links[0];
  ASSERT_EQ(ytdlp.runs.size(), 1u);
  // No source address in the answer: yt-dlp gets the user's link.
  EXPECT_EQ(ytdlp.runs[0].url, "https://example.com/watch?v=1");
}

TEST(JobRoad, Http404GoesStraightToTheProxy) {
  EngineHarness h;
  // The backup list repeats the main link, and an audio link is added, to see how both are passed
  // on.
  auto answer = direct("https://cdn.test/a.mp4");
  answer.backup_urls = {"https://cdn.test/a.mp4"};
  answer.audio_url = "https://cdn.test/a.m4a";
  h.backend.answer_resolve(answer);
  FetchScript fetches;
  // The first fetch fails with one reason for each of its two links; the second fetch, through the
  // proxy, saves the file.
  fetches.results = {failed_with({"#1 cdn.test: HTTP 404", "#2 cdn.test: HTTP 404"}),
                     saved("/d/clip.mp4", 10)};
  Workers w = quiet_workers();
  w.fetch_direct = fetches.worker();
  h.make(w);
  Json item = run_to_end(h);
  EXPECT_EQ(item["status"], "done");
  EXPECT_EQ(item["file_path"], "/d/clip.mp4");
  // A 404 leads to no second resolve, unlike the 403 above.
  EXPECT_EQ(h.backend.count(test::BackendCall::resolve), 1u);
  ASSERT_EQ(fetches.calls.size(), 2u);
  // A repeated backup address is tried twice.
  EXPECT_EQ(fetches.calls[0].links.size(), 2u);
  EXPECT_EQ(fetches.calls[0].audio_link, "https://cdn.test/a.m4a");
  // The proxy call also sends the audio link through the proxy, with its address percent-encoded
  // into the url parameter.
  EXPECT_TRUE(fetches.calls[1].audio_link.has_value());
  EXPECT_TRUE(fetches.calls[1].audio_link->find("url=https%3A%2F%2Fcdn.test%2Fa.m4a") !=
              std::string::npos);
}

// A page answer goes to yt-dlp first, using source_url; yt-dlp fails with the script's default
// error, and then one last direct attempt saves the file, so the item ends done without an error.
TEST(JobRoad, PageAnswerFailingYtdlpMakesOneLastDirectAttempt) {
  EngineHarness h;
  test::PageAnswer page;
  page.url = "/files/x.mp4";
  page.source_url = "https://page.test/watch";
  h.backend.answer_resolve(page);
  FetchScript fetches;
  // A single scripted fetch: a page answer makes no direct attempt before yt-dlp.
  fetches.results = {saved("/d/x.mp4", 5)};
  YtdlpScript ytdlp;
  Workers w = quiet_workers();
  w.fetch_direct = fetches.worker();
  ytdlp.install(w);
  h.make(w);
  // The audio item's quality "m4a" reaches yt-dlp as its audio format with quality max, while the
  // resolve body below asks for audioFormat "best".
  Json item = run_to_end(h, Kind::audio, "m4a");
  EXPECT_EQ(item["status"], "done");
  EXPECT_TRUE(item["error"].is_null());
  ASSERT_EQ(ytdlp.runs.size(), 1u);
  EXPECT_EQ(ytdlp.runs[0].url, "https://page.test/watch");
  EXPECT_TRUE(ytdlp.runs[0].audio);
  EXPECT_EQ(ytdlp.runs[0].audio_format, AudioFormat::m4a);
  EXPECT_EQ(ytdlp.runs[0].quality, DownloadQuality::max);
  EXPECT_EQ(ytdlp.runs[0].output_dir, h.downloads());
  ASSERT_EQ(fetches.calls.size(), 1u);
  // The relative page url is joined to the backend base; an audio-only fetch has no separate audio
  // link.
  EXPECT_EQ(fetches.calls[0].links, std::vector<std::string>{h.backend.base() + "/files/x.mp4"});
  EXPECT_FALSE(fetches.calls[0].audio_link.has_value());
  EXPECT_TRUE(fetches.calls[0].audio_only);
  // The resolve request of an audio item.
  EXPECT_EQ(
      h.backend.bodies(test::BackendCall::resolve).at(0).dump(),
      R"({"url":"https://example.com/watch?v=1","mode":"audio","quality":"max","audioFormat":"best"})");
}

// The first resolve gives a direct answer that gets a 403; the second resolve gives a page answer,
// so yt-dlp runs and then the last direct attempt on new.mp4 gets a 410. With only two fetches, no
// proxy attempt is made on this road.
TEST(JobRoad, SecondResolveToYtdlpThenLastDirectJoinsTheTexts) {
  EngineHarness h;
  h.backend.script(test::BackendCall::resolve,
                   test::BackendReply::data(direct("https://cdn.test/a.mp4").data()));
  test::PageAnswer page;
  page.url = "https://cdn.test/new.mp4";
  h.backend.answer_resolve(page);
  FetchScript fetches;
  fetches.results = {failed_with({"#1 cdn.test: HTTP 403"}),
                     failed_with({"#1 cdn.test: HTTP 410"})};
  YtdlpScript ytdlp;
  // The stderr tail has no ERROR line, so the status "no file saved" stands in the joined error.
  ytdlp.result = std::unexpected(ytdlp::YtdlpError::failed("no file saved", "warning only"));
  Workers w = quiet_workers();
  w.fetch_direct = fetches.worker();
  ytdlp.install(w);
  h.make(w);
  Json item = run_to_end(h, Kind::video, "1080");
  // Item quality "1080" reaches yt-dlp as DownloadQuality::p1080 with audio off, as the checks
  // below show.
  EXPECT_EQ(item["error"], "download failed: #1 cdn.test: HTTP 410; yt-dlp failed: no file saved");
  ASSERT_EQ(fetches.calls.size(), 2u);
  EXPECT_EQ(fetches.calls[1].links, std::vector<std::string>{"https://cdn.test/new.mp4"});
  EXPECT_EQ(ytdlp.runs.at(0).quality, DownloadQuality::p1080);
  EXPECT_FALSE(ytdlp.runs.at(0).audio);
}

// An item whose direct download fails with `error`, run to its end.
struct FailedDirect {
  // The members are default-constructed before this body runs, in declaration order; only one
  // fetch result is scripted, and yt-dlp is installed, so a road that wrongly went on would show
  // up in fetches.calls or ytdlp.runs.
  explicit FailedDirect(fetch::FetchError error) {
    fetches.results = {std::unexpected(std::move(error))};
    Workers w = quiet_workers();
    w.fetch_direct = fetches.worker();
    ytdlp.install(w);
    h.make(w);
    item = run_to_end(h);
  }
  EngineHarness h;
  FetchScript fetches;
  YtdlpScript ytdlp;
  Json item;
};

TEST(JobRoad, FailuresThatEndTheRoad) {
  {
    // A failed first resolve: the backend's sentence, nothing downloaded.
    EngineHarness h;
    // The backend answers HTTP 500 with the body "oops"; the item shows the engine's sentence for
    // a 500, not that body.
    h.backend.always(test::BackendCall::resolve, test::BackendReply::raw(500, "oops"));
    FetchScript fetches;
    Workers w = quiet_workers();
    w.fetch_direct = fetches.worker();
    h.make(w);
    Json item = run_to_end(h);
    EXPECT_EQ(item["error"], "The server has a problem (HTTP 500). Try again later.");
    // A failed first resolve ends the road before any download.
    EXPECT_TRUE(fetches.calls.empty());
  }
  {
    // Final failures of the direct attempt: a processing failure, and a
    // download whose file stayed at its final name after a failed sync, to
    // which the item is sent.
    struct Case {
      const char* what;
      fetch::FetchError error;
      const char* message;
      std::optional<std::string> file_path;
    };
    // The I/O case formats as "path: system text (os error N)" and adds the kept file's place,
    // which also becomes the item's file_path.
    const Case cases[] = {
        {"processing", fetch::FetchError::process("bad stream"),
         "could not process the media: bad stream", std::nullopt},
        {"file kept after a failed sync",
         fetch::FetchError::io("/d", IoError::from_errno(EIO), fs::path("/d/x.mp4")),
         "/d: Input/output error (os error 5) (saved file kept at /d/x.mp4)", "/d/x.mp4"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      FailedDirect run(c.error);
      EXPECT_EQ(run.item["error"], c.message);
      if (c.file_path) {
        EXPECT_EQ(run.item["file_path"], *c.file_path);
      }
      // One fetch and no yt-dlp run: these failures end the road at the direct attempt.
      EXPECT_EQ(run.fetches.calls.size(), 1u);
      EXPECT_TRUE(run.ytdlp.runs.empty());
    }
  }
  {
    // The installer's failure text stands alone.
    EngineHarness h;
    test::PageAnswer page;
    page.url = "https://page.test/v";
    h.backend.answer_resolve(page);
    FetchScript fetches;
    // yt-dlp is not installed here, so the workers' own installer runs; its failure is the
    // no_build message that closes the joined text.
    fetches.results = {failed_with({"#1 page.test: HTTP 404"})};
    Workers w = quiet_workers();
    w.fetch_direct = fetches.worker();
    h.make(w);
    Json item = run_to_end(h);
    EXPECT_EQ(item["error"], "download failed: #1 page.test: HTTP 404; " +
                                 ytdlp::YtdlpError::no_build().message());
  }
  {
    // A run that ends by an exception is a task that ended without a
    // result: the I/O error "background task failed".
    EngineHarness h;
    test::PageAnswer page;
    page.url = "https://page.test/v";
    h.backend.answer_resolve(page);
    FetchScript fetches;
    fetches.results = {failed_with({"#1 page.test: HTTP 404"})};
    YtdlpScript ytdlp;
    Workers w = quiet_workers();
    w.fetch_direct = fetches.worker();
    ytdlp.install(w);
    // Replaces the runner after install, so the installer still succeeds and the exception comes
    // from the run itself.
    w.run_ytdlp = [](ytdlp::RunOptions, const CancelToken&,
                     ytdlp::YtdlpEventSender) -> YtdlpResult {
      throw std::runtime_error("runner broke");
    };
    h.make(w);
    Json item = run_to_end(h);
    EXPECT_EQ(item["error"], "download failed: #1 page.test: HTTP 404; background task failed");
  }
}

// A failed placing of yt-dlp's result, such as a folder that cannot be
// synced once the file is placed, is final: the item is sent to the file
// where it waits, and no later download writes the media again. Any other
// file error of the run, such as a yt-dlp that cannot start, is a failed
// attempt like another: the last direct attempt follows.
TEST(JobRoad, AFailedPlacingOfTheYtdlpResultEndsTheRoad) {
  // The place where yt-dlp's file waits after a failed placing; the expected error and file_path
  // both quote it.
  const std::string waits = "/d/.qmv-ytdlp-1-2-3.kept/x [id].mp4";
  struct Case {
    const char* what;
    bool direct_first;  // a direct answer whose direct and proxy attempts fail first
    ytdlp::YtdlpError error;
    const char* status;
    std::string message;
    std::optional<std::string> file_path;
    std::size_t fetches;
  };
  // An I/O error that names the waiting file marks a failed placing; the one below, without a
  // path, marks a yt-dlp that cannot start.
  const auto placing = ytdlp::YtdlpError::io(IoError::from_errno(EIO), waits);
  const auto no_start = ytdlp::YtdlpError::io(IoError::from_errno(ENOENT));
  const std::string eio = "Input/output error (os error 5) (saved file kept at " + waits + ")";
  // Fetch counts: a placing failure ends the road, with 0 or 2 fetches. A start failure after a
  // page answer gets the last direct attempt (1 fetch); after the proxy there is no last direct
  // attempt (2 fetches).
  const Case cases[] = {
      {"placing, page answer", false, placing, "failed", eio, waits, 0},
      {"placing, after the proxy", true, placing, "failed", eio, waits, 2},
      {"cannot start, page answer", false, no_start, "done", "", std::nullopt, 1},
      {"cannot start, after the proxy", true, no_start, "failed",
       "download failed: #1 cdn.test: HTTP 404; No such file or directory (os error 2)",
       std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineHarness h;
    FetchScript fetches;
    if (c.direct_first) {
      h.backend.answer_resolve(direct("https://cdn.test/a.mp4"));
      fetches.results = {failed_with({"#1 cdn.test: HTTP 404"}),
                         failed_with({"#1 127.0.0.1: HTTP 502"})};
    } else {
      test::PageAnswer page;
      page.url = "https://page.test/v";
      h.backend.answer_resolve(page);
    }
    // This saved result is reached only by a road that makes a last direct attempt; in the
    // direct_first cases it is left unused.
    fetches.results.push_back(saved("/d/second-copy.mp4", 5));
    YtdlpScript ytdlp;
    ytdlp.result = std::unexpected(c.error);
    Workers w = quiet_workers();
    w.fetch_direct = fetches.worker();
    ytdlp.install(w);
    h.make(w);
    Json item = run_to_end(h);
    EXPECT_EQ(item["status"], c.status);
    // An empty expected message marks the case that ends done with the last direct attempt's file.
    if (c.message.empty()) {
      EXPECT_TRUE(item["error"].is_null());
      EXPECT_EQ(item["file_path"], "/d/second-copy.mp4");
    } else {
      EXPECT_EQ(item["error"], c.message);
      // Json() is null, the file_path expected when no file is kept.
      EXPECT_EQ(item["file_path"], c.file_path ? Json(*c.file_path) : Json());
    }
    EXPECT_EQ(fetches.calls.size(), c.fetches);
  }
}

// A worker that ends by an exception is a task that ended without a result:
// the item fails with the I/O error "background task failed" as its worker
// reports I/O errors, and the recorder's names where its segments are.
TEST(JobRoad, AWorkerEndingByAnExceptionFailsAsATaskWithoutAResult) {
  struct Case {
    const char* what;
    Kind kind;
    std::function<void(Workers&)> arm;
    std::function<std::string(const EngineHarness&)> error;
    bool kept;
  };
  // Makes a recorder that reports the given byte count and then throws. A nonzero count means
  // segments exist, so the error names the folder they are kept in; with zero the error stands
  // alone.
  auto record_then_throw = [](std::uint64_t bytes) {
    return [bytes](Workers& w) {
      w.record_live = [bytes](record::RecordConfig, record::Resolver,
                              Channel<record::RecordProgress> progress,
                              CancelToken) -> RecordResult {
        record::RecordProgress p;
        p.phase = record::RecordPhase::Recording;
        p.bytes = bytes;
        progress.try_send(p);
        // Thrown only once the message was read: a message still waiting
        // when the worker ends is dropped.
        while (progress.size() > 0) std::this_thread::sleep_for(1ms);
        throw std::runtime_error("recorder broke");
      };
    };
  };
  const Case cases[] = {
      {"downloader", Kind::video,
       [](Workers& w) {
         w.fetch_direct = [](fetch::FetchRequest, fetch::ProgressSender,
                             CancelToken) -> FetchResult {
           throw std::runtime_error("downloader broke");
         };
       },
       [](const EngineHarness& h) {
         // The downloader's error is an I/O error on the would-be output path downloads/clip.mp4.
         return (h.downloads() / "clip.mp4").string() + ": background task failed";
       },
       false},
      {"recorder with segments", Kind::live, record_then_throw(4096),
       [](const EngineHarness& h) {
         return "cannot write the recording: background task failed (recorded segments kept in " +
                h.downloads().string() + ")";
       },
       true},
      {"recorder before anything was recorded", Kind::live, record_then_throw(0),
       [](const EngineHarness&) {
         return std::string("cannot write the recording: background task failed");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineHarness h;
    Workers w = quiet_workers();
    c.arm(w);
    h.make(w);
    // Live items are started with quality "live", the others with "max".
    Json item = run_to_end(h, c.kind, c.kind == Kind::live ? "live" : "max");
    EXPECT_EQ(item["status"], "failed");
    EXPECT_EQ(item["error"], c.error(h));
    if (c.kept) {
      EXPECT_EQ(item["file_path"], h.downloads().string());
    } else {
      EXPECT_TRUE(item["file_path"].is_null());
    }
  }
}

// An exception in a step of the job, here the backend call or the installer,
// ends the item "failed" with a text of its own, announced like every end;
// the slot it frees goes to the next item.
TEST(JobRoad, AnExceptionEndsTheItemFailedAndTheNextOneStarts) {
  struct Case {
    const char* step;
    // A page answer sends the job straight from resolve to the installer, so the installer step is
    // reached without any download.
    bool page_answer;  // a page answer leads straight to the installer
    std::function<void(Workers&, std::atomic<int>&)> arm;
  };
  const Case cases[] = {
      {"resolve", false,
       [](Workers& w, std::atomic<int>& calls) {
         w.resolve = [&calls](const ApiClient& api, const ResolveRequest& request,
                              const CancelToken& cancel) {
           // Only the first call throws; the second item's resolve goes to the real backend call,
           // so it can reach running.
           if (calls++ == 0) throw std::runtime_error("resolve broke");
           return api.resolve(request, cancel);
         };
       }},
      {"installer", true,
       [](Workers& w, std::atomic<int>& calls) {
         w.ensure_ytdlp = [&calls](const std::filesystem::path&, std::string_view, std::string_view,
                                   const CancelToken& cancel) {
           if (calls++ == 0) throw std::runtime_error("installer broke");
           // The second item's installer blocks until that item is stopped, which keeps it running
           // long enough for wait_status and stop.
           cancel.wait();
           return std::expected<std::filesystem::path, ytdlp::YtdlpError>(
               std::unexpected(ytdlp::YtdlpError::cancelled()));
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    EngineHarness h;
    if (c.page_answer) {
      test::PageAnswer page;
      page.url = "https://page.test/v";
      h.backend.answer_resolve(page);
    }
    std::atomic<int> calls{0};
    Workers w = quiet_workers();
    c.arm(w, calls);
    h.make(w);
    // With one slot, the second item can start only after the first has ended, so its running
    // status proves the slot was freed.
    h.set_limit(1);
    Item first = h.start();
    Item second = h.start();

    ASSERT_TRUE(h.log.wait_status(first.id, "failed"));
    ASSERT_TRUE(h.log.wait_status(second.id, "running"));
    auto stored = h.engine().item(first.id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->status, ItemStatus::failed);
    // The stored text is kJobStoppedText, ": ", then the exception's message, for example
    // "<kJobStoppedText>: resolve broke".
    EXPECT_EQ(stored->error, std::string(kJobStoppedText) + ": " + c.step + " broke");
    EXPECT_EQ(h.log.of(first.id).back()["item"]["error"], *stored->error);

    // The second item runs and is stopped like any other.
    h.engine().stop(second.id);
    EXPECT_TRUE(h.log.wait_status(second.id, "canceled"));
  }
}

TEST(JobRoad, StopDuringTheSecondResolveCancelsWithoutFallback) {
  EngineHarness h;
  // The second resolve reply is held for 20 s, so the stop lands while that call is still waiting.
  h.backend.script(test::BackendCall::resolve,
                   test::BackendReply::data(direct("https://cdn.test/a.mp4").data()));
  h.backend.script(test::BackendCall::resolve,
                   test::BackendReply::data(direct("https://cdn.test/b.mp4").data()).after(20s));
  FetchScript fetches;
  fetches.results = {failed_with({"#1 cdn.test: HTTP 403"})};
  Workers w = quiet_workers();
  w.fetch_direct = fetches.worker();
  auto& engine = h.make(w);
  Item item = h.start();
  // Polls up to 1200 × 50 ms, that is 60 s, until the second resolve has been received.
  for (int i = 0; i < 1200 && h.backend.count(test::BackendCall::resolve) < 2; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(h.backend.count(test::BackendCall::resolve), 2u);
  engine->stop(item.id);
  ASSERT_TRUE(h.log.wait_status(item.id, "canceled")) << h.log.of(item.id).back().dump();
  // One fetch only: no proxy or yt-dlp attempt follows a stop.
  EXPECT_EQ(fetches.calls.size(), 1u);
}

// A downloader that ends with a failure of its own after the stop: the job
// ends canceled and tries no fallback.
TEST(JobRoad, AFailureAfterTheStopIsACancellation) {
  EngineHarness h;
  // This token is only a signal: the worker cancels it to tell the test that the download has
  // started.
  auto fetching = std::make_shared<CancelToken>();
  std::atomic<int> calls{0};
  Workers w = quiet_workers();
  w.fetch_direct = [fetching, &calls](fetch::FetchRequest, fetch::ProgressSender,
                                      CancelToken cancel) {
    ++calls;
    fetching->cancel();
    // The worker returns its 404 only after its own token is cancelled by the stop, so the failure
    // arrives after the stop.
    cancel.wait();
    return failed_with({"#1 cdn.test: HTTP 404"});
  };
  auto& engine = h.make(w);
  Item item = h.start();
  ASSERT_TRUE(fetching->wait_for(kLongWait));
  engine->stop(item.id);
  ASSERT_TRUE(h.log.wait_status(item.id, "canceled"));
  EXPECT_EQ(calls.load(), 1);
  for (const auto& e : h.log.of(item.id)) {
    // The worker never sent progress, so every logged event is a status event.
    EXPECT_TRUE(e["progress"].is_null()) << e.dump();
  }
}

TEST(JobProgress, EachMessageBecomesOneEventWithTheMappedPhase) {
  EngineHarness h;
  EventLog* log = &h.log;
  Workers w = quiet_workers();
  w.fetch_direct = [log](fetch::FetchRequest, fetch::ProgressSender sender, CancelToken) {
    // Each record is phase, downloaded, total, speed; phase 0 maps to downloading, 1 to audio, and
    // both 2 and 3 to processing, as the checks below show.
    const std::vector<fetch::FetchProgress> messages = {
        {0, 100, std::nullopt, 50}, {1, 20, 40, 10}, {2, 0, std::nullopt, 0}, {3, 9, 9, 0}};
    for (std::size_t i = 0; i < messages.size(); ++i) {
      // Messages still unread when the result comes are dropped, so each is sent only after the
      // previous one has become an event.
      auto before = log->all().size();
      sender.try_send(messages[i]);
      // Wait until the job has turned it into an event before the next one.
      log->wait_until([&](const std::vector<Json>& events) { return events.size() > before; });
    }
    // Returned only after all four messages have been turned into events.
    return FetchResult(fetch::FetchedFile{"/d/clip.mp4", 9});
  };
  h.make(w);
  Json item = run_to_end(h);
  std::vector<Json> progress;
  for (const auto& e : h.log.of(item["id"])) {
    if (!e["progress"].is_null()) progress.push_back(e["progress"]);
  }
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(
      progress[0].dump(),
      R"({"phase":"downloading","downloaded":100,"total":null,"speed_bps":50,"elapsed_secs":null})");
  EXPECT_EQ(progress[1]["phase"], "audio");
  EXPECT_EQ(progress[1]["total"], 40);
  EXPECT_EQ(progress[2]["phase"], "processing");
  EXPECT_EQ(progress[3]["phase"], "processing");
}

// run_forwarding passes channel messages to the reader while the worker runs and returns the
// worker's result. Here the reader holds message 1 until the channel closes, so 2 and 3 are still
// queued when the result arrives and are dropped.
TEST(JobProgress, MessagesLeftWhenTheResultIsTakenAreDropped) {
  Channel<int> channel(8);
  std::vector<int> seen;
  // The first message is being forwarded before the worker goes on: taken
  // off the channel alone is not enough, the result may come before it is
  // looked at.
  std::atomic<bool> forwarding{false};
  auto result = run_forwarding(
      channel,
      [channel, &forwarding] {
        channel.try_send(1);
        while (!forwarding.load()) std::this_thread::sleep_for(1ms);
        channel.try_send(2);
        channel.try_send(3);
        // The worker's return value is what run_forwarding returns.
        return 7;
      },
      [&](int message) {
        seen.push_back(message);
        forwarding.store(true);
        // Hold the reader until the worker's result is there.
        while (!channel.is_closed()) std::this_thread::sleep_for(1ms);
      });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(seen, std::vector<int>{1});
}

TEST(JobYtdlp, PreparingIsSentEvenWhenAlreadyStopped) {
  EngineHarness h;
  bool installer_called = false;
  Workers w = quiet_workers();
  w.ensure_ytdlp = [&](const std::filesystem::path&, std::string_view, std::string_view,
                       const CancelToken&) {
    installer_called = true;
    return std::expected<std::filesystem::path, ytdlp::YtdlpError>("/x");
  };
  auto& engine = h.make(w);
  Item item;
  // The item is built by hand and never queued; ytdlp_attempt is called directly.
  item.id = "1";
  CancelToken stop;
  // The token is already cancelled before the attempt starts.
  stop.cancel();
  Outcome outcome = ytdlp_attempt(*engine, item, Resolved{}, stop);
  EXPECT_TRUE(outcome.is_cancelled());
  EXPECT_FALSE(installer_called);
  auto events = h.log.all();
  // The only event is a preparing progress with zero counts; the installer is never reached.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(
      events[0]["progress"].dump(),
      R"({"phase":"preparing","downloaded":0,"total":null,"speed_bps":0,"elapsed_secs":null})");
}

// The first file is the main file; all files, the main one included, go in files, and the size is
// fixed at 1234.
record::RecordingOutput recording(std::vector<std::string> files, std::optional<std::string> note) {
  record::RecordingOutput out;
  out.main_file = files.at(0);
  for (auto& f : files) out.files.emplace_back(f);
  out.note = std::move(note);
  out.size = 1234;
  return out;
}

TEST(JobRecording, SavedRecordingsCarryTheirNotes) {
  struct Case {
    RecordResult result;
    Json error;
  };
  std::vector<Case> cases;
  // Extra files are listed by name after "also saved: ", joined with ", "; a note comes first,
  // followed by "; ". A single file without a note leaves the error null.
  cases.push_back({recording({"/r/a.mp4", "/r/a_2.mp4", "/r/a_3.mp4"}, std::nullopt),
                   "also saved: a_2.mp4, a_3.mp4"});
  cases.push_back(
      {recording({"/r/a.mp4", "/r/a_2.mp4"}, "ended early"), "ended early; also saved: a_2.mp4"});
  cases.push_back({recording({"/r/a.mp4"}, std::nullopt), nullptr});
  for (auto& c : cases) {
    EngineHarness h;
    EventLog* log = &h.log;
    Workers w = quiet_workers();
    w.record_live = [result = c.result, log](record::RecordConfig config, record::Resolver,
                                             Channel<record::RecordProgress> progress,
                                             CancelToken) {
      // The engine configures recordings with a not-live limit of 3, a failure limit of 20 and no
      // name.
      EXPECT_EQ(config.not_live_limit, 3u);
      EXPECT_EQ(config.failure_limit, 20u);
      EXPECT_FALSE(config.name.has_value());
      record::RecordProgress p;
      p.phase = record::RecordPhase::Recording;
      // 59 900 ms is reported as elapsed_secs 59: the seconds are truncated, not rounded.
      p.elapsed = std::chrono::milliseconds(59'900);
      p.bytes = 77;
      progress.try_send(p);
      // A message still unread when the result is there is dropped: return
      // only once it has become an event.
      log->wait_until([](const std::vector<Json>& events) {
        return std::any_of(events.begin(), events.end(),
                           [](const Json& e) { return !e["progress"].is_null(); });
      });
      return result;
    };
    h.make(w);
    Json item = run_to_end(h, Kind::live, "live");
    EXPECT_EQ(item["status"], "done");
    EXPECT_EQ(item["file_path"], "/r/a.mp4");
    EXPECT_EQ(item["size_bytes"], 1234);
    EXPECT_EQ(item["error"], c.error);
    auto events = h.log.of(item["id"]);
    auto p = std::find_if(events.begin(), events.end(),
                          [](const Json& e) { return !e["progress"].is_null(); });
    ASSERT_NE(p, events.end());
    EXPECT_EQ(
        (*p)["progress"].dump(),
        R"({"phase":"recording","downloaded":77,"total":null,"speed_bps":0,"elapsed_secs":59})");
  }
}

TEST(JobRecording, ARefusalBeforeAnyAnswerFailsWithTheBackendsSentence) {
  EngineHarness h;
  h.backend.always(test::BackendCall::live,
                   test::BackendReply::message(403, "This channel is private."));
  Workers w = quiet_workers();
  w.record_live = [](record::RecordConfig, record::Resolver resolver,
                     Channel<record::RecordProgress>, CancelToken cancel) {
    // The lookup runs on a child token of the job's token.
    CancelToken call = cancel.child();
    auto outcome = resolver(call);
    EXPECT_TRUE(std::holds_alternative<LookupOutcome::Failed>(outcome.value));
    // The refused lookup has cancelled the job's own token as well, which is how the recorder
    // learns to stop.
    EXPECT_TRUE(cancel.is_cancelled());
    return RecordResult(std::unexpected(record::RecordError::nothing_recorded()));
  };
  h.make(w);
  Json item = run_to_end(h, Kind::live, "live");
  EXPECT_EQ(item["status"], "failed");
  // Although the recorder reports nothing recorded, the item shows the backend's refusal sentence.
  EXPECT_EQ(item["error"], "This channel is private.");
  EXPECT_TRUE(item["file_path"].is_null());
}

TEST(JobRecording, ErrorsKeepTheirSegmentFolder) {
  EngineHarness h;
  Workers w = quiet_workers();
  w.record_live = [](record::RecordConfig, record::Resolver, Channel<record::RecordProgress>,
                     CancelToken) {
    return RecordResult(std::unexpected(record::RecordError::mp4("bad", "/r/x.recording")));
  };
  h.make(w);
  Json item = run_to_end(h, Kind::live, "live");
  EXPECT_EQ(item["status"], "failed");
  // The recorder error carries its segment folder, which becomes the item's file_path.
  EXPECT_EQ(item["file_path"], "/r/x.recording");
  EXPECT_EQ(item["error"], record::RecordError::mp4("bad", "/r/x.recording").message());
}

// A part file's name is the media's title: the errors that quote it reach
// the item and the page as shown text, the bidi control escaped.
TEST(JobRoad, ErrorsQuotingAPartFileReachTheItemShown) {
  // The part file's name holds a bidi control; shown_part is how that name must appear once
  // escaped.
  const fs::path part = "/d/clip \xE2\x80\xAEgpj.exe.mp4.part";
  const std::string shown_part = "/d/clip \\u202egpj.exe.mp4.part";
  struct Case {
    const char* what;
    fetch::FetchError error;
    std::string message;
  };
  // ENOSPC shows as "No space left on device (os error 28)" after the escaped path; the muxer text
  // quotes the path through path_to_text and must come back escaped inside "could not process the
  // media: ".
  const Case cases[] = {
      {"writing the part file", fetch::FetchError::io(part, IoError::from_errno(ENOSPC)),
       shown_part + ": No space left on device (os error 28)"},
      {"the muxer's own words",
       fetch::FetchError::process("ffmpeg exit status 1: " + path_to_text(part) +
                                  ": Invalid data found when processing input"),
       "could not process the media: ffmpeg exit status 1: " + shown_part +
           ": Invalid data found when processing input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FailedDirect run(c.error);
    EXPECT_EQ(run.item["error"], c.message);
    // The stored error matches the announced one, so escaping happens before storing.
    auto stored = run.h.engine().item(run.item["id"]);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->error, c.message);
  }
  {
    EngineHarness h;
    Workers w = quiet_workers();
    w.record_live = [&](record::RecordConfig, record::Resolver, Channel<record::RecordProgress>,
                        CancelToken) {
      // Both the quoted part file and the folder of kept segments carry controls; each shows
      // escaped in the final text.
      return RecordResult(std::unexpected(record::RecordError::mp4(
          path_to_text(part) + ": Permission denied", "/r/\xE2\x81\xA6x.recording")));
    };
    h.make(w);
    Json item = run_to_end(h, Kind::live, "live");
    EXPECT_EQ(item["error"], "cannot create the MP4: " + shown_part +
                                 ": Permission denied (recorded segments kept in "
                                 "/r/\\u2066x.recording)");
  }
}

// What the user reads of a backend's, a worker's or an item's failure can
// only be made by shown_text: a raw text there does not compile.
template <class T>
constexpr bool raw_text_makes =
    std::is_constructible_v<T, std::string> || std::is_constructible_v<T, std::string_view> ||
    std::is_constructible_v<T, const char*>;
// ShownText cannot be built from std::string, std::string_view or const char*.
static_assert(!raw_text_makes<ShownText>);
// ApiError::failure cannot be called with a plain string as its text.
static_assert(
    !std::is_invocable_v<decltype(&ApiError::failure), std::string, std::optional<std::uint16_t>>);
// Outcome::failed cannot be called with a plain string and an optional path.
static_assert(!std::is_invocable_v<decltype(&Outcome::failed), std::string,
                                   std::optional<std::filesystem::path>>);
// Item::error cannot be assigned from std::string, nor, on the next line, from const char*.
static_assert(!std::is_assignable_v<decltype((std::declval<Item&>().error)), std::string>);
static_assert(!std::is_assignable_v<decltype((std::declval<Item&>().error)), const char*>);

TEST(JobOutcome, ApplyWritesTheOutcomeIntoTheItem) {
  EngineHarness h;
  auto& engine = h.make();
  Item base;
  // Every case starts from an item that already has a file, a size and an error, to show what each
  // outcome keeps or clears.
  base.file_path = "/old";
  base.size_bytes = 5;
  base.error = shown_text("old");

  Item huge = base;
  // 2^63 does not fit the item's signed 64-bit size, so size_bytes is cleared instead of wrapping;
  // the old error is cleared too.
  apply_outcome(huge, Outcome::saved("/x", std::uint64_t{1} << 63), *engine);
  EXPECT_EQ(huge.status, ItemStatus::done);
  EXPECT_FALSE(huge.size_bytes.has_value());
  EXPECT_FALSE(huge.error.has_value());

  Item just = base;
  // 2^63 − 1 still fits and is stored as INT64_MAX.
  apply_outcome(just, Outcome::saved("/x", (std::uint64_t{1} << 63) - 1), *engine);
  EXPECT_EQ(just.size_bytes, std::numeric_limits<std::int64_t>::max());

  Item failed = base;
  // A failure clears file_path but keeps the old size.
  apply_outcome(failed, Outcome::failed(shown_text("no")), *engine);
  EXPECT_EQ(failed.status, ItemStatus::failed);
  EXPECT_FALSE(failed.file_path.has_value());
  EXPECT_EQ(failed.size_bytes, 5);

  Item cancelled = base;
  // A cancellation keeps the previous error text.
  apply_outcome(cancelled, Outcome::cancelled(), *engine);
  EXPECT_EQ(cancelled.status, ItemStatus::canceled);
  EXPECT_EQ(cancelled.error, "old");

  // After shutdown a cancellation is read as an interruption: the item fails with "interrupted"
  // and keeps its file_path.
  engine->shutdown();
  Item closing = base;
  apply_outcome(closing, Outcome::cancelled(), *engine);
  EXPECT_EQ(closing.status, ItemStatus::failed);
  EXPECT_EQ(closing.error, "interrupted");
  EXPECT_EQ(closing.file_path, "/old");
}

TEST(JobHelpers, OutputFileNames) {
  struct Case {
    Kind kind;
    std::string title;
    std::string quality;
    std::optional<std::string> ext;
    std::string name;
  };
  // Audio trims the title and takes its extension from the quality, ignoring the resolved webm; a
  // blank title becomes "download"; video takes the resolved extension or else mp4; "/" and ":"
  // become "_".
  for (const auto& c : std::vector<Case>{
           {Kind::audio, "  My song  ", "m4a", "webm", "My song.m4a"},
           {Kind::video, "   ", "max", std::nullopt, "download.mp4"},
           {Kind::video, "", "max", std::nullopt, "download.mp4"},
           {Kind::video, "clip", "720", "webm", "clip.webm"},
           {Kind::video, "a/b:c", "720", std::nullopt, "a_b_c.mp4"},
       }) {
    Item item;
    item.kind = c.kind;
    item.title = c.title;
    item.quality = c.quality;
    Resolved resolved;
    resolved.ext = c.ext;
    EXPECT_EQ(output_file_name(item, resolved), c.name);
  }
}

TEST(JobHelpers, UserAgentIsAddedOnlyWhenMissing) {
  Resolved none;
  EXPECT_EQ(request_headers(none), (fetch::TextMap{{"User-Agent", "qmv-desktop/1.1.0"}}));
  // A User-Agent in any letter case counts as present; the caller's key and value are kept exactly
  // as given.
  for (const char* key : {"user-agent", "USER-AGENT"}) {
    Resolved own;
    own.headers = HeaderMap{{key, "theirs"}};
    EXPECT_EQ(request_headers(own), (fetch::TextMap{{key, "theirs"}}));
  }
}

TEST(JobHelpers, YtdlpErrorText) {
  struct Case {
    std::string tail;
    std::string status;
    std::string text;
  };
  // The text is the last line starting with "ERROR: ", with its CR dropped; indented or spaceless
  // markers do not count, so the status is used instead. Links are removed, together with any user
  // name and password in them, and runs of spaces and tabs collapse to one space. A line made only
  // of links leaves an empty text, and controls are escaped.
  for (const auto& c : std::vector<Case>{
           {"ERROR: first\nERROR: second\n", "exit status 1", "second"},
           {"ERROR: windows\r\nmore\r\n", "s", "windows"},
           {" ERROR: indented\nERROR:nospace", "exit status 2", "exit status 2"},
           {"nothing here", "no file saved", "no file saved"},
           {"ERROR: see https://x.test/a?b for\tmore  info", "s", "see for more info"},
           {"ERROR: https://a.test http://b.test", "s", ""},
           {"ERROR: last line without end", "s", "last line without end"},
           // A password in a link never shows, however the link is written.
           {"ERROR: [generic] http:/user:pw@v.test/x: HTTP Error 404", "s",
            "[generic] http:/v.test/x: HTTP Error 404"},
           {"ERROR: cannot open http://user:p w@v.test/x now", "s", "cannot open now"},
           {"ERROR: http://us\ter:pw@v.test/", "s", ""},
           {"ERROR: 1.http:user:s3cret@v.test/x: HTTP Error 403", "s",
            "1.http:v.test/x: HTTP Error 403"},
           {"ERROR: [generic] xhttps:user:s3cret@v.test", "s", "[generic] xhttps:v.test"},
           // Controls and bidi controls show escaped.
           {"ERROR: name \xE2\x80\xAEgpj.exe\x1b[0m", "s", "name \\u202egpj.exe\\u001b[0m"},
       }) {
    // The tail is printed on failure to show which case broke.
    EXPECT_EQ(ytdlp_error_text(c.tail, c.status), c.text) << c.tail;
  }
}

}  // namespace
}  // namespace qmv::engine::testing
