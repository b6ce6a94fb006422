/*
 * Tests for LiveLookup, which posts a channel link to a scripted FakeBackend and reports one of
 * four outcomes: a found live record, not live, a failure text, or cancelled. Each Job ties a stop
 * token to a child record token and builds the lookup around that child, so a refusal can cancel
 * the recording without stopping the job. The lookup keeps state between calls. seen() turns true
 * after the first successful answer. fatal_message() holds the text of the first refusal that came
 * before any success.
 */
#include "api/live_lookup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "qmv/core/task.hpp"
#include "qmv/test/fake_backend.hpp"

namespace qmv {
namespace {

using namespace std::chrono_literals;
using test::BackendCall;
using test::BackendReply;

constexpr std::string_view kLink = "https://live.example/channel/7";

const test::Json kLiveData = {{"is_live", true},
                              {"nickname", "streamer"},
                              {"streams", {{{"url", "https://s/1.flv"}, {"type", "flv"}}}}};

// One live job: its stop token, the recorder's token below it, and the lookup.
struct Job {
  explicit Job(const std::string& base, std::chrono::milliseconds total_timeout = 30s)
      : lookup(make_client(base, total_timeout), std::string(kLink), record_token) {}

  // The total timeout bounds a whole call; value() throws if the client cannot be created, which
  // ends the test.
  static ApiClient make_client(const std::string& base, std::chrono::milliseconds total) {
    ApiClientOptions options;
    options.total_timeout = total;
    return ApiClient::create(base, options).value();
  }

  CancelToken stop;
  // This is declared between stop and lookup, so it is built from stop and exists before lookup's
  // initializer takes it. Reordering the fields would hand the lookup an unbuilt token.
  CancelToken record_token = stop.child();
  LiveLookup lookup;
};

TEST(LiveLookup, FoundSetsSeenAndKeepsRecordUnjudged) {
  test::FakeBackend backend;
  // Scripted replies are used in order, one per lookup call.
  backend.script(BackendCall::live, BackendReply::data({{"isLive", false}}));
  backend.script(BackendCall::live, BackendReply::data(kLiveData));
  Job job(backend.base());

  // Not live and without streams is still a record for the recorder to
  // judge, and an answer that counts as a success.
  auto first = job.lookup(job.record_token);
  ASSERT_NE(first.found_live(), nullptr);
  EXPECT_FALSE(first.found_live()->is_live);
  EXPECT_TRUE(first.found_live()->streams.empty());
  // seen() is set by the first successful answer, even one that is not live.
  EXPECT_TRUE(job.lookup.seen());

  auto second = job.lookup(job.record_token);
  ASSERT_NE(second.found_live(), nullptr);
  EXPECT_EQ(second.found_live()->nickname, "streamer");
  EXPECT_EQ(second.found_live()->streams.at(0).url, "https://s/1.flv");

  auto bodies = backend.bodies(BackendCall::live);
  ASSERT_EQ(bodies.size(), 2u);
  // The request body carries only the link, under "url".
  EXPECT_EQ(bodies[0], (test::Json{{"url", kLink}}));
  EXPECT_FALSE(job.record_token.is_cancelled());
}

TEST(LiveLookup, RefusalBeforeAnySuccessStopsTheRecording) {
  test::FakeBackend backend;
  backend.script(BackendCall::live, BackendReply::message(403, "This channel is private."));
  backend.script(BackendCall::live, BackendReply::message(410, "Gone."));
  Job job(backend.base());

  // A fresh token is passed here, yet the record token is still cancelled below. The refusal
  // cancels the token the lookup was built with, not the one passed to the call.
  auto first = job.lookup(CancelToken());
  ASSERT_NE(first.failure(), nullptr);
  EXPECT_EQ(*first.failure(), "This channel is private.");
  EXPECT_EQ(job.lookup.fatal_message(), "This channel is private.");
  EXPECT_TRUE(job.record_token.is_cancelled());
  EXPECT_FALSE(job.stop.is_cancelled());
  EXPECT_FALSE(job.lookup.seen());

  // A second refusal keeps the first text.
  auto second = job.lookup(CancelToken());
  ASSERT_NE(second.failure(), nullptr);
  EXPECT_EQ(*second.failure(), "Gone.");
  // Only the first refusal's text is stored; later ones are returned but not kept.
  EXPECT_EQ(job.lookup.fatal_message(), "This channel is private.");
}

TEST(LiveLookup, RefusalAfterSuccessIsAPassingFailure) {
  test::FakeBackend backend;
  backend.script(BackendCall::live, BackendReply::data(kLiveData));
  backend.script(BackendCall::live, BackendReply::message(403, "This channel is private."));
  Job job(backend.base());

  EXPECT_NE(job.lookup(job.record_token).found_live(), nullptr);
  auto refused = job.lookup(job.record_token);
  ASSERT_NE(refused.failure(), nullptr);
  EXPECT_EQ(*refused.failure(), "This channel is private.");
  EXPECT_FALSE(job.record_token.is_cancelled());
  // After a success, a refusal neither cancels the recording nor sets fatal_message().
  EXPECT_EQ(job.lookup.fatal_message(), std::nullopt);
}

// Answers before any success that neither stop the recording nor set a cell.
TEST(LiveLookup, OtherFailuresCancelNothing) {
  struct Case {
    BackendReply reply;
    bool not_live;
    std::string message;
  };
  // A 404 counts as not live. A 429 and a 500 get fixed texts, a 302 keeps the server's text, and
  // an answer without the live flag reports the missing field.
  const std::vector<Case> cases = {
      {BackendReply::message(404, "Channel not found"), true, ""},
      {BackendReply::message(429, "later"), false,
       "Too many requests. Wait a minute, then try again."},
      {BackendReply::message(500, "oops"), false,
       "The server has a problem (HTTP 500). Try again later."},
      {BackendReply::message(302, "moved"), false, "moved"},
      {BackendReply::data({{"title", "no live flag"}}), false,
       "Unexpected answer from the server: missing field `is_live`"},
  };
  test::FakeBackend backend;
  // All replies are queued first and then used up by the loop below, in the same order.
  for (const auto& c : cases) backend.script(BackendCall::live, c.reply);
  Job job(backend.base());
  for (const auto& c : cases) {
    auto outcome = job.lookup(job.record_token);
    if (c.not_live) {
      EXPECT_TRUE(outcome.is_not_live());
    } else {
      ASSERT_NE(outcome.failure(), nullptr) << c.message;
      EXPECT_EQ(*outcome.failure(), c.message);
    }
  }
  EXPECT_FALSE(job.record_token.is_cancelled());
  EXPECT_FALSE(job.lookup.seen());
  EXPECT_EQ(job.lookup.fatal_message(), std::nullopt);

  // Nothing listens on this port, so the connection is refused and the lookup reports a fixed
  // unreachable text.
  Job unreachable("http://127.0.0.1:" + std::to_string(test::refused_port()));
  auto outcome = unreachable.lookup(unreachable.record_token);
  ASSERT_NE(outcome.failure(), nullptr);
  EXPECT_EQ(*outcome.failure(), "Cannot reach the server. Check your internet connection.");
  EXPECT_FALSE(unreachable.record_token.is_cancelled());
}

TEST(LiveLookup, StoppingTheJobDropsTheCall) {
  test::FakeBackend backend;
  // Every call gets a refusal, but only after 30 s. The job is stopped long before it arrives.
  backend.always(BackendCall::live, BackendReply::message(403, "refused").after(30s));
  Job job(backend.base());

  // The lambda copies the stop token and cancels it from another thread after 200 ms, while the
  // lookup below blocks.
  auto stopper = spawn([stop = job.stop] {
    std::this_thread::sleep_for(200ms);
    stop.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto outcome = job.lookup(job.record_token);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // the answer would take 30 s
  EXPECT_TRUE(outcome.is_cancelled());
  // The record token is cancelled because it is a child of stop, not because of a refusal.
  // fatal_message() stays unset.
  EXPECT_TRUE(job.record_token.is_cancelled());
  EXPECT_EQ(job.lookup.fatal_message(), std::nullopt);
  EXPECT_FALSE(job.lookup.seen());
}

}  // namespace
}  // namespace qmv
