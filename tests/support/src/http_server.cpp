#include "qmv/test/http_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "qmv/core/cancel.hpp"

namespace qmv::test {
namespace {

// HTTP header names ignore case. The cast to unsigned char keeps tolower defined for bytes above
// 127.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A single "bytes=N-" or "bytes=N-M" range; nullopt for anything else.
struct ByteRange {
  // Offset of the first byte sent; last is inclusive, and when it is absent the range runs to the
  // end of the file.
  std::size_t first = 0;
  std::optional<std::size_t> last;
};

// "bytes=5-9" gives 5..9 and "bytes=5-" gives 5 to the end. Suffix forms ("bytes=-5"), reversed
// bounds ("bytes=9-5") and lists ("bytes=0-1,3-4", where from_chars stops at the comma) all give
// nullopt, which leads to a full 200 answer.
std::optional<ByteRange> parse_range(std::string_view v) {
  if (!v.starts_with("bytes=")) return std::nullopt;
  v.remove_prefix(6);
  auto dash = v.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  ByteRange r;
  auto first = v.substr(0, dash);
  if (std::from_chars(first.data(), first.data() + first.size(), r.first).ptr !=
      first.data() + first.size()) {
    return std::nullopt;
  }
  auto last = v.substr(dash + 1);
  if (!last.empty()) {
    std::size_t l = 0;
    if (std::from_chars(last.data(), last.data() + last.size(), l).ptr !=
        last.data() + last.size()) {
      return std::nullopt;
    }
    if (l < r.first) return std::nullopt;
    r.last = l;
  }
  return r;
}

}  // namespace

// Returns the first match in recorded order.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

struct HttpServer::Impl {
  // Worker pool size, set in start.
  static constexpr std::size_t kWorkers = 64;

  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  // Only changes the scheme that origin reports.
  bool tls = false;
  // Cancelled first when the server goes away, so that scripted stalls end.
  CancelToken stopping;

  mutable std::mutex mutex;
  // The transparent comparator lets these maps be searched by string_view without building a
  // string.
  std::map<std::string, ServedFile, std::less<>> files;
  std::map<std::string, std::deque<Reply>, std::less<>> scripts;
  std::map<std::string, Reply, std::less<>> fixed;
  std::map<std::string, Handler, std::less<>> handlers;
  std::vector<RecordedRequest> log;

  void start() {
    // Each open connection holds a worker for as long as it lives, stalled
    // or idle between requests. cpp-httplib's default pool follows the core
    // count (8 on a small machine), so a test with many stalled or parallel
    // connections would leave later requests queued behind them.
    server->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    server->set_keep_alive_max_count(1000);
    // An idle kept-alive connection holds a worker thread this long after
    // stop(); keep it short so the destructor stays quick.
    server->set_keep_alive_timeout(1);
    auto route = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server->Get(".*", route);
    server->Post(".*", route);
    server->Put(".*", route);
    server->Delete(".*", route);
    // Port 0 is never requested: bind_to_any_port picks a free one. A failed bind aborts, because
    // no test could reach the server.
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      std::fprintf(stderr, "test HTTP server: cannot bind 127.0.0.1\n");
      std::abort();
    }
    // start returns only after the listener reports running, so requests made right after
    // construction find a live server.
    thread = std::thread([this] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Cancelling first releases any stall or trickle waiting in wait_for, so server->stop and the
  // join are not held up by a scripted delay.
  void stop() {
    stopping.cancel();
    server->stop();
    if (thread.joinable()) thread.join();
  }

  // Logging happens before any answer is chosen, so requests that end in 404, a stall or a dropped
  // body are still counted.
  void record(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    for (const auto& [k, v] : req.headers) {
      // cpp-httplib adds these pseudo headers of its own.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    // Kept so connection_count can tell connections apart.
    r.remote_port = req.remote_port;
    std::lock_guard lock(mutex);
    log.push_back(std::move(r));
  }

  // The reply for this request: the next scripted one, else the fixed one,
  // else the normal file answer.
  Reply next_reply(const std::string& path) {
    std::lock_guard lock(mutex);
    // Scripted replies are used up one per request. After two scripted replies and an always()
    // reply, for example, requests one and two get the scripted ones and every later request gets
    // the fixed one.
    if (auto it = scripts.find(path); it != scripts.end() && !it->second.empty()) {
      Reply r = std::move(it->second.front());
      it->second.pop_front();
      return r;
    }
    if (auto it = fixed.find(path); it != fixed.end()) return it->second;
    // A default Reply sets no status or redirect, so handle goes on to the stored file.
    return Reply{};
  }

  static void apply_headers(httplib::Response& res, const HeaderList& headers) {
    for (const auto& [k, v] : headers) {
      if (res.has_header(k)) {
        // Replace rather than repeat: cpp-httplib keeps a multimap.
        auto range = res.headers.equal_range(k);
        res.headers.erase(range.first, range.second);
      }
      res.headers.emplace(k, v);
    }
  }

  // Sends body through a provider so that drops, stalls and trickles can
  // happen in the middle of it.
  void send_body(httplib::Response& res, std::string body, const std::string& content_type,
                 const Reply& reply) {
    // With no drop, stall or trickle the body is set in one piece and no provider is needed.
    const bool plain = !reply.drop_after && !reply.stall_after && reply.trickle.count() == 0;
    if (plain) {
      res.set_content(std::move(body), content_type);
      return;
    }
    auto data = std::make_shared<std::string>(std::move(body));
    const std::size_t size = data->size();
    // The provider writes the whole body in one call, starting at offset. Returning false aborts
    // the response, so the client gets fewer bytes than the declared size. For a 10-byte body with
    // chunk_size 4 and stall_after 6, it writes 0-4, then 4-6 (cut at the stall point), waits
    // once, then writes 6-10.
    res.set_content_provider(size, content_type,
                             [this, data, reply, stalled = false](std::size_t offset, std::size_t,
                                                                  httplib::DataSink& sink) mutable {
                               std::size_t pos = offset;
                               while (pos < data->size()) {
                                 if (reply.stall_after && !stalled && pos >= *reply.stall_after) {
                                   stalled = true;
                                   if (stopping.wait_for(reply.stall_for)) return false;
                                 }
                                 std::size_t end =
                                     std::min(data->size(),
                                              pos + std::max<std::size_t>(1, reply.chunk_size));
                                 if (reply.drop_after)
                                   end = std::min(end, std::max(pos, *reply.drop_after));
                                 if (reply.stall_after && !stalled)
                                   end = std::min(end, std::max(pos, *reply.stall_after));
                                 if (end > pos) {
                                   if (!sink.write(data->data() + pos, end - pos)) return false;
                                   pos = end;
                                 }
                                 // After exactly drop_after bytes the response ends short.
                                 if (reply.drop_after && pos >= *reply.drop_after) return false;
                                 // A trickle waits only between chunks, never after the last one.
                                 // A true result from wait_for abandons the body.
                                 if (reply.trickle.count() > 0 && pos < data->size() &&
                                     stopping.wait_for(reply.trickle)) {
                                   return false;
                                 }
                               }
                               return true;
                             });
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    record(req);
    // Ranges are answered here, by the script; cpp-httplib would otherwise
    // cut the body again on its own. The request object is not const where
    // it is owned.
    const_cast<httplib::Request&>(req).ranges.clear();

    // The handler is copied under the lock and run outside it, so it may call back into the server
    // (put, script) without deadlock.
    Handler custom;
    {
      std::lock_guard lock(mutex);
      if (auto it = handlers.find(req.path); it != handlers.end()) custom = it->second;
    }
    if (custom) {
      custom(req, res);
      return;
    }

    Reply reply = next_reply(req.path);
    // A wait that ends early because of shutdown answers 503 and sends no body.
    if (reply.stall_before_head.count() > 0 && stopping.wait_for(reply.stall_before_head)) {
      res.status = 503;
      return;
    }

    if (reply.redirect_to) {
      // Location is set before the reply's headers, so apply_headers can replace it.
      res.status = reply.status.value_or(302);
      res.set_header("Location", *reply.redirect_to);
      apply_headers(res, reply.headers);
      send_body(res, reply.body, "text/plain", reply);
      return;
    }
    if (reply.status) {
      res.status = *reply.status;
      apply_headers(res, reply.headers);
      // A Content-Type among the reply's headers wins; otherwise the body is labelled text/plain.
      std::string type = res.has_header("Content-Type") ? res.get_header_value("Content-Type")
                                                        : std::string("text/plain");
      send_body(res, reply.body, type, reply);
      return;
    }

    ServedFile file;
    {
      std::lock_guard lock(mutex);
      auto it = files.find(req.path);
      if (it == files.end()) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      // Copying the file under the lock means a concurrent put cannot change an answer that is
      // already being sent.
      file = it->second;
    }

    if (!file.etag.empty()) res.set_header("ETag", file.etag);
    if (!file.last_modified.empty()) res.set_header("Last-Modified", file.last_modified);
    res.set_header("Accept-Ranges", "bytes");

    std::optional<ByteRange> range;
    if (!reply.ignore_range && req.has_header("Range")) {
      range = parse_range(req.get_header_value("Range"));
      if (range && req.has_header("If-Range")) {
        const auto v = req.get_header_value("If-Range");
        // If-Range must equal the stored ETag or Last-Modified exactly; otherwise the full body is
        // sent with 200.
        if (v != file.etag && v != file.last_modified) range.reset();
      }
    }
    const std::size_t size = file.content.size();
    if (range && range->first >= size) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      apply_headers(res, reply.headers);
      return;
    }
    std::string body = file.content;
    if (range) {
      // The end is clamped to the file: size 10 with "bytes=4-99" sends bytes 4..9 with "bytes
      // 4-9/10".
      const std::size_t last = std::min(range->last.value_or(size - 1), size - 1);
      body = file.content.substr(range->first, last - range->first + 1);
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                          std::to_string(last) + "/" + std::to_string(size));
    } else {
      res.status = 200;
    }
    // A scripted Content-Range replaces the computed one and is sent even on a 200, so a test can
    // give a header that does not match the body.
    if (reply.content_range) {
      if (res.has_header("Content-Range")) {
        auto r = res.headers.equal_range("Content-Range");
        res.headers.erase(r.first, r.second);
      }
      res.set_header("Content-Range", *reply.content_range);
    }
    apply_headers(res, reply.headers);
    send_body(res, std::move(body), file.content_type, reply);
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<httplib::Server>();
  impl_->start();
}

// An unusable certificate or key aborts at construction instead of failing later requests.
HttpServer::HttpServer(const TlsFiles& tls) : impl_(std::make_unique<Impl>()) {
  auto server =
      std::make_unique<httplib::SSLServer>(tls.server_cert.c_str(), tls.server_key.c_str());
  if (!server->is_valid()) {
    std::fprintf(stderr, "test HTTPS server: certificate or key not accepted\n");
    std::abort();
  }
  impl_->server = std::move(server);
  impl_->tls = true;
  impl_->start();
}

HttpServer::~HttpServer() {
  impl_->stop();
}

int HttpServer::port() const {
  return impl_->port;
}

std::string HttpServer::origin() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

// origin has no trailing slash, so path is expected to begin with "/".
std::string HttpServer::url(std::string_view path) const {
  return origin() + std::string(path);
}

// Replaces any earlier entry for the path, validators included.
void HttpServer::put(std::string path, ServedFile file) {
  std::lock_guard lock(impl_->mutex);
  impl_->files[std::move(path)] = std::move(file);
}

void HttpServer::put(std::string path, std::string content) {
  ServedFile f;
  f.content = std::move(content);
  put(std::move(path), std::move(f));
}

void HttpServer::set_validators(const std::string& path, std::string etag,
                                std::string last_modified) {
  std::lock_guard lock(impl_->mutex);
  auto& f = impl_->files[path];
  f.etag = std::move(etag);
  f.last_modified = std::move(last_modified);
}

void HttpServer::script(std::string path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[std::move(path)].push_back(std::move(reply));
}

// Appends to whatever is still queued for the path.
void HttpServer::script(std::string path, std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mutex);
  auto& q = impl_->scripts[std::move(path)];
  for (auto& r : replies) q.push_back(std::move(r));
}

void HttpServer::always(std::string path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->fixed[std::move(path)] = std::move(reply);
}

void HttpServer::on(std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[std::move(path)] = std::move(handler);
}

// Returns a copy, so callers can read it while requests keep arriving.
std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<RecordedRequest> HttpServer::requests_for(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t HttpServer::request_count(std::string_view path) const {
  return requests_for(path).size();
}

// Counts distinct client ports in the log: two requests over one kept-alive connection count once,
// and clear_requests resets the count.
std::size_t HttpServer::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  std::set<int> ports;
  for (const auto& r : impl_->log) ports.insert(r.remote_port);
  return ports.size();
}

void HttpServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

}  // namespace qmv::test
