#pragma once

#include <chrono>
#include <expected>

#include "qmv/core/cancel.hpp"
#include "qmv/core/channel.hpp"
#include "qmv/core/http.hpp"
#include "qmv/fetch/lib.hpp"

namespace qmv::fetch {

using ProgressSender = Channel<FetchProgress>;

// The fixed settings of one direct download.
inline constexpr std::chrono::milliseconds kConnectTimeout{15'000};
inline constexpr std::chrono::milliseconds kStallTimeout{30'000};
inline constexpr std::chrono::milliseconds kFirstBackoff{500};

// What one download call lends to its retry loop and attempts. The sender and
// the token share state with the caller's.
struct FetchContext {
  http::Client client;
  ProgressSender progress_sender;
  CancelToken cancel_token;
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds stall_timeout = kStallTimeout;
  std::chrono::milliseconds first_backoff = kFirstBackoff;

  // Offered without waiting: a full or closed channel drops the message.
  void send_progress(const FetchProgress& progress) const;
};

// One client for the whole call: the connect time-out, no overall time-out,
// the client's own redirect rule (which sends no Referer), and the stall
// time-out as the longest silence before a head or between two body pieces.
std::expected<FetchContext, FetchError> build_client(std::chrono::milliseconds connect_timeout,
                                                     std::chrono::milliseconds stall_timeout,
                                                     std::chrono::milliseconds first_backoff,
                                                     ProgressSender progress_sender,
                                                     CancelToken cancel_token);

}  // namespace qmv::fetch
