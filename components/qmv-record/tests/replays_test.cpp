// The repeat rule on its own, over segments described packet by packet.
#include "qmv/record/replays.hpp"

#include <gtest/gtest.h>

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
    const int source_second = second + s.offset.value_or(0);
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
  const std::string maybe =
      " s that look like what was recorded before; the stream's clock started again, so they "
      "may be a repeat";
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
      {"a still stretch behind the live edge follows the source's clock",
       {{0, 10, 0, true}, {6, 10, 0, true}},
       {"c6 k ", "left out 4.0" + again}},
      {"a server replaying moving pictures, twice: counted once",
       {{0, 10}, {0, 10}, {0, 10}},
       {"k r r ", "left out 10.0" + again}},
      {"a clock that started again with a still: kept, and said so",
       {{0, 10, 0, true}, {0, 10, 0, true}},
       {"k k ", "kept 10.0" + maybe}},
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

}  // namespace
}  // namespace qmv::record
