#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qmv::fetch {

// One or more ASCII digits, optionally after a single '+', within 64 bits.
// Nothing else: no white space, sign or separator.
std::optional<std::uint64_t> parse_standard_number(std::string_view text);

}  // namespace qmv::fetch
