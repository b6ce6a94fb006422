#pragma once

// The one event the page learns every change from ("download-progress"):
// the whole item and, while a job works, one progress step.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qmv/model/item.hpp"

namespace qmv::engine {

inline constexpr std::string_view kProgressEventName = "download-progress";

enum class Phase {
  preparing,
  connecting,
  recording,
  reconnecting,
  downloading,
  audio,
  processing,
};

std::string_view to_text(Phase phase);

struct Progress {
  Phase phase = Phase::downloading;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::uint64_t speed_bps = 0;
  // Recordings only.
  std::optional<std::uint64_t> elapsed_secs;

  // {"phase", "downloaded", "total", "speed_bps", "elapsed_secs"}; null for an absent value.
  nlohmann::ordered_json serialize() const;

  friend bool operator==(const Progress&, const Progress&) = default;
};

struct ProgressEvent {
  Item item;
  std::optional<Progress> progress;

  // {"item", "progress"}; progress null for an announcement of the item alone.
  nlohmann::ordered_json serialize() const;
};

// Where every event leaves the engine. The shell wraps its broadcast of
// "download-progress" in `send`; a failure to deliver is the sender's to
// swallow. Safe to call from any thread, also under the engine's lock, so it
// must never call back into the engine.
class ProgressEmitter {
 public:
  using Send = std::function<void(const nlohmann::ordered_json& payload)>;

  ProgressEmitter() = default;
  explicit ProgressEmitter(Send send) : send_(std::move(send)) {}

  void call(ProgressEvent event) const;

 private:
  Send send_;
};

}  // namespace qmv::engine
