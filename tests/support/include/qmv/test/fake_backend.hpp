#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qmv/test/http_server.hpp"

namespace qmv::test {

using Json = nlohmann::ordered_json;

// The backend's four addresses.
enum class BackendCall {
  info,     // POST /desktop/info
  resolve,  // POST /desktop/resolve
  live,     // POST /desktop/live
  stream,   // GET /download-video/stream?url=…&filename=…
};

// The "data" of an info answer.
struct InfoAnswer {
  std::string title = "A video";
  std::optional<std::string> author;
  std::optional<std::string> thumbnail;
  std::string platform = "youtube";
  bool is_live = false;

  Json data() const;
};

// The "data" of a resolve answer with media the direct downloader can fetch.
struct DirectAnswer {
  std::string url;
  std::vector<std::string> backup_urls;  // left out when empty
  std::optional<std::string> audio_url;
  HeaderList headers;        // left out when empty
  HeaderList audio_headers;  // left out when empty
  std::optional<std::string> source_url;
  std::optional<std::string> ext;

  Json data() const;
};

// The "data" of a resolve answer that sends the link to yt-dlp.
struct PageAnswer {
  std::string url;
  std::optional<std::string> source_url;

  Json data() const;
};

struct LiveStreamAnswer {
  std::string url;
  std::string type = "flv";  // "flv" or "hls"
  HeaderList headers;        // in this order; left out when empty
};

// The "data" of a live answer.
struct LiveAnswer {
  bool is_live = true;
  std::optional<std::string> title;
  std::optional<std::string> nickname;
  std::optional<std::string> quality;
  std::vector<LiveStreamAnswer> streams;

  Json data() const;
};

// One scripted answer of a backend call.
struct BackendReply {
  int status = 200;
  std::string body;
  HeaderList headers;
  // Wait this long before the status line.
  std::chrono::milliseconds delay{0};
  // Send the first byte of the body, then wait this long before the rest.
  std::chrono::milliseconds body_delay{0};

  // 200 with {"data": data}.
  static BackendReply data(const Json& data);
  // Any status with a JSON body.
  static BackendReply json(int status, const Json& body);
  // Any status with a body sent as given (not necessarily JSON).
  static BackendReply raw(int status, std::string body);
  // status with {"message": message}.
  static BackendReply message(int status, const Json& message);

  // The same answer after a delay before the status line.
  BackendReply after(std::chrono::milliseconds d) const;
};

// A loopback stand-in for the backend service under a base address
// ("http://127.0.0.1:PORT/api/v1"). Each call answers from its script, in
// order, then with its fixed answer, else 404. Every request is recorded.
class FakeBackend {
 public:
  explicit FakeBackend(std::string prefix = "/api/v1");

  // The base address to give the client (no trailing "/").
  std::string base() const;
  // The path of a call below the server's root, prefix included.
  std::string path(BackendCall call) const;

  // The next answers of a call, one per request, in order.
  void script(BackendCall call, BackendReply reply);
  // The answer once the script is used up.
  void always(BackendCall call, BackendReply reply);

  void answer_info(const InfoAnswer& answer) {
    always(BackendCall::info, BackendReply::data(answer.data()));
  }
  void answer_resolve(const DirectAnswer& answer) {
    always(BackendCall::resolve, BackendReply::data(answer.data()));
  }
  void answer_resolve(const PageAnswer& answer) {
    always(BackendCall::resolve, BackendReply::data(answer.data()));
  }
  void answer_live(const LiveAnswer& answer) {
    always(BackendCall::live, BackendReply::data(answer.data()));
  }

  // The stream proxy's media, served with Range support whatever the query.
  void serve_stream(ServedFile file);
  // Faults of the stream proxy, in order.
  void script_stream(Reply reply);

  std::vector<RecordedRequest> requests(BackendCall call) const;
  // The JSON bodies the client posted to a call (null for one that is not JSON).
  std::vector<Json> bodies(BackendCall call) const;
  std::size_t count(BackendCall call) const;

  HttpServer& server() { return server_; }

 private:
  std::string prefix_;
  HttpServer server_;
};

// A loopback port where connections are refused: nothing listens there.
int refused_port();

// A loopback port whose connection attempts get no answer, so that a client
// runs into its connect time-out. Alive as long as the object.
class UnansweredPort {
 public:
  UnansweredPort();
  ~UnansweredPort();
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;

  int port() const { return port_; }

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  int port_ = 0;
};

}  // namespace qmv::test
