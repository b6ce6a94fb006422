#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "qmv/core/io.hpp"
#include "qmv/record/ffmpeg.hpp"

// What of each recorded segment goes into the recording. A source that
// stops renewing its media (a live playlist left frozen when its encoder
// died, a server replaying its last seconds on every connection), or a
// reconnect that starts a few segments behind the live edge, hands the
// recorder a stretch of the broadcast it already holds. Only a stretch
// proven to be sent again is left out: its packets hold what recorded
// packets hold (their prints) and carry source times already recorded. A
// new stretch that merely looks the same (a still slate with silence) comes
// later in the source's time and is kept.
namespace qmv::record {

// One recorded segment and what the merge does with it.
struct SegmentPlan {
  std::string name;
  std::expected<PacketCount, IoError> count = std::unexpected(IoError{});
  // Left out whole: a later or earlier segment holds all of it.
  bool repeat = false;
  // The tail from this source time (microseconds) on is left out: the next
  // kept segment starts with it again.
  std::optional<std::int64_t> outpoint_us;
  double first = 0;  // source seconds the segment covers
  double end = 0;
  std::uint64_t size = 0;     // file bytes
  std::uint64_t payload = 0;  // packet bytes, and those in the tail left out
  std::uint64_t payload_cut = 0;

  bool readable() const { return count && count->packets > 0 && count->status.success(); }
  // The seconds of broadcast this segment leaves out.
  double seconds_left_out() const;
  // The file bytes of this segment that end up in the recording.
  std::uint64_t kept_bytes() const;
};

class Replays {
 public:
  // About an hour of a typical stream's packets: what a source sends again
  // is what it sent last, so older prints are forgotten.
  static constexpr std::size_t kMaxPackets = 1 << 18;

  // Probes a finished segment of the work folder and judges it against the
  // segments before it; a segment that repeats the tail of earlier ones has
  // those tails cut rather than being cut itself, so that every kept
  // segment starts where its own run started to decode.
  void add(const std::filesystem::path& ffmpeg, const std::filesystem::path& dir,
           const std::string& name);

  const std::vector<SegmentPlan>& plans() const { return plans_; }

  // Bytes of the segments that will be in the recording.
  std::uint64_t kept_bytes() const;

  // "left out N s the stream sent again: …" naming each piece, or nothing.
  std::optional<std::string> note() const;

 private:
  struct Place {
    std::size_t segment;
    std::int64_t dts;
    double at;
  };
  void remember(std::size_t segment, std::vector<std::pair<std::uint64_t, Place>> latest);

  std::vector<SegmentPlan> plans_;
  // The latest place of each print, and of each print at each source time.
  std::unordered_map<std::uint64_t, Place> by_print_;
  std::unordered_map<std::uint64_t, Place> by_print_and_time_;
  std::deque<std::pair<std::size_t, std::vector<std::pair<std::uint64_t, std::int64_t>>>> order_;
  std::size_t remembered_ = 0;
  // The latest source time recorded on each stream.
  std::map<std::uint64_t, double> last_at_;
  // Per kept segment, the print of its last packet on each stream.
  std::vector<std::map<std::uint64_t, std::uint64_t>> last_prints_;
};

}  // namespace qmv::record
