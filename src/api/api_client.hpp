#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "api/api_error.hpp"
#include "api/product.hpp"
#include "qmv/core/cancel.hpp"
#include "qmv/core/http.hpp"
#include "qmv/model/backend.hpp"

namespace qmv {

// The backend's address when QMV_API_URL does not name another.
inline constexpr std::string_view kDefaultApiBase = "https://api.harbinfold.app/api/v1";

struct ApiClientOptions {
  std::string user_agent = qmv::user_agent();
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  // From the start of a request until its answer's body has been read.
  std::chrono::milliseconds total_timeout = std::chrono::seconds(90);
  // Trusted certificates in place of the system's (tests only).
  std::string ca_file;
};

// The client of the backend service: JSON POST calls under one base address,
// and the two addresses built from it. Cheap to copy; copies share one HTTP
// client and may be used from many threads at once.
class ApiClient {
 public:
  // Removes every trailing "/" from base; fails only when the HTTP client
  // cannot be built. The base is not validated here.
  static std::expected<ApiClient, http::Error> create(std::string base,
                                                      ApiClientOptions options = {});

  const std::string& base() const { return base_; }

  // What a link is. Ends with the answer or the client's time-out.
  std::expected<Info, ApiError> info(std::string_view url) const;
  // Where a link's media can be fetched; a cancelled error once cancel fires.
  std::expected<Resolved, ApiError> resolve(const ResolveRequest& request,
                                            const CancelToken& cancel) const;
  // A live channel's streams; a cancelled error once cancel fires.
  std::expected<Live, ApiError> live(std::string_view url, const CancelToken& cancel) const;

  // The step the three calls share: POST body to base + path and read the
  // answer's "data" member as R.
  template <class R>
  std::expected<R, ApiError> post(std::string_view path, const AnswerJson& body,
                                  const CancelToken& cancel = {}) const {
    auto data = post_for_data(path, body, cancel);
    if (!data) return std::unexpected(std::move(data.error()));
    auto record = R::deserialize(*data);
    if (!record) return std::unexpected(unexpected_answer(record.error()));
    return std::move(*record);
  }

  // base + path when path begins with "/", else path unchanged.
  std::string absolute_url(std::string_view path) const;

  // The stream proxy's address for one media address and file name. Only
  // fails when the base does not form an address, which no successful call
  // on this base allows; the error then stands for a failed proxy attempt.
  std::expected<std::string, ApiError> stream_url(std::string_view url,
                                                  std::string_view filename) const;

 private:
  ApiClient(std::string base, http::Client http) : base_(std::move(base)), http_(std::move(http)) {}

  // The answer's "data" member (null when absent), or the call's error.
  std::expected<AnswerJson, ApiError> post_for_data(std::string_view path, const AnswerJson& body,
                                                    const CancelToken& cancel) const;
  static ApiError unexpected_answer(const RecordReadError& error);

  std::string base_;
  http::Client http_;
};

// No answer of the backend nests deeper than a handful of levels; this bounds
// what a hostile body can cost to read.
inline constexpr std::size_t kMaxAnswerDepth = 64;

// Every value, key and container of an answer counts as one node. A record
// of the backend has a few dozen; the limit keeps what the nodes of a broken
// backend's body can cost to hold (tens of bytes each) to a few MB, where a
// body of 16 MiB made of "[]," would take about 400 MB.
inline constexpr std::size_t kMaxAnswerNodes = 100'000;

// The answer's body as JSON. Null, as for any unreadable body, when it is not
// one JSON value alone (a byte-order mark or a NUL byte included), nests
// deeper than kMaxAnswerDepth, holds more than kMaxAnswerNodes nodes, or is
// still being parsed at the deadline. A key given twice in one object, in
// any object of the answer, is the reader's duplicate-member error: no value
// of it is chosen.
std::expected<AnswerJson, RecordReadError> parse_answer(
    std::string_view body, std::chrono::steady_clock::time_point deadline);

// The user's sentence for an answer whose status is outside 200 to 299. The
// backend's own message comes as shown_text gives it, bounded as a quoted
// value is: it is stored with the item and sent with every list.
ShownText status_error(std::uint16_t status, const AnswerJson& body);

}  // namespace qmv
