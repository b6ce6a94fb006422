// The judge's remembered timeline: each segment's packets as read, placed
// on the source's clock, and what the recording keeps of them (places by
// print and source time, how often each print is kept, each run's pieces).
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

namespace {

std::int64_t to_us(double seconds) {
  return static_cast<std::int64_t>(std::llround(seconds * 1e6));
}

}  // namespace

// How often each print comes in the run, for those that come more than
// once.
PrintCounts times_in_run(const std::vector<PlacedPacket>& run) {
  std::vector<std::uint64_t> prints;
  prints.reserve(run.size());
  for (const auto& p : run) prints.push_back(p.print);
  std::sort(prints.begin(), prints.end());
  std::vector<PrintCounts::Entry> again;
  for (std::size_t i = 0, j = 0; i < prints.size(); i = j) {
    for (j = i + 1; j < prints.size() && prints[j] == prints[i];) ++j;
    if (j - i > 1) again.emplace_back(prints[i], static_cast<std::uint32_t>(j - i));
  }
  return PrintCounts(std::move(again));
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

const Replays::Remembered* Replays::remembered(std::size_t segment) const {
  auto it = std::find_if(order_.begin(), order_.end(),
                         [segment](const Remembered& r) { return r.segment == segment; });
  return it == order_.end() ? nullptr : &*it;
}

bool Replays::left_in(const Place& place) const {
  return kept(place.segment, place.stream(), place.at_us);
}

bool after_start(const std::vector<StreamStart>& starts, std::uint64_t stream, std::int64_t at_us) {
  for (const auto& start : starts) {
    if (start.stream == stream) return start.from_us && at_us >= *start.from_us;
  }
  return true;
}

bool Replays::kept(std::uint32_t segment, std::uint64_t stream, std::int64_t at_us) const {
  const auto& plan = plans_[segment];
  return !plan.repeat && !(plan.outpoint_us && at_us > *plan.outpoint_us) &&
         after_start(plan.head_cut, stream, at_us);
}

bool Replays::Cut::leaves(std::uint64_t stream, std::int64_t at_us) const {
  return head.empty() ? at_us >= from_us : !after_start(head, stream, at_us);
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
  const auto seg = static_cast<std::uint32_t>(segment);
  // Of a run longer than the bound only its last packets: its oldest can
  // never be the copy that a replay of its live edge, or a reconnect a
  // little behind it, repeats.
  std::size_t kept_packets = 0;
  for (const auto& p : run) kept_packets += kept(seg, p.stream(), p.at_us);
  std::size_t to_forget = kept_packets > max_packets_ ? kept_packets - max_packets_ : 0;
  entry.keys.reserve(kept_packets - to_forget);
  for (std::size_t i = 0; i < run.size(); ++i) {
    const auto& p = run[i];
    if (!kept(seg, p.stream(), p.at_us)) continue;  // left out already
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

}  // namespace qmv::record
