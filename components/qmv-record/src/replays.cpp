#include "qmv/record/replays.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "qmv/record/recorder.hpp"

namespace qmv::record {

namespace {

// One key for a print at one source time.
std::uint64_t at_time(std::uint64_t print, std::int64_t dts) {
  return print ^ (static_cast<std::uint64_t>(dts) * 0x9E3779B97F4A7C15ull);
}

std::string seconds_text(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", seconds);
  return buf;
}

}  // namespace

double SegmentPlan::seconds_left_out() const {
  if (repeat) return std::max(0.0, end - first);
  if (outpoint_us) return std::max(0.0, end - static_cast<double>(*outpoint_us) / 1e6);
  return 0;
}

std::uint64_t SegmentPlan::kept_bytes() const {
  if (repeat) return 0;
  if (!outpoint_us || payload == 0) return size;
  const auto kept = static_cast<double>(payload - std::min(payload, payload_cut));
  return static_cast<std::uint64_t>(static_cast<double>(size) * kept /
                                    static_cast<double>(payload));
}

void Replays::add(const std::filesystem::path& ffmpeg, const std::filesystem::path& dir,
                  const std::string& name) {
  const std::size_t index = plans_.size();
  SegmentPlan plan;
  plan.name = name;
  plan.size = record::file_size(dir / name);

  std::uint64_t printed = 0;
  std::uint64_t repeated = 0;
  std::uint64_t fresh = 0;
  bool first_packet = true;
  bool have_time = false;
  // Where this segment's first packet was recorded before, when it was.
  std::optional<Place> head;
  // Per earlier segment: its packet bytes this one sends again.
  std::map<std::size_t, std::uint64_t> again_in;
  std::unordered_set<std::uint64_t> again_prints;
  std::map<std::uint64_t, std::uint64_t> last_prints;
  std::map<std::uint64_t, double> latest_at;
  std::deque<std::pair<std::uint64_t, Place>> latest;

  plan.count = count_packets(ffmpeg, dir / name, [&](const PacketPrint& p) {
    ++printed;
    plan.payload += p.size;
    if (!have_time || p.at < plan.first) plan.first = p.at;
    plan.end = have_time ? std::max(plan.end, p.at + p.seconds) : p.at + p.seconds;
    have_time = true;
    last_prints[p.stream] = p.key;
    auto& newest = latest_at[p.stream];
    newest = std::max(newest, p.at);

    // Sent again: what a recorded packet holds, at a source time already
    // recorded on its stream.
    auto seen = by_print_.find(p.key);
    auto last = last_at_.find(p.stream);
    if (seen != by_print_.end() && last != last_at_.end() && p.at <= last->second) {
      ++repeated;
      auto exact = by_print_and_time_.find(at_time(p.key, p.dts));
      const Place& place = exact != by_print_and_time_.end() ? exact->second : seen->second;
      if (first_packet) head = place;
      again_in[place.segment] += p.size;
      if (again_prints.size() < kMaxPackets) again_prints.insert(p.key);
    } else {
      ++fresh;
    }
    first_packet = false;
    latest.emplace_back(p.key, Place{index, p.dts, p.at});
    if (latest.size() > kMaxPackets) latest.pop_front();
  });

  // Only a segment whose every packet has a print can be judged.
  if (!plan.readable() || printed != plan.count->packets) {
    plans_.push_back(std::move(plan));
    last_prints_.emplace_back();
    return;
  }
  if (fresh == 0) {
    // Nothing the recording does not hold already.
    plan.repeat = true;
    plans_.push_back(std::move(plan));
    last_prints_.emplace_back();
    return;
  }

  // A segment that starts with a stretch the recording holds and goes on
  // with new media: the earlier segments' copy of that stretch is cut, when
  // this one holds all of it (it holds their last packets) and they can be
  // merged with it.
  if (repeated > 0 && head && head->segment < index) {
    bool covered = true;
    for (std::size_t j = head->segment; j < index && covered; ++j) {
      const auto& earlier = plans_[j];
      if (earlier.repeat || !earlier.readable()) continue;
      covered = earlier.count->signature == plan.count->signature;
      for (const auto& [stream, print] : last_prints_[j]) {
        covered = covered && again_prints.contains(print);
      }
    }
    if (covered) {
      for (std::size_t j = head->segment + 1; j < index; ++j) {
        if (plans_[j].readable()) plans_[j].repeat = true;
      }
      auto& cut = plans_[head->segment];
      if (head->at <= cut.first) {
        cut.repeat = true;
      } else {
        // A microsecond early: the packet at the cut goes too.
        auto us = static_cast<std::int64_t>(std::floor(head->at * 1e6)) - 1;
        if (!cut.outpoint_us || us < *cut.outpoint_us) {
          cut.outpoint_us = us;
          cut.payload_cut = again_in[head->segment];
        }
      }
    }
  }

  for (const auto& [stream, at] : latest_at) {
    auto& last = last_at_[stream];
    last = std::max(last, at);
  }
  std::vector<std::pair<std::uint64_t, Place>> kept(latest.begin(), latest.end());
  remember(index, std::move(kept));
  plans_.push_back(std::move(plan));
  last_prints_.push_back(std::move(last_prints));
}

void Replays::remember(std::size_t segment, std::vector<std::pair<std::uint64_t, Place>> latest) {
  std::vector<std::pair<std::uint64_t, std::int64_t>> keys;
  keys.reserve(latest.size());
  for (const auto& [print, place] : latest) {
    by_print_[print] = place;
    by_print_and_time_[at_time(print, place.dts)] = place;
    keys.emplace_back(print, place.dts);
  }
  remembered_ += keys.size();
  order_.emplace_back(segment, std::move(keys));
  // The oldest segments are forgotten so that memory stays bounded however
  // long the recording.
  while (remembered_ > kMaxPackets && order_.size() > 1) {
    const auto& [oldest, prints] = order_.front();
    for (const auto& [print, dts] : prints) {
      if (auto it = by_print_.find(print); it != by_print_.end() && it->second.segment == oldest)
        by_print_.erase(it);
      auto exact = by_print_and_time_.find(at_time(print, dts));
      if (exact != by_print_and_time_.end() && exact->second.segment == oldest)
        by_print_and_time_.erase(exact);
    }
    remembered_ -= prints.size();
    order_.pop_front();
  }
}

std::uint64_t Replays::kept_bytes() const {
  std::uint64_t total = 0;
  for (const auto& plan : plans_) total += plan.kept_bytes();
  return total;
}

std::optional<std::string> Replays::note() const {
  double seconds = 0;
  std::string pieces;
  for (const auto& plan : plans_) {
    if (!plan.repeat && !plan.outpoint_us) continue;
    seconds += plan.seconds_left_out();
    if (!pieces.empty()) pieces += ", ";
    pieces += plan.name;
    if (!plan.repeat) {
      pieces += " after " +
                seconds_text(static_cast<double>(*plan.outpoint_us) / 1e6 - plan.first) + " s";
    }
  }
  if (pieces.empty()) return std::nullopt;
  return "left out " + seconds_text(seconds) + " s the stream sent again: " + pieces;
}

}  // namespace qmv::record
