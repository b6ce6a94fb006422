/*
 * Builds and renders the yt-dlp component's single error value: a kind tag plus a payload that
 * fits it, which is an HTTP error, an I/O error with an optional path of a kept file, or up to two
 * text fields. message() turns every kind into one line of text.
 */
#include "qmv/ytdlp/error.hpp"

#include "qmv/core/shown_text.hpp"
#include "qmv/core/text.hpp"

namespace qmv::ytdlp {

YtdlpError YtdlpError::http(http::Error e) {
  YtdlpError err(Kind::Http);
  err.http_ = std::move(e);
  return err;
}

YtdlpError YtdlpError::io(IoError e) {
  YtdlpError err(Kind::Io);
  err.io_ = std::move(e);
  return err;
}

// Builds the plain I/O error first, then records where a file was left behind so that message()
// can name it.
YtdlpError YtdlpError::io(IoError e, std::filesystem::path kept) {
  YtdlpError err = io(std::move(e));
  err.kept_ = std::move(kept);
  return err;
}

// Treats the code's numeric value as an errno number.
YtdlpError io_from(const std::error_code& ec) {
  return YtdlpError::io(IoError::from_errno(ec.value()));
}

std::string YtdlpError::message() const {
  switch (kind_) {
    case Kind::NoBuild:
      return "no yt-dlp build for this platform";
    case Kind::Signature:
      return "yt-dlp manifest signature check failed: " + first_;
    case Kind::InvalidManifest:
      // May quote an address from the manifest.
      return "invalid yt-dlp manifest: " + shown_text(first_).str();
    case Kind::Downgrade:
      return "refusing yt-dlp " + first_ + ": " + second_ + " is already installed";
    case Kind::Checksum:
      return "yt-dlp sha256 mismatch: expected " + first_ + ", got " + second_;
    case Kind::Archive:
      return "bad yt-dlp archive: " + first_;
    case Kind::DoesNotRun:
      return "downloaded yt-dlp does not run: " + first_;
    case Kind::InvalidRequest:
      return "invalid request: " + first_;
    case Kind::Failed:
      return "yt-dlp failed (" + first_ + "): " + second_;
    case Kind::Cancelled:
      return "cancelled";
    case Kind::Http:
      return http_.message();
    case Kind::Io:
      // The saved path appears only when one was recorded, so the user learns where the leftover
      // file is.
      if (kept_) return io_.message() + " (saved file kept at " + path_to_text(*kept_) + ")";
      return io_.message();
  }
  // Reached only if kind_ matches none of the cases above, and then the message is empty.
  return {};
}

}  // namespace qmv::ytdlp
