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

#include "qmv/record/recorder.hpp"

namespace qmv::record {

namespace {

// Two runs place one source packet a microsecond or so apart: the run's
// reported start and the segment's own clock are rounded differently.
constexpr std::int64_t kSameTimeUs = 1000;

// How far apart in a run's file two packets of one moment may lie: past the
// other streams' packets stored between.
constexpr std::size_t kNearby = 64;

std::uint64_t place_key(std::uint64_t print, std::int64_t millisecond) {
  return print ^ (static_cast<std::uint64_t>(millisecond) * 0x9E3779B97F4A7C15ull);
}

std::int64_t millisecond_of(std::int64_t us) {
  return us >= 0 ? us / kSameTimeUs : -((-us + kSameTimeUs - 1) / kSameTimeUs);
}

std::int64_t to_us(double seconds) {
  return static_cast<std::int64_t>(std::llround(seconds * 1e6));
}

// Seconds of broadcast for the note, one decimal.
std::string seconds_text(std::int64_t us) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(us) / 1e6);
  return buf;
}

// Adds the span [from, to) to spans (disjoint, by their starts) and answers
// how much of it was not there yet: a stretch counted again counts once.
std::int64_t add_span(std::map<std::int64_t, std::int64_t>& spans, std::int64_t from,
                      std::int64_t to) {
  const std::int64_t length = to - from;
  std::int64_t covered = 0;
  auto it = spans.upper_bound(from);
  if (it != spans.begin() && std::prev(it)->second >= from) --it;
  while (it != spans.end() && it->first <= to) {
    covered += std::max<std::int64_t>(0, std::min(to, it->second) - std::max(from, it->first));
    from = std::min(from, it->first);
    to = std::max(to, it->second);
    it = spans.erase(it);
  }
  spans.emplace(from, to);
  return length - covered;
}

// The tail that may be cut off a segment: the packets after the last one
// that must stay (a cut ends every stream at one segment time), and the
// segment time it starts at; nothing when no packet lies after it.
struct Tail {
  std::int64_t from_us = 0;
  std::vector<std::size_t> packets;
};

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

// How often each print comes in the run. A print that comes again within
// a few packets of its stream marks a loop (a slate's group of pictures, a
// tone's cycle): every print between is counted as coming again too, since
// a run that holds little more than one turn of the loop shows each of its
// pictures once, as moving pictures would.
PrintCounts times_in_run(const std::vector<PlacedPacket>& run) {
  constexpr std::size_t kLoopPackets = 16;
  std::vector<PrintCounts::Entry> again;
  {
    std::vector<std::uint64_t> prints;
    prints.reserve(run.size());
    for (const auto& p : run) prints.push_back(p.print);
    std::sort(prints.begin(), prints.end());
    for (std::size_t i = 0, j = 0; i < prints.size(); i = j) {
      for (j = i + 1; j < prints.size() && prints[j] == prints[i];) ++j;
      if (j - i > 1) again.emplace_back(prints[i], static_cast<std::uint32_t>(j - i));
    }
  }
  // Per stream, its last prints (a ring of kLoopPackets + 1), how many it
  // has held, and up to where a loop marked them.
  struct Recent {
    std::array<std::uint64_t, kLoopPackets + 1> prints{};
    std::size_t held = 0;
    std::size_t looped_to = 0;
  };
  std::map<std::uint64_t, Recent> on;
  std::vector<std::uint64_t> looped;
  for (const auto& p : run) {
    auto& recent = on[p.stream()];
    const std::size_t j = recent.held;
    auto at = [&](std::size_t k) -> std::uint64_t& {
      return recent.prints[k % recent.prints.size()];
    };
    // The latest earlier place of this print within reach.
    std::optional<std::size_t> seen;
    for (std::size_t i = j; i-- > 0 && j - i <= kLoopPackets;) {
      if (at(i) == p.print) {
        seen = i;
        break;
      }
    }
    if (seen) {
      for (std::size_t k = std::max(*seen + 1, recent.looped_to); k < j; ++k) {
        looped.push_back(at(k));
      }
      recent.looped_to = std::max(recent.looped_to, j);
    }
    at(j) = p.print;
    ++recent.held;
  }
  // Marked as coming again: at least twice.
  std::sort(looped.begin(), looped.end());
  looped.erase(std::unique(looped.begin(), looped.end()), looped.end());
  std::vector<PrintCounts::Entry> merged;
  merged.reserve(again.size() + looped.size());
  auto a = again.begin();
  for (auto print : looped) {
    for (; a != again.end() && a->first < print; ++a) merged.push_back(*a);
    if (a != again.end() && a->first == print) {
      merged.push_back(*a++);
    } else {
      merged.emplace_back(print, 2);
    }
  }
  merged.insert(merged.end(), a, again.end());
  return PrintCounts(std::move(merged));
}

// How long a run lasts in its segment, from its first packet to the end of
// its last.
std::int64_t span_of(const std::vector<PlacedPacket>& run) {
  if (run.empty()) return 0;
  std::int64_t from = run.front().at_us;
  std::int64_t to = from;
  for (const auto& p : run) {
    from = std::min(from, p.at_us);
    to = std::max(to, p.at_us + p.length_us);
  }
  return to - from;
}

}  // namespace

SegmentRead read_segment(const std::filesystem::path& ffmpeg, const std::filesystem::path& dir,
                         const std::string& name, std::optional<std::int64_t> source_start_us) {
  SegmentRead read;
  read.name = name;
  read.size = record::file_size(dir / name);
  bool every_line = true;
  // ffmpeg starts a file at the earliest first presentation time of its
  // streams; the run's report gives the source's time at that same point.
  std::map<std::uint64_t, std::int64_t> first_pts;
  read.count = count_packets(ffmpeg, dir / name, [&](const PacketPrint& p) {
    if (p.tick <= 0) every_line = false;
    first_pts.try_emplace(p.stream, to_us(static_cast<double>(p.pts) * p.tick));
    read.packets.push_back({p.key, to_us(p.at), static_cast<std::uint32_t>(to_us(p.seconds)),
                            static_cast<std::uint32_t>(p.size)});
  });
  if (!read.count || !every_line || read.packets.size() != read.count->packets) {
    read.packets.clear();
    read.packets.shrink_to_fit();
    return read;
  }
  if (!first_pts.empty()) {
    read.start_us = first_pts.begin()->second;
    for (const auto& [stream, pts] : first_pts) read.start_us = std::min(read.start_us, pts);
    if (source_start_us) read.source_offset_us = *source_start_us - read.start_us;
  }
  return read;
}

std::uint64_t SegmentPlan::kept_bytes() const {
  if (repeat) return 0;
  if (!outpoint_us || payload == 0) return size;
  const auto kept = static_cast<double>(payload - std::min(payload, payload_cut));
  return static_cast<std::uint64_t>(static_cast<double>(size) * kept /
                                    static_cast<double>(payload));
}

std::vector<PlacedPacket> place_on_source_clock(SegmentRead& read) {
  std::vector<PlacedPacket> run;
  if (read.source_offset_us) {
    run.reserve(read.packets.size());
    for (; !read.packets.empty(); read.packets.pop_front()) {
      const auto& p = read.packets.front();
      run.push_back({p.print, p.at_us + *read.source_offset_us, p.at_us, p.length_us, p.bytes});
    }
  }
  read.packets.clear();
  read.packets.shrink_to_fit();
  return run;
}

std::optional<std::uint64_t> Replays::find(std::uint64_t print, std::int64_t source_us) const {
  const std::int64_t ms = millisecond_of(source_us);
  for (std::int64_t m : {ms, ms - 1, ms + 1}) {
    const std::uint64_t key = place_key(print, m);
    auto it = places_.find(key);
    if (it != places_.end() && it->second.print == print &&
        std::llabs(it->second.source_us - source_us) < kSameTimeUs) {
      return key;
    }
  }
  return std::nullopt;
}

std::uint32_t Replays::times_recorded(std::uint64_t print) const {
  auto it = prints_.find(print);
  return it == prints_.end() ? 0 : it->second.count;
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

const Replays::Remembered* Replays::remembered(std::size_t segment) const {
  auto it = std::find_if(order_.begin(), order_.end(),
                         [segment](const Remembered& r) { return r.segment == segment; });
  return it == order_.end() ? nullptr : &*it;
}

// Packets that differ from what the recording holds at their very moment:
// a packet torn at a run's edge, or muxed again, among copies. Each is one
// of the kOddInARow packets of its stream next to a copy, and the recording
// keeps a packet of that stream at its source time beside the copy's match,
// in the run that recorded it (in file order: a clock that went back inside
// that run puts other moments at the same time). The answer is that kept
// packet's key.
std::vector<std::optional<std::uint64_t>> Replays::odd_packets(
    const std::vector<PlacedPacket>& run,
    const std::vector<std::optional<std::uint64_t>>& match) const {
  constexpr std::size_t kOddInARow = 2;
  std::vector<std::optional<std::uint64_t>> odd(run.size());
  // The packets u, one after another on the stream going away from the
  // copy, against the kept packets beside its match.
  // Looked for in the file of the run that keeps the copy's match, and of
  // each run holding it too. With at_edge, the last of u counts only
  // against a kept packet that is the first or last of its stream in that
  // run (torn there).
  auto cover = [&](const std::vector<std::size_t>& u, std::size_t copy, bool forward,
                   bool at_edge) {
    const auto key = *match[copy];
    const auto stream = run[copy].stream();
    auto look = [&](const Remembered& holder, std::size_t from) {
      // The next key of the stream in the holder's run from pos on, going
      // away from the copy.
      auto next = [&](std::size_t& pos, std::size_t steps) -> const Place* {
        for (std::size_t step = 0; step < steps; ++step) {
          if (forward ? pos + 1 >= holder.keys.size() : pos == 0) return nullptr;
          pos = forward ? pos + 1 : pos - 1;
          auto it = places_.find(holder.keys[pos]);
          if (it != places_.end() && it->second.stream() == stream) return &it->second;
        }
        return nullptr;
      };
      std::size_t pos = from;
      for (std::size_t want = 0; want < u.size(); ++want) {
        const Place* kept = next(pos, kNearby);
        if (kept == nullptr ||
            std::llabs(kept->source_us - run[u[want]].source_us) >= kSameTimeUs ||
            !left_in(*kept)) {
          return;
        }
        auto after = pos;
        if (at_edge && want + 1 == u.size() && next(after, holder.keys.size()) != nullptr) return;
        if (!odd[u[want]]) odd[u[want]] = holder.keys[pos];
      }
    };
    const Place& near = places_.at(key);
    if (const Remembered* holder = remembered(near.segment);
        holder != nullptr && near.index < holder->keys.size()) {
      look(*holder, near.index);
    }
    for (const auto& r : order_) {
      if (auto at = r.shared.find(key); at != r.shared.end()) look(r, at->second.index);
    }
  };
  std::map<std::uint64_t, std::vector<std::size_t>> on;
  for (std::size_t i = 0; i < run.size(); ++i) on[run[i].stream()].push_back(i);
  for (const auto& [stream, packets] : on) {
    for (std::size_t a = 0; a < packets.size();) {
      if (match[packets[a]]) {
        ++a;
        continue;
      }
      std::size_t b = a;
      while (b < packets.size() && !match[packets[b]]) ++b;
      // [a, b): differing packets in a row, odd where there are a few of
      // them between copies, or at the stream's edge in the run (torn
      // there, and beside it a packet the holder's run tore at its own
      // edge). A run that goes on with other media beside what the holder
      // recorded at those times (a clock that started again) is new from
      // there on, but for the one packet next to the copy where the
      // holder's run was torn.
      const bool between = a > 0 && b < packets.size();
      const bool few = b - a <= kOddInARow;
      const std::size_t n = few ? b - a : 1;
      const bool at_edge = !few || (!between && n > 1);
      if (a > 0) {
        cover({packets.begin() + static_cast<std::ptrdiff_t>(a),
               packets.begin() + static_cast<std::ptrdiff_t>(a + n)},
              packets[a - 1], true, at_edge);
      }
      if (b < packets.size()) {
        std::vector<std::size_t> before;
        for (std::size_t k = 0; k < n; ++k) before.push_back(packets[b - 1 - k]);
        cover(before, packets[b], false, at_edge);
      }
      a = b;
    }
  }
  return odd;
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
  std::map<std::size_t, std::uint32_t> holders;  // and the earliest place held in each
  std::map<std::pair<std::uint64_t, std::uint32_t>, std::uint32_t> last;
  for (std::size_t i = 0; i < match.size(); ++i) {
    const auto& key = match[i] ? match[i] : odd[i];
    if (!key) continue;
    const auto& place = places_.at(*key);
    auto [at, first] = last.try_emplace({run[i].stream(), place.segment}, place.index);
    if (!first && at->second >= place.index) return false;
    at->second = place.index;
    held.insert(*key);
    auto [earliest, added] = holders.try_emplace(place.segment, place.index);
    earliest->second = std::min(earliest->second, place.index);
  }
  for (const auto& [j, earliest] : holders) {
    const Remembered* holder = remembered(j);
    if (holder == nullptr) return false;
    // Only the holder's last packets: a run's place among them is next to
    // the others of its moment.
    if (earliest + run.size() + kNearby < holder->keys.size()) return false;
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
    // holder's last.
    auto first_end = [&](const Remembered& r) {
      std::optional<std::uint64_t> first;
      std::optional<std::uint64_t> end;
      for (auto key : r.keys) {
        auto place = places_.find(key);
        if (place == places_.end() || !left_in(place->second)) continue;
        if (!first) first = key;
        end = key;
      }
      return std::pair{first, end};
    };
    const auto first = first_end(*history).first;
    const auto end = first_end(*holder).second;
    if (!first || !end || held.contains(*first) || !held.contains(*end)) return false;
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
// recording holds: one of the last few packets of its stream in the run,
// after the last one the recording holds, on a stream it holds.
std::vector<bool> Replays::past_holders_end(
    const std::vector<PlacedPacket>& run, const std::vector<std::optional<std::uint64_t>>& match,
    const std::vector<std::optional<std::uint64_t>>& odd) const {
  constexpr std::size_t kPastEndPackets = 8;
  std::vector<bool> past(run.size());
  std::map<std::uint64_t, std::vector<std::size_t>> on;
  for (std::size_t i = 0; i < run.size(); ++i) on[run[i].stream()].push_back(i);
  for (const auto& [stream, packets] : on) {
    std::size_t after = packets.size();
    while (after > 0 && !match[packets[after - 1]] && !odd[packets[after - 1]]) --after;
    if (after == 0 || packets.size() - after > kPastEndPackets) continue;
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
  constexpr std::int64_t kLeapUs = 1'000'000;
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
  // What another run keeps that a holder holds as well, in its place.
  auto shares = [&](std::uint32_t j, std::uint64_t key) {
    const Remembered* holder = remembered(j);
    return holder != nullptr && holder->shared.contains(key);
  };
  for (std::size_t i = 0; i < run.size();) {
    if (!held(i)) {
      ++i;
      continue;
    }
    // A chain of copies and odd packets on one clock. An odd packet stands
    // for its moment: the copies on each side of it are in a row. On each
    // stream the kept packets they hold go on in their run's file order as
    // well: a still or silence matches what looks alike at its time, and a
    // holder whose clock went back holds that time twice.
    std::vector<std::size_t> chain;
    std::map<std::uint64_t, std::int64_t> last;
    std::map<std::pair<std::uint64_t, std::uint32_t>, std::uint32_t> last_kept;
    for (; i < run.size() && held(i); ++i) {
      const auto& p = run[i];
      auto at = last.find(p.stream());
      if (at != last.end() && (p.source_us < at->second || p.source_us > at->second + kLeapUs)) {
        break;
      }
      const auto& kept = places_.at(match[i] ? *match[i] : *odd[i]);
      auto before = last_kept.find({p.stream(), kept.segment});
      if (before != last_kept.end() && before->second >= kept.index) break;
      last[p.stream()] = p.source_us;
      last_kept[{p.stream(), kept.segment}] = kept.index;
      chain.push_back(i);
    }
    const bool moving = moves(run, chain, in_run, odd);
    if (!moving) continue;
    // A still or silence matches whatever kept still or silence lies at its
    // time, a run on another clock's too: it goes with the moving pictures
    // only where the runs that recorded those hold it.
    // Moving media is the same moment in every run holding it too: those
    // hold the moving copies as well, and what they hold beside them in
    // their place goes with them; what such a run keeps as its own, though,
    // goes only when it moves (a still or silence there may be another
    // moment of that run that looks alike).
    auto moving_copy = [&](std::size_t k) {
      return match[k] && moving_print(run[k].print, in_run);
    };
    std::set<std::uint32_t> holders;
    std::set<std::uint32_t> holding_too;
    for (std::size_t k : chain) {
      if (!moving_copy(k)) continue;
      holders.insert(places_.at(*match[k]).segment);
      for (const auto& r : order_) {
        if (r.shared.contains(*match[k])) holding_too.insert(static_cast<std::uint32_t>(r.segment));
      }
    }
    for (std::size_t k : chain) {
      const auto key = match[k] ? *match[k] : *odd[k];
      const auto segment = places_.at(key).segment;
      proven[k] = holders.contains(segment) || (moving_copy(k) && holding_too.contains(segment)) ||
                  std::any_of(holders.begin(), holders.end(),
                              [&](std::uint32_t j) { return shares(j, key); }) ||
                  std::any_of(holding_too.begin(), holding_too.end(),
                              [&](std::uint32_t j) { return shares(j, key); });
    }
    // What a run holding the moving copies as well keeps as its own goes
    // with them where this run holds it packet for packet as that run
    // recorded it: on its stream, the very next packet in that run's file
    // after (or before) one proven. The two runs go on together there, and
    // nothing else of that run lies between (a still or silence matched
    // elsewhere in it would not be the next packet).
    for (std::uint32_t j : holding_too) {
      const Remembered* run_too = remembered(j);
      if (run_too == nullptr) continue;
      auto position = [&](std::uint64_t key) -> std::optional<std::uint32_t> {
        if (auto at = run_too->shared.find(key); at != run_too->shared.end()) {
          return at->second.index;
        }
        const auto& place = places_.at(key);
        if (place.segment == j) return place.index;
        return std::nullopt;
      };
      // The next key of a stream in that run's file from pos on.
      auto next_on = [&](std::uint32_t pos, std::uint64_t stream,
                         bool forward) -> std::optional<std::uint32_t> {
        for (std::size_t step = 0; step < kNearby; ++step) {
          if (forward ? pos + 1 >= run_too->keys.size() : pos == 0) return std::nullopt;
          pos = forward ? pos + 1 : pos - 1;
          auto it = places_.find(run_too->keys[pos]);
          if (it == places_.end()) return std::nullopt;
          if (it->second.stream() == stream) return pos;
        }
        return std::nullopt;
      };
      std::map<std::uint64_t, std::vector<std::size_t>> on;
      for (std::size_t k : chain) on[run[k].stream()].push_back(k);
      for (const auto& [stream, ks] : on) {
        for (bool forward : {true, false}) {
          std::optional<std::uint32_t> from;
          for (std::size_t n = 0; n < ks.size(); ++n) {
            const std::size_t k = ks[forward ? n : ks.size() - 1 - n];
            const auto key = match[k] ? *match[k] : *odd[k];
            const auto at = position(key);
            if (!proven[k] && at && from && places_.at(key).segment == j &&
                next_on(*from, stream, forward) == at) {
              proven[k] = true;
            }
            from = proven[k] ? at : std::nullopt;
          }
        }
      }
    }
  }
  return proven;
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

bool Replays::left_in(const Place& place) const {
  return kept(place.segment, place.at_us);
}

bool Replays::kept(std::uint32_t segment, std::int64_t at_us) const {
  const auto& plan = plans_[segment];
  return !plan.repeat && !(plan.outpoint_us && at_us > *plan.outpoint_us);
}

void Replays::judge(SegmentRead read) {
  const std::size_t index = plans_.size();
  SegmentPlan plan;
  plan.name = read.name;
  plan.size = read.size;
  plan.source_offset_us = read.source_offset_us;
  for (std::size_t i = 0; i < read.packets.size(); ++i) {
    const auto& p = read.packets[i];
    plan.payload += p.bytes;
    plan.first_us = i == 0 ? p.at_us : std::min(plan.first_us, p.at_us);
  }
  plan.count = std::move(read.count);
  auto run = place_on_source_clock(read);
  const bool judged = plan.readable() && !run.empty();
  starts_.push_back(judged ? std::optional(read.start_us + *read.source_offset_us) : std::nullopt);
  plans_.push_back(std::move(plan));
  // Only a segment whose every packet is printed and placed on the source's
  // clock can be judged; the rest is kept as it is.
  if (!judged) return;

  const auto in_run = times_in_run(run);
  // The kept packet each holds again, wherever the recording placed it.
  // (None at all, and no list is made: a long live stretch holds nothing.)
  std::vector<std::optional<std::uint64_t>> found;
  for (std::size_t i = 0; i < run.size(); ++i) {
    auto key = find(run[i].print, run[i].source_us);
    if (!key) continue;
    if (found.empty()) found.resize(run.size());
    found[i] = key;
  }
  // A copy of a packet that the recording no longer keeps where it was
  // first recorded proves nothing: the run that left it out holds that
  // moment in a packet of its own (whole, or torn there, and then this one
  // is odd beside it). This run takes that place, though, once it is kept.
  // A run that holds nothing the recording keeps (a long live stretch)
  // leaves nothing out and is proven nothing: its per-packet judging is
  // skipped.
  const bool holds_any = !found.empty();
  std::vector<std::optional<std::uint64_t>> matched;
  std::vector<std::optional<std::uint64_t>> odd;
  std::vector<Cut> cuts;
  if (holds_any) {
    matched = found;
    for (auto& key : matched) {
      if (key && !left_in(places_.at(*key))) key.reset();
    }
  }
  const auto& match = holds_any ? matched : found;
  if (holds_any) {
    odd = odd_packets(run, match);
    Rule rule = Rule::moving_copies;
    const auto proven = proven_copies(run, match, odd, in_run, read.pieces, rule);

    // The plan. Its own tail, where the segments that recorded it first
    // hold it, proven: that copy goes; all of it, and the segment goes.
    // Otherwise the tails of earlier segments that it holds, proven.
    std::vector<std::pair<std::int64_t, bool>> times;
    times.reserve(run.size());
    for (std::size_t i = 0; i < run.size(); ++i) times.emplace_back(run[i].at_us, proven[i]);
    auto copies = proven;
    if (const auto tail = tail_of(times)) {
      for (std::size_t i : tail->packets) copies[i] = false;
      cuts.push_back({index, tail->from_us, rule});
    }
    if (cuts.empty() || cuts.front().from_us > plans_.back().first_us) {
      auto earlier = leave_out_earlier(
          run, match, odd, in_run, copies,
          cuts.empty() ? std::nullopt : std::optional(cuts.front().from_us), rule);
      cuts.insert(cuts.end(), earlier.begin(), earlier.end());
    }
  }
  // Checked before anything is left out: nothing leaves whose content the
  // recording does not keep.
  const Current current{index, run, found, odd, in_run};
  keep_what_no_copy_holds(cuts, current);
  for (const auto& cut : cuts) apply(cut, current, match);
  if (plans_.back().repeat) return settle_joins();

  // What stays twice, told while both stay: copies and odd packets of
  // packets the recording keeps, and moving media that the recording holds
  // at another time.
  const auto seg = static_cast<std::uint32_t>(index);
  auto twice = [&](std::size_t i, std::uint64_t key) {
    if (!kept(seg, run[i].at_us)) return;
    // The segment that keeps the copy: the key's own, or one holding it too.
    const auto& place = places_.at(key);
    std::optional<std::pair<std::uint32_t, std::int64_t>> copy;
    if (left_in(place)) copy.emplace(place.segment, place.at_us);
    for (auto r = order_.rbegin(); !copy && r != order_.rend(); ++r) {
      auto at = r->shared.find(key);
      if (at != r->shared.end() && kept(r->segment, at->second.at_us)) {
        copy.emplace(r->segment, at->second.at_us);
      }
    }
    if (!copy) return;
    twice_.push_back(
        {seg, run[i].at_us, key, copy->first, copy->second, run[i].source_us, run[i].end_us()});
  };
  for (std::size_t i = 0; i < run.size() && holds_any; ++i) {
    if (match[i]) {
      twice(i, *match[i]);
    } else if (i < odd.size() && odd[i]) {
      twice(i, *odd[i]);
    }
  }
  for (const auto& [i, key] : moved_in_time(run, match, in_run)) twice(i, key);

  // Kept as a live edge fetched again, in place of an earlier run's tail:
  // the edge goes on that run's fetching.
  std::optional<std::size_t> edge_of;
  for (const auto& cut : cuts) {
    if (cut.segment == index || cut.rule != Rule::live_edge_fetched_again || edge_of) continue;
    const Remembered* holder = remembered(cut.segment);
    edge_of = holder != nullptr && holder->edge_of ? *holder->edge_of : cut.segment;
  }
  remember(index, run, found, in_run, read.pieces, edge_of);
  settle_joins();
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

// The packets of a segment the plan may cut, in file order: the run being
// judged, or what the recording remembers of an earlier one.
std::vector<Replays::Seen> Replays::seen_in(std::size_t segment, const Current& current) const {
  std::vector<Seen> seen;
  if (segment == current.segment) {
    seen.reserve(current.run.size());
    for (std::size_t i = 0; i < current.run.size(); ++i) {
      const auto& p = current.run[i];
      seen.push_back({current.found[i], p.print, p.source_us, p.at_us, true});
    }
    return seen;
  }
  const Remembered* r = remembered(segment);
  if (r == nullptr) return seen;
  const auto offset = plans_[segment].source_offset_us.value_or(0);
  seen.reserve(r->keys.size());
  for (auto key : r->keys) {
    auto place = places_.find(key);
    if (place != places_.end() && place->second.segment == segment) {
      seen.push_back({key, place->second.print, place->second.source_us, place->second.at_us, true});
      continue;
    }
    auto shared = r->shared.find(key);
    if (shared == r->shared.end()) continue;  // left out before
    if (place == places_.end()) {
      // What it holds is forgotten with the run that kept it first: no
      // copy of it can be shown, so it cannot leave.
      seen.push_back({std::nullopt, 0, shared->second.at_us + offset, shared->second.at_us, false});
      continue;
    }
    seen.push_back(
        {key, place->second.print, shared->second.at_us + offset, shared->second.at_us, false});
  }
  return seen;
}

// The check every plan passes before a file changes: a packet leaves only
// where a packet of its stream at its source time with its content stays.
// A differing packet (torn at a run's edge, muxed again) may leave beside a
// packet of its moment only inside a stretch of moving copies, which no
// restarted encoder reproduces; never over a still, a slate or a loop. A
// cut that would lose a packet keeps everything up to it: where the proof
// cannot tell a restart from a replay, both stay, and the note tells it.
void Replays::keep_what_no_copy_holds(std::vector<Cut>& cuts, const Current& current) const {
  if (cuts.empty()) return;
  constexpr std::size_t kMovingCopies = 16;
  constexpr std::int64_t kNearUs = 1'000'000;
  constexpr std::int64_t kLongestPacketUs = 10'000'000;
  auto stays = [&](std::size_t segment, std::int64_t at_us) {
    return kept(static_cast<std::uint32_t>(segment), at_us) &&
           std::none_of(cuts.begin(), cuts.end(), [&](const Cut& c) {
             return c.segment == segment && at_us >= c.from_us;
           });
  };
  std::unordered_multimap<std::uint64_t, std::size_t> in_current;
  for (std::size_t i = 0; i < current.found.size(); ++i) {
    if (current.found[i]) in_current.emplace(*current.found[i], i);
  }
  // Whether a packet holding what key holds stays outside segment own.
  auto copy_stays = [&](std::uint64_t key, std::uint64_t print, std::size_t own) {
    if (auto it = places_.find(key); it != places_.end() && it->second.print == print &&
                                      it->second.segment != own &&
                                      stays(it->second.segment, it->second.at_us)) {
      return true;
    }
    for (const auto& r : order_) {
      if (r.segment == own) continue;
      if (auto at = r.shared.find(key); at != r.shared.end() && stays(r.segment, at->second.at_us)) {
        return true;
      }
    }
    if (own == current.segment) return false;
    auto [from, to] = in_current.equal_range(key);
    return std::any_of(from, to,
                       [&](const auto& at) { return stays(current.segment, current.run[at.second].at_us); });
  };
  // The run's packets by stream and source time: a packet of an earlier run
  // stands in for by what covers its moment here.
  std::map<std::uint64_t, std::vector<std::pair<std::int64_t, std::size_t>>> by_time;
  for (std::size_t i = 0; i < current.run.size(); ++i) {
    by_time[current.run[i].stream()].emplace_back(current.run[i].source_us, i);
  }
  for (auto& [stream, times] : by_time) std::sort(times.begin(), times.end());
  auto covered_here = [&](const Seen& p) {
    auto on = by_time.find(p.stream());
    if (on == by_time.end()) return false;
    const auto& times = on->second;
    auto it = std::upper_bound(times.begin(), times.end(),
                               std::pair{p.source_us, std::numeric_limits<std::size_t>::max()});
    while (it != times.begin() && std::prev(it)->first > p.source_us - kLongestPacketUs) {
      --it;
      const auto& q = current.run[it->second];
      if (q.source_us - kSameTimeUs < p.source_us && p.source_us < q.end_us() &&
          stays(current.segment, q.at_us)) {
        return true;
      }
    }
    return false;
  };

  for (auto& cut : cuts) {
    const bool is_current = cut.segment == current.segment;
    // What the recording forgot of a run cannot be shown to stay elsewhere.
    if (const Remembered* r = is_current ? nullptr : remembered(cut.segment);
        r == nullptr && !is_current) {
      cut.from_us = std::numeric_limits<std::int64_t>::max();
      continue;
    } else if (r != nullptr && r->forgotten_until_us && cut.from_us <= *r->forgotten_until_us) {
      cut.from_us = std::numeric_limits<std::int64_t>::max();
      continue;
    }
    const auto seen = seen_in(cut.segment, current);
    // Worked out as asked: a cut looks at its own packets and a few beside.
    std::vector<std::int8_t> copy(seen.size(), -1);
    auto has_copy = [&](std::size_t k) {
      if (copy[k] < 0) copy[k] = seen[k].key && copy_stays(*seen[k].key, seen[k].print, cut.segment);
      return copy[k] == 1;
    };
    std::map<std::uint64_t, std::vector<std::size_t>> on;
    for (std::size_t k = 0; k < seen.size(); ++k) on[seen[k].stream()].push_back(k);
    // A loop of any length that comes round within the segment: what lies
    // between two turns of one print is no moving media, however once each
    // of its prints comes.
    std::vector<bool> looped(seen.size());
    for (const auto& [stream, ks] : on) {
      std::unordered_map<std::uint64_t, std::size_t> first;
      std::vector<std::size_t> reach(ks.size());
      for (std::size_t n = 0; n < ks.size(); ++n) {
        auto [at, added] = first.try_emplace(seen[ks[n]].print, n);
        if (!added) reach[at->second] = n;
      }
      std::size_t until = 0;
      for (std::size_t n = 0; n < ks.size(); ++n) {
        until = std::max(until, reach[n]);
        looped[ks[n]] = n < until || (n > 0 && reach[n] == 0 && first.at(seen[ks[n]].print) != n);
      }
    }
    auto moving = [&](std::size_t k) {
      return !looped[k] && (is_current ? moving_print(seen[k].print, current.in_run)
                                       : !repeating_.contains(seen[k].print));
    };
    // Beside a still or silence on another stream, pictures that move
    // prove nothing: a slate's first turn after moving pictures looks like
    // more of them, and its sound tells it.
    auto all_streams_move = [&](std::int64_t source_us) {
      for (const auto& [stream, ks] : on) {
        auto near = std::find_if(ks.begin(), ks.end(), [&](std::size_t k) {
          return std::llabs(seen[k].source_us - source_us) < kNearUs;
        });
        for (auto it = near; it != ks.end() && std::llabs(seen[*it].source_us - source_us) < kNearUs;
             ++it) {
          if (!moving(*it)) return false;
        }
      }
      return true;
    };
    std::optional<std::int64_t> lost_at;
    for (const auto& [stream, ks] : on) {
      for (std::size_t n = 0; n < ks.size(); ++n) {
        const auto& p = seen[ks[n]];
        if (p.at_us < cut.from_us || !kept(static_cast<std::uint32_t>(cut.segment), p.at_us) ||
            has_copy(ks[n])) {
          continue;
        }
        // Leaving with no copy: only as a differing packet of a moment that
        // stays, among moving copies.
        bool stands_in = false;
        if (is_current) {
          const auto& odd = current.odd[ks[n]];
          stands_in = odd && copy_stays(*odd, places_.at(*odd).print, cut.segment);
        } else {
          stands_in = p.key.has_value() && covered_here(p);
        }
        // The moving copies of its stream in a row beside it, itself
        // counted: more than a loop's turn, which shows each of its
        // pictures once as moving pictures would.
        std::size_t around = 1;
        for (std::size_t m = n; stands_in && m-- > 0 && around < kMovingCopies;) {
          if (!has_copy(ks[m]) || !moving(ks[m])) break;
          ++around;
        }
        for (std::size_t m = n + 1; stands_in && m < ks.size() && around < kMovingCopies; ++m) {
          if (!has_copy(ks[m]) || !moving(ks[m])) break;
          ++around;
        }
        if (stands_in && around >= kMovingCopies && all_streams_move(p.source_us)) continue;
        lost_at = std::max(lost_at.value_or(p.at_us), p.at_us);
      }
    }
    if (!lost_at) continue;
    std::optional<std::int64_t> from;
    for (const auto& p : seen) {
      if (p.at_us > *lost_at && p.at_us >= cut.from_us) from = std::min(from.value_or(p.at_us), p.at_us);
    }
    cut.from_us = from.value_or(std::numeric_limits<std::int64_t>::max());
  }
  std::erase_if(cuts, [](const Cut& c) { return c.from_us == std::numeric_limits<std::int64_t>::max(); });
}

// Leaves a checked cut out: the segment's plan, and the seconds told.
void Replays::apply(const Cut& cut, const Current& current,
                    const std::vector<std::optional<std::uint64_t>>& match) {
  auto& plan = plans_[cut.segment];
  const auto segment = static_cast<std::uint32_t>(cut.segment);
  plan.left_out_by = cut.rule;
  const bool whole = cut.from_us <= plan.first_us;
  if (cut.segment == current.segment) {
    for (std::size_t i = 0; i < current.run.size(); ++i) {
      if (current.run[i].at_us < cut.from_us) continue;
      // Counted on the clock of the kept packet it repeats.
      const auto& place = places_.at(match[i] ? *match[i] : *current.odd[i]);
      left_out_us_ += add_span(counted_, place.source_us, place.source_us + place.length_us);
      plan.payload_cut += current.run[i].bytes;
    }
    if (whole) {
      plan.repeat = true;
    } else {
      plan.outpoint_us = cut.from_us - 1;
    }
    return;
  }
  std::uint64_t bytes = 0;
  if (const Remembered* r = remembered(cut.segment)) {
    for (auto key : r->keys) {
      auto it = places_.find(key);
      if (it == places_.end() || it->second.segment != segment) continue;
      const auto& place = it->second;
      if (place.at_us < cut.from_us || !kept(segment, place.at_us)) continue;
      left_out_us_ += add_span(counted_, place.source_us, place.source_us + place.length_us);
      bytes += place.bytes;
    }
  }
  joins_.erase(cut.segment);
  if (whole) {
    plan.repeat = true;
    return;
  }
  plan.outpoint_us = cut.from_us - 1;  // a microsecond early: the packet at the cut goes too
  plan.payload_cut += bytes;
  // This run follows on at its own source time, when nothing kept lies
  // between and it starts where the cut ends.
  bool next = true;
  for (std::size_t k = cut.segment + 1; k < current.segment; ++k) {
    next = next && (plans_[k].repeat || !plans_[k].readable());
  }
  const std::int64_t start = *starts_[current.segment] - *plan.source_offset_us;
  if (next && start > *plan.outpoint_us) joins_[cut.segment] = current.segment;
}

void Replays::remember(std::size_t segment, const std::vector<PlacedPacket>& run,
                       const std::vector<std::optional<std::uint64_t>>& match,
                       const PrintCounts& in_run,
                       const std::vector<std::uint64_t>& pieces,
                       std::optional<std::size_t> edge_of) {
  Remembered entry{segment, {}, {}, {}, 0, span_of(run), true, {}, std::nullopt, edge_of};
  // Its last pieces, as fetched: a frozen playlist hands out no more.
  entry.pieces.assign(pieces.end() - static_cast<std::ptrdiff_t>(
                                         std::min<std::size_t>(pieces.size(), kRecentPieces)),
                      pieces.end());
  entry.fetched = std::set<std::uint64_t>(pieces.begin(), pieces.end()).size();
  for (const auto& [print, n] : in_run) {
    if (n < 2) continue;
    ++repeating_[print];
    entry.repeating.push_back(print);
  }
  entry.repeating.shrink_to_fit();
  const auto& outpoint = plans_[segment].outpoint_us;
  // Of a run longer than the bound only its last packets: its oldest can
  // never be the copy that a replay of its live edge, or a reconnect a
  // little behind it, repeats.
  std::size_t kept_packets = 0;
  for (const auto& p : run) kept_packets += !(outpoint && p.at_us > *outpoint);
  std::size_t to_forget = kept_packets > max_packets_ ? kept_packets - max_packets_ : 0;
  entry.keys.reserve(kept_packets - to_forget);
  for (std::size_t i = 0; i < run.size(); ++i) {
    const auto& p = run[i];
    if (outpoint && p.at_us > *outpoint) continue;  // left out already
    if (to_forget > 0) {
      --to_forget;
      entry.forgotten_until_us = std::max(entry.forgotten_until_us.value_or(p.at_us), p.at_us);
      continue;
    }
    const Place place{p.print,
                      p.source_us,
                      p.at_us,
                      static_cast<std::uint32_t>(segment),
                      static_cast<std::uint32_t>(entry.keys.size()),
                      p.length_us,
                      p.bytes};
    std::uint64_t key;
    if (!match.empty() && match[i]) {
      // The same packet: this segment holds it from now on only when the
      // earlier copy went.
      key = *match[i];
      auto& earlier = places_.at(key);
      if (left_in(earlier)) {
        // Remembered in its place in the file all the same: a later replay
        // of this run holds it, and so does the run that keeps it (or, for
        // a still or silence, something that looks just like it).
        entry.whole = false;
        entry.keys.push_back(key);
        entry.shared.emplace(key,
                             Shared{p.at_us, static_cast<std::uint32_t>(entry.keys.size() - 1)});
        continue;
      }
      earlier = place;
    } else {
      const std::int64_t ms = millisecond_of(p.source_us);
      key = place_key(p.print, ms);
      if (!places_.try_emplace(key, place).second) {
        entry.whole = false;
        continue;
      }
      auto& times = prints_[p.print];
      ++times.count;
      times.millisecond = ms;
    }
    entry.keys.push_back(key);
  }
  entry.keys.shrink_to_fit();
  remembered_ += entry.keys.size();
  order_.push_back(std::move(entry));
  while (remembered_ > max_packets_ && order_.size() > 1) {
    const auto& oldest = order_.front();
    // What it keeps twice is told as it stands: it can no longer be cut.
    std::size_t settled = 0;
    while (settled < twice_.size() && twice_[settled].segment <= oldest.segment) ++settled;
    twice_settled_us_ += told_twice(0, settled);
    twice_.erase(twice_.begin(), twice_.begin() + static_cast<std::ptrdiff_t>(settled));
    for (auto key : oldest.keys) {
      auto it = places_.find(key);
      if (it == places_.end() || it->second.segment != oldest.segment) continue;
      if (auto n = prints_.find(it->second.print); n != prints_.end() && --n->second.count == 0) {
        prints_.erase(n);
      }
      places_.erase(it);
    }
    for (auto print : oldest.repeating) {
      if (auto n = repeating_.find(print); n != repeating_.end() && --n->second == 0) {
        repeating_.erase(n);
      }
    }
    remembered_ -= oldest.keys.size();
    order_.pop_front();
  }
}

// A cut segment's out point reaches to where the run that holds its tail
// starts, while that run follows it in the recording.
void Replays::settle_joins() {
  for (auto it = joins_.begin(); it != joins_.end();) {
    auto& plan = plans_[it->first];
    if (plans_[it->second].repeat || plan.repeat) {
      plan.join_us.reset();
      it = joins_.erase(it);
      continue;
    }
    plan.join_us = *starts_[it->second] - *plan.source_offset_us;
    ++it;
  }
}

// Whether a segment before t's still keeps the packet t repeats: the one
// it was told against, or, once that went, the key's place now or a segment
// holding it too.
bool Replays::kept_before(const Twice& t) const {
  if (kept(t.copy_segment, t.copy_at_us)) return true;
  auto place = places_.find(t.key);
  if (place == places_.end()) return false;
  if (place->second.segment < t.segment && left_in(place->second)) return true;
  return std::any_of(order_.begin(), order_.end(), [&](const Remembered& r) {
    auto at = r.shared.find(t.key);
    return r.segment < t.segment && at != r.shared.end() && kept(r.segment, at->second.at_us);
  });
}

// Seconds of twice_[from, to) that the recording still holds twice: per
// run, the span its packets cover while both they and what they repeat stay.
std::int64_t Replays::told_twice(std::size_t from, std::size_t to) const {
  std::int64_t total = 0;
  std::map<std::int64_t, std::int64_t> spans;
  for (std::size_t i = from; i < to; ++i) {
    const auto& t = twice_[i];
    if (i > from && twice_[i - 1].segment != t.segment) spans.clear();
    if (!kept(t.segment, t.at_us) || !kept_before(t)) continue;
    const auto added = add_span(spans, t.from_us, t.to_us);
    total += added;
  }
  return total;
}

std::uint64_t Replays::kept_bytes() const {
  std::uint64_t total = 0;
  for (const auto& plan : plans_) total += plan.kept_bytes();
  return total;
}

std::optional<std::string> Replays::note() const {
  std::vector<std::string> pieces;
  if (left_out_us_ > 0) {
    pieces.push_back("left out " + seconds_text(left_out_us_) +
                     " s of the broadcast that the stream sent again");
  }
  if (const auto twice = twice_settled_us_ + told_twice(0, twice_.size()); twice > 0) {
    pieces.push_back("kept " + seconds_text(twice) +
                     " s that look like what was recorded before, so they may be a repeat");
  }
  if (pieces.empty()) return std::nullopt;
  std::string text = pieces.front();
  for (std::size_t i = 1; i < pieces.size(); ++i) text += "; " + pieces[i];
  return text;
}

}  // namespace qmv::record
