/*
 * Reads Settings from either a JSON object keyed by name or a two-element array in field order,
 * and writes it back as an object. Both forms first locate the two values. Then output_dir is read
 * as text before max_concurrent is read as an unsigned integer, so when both are wrong the bad
 * output_dir is the error reported.
 */
#include "qmv/model/settings.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "qmv/model/json_read.hpp"

namespace qmv {

ReadResult<Settings> Settings::deserialize(const AnswerJson& value) {
  const AnswerJson* dir = nullptr;
  const AnswerJson* limit = nullptr;
  // In an object, extra keys are ignored, and output_dir is checked first when both keys are
  // absent.
  if (value.is_object()) {
    auto d = value.find("output_dir");
    if (d == value.end()) return json_read::missing_field("output_dir");
    auto l = value.find("max_concurrent");
    if (l == value.end()) return json_read::missing_field("max_concurrent");
    dir = &*d;
    limit = &*l;
  } else if (value.is_array()) {
    // The long-array check comes before the short one, so ["/m",1,2] reports "fewer elements in
    // array".
    if (value.size() > 2) {
      return json_read::fail(
          fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    if (value.size() < 2) {
      return json_read::fail(
          fmt::format("invalid length {}, expected struct Settings with 2 elements", value.size()));
    }
    dir = &value[0];
    limit = &value[1];
  } else {
    return json_read::invalid_type(value, "struct Settings");
  }

  Settings settings;
  auto output_dir = json_read::text(*dir);
  if (!output_dir) return std::unexpected(output_dir.error());
  settings.output_dir = std::move(*output_dir);
  auto max_concurrent = json_read::unsigned_integer(*limit);
  if (!max_concurrent) return std::unexpected(max_concurrent.error());
  settings.max_concurrent = *max_concurrent;
  return settings;
}

AnswerJson Settings::serialize() const {
  AnswerJson json = AnswerJson::object();
  json["output_dir"] = output_dir;
  json["max_concurrent"] = max_concurrent;
  return json;
}

// An empty text is refused outright. Whether a path is absolute is judged by std::filesystem's
// rules for the platform it runs on; under POSIX rules "C:\\x" counts as relative.
bool is_full_folder_path(std::string_view text) {
  // The system ends a path at its first NUL: "/a\0/b" would name "/a".
  return !text.empty() && text.find('\0') == std::string_view::npos &&
         std::filesystem::path(text).is_absolute();
}

}  // namespace qmv
