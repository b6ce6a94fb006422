/*
 * Wraps http::Client::stream so that callers get a YtdlpError. The head handler records a 4xx or
 * 5xx status and stops before the body. Afterwards a failure is sorted into cancelled, a transport
 * error or the refused status.
 */
#include "http_body.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace qmv::ytdlp::detail {

std::expected<http::Head, YtdlpError> stream_body(const http::Client& client,
                                                  const http::Request& request,
                                                  std::function<bool(std::string_view)> on_chunk,
                                                  const CancelToken& cancel) {
  std::optional<std::uint16_t> refused_status;
  http::BodyHandler handler{
      [&](const http::Head& head) {
        if (head.status >= 400 && head.status <= 599) {
          refused_status = head.status;
          return false;
        }
        return true;
      },
      std::move(on_chunk),
  };
  auto head = client.stream(request, handler, cancel);
  if (!head) {
    // Either the caller's token or the client's own error counts as a stop, so a cancel is never
    // reported as a network fault.
    if (cancel.is_cancelled() || head.error().is_cancelled())
      return std::unexpected(YtdlpError::cancelled());
    return std::unexpected(YtdlpError::http(head.error()));
  }
  // The stream itself succeeded because the handler declined the body, so the recorded status
  // becomes the error, with the URL taken from the head.
  if (refused_status) {
    return std::unexpected(YtdlpError::http(http::Error::from_status(*refused_status, head->url)));
  }
  return std::move(*head);
}

}  // namespace qmv::ytdlp::detail
