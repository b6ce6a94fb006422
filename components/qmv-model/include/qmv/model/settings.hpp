#pragma once

// The user's settings as the page reads and writes them.

#include <cstdint>
#include <string>
#include <string_view>

#include "qmv/model/json_read.hpp"

namespace qmv {

struct Settings {
  std::string output_dir;
  // No range here: the engine clamps it when it stores and reads it.
  std::uint64_t max_concurrent = 3;

  // From an object with both keys (others ignored) or a two-element array.
  static ReadResult<Settings> deserialize(const AnswerJson& value);
  // {"output_dir", "max_concurrent"} in that order.
  AnswerJson serialize() const;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// Whether a folder text names a folder without reference to a current
// folder: an absolute path on this platform, holding no NUL. Saving the
// settings and the legacy import both hold the download folder to this rule.
bool is_full_folder_path(std::string_view text);
// Why a download folder that breaks that rule is refused.
inline constexpr std::string_view kNotFullFolderPathText = "Choose a full folder path.";

}  // namespace qmv
