#pragma once

// Small readers shared by the page's records: each failure carries the
// reader's text naming the key, value or record at fault.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/backend.hpp"

namespace qmv::json_read {

std::unexpected<RecordReadError> fail(std::string text);
// A value as an error text quotes it: whole up to kMaxQuoted bytes, else cut
// there (on a character boundary) and marked with "…". An answer or request
// can hold megabytes in one string; the error text is shown and stored.
inline constexpr std::size_t kMaxQuoted = 200;
std::string shortened(std::string_view value);
// "integer `5`", "string \"x\"", "null", …
std::string describe(const AnswerJson& value);
std::unexpected<RecordReadError> invalid_type(const AnswerJson& value, std::string_view expected);
std::unexpected<RecordReadError> missing_field(std::string_view key);

ReadResult<std::string> text(const AnswerJson& value);
// Null reads as none.
ReadResult<std::optional<std::string>> optional_text(const AnswerJson& value);
// A non-negative JSON integer that fits 64 bits.
ReadResult<std::uint64_t> unsigned_integer(const AnswerJson& value);

}  // namespace qmv::json_read
