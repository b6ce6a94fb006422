#pragma once

#include <expected>
#include <functional>
#include <string_view>

#include "qmv/core/cancel.hpp"
#include "qmv/core/http.hpp"
#include "qmv/ytdlp/error.hpp"

namespace qmv::ytdlp::detail {

// Streams the answer to request, handing each piece of its body to on_chunk
// (false stops the transfer, which still returns the head). A 4xx or 5xx
// answer is refused before its body and fails with its status; a cancelled
// transfer fails as cancelled.
std::expected<http::Head, YtdlpError> stream_body(const http::Client& client,
                                                  const http::Request& request,
                                                  std::function<bool(std::string_view)> on_chunk,
                                                  const CancelToken& cancel);

}  // namespace qmv::ytdlp::detail
