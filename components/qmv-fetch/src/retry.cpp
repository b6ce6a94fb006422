/*
 * Tries each link in turn with download_attempt over one shared partial file, and returns the byte
 * count of the first attempt that succeeds. Per link it counts failed attempts and stops on
 * reaching a limit or a NextLink answer. Growth of high_water by progress_step resets both the
 * count and the backoff. Fatal errors and cancellation end the whole call at once. Each abandoned
 * link adds a numbered reason to the final download_failed error.
 */
#include "qmv/fetch/retry.hpp"

#include <chrono>

#include "qmv/fetch/http.hpp"

namespace qmv::fetch {

std::expected<std::uint64_t, FetchError> download_with_retries(
    const FetchContext& context, const std::vector<std::string>& links,
    const std::filesystem::path& part, const http::Headers& headers, std::uint8_t phase,
    const RetryOptions& options) {
  using Duration = std::chrono::steady_clock::duration;
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < links.size(); ++i) {
    const std::string number = std::to_string(i + 1);
    auto link = parse_link(links[i]);
    if (!link) {
      failures.push_back("link " + number + ": not an http(s) link");
      continue;
    }

    // high_water is updated by each attempt; progress_mark is the point where this link's budget
    // was last reset.
    std::uint32_t attempts = 0;
    std::uint64_t high_water = 0;
    std::uint64_t progress_mark = 0;
    bool restart = false;
    Duration backoff = context.first_backoff;
    std::string reason;
    for (;;) {
      auto done = download_attempt(context, *link, part, headers, phase, restart, high_water,
                                   options.attempt);
      if (done) return *done;
      const AttemptError& error = done.error();
      if (error.kind() == AttemptError::Kind::Fatal) return std::unexpected(error.error());
      if (error.kind() == AttemptError::Kind::NextLink) {
        reason = error.text();
        break;
      }

      if (high_water >= progress_mark + options.progress_step) {
        // New data since the last reset: the link earns a fresh budget.
        progress_mark = high_water;
        backoff = context.first_backoff;
        attempts = 1;
      } else {
        // With a limit of 3 and no new data, successive failures bring attempts to 1, 2, then 3,
        // which ends the link.
        ++attempts;
        std::uint32_t limit =
            high_water > 0 ? options.attempts_with_data : options.attempts_without_data;
        if (attempts >= limit) {
          reason = error.text();
          break;
        }
      }

      // Restart skips the backoff and sets the flag, so the next attempt starts again from byte 0.
      if (error.kind() == AttemptError::Kind::Restart) {
        restart = true;
        continue;
      }
      if (context.cancel_token.is_cancelled()) return std::unexpected(FetchError::cancelled());
      auto until = std::chrono::steady_clock::now() + backoff;
      // Only a wait that ended before its deadline counts as cancelled.
      if (context.cancel_token.wait_until(until) && std::chrono::steady_clock::now() < until) {
        return std::unexpected(FetchError::cancelled());
      }
      backoff *= options.backoff_factor;
    }
    std::string host = link->host().value_or("");
    failures.push_back("link " + number + " (" + host + "): " + reason);
  }
  return std::unexpected(FetchError::download_failed(std::move(failures)));
}

}  // namespace qmv::fetch
