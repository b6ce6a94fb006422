#pragma once

// The user's settings as the page reads and writes them.

#include <cstdint>
#include <string>

#include "qmv/records/json_read.hpp"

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

}  // namespace qmv
