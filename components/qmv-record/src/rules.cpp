// The judge's rules, each a question over the timeline that answers what
// it proves; the plan (replays.cpp) takes them in this order:
//   moving_print        a print is moving media (once in the run, once in
//                       every run remembered)
//   moves               a stretch moves: 16 moving packets in a row on a
//                       stream, with no silence beside them
//   odd_packets         a differing packet among copies holds a kept moment
//                       (torn at a run's edge, muxed again): a few between
//                       copies, or at an edge against a holder's torn edge
//   past_holders_end    a replay's last packets of a stream lie past where
//                       the holder's stream ended: new only in themselves
//   fetched_again       the run fetched nothing but the live edge its
//                       holders fetched last (a frozen playlist)
//   proven_copies       which packets are proven copies: a live edge
//                       fetched again, or a chain on one clock that moves,
//                       with what the runs behind its moving copies hold
//   moved_in_time       moving media the recording holds at another time
//                       (told, never left out)
//   leave_out_earlier   the tails of earlier runs that this run holds,
//                       proven
//   start_held_before   this run's start, stream by stream, proven and
//                       held by the segment just before it up to where
//                       each of its streams goes on (streams ended at
//                       different points both ways)
// Whatever they propose, the plan's check lets no packet leave whose
// content stays nowhere.
#include "qmv/record/replays.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "judge_shared.hpp"
#include "qmv/record/recorder.hpp"

namespace qmv::record {

std::optional<Tail> tail_of(const std::vector<std::pair<std::int64_t, bool>>& packets) {
  std::optional<std::int64_t> must_stay;
  for (const auto& [at_us, may_go] : packets) {
    if (!may_go) must_stay = std::max(must_stay.value_or(at_us), at_us);
  }
  std::optional<Tail> tail;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const std::int64_t at_us = packets[i].first;
    if (must_stay && at_us <= *must_stay) continue;
    if (!tail) tail = Tail{at_us, {}};
    tail->from_us = std::min(tail->from_us, at_us);
    tail->packets.push_back(i);
  }
  return tail;
}

// Whether a print is moving media: it comes only once in this run and
// once in every run the recording remembers.
bool Replays::moving_print(std::uint64_t print,
                           const PrintCounts& in_run) const {
  return in_run.times(print) == 1 && !repeating_.contains(print);
}

// Whether the media moves over these packets (in file order): on some
// stream, kMovingPackets of them in a row hold what came only once in this
// run and once in every run the recording remembers (an odd packet counts
// as the kept packet it stands for). A still picture or silence repeats its
// prints by itself (a slate's frames come again each group of pictures,
// silent audio frames are alike); a few packets may differ by chance. A
// run that holds one turn of a slate's group of pictures, or less, shows
// each of its pictures once, so the row is longer than such a group. Beside
// silence (one stream holding one print over and over) a picture proves
// nothing either: a slate's group of pictures cut short by the run looks
// like moving pictures, and its sound tells it.
bool Replays::moves(const std::vector<PlacedPacket>& run, const std::vector<std::size_t>& packets,
                    const PrintCounts& in_run,
                    const std::vector<std::optional<std::uint64_t>>& odd) const {
  constexpr std::size_t kMovingPackets = 16;
  auto times = [&](std::uint64_t print) {
    return in_run.times(print);
  };
  std::map<std::uint64_t, std::size_t> in_a_row;
  // Per stream, its one print so far, while it has held only one.
  std::map<std::uint64_t, std::optional<std::uint64_t>> alone;
  bool moving = false;
  for (std::size_t i : packets) {
    // An odd packet stands for the kept packet whose moment it holds.
    const bool stands_in = i < odd.size() && odd[i];
    const std::uint64_t print = stands_in ? places_.at(*odd[i]).print : run[i].print;
    auto& n = in_a_row[run[i].stream()];
    n = (stands_in ? !repeating_.contains(print) : moving_print(print, in_run)) ? n + 1 : 0;
    moving = moving || n >= kMovingPackets;
    auto [one, first] = alone.try_emplace(run[i].stream(), print);
    if (!first && one->second != print) one->second.reset();
  }
  const bool silence = std::any_of(alone.begin(), alone.end(),
                                   [&](const auto& s) { return s.second && times(*s.second) > 1; });
  return moving && !silence;
}

namespace {

// A run's packets on each stream, in file order.
std::map<std::uint64_t, std::vector<std::size_t>> on_each_stream(
    const std::vector<PlacedPacket>& run) {
  std::map<std::uint64_t, std::vector<std::size_t>> on;
  for (std::size_t i = 0; i < run.size(); ++i) on[run[i].stream()].push_back(i);
  return on;
}

// Of differing packets in a row on a stream, how many on each side may be
// odd, and whether the last of them counts only against a kept packet torn
// at its run's edge.
struct OddRow {
  std::size_t count;
  bool at_edge;
};

// The differing packets [a, b) among a stream's `on_stream` packets.
OddRow odd_row(std::size_t a, std::size_t b, std::size_t on_stream) {
  constexpr std::size_t kOddInARow = 2;
  // A few between copies are each torn or muxed again where they lie.
  const bool between = a > 0 && b < on_stream;
  const bool few = b - a <= kOddInARow;
  // More than a few is new media beside what the holder recorded then (a
  // clock that started again): only the one next to the copy may be odd,
  // and only where the holder's run was torn.
  if (!few) return {1, true};
  // A few at the stream's edge in the run were torn there, and beside them
  // lies a packet the holder's run tore at its own edge.
  if (!between && b - a > 1) return {b - a, true};
  // One alone at the edge, or a few between copies, stand anywhere.
  return {b - a, false};
}

// What the recording holds at a packet's moment: the kept packet it
// matches, or the one an odd packet stands for.
std::uint64_t held_key(const std::vector<std::optional<std::uint64_t>>& match,
                       const std::vector<std::optional<std::uint64_t>>& odd, std::size_t i) {
  return match[i] ? *match[i] : *odd[i];
}

}  // namespace

// Packets that differ from what the recording holds at their very moment:
// a packet torn at a run's edge, or muxed again, among copies. Each is one
// of a few packets of its stream next to a copy (see odd_row), and the
// recording keeps a packet of that stream at its source time beside the
// copy's match, in the run that recorded it (in file order: a clock that
// went back inside that run puts other moments at the same time). The
// answer is that kept packet's key.
std::vector<std::optional<std::uint64_t>> Replays::odd_packets(
    const std::vector<PlacedPacket>& run,
    const std::vector<std::optional<std::uint64_t>>& match) const {
  std::vector<std::optional<std::uint64_t>> odd(run.size());
  for (const auto& [stream, packets] : on_each_stream(run)) {
    for (std::size_t a = 0; a < packets.size();) {
      if (match[packets[a]]) {
        ++a;
        continue;
      }
      std::size_t b = a;
      while (b < packets.size() && !match[packets[b]]) ++b;
      const OddRow row = odd_row(a, b, packets.size());
      // The copy before the row, going forward into it.
      if (a > 0) {
        const std::vector<std::size_t> after_copy(
            packets.begin() + static_cast<std::ptrdiff_t>(a),
            packets.begin() + static_cast<std::ptrdiff_t>(a + row.count));
        odd_beside_copy(run, match, after_copy, packets[a - 1], true, row.at_edge, odd);
      }
      // The copy after the row, going back into it.
      if (b < packets.size()) {
        std::vector<std::size_t> before_copy;
        for (std::size_t k = 0; k < row.count; ++k) before_copy.push_back(packets[b - 1 - k]);
        odd_beside_copy(run, match, before_copy, packets[b], false, row.at_edge, odd);
      }
      a = b;
    }
  }
  return odd;
}

// The differing packets, one after another on the stream going away from
// the copy, against the kept packets beside its match: the copy's match
// lies where the run that keeps it recorded it, and where each run holding
// it too holds it, and either may hold the moments beside it.
void Replays::odd_beside_copy(const std::vector<PlacedPacket>& run,
                              const std::vector<std::optional<std::uint64_t>>& match,
                              const std::vector<std::size_t>& differing, std::size_t copy,
                              bool forward, bool at_edge,
                              std::vector<std::optional<std::uint64_t>>& odd) const {
  const auto key = *match[copy];
  const auto stream = run[copy].stream();
  const Place& near = places_.at(key);
  if (const Remembered* holder = remembered(near.segment);
      holder != nullptr && near.index < holder->keys.size()) {
    odd_in_holder(run, *holder, near.index, differing, stream, forward, at_edge, odd);
  }
  for (const auto& r : order_) {
    if (auto at = r.shared.find(key); at != r.shared.end()) {
      odd_in_holder(run, r, at->second.index, differing, stream, forward, at_edge, odd);
    }
  }
}

// In one holder's file from the copy's match on: each differing packet in
// turn is odd where the holder's next packet of the stream lies at its
// source time and is still in the recording, since then the recording
// holds that moment. With at_edge, the last counts only against a kept
// packet that is the first or last of its stream in that run (torn there).
void Replays::odd_in_holder(const std::vector<PlacedPacket>& run, const Remembered& holder,
                            std::size_t from, const std::vector<std::size_t>& differing,
                            std::uint64_t stream, bool forward, bool at_edge,
                            std::vector<std::optional<std::uint64_t>>& odd) const {
  std::size_t pos = from;
  for (std::size_t want = 0; want < differing.size(); ++want) {
    const Place* kept = next_kept_on(holder, pos, stream, forward, kNearby);
    if (kept == nullptr ||
        std::llabs(kept->source_us - run[differing[want]].source_us) >= kSameTimeUs ||
        !left_in(*kept)) {
      return;
    }
    auto after = pos;
    if (at_edge && want + 1 == differing.size() &&
        next_kept_on(holder, after, stream, forward, holder.keys.size()) != nullptr) {
      return;
    }
    if (!odd[differing[want]]) odd[differing[want]] = holder.keys[pos];
  }
}

// The next kept packet of a stream in a holder's file from pos on, going
// one way, within steps: the other streams' packets lie between, and a key
// the recording no longer places is passed over like them.
const Replays::Place* Replays::next_kept_on(const Remembered& holder, std::size_t& pos,
                                            std::uint64_t stream, bool forward,
                                            std::size_t steps) const {
  for (std::size_t step = 0; step < steps; ++step) {
    if (forward ? pos + 1 >= holder.keys.size() : pos == 0) return nullptr;
    pos = forward ? pos + 1 : pos - 1;
    auto it = places_.find(holder.keys[pos]);
    if (it != places_.end() && it->second.stream() == stream) return &it->second;
  }
  return nullptr;
}

// Whether ffmpeg fetched nothing for this run but the last pieces that
// each run holding the kept copies fetched: a playlist left frozen hands
// its live edge out again, and with it the end of what each holder
// recorded, never its start. An encoder that started again may reuse its
// pieces' names, but those are the names it began with, and its media
// lies where the holder's began: a holder that fetched nothing before the
// pieces, or whose first packet the run holds again, cannot tell the two
// apart, and proves nothing. Nor does a copy of a still or silence whose
// match lies in a run that did not fetch those pieces: it may be another
// moment that looks alike.
bool Replays::fetched_again(const std::vector<PlacedPacket>& run,
                            const std::vector<std::uint64_t>& pieces,
                            const std::vector<std::optional<std::uint64_t>>& match,
                            const std::vector<std::optional<std::uint64_t>>& odd) const {
  std::vector<std::uint64_t> fetched = pieces;
  std::sort(fetched.begin(), fetched.end());
  fetched.erase(std::unique(fetched.begin(), fetched.end()), fetched.end());
  if (fetched.empty() || fetched.size() >= kRecentPieces) return false;
  const std::int64_t run_us = span_of(run);
  // What it holds, in the order each holder recorded it on each stream: a
  // frozen edge is handed out as it was first, and a still or silence that
  // matches an earlier moment of a holder whose clock went back is not it.
  std::unordered_set<std::uint64_t> held;
  std::set<std::size_t> holders;
  std::map<std::pair<std::uint64_t, std::uint32_t>, std::uint32_t> last;
  for (std::size_t i = 0; i < match.size(); ++i) {
    const auto& key = match[i] ? match[i] : odd[i];
    if (!key) continue;
    const auto& place = places_.at(*key);
    auto [at, first] = last.try_emplace({run[i].stream(), place.segment}, place.index);
    if (!first && at->second >= place.index) return false;
    at->second = place.index;
    held.insert(*key);
    holders.insert(place.segment);
  }
  for (std::size_t j : holders) {
    const Remembered* holder = remembered(j);
    if (holder == nullptr) return false;
    // A run kept as the edge fetched again goes on the fetching of the run
    // whose edge it is: the same edge fetched once more is judged against
    // that first holder of each moment.
    const Remembered* history = holder;
    if (holder->edge_of) {
      if (const Remembered* first_holder = remembered(*holder->edge_of)) history = first_holder;
    }
    std::vector<std::uint64_t> last;
    auto it = history->pieces.rbegin();
    for (; it != history->pieces.rend() && last.size() < fetched.size(); ++it) {
      if (std::find(last.begin(), last.end(), *it) == last.end()) last.push_back(*it);
    }
    const bool before = std::any_of(it, history->pieces.rend(), [&](std::uint64_t piece) {
      return std::find(last.begin(), last.end(), piece) == last.end();
    });
    std::sort(last.begin(), last.end());
    if (!before || last != fetched) return false;
    // The first packet the recording still holds of that history, and the
    // holder's last of each stream: ffmpeg ends its streams at different
    // points, so the run reaches the holder's end on one stream at least.
    auto first_ends = [&](const Remembered& r) {
      std::optional<std::uint64_t> first;
      std::map<std::uint64_t, std::uint64_t> ends;
      for (auto key : r.keys) {
        auto place = places_.find(key);
        if (place == places_.end() || !left_in(place->second)) continue;
        if (!first) first = key;
        ends[place->second.stream()] = key;
      }
      return std::pair{first, ends};
    };
    const auto first = first_ends(*history).first;
    const auto ends = first_ends(*holder).second;
    const bool at_end = std::any_of(ends.begin(), ends.end(),
                                    [&](const auto& end) { return held.contains(end.second); });
    if (!first || held.contains(*first) || !at_end) return false;
    // A playlist hands out whole pieces: the run lasts at least all but one
    // of them, at the length the holder's pieces had.
    if (run_us * static_cast<std::int64_t>(history->fetched) <
        static_cast<std::int64_t>(fetched.size() - 1) * history->span_us) {
      return false;
    }
  }
  return !holders.empty();
}

// Per packet, whether it lies past the end of its stream in what the
// recording holds: among the last packets of its stream in the run, after
// the last one the recording holds, on a stream it holds, and ending within
// kPastEndUs of that one's end. ffmpeg ends its streams a fraction of a
// second apart; how many packets that is depends on the codec (a sound
// frame lasts a few tens of milliseconds), so the bound is a time.
std::vector<bool> Replays::past_holders_end(
    const std::vector<PlacedPacket>& run, const std::vector<std::optional<std::uint64_t>>& match,
    const std::vector<std::optional<std::uint64_t>>& odd) const {
  constexpr std::int64_t kPastEndUs = 1'000'000;
  std::vector<bool> past(run.size());
  for (const auto& [stream, packets] : on_each_stream(run)) {
    std::size_t after = packets.size();
    while (after > 0 && !match[packets[after - 1]] && !odd[packets[after - 1]]) --after;
    if (after == 0 || after == packets.size()) continue;
    const std::int64_t held_end_us = run[packets[after - 1]].end_us();
    const auto from = packets.begin() + static_cast<std::ptrdiff_t>(after);
    const bool near = std::all_of(from, packets.end(), [&](std::size_t k) {
      return run[k].end_us() <= held_end_us + kPastEndUs;
    });
    if (!near) continue;
    for (std::size_t k = after; k < packets.size(); ++k) past[packets[k]] = true;
  }
  return past;
}

// The proof rule, the one place that decides what is sent twice: which of
// the run's packets are proven copies of kept ones. A copy holds what a kept
// packet holds at the very source time the recording holds it at. Copies
// prove a stretch sent again where, one after another in the run and on one
// clock (on each stream, never going back or leaping), they cover moving
// media: there the run's clock is the recording's, and every copy of the
// stretch, a still or silence beside the moving pictures included, is the
// same broadcast again. Copies beside a proven stretch, on the same clock
// with no new media between, share its proof: a packet torn or muxed again
// (see odd_packets) goes with them, since the recording holds its moment.
// Copies of a still picture or of silence alone prove nothing, however well
// they match, unless the whole run is held and ffmpeg shows that it fetched
// only the live edge fetched before (a playlist left frozen over a slate).
// A playlist that reuses its pieces' names for new media places that media
// at other times, so its packets are no copies.
std::vector<bool> Replays::proven_copies(
    const std::vector<PlacedPacket>& run, const std::vector<std::optional<std::uint64_t>>& match,
    const std::vector<std::optional<std::uint64_t>>& odd,
    const PrintCounts& in_run,
    const std::vector<std::uint64_t>& pieces, Rule& rule) const {
  auto held = [&](std::size_t i) { return match[i] || odd[i]; };
  // ffmpeg ends its streams at different points when a source stalls (the
  // sound a few packets past the pictures): a replay's packets past where
  // the holder's stream ended are new only in what they carry beyond it.
  // They stay; the rest of the replay may still be its live edge again.
  const auto past_end = past_holders_end(run, match, odd);
  bool all_held = true;
  for (std::size_t i = 0; i < run.size(); ++i) all_held = all_held && (held(i) || past_end[i]);
  if (all_held && fetched_again(run, pieces, match, odd)) {
    rule = Rule::live_edge_fetched_again;
    std::vector<bool> proven(run.size());
    for (std::size_t i = 0; i < run.size(); ++i) proven[i] = !past_end[i];
    return proven;
  }
  rule = Rule::moving_copies;
  std::vector<bool> proven(run.size());
  for (std::size_t i = 0; i < run.size();) {
    if (!held(i)) {
      ++i;
      continue;
    }
    const auto chain = chain_on_one_clock(run, match, odd, i);
    i = chain.back() + 1;
    if (!moves(run, chain, in_run, odd)) continue;
    const MovingHolders holders = holders_of_moving(run, match, in_run, chain);
    prove_where_holders_hold(run, match, odd, in_run, chain, holders, proven);
    for (std::uint32_t j : holders.holding_too) {
      prove_as_run_too_recorded(run, match, odd, chain, j, proven);
    }
  }
  return proven;
}

// A chain of copies and odd packets on one clock, from a held packet on
// (never empty). An odd packet stands for its moment: the copies on each
// side of it are in a row. On each stream the run's clock neither goes back
// nor leaps, and the kept packets they hold go on in their run's file order
// as well: a still or silence matches what looks alike at its time, and a
// holder whose clock went back holds that time twice.
std::vector<std::size_t> Replays::chain_on_one_clock(
    const std::vector<PlacedPacket>& run, const std::vector<std::optional<std::uint64_t>>& match,
    const std::vector<std::optional<std::uint64_t>>& odd, std::size_t from) const {
  constexpr std::int64_t kLeapUs = 1'000'000;
  std::vector<std::size_t> chain;
  std::map<std::uint64_t, std::int64_t> last;
  std::map<std::pair<std::uint64_t, std::uint32_t>, std::uint32_t> last_kept;
  for (std::size_t i = from; i < run.size() && (match[i] || odd[i]); ++i) {
    const auto& p = run[i];
    auto at = last.find(p.stream());
    if (at != last.end() && (p.source_us < at->second || p.source_us > at->second + kLeapUs)) {
      break;
    }
    const auto& kept = places_.at(held_key(match, odd, i));
    auto before = last_kept.find({p.stream(), kept.segment});
    if (before != last_kept.end() && before->second >= kept.index) break;
    last[p.stream()] = p.source_us;
    last_kept[{p.stream(), kept.segment}] = kept.index;
    chain.push_back(i);
  }
  return chain;
}

// The runs behind a moving chain's moving copies: moving media is the same
// moment in every run holding it, so the run that recorded each copy's
// match and every run holding that match too stand behind the stretch.
Replays::MovingHolders Replays::holders_of_moving(
    const std::vector<PlacedPacket>& run, const std::vector<std::optional<std::uint64_t>>& match,
    const PrintCounts& in_run, const std::vector<std::size_t>& chain) const {
  MovingHolders holders;
  for (std::size_t k : chain) {
    if (!match[k] || !moving_print(run[k].print, in_run)) continue;
    holders.recorded.insert(places_.at(*match[k]).segment);
    for (const auto& r : order_) {
      if (r.shared.contains(*match[k])) {
        holders.holding_too.insert(static_cast<std::uint32_t>(r.segment));
      }
    }
  }
  return holders;
}

// Whether a run holds, in its place, what another run keeps.
bool Replays::shares(std::uint32_t segment, std::uint64_t key) const {
  const Remembered* holder = remembered(segment);
  return holder != nullptr && holder->shared.contains(key);
}

// The chain's packets that the runs behind its moving copies hold: a still
// or silence matches whatever kept still or silence lies at its time, a run
// on another clock's too, so it goes with the moving pictures only where
// the runs that recorded those keep it, or hold it in their place. What a
// run holding the moving copies as well keeps as its own goes only when it
// moves (a still or silence there may be another moment of that run that
// looks alike).
void Replays::prove_where_holders_hold(const std::vector<PlacedPacket>& run,
                                       const std::vector<std::optional<std::uint64_t>>& match,
                                       const std::vector<std::optional<std::uint64_t>>& odd,
                                       const PrintCounts& in_run,
                                       const std::vector<std::size_t>& chain,
                                       const MovingHolders& holders,
                                       std::vector<bool>& proven) const {
  for (std::size_t k : chain) {
    const auto key = held_key(match, odd, k);
    const auto segment = places_.at(key).segment;
    const bool moving_copy = match[k] && moving_print(run[k].print, in_run);
    auto shared_by = [&](const std::set<std::uint32_t>& runs) {
      return std::any_of(runs.begin(), runs.end(), [&](std::uint32_t j) { return shares(j, key); });
    };
    proven[k] = holders.recorded.contains(segment) ||
                (moving_copy && holders.holding_too.contains(segment)) ||
                shared_by(holders.recorded) || shared_by(holders.holding_too);
  }
}

// What a run holding the moving copies as well keeps as its own goes with
// them where this run holds it packet for packet as that run recorded it:
// on its stream, the very next packet in that run's file after (or before)
// one proven. The two runs go on together there, and nothing else of that
// run lies between (a still or silence matched elsewhere in it would not be
// the next packet).
void Replays::prove_as_run_too_recorded(const std::vector<PlacedPacket>& run,
                                        const std::vector<std::optional<std::uint64_t>>& match,
                                        const std::vector<std::optional<std::uint64_t>>& odd,
                                        const std::vector<std::size_t>& chain,
                                        std::uint32_t segment, std::vector<bool>& proven) const {
  const Remembered* run_too = remembered(segment);
  if (run_too == nullptr) return;
  std::map<std::uint64_t, std::vector<std::size_t>> on;
  for (std::size_t k : chain) on[run[k].stream()].push_back(k);
  for (const auto& [stream, ks] : on) {
    for (bool forward : {true, false}) {
      std::optional<std::uint32_t> from;
      for (std::size_t n = 0; n < ks.size(); ++n) {
        const std::size_t k = ks[forward ? n : ks.size() - 1 - n];
        const auto key = held_key(match, odd, k);
        const auto at = place_in(*run_too, segment, key);
        if (!proven[k] && at && from && places_.at(key).segment == segment &&
            next_in_file(*run_too, *from, stream, forward) == at) {
          proven[k] = true;
        }
        from = proven[k] ? at : std::nullopt;
      }
    }
  }
}

// Where a run holds a kept packet among its keys: in its place when an
// earlier run keeps it, or as its own.
std::optional<std::uint32_t> Replays::place_in(const Remembered& run_too, std::uint32_t segment,
                                               std::uint64_t key) const {
  if (auto at = run_too.shared.find(key); at != run_too.shared.end()) return at->second.index;
  const auto& place = places_.at(key);
  if (place.segment == segment) return place.index;
  return std::nullopt;
}

// The next key of a stream in a run's file from pos on, within kNearby: a
// key the recording no longer places ends the search, since what lay
// between is not known.
std::optional<std::uint32_t> Replays::next_in_file(const Remembered& run_too, std::uint32_t pos,
                                                   std::uint64_t stream, bool forward) const {
  for (std::size_t step = 0; step < kNearby; ++step) {
    if (forward ? pos + 1 >= run_too.keys.size() : pos == 0) return std::nullopt;
    pos = forward ? pos + 1 : pos - 1;
    auto it = places_.find(run_too.keys[pos]);
    if (it == places_.end()) return std::nullopt;
    if (it->second.stream() == stream) return pos;
  }
  return std::nullopt;
}

// Moving media the recording holds at another source time (a clock that
// leapt or went back between runs): packets one after another whose prints
// the recording keeps once each, all at one offset from this run's clock,
// over moving media. Each with the kept packet it repeats. A picture whose
// packets recur (a test pattern, a ticker) matches at many times, or at an
// offset that breaks with the next packet, and is no such stretch.
std::vector<std::pair<std::size_t, std::uint64_t>> Replays::moved_in_time(
    const std::vector<PlacedPacket>& run, const std::vector<std::optional<std::uint64_t>>& match,
    const PrintCounts& in_run) const {
  std::vector<std::pair<std::size_t, std::uint64_t>> out;
  for (std::size_t i = 0; i < run.size();) {
    std::vector<std::pair<std::size_t, std::uint64_t>> stretch;
    std::optional<std::int64_t> offset;
    for (; i < run.size() && (match.empty() || !match[i]); ++i) {
      auto times = prints_.find(run[i].print);
      if (times == prints_.end() || times->second.count != 1) break;
      const auto key = place_key(run[i].print, times->second.millisecond);
      auto place = places_.find(key);
      if (place == places_.end() || !left_in(place->second)) break;
      const std::int64_t d = place->second.source_us - run[i].source_us;
      if (offset && std::llabs(d - *offset) >= kSameTimeUs) break;
      offset = d;
      stretch.emplace_back(i, key);
    }
    if (stretch.empty()) {
      ++i;
      continue;
    }
    std::vector<std::size_t> packets;
    for (const auto& [k, key] : stretch) packets.push_back(k);
    if (moves(run, packets, in_run, {})) out.insert(out.end(), stretch.begin(), stretch.end());
  }
  return out;
}

// Earlier segments whose tail, or all of them, this run holds packet for
// packet, proven sent again: that copy goes, since this run is kept whole
// and starts where it started to decode. A segment of which this run does
// not hold every packet from some point on stays as it is.
std::vector<Replays::Cut> Replays::leave_out_earlier(
    const std::vector<PlacedPacket>& run, const std::vector<std::optional<std::uint64_t>>& match,
    const std::vector<std::optional<std::uint64_t>>& odd,
    const PrintCounts& in_run,
    const std::vector<bool>& proven, std::optional<std::int64_t> own_cut_us, Rule rule) const {
  const std::size_t index = plans_.size() - 1;
  std::vector<Cut> cuts;
  // The kept packets this run holds, proven, and where it holds them; the
  // segments whose moving media it holds. A still or silence proven beside
  // that media may match a look-alike that another segment keeps at that
  // time (a copy that a holder shares): that segment is no holder.
  std::unordered_map<std::uint64_t, std::size_t> held;
  std::set<std::size_t> holding;
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (!proven[i]) continue;
    // An odd packet holds the moment of the kept packet it differs from.
    const auto key = match[i] ? *match[i] : *odd[i];
    held.emplace(key, i);
    // A live edge fetched again holds the holder's edge, still or not.
    if (match[i] && (rule == Rule::live_edge_fetched_again || moving_print(run[i].print, in_run))) {
      holding.insert(places_.at(key).segment);
    }
  }
  for (std::size_t j : holding) {
    const auto& earlier = plans_[j];
    if (earlier.repeat || !earlier.source_offset_us ||
        earlier.count->signature != plans_[index].count->signature) {
      continue;
    }
    const Remembered* kept = remembered(j);
    if (kept == nullptr || !kept->whole) continue;

    // Its packets still in the recording, in file order, and whether this
    // run holds each, proven.
    struct Packet {
      std::uint64_t key;
      bool held;
    };
    std::vector<Packet> packets;
    // Per stream, its last packet and the one before it.
    std::map<std::uint64_t, std::pair<std::optional<std::size_t>, std::size_t>> last_on;
    for (auto key : kept->keys) {
      auto it = places_.find(key);
      if (it == places_.end() || it->second.segment != j) continue;  // left out before
      auto [last, added] = last_on.try_emplace(it->second.stream(), std::nullopt, packets.size());
      if (!added) last->second = {last->second.second, packets.size()};
      packets.push_back({key, held.contains(key)});
    }
    // A run that ended mid-packet leaves a last packet that no other run
    // holds: it goes with the packet before it, when this run holds that
    // one and a whole packet where the torn one starts that it keeps:
    // that one, or the next of its stream in the file (not any at that
    // time: a clock that went back inside the run puts other moments
    // there).
    for (const auto& [stream, at] : last_on) {
      const auto& [before, last] = at;
      if (packets[last].held || !before || !packets[*before].held) continue;
      const auto& torn = places_.at(packets[last].key);
      auto whole_at = [&](std::size_t q) {
        return run[q].source_us <= torn.source_us && torn.source_us < run[q].end_us() &&
               !(own_cut_us && run[q].at_us >= *own_cut_us);
      };
      std::size_t q = held.at(packets[*before].key);
      if (whole_at(q)) {
        packets[last].held = true;
        continue;
      }
      for (++q; q < run.size() && run[q].stream() != stream;) ++q;
      packets[last].held = q < run.size() && whole_at(q);
    }

    std::vector<std::pair<std::int64_t, bool>> times;
    for (const auto& p : packets) times.emplace_back(places_.at(p.key).at_us, p.held);
    if (const auto tail = tail_of(times)) cuts.push_back({j, tail->from_us, rule});
  }
  return cuts;
}

// Where neither this run's tail nor the earlier tails it holds can go
// (streams ended at different points both ways: the holder's pictures past
// the replay's, the replay's sound past the holder's), its start may: on
// each stream, the proven packets before its first that is not proven, when
// the last of them holds the last packet of that stream the segment just
// before it keeps, so that the stream goes on in the file as it was sent; a
// stream it holds nothing new on goes whole. Only sound goes on that way:
// a picture is decoded from the pictures before it, and a copy starting
// between two keyframes could not even be read back. Only a segment just
// before it that is merged with it can hold that start.
std::optional<Replays::Cut> Replays::start_held_before(
    const std::vector<PlacedPacket>& run, const std::vector<std::optional<std::uint64_t>>& match,
    const std::vector<std::optional<std::uint64_t>>& odd, const std::vector<bool>& proven,
    Rule rule) const {
  const std::size_t index = plans_.size() - 1;
  if (index == 0 || std::find(proven.begin(), proven.end(), true) == proven.end()) {
    return std::nullopt;
  }
  const auto before = static_cast<std::uint32_t>(index - 1);
  const auto& holder = plans_[before];
  if (!holder.readable() || holder.repeat || !starts_[before] ||
      holder.count->signature != plans_[index].count->signature) {
    return std::nullopt;
  }
  const Remembered* kept_before = remembered(before);
  if (kept_before == nullptr) return std::nullopt;
  // Per stream, the key of the last packet the segment before keeps.
  std::map<std::uint64_t, std::uint64_t> last_kept;
  for (auto it = kept_before->keys.rbegin(); it != kept_before->keys.rend(); ++it) {
    auto place = places_.find(*it);
    if (place == places_.end()) continue;
    const auto stream = place->second.stream();
    if (last_kept.contains(stream)) continue;
    auto shared = kept_before->shared.find(*it);
    const auto at_us = shared != kept_before->shared.end() ? shared->second.at_us
                                                          : place->second.at_us;
    if (kept(before, stream, at_us)) last_kept.emplace(stream, *it);
  }
  const auto types = media_types(plans_[index].count->signature);
  // Per stream, the run's packets in time.
  std::map<std::uint64_t, std::vector<std::size_t>> on;
  for (std::size_t i = 0; i < run.size(); ++i) on[run[i].stream()].push_back(i);
  Cut cut{index, std::numeric_limits<std::int64_t>::max(), rule};
  bool goes_on = false;
  for (auto& [stream, packets] : on) {
    std::stable_sort(packets.begin(), packets.end(),
                     [&](std::size_t a, std::size_t b) { return run[a].at_us < run[b].at_us; });
    auto first_new = std::find_if(packets.begin(), packets.end(),
                                  [&](std::size_t i) { return !proven[i]; });
    if (first_new == packets.begin()) continue;
    if (first_new == packets.end()) {
      cut.head.push_back({static_cast<std::uint32_t>(stream), std::nullopt});
      continue;
    }
    if (stream >= types.size() || types[stream] != "audio") return std::nullopt;
    const std::size_t last_held = *std::prev(first_new);
    auto last = last_kept.find(stream);
    const bool holds_last =
        last != last_kept.end() &&
        (match[last_held] == last->second ||
         (!match[last_held] && last_held < odd.size() && odd[last_held] == last->second));
    if (!holds_last) return std::nullopt;
    cut.head.push_back({static_cast<std::uint32_t>(stream), run[*first_new].at_us});
    goes_on = true;
  }
  if (!goes_on) return std::nullopt;
  return cut;
}

}  // namespace qmv::record
