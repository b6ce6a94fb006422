#include "qmv/core/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "qmv/core/url.hpp"
#include "qmv/test/fake_backend.hpp"
#include "qmv/test/http_server.hpp"
#include "qmv/test/temp_dir.hpp"
#include "qmv/test/tls.hpp"

namespace qmv::http {
namespace {

using namespace std::chrono_literals;
using qmv::test::HttpServer;
using qmv::test::Reply;
using Clock = std::chrono::steady_clock;

Client make_client(ClientOptions o = {}) {
  if (o.user_agent.empty()) o.user_agent = "qmv-test/1.0";
  auto c = Client::create(std::move(o));
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

std::string bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// A socket listening on a free loopback port; its port number in `port`.
int listen_on_loopback(int backlog, int& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener, backlog);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return listener;
}

// A listening socket whose accept queue is full and never drained: the
// kernel drops further SYNs, so a connect hangs until its time-out.
class BlackHole {
 public:
  BlackHole() {
    listener_ = listen_on_loopback(0, port_);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    for (int i = 0; i < 4; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(50ms);
  }
  ~BlackHole() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// A server on a raw socket that answers one request with a head sent one
// header line at a time, each after a pause, then a short body.
class HeadDripServer {
 public:
  HeadDripServer(int lines, std::chrono::milliseconds pause) : lines_(lines), pause_(pause) {
    listener_ = listen_on_loopback(4, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~HeadDripServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  void serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    auto send_text = [fd](std::string_view text) {
      return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(text.size());
    };
    bool ok = send_text("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n");
    for (int i = 0; ok && i < lines_ && !stop_; ++i) {
      std::this_thread::sleep_for(pause_);
      ok = send_text("X-Line-" + std::to_string(i) + ": v\r\n");
    }
    if (ok && !stop_) send_text("\r\nbody");
    ::close(fd);
  }

  int lines_;
  std::chrono::milliseconds pause_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A server on raw sockets that answers each request, on whichever
// connection it comes, with the next of its scripted byte strings, verbatim:
// heads that no real server library would send. A connection stays open for
// further requests unless its answer says to close it.
class RawServer {
 public:
  struct Answer {
    std::string bytes;
    bool close = false;
  };

  explicit RawServer(std::vector<Answer> answers) : answers_(std::move(answers)) {
    listener_ = listen_on_loopback(8, port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~RawServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int fd : connections_) ::close(fd);
    ::close(listener_);
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The request lines ("GET /x HTTP/1.1") in the order they arrived.
  std::vector<std::string> request_lines() const {
    std::lock_guard lock(mutex_);
    return request_lines_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      connections_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
      std::size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        pending.append(buf, static_cast<std::size_t>(n));
      }
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        request_lines_.push_back(pending.substr(0, pending.find("\r\n")));
        if (next_ >= answers_.size()) return;
        answer = answers_[next_++];
      }
      pending.erase(0, end + 4);
      if (::send(fd, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL) < 0) return;
      if (answer.close) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
    }
  }

  std::vector<Answer> answers_;
  std::size_t next_ = 0;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::vector<std::string> request_lines_;
};

TEST(HttpClient, GetSendsHeadersAndReadsStatusHeadersAndBody) {
  HttpServer server;
  server.put("/file.bin", {.content = "hello world",
                           .etag = "\"v1\"",
                           .last_modified = "",
                           .content_type = "video/mp4"});
  auto client = make_client();
  Request req = Request::get(server.url("/file.bin"), {{"X-Token", "abc"}, {"Accept", "*/*"}});
  auto res = client.fetch(req);
  ASSERT_TRUE(res.has_value()) << res.error().text_with_causes();
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->is_success());
  EXPECT_EQ(res->body, "hello world");
  EXPECT_EQ(res->url, server.url("/file.bin"));
  EXPECT_EQ(res->headers.get("etag"), "\"v1\"");
  EXPECT_EQ(res->headers.get("CONTENT-TYPE"), "video/mp4");
  EXPECT_EQ(res->headers.get("content-length"), "11");

  auto seen = server.requests_for("/file.bin");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("x-token"), "abc");
  EXPECT_EQ(seen[0].header("user-agent"), "qmv-test/1.0");
  EXPECT_FALSE(seen[0].header("accept-encoding").has_value());
}

TEST(HttpClient, PostJsonSendsBodyAndContentTypeWithoutExpect) {
  HttpServer server;
  server.on("/api", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_content("{\"echo\":" + req.body + "}", "application/json");
  });
  auto client = make_client();
  auto res = client.fetch(Request::post_json(server.url("/api"), "{\"url\":\"x\"}"));
  ASSERT_TRUE(res.has_value()) << res.error().text_with_causes();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "{\"echo\":{\"url\":\"x\"}}");
  auto seen = server.requests_for("/api");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "{\"url\":\"x\"}");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_FALSE(seen[0].header("expect").has_value());
}

TEST(HttpClient, StatusOutsideSuccessIsAnAnswerNotAnError) {
  HttpServer server;
  server.always("/gone", Reply{.status = 404, .body = "{\"message\":\"no\"}"});
  server.always("/busy", Reply{.status = 503});
  auto client = make_client();

  auto res = client.fetch(Request::get(server.url("/gone")));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 404);
  EXPECT_FALSE(res->is_success());
  EXPECT_EQ(res->body, "{\"message\":\"no\"}");
  EXPECT_EQ(Error::from_status(res->status, res->url).message(),
            "HTTP status client error (404 Not Found) for url (" + server.url("/gone") + ")");

  auto busy = client.fetch(Request::get(server.url("/busy")));
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(Error::from_status(busy->status, "").message(),
            "HTTP status server error (503 Service Unavailable)");
  EXPECT_EQ(Error::from_status(599, "").message(),
            "HTTP status server error (599 <unknown status code>)");
}

TEST(HttpClient, RepeatedHeadersAndHeadRequests) {
  HttpServer server;
  server.on("/multi", [](const httplib::Request&, httplib::Response& res) {
    res.headers.emplace("Set-Cookie", "a=1");
    res.headers.emplace("Set-Cookie", "b=2");
    res.set_content("body", "text/plain");
  });
  auto client = make_client();
  auto res = client.fetch(Request::get(server.url("/multi")));
  ASSERT_TRUE(res.has_value());
  auto all = res->headers.get_all("set-cookie");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], "a=1");
  EXPECT_EQ(all[1], "b=2");

  Request head = Request::get(server.url("/multi"));
  head.method = Method::head;
  auto h = client.fetch(head);
  ASSERT_TRUE(h.has_value()) << h.error().text_with_causes();
  EXPECT_EQ(h->status, 200);
  EXPECT_TRUE(h->body.empty());
  EXPECT_EQ(server.requests().back().method, "HEAD");
}

TEST(HttpClient, RangeRequestsAndRangeFaults) {
  HttpServer server;
  const std::string content = bytes(1000);
  server.put("/r", {.content = content, .etag = "\"e\"", .last_modified = "", .content_type = ""});
  auto client = make_client();
  Request req = Request::get(server.url("/r"), {{"Range", "bytes=999-"}});

  auto part = client.fetch(req);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->headers.get("content-range"), "bytes 999-999/1000");
  EXPECT_EQ(part->body, content.substr(999));

  server.script("/r", Reply{.ignore_range = true});
  auto whole = client.fetch(req);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, content);

  server.script("/r", Reply{.content_range = "bytes 5-999/1000"});
  auto wrong = client.fetch(req);
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(wrong->headers.get("content-range"), "bytes 5-999/1000");

  auto beyond = client.fetch(Request::get(server.url("/r"), {{"Range", "bytes=1000-"}}));
  ASSERT_TRUE(beyond.has_value());
  EXPECT_EQ(beyond->status, 416);

  // A changed validator makes If-Range fall back to the whole file.
  server.set_validators("/r", "\"f\"", "");
  auto changed =
      client.fetch(Request::get(server.url("/r"), {{"Range", "bytes=10-"}, {"If-Range", "\"e\""}}));
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->status, 200);
  EXPECT_EQ(changed->headers.get("etag"), "\"f\"");
}

TEST(HttpClient, StreamGivesHeadFirstAndCanRefuseOrStop) {
  HttpServer server;
  server.put("/big", bytes(1 << 20));
  auto client = make_client();

  bool got_chunk = false;
  BodyHandler refuse{.on_head = [](const Head& h) { return h.status == 404; },
                     .on_chunk = [&](std::string_view) { return got_chunk = true; }};
  auto refused = client.stream(Request::get(server.url("/big")), refuse);
  ASSERT_TRUE(refused.has_value()) << refused.error().text_with_causes();
  EXPECT_EQ(refused->status, 200);
  EXPECT_FALSE(got_chunk);

  std::vector<std::string> order;
  std::size_t received = 0;
  BodyHandler stop{.on_head =
                       [&](const Head& h) {
                         order.push_back("head " + std::to_string(h.status));
                         return true;
                       },
                   .on_chunk =
                       [&](std::string_view c) {
                         order.push_back("chunk");
                         received += c.size();
                         return false;
                       }};
  auto stopped = client.stream(Request::get(server.url("/big")), stop);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().text_with_causes();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], "head 200");
  EXPECT_EQ(order[1], "chunk");
  EXPECT_LT(received, std::size_t{1} << 20);
}

TEST(HttpClient, ChunkedBodyStreamsWithOneHead) {
  HttpServer server;
  server.on("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [n = 0](std::size_t, httplib::DataSink& sink) mutable {
                                       if (n++ < 3) return sink.write("part", 4);
                                       sink.done();
                                       return true;
                                     });
  });
  auto client = make_client();
  int heads = 0;
  std::string body;
  auto res = client.stream(Request::get(server.url("/chunked")),
                           {.on_head =
                                [&](const Head& h) {
                                  ++heads;
                                  return h.headers.get("transfer-encoding") == "chunked";
                                },
                            .on_chunk =
                                [&](std::string_view c) {
                                  body.append(c);
                                  return true;
                                }});
  ASSERT_TRUE(res.has_value()) << res.error().text_with_causes();
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(body, "partpartpart");
}

TEST(HttpClient, BodyCapAcceptsExactSizeAndRefusesOneMore) {
  HttpServer server;
  server.put("/exact", bytes(100));
  server.put("/over", bytes(101));
  auto client = make_client();
  auto exact = client.fetch(Request::get(server.url("/exact")), {}, 100);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->body.size(), 100u);
  auto over = client.fetch(Request::get(server.url("/over")), {}, 100);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, Code::body_too_large);
  EXPECT_EQ(over.error().stage, Stage::body);
}

TEST(HttpClient, DroppedConnectionMidBodyIsABodyErrorWithStatus) {
  HttpServer server;
  server.put("/f", bytes(10000));
  server.script("/f", Reply{.drop_after = 600});
  auto client = make_client();
  std::size_t got = 0;
  auto res = client.stream(Request::get(server.url("/f")),
                           {.on_head = {}, .on_chunk = [&](std::string_view c) {
                              got += c.size();
                              return true;
                            }});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().stage, Stage::body);
  EXPECT_EQ(res.error().status, 200);
  EXPECT_FALSE(res.error().is_timeout());
  EXPECT_EQ(got, 600u);
  EXPECT_EQ(res.error().message(),
            "request or response body error for url (" + server.url("/f") + ")");
  EXPECT_NE(res.error().text_with_causes(), res.error().message());
}

TEST(HttpClient, ConnectionFailures) {
  auto client = make_client({.connect_timeout = 300ms});

  const std::string refused_url = "http://127.0.0.1:" + std::to_string(test::refused_port()) + "/x";
  auto refused = client.fetch(Request::get(refused_url));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, Code::connect);
  EXPECT_EQ(refused.error().stage, Stage::request);
  EXPECT_FALSE(refused.error().is_timeout());
  EXPECT_EQ(refused.error().message(), "error sending request for url (" + refused_url + ")");

  BlackHole hole;
  auto timed_out = client.fetch(Request::get(hole.url()));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().code, Code::connect_timeout);
  EXPECT_TRUE(timed_out.error().is_timeout());

  for (const char* bad : {"ftp://127.0.0.1/x", "file:///etc/passwd", "not a url", ""}) {
    auto r = client.fetch(Request::get(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().stage, Stage::builder) << bad;
    EXPECT_EQ(r.error().code, Code::invalid_url) << bad;
  }

  auto injected = client.fetch(Request::get("http://127.0.0.1:1/", {{"X", "a\r\nEvil: 1"}}));
  ASSERT_FALSE(injected.has_value());
  EXPECT_EQ(injected.error().stage, Stage::builder);
}

TEST(HttpClient, TotalAndIdleTimeouts) {
  HttpServer server;
  server.put("/f", bytes(4000));
  auto client = make_client({.total_timeout = 3s, .idle_timeout = 1s});

  struct Case {
    const char* name;
    Reply reply;
    Code code;
    Stage stage;
  };
  const Case cases[] = {
      {"stall before head", Reply{.stall_before_head = 20s}, Code::stalled, Stage::request},
      {"stall mid body", Reply{.stall_after = 100, .stall_for = 20s}, Code::stalled, Stage::body},
      // Each pause is shorter than the idle limit, the whole is longer than
      // the total limit.
      {"slow trickle", Reply{.trickle = 250ms, .chunk_size = 200}, Code::timeout, Stage::body},
  };
  for (const auto& c : cases) {
    server.script("/f", c.reply);
    auto r = client.fetch(Request::get(server.url("/f")));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    EXPECT_EQ(r.error().stage, c.stage) << c.name;
    EXPECT_TRUE(r.error().is_timeout()) << c.name;
  }

  // A trickle whose pauses stay under the idle limit completes when no total
  // limit applies.
  server.script("/f", Reply{.trickle = 100ms, .chunk_size = 1000});
  Request patient = Request::get(server.url("/f"));
  patient.timeout = 60s;
  auto ok = client.fetch(patient);
  ASSERT_TRUE(ok.has_value()) << ok.error().text_with_causes();
  EXPECT_EQ(ok->body.size(), 4000u);
}

// Every pause between two header lines is under the idle limit; the head as a
// whole is not, and that is what counts.
TEST(HttpClient, HeadDrippedLineByLineIsOneWaitUnderTheIdleLimit) {
  {
    HeadDripServer drip(/*lines=*/16, /*pause=*/400ms);
    auto r = make_client({.idle_timeout = 2s}).fetch(Request::get(drip.url()));
    ASSERT_FALSE(r.has_value()) << "a 6.4 s head was accepted under a 2 s limit";
    EXPECT_EQ(r.error().code, Code::stalled);
    EXPECT_EQ(r.error().stage, Stage::request);
  }
  {
    HeadDripServer drip(/*lines=*/2, /*pause=*/100ms);
    auto r = make_client({.idle_timeout = 10s}).fetch(Request::get(drip.url()));
    ASSERT_TRUE(r.has_value()) << r.error().text_with_causes();
    EXPECT_EQ(r->body, "body");
    EXPECT_TRUE(r->headers.contains("x-line-1"));
  }
}

TEST(HttpClient, CancellationEndsStalledTransfersPromptly) {
  HttpServer server;
  server.put("/f", bytes(4000));
  BlackHole hole;
  auto client = make_client();

  struct Case {
    const char* name;
    std::string url;
    std::optional<Reply> reply;
  };
  const Case cases[] = {
      {"stall before head", server.url("/f"), Reply{.stall_before_head = 30s}},
      {"stall mid body", server.url("/f"), Reply{.stall_after = 100, .stall_for = 30s}},
      {"connect in progress", hole.url(), std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.reply) server.script("/f", *c.reply);
    CancelToken token;
    std::thread canceller([&] {
      std::this_thread::sleep_for(200ms);
      token.cancel();
    });
    const auto start = Clock::now();
    auto r = client.fetch(Request::get(c.url), token);
    const auto elapsed = Clock::now() - start;
    canceller.join();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().is_cancelled()) << c.name;
    EXPECT_LT(elapsed, 5s) << c.name;
  }

  CancelToken already;
  already.cancel();
  auto r = client.fetch(Request::get(server.url("/f")), already);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
}

TEST(HttpClient, RedirectsFollowedWithinLimits) {
  HttpServer server;
  server.put("/final", "done");
  server.always("/a", Reply{.redirect_to = "/b"});
  server.always("/b", Reply{.status = 301, .redirect_to = "c"});
  server.always("/c", Reply{.status = 307, .redirect_to = server.url("/final")});
  server.always("/loop", Reply{.redirect_to = "/loop"});
  server.always("/ftp", Reply{.redirect_to = "ftp://127.0.0.1/x"});
  server.always("/nowhere", Reply{.status = 302, .body = "no location"});

  auto client = make_client({.max_redirects = 3});
  auto res = client.fetch(Request::get(server.url("/a")));
  ASSERT_TRUE(res.has_value()) << res.error().text_with_causes();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "done");
  EXPECT_EQ(res->url, server.url("/final"));

  auto loop = client.fetch(Request::get(server.url("/loop")));
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().code, Code::too_many_redirects);
  EXPECT_EQ(loop.error().message(),
            "error following redirect for url (" + server.url("/loop") + ")");
  EXPECT_EQ(server.request_count("/loop"), 4u);

  auto ftp = client.fetch(Request::get(server.url("/ftp")));
  ASSERT_FALSE(ftp.has_value());
  EXPECT_EQ(ftp.error().code, Code::redirect_refused);

  // A 3xx without Location is the answer itself.
  auto nowhere = client.fetch(Request::get(server.url("/nowhere")));
  ASSERT_TRUE(nowhere.has_value());
  EXPECT_EQ(nowhere->status, 302);
}

// The body of a redirect is read only up to a cap; past it the redirect is
// followed without reading the rest.
TEST(HttpClient, RedirectWithALargeBodyIsFollowed) {
  HttpServer server;
  server.put("/final", "done");
  server.always("/big", Reply{.body = bytes(4u << 20), .redirect_to = "/final"});
  server.always("/small", Reply{.status = 301, .body = bytes(1000), .redirect_to = "/final"});
  auto client = make_client({.total_timeout = 60s});
  for (const char* path : {"/big", "/small"}) {
    auto r = client.fetch(Request::get(server.url(path)));
    ASSERT_TRUE(r.has_value()) << path << ": " << r.error().text_with_causes();
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->body, "done") << path;
    EXPECT_EQ(r->url, server.url("/final")) << path;
  }
}

TEST(HttpClient, RedirectPolicyDecidesEachHop) {
  HttpServer server;
  server.put("/final", "done");
  server.always("/1", Reply{.redirect_to = "/2"});
  server.always("/2", Reply{.redirect_to = "/final"});

  std::vector<std::vector<std::string>> seen;
  auto policy = [&](const RedirectAttempt& a) -> std::expected<void, std::string> {
    seen.emplace_back(a.visited.begin(), a.visited.end());
    if (a.visited.size() >= 2) return std::unexpected("too many redirects");
    return {};
  };
  auto client = make_client({.redirect_policy = policy});
  auto res = client.fetch(Request::get(server.url("/1")));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().code, Code::redirect_refused);
  EXPECT_EQ(res.error().detail, "too many redirects");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], (std::vector<std::string>{server.url("/1"), server.url("/2")}));
}

TEST(HttpClient, CredentialsDroppedOnlyWhenOriginChanges) {
  HttpServer here;
  HttpServer there;
  here.put("/same-final", "x");
  there.put("/final", "y");
  here.always("/same", Reply{.redirect_to = "/same-final"});
  here.always("/cross", Reply{.redirect_to = there.url("/final")});
  auto client = make_client();
  const Headers secret{{"Authorization", "Bearer t"},
                       {"Cookie", "s=1"},
                       {"Proxy-Authorization", "Basic p"},
                       {"X-Keep", "k"}};

  ASSERT_TRUE(client.fetch(Request::get(here.url("/same"), secret)).has_value());
  auto same = here.requests_for("/same-final");
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].header("authorization"), "Bearer t");
  EXPECT_EQ(same[0].header("cookie"), "s=1");
  EXPECT_EQ(same[0].header("proxy-authorization"), "Basic p");

  auto cross = client.fetch(Request::get(here.url("/cross"), secret));
  ASSERT_TRUE(cross.has_value());
  EXPECT_EQ(cross->body, "y");
  auto far = there.requests_for("/final");
  ASSERT_EQ(far.size(), 1u);
  EXPECT_FALSE(far[0].header("authorization").has_value());
  EXPECT_FALSE(far[0].header("cookie").has_value());
  EXPECT_FALSE(far[0].header("proxy-authorization").has_value());
  EXPECT_EQ(far[0].header("x-keep"), "k");
}

TEST(HttpClient, RedirectMethodRules) {
  HttpServer server;
  server.on("/target", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + ":" + req.body, "text/plain");
  });
  server.always("/303", Reply{.status = 303, .redirect_to = "/target"});
  server.always("/302", Reply{.status = 302, .redirect_to = "/target"});
  server.always("/307", Reply{.status = 307, .redirect_to = "/target"});
  server.always("/308", Reply{.status = 308, .redirect_to = "/target"});
  auto client = make_client();
  const std::pair<const char*, const char*> cases[] = {
      {"/303", "GET:"},
      {"/302", "GET:"},
      {"/307", "POST:{}"},
      {"/308", "POST:{}"},
  };
  for (const auto& [path, expected] : cases) {
    auto r = client.fetch(Request::post_json(server.url(path), "{}"));
    ASSERT_TRUE(r.has_value()) << path;
    EXPECT_EQ(r->body, expected) << path;
  }
}

// Error texts are shown and stored: a password in the link stays out of them.
TEST(HttpClient, ErrorTextsLeaveOutTheLinksCredentials) {
  HttpServer server;
  server.always("/hop", Reply{.redirect_to = "ftp://user:secret@127.0.0.1/x"});
  BlackHole hole;
  auto client = make_client({.connect_timeout = 300ms});

  const auto with_credentials = [](std::string url) {
    return url.replace(url.find("://") + 3, 0, "user:secret@");
  };
  struct Case {
    const char* name;
    std::string url;
    std::string shown;
  };
  const Case cases[] = {
      {"connect time-out", with_credentials(hole.url()), hole.url()},
      {"redirect refused", with_credentials(server.url("/hop")), server.url("/hop")},
  };
  for (const auto& c : cases) {
    auto r = client.fetch(Request::get(c.url));
    ASSERT_FALSE(r.has_value()) << c.name;
    const std::string text = r.error().text_with_causes();
    EXPECT_EQ(text.find("secret"), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(text.find("user"), std::string::npos) << c.name << ": " << text;
    EXPECT_NE(text.find("(" + c.shown + ")"), std::string::npos) << c.name << ": " << text;
  }
  const auto status = Error::from_status(404, "https://user:secret@a.test/f").message();
  EXPECT_EQ(status, "HTTP status client error (404 Not Found) for url (https://a.test/f)");
  // Two links pasted with a blank between them are one link to the parser;
  // the second one's password stands after "%20" in it.
  auto joined = Url::parse("http://a.test/x http://b:s3cret@y.test/");
  ASSERT_TRUE(joined);
  EXPECT_EQ(Error::from_status(404, joined->href()).message(),
            "HTTP status client error (404 Not Found) for url (http://a.test/x%20http://y.test/)");
}

TEST(HttpClient, ReasonPhrases) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string_view> phrase;
  };
  for (const auto& c : {Case{200, "OK"}, Case{203, "Non-Authoritative Information"},
                        Case{425, "Too Early"}, Case{599, std::nullopt}}) {
    EXPECT_EQ(reason_phrase(c.status), c.phrase) << c.status;
  }
}

TEST(HttpClient, TlsTrustsOnlyTheGivenCertificateAuthority) {
  test::TempDir dir;
  auto tls = test::make_test_certificates(dir.path());
  HttpServer server(tls);
  server.put("/s", "secure");

  auto trusting = make_client({.ca_file = tls.ca_cert});
  auto ok = trusting.fetch(Request::get(server.url("/s")));
  ASSERT_TRUE(ok.has_value()) << ok.error().text_with_causes();
  EXPECT_EQ(ok->body, "secure");

  auto stranger = make_client();
  auto bad = stranger.fetch(Request::get(server.url("/s")));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, Code::tls);
  EXPECT_EQ(bad.error().stage, Stage::request);

  // A peer that answers the handshake with plain HTTP.
  HttpServer plain;
  const std::string wrong = "https://127.0.0.1:" + std::to_string(plain.port()) + "/s";
  auto refused = trusting.fetch(Request::get(wrong));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, Code::tls) << refused.error().text_with_causes();
  EXPECT_EQ(refused.error().stage, Stage::request);
}

// Proxies come from the environment as libcurl reads them; no_proxy wins.
TEST(HttpClient, ProxyFromTheEnvironment) {
  HttpServer proxy;
  HttpServer direct;
  direct.put("/d", "direct");
  ::setenv("http_proxy", proxy.origin().c_str(), 1);
  ::setenv("no_proxy", "127.0.0.1", 1);
  auto client = make_client();
  auto bypassed = client.fetch(Request::get(direct.url("/d")));
  ::unsetenv("no_proxy");
  auto proxied = client.fetch(Request::get("http://media.invalid/v.mp4"));
  ::unsetenv("http_proxy");

  ASSERT_TRUE(bypassed.has_value()) << bypassed.error().text_with_causes();
  EXPECT_EQ(bypassed->body, "direct");
  EXPECT_EQ(proxy.requests().size(), 1u);
  ASSERT_TRUE(proxied.has_value()) << proxied.error().text_with_causes();
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://media.invalid/v.mp4");
  EXPECT_EQ(seen[0].header("host"), "media.invalid");
}

TEST(HttpClient, OverlongHeadsAreErrorsNotCrashes) {
  HttpServer server;
  server.on("/line", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Long", std::string(200 * 1024, 'a'));
    res.set_content("x", "text/plain");
  });
  server.on("/many", [](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 40; ++i) res.set_header("X-" + std::to_string(i), std::string(60000, 'b'));
    res.set_content("x", "text/plain");
  });
  auto client = make_client();
  for (const char* path : {"/line", "/many"}) {
    auto r = client.fetch(Request::get(server.url(path)));
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().code, Code::header_too_large) << path << ": " << r.error().detail;
    EXPECT_EQ(r.error().stage, Stage::request) << path;
  }
}

// Heads no server should send, each followed by a good answer through the
// same client. libcurl 7.88 remembers the last header line of a transfer in
// its easy handle, and an answer that begins with a folded line is appended
// to it: a use after free once the easy handle has served a request before.
// (Run under AddressSanitizer to see it.)
TEST(HttpClient, MalformedHeadsLeaveTheClientSound) {
  const std::string good = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ngood";
  const std::vector<std::string> malformed = {
      "HTTP/1.1 200 OK\r\n X-Folded: a\r\nContent-Length: 4\r\n\r\ngood",
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\rHTTP/1.1 \n",
  };
  std::vector<RawServer::Answer> answers{{good}};
  for (const auto& head : malformed) {
    answers.push_back({head, true});
    answers.push_back({good});
  }
  RawServer server(answers);
  auto client = make_client({.total_timeout = 5s, .idle_timeout = 1s});
  auto warm = client.fetch(Request::get(server.url("/warm")));
  ASSERT_TRUE(warm.has_value()) << warm.error().text_with_causes();
  for (const auto& head : malformed) {
    auto bad = client.fetch(Request::get(server.url("/bad")));
    EXPECT_FALSE(bad.has_value()) << head;
    auto after = client.fetch(Request::get(server.url("/after")));
    ASSERT_TRUE(after.has_value()) << head << ": " << after.error().text_with_causes();
    EXPECT_EQ(after->body, "good");
  }
}

// A status line without a readable status is an unreadable answer, never a
// status 0.
TEST(HttpClient, UnreadableStatusLineIsAnError) {
  for (const char* line : {"HTTP/1.1  200 OK", "HTTP/1.1 200OK"}) {
    RawServer server({{std::string(line) + "\r\nContent-Length: 2\r\n\r\nok"}});
    auto client = make_client();
    auto r = client.fetch(Request::get(server.url("/x")));
    ASSERT_FALSE(r.has_value()) << line << " gave status " << r->status;
    EXPECT_EQ(r.error().stage, Stage::request) << line;
    EXPECT_EQ(r.error().status, std::nullopt) << line;
    EXPECT_EQ(r.error().text_with_causes(),
              "error sending request for url (" + server.url("/x") + "): invalid HTTP status line");
  }
}

// No request here asks for a protocol switch. libcurl takes a 101 for the
// final head and hands what follows to the body: the answer is refused at its
// status line, and the caller's handler sees neither a head nor a byte.
TEST(HttpClient, UnaskedProtocolSwitchIsRefusedBeforeAnyBody) {
  HttpServer scripted;
  scripted.always("/x", Reply{.status = 101, .body = std::string(64 * 1024, 'b')});
  RawServer raw(
      {{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
        true}});
  for (const std::string& url : {scripted.url("/x"), raw.url("/x")}) {
    SCOPED_TRACE(url);
    std::vector<std::string> seen;
    BodyHandler handler{.on_head =
                            [&](const Head& h) {
                              seen.push_back("head " + std::to_string(h.status));
                              return true;
                            },
                        .on_chunk =
                            [&](std::string_view c) {
                              seen.push_back("chunk " + std::to_string(c.size()));
                              return true;
                            }};
    auto client = make_client({.total_timeout = 60s, .idle_timeout = 5s});
    auto r = client.stream(Request::get(url), handler);
    ASSERT_FALSE(r.has_value()) << "status " << r->status;
    EXPECT_EQ(seen, std::vector<std::string>{});
    EXPECT_EQ(r.error().stage, Stage::request);
    EXPECT_EQ(r.error().status, std::nullopt);
    EXPECT_EQ(r.error().text_with_causes(), "error sending request for url (" + url +
                                                "): the server switched protocols unasked "
                                                "(HTTP 101)");
  }
}

// libcurl takes a status line whose "HTTP/" is in another letter case for an
// HTTP/1.0 200 and frames the answer so: such a line is refused at once,
// whatever status it names and whether or not the connection stays open.
TEST(HttpClient, StatusLineInAnotherLetterCaseIsRefused) {
  const char* const heads[] = {
      "http/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
      "Http/1.0 206 Partial Content\r\nContent-Length: 2\r\n\r\nok",
      "hTTp/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nok",
      // An interim head before a good one.
      "http/1.1 100 continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
      // No body, and the connection kept open for the next request.
      "http/1.1 204 No Content\r\n\r\n",
      "http/1.1 304 Not Modified\r\nETag: \"v\"\r\n\r\n",
  };
  for (const char* head : heads) {
    RawServer server({{head}});
    auto client = make_client({.total_timeout = 60s, .idle_timeout = 5s});
    auto r = client.fetch(Request::get(server.url("/x")));
    if (r.has_value()) {
      ADD_FAILURE() << head << " gave status " << r->status;
      continue;
    }
    EXPECT_EQ(r.error().text_with_causes(),
              "error sending request for url (" + server.url("/x") + "): invalid HTTP status line")
        << head;
  }
}

// Only the first line of a head is its status line; a field that begins
// like one is a field, as libcurl reads it.
TEST(HttpClient, FieldThatLooksLikeAStatusLineIsAField) {
  for (const char* field : {"HTTP/x: y", "HTTP/1.1 500 Oops: x", "http/1.1 304 x: y"}) {
    RawServer server({{std::string("HTTP/1.1 100 Continue\r\n") + field +
                       "\r\n\r\nHTTP/1.1 200 OK\r\n" + field +
                       "\r\nContent-Length: 2\r\n\r\nok"}});
    auto client = make_client({.total_timeout = 60s, .idle_timeout = 5s});
    auto r = client.fetch(Request::get(server.url("/x")));
    ASSERT_TRUE(r.has_value()) << field << ": " << r.error().text_with_causes();
    EXPECT_EQ(r->status, 200) << field;
    EXPECT_EQ(r->body, "ok") << field;
  }
}

// Once the head is read, a trailer line of a chunked body is no new head,
// whatever it begins with.
TEST(HttpClient, TrailerThatLooksLikeAStatusLineEndsNothing) {
  // (libcurl itself refuses a trailer line without a colon.)
  for (const char* trailer : {"HTTP/1.1 500 Oops: x", "HTTP/x: y", "http/1.1 304 x: y"}) {
    RawServer server({{std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   "4\r\ngood\r\n0\r\n") +
                       trailer + "\r\n\r\n"}});
    auto client = make_client({.total_timeout = 5s});
    auto r = client.fetch(Request::get(server.url("/x")));
    ASSERT_TRUE(r.has_value()) << trailer << ": " << r.error().text_with_causes();
    EXPECT_EQ(r->status, 200) << trailer;
    EXPECT_EQ(r->body, "good") << trailer;
  }
}

// The body of a redirect is never used, so one cut off by the server does
// not stop the redirect.
TEST(HttpClient, RedirectWithACutOffBodyIsFollowed) {
  RawServer server({
      {"HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 100\r\n\r\nshort", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"},
  });
  auto client = make_client({.total_timeout = 5s});
  auto r = client.fetch(Request::get(server.url("/moved")));
  ASSERT_TRUE(r.has_value()) << r.error().text_with_causes();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->url, server.url("/final"));
  EXPECT_EQ(server.request_lines(),
            (std::vector<std::string>{"GET /moved HTTP/1.1", "GET /final HTTP/1.1"}));
}

TEST(HttpClient, ConnectionsReusedAcrossThreads) {
  HttpServer server;
  server.put("/f", "x");
  auto client = make_client();
  for (int i = 0; i < 3; ++i) {
    Client copy = client;
    std::thread t([&] { ASSERT_TRUE(copy.fetch(Request::get(server.url("/f"))).has_value()); });
    t.join();
  }
  EXPECT_EQ(server.request_count("/f"), 3u);
  EXPECT_EQ(server.connection_count(), 1u);

  // Many at once work side by side.
  std::atomic<int> ok = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        auto r = client.fetch(Request::get(server.url("/f")));
        if (r && r->body == "x") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 30);
}

// The pooled connection must not leak into programs started meanwhile.
TEST(HttpClient, ConnectionSocketIsCloseOnExec) {
  HttpServer server;
  server.put("/f", "x");
  auto client = make_client();
  ASSERT_TRUE(client.fetch(Request::get(server.url("/f"))).has_value());
  const int client_port = server.requests().at(0).remote_port;
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != client_port) {
      continue;
    }
    ++found;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_EQ(found, 1);
}

TEST(HttpServer, AnswersWhileManyConnectionsStall) {
  HttpServer server;
  server.put("/f", "x");
  constexpr int kStalled = 12;
  for (int i = 0; i < kStalled; ++i) server.script("/slow", Reply{.stall_before_head = 120s});
  auto client = make_client();
  CancelToken stop;
  std::vector<std::thread> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.emplace_back([&] { (void)client.fetch(Request::get(server.url("/slow")), stop); });
  }
  const auto until = Clock::now() + 30s;
  while (server.request_count("/slow") < kStalled && Clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.request_count("/slow"), std::size_t{kStalled});

  Request quick = Request::get(server.url("/f"));
  quick.timeout = 30s;
  auto r = client.fetch(quick);
  stop.cancel();
  for (auto& t : stalled) t.join();
  ASSERT_TRUE(r.has_value()) << r.error().text_with_causes();
  EXPECT_EQ(r->body, "x");
}

TEST(HttpServer, StopsPromptlyDuringAStall) {
  auto server = std::make_unique<HttpServer>();
  server->put("/f", bytes(100));
  server->script("/f", Reply{.stall_before_head = 60s});
  auto client = make_client({.total_timeout = 300ms});
  auto r = client.fetch(Request::get(server->url("/f")));
  ASSERT_FALSE(r.has_value());
  const auto start = Clock::now();
  server.reset();
  EXPECT_LT(Clock::now() - start, 10s);
}

}  // namespace
}  // namespace qmv::http
