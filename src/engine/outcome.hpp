#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "qmv/core/shown_text.hpp"

namespace qmv::engine {

// What one branch or attempt of a job ended with, before it is written into
// the item. The texts it gives the item are shown text: a worker's sentence
// quotes paths, a tool's last lines and a server's words.
struct Outcome {
  struct Saved {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::optional<ShownText> note;
  };
  struct Failed {
    ShownText message;
    // Where work was kept for the user: a folder of partial work, or a
    // finished file that could not take or keep its place.
    std::optional<std::filesystem::path> kept;
    // No later attempt of the job may follow this failure.
    bool is_final = false;
  };
  struct Cancelled {};

  std::variant<Saved, Failed, Cancelled> value;

  static Outcome saved(std::filesystem::path path, std::uint64_t size,
                       std::optional<ShownText> note = std::nullopt) {
    return {Saved{std::move(path), size, std::move(note)}};
  }
  static Outcome failed(ShownText message,
                        std::optional<std::filesystem::path> kept = std::nullopt) {
    return {Failed{std::move(message), std::move(kept)}};
  }
  static Outcome final_failure(ShownText message,
                               std::optional<std::filesystem::path> kept = std::nullopt) {
    return {Failed{std::move(message), std::move(kept), true}};
  }
  static Outcome cancelled() { return {Cancelled{}}; }

  bool is_cancelled() const { return std::holds_alternative<Cancelled>(value); }
  const Failed* failure() const { return std::get_if<Failed>(&value); }
};

}  // namespace qmv::engine
