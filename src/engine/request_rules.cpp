/*
 * Checks link text from the page and reads quality and audio format names through the core
 * readers, turning their results into optionals.
 */
#include "engine/request_rules.hpp"

#include "qmv/core/text.hpp"
#include "qmv/core/url.hpp"

namespace qmv::engine {

std::expected<std::string, std::string> check_link(std::string_view text) {
  std::string_view trimmed = trim(text);
  auto url = Url::parse(trimmed);
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) {
    return std::unexpected(std::string(kBadLinkText));
  }
  return std::string(trimmed);
}

std::optional<DownloadQuality> parse_quality(std::string_view text) {
  auto quality = parse_download_quality(text);
  if (!quality) return std::nullopt;
  return *quality;
}

std::optional<AudioFormat> parse_audio_format(std::string_view text) {
  // Qualified call: the bare name would find this function itself and recurse.
  auto format = qmv::parse_audio_format(text);
  if (!format) return std::nullopt;
  return *format;
}

}  // namespace qmv::engine
