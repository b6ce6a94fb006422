// The repeat rule on its own, over segments described packet by packet.
#include "qmv/record/replays.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <set>

#include <string>
#include <vector>

namespace qmv::record {
namespace {

constexpr std::int64_t kSecond = 1'000'000;

// One stream, one packet a second from `from` (segment seconds) on, each
// holding what `content(i)` says; the source's clock is at `offset`
// seconds at the segment's time 0, or unknown.
struct Segment {
  int from = 0;
  int count = 0;
  std::optional<int> offset = 0;
  // Moving pictures: every second holds something else. A still: the same.
  bool still = false;
  int content_base = 0;
  bool unreadable = false;
  // A last half packet that no other run holds (a run that ended mid-way).
  bool torn_end = false;
  // The source's clock leaps by leap_by seconds at this segment second,
  // inside the run: the run's report only gives where it started.
  std::optional<int> leap_at = std::nullopt;
  int leap_by = 0;
};

SegmentRead read_of(const std::string& name, const Segment& s) {
  SegmentRead read;
  read.name = name;
  read.size = 1000 * static_cast<std::uint64_t>(s.count);
  PacketCount count;
  count.signature = {"#media_type 0: video", "#codec_id 0: h264"};
  count.packets = s.unreadable ? 0 : static_cast<std::uint64_t>(s.count);
  read.count = count;
  if (s.offset) read.source_offset_us = *s.offset * kSecond;
  if (s.unreadable) return read;
  for (int i = 0; i < s.count; ++i) {
    const int second = s.from + i;
    // The content at a source second, the same wherever it is recorded.
    const int source_second = second + s.offset.value_or(0) +
                              (s.leap_at && second >= *s.leap_at ? s.leap_by : 0);
    const std::uint64_t content =
        s.still ? 7 : static_cast<std::uint64_t>(s.content_base + source_second + 100);
    read.packets.push_back({content, second * kSecond, kSecond, 100});
  }
  if (s.torn_end) {
    read.packets.push_back({999999, (s.from + s.count) * kSecond - kSecond / 2, kSecond, 50});
    count.packets += 1;
    read.count = count;
  }
  return read;
}

struct Outcome {
  std::string plan;  // per segment: "k" kept, "r" left out, "c<s>" cut at s, "u" unreadable
  std::optional<std::string> note;
};

Outcome judged(const std::vector<Segment>& segments, std::size_t bound = Replays::kMaxPackets) {
  Replays replays(bound);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    replays.judge(read_of("seg_" + std::to_string(i), segments[i]));
  }
  Outcome out;
  for (const auto& plan : replays.plans()) {
    if (!plan.readable()) {
      out.plan += "u";
    } else if (plan.repeat) {
      out.plan += "r";
    } else if (plan.outpoint_us) {
      out.plan += "c" + std::to_string((*plan.outpoint_us + 1) / kSecond);
    } else {
      out.plan += "k";
    }
    out.plan += " ";
  }
  out.note = replays.note();
  return out;
}

TEST(Replays, LeavesOutOnlyWhatTheSourcesClockProvesSentAgain) {
  const std::string again = " s of the broadcast that the stream sent again";
  const std::string maybe = " s that look like what was recorded before, so they may be a repeat";
  struct Case {
    std::string what;
    std::vector<Segment> segments;
    Outcome expected;
    std::size_t bound = Replays::kMaxPackets;
  };
  const std::vector<Case> cases = {
      {"new broadcast after new broadcast", {{0, 10}, {10, 10}}, {"k k ", {}}},
      {"a reconnect behind the live edge: the earlier copy is cut",
       {{0, 10}, {6, 10}},
       {"c6 k ", "left out 4.0" + again}},
      {"the same in segments whose runs started at other source times",
       {{0, 10, 100}, {0, 10, 106}},
       {"c6 k ", "left out 4.0" + again}},
      {"a still stretch behind the live edge proves nothing by itself",
       {{0, 10, 0, true}, {6, 10, 0, true}},
       {"k k ", "kept 4.0" + maybe}},
      {"a server replaying moving pictures, twice: counted once",
       {{0, 10}, {0, 10}, {0, 10}},
       {"k r r ", "left out 10.0" + again}},
      {"a clock that started again with a still: kept, and said so",
       {{0, 10, 0, true}, {0, 10, 0, true}},
       {"k k ", "kept 10.0" + maybe}},
      {"a still whose clock went back after an outage: kept, and said so",
       {{0, 60, 0, true}, {0, 20, 15, true}},
       {"k k ", "kept 20.0" + maybe}},
      {"a still on a clock started again, joined mid-way: kept",
       {{0, 10, 0, true}, {3, 5, 0, true}},
       {"k k ", "kept 5.0" + maybe}},
      {"a frozen edge over a still: every copy kept is told",
       {{0, 6, 0, true}, {0, 6, 0, true}, {0, 6, 0, true}},
       {"k k k ", "kept 12.0" + maybe}},
      {"a stale edge's run between two runs of the live edge stays",
       {{20, 3}, {14, 3}, {21, 3}},
       {"c21 k k ", "left out 2.0" + again}},
      {"a run on another clock between two runs of one clock stays",
       {{0, 10}, {0, 5, -1000, false, 5000}, {6, 10}},
       {"c6 k k ", "left out 4.0" + again}},
      {"a source clock below zero", {{0, 10, -100}, {6, 10, -100}}, {"c6 k ", "left out 4.0" + again}},
      {"a clock that leapt inside a run, then a reconnect: the overlap is told",
       {{.count = 20, .leap_at = 10, .leap_by = 3600}, {0, 10, 3612}},
       {"k k ", "kept 8.0" + maybe}},
      {"a clock that went back for new media", {{0, 10}, {0, 10, 0, false, 1000}}, {"k k ", {}}},
      {"a stretch only partly recorded before is not a proven repeat",
       {{0, 10}, {5, 10, 0, false, 1000}},
       {"k k ", {}}},
      {"a torn last packet of the earlier run does not stop its cut",
       {{.count = 10, .torn_end = true}, {6, 10}},
       {"c6 k ", "left out 4.5" + again}},
      {"an unreadable segment between stays as it is",
       {{0, 10}, {.count = 3, .unreadable = true}, {6, 10}},
       {"c6 u k ", "left out 4.0" + again}},
      {"a run that did not say where the source started is kept",
       {{0, 10}, {6, 10, std::nullopt}},
       {"k k ", {}}},
      {"segments in between that the next run holds whole go",
       {{0, 4}, {4, 4}, {2, 10}},
       {"c2 r k ", "left out 6.0" + again}},
      {"packets beyond the bound are forgotten: nothing proves the replay",
       {{0, 10}, {10, 10}, {0, 10}},
       {"k k k ", {}},
       10},
      {"within the bound the replay is proven",
       {{0, 10}, {10, 10}, {0, 10}},
       {"k k r ", "left out 10.0" + again},
       20},
  };
  for (const auto& c : cases) {
    const auto out = judged(c.segments, c.bound);
    EXPECT_EQ(out.plan, c.expected.plan) << c.what;
    EXPECT_EQ(out.note, c.expected.note) << c.what;
  }
}


// A generated broadcast on a 50 ms grid: pictures every 100 ms and, with
// sound, audio every 50 ms; stretches of moving media and of a still slate
// (with silence). Its clock leaps, goes back, starts again, sits below
// zero or near the MPEG-TS wrap. Runs take stretches of it as a live
// source hands them out: at the edge, after a drop, behind a stale edge,
// again from the same start (a frozen edge, a replaying server), with a
// clock that starts again per connection.
struct Generated {
  static constexpr std::int64_t kTickUs = 50'000;
  static constexpr std::int64_t kFileStartUs = 1'400'000;
  struct Copy {
    int stream;
    int tick;
    bool moving;
    std::int64_t true_source_us;
    std::int64_t placed_us;
  };
  std::vector<SegmentRead> reads;
  std::vector<std::vector<Copy>> copies;  // per run, in file order
};

Generated generate(std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](int from, int to) { return std::uniform_int_distribution<int>(from, to)(rng); };
  const int ticks = 400;
  const int sound = pick(0, 2);  // none, moving, silence throughout
  // Per tick: still slate kind (0 = moving) and the clock's offset.
  std::vector<int> still(ticks, 0);
  for (int at = 0; at < ticks;) {
    const int length = pick(10, 160);
    const int kind = pick(0, 2);
    for (int t = at; t < std::min(ticks, at + length); ++t) still[t] = kind;
    at += length;
  }
  const std::int64_t starts[] = {0, 1000 * kSecond, -30 * kSecond, 95'440 * kSecond};
  std::vector<std::int64_t> offset(ticks, starts[pick(0, 3)]);
  for (int changes = pick(0, 3); changes > 0; --changes) {
    const int at = pick(1, ticks - 1);
    std::int64_t to = offset[at];
    switch (pick(0, 3)) {
      case 0: to += 3600 * kSecond; break;                  // leaps
      case 1: to -= 50 * kSecond; break;                    // goes back
      case 2: to = -at * Generated::kTickUs; break;         // starts again
      default: to -= 95'443 * kSecond + 717'689; break;     // wraps
    }
    for (int t = at; t < ticks; ++t) offset[t] = to;
  }
  auto print = [&](int stream, int tick) -> std::uint64_t {
    const std::uint64_t high = static_cast<std::uint64_t>(stream) << 56;
    if (stream == 1 && sound == 2) return high | 7;
    if (still[tick]) return high | static_cast<std::uint64_t>(still[tick]);
    return high | static_cast<std::uint64_t>(1000 + tick);
  };

  Generated g;
  int edge = pick(0, 100) & ~1;
  int last_start = edge;
  int last_length = 40;
  for (int runs = pick(2, 7), r = 0; r < runs; ++r) {
    int start = edge;
    int length = pick(2, 80) * 2;
    switch (pick(0, 5)) {
      case 0: start = edge + pick(0, 40); break;       // after a drop
      case 1: start = edge - pick(1, 40); break;       // behind the edge
      case 2: start = edge - pick(40, 200); break;     // a stale edge
      case 3: start = last_start; length = last_length; break;  // frozen, replayed
      default: break;                                  // at the edge
    }
    start = std::clamp(start & ~1, 0, ticks - 2);
    length = std::min(length, ticks - start);
    const bool restarts = pick(0, 4) == 0;  // the server's clock starts at 0
    auto source = [&](int tick) {
      return restarts ? (tick - start) * Generated::kTickUs
                      : tick * Generated::kTickUs + offset[tick];
    };
    SegmentRead read;
    read.name = "seg_" + std::to_string(r);
    PacketCount count;
    count.signature = {"#media_type 0: video"};
    if (sound) count.signature.push_back("#media_type 1: audio");
    read.start_us = Generated::kFileStartUs;
    read.source_offset_us = source(start) - Generated::kFileStartUs;
    std::vector<Generated::Copy> copies;
    for (int t = start; t < start + length; ++t) {
      const std::int64_t at = (t - start) * Generated::kTickUs + Generated::kFileStartUs;
      for (int stream = 0; stream < 2; ++stream) {
        if (stream == 0 && t % 2 != 0) continue;
        if (stream == 1 && !sound) continue;
        const auto length_us = static_cast<std::uint32_t>((stream == 0 ? 2 : 1) * Generated::kTickUs);
        read.packets.push_back({print(stream, t), at, length_us, 100});
        copies.push_back({stream, t, still[t] == 0 && !(stream == 1 && sound == 2), source(t),
                          at + *read.source_offset_us});
      }
    }
    count.packets = read.packets.size();
    read.size = 100 * count.packets;
    read.count = count;
    g.reads.push_back(std::move(read));
    g.copies.push_back(std::move(copies));
    last_start = start;
    last_length = length;
    edge = std::max(edge, start + length);
  }
  return g;
}

TEST(Replays, LeavesOutOnlyProvenRepeatsOfGeneratedBroadcasts) {
  int kept_twice = 0;
  for (std::uint32_t seed = 1; seed <= 3000; ++seed) {
    const auto g = generate(seed);
    Replays replays;
    for (const auto& read : g.reads) replays.judge(read);
    const auto& plans = replays.plans();
    std::map<std::pair<int, int>, int> sent, kept;
    std::map<std::pair<int, int>, std::set<std::int64_t>> placed_at;
    std::vector<std::pair<std::int64_t, std::int64_t>> left_out;
    std::set<std::pair<int, int>> twice_at_one_time;
    for (std::size_t r = 0; r < plans.size(); ++r) {
      for (std::size_t i = 0; i < g.copies[r].size(); ++i) {
        const auto& c = g.copies[r][i];
        const auto id = std::pair{c.stream, c.tick};
        ++sent[id];
        const auto at = g.reads[r].packets[i].at_us;
        const bool in = !plans[r].repeat && (!plans[r].outpoint_us || at <= *plans[r].outpoint_us);
        if (in) {
          ++kept[id];
        } else {
          const std::int64_t from = c.tick * Generated::kTickUs;
          left_out.emplace_back(from, from + g.reads[r].packets[i].length_us);
        }
        if (c.moving && c.placed_us == c.true_source_us &&
            !placed_at[id].insert(c.true_source_us).second) {
          twice_at_one_time.insert(id);
        }
      }
    }
    // What was left out, each stretch of the broadcast once.
    std::sort(left_out.begin(), left_out.end());
    std::int64_t left_us = 0, reach = std::numeric_limits<std::int64_t>::min();
    for (auto [from, to] : left_out) {
      from = std::max(from, reach);
      if (to > from) left_us += to - from, reach = to;
    }
    const auto note = replays.note().value_or("");
    bool ok = true;
    for (const auto& [id, n] : sent) {
      if (!kept.contains(id)) {
        ADD_FAILURE() << "seed " << seed << ": packet " << id.first << "/" << id.second << " lost";
        ok = false;
        break;
      }
    }
    char said[64] = "";
    if (left_us > 0) std::snprintf(said, sizeof said, "left out %.1f s", left_us / 1e6);
    if (note.find("left out") != std::string::npos || left_us > 0) {
      if (note.find(said) != 0) {
        ADD_FAILURE() << "seed " << seed << ": note \"" << note << "\", left out " << left_us;
        ok = false;
      }
    }
    for (const auto& id : twice_at_one_time) {
      if (kept[id] > 1) {
        ++kept_twice;
        if (note.find("may be a repeat") == std::string::npos) {
          ADD_FAILURE() << "seed " << seed << ": packet " << id.first << "/" << id.second
                        << " kept twice untold";
          ok = false;
        }
        break;
      }
    }
    if (!ok) break;
  }
  std::printf("schedules keeping a proven repeat: %d\n", kept_twice);
}

}  // namespace
}  // namespace qmv::record
