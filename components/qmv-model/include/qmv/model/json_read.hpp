#pragma once

// How the records are read from JSON: the result of a reading, and small
// readers shared by the records and the backend client. Each failure carries
// the reader's text naming the key, value or record at fault.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qmv {

// Answers are read from ordered JSON so that members are looked at in the
// order the backend wrote them.
using AnswerJson = nlohmann::ordered_json;

// Why a backend answer did not read as the expected record; the text names
// the member, record or value at fault.
struct RecordReadError {
  std::string text;

  const std::string& message() const { return text; }
  friend bool operator==(const RecordReadError&, const RecordReadError&) = default;
};

template <class T>
using ReadResult = std::expected<T, RecordReadError>;

}  // namespace qmv

namespace qmv::json_read {

std::unexpected<RecordReadError> fail(std::string text);
// A value as an error text quotes it between two marks ('"' or '`'): as
// shown_text makes it, at most kMaxQuoted bytes and "…". An answer or
// request can hold megabytes in one string; the error text is shown and
// stored.
inline constexpr std::size_t kMaxQuoted = 200;
std::string quoted(std::string_view value, char mark);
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
