#pragma once

// The download item: one row of the history, one element of the queue, and
// the record every progress event carries to the page.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qmv/core/shown_text.hpp"

namespace qmv {

enum class Kind {
  video,
  audio,
  live,
};

enum class ItemStatus {
  queued,
  running,
  done,
  failed,
  canceled,
};

// The lower-case names used in JSON and in the database.
std::string_view to_text(Kind kind);
std::string_view to_text(ItemStatus status);

// Exact, case-sensitive matches of the names above; anything else is none.
std::optional<Kind> kind_from_text(std::string_view text);
std::optional<ItemStatus> status_from_text(std::string_view text);

// The reader's complaint about a name that is not a kind, listing the three
// accepted names.
std::string unknown_kind_text(std::string_view text);

struct Item {
  std::string id{};
  std::string source_url{};
  std::string title{};
  std::string author{};
  std::string thumbnail{};
  std::string platform{};
  Kind kind = Kind::video;
  std::string quality{};
  ItemStatus status = ItemStatus::queued;
  std::optional<std::string> file_path{};
  std::optional<std::int64_t> size_bytes{};
  // What the user reads of a failure or a note: shown text, since it quotes
  // paths, tools and servers.
  std::optional<ShownText> error{};
  // 0 lets the store stamp the time of the first save.
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // All fourteen members in declaration order; null for an absent optional.
  nlohmann::ordered_json serialize() const;

  friend bool operator==(const Item&, const Item&) = default;
};

void to_json(nlohmann::ordered_json& json, const Item& item);
// Both JSON types: without these, nlohmann writes an enum as its number.
void to_json(nlohmann::ordered_json& json, Kind kind);
void to_json(nlohmann::ordered_json& json, ItemStatus status);
void to_json(nlohmann::json& json, Kind kind);
void to_json(nlohmann::json& json, ItemStatus status);

// Milliseconds since the Unix epoch, sub-millisecond part cut off; 0 before
// the epoch. Wall clock: it can step back when the clock is set back.
std::int64_t unix_ms(std::chrono::system_clock::time_point time);
std::int64_t now_ms();

}  // namespace qmv
