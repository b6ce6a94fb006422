#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "qmv/record/replays.hpp"

// What the judge's three parts share: the remembered timeline
// (timeline.cpp), the rules over it (rules.cpp), and the plan with its note
// (replays.cpp).
namespace qmv::record {

// Two runs place one source packet a microsecond or so apart: the run's
// reported start and the segment's own clock are rounded differently.
inline constexpr std::int64_t kSameTimeUs = 1000;

// How far apart in a run's file two packets of one moment may lie: past the
// other streams' packets stored between.
inline constexpr std::size_t kNearby = 64;

inline std::uint64_t place_key(std::uint64_t print, std::int64_t millisecond) {
  return print ^ (static_cast<std::uint64_t>(millisecond) * 0x9E3779B97F4A7C15ull);
}

inline std::int64_t millisecond_of(std::int64_t us) {
  return us >= 0 ? us / kSameTimeUs : -((-us + kSameTimeUs - 1) / kSameTimeUs);
}

// How often each print comes in the run, for those that come more than
// once.
PrintCounts times_in_run(const std::vector<PlacedPacket>& run);

// How long a run lasts in its segment, from its first packet to the end of
// its last.
std::int64_t span_of(const std::vector<PlacedPacket>& run);

// The tail that may be cut off a segment: the packets after the last one
// that must stay (a cut ends every stream at one segment time), and the
// segment time it starts at; nothing when no packet lies after it.
struct Tail {
  std::int64_t from_us = 0;
  std::vector<std::size_t> packets;
};
std::optional<Tail> tail_of(const std::vector<std::pair<std::int64_t, bool>>& packets);

}  // namespace qmv::record
