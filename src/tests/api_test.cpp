#include "api/api_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "qmv/core/task.hpp"
#include "qmv/model/json_read.hpp"
#include "qmv/test/fake_backend.hpp"

namespace qmv {
namespace {

using namespace std::chrono_literals;
using test::BackendCall;
using test::BackendReply;
using test::FakeBackend;

constexpr std::string_view kTimeout = "The server took too long to answer. Try again.";
constexpr std::string_view kUnreachable =
    "Cannot reach the server. Check your internet connection.";

ApiClient make_client(std::string base, ApiClientOptions options = {}) {
  auto client = ApiClient::create(std::move(base), std::move(options));
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

ApiClientOptions quick(std::chrono::milliseconds total, std::chrono::milliseconds connect = 5s) {
  ApiClientOptions options;
  options.total_timeout = total;
  options.connect_timeout = connect;
  return options;
}

TEST(ApiClient, PostsJsonToTrimmedBase) {
  FakeBackend backend;
  backend.answer_info(
      {.title = "T", .author = "A", .thumbnail = std::nullopt, .platform = "p", .is_live = true});
  auto client = make_client(backend.base() + "///");
  EXPECT_EQ(client.base(), backend.base());

  auto info = client.info("https://v.example/watch?v=1");
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(*info, (Info{"T", "A", std::nullopt, "p", true}));

  auto requests = backend.requests(BackendCall::info);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/desktop/info");
  EXPECT_EQ(requests[0].body, R"({"url":"https://v.example/watch?v=1"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "qmv-desktop/1.1.0");
}

TEST(ApiClient, ResolveSendsRequestAndReadsDirectAnswer) {
  FakeBackend backend;
  backend.answer_resolve(test::DirectAnswer{
      .url = "https://cdn/v.mp4",
      .backup_urls = {"https://b1/v.mp4", "https://b2/v.mp4"},
      .audio_url = "https://cdn/a.m4a",
      .headers = {{"Referer", "https://site/"}},
      .audio_headers = {{"Cookie", "c=1"}},
      .source_url = std::nullopt,
      .ext = "mp4",
  });
  auto client = make_client(backend.base());
  auto resolved =
      client.resolve(ResolveRequest{"https://site/v", "auto", "720", "best"}, CancelToken());
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  EXPECT_EQ(resolved->url, "https://cdn/v.mp4");
  EXPECT_TRUE(resolved->direct);
  EXPECT_EQ(resolved->backupUrls,
            (std::vector<std::string>{"https://b1/v.mp4", "https://b2/v.mp4"}));
  EXPECT_EQ(resolved->audioUrl, "https://cdn/a.m4a");
  EXPECT_EQ(resolved->headers, (HeaderMap{{"Referer", "https://site/"}}));
  EXPECT_EQ(resolved->audioHeaders, (HeaderMap{{"Cookie", "c=1"}}));
  EXPECT_EQ(resolved->ext, "mp4");
  EXPECT_EQ(backend.requests(BackendCall::resolve).at(0).body,
            R"({"url":"https://site/v","mode":"auto","quality":"720","audioFormat":"best"})");

  backend.answer_resolve(test::PageAnswer{.url = "https://site/v", .source_url = "https://p"});
  auto page = client.resolve(ResolveRequest{"https://site/v", "audio", "max", "best"}, {});
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_FALSE(page->direct);
  EXPECT_EQ(page->sourceUrl, "https://p");
}

TEST(ApiClient, LiveReadsStreams) {
  FakeBackend backend;
  backend.answer_live({.is_live = true,
                       .title = "t",
                       .nickname = "n",
                       .quality = std::nullopt,
                       .streams = {{"https://s/1.flv", "flv", {{"Referer", "r"}, {"Origin", "o"}}},
                                   {"https://s/1.m3u8", "hls", {}}}});
  auto client = make_client(backend.base());
  auto live = client.live("https://live/ch", {});
  ASSERT_TRUE(live.has_value()) << live.error().message();
  EXPECT_TRUE(live->is_live);
  ASSERT_EQ(live->streams.size(), 2u);
  EXPECT_EQ(live->streams[0],
            (Stream{"https://s/1.flv", StreamKind::flv, {{"Origin", "o"}, {"Referer", "r"}}}));
  EXPECT_EQ(live->streams[1].type, StreamKind::hls);
  EXPECT_EQ(backend.requests(BackendCall::live).at(0).body, R"({"url":"https://live/ch"})");
}

// Every answer the backend may give that is not the record, and its sentence.
TEST(ApiClient, MapsAnswersToSentences) {
  struct Case {
    BackendReply reply;
    std::string message;
    std::optional<std::uint16_t> status;
  };
  const std::string null_data =
      "Unexpected answer from the server: invalid type: null, expected struct Info";
  const std::vector<Case> cases = {
      {BackendReply::message(429, "slow down"), "Too many requests. Wait a minute, then try again.",
       429},
      {BackendReply::message(404, "Video not found"), "Video not found", 404},
      {BackendReply::message(404, ""), "The server refused the request (HTTP 404).", 404},
      {BackendReply::message(400, test::Json::array({"first", "second"})), "first", 400},
      {BackendReply::message(400, test::Json::array({"", "second"})),
       "The server refused the request (HTTP 400).", 400},
      {BackendReply::message(422, 7), "The server refused the request (HTTP 422).", 422},
      {BackendReply::json(403, {{"error", "no"}}), "The server refused the request (HTTP 403).",
       403},
      {BackendReply::raw(400, "<html>bad</html>"), "The server refused the request (HTTP 400).",
       400},
      {BackendReply::message(499, "last client status"), "last client status", 499},
      {BackendReply::message(503, "maintenance"),
       "The server has a problem (HTTP 503). Try again later.", 503},
      {BackendReply::raw(500, ""), "The server has a problem (HTTP 500). Try again later.", 500},
      {BackendReply::raw(200, "not json"), null_data, std::nullopt},
      {BackendReply::json(200, {{"ok", true}}), null_data, std::nullopt},
      {BackendReply::json(200, test::Json::array({1})), null_data, std::nullopt},
      {BackendReply::raw(204, ""), null_data, std::nullopt},
      {BackendReply::data({{"platform", "p"}}),
       "Unexpected answer from the server: missing field `title`", std::nullopt},
      {BackendReply::data("text"),
       "Unexpected answer from the server: invalid type: string \"text\", expected struct Info",
       std::nullopt},
      {BackendReply::data({{"title", "t"}, {"platform", 3}}),
       "Unexpected answer from the server: invalid type: integer `3`, expected a string",
       std::nullopt},
  };
  FakeBackend backend;
  for (const auto& c : cases) backend.script(BackendCall::info, c.reply);
  auto client = make_client(backend.base());
  for (const auto& c : cases) {
    auto info = client.info("https://v/1");
    ASSERT_FALSE(info.has_value()) << c.message;
    EXPECT_EQ(info.error().message(), c.message);
    EXPECT_EQ(info.error().status, c.status) << c.message;
    EXPECT_FALSE(info.error().is_cancelled());
  }
  // A success status other than 200 with a readable record is a success.
  backend.script(BackendCall::info,
                 BackendReply::json(201, {{"data", {{"title", "t"}, {"platform", "p"}}}}));
  EXPECT_TRUE(client.info("https://v/1").has_value());
}

std::string nested_arrays(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// {"data":[[],[],…]} with that many empty arrays: three nodes more.
std::string wide_answer(std::size_t arrays) {
  std::string text = "{\"data\":[";
  text.reserve(text.size() + 3 * arrays + 2);
  for (std::size_t i = 0; i < arrays; ++i) text += i == 0 ? "[]" : ",[]";
  return text + "]}";
}

// What a hostile or broken backend can make a call cost: nesting, width, time
// and the length of the error text are all bounded.
TEST(ApiClient, AnswersAreReadWithinBounds) {
  const std::string null_data =
      "Unexpected answer from the server: invalid type: null, expected struct Info";
  const std::string info_answer = R"({"data":{"title":"t","platform":"p"}})";
  const std::string long_text(10u << 20, 'x');
  // A link whose password the cut at kMaxQuoted bytes would split.
  const std::string pad(json_read::kMaxQuoted - 12, 'a');
  struct Case {
    const char* name;
    BackendReply reply;
    std::string message;
  };
  const std::vector<Case> cases = {
      // Deep enough for any record; the reader then says what it found.
      {"nested within the limit",
       BackendReply::raw(200, "{\"data\":" + nested_arrays(kMaxAnswerDepth - 1) + "}"),
       "Unexpected answer from the server: invalid type: sequence, expected a string"},
      {"nested beyond the limit",
       BackendReply::raw(200, "{\"data\":" + nested_arrays(kMaxAnswerDepth) + "}"), null_data},
      {"nested a million deep", BackendReply::raw(200, nested_arrays(1'000'000, "1")), null_data},
      {"a long quoted value", BackendReply::data(long_text),
       "Unexpected answer from the server: invalid type: string \"" +
           long_text.substr(0, json_read::kMaxQuoted) + "\u2026\", expected struct Info"},
      {"a quoted value cut inside a password",
       BackendReply::data(pad + " https://:s3cret@v.test/1"),
       "Unexpected answer from the server: invalid type: string \"" + pad +
           " https://v.t\u2026\", expected struct Info"},
      {"a long message", BackendReply::message(404, long_text),
       long_text.substr(0, json_read::kMaxQuoted) + "\u2026"},
      {"a long message cut inside a password",
       BackendReply::message(404, test::Json::array({pad + " rtmp://:s3cret@v.test/1 and more"})),
       pad + " rtmp://v.te\u2026"},
      // One JSON value and nothing else, as every other reader of ours takes it.
      {"a byte-order mark before the answer", BackendReply::raw(200, "\xEF\xBB\xBF" + info_answer),
       null_data},
      {"a NUL byte and more after the answer",
       BackendReply::raw(200, info_answer + std::string("\0junk", 5)), null_data},
      // Wide: every value, key and container is a node.
      {"nodes up to the limit", BackendReply::raw(200, wide_answer(kMaxAnswerNodes - 3)),
       "Unexpected answer from the server: invalid type: sequence, expected a string"},
      {"one node past the limit", BackendReply::raw(200, wide_answer(kMaxAnswerNodes - 2)),
       null_data},
      {"a body of 15 MiB of empty arrays", BackendReply::raw(200, wide_answer(5u << 20)),
       null_data},
      {"a link with a password in the backend's message",
       BackendReply::message(404, "cannot open https://user:secret@v.test/1"),
       "cannot open https://v.test/1"},
      {"a link with a password, written as the URL parser also reads it",
       BackendReply::message(404, "cannot open HTTPS:\\\\user:se cret@v.test/1"),
       "cannot open HTTPS:\\\\v.test/1"},
      {"a password after a digit and a dot",
       BackendReply::message(404, "cannot open 1.http://user:s3cret@v.test/1"),
       "cannot open 1.http://v.test/1"},
      {"a second link after a blank, as a parsed link writes it",
       BackendReply::message(404, "cannot open http://v.test/x%20http://b:s3cret@y.test/"),
       "cannot open http://v.test/x%20http://y.test/"},
      {"a password in a quoted value after a longer word",
       BackendReply::data("xhttps:user:s3cret@v.test"),
       "Unexpected answer from the server: invalid type: string \"xhttps:v.test\", expected "
       "struct Info"},
      {"a line break and a bidi control in the backend's message",
       BackendReply::message(404, "bad\nname \u202egpj.exe"), "bad\\nname \\u202egpj.exe"},
  };
  FakeBackend backend;
  for (const auto& c : cases) backend.script(BackendCall::info, c.reply);
  auto client = make_client(backend.base());
  for (const auto& c : cases) {
    auto info = client.info("https://v/1");
    ASSERT_FALSE(info.has_value()) << c.name;
    EXPECT_EQ(info.error().message(), c.message) << c.name;
  }

  // Parsing stops at the call's deadline; the body then counts as null.
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(parse_answer(R"({"data":[1,2]})", now + 60s), test::Json::parse(R"({"data":[1,2]})"));
  EXPECT_EQ(parse_answer(R"({"data":[1,2]})", now - 1ms), nullptr);
  // A repeated key is never read as one of its values, nor as both.
  EXPECT_EQ(parse_answer(R"({"a":1,"b":{"c":2,"c":3}})", now + 60s),
            std::unexpected(RecordReadError{"duplicate field `c`"}));
  // Control characters in a key are shown escaped, never raw.
  EXPECT_EQ(parse_answer(R"({"k\n\t\u0001\u007f":1,"k\n\t\u0001\u007f":2})", now + 60s),
            std::unexpected(RecordReadError{"duplicate field `k\\n\\t\\u0001\\u007f`"}));
  // So are a backtick, which would end the quote early, and a bidi control,
  // which would turn the text around.
  EXPECT_EQ(parse_answer(R"({"a`\u202eb":1,"a`\u202eb":2})", now + 60s),
            std::unexpected(RecordReadError{"duplicate field `a\\`\\u202eb`"}));
  const std::string long_key(1000, 'k');
  EXPECT_EQ(parse_answer("{\"" + long_key + "\":1,\"" + long_key + "\":1}", now + 60s),
            std::unexpected(RecordReadError{
                "duplicate field `" + long_key.substr(0, json_read::kMaxQuoted) + "\u2026`"}));
}

// A key given twice in any object of an answer is refused: which of the two
// values the backend meant is not known. An error answer with one counts as
// unreadable, so its status speaks.
TEST(ApiClient, RepeatedKeysAreRefused) {
  struct Case {
    BackendCall call;
    std::string body;
    std::string message;
    std::uint16_t status = 200;
  };
  const std::vector<Case> cases = {
      {BackendCall::info, R"({"data":{"title":"a","platform":"p","title":"b"}})",
       "Unexpected answer from the server: duplicate field `title`"},
      {BackendCall::info, R"({"data":{"title":"a","platform":"p"},"data":{"title":"b"}})",
       "Unexpected answer from the server: duplicate field `data`"},
      {BackendCall::live,
       R"({"data":{"isLive":true,"streams":[{"url":"u","type":"flv","type":"hls"}]}})",
       "Unexpected answer from the server: duplicate field `type`"},
      {BackendCall::info, R"({"data":{"title":"a","x":1,"x":2,"platform":"p"}})",
       "Unexpected answer from the server: duplicate field `x`"},
      {BackendCall::resolve,
       R"({"data":{"url":"u","direct":true,"headers":{"Referer":"1","Referer":"2"}}})",
       "Unexpected answer from the server: duplicate field `Referer`"},
      {BackendCall::info, R"({"message":"first","message":"second"})",
       "The server refused the request (HTTP 400).", 400},
  };
  FakeBackend backend;
  for (const auto& c : cases) backend.script(c.call, BackendReply::raw(c.status, c.body));
  auto client = make_client(backend.base());
  for (const auto& c : cases) {
    std::optional<ApiError> error;
    if (c.call == BackendCall::info) {
      auto info = client.info("https://v/1");
      if (!info) error = info.error();
    } else if (c.call == BackendCall::live) {
      auto live = client.live("https://v/1", {});
      if (!live) error = live.error();
    } else {
      auto resolved = client.resolve({"https://v/1", "auto", "best", "best"}, {});
      if (!resolved) error = resolved.error();
    }
    EXPECT_EQ(error ? error->message().str() : "", c.message) << c.body;
  }
}

TEST(ApiClient, StatusErrorLooksAtMessageOnlyForClientErrors) {
  const test::Json body = {{"message", "backend says"}};
  EXPECT_EQ(status_error(429, body), "Too many requests. Wait a minute, then try again.");
  EXPECT_EQ(status_error(302, body), "backend says");
  EXPECT_EQ(status_error(499, body), "backend says");
  EXPECT_EQ(status_error(500, body), "The server has a problem (HTTP 500). Try again later.");
  EXPECT_EQ(status_error(404, nullptr), "The server refused the request (HTTP 404).");
  EXPECT_EQ(status_error(404, test::Json::array()), "The server refused the request (HTTP 404).");
  EXPECT_EQ(status_error(404, {{"message", test::Json::array()}}),
            "The server refused the request (HTTP 404).");
}

TEST(ApiClient, FailuresToSend) {
  const auto refused =
      make_client("http://127.0.0.1:" + std::to_string(test::refused_port()) + "/api");
  for (const auto& client : {refused, make_client("ftp://127.0.0.1/api"),
                             make_client("not an address"), make_client("///")}) {
    auto info = client.info("https://v/1");
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().message(), kUnreachable) << client.base();
    EXPECT_EQ(info.error().status, std::nullopt);
  }
}

TEST(ApiClient, ConnectTimeout) {
  test::UnansweredPort port;
  auto client = make_client("http://127.0.0.1:" + std::to_string(port.port()), quick(30s, 300ms));
  auto info = client.info("https://v/1");
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().message(), kTimeout);
  EXPECT_EQ(info.error().status, std::nullopt);
}

TEST(ApiClient, TimeoutBeforeAndAfterTheStatus) {
  FakeBackend backend;
  backend.script(BackendCall::info,
                 BackendReply::data({{"title", "t"}, {"platform", "p"}}).after(20s));
  auto stalled_body = BackendReply::data({{"title", "t"}, {"platform", "p"}});
  stalled_body.body_delay = 20s;
  backend.script(BackendCall::info, stalled_body);
  auto client = make_client(backend.base(), quick(1500ms));

  auto head = client.info("https://v/1");
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().message(), kTimeout);
  EXPECT_EQ(head.error().status, std::nullopt);

  // The status had arrived: the unread body counts as null.
  auto body = client.info("https://v/1");
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().message(),
            "Unexpected answer from the server: invalid type: null, expected struct Info");
  EXPECT_EQ(body.error().status, std::nullopt);
}

TEST(ApiClient, CancelStopsASlowCall) {
  FakeBackend backend;
  backend.always(BackendCall::resolve,
                 BackendReply::data({{"url", "u"}, {"direct", true}}).after(30s));
  backend.always(BackendCall::live, BackendReply::data({{"is_live", true}}).after(30s));
  auto client = make_client(backend.base());

  CancelToken token;
  auto canceller = spawn([token] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto resolved = client.resolve(ResolveRequest{"https://v/1", "auto", "max", "best"}, token);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(resolved.has_value());
  EXPECT_TRUE(resolved.error().is_cancelled());
  EXPECT_EQ(resolved.error().status, std::nullopt);
  EXPECT_LT(took, 5s);  // the answer would take 30 s

  // An already cancelled token sends nothing.
  auto live = client.live("https://v/1", token);
  ASSERT_FALSE(live.has_value());
  EXPECT_TRUE(live.error().is_cancelled());
  EXPECT_EQ(backend.count(BackendCall::live), 0u);
}

TEST(ApiClient, CopiesServeCallsFromManyThreads) {
  FakeBackend backend;
  backend.answer_info({});
  const auto client = make_client(backend.base());
  std::vector<Task<int>> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(spawn([client] {
      int answered = 0;
      for (int j = 0; j < 5; ++j)
        answered += client.info("https://v/" + std::to_string(j)).has_value();
      return answered;
    }));
  }
  for (auto& task : tasks) EXPECT_EQ(task.join(), 5);
  EXPECT_EQ(backend.count(BackendCall::info), 20u);
}

TEST(ApiClient, StreamUrlReachesTheProxy) {
  FakeBackend backend;
  test::ServedFile media;
  media.content = "media bytes";
  backend.serve_stream(media);
  auto address = make_client(backend.base()).stream_url("https://cdn/v.mp4", "My Video.mp4");
  ASSERT_TRUE(address.has_value());

  auto http = http::Client::create().value();
  auto response = http.fetch(http::Request::get(*address));
  ASSERT_TRUE(response.has_value()) << response.error().text_with_causes();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "media bytes");
  EXPECT_EQ(backend.requests(BackendCall::stream).at(0).target,
            "/api/v1/download-video/stream?url=https%3A%2F%2Fcdn%2Fv.mp4&filename=My+Video.mp4");
}

TEST(ApiClient, AbsoluteUrl) {
  auto client = make_client("https://api.example/api/v1/");
  EXPECT_EQ(client.absolute_url("/media/1.mp4"), "https://api.example/api/v1/media/1.mp4");
  EXPECT_EQ(client.absolute_url("/"), "https://api.example/api/v1/");
  EXPECT_EQ(client.absolute_url("https://cdn/x.mp4"), "https://cdn/x.mp4");
  EXPECT_EQ(client.absolute_url("media/1.mp4"), "media/1.mp4");
  EXPECT_EQ(client.absolute_url(""), "");
}

TEST(ApiClient, StreamUrlFormEncodesBothPairs) {
  struct Case {
    std::string base;
    std::string url;
    std::string filename;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"https://api.example/api/v1", "https://cdn/v~1.mp4?a=b&c=d", "My Video (1).mp4",
       "https://api.example/api/v1/download-video/"
       "stream?url=https%3A%2F%2Fcdn%2Fv%7E1.mp4%3Fa%3Db%26c%3Dd"
       "&filename=My+Video+%281%29.mp4"},
      {"https://api.example/api/v1//", "u", "caf\xC3\xA9 \xE6\x97\xA5.mp3",
       "https://api.example/api/v1/download-video/stream?url=u&filename=caf%C3%A9+%E6%97%A5.mp3"},
      {"HTTP://API.Example:80/api", "a*b-c.d_e+f", "",
       "http://api.example/api/download-video/stream?url=a*b-c.d_e%2Bf&filename="},
      {"http://127.0.0.1:8080", "", "#%/?",
       "http://127.0.0.1:8080/download-video/stream?url=&filename=%23%25%2F%3F"},
      // A query already in the base address is kept; the pairs follow it.
      {"http://h.test/api?key=1", "u", "f",
       "http://h.test/api?key=1/download-video/stream&url=u&filename=f"},
  };
  for (const auto& c : cases) {
    auto address = make_client(c.base).stream_url(c.url, c.filename);
    ASSERT_TRUE(address.has_value()) << c.base;
    EXPECT_EQ(*address, c.expected);
  }
  // A base that forms no address gives an error value, not an abort.
  for (const auto* base : {"", "no address", "http://[::1", "http://exa mple"}) {
    auto address = make_client(base).stream_url("u", "f");
    ASSERT_FALSE(address.has_value()) << base;
    EXPECT_FALSE(address.error().is_cancelled());
  }
}

}  // namespace
}  // namespace qmv
