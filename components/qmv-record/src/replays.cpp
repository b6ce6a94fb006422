#include "qmv/record/replays.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_map>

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

std::vector<PlacedPacket> place_on_source_clock(const SegmentRead& read) {
  std::vector<PlacedPacket> run;
  if (!read.source_offset_us) return run;
  run.reserve(read.packets.size());
  for (const auto& p : read.packets) {
    run.push_back({p.print, static_cast<std::uint32_t>(p.print >> 56),
                   p.at_us + *read.source_offset_us, p.at_us, p.length_us, p.bytes});
  }
  return run;
}

namespace {

// Where a stream-copy cut may begin so that only packets for which `gone`
// holds are left out: the earliest segment time after the last packet that
// must stay; nothing when the last packet must stay.
template <typename Packets, typename Gone>
std::optional<std::int64_t> cut_from(const Packets& packets, Gone gone) {
  std::optional<std::int64_t> must_stay;
  for (const auto& p : packets) {
    if (!gone(p)) must_stay = std::max(must_stay.value_or(p.at_us), p.at_us);
  }
  std::optional<std::int64_t> from;
  for (const auto& p : packets) {
    if (must_stay && p.at_us <= *must_stay) continue;
    from = std::min(from.value_or(p.at_us), p.at_us);
  }
  return from;
}

}  // namespace

std::optional<std::uint64_t> Replays::find(std::uint64_t print, std::int64_t source_us) const {
  const std::int64_t ms = millisecond_of(source_us);
  for (std::int64_t m : {ms, ms - 1, ms + 1}) {
    const auto key = place_key(print, m);
    auto it = places_.find(key);
    if (it != places_.end() && std::llabs(it->second.source_us - source_us) < kSameTimeUs) {
      return key;
    }
  }
  return std::nullopt;
}

// The proof rule. A packet is proven sent before when a kept packet holds
// its print at its source time and the media moves there: its print is at
// that one source time in the recording and in this run. Between two such
// packets, the run's other packets at their recorded source times (the
// silence beside moving pictures) are proven with them. A still picture or
// silence alone proves nothing, however well it matches.
std::vector<Replays::Evidence> Replays::weigh(const std::vector<PlacedPacket>& run) const {
  std::unordered_map<std::uint64_t, std::uint32_t> in_run;
  for (const auto& p : run) ++in_run[p.print];
  auto recorded = [&](std::uint64_t print) {
    auto it = prints_.find(print);
    return it == prints_.end() ? 0u : it->second;
  };
  std::vector<Evidence> evidence(run.size());
  std::int64_t from = std::numeric_limits<std::int64_t>::max();
  std::int64_t to = std::numeric_limits<std::int64_t>::min();
  std::vector<bool> moving(run.size());
  for (std::size_t i = 0; i < run.size(); ++i) {
    const auto& p = run[i];
    auto& e = evidence[i];
    e.place = find(p.print, p.source_us);
    moving[i] = in_run[p.print] == 1 && recorded(p.print) <= 1;
    // Moving media recorded at another time: the clock leapt or went back.
    e.looks_recorded = e.place || (moving[i] && recorded(p.print) == 1);
    if (e.place && moving[i]) {
      from = std::min(from, p.source_us);
      to = std::max(to, p.source_us + static_cast<std::int64_t>(p.length_us));
    }
  }
  for (std::size_t i = 0; i < run.size(); ++i) {
    const auto& p = run[i];
    evidence[i].proven =
        evidence[i].place && (moving[i] || (p.source_us >= from && p.source_us < to));
  }
  return evidence;
}

bool Replays::removed(const Place& place) const {
  const auto& plan = plans_[place.segment];
  return plan.repeat || (plan.outpoint_us && place.at_us > *plan.outpoint_us);
}

// The note's seconds for a stretch left out: the span of its packets on the
// source's clock, less what an earlier leaving out of the same packets
// counted already (a stretch sent three times is left out twice but counts
// once).
std::int64_t Replays::count_left_out(const std::vector<std::uint64_t>& keys) {
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  for (auto key : keys) {
    auto it = places_.find(key);
    if (it == places_.end() || it->second.counted) continue;
    it->second.counted = true;
    spans.emplace_back(it->second.source_us, it->second.source_us + it->second.length_us);
  }
  return distinct_us(std::move(spans));
}

void Replays::judge(SegmentRead read) {
  const std::size_t index = plans_.size();
  SegmentPlan plan;
  plan.name = read.name;
  plan.size = read.size;
  plan.source_offset_us = read.source_offset_us;
  std::map<std::uint64_t, std::int64_t> last_at;
  for (std::size_t i = 0; i < read.packets.size(); ++i) {
    const auto& p = read.packets[i];
    plan.payload += p.bytes;
    plan.first_us = i == 0 ? p.at_us : std::min(plan.first_us, p.at_us);
    plan.end_us = i == 0 ? p.at_us + p.length_us : std::max(plan.end_us, p.at_us + p.length_us);
    last_at[p.print >> 56] = p.at_us;
  }
  plan.count = std::move(read.count);
  last_at_.push_back(std::move(last_at));
  whole_.push_back(false);

  // Only a segment whose every packet is printed and placed on the source's
  // clock can be judged; the rest is kept as it is.
  const auto run = place_on_source_clock(read);
  if (!plan.readable() || run.empty()) {
    plans_.push_back(std::move(plan));
    return;
  }
  const auto evidence = weigh(run);
  plans_.push_back(std::move(plan));
  auto& self = plans_.back();

  // Its end, from where every packet is proven sent before: those are held
  // by the segments that recorded them first.
  struct At {
    std::int64_t at_us;
    bool proven;
  };
  std::vector<At> times;
  times.reserve(run.size());
  for (std::size_t i = 0; i < run.size(); ++i) times.push_back({run[i].at_us, evidence[i].proven});
  const auto tail = cut_from(times, [](const At& a) { return a.proven; });
  std::int64_t kept_until = std::numeric_limits<std::int64_t>::max();
  if (tail) {
    std::vector<std::uint64_t> held;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < run.size(); ++i) {
      if (run[i].at_us < *tail) continue;
      held.push_back(*evidence[i].place);
      bytes += run[i].bytes;
    }
    left_out_us_ += count_left_out(held);
    if (*tail <= self.first_us) {
      self.repeat = true;
      return;
    }
    kept_until = *tail;
    self.outpoint_us = *tail - 1;
    self.payload_cut = bytes;
  }

  leave_out_earlier(index, read, run, evidence, kept_until);

  // What stays here though it looks like what the recording holds: told.
  std::vector<std::pair<std::int64_t, std::int64_t>> look_alike;
  for (std::size_t i = 0; i < run.size(); ++i) {
    const auto& p = run[i];
    if (p.at_us >= kept_until || !evidence[i].looks_recorded) continue;
    if (evidence[i].place && removed(places_.at(*evidence[i].place))) continue;
    look_alike.emplace_back(p.at_us, p.at_us + p.length_us);
  }
  look_alike_us_ += distinct_us(std::move(look_alike));

  remember(index, run, evidence, kept_until);
}

// Earlier segments whose whole stretch, or whose end, the kept part of this
// run holds, packet for packet and proven: that copy goes, as this run
// starts where it started to decode. A segment this run does not hold all
// of stays as it is.
void Replays::leave_out_earlier(std::size_t index, const SegmentRead& read,
                                const std::vector<PlacedPacket>& run,
                                const std::vector<Evidence>& evidence, std::int64_t kept_until) {
  std::unordered_map<std::uint64_t, bool> held;
  std::map<std::size_t, bool> holders;
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (run[i].at_us >= kept_until || !evidence[i].proven) continue;
    held[*evidence[i].place] = true;
    holders[places_.at(*evidence[i].place).segment] = true;
  }
  const auto& self = plans_[index];
  for (const auto& [j, unused] : holders) {
    auto& earlier = plans_[j];
    if (j == index || !whole_[j] || earlier.repeat || !earlier.source_offset_us ||
        earlier.count->signature != self.count->signature) {
      continue;
    }
    auto remembered = std::find_if(order_.begin(), order_.end(),
                                   [j](const Remembered& r) { return r.segment == j; });
    if (remembered == order_.end()) continue;
    struct Packet {
      std::uint64_t key;
      std::int64_t at_us;
      bool gone;
    };
    std::vector<Packet> packets;
    bool known = true;
    for (const auto& [key, at_us] : remembered->keys) {
      if (earlier.outpoint_us && at_us > *earlier.outpoint_us) continue;
      auto it = places_.find(key);
      if (it == places_.end() || it->second.segment != j) {
        known = false;
        break;
      }
      const Place& p = it->second;
      bool gone = held.contains(key);
      // A run that ended mid-packet leaves a last packet no other run
      // holds: it goes when this run holds a whole packet there.
      if (!gone && last_at_[j].at(p.stream) == p.at_us) {
        for (std::size_t i = 0; i < run.size() && !gone; ++i) {
          const auto& q = run[i];
          gone = q.at_us < kept_until && q.stream == p.stream && q.source_us <= p.source_us &&
                 p.source_us < q.source_us + static_cast<std::int64_t>(q.length_us);
        }
      }
      packets.push_back({key, at_us, gone});
    }
    if (!known) continue;
    const auto from = cut_from(packets, [](const Packet& p) { return p.gone; });
    if (!from) continue;
    std::vector<std::uint64_t> keys;
    std::uint64_t bytes = 0;
    for (const auto& p : packets) {
      if (p.at_us < *from) continue;
      keys.push_back(p.key);
      bytes += places_.at(p.key).bytes;
    }
    left_out_us_ += count_left_out(keys);
    if (*from <= earlier.first_us) {
      earlier.repeat = true;
      continue;
    }
    earlier.outpoint_us = *from - 1;
    earlier.payload_cut += bytes;
    // This run follows on at its own source time when nothing kept lies
    // between.
    bool next = true;
    for (std::size_t k = j + 1; k < index; ++k) {
      next = next && (plans_[k].repeat || !plans_[k].readable());
    }
    earlier.join_us.reset();
    if (next) {
      earlier.join_us = read.start_us + *read.source_offset_us - *earlier.source_offset_us;
    }
  }
}

void Replays::remember(std::size_t segment, const std::vector<PlacedPacket>& run,
                       const std::vector<Evidence>& evidence, std::int64_t kept_until) {
  Remembered entry{segment, {}};
  entry.keys.reserve(run.size());
  bool whole = true;
  for (std::size_t i = 0; i < run.size(); ++i) {
    const auto& p = run[i];
    if (p.at_us >= kept_until) continue;
    Place place{p.print, static_cast<std::uint32_t>(segment), p.stream, p.source_us, p.at_us, p.length_us,
                p.bytes};
    std::uint64_t key = place_key(p.print, millisecond_of(p.source_us));
    if (evidence[i].place) {
      // The same packet: this segment holds it from now on only when the
      // earlier copy went.
      key = *evidence[i].place;
      auto& earlier = places_.at(key);
      if (!removed(earlier)) {
        whole = false;
        continue;
      }
      place.counted = earlier.counted;
      earlier = place;
    } else if (auto [it, added] = places_.try_emplace(key, place); added) {
      ++prints_[p.print];
    } else {
      whole = false;
      continue;
    }
    entry.keys.emplace_back(key, p.at_us);
  }
  whole_[segment] = whole;
  remembered_ += entry.keys.size();
  order_.push_back(std::move(entry));
  while (remembered_ > max_packets_ && order_.size() > 1) {
    const auto& oldest = order_.front();
    for (const auto& [key, at_us] : oldest.keys) {
      auto it = places_.find(key);
      if (it == places_.end() || it->second.segment != oldest.segment) continue;
      if (auto n = prints_.find(it->second.print); n != prints_.end() && --n->second == 0) {
        prints_.erase(n);
      }
      places_.erase(it);
    }
    remembered_ -= oldest.keys.size();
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
  if (left_out_us_ > 0) {
    pieces.push_back("left out " + seconds_text(left_out_us_) +
                     " s of the broadcast that the stream sent again");
  }
  if (look_alike_us_ > 0) {
    pieces.push_back("kept " + seconds_text(look_alike_us_) +
                     " s that look like what was recorded before, so they may be a repeat");
  }
  if (pieces.empty()) return std::nullopt;
  std::string text = pieces.front();
  for (std::size_t i = 1; i < pieces.size(); ++i) text += "; " + pieces[i];
  return text;
}

}  // namespace qmv::record
