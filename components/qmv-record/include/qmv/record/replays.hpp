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
// packets hold (their prints) at the very source times those were recorded
// at. A new stretch that merely looks the same (a still slate with silence)
// comes later in the source's time and is kept; so is one the source's
// clock cannot place (a clock that started again), unless what it holds
// could not have come twice by chance (moving pictures, packet for packet).
namespace qmv::record {

// One packet of a segment, as the judge needs it.
struct SegmentPacket {
  std::uint64_t print = 0;      // what it holds (see PacketPrint)
  std::int64_t at_us = 0;       // its time in the segment
  std::uint32_t length_us = 0;  // how long it lasts
  std::uint32_t bytes = 0;      // its payload
};

// A finished segment as read back from the work folder.
struct SegmentRead {
  std::string name;
  std::uint64_t size = 0;  // file bytes
  std::expected<PacketCount, IoError> count = std::unexpected(IoError{});
  // Source time minus segment time (microseconds), from where the run
  // reported the source to start; absent when it did not, and then nothing
  // in the segment can be placed on the source's clock.
  std::optional<std::int64_t> source_offset_us;
  // Where ffmpeg starts the file (the earliest first presentation time of
  // its streams), in segment time.
  std::int64_t start_us = 0;
  // Every packet, in file order; empty when some line had no print.
  std::vector<SegmentPacket> packets;
};

// Reads a finished segment's packets with count_packets. source_start_us
// is the source's time at the run's input start, as ffmpeg reported it.
SegmentRead read_segment(const std::filesystem::path& ffmpeg, const std::filesystem::path& dir,
                         const std::string& name, std::optional<std::int64_t> source_start_us);

// One recorded segment and what the merge does with it.
struct SegmentPlan {
  std::string name;
  std::expected<PacketCount, IoError> count = std::unexpected(IoError{});
  // Left out whole: other segments hold all of it.
  bool repeat = false;
  // The tail from this segment time (microseconds) on is left out: the
  // next kept segment starts with it again.
  std::optional<std::int64_t> outpoint_us;
  // With a tail left out: where the next kept segment's file starts, in
  // this segment's time, so that it follows on at its own source time.
  std::optional<std::int64_t> join_us;
  std::optional<std::int64_t> source_offset_us;
  std::int64_t first_us = 0;  // segment time the segment covers
  std::int64_t end_us = 0;
  std::uint64_t size = 0;     // file bytes
  std::uint64_t payload = 0;  // packet bytes, and those in the tail left out
  std::uint64_t payload_cut = 0;

  bool readable() const { return count && count->packets > 0 && count->status.success(); }
  // The file bytes of this segment that end up in the recording.
  std::uint64_t kept_bytes() const;
};

// The judge: takes each segment as it was read, in recording order, and
// decides what of it, and of the segments before it, the merge leaves out.
class Replays {
 public:
  // Well beyond what a reconnect or a replaying server hands back again
  // (about an hour of a typical stream's packets): older packets are
  // forgotten so that memory stays bounded however long the recording.
  static constexpr std::size_t kMaxPackets = 1 << 18;

  explicit Replays(std::size_t max_packets = kMaxPackets) : max_packets_(max_packets) {}

  // A segment that repeats the tail of earlier ones has those tails cut
  // rather than being cut itself, so that every kept segment starts where
  // its own run started to decode.
  void judge(SegmentRead read);

  const std::vector<SegmentPlan>& plans() const { return plans_; }

  // Bytes of the judged segments that will be in the recording.
  std::uint64_t kept_bytes() const;

  // What was left out, and what was kept though it may be a repeat, in
  // seconds of the broadcast; nothing when neither happened.
  std::optional<std::string> note() const;

 private:
  struct Place {
    std::uint32_t segment;
    bool first;              // the first packet of its segment
    std::int64_t source_us;  // its source time
    std::int64_t at_us;      // its time in its segment
  };
  const Place* find(std::uint64_t print, std::int64_t source_us) const;
  void remember(std::size_t segment, const SegmentRead& read);

  std::size_t max_packets_;
  std::vector<SegmentPlan> plans_;
  // Remembered packets by print and source time (to the millisecond).
  std::unordered_map<std::uint64_t, Place> places_;
  std::deque<std::pair<std::size_t, std::vector<std::uint64_t>>> order_;
  std::size_t remembered_ = 0;
  // The latest source time recorded on each stream.
  std::map<std::uint64_t, std::int64_t> last_at_;
  // Per segment, the print and segment time of its last packet on each
  // stream.
  std::vector<std::map<std::uint64_t, std::pair<std::uint64_t, std::int64_t>>> last_prints_;
  // Source time spans (microseconds) left out, and kept though unproven.
  std::vector<std::pair<std::int64_t, std::int64_t>> left_out_;
  std::vector<std::pair<std::int64_t, std::int64_t>> unproven_;
};

}  // namespace qmv::record
