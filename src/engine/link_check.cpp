/*
 * Accepts a link from the page only when its trimmed text parses as an http or https URL.
 */
#include "engine/link_check.hpp"

#include "qmv/core/text.hpp"
#include "qmv/core/url.hpp"

namespace qmv::engine {

std::expected<std::string, std::string> check_link(std::string_view text) {
  std::string_view trimmed = trim(text);
  auto url = Url::parse(trimmed);
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) {
    return std::unexpected(std::string(kBadLinkText));
  }
  // The trimmed text itself comes back, not a form the parser rebuilt.
  return std::string(trimmed);
}

}  // namespace qmv::engine
