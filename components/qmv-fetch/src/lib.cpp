/*
 * Builds FetchError values from named factories, each wrapping its arguments in one alternative of
 * the error's variant. message() then renders whichever alternative is held as one line of text
 * through std::visit.
 */
#include "qmv/fetch/lib.hpp"

#include "qmv/core/text.hpp"

namespace qmv::fetch {

FetchError FetchError::invalid_request(std::string text) {
  return FetchError(InvalidRequest{std::move(text)});
}

FetchError FetchError::download_failed(std::vector<std::string> reasons) {
  return FetchError(DownloadFailed{std::move(reasons)});
}

FetchError FetchError::io(std::filesystem::path path, IoError error,
                          std::optional<std::filesystem::path> kept) {
  return FetchError(Io{std::move(path), std::move(error), std::move(kept)});
}

FetchError FetchError::process(std::string text) {
  return FetchError(Process{std::move(text)});
}

std::string FetchError::message() const {
  struct Visitor {
    std::string operator()(const Cancelled&) const { return "cancelled"; }
    std::string operator()(const InvalidRequest& e) const { return "invalid request: " + e.text; }
    // Reasons are joined with "; "; an empty list leaves only the "download failed: " prefix.
    std::string operator()(const DownloadFailed& e) const {
      std::string out = "download failed: ";
      for (std::size_t i = 0; i < e.reasons.size(); ++i) {
        if (i > 0) out += "; ";
        out += e.reasons[i];
      }
      return out;
    }
    // The saved-file note is added only when a kept path was given.
    std::string operator()(const Io& e) const {
      std::string text = path_to_text(e.path) + ": " + e.error.message();
      if (e.kept) text += " (saved file kept at " + path_to_text(*e.kept) + ")";
      return text;
    }
    std::string operator()(const Process& e) const {
      return "could not process the media: " + e.text;
    }
  };
  return std::visit(Visitor{}, value_);
}

}  // namespace qmv::fetch
