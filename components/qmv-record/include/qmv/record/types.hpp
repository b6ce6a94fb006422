#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qmv/core/cancel.hpp"
#include "qmv/model/lookup_outcome.hpp"

// The live recorder's request, progress, result and error, and the live
// lookup it calls (the engine's backend lookup, or a test's script).
namespace qmv::record {

using Duration = std::chrono::nanoseconds;

struct RecordConfig {
  std::filesystem::path output_dir;
  std::filesystem::path ffmpeg_path;
  std::optional<std::string> name;
  Duration reconnect_base = std::chrono::seconds(2);
  Duration reconnect_cap = std::chrono::seconds(30);
  Duration io_timeout = std::chrono::seconds(30);
  Duration stop_grace = std::chrono::seconds(10);
  std::uint32_t not_live_limit = 3;
  std::uint32_t failure_limit = 20;
};

// The fixed limits of the recording loop. The defaults are the product's;
// tests shorten them.
struct RecordOptions {
  // The longest one live lookup may take.
  Duration lookup_timeout = std::chrono::seconds(60);
  // A run whose last growth came sooner than this after its start dropped "quickly".
  Duration drop_window = std::chrono::seconds(5);
};

enum class RecordPhase : std::uint8_t {
  Connecting = 0,
  Recording = 1,
  Reconnecting = 2,
  Processing = 3,
  Finished = 4,
};

struct RecordProgress {
  std::optional<std::uint64_t> total;  // never set by the recorder
  Duration elapsed{0};
  std::uint64_t bytes = 0;
  std::uint64_t speed = 0;
  RecordPhase phase = RecordPhase::Connecting;
};

struct RecordingOutput {
  std::filesystem::path main_file;
  std::vector<std::filesystem::path> files;
  std::optional<std::string> note;
  std::uint64_t size = 0;
  std::uint64_t merged_segments = 0;
};

class RecordError {
 public:
  // In this order: the position is the variant's number.
  enum class Kind : std::uint8_t {
    NotLive,
    Resolve,
    NothingRecorded,
    Record,
    Ffmpeg,
    Write,
    Mp4,
  };

  static RecordError not_live() { return RecordError(Kind::NotLive, {}, {}); }
  static RecordError resolve(std::string message) {
    return {Kind::Resolve, std::move(message), {}};
  }
  static RecordError nothing_recorded() { return {Kind::NothingRecorded, {}, {}}; }
  static RecordError record(std::string message) { return {Kind::Record, std::move(message), {}}; }
  static RecordError ffmpeg(std::string message,
                            std::optional<std::filesystem::path> kept = std::nullopt) {
    return {Kind::Ffmpeg, std::move(message), std::move(kept)};
  }
  static RecordError write(std::string message,
                           std::optional<std::filesystem::path> kept = std::nullopt) {
    return {Kind::Write, std::move(message), std::move(kept)};
  }
  static RecordError mp4(std::string message, std::filesystem::path kept) {
    return {Kind::Mp4, std::move(message), std::move(kept)};
  }

  Kind kind() const { return kind_; }
  // The carried text (empty for NotLive and NothingRecorded).
  const std::string& text() const { return message_; }
  // The work folder where recorded segments were left.
  const std::optional<std::filesystem::path>& kept() const { return kept_; }
  void set_kept(std::filesystem::path folder) { kept_ = std::move(folder); }

  // The display text the user reads.
  std::string message() const;

 private:
  RecordError(Kind kind, std::string message, std::optional<std::filesystem::path> kept)
      : kind_(kind), message_(std::move(message)), kept_(std::move(kept)) {}
  Kind kind_;
  std::string message_;
  std::optional<std::filesystem::path> kept_;
};

// The live lookup: called at the start of every attempt, one call at a time.
// The token bounds that one call; the recorder cancels it when it stops
// waiting (its own stop, or its time limit), and may then drop the call, so
// the callable must own what it uses. It may cancel the recorder's own token
// (a refusal that must end the recording).
using Resolver = std::function<LookupOutcome(const CancelToken& cancel)>;

}  // namespace qmv::record
