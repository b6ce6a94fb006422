// The repeat rule on its own, over segments described packet by packet.
#include "qmv/record/replays.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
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
// Ticks of a generated broadcast; a restarted encoder's own count beyond.
constexpr int kTicksInBroadcast = 600;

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
  // A tone beside the pictures, one packet after each, whose packets recur
  // every so many (a test tone).
  std::optional<int> tone = std::nullopt;
  // The tone goes on this many packets past the pictures' end (ffmpeg ends
  // its streams at different points at a stall).
  int sound_past = 0;
  // The tone stops this many packets before the pictures' end (the other
  // way round).
  int sound_short = 0;
  // How many pictures a still's loop shows before it comes round.
  int loop = kPerSecond;
};

SegmentRead read_of(const std::string& name, const Segment& s) {
  SegmentRead read;
  read.name = name;
  PacketCount count;
  count.signature = {"#media_type 0: video", "#codec_id 0: h264", "#media_type 1: audio",
                     "#codec_id 1: aac"};
  if (s.offset) read.source_offset_us = *s.offset * kSecond;
  if (s.unreadable) {
    read.count = count;
    return read;
  }
  const int shift = s.broadcast.value_or(s.offset.value_or(0));
  for (int i = 0; i < s.count * kPerSecond; ++i) {
    const int tick = s.from * kPerSecond + i;
    const int broadcast_tick = tick + shift * kPerSecond;
    std::uint64_t content = s.still ? 7 + static_cast<std::uint64_t>(broadcast_tick % s.loop)
                                    : static_cast<std::uint64_t>(broadcast_tick + 100'000);
    if (s.odd == i) content += 500'000'000;
    read.packets.push_back({content, tick * kPacketUs, kPacketUs, 100});
    if (s.tone && i < s.count * kPerSecond - s.sound_short) {
      const auto sound = static_cast<std::uint64_t>(200'000 + broadcast_tick % *s.tone);
      read.packets.push_back({(1ull << 56) | sound, tick * kPacketUs, kPacketUs, 100});
    }
  }
  for (int i = 0; s.tone && i < s.sound_past; ++i) {
    const int tick = (s.from + s.count) * kPerSecond + i;
    const auto sound = static_cast<std::uint64_t>(200'000 + (tick + shift * kPerSecond) % *s.tone);
    read.packets.push_back({(1ull << 56) | sound, tick * kPacketUs, kPacketUs, 100});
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

// Whether the merge keeps a segment's packet of a stream at a segment time.
bool keeps(const SegmentPlan& plan, std::uint32_t stream, std::int64_t at_us) {
  if (plan.repeat || (plan.outpoint_us && at_us > *plan.outpoint_us)) return false;
  for (const auto& start : plan.head_cut) {
    if (start.stream == stream) return start.from_us && at_us >= *start.from_us;
  }
  return true;
}

struct Outcome {
  // Per segment: "k" kept, "r" left out, "c<s>" cut at s, "h" its start
  // left out, "u" unreadable.
  std::string plan;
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
    } else if (!plan.head_cut.empty()) {
      out.plan += "h";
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
      // A slate whose loop of four seconds comes round within the run: one
      // picture differs (a restarted encoder's clock), beside pictures that
      // each come once in the second turn, as moving pictures would. It
      // stays, and all before it; what follows is the slate again.
      {"a slate's long loop with one new picture at its times",
       {{.count = 6, .still = true, .loop = 40}, {.count = 6, .still = true, .odd = 30, .loop = 40}},
       {"k c3 ", "left out 2.9" + again + "; kept 3.1" + maybe}},
      // At a stall ffmpeg ends the sound past the pictures: each run holds
      // a few sound packets past where the holder's sound ended.
      {"a frozen playlist over a still with silence, the sound ending past the pictures",
       {{.count = 6, .still = true, .pieces = {1, 2, 3, 4, 5, 6}, .tone = 1},
        {.from = 3, .count = 3, .still = true, .pieces = {4, 5, 6}, .tone = 1, .sound_past = 3},
        {.from = 3, .count = 3, .still = true, .pieces = {4, 5, 6}, .tone = 1, .sound_past = 3},
        {.from = 3, .count = 3, .still = true, .pieces = {4, 5, 6}, .tone = 1, .sound_past = 3}},
       {"c3 k r r ", "left out 3.3" + again}},
      {"a frozen playlist over a still, the sound ending most of a second past the pictures",
       {{.count = 6, .still = true, .pieces = {1, 2, 3, 4, 5, 6}, .tone = 1},
        {.from = 3, .count = 3, .still = true, .pieces = {4, 5, 6}, .tone = 1, .sound_past = 9},
        {.from = 3, .count = 3, .still = true, .pieces = {4, 5, 6}, .tone = 1, .sound_past = 9}},
       {"c3 k r ", "left out 3.9" + again}},
      // The replay's pictures end with the holder's and its sound past the
      // holder's: its own last packets are pictures the holder holds, and
      // leaving them out would keep the whole overlap twice; the holder's
      // tail goes instead.
      {"a frozen playlist over a still, the replay's sound ending past the holder's, before its "
       "pictures",
       {{.count = 6, .still = true, .pieces = {1, 2, 3, 4, 5, 6}, .tone = 1, .sound_short = 5},
        {.from = 3, .count = 3, .still = true, .pieces = {4, 5, 6}, .tone = 1, .sound_short = 2},
        {.from = 3, .count = 3, .still = true, .pieces = {4, 5, 6}, .tone = 1, .sound_short = 2}},
       {"c3 k r ", "left out 3.0" + again}},
      // The holder's pictures end past the replay's and the replay's sound
      // past the holder's: each holds what the other lacks, so neither tail
      // can go; the replay's start goes, its pictures whole and its sound up
      // to the holder's end. The next one is that edge fetched once more.
      {"a frozen playlist over a still, the streams ended at different points both ways",
       {{.count = 6, .still = true, .pieces = {1, 2, 3, 4, 5, 6}, .tone = 1, .sound_short = 5},
        {.from = 3, .count = 2, .still = true, .pieces = {4, 5, 6}, .tone = 1, .sound_past = 8},
        {.from = 3, .count = 2, .still = true, .pieces = {4, 5, 6}, .tone = 1, .sound_past = 8}},
       {"k h r ", "left out 2.8" + again}},
      {"a replaying server, the sound ending past the pictures",
       {{.count = 10, .tone = 100000},
        {.count = 10, .tone = 100000, .sound_past = 3},
        {.count = 10, .tone = 100000, .sound_past = 3}},
       {"r k r ", "left out 10.3" + again}},
      // An encoder that started again over the same slate reuses its first
      // pieces' names and its clock: new broadcast, though it looks alike.
      {"an encoder started again over a still, reusing names from long before",
       {{.count = 6, .still = true, .pieces = {1, 2, 3, 4, 5, 6}},
        {.count = 2, .still = true, .pieces = {1, 2}}},
       {"k k ", "kept 2.0" + maybe}},
      {"an encoder started again reusing names, its log missing the first, holds the start",
       {{.count = 2, .still = true, .pieces = {0, 1}}, {.count = 1, .still = true, .pieces = {1}}},
       {"k k ", "kept 1.0" + maybe}},
      {"an encoder started again over a still, each run one turn of its pictures",
       {{0, 1, 0, true}, {0, 1, 0, true}},
       {"k k ", "kept 1.0" + maybe}},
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
       {{.count = 6, .still = true, .pieces = {1, 2}},
        {.count = 6, .still = true, .pieces = {2, 3}}},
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
      {"a source clock below zero",
       {{0, 10, -30}, {6, 10, -30}},
       {"c6 k ", "left out 4.0" + again}},
      // Only what is held twice is told: not a tone whose packets recur.
      {"pictures with a recurring tone, a reconnect, nothing twice",
       {{.count = 5, .tone = 60}, {.from = 8, .count = 5, .tone = 60}},
       {"k k ", {}}},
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
// on; a tone may recur every 37 ticks, as a test tone does). Its clock
// leaps, goes back, starts again, sits below zero or wraps as an MPEG-TS
// clock does. It is served in pieces of one second. Runs take stretches of
// it as live sources hand them out: at the edge, after a drop, a little
// behind, behind a stale edge, again from the same start (a replaying
// server), a frozen playlist's last pieces again, some on a clock that
// starts at zero with each connection (an encoder started again reuses its
// pieces' names from the first). A run may tear or mux again one packet,
// and its log may miss pieces.
class Broadcast {
 public:
  static constexpr std::int64_t kTickUs = 50'000;
  static constexpr std::int64_t kFileStartUs = 1'400'000;
  static constexpr int kPieceTicks = 20;

  // A packet the source sent, and where a run placed it.
  struct Sent {
    int stream;
    int tick;
    bool moving;
    std::int64_t source_us;
    std::uint64_t print;  // what it held before a run tore or muxed it again
  };
  struct Run {
    SegmentRead read;
    std::vector<Sent> sent;  // beside read.packets
  };

  // Plain schedules are those of an earlier generator, without pieces,
  // frozen edges, odd packets or a recurring tone: their seeds stay the same.
  // With shapes, some runs also come from an encoder restarted during an
  // outage (on a clock from zero, landing on the run before's times and
  // piece names: its slate and silence as they were, with one to four new
  // pictures, a clock ticking in it; new moving media), and a run's
  // sound may go on a few packets past its pictures, as ffmpeg ends its
  // streams at a stall. They are drawn apart, so that a seed's other runs
  // stay as they were.
  explicit Broadcast(std::uint32_t seed, bool plain = false, bool shapes = false)
      : rng_(seed), shapes_rng_(seed ^ 0x5bd1e995u), plain_(plain), shapes_(shapes && !plain) {
    // None, a tone throughout, a tone with silence on the slate, a tone
    // whose frames recur.
    const int sound = pick(0, plain ? 2 : 3);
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
      const std::uint64_t tone = sound == 3 ? 1000 + static_cast<std::uint64_t>(t % 37)
                                            : 1000 + static_cast<std::uint64_t>(t);
      prints_[1].push_back((1ull << 56) | (audio_still ? 5 : tone));
      moving_[0].push_back(still_[t] < 0);
      // A tone that recurs proves nothing, as a still does not.
      moving_[1].push_back(!audio_still && sound != 3);
    }
    streams_ = sound ? 2 : 1;
    recurring_tone_ = sound == 3;
    const std::int64_t starts[] = {0, 1000 * kSecond, -30 * kSecond, 95'440 * kSecond};
    std::int64_t offset = starts[pick(0, 3)];
    int next_change = pick(0, 2) ? pick(1, kTicks - 1) : kTicks;
    for (int t = 0; t < kTicks; ++t) {
      if (t == next_change) {
        switch (pick(0, 3)) {
          case 0:
            offset += 3600 * kSecond;
            break;  // leaps
          case 1:
            offset -= 50 * kSecond;
            break;  // goes back
          case 2:
            offset = -t * kTickUs;
            break;  // starts again
          default:
            offset -= (1ll << 33) * kSecond / 90'000;
            break;  // wraps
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
    bool last_restarts = false;
    for (int n = pick(2, 8), r = 0; r < n; ++r) {
      int start = edge;
      int length = pick(4, 160);
      std::optional<bool> restarts;
      switch (pick(0, plain_ ? 5 : 6)) {
        case 0:
          start = edge + pick(1, 40);
          break;  // after a drop
        case 1:
          start = edge - pick(1, 40);
          break;  // a little behind
        case 2:
          start = edge - pick(40, 200);
          break;  // behind a stale edge
        case 3:   // a replaying server
          start = last_start;
          length = last_length;
          if (!plain_) restarts = last_restarts;
          break;
        case 4:
          if (plain_) break;
          {  // a frozen playlist: the last pieces of the run before
            const int end = last_start + last_length;
            start = std::max(last_start,
                             (end - 1) / kPieceTicks * kPieceTicks - kPieceTicks * pick(0, 2));
            length = end - start;
            restarts = last_restarts;
          }
          break;
        default:
          break;  // at the edge
      }
      start = std::clamp(start & ~1, 0, kTicks - 2);
      length = std::max(2, std::min(length, kTicks - start));
      const bool picked = pick(0, 4) == 0;
      if (!restarts) restarts = picked;
      // A tone that recurs on a clock that starts again with each
      // connection puts the same frames at the same times by chance: no
      // print can tell that from a replay, so such a source is not made.
      if (recurring_tone_) restarts = false;
      const bool fresh = shapes_ && r > 0 && shape(0, 5) == 0;
      if (fresh) {
        start = last_start;
        length = last_length;
        restarts = true;
      }
      const int sound_past = shapes_ && streams_ == 2 && shape(0, 1) == 0 ? shape(1, 4) : 0;
      auto source = [&](int t) { return *restarts ? (t - start) * kTickUs : clock_[t]; };
      Run run;
      run.read.name = "seg_" + std::to_string(r);
      PacketCount count;
      count.signature = {"#media_type 0: video"};
      if (streams_ == 2) count.signature.push_back("#media_type 1: audio");
      run.read.start_us = kFileStartUs;
      run.read.source_offset_us = source(start) - kFileStartUs;
      // A restarted encoder's pictures over the slate that differ: its
      // clock ticking.
      std::set<int> ticking;
      for (int n = fresh ? shape(1, 4) : 0; n > 0; --n) {
        const int t = shape(start, start + length - 1) & ~1;
        if (still_[static_cast<std::size_t>(t)] >= 0) ticking.insert(t);
      }
      for (int t = start; t < std::min(kTicks, start + length + sound_past); ++t) {
        for (int stream = 0; stream < streams_; ++stream) {
          if (stream == 0 && (t % 2 != 0 || t >= start + length)) continue;
          const auto length_us = static_cast<std::uint32_t>((stream == 0 ? 2 : 1) * kTickUs);
          const std::int64_t at = source(t) - *run.read.source_offset_us;
          // Its slate and silence are the holder's; its moving media (and
          // its clock in the slate) new: no encoder sends those again.
          const bool new_media = (fresh && moving_[stream][t]) || (stream == 0 && ticking.contains(t));
          const auto print = new_media ? (static_cast<std::uint64_t>(stream) << 56) | 0xC10C000000ull |
                                             static_cast<std::uint64_t>(++new_prints_)
                                       : prints_[stream][t];
          // What a restarted encoder sends is new broadcast, whatever it holds.
          const int tick = fresh ? t + (r + 1) * kTicks : t;
          run.read.packets.push_back({print, at, length_us, 100});
          run.sent.push_back({stream, tick, moving_[stream][t], source(t), print});
        }
      }
      // One packet torn or muxed again: at either edge or anywhere.
      if (!plain_ && pick(0, 2) == 0) {
        const int last = static_cast<int>(run.read.packets.size()) - 1;
        const int which = std::array{0, last, pick(0, last)}[static_cast<std::size_t>(pick(0, 2))];
        run.read.packets[static_cast<std::size_t>(which)].print += 1ull << 40;
      }
      // The pieces it fetched: the broadcast's, or, for an encoder started
      // again, names counted from its start; none from a server that sends
      // one stream. A log may miss some.
      const bool playlist = !plain_ && (!*restarts || pick(0, 1) == 0);
      for (int p = start / kPieceTicks; playlist && p <= (start + length - 1) / kPieceTicks; ++p) {
        if (pick(0, 9) == 0) continue;
        run.read.pieces.push_back(
            static_cast<std::uint64_t>(*restarts ? p - start / kPieceTicks : p));
      }
      count.packets = run.read.packets.size();
      run.read.size = 100 * count.packets;
      run.read.count = count;
      out.push_back(std::move(run));
      last_start = start;
      last_length = length;
      last_restarts = *restarts;
      edge = std::max(edge, start + length);
    }
    return out;
  }

 private:
  static constexpr int kTicks = kTicksInBroadcast;
  int pick(int from, int to) { return std::uniform_int_distribution<int>(from, to)(rng_); }
  int shape(int from, int to) {
    return std::uniform_int_distribution<int>(from, to)(shapes_rng_);
  }

  std::mt19937 rng_;
  std::mt19937 shapes_rng_;
  bool plain_;
  bool shapes_;
  std::uint64_t new_prints_ = 0;
  int streams_ = 1;
  bool recurring_tone_ = false;
  std::vector<int> still_;  // per tick: its place in a still stretch, or -1
  std::vector<std::uint64_t> prints_[2];
  std::vector<bool> moving_[2];
  std::vector<std::int64_t> clock_;
};

// Seconds of a set of spans, each instant once.
std::int64_t covered_us(std::vector<std::pair<std::int64_t, std::int64_t>> spans) {
  std::sort(spans.begin(), spans.end());
  std::int64_t total = 0;
  std::int64_t reach = std::numeric_limits<std::int64_t>::min();
  for (auto [from, to] : spans) {
    from = std::max(from, reach);
    if (to > from) total += to - from, reach = to;
  }
  return total;
}

std::string seconds_said(std::int64_t us) {
  char said[32];
  std::snprintf(said, sizeof said, "%.1f s", static_cast<double>(us) / 1e6);
  return said;
}

// What the judge must do with a generated schedule, worked out from what
// the source really sent: nothing sent is lost; moving media sent again at
// one source time as a run's tail, on one clock, is in the file once; the
// note's seconds are what was left out and what the file really holds
// twice (a copy at one source time, or moving media at another time one
// after another). A failure names its seed.
struct Tally {
  int lost = 0;        // schedules that lost a packet the source sent
  int left_out = 0;    // schedules with something left out
  int twice = 0;       // schedules with something kept twice
  int tails_kept = 0;  // with a proven repeat that stayed
  int told_wrong = 0;  // whose note told other seconds than there are
};

void check_schedule(std::uint32_t seed, Tally& tally, bool plain = false, bool shapes = false) {
  Broadcast broadcast(seed, plain, shapes);
  const auto runs = broadcast.runs();
  Replays replays;
  for (const auto& run : runs) replays.judge(run.read);
  const auto& plans = replays.plans();
  auto kept = [&](std::size_t r, std::size_t i) {
    return keeps(plans[r], static_cast<std::uint32_t>(runs[r].sent[i].stream),
                 runs[r].read.packets[i].at_us);
  };

  bool tails_kept = false;
  // The invariant, checked on what the source really sent: a packet leaves
  // only where a packet of its stream at its source time holding what the
  // source sent in it stays (torn, muxed again or whole: those bytes are
  // the run's, not the broadcast's).
  std::set<std::tuple<int, std::uint64_t, std::int64_t>> kept_sent;
  std::vector<std::pair<std::int64_t, std::int64_t>> left_out;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    for (std::size_t i = 0; i < runs[r].sent.size(); ++i) {
      const auto& s = runs[r].sent[i];
      if (kept(r, i)) {
        kept_sent.insert({s.stream, s.print, s.source_us});
      } else {
        left_out.emplace_back(s.source_us, s.source_us + runs[r].read.packets[i].length_us);
      }
    }
  }
  bool lost = false;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    for (std::size_t i = 0; i < runs[r].sent.size(); ++i) {
      const auto& s = runs[r].sent[i];
      if (kept(r, i) || kept_sent.contains({s.stream, s.print, s.source_us})) continue;
      std::printf("seed %u: run %zu stream %d tick %d lost\n", seed, r, s.stream, s.tick);
      lost = true;
    }
  }
  tally.lost += lost;

  // A run's tail that repeats, at the same source times, what one earlier
  // run keeps, over 16 moving packets or more on one stream and one clock:
  // this run adds no copy of its moving media.
  // What the runs before keep, and the last run keeping it.
  // A packet that differs from what is kept at its time goes only among
  // moving media: over a still or a loop it may be a new picture.
  std::map<std::tuple<int, int, std::int64_t>, std::size_t> before;
  std::set<std::tuple<int, std::uint64_t, std::int64_t>> before_content;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const auto& run = runs[r];
    if (r > 0) {
      for (std::size_t i = 0; i < runs[r - 1].sent.size(); ++i) {
        if (kept(r - 1, i)) {
          const auto& s = runs[r - 1].sent[i];
          before[{s.stream, s.tick, s.source_us}] = r - 1;
          before_content.insert({s.stream, runs[r - 1].read.packets[i].print, s.source_us});
        }
      }
    }
    std::optional<std::int64_t> new_until;
    for (std::size_t i = 0; i < run.sent.size(); ++i) {
      const auto& s = run.sent[i];
      if (!before.contains({s.stream, s.tick, s.source_us})) {
        new_until =
            std::max(new_until.value_or(run.read.packets[i].at_us), run.read.packets[i].at_us);
      }
    }
    std::map<int, std::int64_t> last;
    std::map<int, int> in_a_row;
    std::set<std::size_t> holders;
    bool one_clock = true;
    bool moving = false;
    bool differs_still = false;
    std::vector<std::size_t> tail;
    // A packet of the run held before as it is, over moving media.
    auto moving_copy = [&](std::size_t i) {
      const auto& s = run.sent[i];
      return s.moving && before_content.contains({s.stream, run.read.packets[i].print, s.source_us});
    };
    // A differing packet among moving copies of its stream, 16 in a row
    // with it: more than a slate's loop.
    auto may_differ = [&](std::size_t i) {
      const auto& s = run.sent[i];
      if (before_content.contains({s.stream, run.read.packets[i].print, s.source_us})) return true;
      std::vector<std::size_t> on;
      for (std::size_t k = 0; k < run.sent.size(); ++k) {
        if (run.sent[k].stream == s.stream) on.push_back(k);
      }
      const auto n = static_cast<std::size_t>(std::find(on.begin(), on.end(), i) - on.begin());
      std::size_t back = 0;
      while (back < n && moving_copy(on[n - 1 - back])) ++back;
      std::size_t ahead = 0;
      while (n + 1 + ahead < on.size() && moving_copy(on[n + 1 + ahead])) ++ahead;
      // Every stream moves around it: beside a still or silence, pictures
      // that move may be a slate's first turn.
      const bool all_move = std::all_of(run.sent.begin(), run.sent.end(), [&](const Broadcast::Sent& o) {
        return o.moving || std::llabs(o.source_us - s.source_us) >= kSecond;
      });
      return s.moving && all_move && 1 + back + ahead >= 16;
    };
    for (std::size_t i = 0; i < run.sent.size(); ++i) {
      if (new_until && run.read.packets[i].at_us <= *new_until) continue;
      const auto& s = run.sent[i];
      holders.insert(before.at({s.stream, s.tick, s.source_us}));
      differs_still = differs_still || !may_differ(i);
      if (auto at = last.find(s.stream);
          at != last.end() && (s.source_us < at->second || s.source_us > at->second + kSecond)) {
        one_clock = false;
      }
      last[s.stream] = s.source_us;
      in_a_row[s.stream] = s.moving ? in_a_row[s.stream] + 1 : 0;
      moving = moving || in_a_row[s.stream] >= 16;
      tail.push_back(i);
    }
    if (!one_clock || !moving || differs_still || holders.size() != 1) continue;
    for (std::size_t i : tail) {
      const auto& s = run.sent[i];
      if (s.moving && kept(r, i)) {
        std::printf("seed %u: run %zu stream %d tick %d kept twice\n", seed, r, s.stream, s.tick);
        tails_kept = true;
        break;
      }
    }
  }

  // What the file holds twice, run by run: packets the runs before it keep
  // too, at the same source time (the same broadcast, or what looks just
  // like it there, torn or whole: a run cannot tell a torn packet from the
  // one it stands for), or a stretch kept before at one other time (in one
  // run or more), with eight moving packets in a row.
  std::int64_t twice_us = 0;
  std::int64_t surely_twice_us = 0;  // the same packets at the same source times
  // What the runs before keep: by what it holds, by what it is, and where.
  std::set<std::tuple<int, std::uint64_t, std::int64_t>> by_print;
  std::set<std::tuple<int, int, std::int64_t>> same;
  // Where a differing packet of a restarted encoder's own (its clock in
  // the slate) stands beside kept ones: a run cannot tell it from a torn
  // copy either.
  std::set<std::pair<int, std::int64_t>> at_time;
  std::set<std::tuple<int, int, std::int64_t>> whole;           // neither torn nor muxed again
  std::map<std::pair<int, int>, std::set<std::int64_t>> moved;  // the source times it is kept at
  for (std::size_t r = 0; r < runs.size(); ++r) {
    for (std::size_t i = 0; r > 0 && i < runs[r - 1].sent.size(); ++i) {
      if (!kept(r - 1, i)) continue;
      const auto& s = runs[r - 1].sent[i];
      by_print.insert({s.stream, s.print, s.source_us});
      same.insert({s.stream, s.tick, s.source_us});
      at_time.insert({s.stream, s.source_us});
      if (runs[r - 1].read.packets[i].print == s.print)
        whole.insert({s.stream, s.tick, s.source_us});
      moved[{s.stream, s.tick}].insert(s.source_us);
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    std::vector<std::pair<std::int64_t, std::int64_t>> sure;
    const auto& run = runs[r];
    std::vector<std::size_t> stretch;
    std::optional<std::int64_t> offset;
    auto close_stretch = [&] {
      std::map<int, int> in_a_row;
      bool moving = false;
      for (std::size_t i : stretch) {
        auto& n = in_a_row[run.sent[i].stream];
        n = run.sent[i].moving ? n + 1 : 0;
        moving = moving || n >= 8;
      }
      for (std::size_t i : stretch) {
        if (moving) {
          spans.emplace_back(run.sent[i].source_us,
                             run.sent[i].source_us + run.read.packets[i].length_us);
        }
      }
      stretch.clear();
      offset.reset();
    };
    for (std::size_t i = 0; i < run.sent.size(); ++i) {
      if (!kept(r, i)) continue;
      const auto& s = run.sent[i];
      const auto& p = run.read.packets[i];
      if (p.print == s.print && whole.contains({s.stream, s.tick, s.source_us})) {
        sure.emplace_back(s.source_us, s.source_us + p.length_us);
      }
      if (by_print.contains({s.stream, s.print, s.source_us}) ||
          same.contains({s.stream, s.tick, s.source_us}) ||
          (s.tick >= kTicksInBroadcast && at_time.contains({s.stream, s.source_us}))) {
        close_stretch();
        spans.emplace_back(s.source_us, s.source_us + p.length_us);
        continue;
      }
      auto elsewhere = moved.find({s.stream, s.tick});
      // A packet kept at several other times goes on a stretch that one of
      // them continues: it is kept twice there, whatever else holds it.
      if (elsewhere != moved.end() && offset && elsewhere->second.contains(s.source_us + *offset)) {
        stretch.push_back(i);
        continue;
      }
      if (elsewhere == moved.end() || elsewhere->second.size() != 1) {
        close_stretch();
        continue;
      }
      if (offset && *elsewhere->second.begin() - s.source_us != *offset) close_stretch();
      offset = *elsewhere->second.begin() - s.source_us;
      stretch.push_back(i);
    }
    close_stretch();
    twice_us += covered_us(spans);
    surely_twice_us += covered_us(sure);
  }

  const auto note = replays.note().value_or("");
  auto said = [&](const std::string& word) -> std::optional<std::string> {
    const auto at = note.find(word);
    if (at == std::string::npos) return std::nullopt;
    return note.substr(at + word.size(), note.find(" s", at) + 2 - at - word.size());
  };
  const std::int64_t left_us = covered_us(left_out);
  tally.left_out += left_us > 0;
  tally.twice += twice_us > 0;
  // What is kept twice lies between the same packets at the same times and
  // everything that looks alike there or moved in time; where the two
  // differ, the rule cannot know which it is.
  // The note tells tenths: what it says is within half a tenth of what it
  // counted.
  const auto kept_us = std::llround(std::atof(said("kept ").value_or("0").c_str()) * 1e6);
  const auto left_said = said("left out ");
  if (left_said != (left_us > 0 ? std::optional(seconds_said(left_us)) : std::nullopt) ||
      kept_us + 50'000 < surely_twice_us || kept_us - 50'000 > twice_us) {
    std::printf("seed %u: \"%s\", left out %.2f s, kept twice %.2f s to %.2f s\n", seed,
                note.c_str(), static_cast<double>(left_us) / 1e6,
                static_cast<double>(surely_twice_us) / 1e6, static_cast<double>(twice_us) / 1e6);
    ++tally.told_wrong;
  }
  tally.tails_kept += tails_kept;
}

// Schedules of a fresh range of seeds each time, their tally printed; a
// failure names its seed, and QMV_REPLAYS_SEED runs that one alone.
struct FreshRange {
  std::uint32_t count = 4000;
  Tally tally;
};

FreshRange check_fresh_range(bool shapes) {
  FreshRange range;
  std::uint32_t first = std::random_device{}();
  if (const char* seed = std::getenv("QMV_REPLAYS_SEED")) {
    first = static_cast<std::uint32_t>(std::strtoul(seed, nullptr, 10));
    range.count = 1;
  }
  std::printf("seeds %u to %u\n", first, first + range.count - 1);
  for (std::uint32_t n = 0; n < range.count; ++n) {
    check_schedule(first + n, range.tally, false, shapes);
  }
  const Tally& tally = range.tally;
  std::printf(
      "schedules that lost packets: %d, with repeats left out: %d, with media kept twice: %d, "
      "with a proven repeat kept: %d, with a note off: %d\n",
      tally.lost, tally.left_out, tally.twice, tally.tails_kept, tally.told_wrong);
  return range;
}

// Whatever the schedule, nothing the source sent is lost, what can be
// proven sent again is in the file once, and the note tells what was left
// out and what is kept twice.
TEST(Replays, GeneratedBroadcastsLoseNothingAndTellWhatTheyLeaveOut) {
  const auto [count, tally] = check_fresh_range(false);
  // Every seed that breaks a rule is printed above. Nothing is ever lost.
  // What the rule still misses errs on the side of keeping: a proven repeat
  // kept after all, in about one schedule in 7,000 (its copies spread over
  // runs that each hold a differing packet where another holds it whole),
  // and kept seconds a packet or two off, in about one in 1,700 (an odd
  // packet taken for a moment that looks alike). A few in a range are met;
  // many are a new fault.
  EXPECT_EQ(tally.lost, 0);
  EXPECT_LE(tally.tails_kept, static_cast<int>(count / 1000));
  EXPECT_LE(tally.told_wrong, static_cast<int>(count / 400));
}

// Schedules whose runs also come from encoders restarted during an outage
// (landing on the holder's names and times, new pictures over its slate)
// and whose sound ends past the pictures, as at a stall: nothing lost, a
// proven repeat rarely kept. A new picture beside the slate is told as what
// may be a repeat: nothing can tell it from a picture torn there.
TEST(Replays, GeneratedSchedulesWithRestartedEncodersLoseNothing) {
  const auto [count, tally] = check_fresh_range(true);
  EXPECT_EQ(tally.lost, 0);
  EXPECT_LE(tally.tails_kept, static_cast<int>(count / 1000));
}

// A fixed range of generated schedules: nothing is lost, one proven repeat
// is kept (see below), and one note is off (1942 tells a tenth too much: a
// run on a clock started again begins with packets that differ from
// another such run's first ones and goes on with a still that looks just
// like it, as a replay torn at its start would).
TEST(Replays, GeneratedSchedulesOfAFixedRangeLoseNothing) {
  Tally tally;
  for (std::uint32_t seed = 1; seed <= 4000; ++seed) check_schedule(seed, tally);
  EXPECT_EQ(tally.lost, 0);
  // 385 keeps a replay: its differing packet's stretch is kept, the judge
  // seeing fewer moving copies around it than the source sent.
  EXPECT_LE(tally.tails_kept, 1);
  EXPECT_LE(tally.told_wrong, 1);
}

// Schedules whose proven repeat was once kept: a replay whose stretch the
// run before holds partly as its own, packet for packet in its file, where
// it held a packet differing from the first holder's (406: a torn tone
// frame among moving pictures) or where its own still follows the moving
// copies (2105: a replaying server after a run that took over the still);
// a replay of a run holding one packet torn, whose whole copy lay in a run
// already left out (3524).
TEST(Replays, GeneratedSchedulesThatOnceKeptAProvenRepeat) {
  Tally tally;
  for (std::uint32_t seed : {406u, 2105u, 3524u}) check_schedule(seed, tally);
  EXPECT_EQ(tally.lost, 0);
  EXPECT_EQ(tally.tails_kept, 0);
  EXPECT_EQ(tally.told_wrong, 0);
}

// Schedules whose packets were once lost: a still or silence that matched
// another moment of a restarted clock, taken with fetched pieces or beside
// moving pictures as proof; a still's loop cut short by its runs, taken for
// moving pictures; a torn packet taken as held by a packet of another
// moment; a restarted encoder whose names, times and slate met the end of
// another run, in less than the pieces it fetched; a frozen edge whose
// last packet matched silence from before its holder's clock went back.
TEST(Replays, GeneratedSchedulesThatOnceLostPackets) {
  Tally tally;
  for (std::uint32_t seed :
       {1076088690u, 3106405217u, 660544009u, 1342164540u, 1013222846u, 1899316269u, 4149791023u,
        1318131561u, 2100504184u, 4210039682u, 2216628404u, 2562929816u, 329220192u, 4027430635u}) {
    check_schedule(seed, tally);
  }
  EXPECT_EQ(tally.lost, 0);
}

// Plain schedules whose packets were once lost, checked as any generated
// one is.
TEST(Replays, PlainSchedulesThatOnceLostPackets) {
  Tally tally;
  for (std::uint32_t seed : {10938u, 27704u, 51099u, 60079u, 67255u}) {
    check_schedule(seed, tally, true);
  }
  EXPECT_EQ(tally.lost, 0);
  EXPECT_EQ(tally.tails_kept, 0);
  EXPECT_EQ(tally.told_wrong, 0);
}

}  // namespace
}  // namespace qmv::record
