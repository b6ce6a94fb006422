#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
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
// at, over moving media. Lost broadcast cannot be fetched again while a kept
// repeat costs only seconds, so whatever is not proven stays, and what stays
// though it looks like what was recorded before is told.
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
  // Every packet, in file order; empty when some line had no print. Held
  // in blocks: a long run's packets are many, and placing them on the
  // source's clock frees them as it goes.
  std::deque<SegmentPacket> packets;
  // The media pieces its run fetched (see RunReport), or none known.
  std::vector<std::uint64_t> pieces;
};

// Reads a finished segment's packets with count_packets. source_start_us
// is the source's time at the run's input start, as ffmpeg reported it.
SegmentRead read_segment(const std::filesystem::path& ffmpeg, const std::filesystem::path& dir,
                         const std::string& name, std::optional<std::int64_t> source_start_us);

// Why a stretch left the recording: each names what it proves.
enum class Rule {
  // Moving media at the very source times the recording holds it: no
  // restarted encoder reproduces media that changes packet to packet, so
  // it is the same broadcast again.
  moving_copies,
  // A run that fetched nothing but the live edge the holder fetched last,
  // and holds nothing else: a playlist left frozen handed it out again.
  live_edge_fetched_again,
};

// Where a stream of a segment starts again once its first packets are
// left out: the segment time of its first kept packet, or none when the
// segment keeps no packet of that stream.
struct StreamStart {
  std::uint32_t stream = 0;
  std::optional<std::int64_t> from_us;
};

// Whether a packet of a stream at a segment time stays once the starts
// listed are left out (a stream not listed keeps its start).
bool after_start(const std::vector<StreamStart>& starts, std::uint64_t stream, std::int64_t at_us);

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
  // Its start left out, stream by stream (the streams listed; the others
  // keep every packet): the segment before it holds that start, each
  // stream up to where it goes on here.
  std::vector<StreamStart> head_cut;
  // With something left out: the rule that left it out.
  std::optional<Rule> left_out_by;
  std::optional<std::int64_t> source_offset_us;
  std::int64_t first_us = 0;  // segment time its first packet starts at
  std::uint64_t size = 0;     // file bytes
  std::uint64_t payload = 0;  // packet bytes, and those left out of its tail and start
  std::uint64_t payload_cut = 0;

  bool readable() const { return count && count->packets > 0 && count->status.success(); }
  // The file bytes of this segment that end up in the recording.
  std::uint64_t kept_bytes() const;
};

// A packet on the source's clock: the first of the judge's two steps.
struct PlacedPacket {
  std::uint64_t print = 0;
  std::int64_t source_us = 0;  // its time on the source's clock
  std::int64_t at_us = 0;      // its time in its segment
  std::uint32_t length_us = 0;
  std::uint32_t bytes = 0;

  std::uint64_t stream() const { return print >> 56; }
  std::int64_t end_us() const { return source_us + length_us; }
};

// How often each print comes in a run, asked only of the run's own prints:
// those that come more than once, sorted (a long run of moving media holds
// hundreds of thousands that come once).
class PrintCounts {
 public:
  using Entry = std::pair<std::uint64_t, std::uint32_t>;
  explicit PrintCounts(std::vector<Entry> sorted) : again_(std::move(sorted)) {}
  // How often a print of the run comes in it.
  std::uint32_t times(std::uint64_t print) const {
    auto it = std::lower_bound(again_.begin(), again_.end(), print,
                               [](const Entry& e, std::uint64_t p) { return e.first < p; });
    return it != again_.end() && it->first == print ? it->second : 1;
  }
  // The prints that come more than once.
  std::vector<Entry>::const_iterator begin() const { return again_.begin(); }
  std::vector<Entry>::const_iterator end() const { return again_.end(); }

 private:
  std::vector<Entry> again_;
};

// Every packet of a segment on the source's clock, in file order, taken
// out of the read; nothing when the run did not say where the source
// started.
std::vector<PlacedPacket> place_on_source_clock(SegmentRead& read);

// The judge: takes each segment as it was read, in recording order, and
// decides what of it, and of the segments before it, the merge leaves out.
// Only what is proven sent twice goes; everything else stays, and what
// stays though it looks like what was recorded before is told.
class Replays {
 public:
  // Well beyond what a reconnect or a replaying server hands back again
  // (a quarter of an hour of a typical stream's packets, besides the last
  // run's): older packets are forgotten so that memory stays bounded
  // however long the recording.
  static constexpr std::size_t kMaxPackets = 1 << 16;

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
  // A packet the recording keeps.
  struct Place {
    std::uint64_t print = 0;
    std::int64_t source_us = 0;
    std::int64_t at_us = 0;
    std::uint32_t segment = 0;
    std::uint32_t index = 0;  // its place among its segment's remembered keys
    std::uint32_t length_us = 0;
    std::uint32_t bytes = 0;

    std::uint64_t stream() const { return print >> 56; }
  };
  // A packet a segment holds under an earlier segment's key: its segment
  // time, and its place among the segment's keys.
  struct Shared {
    std::int64_t at_us;
    std::uint32_t index;
  };
  // A kept segment's packets, in file order, by their keys in places_ (a
  // packet that an earlier segment keeps too is under that one's key).
  struct Remembered {
    std::size_t segment;
    std::vector<std::uint64_t> keys;
    std::vector<std::uint64_t> repeating;  // prints it holds more than once
    std::vector<std::uint64_t> pieces;     // the last ones its run fetched, in order
    std::size_t fetched;                   // how many pieces its run fetched in all
    std::int64_t span_us;                  // how long its run lasts
    bool whole;                            // every packet still recorded is its own
    // The keys among keys that an earlier segment keeps too, and where
    // this one holds them.
    std::unordered_map<std::uint64_t, Shared> shared;
    // Of a run longer than the bound, the latest segment time among the
    // packets it no longer remembers.
    std::optional<std::int64_t> forgotten_until_us;
    // Kept as this earlier run's live edge fetched again.
    std::optional<std::size_t> edge_of;
  };
  // A packet kept though the recording holds it already: the run's packet
  // at its segment time, and the kept one it repeats (where that segment
  // holds it: a key's place moves to a later run when the first copy goes).
  // Told while both stay.
  struct Twice {
    std::uint32_t segment;
    std::uint32_t stream;
    std::int64_t at_us;
    std::uint64_t key;
    std::uint32_t copy_segment;  // the kept packet it repeats
    std::int64_t copy_at_us;
    std::int64_t from_us;  // its span on the run's source clock
    std::int64_t to_us;
  };

  // The pieces of a run remembered: well beyond a live playlist's window.
  static constexpr std::size_t kRecentPieces = 64;

  // A stretch the plan leaves out, and the rule that proved it sent
  // again: a segment's packets from a segment time on, or the start of the
  // run being judged, stream by stream.
  struct Cut {
    std::size_t segment;
    std::int64_t from_us;
    Rule rule;
    std::vector<StreamStart> head = {};

    bool leaves(std::uint64_t stream, std::int64_t at_us) const;
  };
  // The run being judged, with what the recording holds of it.
  struct Current {
    std::size_t segment;
    const std::vector<PlacedPacket>& run;
    const std::vector<std::optional<std::uint64_t>>& found;
    const std::vector<std::optional<std::uint64_t>>& odd;
    const PrintCounts& in_run;
  };
  // A packet of a segment the plan may cut, as the check sees it.
  struct Seen {
    std::optional<std::uint64_t> key;  // none when what it holds is forgotten
    std::uint64_t print;
    std::int64_t source_us;
    std::int64_t at_us;
    bool own;  // kept under its own key (not a copy of another segment's)

    std::uint64_t stream() const { return print >> 56; }
  };

  std::optional<std::uint64_t> find(std::uint64_t print, std::int64_t source_us) const;
  const Remembered* remembered(std::size_t segment) const;
  std::uint32_t times_recorded(std::uint64_t print) const;
  bool moving_print(std::uint64_t print,
                    const PrintCounts& in_run) const;
  bool moves(const std::vector<PlacedPacket>& run, const std::vector<std::size_t>& packets,
             const PrintCounts& in_run,
             const std::vector<std::optional<std::uint64_t>>& odd) const;
  std::vector<std::optional<std::uint64_t>> odd_packets(
      const std::vector<PlacedPacket>& run,
      const std::vector<std::optional<std::uint64_t>>& match) const;
  void odd_beside_copy(const std::vector<PlacedPacket>& run,
                       const std::vector<std::optional<std::uint64_t>>& match,
                       const std::vector<std::size_t>& differing, std::size_t copy, bool forward,
                       bool at_edge, std::vector<std::optional<std::uint64_t>>& odd) const;
  void odd_in_holder(const std::vector<PlacedPacket>& run, const Remembered& holder,
                     std::size_t from, const std::vector<std::size_t>& differing,
                     std::uint64_t stream, bool forward, bool at_edge,
                     std::vector<std::optional<std::uint64_t>>& odd) const;
  const Place* next_kept_on(const Remembered& holder, std::size_t& pos, std::uint64_t stream,
                            bool forward, std::size_t steps) const;
  std::vector<bool> past_holders_end(const std::vector<PlacedPacket>& run,
                                     const std::vector<std::optional<std::uint64_t>>& match,
                                     const std::vector<std::optional<std::uint64_t>>& odd) const;
  bool fetched_again(const std::vector<PlacedPacket>& run, const std::vector<std::uint64_t>& pieces,
                     const std::vector<std::optional<std::uint64_t>>& match,
                     const std::vector<std::optional<std::uint64_t>>& odd) const;
  std::vector<bool> proven_copies(const std::vector<PlacedPacket>& run,
                                  const std::vector<std::optional<std::uint64_t>>& match,
                                  const std::vector<std::optional<std::uint64_t>>& odd,
                                  const PrintCounts& in_run,
                                  const std::vector<std::uint64_t>& pieces, Rule& rule) const;
  // The runs behind a stretch's moving copies: those that recorded them,
  // and those holding them as well.
  struct MovingHolders {
    std::set<std::uint32_t> recorded;
    std::set<std::uint32_t> holding_too;
  };
  std::vector<std::size_t> chain_on_one_clock(
      const std::vector<PlacedPacket>& run, const std::vector<std::optional<std::uint64_t>>& match,
      const std::vector<std::optional<std::uint64_t>>& odd, std::size_t from) const;
  MovingHolders holders_of_moving(const std::vector<PlacedPacket>& run,
                                  const std::vector<std::optional<std::uint64_t>>& match,
                                  const PrintCounts& in_run,
                                  const std::vector<std::size_t>& chain) const;
  bool shares(std::uint32_t segment, std::uint64_t key) const;
  void prove_where_holders_hold(const std::vector<PlacedPacket>& run,
                                const std::vector<std::optional<std::uint64_t>>& match,
                                const std::vector<std::optional<std::uint64_t>>& odd,
                                const PrintCounts& in_run, const std::vector<std::size_t>& chain,
                                const MovingHolders& holders, std::vector<bool>& proven) const;
  void prove_as_run_too_recorded(const std::vector<PlacedPacket>& run,
                                 const std::vector<std::optional<std::uint64_t>>& match,
                                 const std::vector<std::optional<std::uint64_t>>& odd,
                                 const std::vector<std::size_t>& chain, std::uint32_t segment,
                                 std::vector<bool>& proven) const;
  std::optional<std::uint32_t> place_in(const Remembered& run_too, std::uint32_t segment,
                                        std::uint64_t key) const;
  std::optional<std::uint32_t> next_in_file(const Remembered& run_too, std::uint32_t pos,
                                            std::uint64_t stream, bool forward) const;
  std::vector<std::pair<std::size_t, std::uint64_t>> moved_in_time(
      const std::vector<PlacedPacket>& run, const std::vector<std::optional<std::uint64_t>>& match,
      const PrintCounts& in_run) const;
  bool left_in(const Place& place) const;
  bool kept(std::uint32_t segment, std::uint64_t stream, std::int64_t at_us) const;
  std::optional<Cut> start_held_before(const std::vector<PlacedPacket>& run,
                                       const std::vector<std::optional<std::uint64_t>>& match,
                                       const std::vector<std::optional<std::uint64_t>>& odd,
                                       const std::vector<bool>& proven, Rule rule) const;
  std::vector<Cut> leave_out_earlier(const std::vector<PlacedPacket>& run,
                                     const std::vector<std::optional<std::uint64_t>>& match,
                                     const std::vector<std::optional<std::uint64_t>>& odd,
                                     const PrintCounts& in_run,
                                     const std::vector<bool>& proven,
                                     std::optional<std::int64_t> own_cut_us, Rule rule) const;
  std::vector<Seen> seen_in(std::size_t segment, const Current& current) const;
  std::vector<Cut> checked_plan(const Current& current,
                                const std::vector<std::optional<std::uint64_t>>& match,
                                const std::vector<bool>& proven, Rule rule) const;
  void keep_what_no_copy_holds(std::vector<Cut>& cuts, const Current& current) const;
  bool holders_left_out(const std::vector<std::size_t>& packets, const std::vector<Cut>& cuts,
                        const Current& current) const;
  std::size_t packets_left_out(const std::vector<Cut>& cuts, const Current& current) const;
  void apply(const Cut& cut, const Current& current,
             const std::vector<std::optional<std::uint64_t>>& match);
  void remember(std::size_t segment, const std::vector<PlacedPacket>& run,
                const std::vector<std::optional<std::uint64_t>>& match,
                const PrintCounts& in_run,
                const std::vector<std::uint64_t>& pieces, std::optional<std::size_t> edge_of);
  void settle_joins();
  bool kept_before(const Twice& t) const;
  std::int64_t told_twice(std::size_t from, std::size_t to) const;

  std::size_t max_packets_;
  std::vector<SegmentPlan> plans_;
  // Per segment, where its file starts on the source's clock.
  std::vector<std::optional<std::int64_t>> starts_;
  // Kept packets by print and source time (to the millisecond), and how
  // many source times each print is kept at.
  std::unordered_map<std::uint64_t, Place> places_;
  struct Times {
    std::uint32_t count = 0;
    std::int64_t millisecond = 0;  // of the latest
  };
  std::unordered_map<std::uint64_t, Times> prints_;
  // Prints that came more than once within one run: a still or silence.
  // How many remembered runs held each so.
  std::unordered_map<std::uint64_t, std::uint32_t> repeating_;
  std::deque<Remembered> order_;
  std::size_t remembered_ = 0;
  // Cut segments whose out point reaches to the start of the run after them.
  std::map<std::size_t, std::size_t> joins_;
  // Spans of the source's clock whose copies were left out, and their length.
  std::map<std::int64_t, std::int64_t> counted_;
  std::int64_t left_out_us_ = 0;
  // Packets kept twice, in recording order; those beyond the bound are
  // settled into twice_settled_us_ as they are forgotten.
  std::deque<Twice> twice_;
  std::int64_t twice_settled_us_ = 0;
};

}  // namespace qmv::record
