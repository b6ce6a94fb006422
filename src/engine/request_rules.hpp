#pragma once

// The rules every link and quality text from the page passes: the link check
// and the exact readers of the quality and format names.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qmv/records/quality.hpp"

namespace qmv::engine {

inline constexpr std::string_view kBadLinkText =
    "Enter a link that starts with http:// or https://";

// The link with white space trimmed when it parses as an http(s) URL.
std::expected<std::string, std::string> check_link(std::string_view text);

// Exact, case-sensitive names only.
std::optional<DownloadQuality> parse_quality(std::string_view text);
std::optional<AudioFormat> parse_audio_format(std::string_view text);

}  // namespace qmv::engine
