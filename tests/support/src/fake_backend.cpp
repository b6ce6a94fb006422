#include "qmv/test/fake_backend.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace qmv::test {
namespace {

Json header_object(const HeaderList& headers) {
  Json out = Json::object();
  for (const auto& [name, value] : headers) out[name] = value;
  return out;
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

std::string_view call_path(BackendCall call) {
  switch (call) {
    case BackendCall::info:
      return "/desktop/info";
    case BackendCall::resolve:
      return "/desktop/resolve";
    case BackendCall::live:
      return "/desktop/live";
    case BackendCall::stream:
      return "/download-video/stream";
  }
  return "";
}

Reply to_reply(const BackendReply& r) {
  Reply reply;
  reply.status = r.status;
  reply.body = r.body;
  reply.headers = r.headers;
  reply.stall_before_head = r.delay;
  if (r.body_delay.count() > 0) {
    reply.stall_after = 1;
    reply.stall_for = r.body_delay;
  }
  return reply;
}

[[noreturn]] void socket_failure(const char* what) {
  std::perror(what);
  std::abort();
}

// A TCP socket bound to an ephemeral loopback port; returns the port.
int bind_loopback(int fd) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) socket_failure("bind");
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    socket_failure("getsockname");
  }
  return ntohs(addr.sin_port);
}

}  // namespace

Json InfoAnswer::data() const {
  Json out = Json::object();
  out["title"] = title;
  out["author"] = optional_text(author);
  out["thumbnail"] = optional_text(thumbnail);
  out["platform"] = platform;
  out["is_live"] = is_live;
  return out;
}

Json DirectAnswer::data() const {
  Json out = Json::object();
  out["url"] = url;
  out["direct"] = true;
  if (!backup_urls.empty()) out["backupUrls"] = backup_urls;
  if (audio_url) out["audioUrl"] = *audio_url;
  if (!headers.empty()) out["headers"] = header_object(headers);
  if (!audio_headers.empty()) out["audioHeaders"] = header_object(audio_headers);
  if (source_url) out["sourceUrl"] = *source_url;
  if (ext) out["ext"] = *ext;
  return out;
}

Json PageAnswer::data() const {
  Json out = Json::object();
  out["url"] = url;
  out["direct"] = false;
  if (source_url) out["sourceUrl"] = *source_url;
  return out;
}

Json LiveAnswer::data() const {
  Json out = Json::object();
  out["is_live"] = is_live;
  out["title"] = optional_text(title);
  out["nickname"] = optional_text(nickname);
  out["quality"] = optional_text(quality);
  Json list = Json::array();
  for (const auto& s : streams) {
    Json stream = Json::object();
    stream["url"] = s.url;
    stream["type"] = s.type;
    if (!s.headers.empty()) stream["headers"] = header_object(s.headers);
    list.push_back(std::move(stream));
  }
  out["streams"] = std::move(list);
  return out;
}

BackendReply BackendReply::data(const Json& data) {
  return json(200, Json{{"data", data}});
}

BackendReply BackendReply::json(int status, const Json& body) {
  BackendReply reply;
  reply.status = status;
  reply.body = body.dump();
  reply.headers = {{"Content-Type", "application/json"}};
  return reply;
}

BackendReply BackendReply::raw(int status, std::string body) {
  BackendReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

BackendReply BackendReply::message(int status, const Json& message) {
  return json(status, Json{{"message", message}});
}

BackendReply BackendReply::after(std::chrono::milliseconds d) const {
  BackendReply reply = *this;
  reply.delay = d;
  return reply;
}

FakeBackend::FakeBackend(std::string prefix) : prefix_(std::move(prefix)) {}

std::string FakeBackend::base() const {
  return server_.origin() + prefix_;
}

std::string FakeBackend::path(BackendCall call) const {
  return prefix_ + std::string(call_path(call));
}

void FakeBackend::script(BackendCall call, BackendReply reply) {
  server_.script(path(call), to_reply(reply));
}

void FakeBackend::always(BackendCall call, BackendReply reply) {
  server_.always(path(call), to_reply(reply));
}

void FakeBackend::serve_stream(ServedFile file) {
  server_.put(path(BackendCall::stream), std::move(file));
}

void FakeBackend::script_stream(Reply reply) {
  server_.script(path(BackendCall::stream), std::move(reply));
}

std::vector<RecordedRequest> FakeBackend::requests(BackendCall call) const {
  return server_.requests_for(path(call));
}

std::vector<Json> FakeBackend::bodies(BackendCall call) const {
  std::vector<Json> out;
  for (const auto& r : requests(call)) {
    auto body = Json::parse(r.body, nullptr, /*allow_exceptions=*/false);
    out.push_back(body.is_discarded() ? Json(nullptr) : std::move(body));
  }
  return out;
}

std::size_t FakeBackend::count(BackendCall call) const {
  return server_.request_count(path(call));
}

int refused_port() {
  // Bound but never listening: the kernel refuses connections to it. The
  // port stays reserved while the descriptor lives, so nobody else takes it
  // before the test connects.
  static const int fd = [] {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) socket_failure("socket");
    return s;
  }();
  static const int port = bind_loopback(fd);
  return port;
}

UnansweredPort::UnansweredPort() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) socket_failure("socket");
  port_ = bind_loopback(listener_);
  // A backlog of zero holds one finished connection that is never accepted;
  // once it is taken, the kernel drops every further SYN without a reply.
  if (::listen(listener_, 0) != 0) socket_failure("listen");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (filler < 0) socket_failure("socket");
  if (::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    socket_failure("connect");
  }
  fillers_.push_back(filler);
}

UnansweredPort::~UnansweredPort() {
  for (int fd : fillers_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

}  // namespace qmv::test
