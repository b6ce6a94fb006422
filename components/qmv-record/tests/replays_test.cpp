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
#include <tuple>
#include <vector>

namespace qmv::record {
namespace {

constexpr std::int64_t kSecond = 1'000'000;
constexpr int kPerSecond = 10;
constexpr std::int64_t kPacketUs = kSecond / kPerSecond;

// One stream, ten packets a second from `from` (segment seconds) on for
// `count` seconds. The source's clock is at `offset` seconds at the
// segment's time 0, or unknown; what the packets hold is the broadcast's
// from its second `broadcast` on (by default where the clock says).
struct Segment {
  int from = 0;
  int count = 0;
  std::optional<int> offset = 0;
  // Moving pictures: every packet holds something else. A still: each
  // second's ten packets are the last second's again, as a slate's group
  // of pictures is.
  bool still = false;
  std::optional<int> broadcast = std::nullopt;
  bool unreadable = false;
  // A last part packet that no other run holds (a run that ended mid-way).
  bool torn_end = false;
  // The pieces its run fetched from a playlist.
  std::vector<std::uint64_t> pieces = {};
  // The packet at this place holds something else: torn, or muxed again.
  std::optional<int> odd = std::nullopt;
};

SegmentRead read_of(const std::string& name, const Segment& s) {
  SegmentRead read;
  read.name = name;
  PacketCount count;
  count.signature = {"#media_type 0: video", "#codec_id 0: h264"};
  if (s.offset) read.source_offset_us = *s.offset * kSecond;
  if (s.unreadable) {
    read.count = count;
    return read;
  }
  const int shift = s.broadcast.value_or(s.offset.value_or(0));
  for (int i = 0; i < s.count * kPerSecond; ++i) {
    const int tick = s.from * kPerSecond + i;
    const int broadcast_tick = tick + shift * kPerSecond;
    std::uint64_t content = s.still ? 7 + static_cast<std::uint64_t>(broadcast_tick % kPerSecond)
                                    : static_cast<std::uint64_t>(broadcast_tick + 100'000);
    if (s.odd == i) content += 500'000'000;
    read.packets.push_back({content, tick * kPacketUs, kPacketUs, 100});
  }
  if (s.torn_end) {
    const std::int64_t end = (s.from + s.count) * kSecond;
    read.packets.push_back({999999, end - 40'000, kPacketUs, 50});
  }
  count.packets = read.packets.size();
  read.size = 100 * count.packets;
  read.count = count;
  read.pieces = s.pieces;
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
      {"a server replaying moving pictures, twice: counted once",
       {{0, 10}, {0, 10}, {0, 10}},
       {"k r r ", "left out 10.0" + again}},
      {"a clock that went back for new media", {{0, 10}, {0, 10, 0, false, 1000}}, {"k k ", {}}},
      {"a stretch only partly recorded before is not a proven repeat",
       {{0, 10}, {5, 10, 0, false, 1000}},
       {"k k ", {}}},
      {"a torn last packet of the earlier run does not stop its cut",
       {{.count = 10, .torn_end = true}, {6, 10}},
       {"c6 k ", "left out 4.1" + again}},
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
       10 * kPerSecond},
      {"within the bound the replay is proven",
       {{0, 10}, {10, 10}, {0, 10}},
       {"k k r ", "left out 10.0" + again},
       20 * kPerSecond},
      // A still picture proves nothing: its copies are kept, and told.
      {"a clock that started again with a still",
       {{0, 10, 0, true}, {0, 10, 0, true}},
       {"k k ", "kept 10.0" + maybe}},
      {"a still stretch behind the live edge",
       {{0, 10, 0, true}, {6, 10, 0, true}},
       {"k k ", "kept 4.0" + maybe}},
      {"a still whose clock went back after an outage",
       {{0, 60, 0, true}, {63, 15, -48, true}},
       {"k k ", "kept 15.0" + maybe}},
      {"a frozen edge over a still, every reconnect counted",
       {{0, 6, 0, true}, {0, 6, 0, true}, {0, 6, 0, true}, {0, 6, 0, true}},
       {"k k k k ", "kept 18.0" + maybe}},
      // Fetched again: a playlist left frozen over a slate hands out its
      // pieces once more.
      {"a frozen playlist over a still after a live stretch, its live edge fetched again",
       {{.count = 6, .still = true, .pieces = {1, 2, 3, 4, 5, 6}},
        {.from = 3, .count = 3, .still = true, .pieces = {4, 5, 6}},
        {.from = 3, .count = 3, .still = true, .pieces = {6, 5, 4}},
        {.from = 3, .count = 3, .still = true, .pieces = {4, 5, 6}}},
       {"k r r r ", "left out 3.0" + again}},
      // An encoder that started again over the same slate reuses its first
      // pieces' names and its clock: new broadcast, though it looks alike.
      {"an encoder started again over a still, reusing names from long before",
       {{.count = 6, .still = true, .pieces = {1, 2, 3, 4, 5, 6}},
        {.count = 2, .still = true, .pieces = {1, 2}}},
       {"k k ", "kept 2.0" + maybe}},
      {"pieces fetched again by a run that fetched nothing before them cannot tell",
       {{.count = 3, .still = true, .pieces = {1, 2, 3}},
        {.count = 3, .still = true, .pieces = {1, 2, 3}}},
       {"k k ", "kept 3.0" + maybe}},
      // One packet that differs (torn, muxed again) among copies of moving
      // media does not make the rest new.
      {"a replay of moving pictures with one packet muxed again",
       {{0, 10}, {.count = 10, .odd = 95}},
       {"k r ", "left out 10.0" + again}},
      {"a reconnect behind the live edge whose first packet differs",
       {{0, 10}, {.from = 6, .count = 10, .odd = 0}},
       {"c6 k ", "left out 4.0" + again}},
      {"one differing packet among copies of a still proves nothing",
       {{.count = 6, .still = true}, {.count = 6, .still = true, .odd = 30}},
       {"k k ", "kept 6.0" + maybe}},
      {"a reconnect that fetched a new piece as well proves nothing",
       {{.count = 6, .still = true, .pieces = {1, 2}}, {.count = 6, .still = true, .pieces = {2, 3}}},
       {"k k ", "kept 6.0" + maybe}},
      {"a playlist reusing its pieces' names for new media",
       {{.count = 6, .still = true, .pieces = {1, 2}},
        {.from = 6, .count = 6, .still = true, .pieces = {1, 2}}},
       {"k k ", {}}},
      // What no later run holds stays.
      {"a stale edge between: only the overlap of the runs on each side goes",
       {{20, 3}, {14, 3}, {21, 3}},
       {"c21 k k ", "left out 2.0" + again}},
      {"a run on another clock between two runs of one clock",
       {{0, 10}, {0, 10, -100, false, 5000}, {6, 10}},
       {"c6 k k ", "left out 4.0" + again}},
      {"a source clock below zero", {{0, 10, -30}, {6, 10, -30}}, {"c6 k ", "left out 4.0" + again}},
      {"moving media recorded before at other source times is kept and told",
       {{0, 10}, {6, 10, 3600, false, 0}},
       {"k k ", "kept 4.0" + maybe}},
  };
  for (const auto& c : cases) {
    const auto out = judged(c.segments, c.bound);
    EXPECT_EQ(out.plan, c.expected.plan) << c.what;
    EXPECT_EQ(out.note, c.expected.note) << c.what;
  }
}

// A generated broadcast on a 50 ms grid: audio every tick, pictures every
// other tick, in stretches of moving media and of a still slate (whose
// pictures repeat each group of ten, with silence or with the tone going
// on). Its clock leaps, goes back, starts again, sits below zero or wraps
// as an MPEG-TS clock does. Runs take stretches of it as live sources hand
// them out: at the edge, after a drop, a little behind, behind a stale
// edge, again from the same start (a frozen edge, a replaying server), some
// on a clock that starts at zero with each connection.
class Broadcast {
 public:
  static constexpr std::int64_t kTickUs = 50'000;
  static constexpr std::int64_t kFileStartUs = 1'400'000;

  // A packet the source sent, and where a run placed it.
  struct Sent {
    int stream;
    int tick;
    bool moving;
    std::int64_t source_us;
  };
  struct Run {
    SegmentRead read;
    std::vector<Sent> sent;  // beside read.packets
  };

  explicit Broadcast(std::uint32_t seed) : rng_(seed) {
    const int sound = pick(0, 2);  // none, a tone throughout, a tone with silence on the slate
    for (int at = 0; at < kTicks;) {
      const bool still_stretch = pick(0, 2) == 0;
      const int length = still_stretch ? pick(40, 200) : pick(10, 200);
      for (int t = at; t < std::min(kTicks, at + length); ++t) {
        still_.push_back(still_stretch ? t - at : -1);
      }
      at += length;
    }
    still_.resize(kTicks);
    for (int t = 0; t < kTicks; ++t) {
      const bool audio_still = sound == 2 && still_[t] >= 0;
      prints_[0].push_back(still_[t] >= 0 ? 7 + static_cast<std::uint64_t>(still_[t] / 2 % 10)
                                          : 1000 + static_cast<std::uint64_t>(t));
      prints_[1].push_back((1ull << 56) |
                           (audio_still ? 5 : 1000 + static_cast<std::uint64_t>(t)));
      moving_[0].push_back(still_[t] < 0);
      moving_[1].push_back(!audio_still);
    }
    streams_ = sound ? 2 : 1;
    const std::int64_t starts[] = {0, 1000 * kSecond, -30 * kSecond, 95'440 * kSecond};
    std::int64_t offset = starts[pick(0, 3)];
    int next_change = pick(0, 2) ? pick(1, kTicks - 1) : kTicks;
    for (int t = 0; t < kTicks; ++t) {
      if (t == next_change) {
        switch (pick(0, 3)) {
          case 0: offset += 3600 * kSecond; break;                 // leaps
          case 1: offset -= 50 * kSecond; break;                   // goes back
          case 2: offset = -t * kTickUs; break;                    // starts again
          default: offset -= (1ll << 33) * kSecond / 90'000; break;  // wraps
        }
        next_change = pick(t + 1, kTicks + 200);
      }
      clock_.push_back(t * kTickUs + offset);
    }
  }

  std::vector<Run> runs() {
    std::vector<Run> out;
    int edge = pick(0, 100);
    int last_start = edge;
    int last_length = 40;
    for (int n = pick(2, 8), r = 0; r < n; ++r) {
      int start = edge;
      int length = pick(4, 160);
      switch (pick(0, 5)) {
        case 0: start = edge + pick(1, 40); break;     // after a drop
        case 1: start = edge - pick(1, 40); break;     // a little behind
        case 2: start = edge - pick(40, 200); break;   // behind a stale edge
        case 3: start = last_start; length = last_length; break;  // frozen, replayed
        default: break;                                // at the edge
      }
      start = std::clamp(start & ~1, 0, kTicks - 2);
      length = std::min(length, kTicks - start);
      const bool restarts = pick(0, 4) == 0;
      auto source = [&](int t) { return restarts ? (t - start) * kTickUs : clock_[t]; };
      Run run;
      run.read.name = "seg_" + std::to_string(r);
      PacketCount count;
      count.signature = {"#media_type 0: video"};
      if (streams_ == 2) count.signature.push_back("#media_type 1: audio");
      run.read.start_us = kFileStartUs;
      run.read.source_offset_us = source(start) - kFileStartUs;
      for (int t = start; t < start + length; ++t) {
        for (int stream = 0; stream < streams_; ++stream) {
          if (stream == 0 && t % 2 != 0) continue;
          const auto length_us = static_cast<std::uint32_t>((stream == 0 ? 2 : 1) * kTickUs);
          const std::int64_t at = source(t) - *run.read.source_offset_us;
          run.read.packets.push_back({prints_[stream][t], at, length_us, 100});
          run.sent.push_back({stream, t, moving_[stream][t], source(t)});
        }
      }
      count.packets = run.read.packets.size();
      run.read.size = 100 * count.packets;
      run.read.count = count;
      out.push_back(std::move(run));
      last_start = start;
      last_length = length;
      edge = std::max(edge, start + length);
    }
    return out;
  }

 private:
  static constexpr int kTicks = 600;
  int pick(int from, int to) { return std::uniform_int_distribution<int>(from, to)(rng_); }

  std::mt19937 rng_;
  int streams_ = 1;
  std::vector<int> still_;  // per tick: its place in a still stretch, or -1
  std::vector<std::uint64_t> prints_[2];
  std::vector<bool> moving_[2];
  std::vector<std::int64_t> clock_;
};

// Whatever the schedule, nothing the source sent is lost, what was left out
// is what the note says, and moving media that came twice at one source
// time is in the recording once or told as a possible repeat.
TEST(Replays, GeneratedBroadcastsLoseNothingAndTellWhatTheyLeaveOut) {
  int repeats_kept = 0;
  int repeats_left_out = 0;
  for (std::uint32_t seed = 1; seed <= 4000; ++seed) {
    Broadcast broadcast(seed);
    const auto runs = broadcast.runs();
    Replays replays;
    for (const auto& run : runs) replays.judge(run.read);
    const auto& plans = replays.plans();

    std::map<std::pair<int, int>, int> kept;
    std::map<std::tuple<int, int, std::int64_t>, int> kept_at;  // moving, by source time
    std::vector<std::pair<std::int64_t, std::int64_t>> left_out;
    std::set<std::pair<int, int>> sent;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      const auto& plan = plans[r];
      for (std::size_t i = 0; i < runs[r].sent.size(); ++i) {
        const auto& s = runs[r].sent[i];
        const auto& packet = runs[r].read.packets[i];
        sent.insert({s.stream, s.tick});
        if (!plan.repeat && (!plan.outpoint_us || packet.at_us <= *plan.outpoint_us)) {
          ++kept[{s.stream, s.tick}];
          if (s.moving) ++kept_at[{s.stream, s.tick, s.source_us}];
        } else {
          left_out.emplace_back(s.source_us, s.source_us + packet.length_us);
        }
      }
    }
    for (const auto& id : sent) {
      EXPECT_TRUE(kept.contains(id)) << "seed " << seed << ": stream " << id.first << " tick "
                                     << id.second << " lost";
    }
    const auto note = replays.note().value_or("");
    std::sort(left_out.begin(), left_out.end());
    std::int64_t left_us = 0;
    std::int64_t reach = std::numeric_limits<std::int64_t>::min();
    for (auto [from, to] : left_out) {
      from = std::max(from, reach);
      if (to > from) left_us += to - from, reach = to;
    }
    char said[64];
    std::snprintf(said, sizeof said, "left out %.1f s", static_cast<double>(left_us) / 1e6);
    if (left_us > 0) {
      ++repeats_left_out;
      EXPECT_EQ(note.find(said), 0u) << "seed " << seed << ": " << note << " (" << said << ")";
    } else {
      EXPECT_EQ(note.find("left out"), std::string::npos) << "seed " << seed << ": " << note;
    }
    const bool twice = std::any_of(kept_at.begin(), kept_at.end(),
                                   [](const auto& k) { return k.second > 1; });
    if (twice) {
      ++repeats_kept;
      EXPECT_NE(note.find("may be a repeat"), std::string::npos) << "seed " << seed << ": " << note;
    }
    if (HasFailure()) break;
  }
  std::printf("schedules with repeats left out: %d, with moving repeats kept and told: %d\n",
              repeats_left_out, repeats_kept);
}

}  // namespace
}  // namespace qmv::record
