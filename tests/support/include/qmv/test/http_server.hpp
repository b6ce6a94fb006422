#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qmv/test/tls.hpp"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace qmv::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A file the server holds in memory. Validators are sent when not empty.
struct ServedFile {
  std::string content{};
  std::string etag{};           // sent as given, quotes included
  std::string last_modified{};  // sent as given
  std::string content_type = "application/octet-stream";
};

// One scripted answer. Unset fields keep the normal behaviour: serve the
// file at the path with Range support.
struct Reply {
  // Answer with this status, these extra headers and this body instead of the
  // file (unless redirect_to is set, which needs no status: 302 by default).
  std::optional<int> status{};
  std::string body{};
  HeaderList headers{};  // added to (or, for the same name, replacing) the normal ones
  // Location of a redirect: absolute ("http://127.0.0.1:1234/x") or relative.
  std::optional<std::string> redirect_to{};

  // Serve the whole file with 200 even when Range was asked.
  bool ignore_range = false;
  // Replaces the Content-Range of a 206 (a wrong range for tests).
  std::optional<std::string> content_range{};

  // Wait before sending the head.
  std::chrono::milliseconds stall_before_head{0};
  // After this many body bytes: wait stall_for (when set), then go on.
  std::optional<std::size_t> stall_after{};
  std::chrono::milliseconds stall_for{0};
  // After this many body bytes: close the connection.
  std::optional<std::size_t> drop_after{};
  // Send the body in pieces of chunk_size with this pause between them.
  std::chrono::milliseconds trickle{0};
  std::size_t chunk_size = 16 * 1024;
};

// A request as the server saw it.
struct RecordedRequest {
  std::string method{};
  std::string path{};    // without the query
  std::string target{};  // path and query as sent
  HeaderList headers{};
  std::string body{};
  int remote_port = 0;  // tells connections apart

  // First value of a header (names compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// A loopback HTTP (or HTTPS) server on 127.0.0.1 with an ephemeral port,
// serving in-memory files with Range / 206 / 416, ETag and Last-Modified, and
// answering scripted faults in order per path. Every request is recorded.
// The destructor returns promptly, also while a scripted stall is running.
class HttpServer {
 public:
  HttpServer();
  // HTTPS with the given server certificate and key.
  explicit HttpServer(const TlsFiles& tls);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT" (or https).
  std::string origin() const;
  // origin() followed by path (which starts with "/").
  std::string url(std::string_view path) const;

  void put(std::string path, ServedFile file);
  void put(std::string path, std::string content);
  // Changes the validators of a file already served (a new version).
  void set_validators(const std::string& path, std::string etag, std::string last_modified);

  // Scripted answers for a path, consumed one per request in order; once
  // they are used up the path is answered normally again.
  void script(std::string path, Reply reply);
  void script(std::string path, std::vector<Reply> replies);
  // A fixed answer for every request of a path (after the script queue).
  void always(std::string path, Reply reply);
  // Full control of a path's answers.
  void on(std::string path, Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_for(std::string_view path) const;
  std::size_t request_count(std::string_view path) const;
  // Connections that sent at least one request.
  std::size_t connection_count() const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qmv::test
