/*
 * Builds the reading errors shared by the record readers and the basic value readers they call.
 * Every failure is a RecordReadError wrapped in std::unexpected, so a reader can return it
 * directly from a function returning ReadResult. Values shown inside messages go through quoted,
 * which bounds them to kMaxQuoted bytes. describe names a value's JSON type, and for a scalar also
 * its value, for the "invalid type" texts.
 */
#include "qmv/model/json_read.hpp"

#include <utility>

#include <fmt/format.h>

#include "qmv/core/shown_text.hpp"

namespace qmv::json_read {

std::unexpected<RecordReadError> fail(std::string text) {
  return std::unexpected(RecordReadError{std::move(text)});
}

// mark is the character placed around the value; the cutting and the end marker come from
// shown_text.
std::string quoted(std::string_view value, char mark) {
  return shown_text(value, {.quote = mark, .max_bytes = kMaxQuoted}).str();
}

// Signed and unsigned numbers both read as "integer", so a message is the same whichever storage
// nlohmann chose for the number. For example, 5 gives "integer `5`" and null gives "null".
std::string describe(const AnswerJson& value) {
  using Type = AnswerJson::value_t;
  switch (value.type()) {
    case Type::null:
      return "null";
    case Type::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Type::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Type::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Type::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case Type::string:
      return fmt::format("string \"{}\"",
                         json_read::quoted(value.get_ref<const std::string&>(), '"'));
    case Type::array:
      return "sequence";
    case Type::object:
      return "map";
    default:
      return "value";
  }
}

std::unexpected<RecordReadError> invalid_type(const AnswerJson& value, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

std::unexpected<RecordReadError> missing_field(std::string_view key) {
  return fail(fmt::format("missing field `{}`", key));
}

ReadResult<std::string> text(const AnswerJson& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

// JSON null yields an empty optional. Any other non-string fails through text with an "invalid
// type" error. Callers handle an absent key before calling this.
ReadResult<std::optional<std::string>> optional_text(const AnswerJson& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto read = text(value);
  if (!read) return std::unexpected(read.error());
  return std::optional<std::string>(std::move(*read));
}

// Non-negative numbers that nlohmann stored as signed are accepted and widened. For example, -1
// fails with "invalid value: integer `-1`". A float such as 3.0, or a string, fails as invalid
// type, because floats are never converted.
ReadResult<std::uint64_t> unsigned_integer(const AnswerJson& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    return fail(fmt::format("invalid value: integer `{}`, expected an unsigned 64-bit integer", n));
  }
  return invalid_type(value, "an unsigned 64-bit integer");
}

}  // namespace qmv::json_read
