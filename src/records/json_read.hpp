#pragma once

// Small readers shared by the page's records: each failure carries the
// reader's text naming the key, value or record at fault.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/backend.hpp"

namespace qmv::json_read {

std::unexpected<RecordReadError> fail(std::string text);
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
