#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qmv/core/cancel.hpp"

// HTTP client over libcurl. Redirects are followed by this code, not by
// libcurl, so that the hop limit, the scheme rule and the dropping of
// credentials on a change of origin always apply.
namespace qmv::http {

struct Header {
  std::string name{};
  std::string value{};
};

// Header fields in the order they were added. Names compare without regard
// to ASCII case; a name may occur more than once.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> fields);

  void add(std::string name, std::string value);
  // Removes every field of that name, then adds one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  // The first value of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const;

  const std::vector<Header>& fields() const { return fields_; }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Header> fields_;
};

// A header field name: one or more token characters (letters, digits and
// !#$%&'*+-.^_`|~).
bool is_header_name(std::string_view name);

enum class Method {
  get,
  post,
  head,
};

struct Request {
  Method method = Method::get;
  std::string url{};
  Headers headers{};
  // Sent with POST only; content_type becomes the Content-Type header.
  std::string body{};
  std::string content_type{};
  // Replaces the client's total time-out for this request.
  std::optional<std::chrono::milliseconds> timeout{};

  static Request get(std::string url, Headers headers = {});
  static Request post_json(std::string url, std::string json_text);
};

// Status line and header fields of the final answer (after redirects).
struct Head {
  std::uint16_t status = 0;
  Headers headers{};
  // The address that gave this answer, after every redirect.
  std::string url{};

  bool is_success() const { return status >= 200 && status <= 299; }
};

struct Response : Head {
  std::string body{};
};

// Where the request failed; decides the first words of the error text.
enum class Stage {
  builder,   // "builder error": the request could not be made (bad address, scheme)
  request,   // "error sending request": connect, TLS, send, or the answer's head
  redirect,  // "error following redirect"
  body,      // "request or response body error": the head had arrived
  status,    // "HTTP status client error (404 Not Found)" — only from Error::from_status
};

// What went wrong, for callers that must tell failures apart.
enum class Code {
  invalid_url,      // the address does not parse or is not http/https
  resolve,          // the host name could not be resolved
  connect,          // connection refused or unreachable
  tls,              // handshake or certificate failure
  connect_timeout,  // no connection within the connect time-out
  timeout,          // the total time-out of the request
  stalled,          // no byte arrived within the idle time-out
  too_many_redirects,
  redirect_refused,  // the redirect rule or the scheme rule said no
  header_too_large,  // an over-long header line or head
  body_too_large,    // the body passed the caller's cap
  cancelled,
  http_status,  // only from Error::from_status
  other,
};

class Error {
 public:
  Stage stage = Stage::request;
  Code code = Code::other;
  // The request's address at the time of the failure (empty when unknown).
  std::string url;
  // The underlying cause as the lower layer words it (libcurl's text, the
  // redirect rule's reason). Not part of message().
  std::string detail;
  // The answer's status when the head had arrived before the failure.
  std::optional<std::uint16_t> status;

  // Time-outs anywhere: connect, total, or no data within the idle time-out.
  bool is_timeout() const;
  bool is_cancelled() const { return code == Code::cancelled; }

  // The stage's words, then " for url (…)" when the address is known.
  // Addresses in both texts are given without their user name and password.
  std::string message() const;
  // message() followed by ": " and the cause, when there is one.
  std::string text_with_causes() const;

  // The error for an answer whose status the caller will not accept:
  // "HTTP status client error (404 Not Found) for url (…)" for 400–499,
  // "HTTP status server error (…)" otherwise.
  static Error from_status(std::uint16_t status, std::string url);
};

// The registered reason phrase of a status ("Not Found"), or nullopt.
std::optional<std::string_view> reason_phrase(std::uint16_t status);

// One redirect about to be followed: the target (already resolved against
// the current address) and every address visited so far, the first request
// and the current one included.
struct RedirectAttempt {
  std::string_view target{};
  std::span<const std::string> visited{};
};

// Follow (empty expected) or stop with a reason, which becomes the error's
// detail. The scheme rule (http and https only) applies in any case.
using RedirectPolicy = std::function<std::expected<void, std::string>(const RedirectAttempt&)>;

struct ClientOptions {
  // Sent as User-Agent with every request unless the request sets its own.
  std::string user_agent{};
  // Zero means libcurl's default.
  std::chrono::milliseconds connect_timeout{0};
  // From the start of the request until the body is read; nullopt for none.
  std::optional<std::chrono::milliseconds> total_timeout{};
  // The longest wait for the whole head of an answer (from the start of the
  // request, however it trickles in), then the longest silence between two
  // pieces of the body.
  std::optional<std::chrono::milliseconds> idle_timeout{};
  // Used when redirect_policy is empty; more hops fail "too many redirects".
  std::size_t max_redirects = 10;
  RedirectPolicy redirect_policy{};
  // Trusted certificates in place of the system's (tests make their own CA).
  std::filesystem::path ca_file{};
  // Idle transfers (each with its open connections) kept for later requests.
  std::size_t max_idle_handles = 8;
  // libcurl's receive buffer: larger pieces mean fewer reads and callbacks
  // on big downloads.
  std::size_t receive_buffer = 128 * 1024;
};

// Called with the final head before any body byte; return false to refuse
// the body (the transfer stops and stream() returns the head). Then called
// with each piece of the body; return false to stop (stream() still returns
// the head). Both run on the calling thread.
struct BodyHandler {
  std::function<bool(const Head&)> on_head{};
  std::function<bool(std::string_view)> on_chunk{};
};

namespace detail {
struct ClientState;
}

// Cheap to copy; copies share the connection pool, DNS cache and TLS
// sessions, and may be used from many threads at once. Proxies come from the
// environment (http_proxy, https_proxy, no_proxy) as libcurl reads them.
class Client {
 public:
  // Fails with a builder error when libcurl cannot be set up.
  static std::expected<Client, Error> create(ClientOptions options = {});

  // The whole body, failing with Code::body_too_large once it passes max_body.
  std::expected<Response, Error> fetch(const Request& request, const CancelToken& cancel = {},
                                       std::size_t max_body = 64u << 20) const;

  // The body handed to handler piece by piece as it arrives.
  std::expected<Head, Error> stream(const Request& request, const BodyHandler& handler,
                                    const CancelToken& cancel = {}) const;

  const ClientOptions& options() const;

 private:
  explicit Client(std::shared_ptr<detail::ClientState> state);
  std::shared_ptr<detail::ClientState> state_;
};

}  // namespace qmv::http
