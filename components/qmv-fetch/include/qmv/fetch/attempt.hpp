#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "qmv/core/http.hpp"
#include "qmv/core/url.hpp"
#include "qmv/fetch/context.hpp"
#include "qmv/fetch/lib.hpp"

namespace qmv::fetch {

// How one download attempt ended when it did not deliver the whole body; the
// retry loop decides from the kind what happens next.
class AttemptError {
 public:
  enum class Kind {
    Fatal,     // the whole download stops: cancelled, or a file error
    Retry,     // a passing failure: wait, then try the link again
    Restart,   // the partial file cannot be continued: try again from byte 0 at once
    NextLink,  // this link will not give the media
  };

  static AttemptError fatal(FetchError error);
  static AttemptError retry(std::string text);
  static AttemptError restart(std::string text);
  static AttemptError next_link(std::string text);

  Kind kind() const { return kind_; }
  // The reason of Retry, Restart and NextLink.
  const std::string& text() const { return text_; }
  // The error of Fatal.
  const FetchError& error() const { return *error_; }
  // The reason, or the fatal error's display text.
  std::string message() const;

 private:
  AttemptError(Kind kind, std::string text, std::optional<FetchError> error)
      : kind_(kind), text_(std::move(text)), error_(std::move(error)) {}
  Kind kind_;
  std::string text_;
  std::optional<FetchError> error_;
};

// "HTTP 404 Not Found"; "HTTP 599 <unknown status code>" without a phrase.
std::string http_status_text(std::uint16_t status);

// The outcome of a failed network wait: a stall ("no data received
// (stalled)") and other transfer failures are worth a retry, a request that
// cannot be built or a redirect that cannot be followed is not, and a
// cancelled wait stops the download.
AttemptError wait_failure(const http::Error& error);

struct AttemptOptions {
  // Progress goes out at most this often while the body flows.
  std::chrono::milliseconds progress_interval{250};
  // Bytes of a body from byte 0 held back and sniffed before any is written.
  std::size_t sniff_bytes = 64;
};

// One GET of `link` into the partial file `part`: continues from the bytes
// already there when the side file allows it, else starts at byte 0. Gives
// the partial file's final length once the whole body arrived. `restart`
// (the side file is ignored while set; cleared once a new one is written) and
// `high_water` (raised to the file's length after writing) belong to the
// retry loop. The stall limit of every network wait is the client's idle
// time-out, context.stall_timeout.
std::expected<std::uint64_t, AttemptError> download_attempt(
    const FetchContext& context, const Url& link, const std::filesystem::path& part,
    const http::Headers& headers, std::uint8_t phase, bool& restart, std::uint64_t& high_water,
    const AttemptOptions& options = {});

}  // namespace qmv::fetch
