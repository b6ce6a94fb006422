/*
 * Parses a decimal number after dropping one leading '+', so "+42" reads as 42.
 */
#include "number.hpp"

#include "qmv/core/text.hpp"

namespace qmv::fetch {

std::optional<std::uint64_t> parse_standard_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_decimal_u64(text);
}

}  // namespace qmv::fetch
