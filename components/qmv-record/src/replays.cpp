#include "qmv/record/replays.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "qmv/record/recorder.hpp"

namespace qmv::record {

namespace {

// Two runs place one source packet a microsecond or so apart: the run's
// reported start and the segment's own clock are rounded differently.
constexpr std::int64_t kSameTimeUs = 1000;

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

// The length of the union of spans: a stretch sent three times is left
// out twice but counts once.
std::int64_t distinct_us(std::vector<std::pair<std::int64_t, std::int64_t>> spans) {
  std::sort(spans.begin(), spans.end());
  std::int64_t total = 0;
  std::int64_t reach = std::numeric_limits<std::int64_t>::min();
  for (auto [from, to] : spans) {
    from = std::max(from, reach);
    if (to > from) {
      total += to - from;
      reach = to;
    }
  }
  return total;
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

const Replays::Place* Replays::find(std::uint64_t print, std::int64_t source_us) const {
  const std::int64_t ms = millisecond_of(source_us);
  for (std::int64_t m : {ms, ms - 1, ms + 1}) {
    auto it = places_.find(place_key(print, m));
    if (it != places_.end() && std::llabs(it->second.source_us - source_us) < kSameTimeUs) {
      return &it->second;
    }
  }
  return nullptr;
}

void Replays::judge(SegmentRead read) {
  const std::size_t index = plans_.size();
  SegmentPlan plan;
  plan.name = read.name;
  plan.size = read.size;
  plan.source_offset_us = read.source_offset_us;
  std::map<std::uint64_t, std::pair<std::uint64_t, std::int64_t>> last_prints;
  for (std::size_t i = 0; i < read.packets.size(); ++i) {
    const auto& p = read.packets[i];
    plan.payload += p.bytes;
    plan.first_us = i == 0 ? p.at_us : std::min(plan.first_us, p.at_us);
    plan.end_us = i == 0 ? p.at_us + p.length_us : std::max(plan.end_us, p.at_us + p.length_us);
    last_prints[p.print >> 56] = {p.print, p.at_us};
  }
  plan.count = std::move(read.count);
  last_prints_.push_back(std::move(last_prints));

  // Only a segment whose every packet is printed and placed on the source's
  // clock can be judged; the rest is kept as it is.
  if (!plan.readable() || read.packets.empty() || !read.source_offset_us) {
    plans_.push_back(std::move(plan));
    return;
  }
  const std::int64_t offset = *read.source_offset_us;

  // The packets at source times already recorded on their stream ("old"),
  // and where the recording holds each of them.
  std::size_t old = 0;
  std::size_t matched = 0;
  bool mismatched = false;
  std::optional<Place> head;
  std::map<std::size_t, std::uint64_t> again_in;
  std::unordered_map<std::uint64_t, std::uint32_t> matched_prints;
  std::int64_t old_from = std::numeric_limits<std::int64_t>::max();
  std::int64_t old_to = std::numeric_limits<std::int64_t>::min();
  // The latest source time of this segment on each stream.
  std::map<std::uint64_t, std::int64_t> reach_of;
  for (std::size_t i = 0; i < read.packets.size(); ++i) {
    const auto& p = read.packets[i];
    const std::int64_t source = p.at_us + offset;
    auto& reach = reach_of.try_emplace(p.print >> 56, source).first->second;
    reach = std::max(reach, source);
    auto last = last_at_.find(p.print >> 56);
    if (last == last_at_.end() || source > last->second) continue;
    ++old;
    const Place* place = find(p.print, source);
    if (!place) {
      mismatched = true;
      continue;
    }
    ++matched;
    if (i == 0) head = *place;
    again_in[place->segment] += p.bytes;
    ++matched_prints[p.print];
    old_from = std::min(old_from, source);
    old_to = std::max(old_to, source + p.length_us);
  }

  const bool fresh = old < read.packets.size();
  auto keep = [&] {
    remember(index, read);
    plans_.push_back(std::move(plan));
  };
  // Nothing at old times, or something there the recording does not hold:
  // new broadcast (the clock went back for new media).
  if (old == 0 || mismatched) return keep();

  // A run that began inside what an earlier run recorded follows the
  // source's clock. One that began where an earlier run began may be a
  // server sending the same again or a clock that started again with
  // media that looks the same: only content that could not come twice by
  // chance proves the first.
  if (!head || head->first) {
    std::size_t distinct = 0;
    for (const auto& [print, n] : matched_prints) distinct += n == 1 ? 1 : 0;
    if (distinct * 2 < matched) {
      unproven_.emplace_back(old_from, old_to);
      return keep();
    }
  }

  if (!fresh) {
    plan.repeat = true;
    left_out_.emplace_back(plan.first_us + offset, plan.end_us + offset);
    plans_.push_back(std::move(plan));
    return;
  }

  // A segment that starts with a stretch the recording holds and goes on
  // with new media: the earlier segments' copy of that stretch is cut, when
  // this one holds all of it (it holds their last packets) and they can be
  // merged with it. Unreadable segments between are left as they are.
  if (head && head->segment < index) {
    bool covered = true;
    for (std::size_t j = head->segment; j < index && covered; ++j) {
      const auto& earlier = plans_[j];
      if (earlier.repeat || !earlier.readable()) continue;
      covered = earlier.count->signature == plan.count->signature;
      // Its last packet on each stream is held, or this segment goes on
      // past it on that stream (a run that ended mid-packet leaves a last
      // packet no other run holds).
      for (const auto& [stream, last] : last_prints_[j]) {
        auto reach = reach_of.find(stream);
        covered = covered && (matched_prints.contains(last.first) ||
                              (reach != reach_of.end() && earlier.source_offset_us &&
                               reach->second > last.second + *earlier.source_offset_us));
      }
    }
    if (covered) {
      for (std::size_t j = head->segment + 1; j < index; ++j) {
        auto& earlier = plans_[j];
        if (!earlier.readable() || earlier.repeat || !earlier.source_offset_us) continue;
        earlier.repeat = true;
        left_out_.emplace_back(earlier.first_us + *earlier.source_offset_us,
                               earlier.end_us + *earlier.source_offset_us);
      }
      auto& cut = plans_[head->segment];
      if (head->first) {
        cut.repeat = true;
        left_out_.emplace_back(cut.first_us + *cut.source_offset_us,
                               cut.end_us + *cut.source_offset_us);
      } else {
        // A microsecond early: the packet at the cut goes too.
        const std::int64_t us = head->at_us - 1;
        if (!cut.outpoint_us || us < *cut.outpoint_us) {
          cut.outpoint_us = us;
          cut.join_us = read.start_us + offset - *cut.source_offset_us;
          cut.payload_cut = again_in[head->segment];
          left_out_.emplace_back(head->source_us, cut.end_us + *cut.source_offset_us);
        }
      }
    }
  }
  keep();
}

void Replays::remember(std::size_t segment, const SegmentRead& read) {
  const std::int64_t offset = *read.source_offset_us;
  std::vector<std::uint64_t> keys;
  keys.reserve(read.packets.size());
  for (std::size_t i = 0; i < read.packets.size(); ++i) {
    const auto& p = read.packets[i];
    const std::int64_t source = p.at_us + offset;
    const std::uint64_t key = place_key(p.print, millisecond_of(source));
    places_[key] = Place{static_cast<std::uint32_t>(segment), i == 0, source, p.at_us};
    keys.push_back(key);
    auto& last = last_at_[p.print >> 56];
    last = std::max(last, source);
  }
  remembered_ += keys.size();
  order_.emplace_back(segment, std::move(keys));
  while (remembered_ > max_packets_ && order_.size() > 1) {
    const auto& [oldest, oldest_keys] = order_.front();
    for (auto key : oldest_keys) {
      if (auto it = places_.find(key); it != places_.end() && it->second.segment == oldest) {
        places_.erase(it);
      }
    }
    remembered_ -= oldest_keys.size();
    order_.pop_front();
  }
}

std::uint64_t Replays::kept_bytes() const {
  std::uint64_t total = 0;
  for (const auto& plan : plans_) total += plan.kept_bytes();
  return total;
}

std::optional<std::string> Replays::note() const {
  std::vector<std::string> pieces;
  if (auto left = distinct_us(left_out_); left > 0) {
    pieces.push_back("left out " + seconds_text(left) +
                     " s of the broadcast that the stream sent again");
  }
  if (auto kept = distinct_us(unproven_); kept > 0) {
    pieces.push_back("kept " + seconds_text(kept) +
                     " s that look like what was recorded before; the stream's clock started "
                     "again, so they may be a repeat");
  }
  if (pieces.empty()) return std::nullopt;
  std::string text = pieces.front();
  for (std::size_t i = 1; i < pieces.size(); ++i) text += "; " + pieces[i];
  return text;
}

}  // namespace qmv::record
