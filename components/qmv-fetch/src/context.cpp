/*
 * Builds the fetch context that downloads share: an HTTP client set up with the caller's connect
 * and stall timeouts, together with the progress sender, cancel token and first back-off.
 * send_progress posts updates through that sender.
 */
#include "qmv/fetch/context.hpp"

#include "qmv/fetch/http.hpp"

namespace qmv::fetch {

void FetchContext::send_progress(const FetchProgress& progress) const {
  (void)progress_sender.try_send(progress);
}

std::expected<FetchContext, FetchError> build_client(std::chrono::milliseconds connect_timeout,
                                                     std::chrono::milliseconds stall_timeout,
                                                     std::chrono::milliseconds first_backoff,
                                                     ProgressSender progress_sender,
                                                     CancelToken cancel_token) {
  http::ClientOptions options;
  options.connect_timeout = connect_timeout;
  // No limit on a whole transfer, however long; only silence longer than the stall timeout ends
  // it.
  options.total_timeout = std::nullopt;
  options.idle_timeout = stall_timeout;
  auto client = http::Client::create(std::move(options));
  // A client that cannot be created is reported as an invalid request carrying the HTTP error
  // text.
  if (!client) return std::unexpected(FetchError::invalid_request(http_error_text(client.error())));
  return FetchContext{std::move(*client),      std::move(progress_sender),
                      std::move(cancel_token), connect_timeout,
                      stall_timeout,           first_backoff};
}

}  // namespace qmv::fetch
