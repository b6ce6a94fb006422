#include "api/api_client.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "qmv/core/json_dom.hpp"
#include "qmv/core/shown_text.hpp"
#include "qmv/core/url.hpp"
#include "qmv/model/json_read.hpp"

namespace qmv {
namespace {

constexpr std::string_view kTimeoutText = "The server took too long to answer. Try again.";
constexpr std::string_view kUnreachableText =
    "Cannot reach the server. Check your internet connection.";
constexpr std::string_view kTooManyText = "Too many requests. Wait a minute, then try again.";

// An answer's body is a JSON text; a larger one is no answer we can use.
constexpr std::size_t kMaxAnswerBytes = 16u << 20;

// Thrown while parsing to give up on a body.
struct StopParsing {};

// Thrown while parsing: a key given twice in one object.
struct RepeatedKey {
  std::string key;
};

AnswerJson url_body(std::string_view url) {
  AnswerJson body = AnswerJson::object();
  body["url"] = std::string(url);
  return body;
}

}  // namespace

std::expected<AnswerJson, RecordReadError> parse_answer(
    std::string_view body, std::chrono::steady_clock::time_point deadline) {
  // Gives up past the nesting limit, past the node limit, or once the call's
  // time is up (the clock is read at every 1024th node, the first included).
  struct Bounds {
    std::chrono::steady_clock::time_point deadline;
    std::size_t nodes = 0;
    void enter(bool, std::size_t open) {
      if (open >= kMaxAnswerDepth) throw StopParsing{};
      count();
    }
    void key(const std::string&) { count(); }
    void value() { count(); }
    void leave() {}
    // Which of two values the backend meant is not known: neither is read.
    void repeated(const std::string& key) { throw RepeatedKey{key}; }
    void count() {
      if (nodes >= kMaxAnswerNodes) throw StopParsing{};
      if (nodes++ % 1024 == 0 && std::chrono::steady_clock::now() >= deadline) throw StopParsing{};
    }
  } bounds{deadline};
  try {
    return parse_json_text<AnswerJson>(body, bounds);
  } catch (const StopParsing&) {
    return nullptr;
  } catch (const RepeatedKey& repeated) {
    return std::unexpected(
        RecordReadError{fmt::format("duplicate field `{}`", json_read::quoted(repeated.key, '`'))});
  } catch (const std::exception&) {
    return nullptr;  // not one JSON value
  }
}

ApiError ApiError::failure(ShownText text, std::optional<std::uint16_t> status) {
  return ApiError{std::move(text), status, false};
}

ApiError ApiError::cancelled_call() {
  return ApiError{shown_text("the request was cancelled"), std::nullopt, true};
}

std::expected<ApiClient, http::Error> ApiClient::create(std::string base,
                                                        ApiClientOptions options) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::ClientOptions http_options;
  http_options.user_agent = std::move(options.user_agent);
  http_options.connect_timeout = options.connect_timeout;
  http_options.total_timeout = options.total_timeout;
  if (!options.ca_file.empty()) http_options.ca_file = options.ca_file;
  auto http = http::Client::create(std::move(http_options));
  if (!http) return std::unexpected(std::move(http.error()));
  return ApiClient(std::move(base), std::move(*http));
}

std::expected<Info, ApiError> ApiClient::info(std::string_view url) const {
  return post<Info>("/desktop/info", url_body(url));
}

std::expected<Resolved, ApiError> ApiClient::resolve(const ResolveRequest& request,
                                                     const CancelToken& cancel) const {
  return post<Resolved>("/desktop/resolve", request.serialize(), cancel);
}

std::expected<Live, ApiError> ApiClient::live(std::string_view url,
                                              const CancelToken& cancel) const {
  return post<Live>("/desktop/live", url_body(url), cancel);
}

std::expected<AnswerJson, ApiError> ApiClient::post_for_data(std::string_view path,
                                                             const AnswerJson& body,
                                                             const CancelToken& cancel) const {
  if (cancel.is_cancelled()) return std::unexpected(ApiError::cancelled_call());
  // Reading the answer counts against the call's total time-out too.
  const auto total = http_.options().total_timeout;
  const auto deadline = total ? std::chrono::steady_clock::now() + *total
                              : std::chrono::steady_clock::time_point::max();
  std::string address = base_;
  address += path;
  auto request = http::Request::post_json(std::move(address), to_json_text(body));
  auto response = http_.fetch(request, cancel, kMaxAnswerBytes);

  std::uint16_t status = 0;
  AnswerJson answer;
  std::optional<RecordReadError> repeated;
  if (response) {
    status = response->status;
    auto parsed = parse_answer(response->body, deadline);
    if (parsed) {
      answer = std::move(*parsed);
    } else {
      repeated = std::move(parsed.error());  // the body counts as null
    }
  } else {
    const http::Error& error = response.error();
    if (error.is_cancelled() || cancel.is_cancelled()) {
      return std::unexpected(ApiError::cancelled_call());
    }
    if (!error.status) {
      // Nothing came back: no connection, or no answer in time.
      return std::unexpected(
          ApiError::failure(shown_text(error.is_timeout() ? kTimeoutText : kUnreachableText)));
    }
    // The head arrived but the body did not (also by the total time-out):
    // the status stands and the body counts as null.
    status = *error.status;
    answer = nullptr;
  }

  if (status < 200 || status > 299) {
    return std::unexpected(ApiError::failure(status_error(status, answer), status));
  }
  if (repeated) return std::unexpected(unexpected_answer(*repeated));
  if (!answer.is_object()) return AnswerJson(nullptr);
  auto data = answer.find("data");
  if (data == answer.end()) return AnswerJson(nullptr);
  return std::move(*data);
}

ApiError ApiClient::unexpected_answer(const RecordReadError& error) {
  return ApiError::failure(
      shown_text(fmt::format("Unexpected answer from the server: {}", error.message())));
}

std::string ApiClient::absolute_url(std::string_view path) const {
  if (path.starts_with('/')) return base_ + std::string(path);
  return std::string(path);
}

std::expected<std::string, ApiError> ApiClient::stream_url(std::string_view url,
                                                           std::string_view filename) const {
  auto address = Url::parse(base_ + "/download-video/stream");
  if (!address) {
    return std::unexpected(ApiError::failure(shown_text(
        fmt::format("cannot build the stream proxy address: {}", address.error().message()))));
  }
  // The pairs join a query the base may already carry, as a form serialiser
  // appending to that address would.
  std::string query;
  if (auto existing = address->query(); existing && !existing->empty()) {
    query = *existing;
    query += '&';
  }
  query += form_urlencoded_pairs({{"url", std::string(url)}, {"filename", std::string(filename)}});
  address->set_query(query);
  return address->href();
}

ShownText status_error(std::uint16_t status, const AnswerJson& body) {
  if (status == 429) return shown_text(kTooManyText);
  if (status < 500) {
    if (body.is_object()) {
      // The backend's message is shown and stored with the item: bounded
      // as a quoted value is.
      const ShownTextRule rule{.max_bytes = json_read::kMaxQuoted};
      if (auto m = body.find("message"); m != body.end()) {
        if (m->is_string() && !m->get_ref<const std::string&>().empty())
          return shown_text(m->get_ref<const std::string&>(), rule);
        if (m->is_array() && !m->empty()) {
          const auto& first = m->front();
          if (first.is_string() && !first.get_ref<const std::string&>().empty()) {
            return shown_text(first.get_ref<const std::string&>(), rule);
          }
        }
      }
    }
    return shown_text(fmt::format("The server refused the request (HTTP {}).", status));
  }
  return shown_text(fmt::format("The server has a problem (HTTP {}). Try again later.", status));
}

}  // namespace qmv
