#pragma once

// The rule every link from the page passes before the engine takes it.

#include <expected>
#include <string>
#include <string_view>

namespace qmv::engine {

inline constexpr std::string_view kBadLinkText =
    "Enter a link that starts with http:// or https://";

// The link with white space trimmed when it parses as an http(s) URL.
std::expected<std::string, std::string> check_link(std::string_view text);

}  // namespace qmv::engine
