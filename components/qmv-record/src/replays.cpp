// The judge's plan: for each segment as it is read, what of it and of the
// segments before it the merge leaves out, checked before anything leaves;
// and the note that tells it.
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

}  // namespace

std::uint64_t SegmentPlan::kept_bytes() const {
  if (repeat) return 0;
  if ((!outpoint_us && head_cut.empty()) || payload == 0) return size;
  const auto kept = static_cast<double>(payload - std::min(payload, payload_cut));
  return static_cast<std::uint64_t>(static_cast<double>(size) * kept /
                                    static_cast<double>(payload));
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
  Rule rule = Rule::moving_copies;
  if (holds_any) {
    matched = found;
    for (auto& key : matched) {
      if (key && !left_in(places_.at(*key))) key.reset();
    }
  }
  const auto& match = holds_any ? matched : found;
  const Current current{index, run, found, odd, in_run};
  if (holds_any) {
    odd = odd_packets(run, match);
    const auto proven = proven_copies(run, match, odd, in_run, read.pieces, rule);
    cuts = checked_plan(current, match, proven, rule);
  }
  for (const auto& cut : cuts) apply(cut, current, match);
  if (plans_.back().repeat) return settle_joins();

  // What stays twice, told while both stay: copies and odd packets of
  // packets the recording keeps, and moving media that the recording holds
  // at another time.
  const auto seg = static_cast<std::uint32_t>(index);
  auto twice = [&](std::size_t i, std::uint64_t key) {
    const auto stream = static_cast<std::uint32_t>(run[i].stream());
    if (!kept(seg, stream, run[i].at_us)) return;
    // The segment that keeps the copy: the key's own, or one holding it too.
    const auto& place = places_.at(key);
    std::optional<std::pair<std::uint32_t, std::int64_t>> copy;
    if (left_in(place)) copy.emplace(place.segment, place.at_us);
    for (auto r = order_.rbegin(); !copy && r != order_.rend(); ++r) {
      auto at = r->shared.find(key);
      if (at != r->shared.end() && kept(r->segment, stream, at->second.at_us)) {
        copy.emplace(r->segment, at->second.at_us);
      }
    }
    if (!copy) return;
    twice_.push_back({seg, stream, run[i].at_us, key, copy->first, copy->second, run[i].source_us,
                      run[i].end_us()});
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
  // Proven the edge fetched again but kept all the same (the check found
  // something in it that the recording keeps nowhere else): a later run
  // fetching that edge once more is judged against its first holder too.
  const bool edge_again = rule == Rule::live_edge_fetched_again;
  for (std::size_t i = 0; edge_again && !edge_of && i < run.size(); ++i) {
    if (!match[i]) continue;
    const auto segment = places_.at(*match[i]).segment;
    const Remembered* holder = remembered(segment);
    edge_of = holder != nullptr && holder->edge_of ? *holder->edge_of : segment;
  }
  remember(index, run, found, in_run, read.pieces, edge_of);
  settle_joins();
}

// The plan for the run being judged, checked before anything is left out:
// its own tail, where the segments that recorded it first hold it, proven
// (all of it, and the segment goes), and besides the tails of earlier
// segments that it holds, proven; or the earlier tails holding its own
// tail, it staying whole; or else its start.
std::vector<Replays::Cut> Replays::checked_plan(
    const Current& current, const std::vector<std::optional<std::uint64_t>>& match,
    const std::vector<bool>& proven, Rule rule) const {
  const std::size_t index = current.segment;
  const auto& run = current.run;
  const auto& odd = current.odd;
  const auto& in_run = current.in_run;
  std::vector<Cut> cuts;
  std::vector<std::pair<std::int64_t, bool>> times;
  times.reserve(run.size());
  for (std::size_t i = 0; i < run.size(); ++i) times.emplace_back(run[i].at_us, proven[i]);
  auto copies = proven;
  std::vector<std::size_t> own_tail;
  if (const auto tail = tail_of(times)) {
    own_tail = tail->packets;
    for (std::size_t i : own_tail) copies[i] = false;
    cuts.push_back({index, tail->from_us, rule});
  }
  const bool own_tail_in_part = !cuts.empty() && cuts.front().from_us > plans_.back().first_us;
  if (cuts.empty() || own_tail_in_part) {
    auto earlier = leave_out_earlier(
        run, match, odd, in_run, copies,
        cuts.empty() ? std::nullopt : std::optional(cuts.front().from_us), rule);
    cuts.insert(cuts.end(), earlier.begin(), earlier.end());
  }
  // Checked before anything is left out: nothing leaves whose content
  // the recording does not keep.
  keep_what_no_copy_holds(cuts, current);
  // With only part of its own tail to go, the plan that keeps it whole
  // and leaves out the earlier tails holding it is checked too, and goes
  // where it leaves out more: where a replay's streams end at other
  // points than its holder's, its own last packets (pictures the holder
  // holds, past the sound the holder lacks) would keep the holder's whole
  // tail in for a few packets of its own.
  if (own_tail_in_part) {
    auto instead = leave_out_earlier(run, match, odd, in_run, proven, std::nullopt, rule);
    keep_what_no_copy_holds(instead, current);
    if (holders_left_out(own_tail, instead, current) &&
        packets_left_out(instead, current) > packets_left_out(cuts, current)) {
      cuts = std::move(instead);
    }
  }
  // Neither: its start, where the segment before it holds that.
  if (cuts.empty()) {
    if (auto start = start_held_before(run, match, odd, proven, rule)) {
      cuts.push_back(std::move(*start));
      keep_what_no_copy_holds(cuts, current);
    }
  }
  return cuts;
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
  auto stays = [&](std::size_t segment, std::uint64_t stream, std::int64_t at_us) {
    return kept(static_cast<std::uint32_t>(segment), stream, at_us) &&
           std::none_of(cuts.begin(), cuts.end(), [&](const Cut& c) {
             return c.segment == segment && c.leaves(stream, at_us);
           });
  };
  std::unordered_multimap<std::uint64_t, std::size_t> in_current;
  for (std::size_t i = 0; i < current.found.size(); ++i) {
    if (current.found[i]) in_current.emplace(*current.found[i], i);
  }
  // Whether a packet holding what key holds stays outside segment own.
  auto copy_stays = [&](std::uint64_t key, std::uint64_t print, std::size_t own) {
    const std::uint64_t stream = print >> 56;
    if (auto it = places_.find(key); it != places_.end() && it->second.print == print &&
                                      it->second.segment != own &&
                                      stays(it->second.segment, stream, it->second.at_us)) {
      return true;
    }
    for (const auto& r : order_) {
      if (r.segment == own) continue;
      if (auto at = r.shared.find(key);
          at != r.shared.end() && stays(r.segment, stream, at->second.at_us)) {
        return true;
      }
    }
    if (own == current.segment) return false;
    auto [from, to] = in_current.equal_range(key);
    return std::any_of(from, to, [&](const auto& at) {
      const auto& q = current.run[at.second];
      return stays(current.segment, q.stream(), q.at_us);
    });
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
          stays(current.segment, q.stream(), q.at_us)) {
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
        if (!cut.leaves(stream, p.at_us) ||
            !kept(static_cast<std::uint32_t>(cut.segment), stream, p.at_us) || has_copy(ks[n])) {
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
    if (!cut.head.empty()) {
      // A start left out loses nothing or stays whole.
      cut.head.clear();
      cut.from_us = std::numeric_limits<std::int64_t>::max();
      continue;
    }
    std::optional<std::int64_t> from;
    for (const auto& p : seen) {
      if (p.at_us > *lost_at && p.at_us >= cut.from_us) from = std::min(from.value_or(p.at_us), p.at_us);
    }
    cut.from_us = from.value_or(std::numeric_limits<std::int64_t>::max());
  }
  std::erase_if(cuts, [](const Cut& c) {
    return c.head.empty() && c.from_us == std::numeric_limits<std::int64_t>::max();
  });
}

// Whether a plan's cuts leave out, from the segments that first recorded
// them, the kept packets that these packets of the run hold.
bool Replays::holders_left_out(const std::vector<std::size_t>& packets,
                               const std::vector<Cut>& cuts, const Current& current) const {
  return std::all_of(packets.begin(), packets.end(), [&](std::size_t i) {
    const auto key = current.found[i] ? current.found[i]
                     : i < current.odd.size() ? current.odd[i]
                                               : std::nullopt;
    if (!key) return false;
    const auto& place = places_.at(*key);
    return std::any_of(cuts.begin(), cuts.end(), [&](const Cut& c) {
      return c.segment == place.segment && c.leaves(place.stream(), place.at_us);
    });
  });
}

// How many packets still in the recording a plan's cuts leave out.
std::size_t Replays::packets_left_out(const std::vector<Cut>& cuts, const Current& current) const {
  std::size_t count = 0;
  for (const auto& cut : cuts) {
    for (const auto& p : seen_in(cut.segment, current)) {
      count += cut.leaves(p.stream(), p.at_us) &&
               kept(static_cast<std::uint32_t>(cut.segment), p.stream(), p.at_us);
    }
  }
  return count;
}

// Leaves a checked cut out: the segment's plan, and the seconds told.
void Replays::apply(const Cut& cut, const Current& current,
                    const std::vector<std::optional<std::uint64_t>>& match) {
  auto& plan = plans_[cut.segment];
  const auto segment = static_cast<std::uint32_t>(cut.segment);
  plan.left_out_by = cut.rule;
  bool whole = cut.head.empty() && cut.from_us <= plan.first_us;
  if (cut.segment == current.segment) {
    for (std::size_t i = 0; i < current.run.size(); ++i) {
      if (!cut.leaves(current.run[i].stream(), current.run[i].at_us)) continue;
      // Counted on the clock of the kept packet it repeats.
      const auto key = match[i] ? match[i] : i < current.odd.size() ? current.odd[i] : std::nullopt;
      if (key) {
        const auto& place = places_.at(*key);
        left_out_us_ += add_span(counted_, place.source_us, place.source_us + place.length_us);
      }
      plan.payload_cut += current.run[i].bytes;
    }
    if (!cut.head.empty()) {
      plan.head_cut = cut.head;
    } else if (whole) {
      plan.repeat = true;
    } else {
      plan.outpoint_us = cut.from_us - 1;
    }
    return;
  }
  // A segment whose start went already goes whole when its tail takes
  // everything it keeps.
  if (!plan.head_cut.empty()) {
    const auto seen = seen_in(cut.segment, current);
    whole = std::none_of(seen.begin(), seen.end(), [&](const Seen& p) {
      return p.at_us < cut.from_us && kept(segment, p.stream(), p.at_us);
    });
  }
  std::uint64_t bytes = 0;
  if (const Remembered* r = remembered(cut.segment)) {
    for (auto key : r->keys) {
      auto it = places_.find(key);
      if (it == places_.end() || it->second.segment != segment) continue;
      const auto& place = it->second;
      if (place.at_us < cut.from_us || !kept(segment, place.stream(), place.at_us)) continue;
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
  if (kept(t.copy_segment, t.stream, t.copy_at_us)) return true;
  auto place = places_.find(t.key);
  if (place == places_.end()) return false;
  if (place->second.segment < t.segment && left_in(place->second)) return true;
  return std::any_of(order_.begin(), order_.end(), [&](const Remembered& r) {
    auto at = r.shared.find(t.key);
    return r.segment < t.segment && at != r.shared.end() &&
           kept(r.segment, t.stream, at->second.at_us);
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
    if (!kept(t.segment, t.stream, t.at_us) || !kept_before(t)) continue;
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
