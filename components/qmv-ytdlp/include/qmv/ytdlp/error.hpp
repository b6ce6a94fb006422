#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "qmv/core/http.hpp"
#include "qmv/core/io.hpp"

namespace qmv::ytdlp {

// The one error of the yt-dlp installer and runner. message() is the text
// the user reads; the engine handles Cancelled and Failed itself.
class YtdlpError {
 public:
  enum class Kind {
    NoBuild,
    Signature,
    InvalidManifest,
    Downgrade,
    Checksum,
    Archive,
    DoesNotRun,
    InvalidRequest,
    Failed,
    Cancelled,
    Http,
    Io,
  };

  static YtdlpError no_build() { return YtdlpError(Kind::NoBuild); }
  static YtdlpError signature(std::string why) {
    return YtdlpError(Kind::Signature, std::move(why));
  }
  static YtdlpError invalid_manifest(std::string what) {
    return YtdlpError(Kind::InvalidManifest, std::move(what));
  }
  static YtdlpError downgrade(std::string offered, std::string newest) {
    return YtdlpError(Kind::Downgrade, std::move(offered), std::move(newest));
  }
  static YtdlpError checksum(std::string expected, std::string got) {
    return YtdlpError(Kind::Checksum, std::move(expected), std::move(got));
  }
  static YtdlpError archive(std::string what) { return YtdlpError(Kind::Archive, std::move(what)); }
  static YtdlpError does_not_run(std::string how) {
    return YtdlpError(Kind::DoesNotRun, std::move(how));
  }
  static YtdlpError invalid_request(std::string what) {
    return YtdlpError(Kind::InvalidRequest, std::move(what));
  }
  // status: the end status in words, or "no file saved"; tail: yt-dlp's
  // error output, trimmed.
  static YtdlpError failed(std::string status, std::string tail) {
    return YtdlpError(Kind::Failed, std::move(status), std::move(tail));
  }
  static YtdlpError cancelled() { return YtdlpError(Kind::Cancelled); }
  static YtdlpError http(http::Error e);
  static YtdlpError io(IoError e);
  // An I/O error that left the run's saved file at `kept`, where the user
  // finds it: the text names that place.
  static YtdlpError io(IoError e, std::filesystem::path kept);

  Kind kind() const { return kind_; }
  bool is_cancelled() const { return kind_ == Kind::Cancelled; }
  // The carried texts in the order of the variant (empty when absent).
  const std::string& first() const { return first_; }
  const std::string& second() const { return second_; }
  // For Failed: the end status and the output tail.
  const std::string& status_text() const { return first_; }
  const std::string& tail() const { return second_; }
  // Present only for Http and Io.
  const http::Error* http_error() const { return kind_ == Kind::Http ? &http_ : nullptr; }
  const IoError* io_error() const { return kind_ == Kind::Io ? &io_ : nullptr; }
  // Where the saved file waits after a failed placing; none otherwise.
  const std::optional<std::filesystem::path>& kept() const { return kept_; }

  std::string message() const;

 private:
  explicit YtdlpError(Kind kind, std::string first = {}, std::string second = {})
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

  Kind kind_;
  std::string first_;
  std::string second_;
  http::Error http_{};
  IoError io_{};
  std::optional<std::filesystem::path> kept_;
};

// The Io error for a failed std::filesystem call.
YtdlpError io_from(const std::error_code& ec);

}  // namespace qmv::ytdlp
