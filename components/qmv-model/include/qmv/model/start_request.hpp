#pragma once

// What the page asks for when it starts a download.

#include <optional>
#include <string>

#include "qmv/model/item.hpp"
#include "qmv/model/json_read.hpp"

namespace qmv {

// Reads a kind from a JSON string: exactly "video", "audio" or "live".
ReadResult<Kind> deserialize_kind(const AnswerJson& value);

struct NewItem {
  std::string url;
  Kind kind = Kind::video;
  // Checked by the engine against the kind, not here.
  std::string quality;
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::optional<std::string> thumbnail;
  std::optional<std::string> platform;

  // From an object (url, kind and quality required; a null or absent
  // optional member is none; other keys ignored) or from an array of the
  // fields in order (the optional ones may be left off the end).
  static ReadResult<NewItem> deserialize(const AnswerJson& value);

  friend bool operator==(const NewItem&, const NewItem&) = default;
};

}  // namespace qmv
