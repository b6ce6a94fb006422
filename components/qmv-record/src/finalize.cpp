#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "qmv/core/io.hpp"
#include "qmv/core/paths.hpp"
#include "qmv/core/process.hpp"
#include "qmv/core/text.hpp"
#include "qmv/record/ffmpeg.hpp"
#include "qmv/record/recorder.hpp"

namespace qmv::record {

namespace {

struct Probed {
  std::string name;
  PacketCount count;
};
using Group = std::vector<Probed>;

// The packets of the segments probed so far, to recognise a segment that
// only repeats them: a source that stops renewing its media (a live playlist
// left frozen when its encoder died, a server replaying its cached start on
// every connection) hands every reconnect the same stretch again.
class SeenPackets {
 public:
  // About an hour of a typical stream's packets.
  static constexpr std::size_t kMaxPackets = 1 << 18;

  bool holds(std::uint64_t key) const { return counts_.contains(key); }

  // The prints of one more segment, at most its last kMaxPackets: what a
  // source repeats is what it sent last.
  void remember(std::deque<std::uint64_t> keys) {
    for (auto key : keys) ++counts_[key];
    total_ += keys.size();
    segments_.push_back(std::move(keys));
    // The oldest segments are forgotten so that memory stays bounded
    // however long the recording.
    while (total_ > kMaxPackets && segments_.size() > 1) {
      for (auto key : segments_.front()) {
        auto it = counts_.find(key);
        if (--it->second == 0) counts_.erase(it);
      }
      total_ -= segments_.front().size();
      segments_.pop_front();
    }
  }

 private:
  std::unordered_map<std::uint64_t, std::uint32_t> counts_;
  std::deque<std::deque<std::uint64_t>> segments_;
  std::size_t total_ = 0;
};

// New media below this size is no new media: the same bound under which a
// segment counts as holding nothing usable.
constexpr std::uint64_t kMinNewBytes = 2048;
// Nor is less than this on every stream. A repeat can end a little past
// what it repeats: ffmpeg that finishes its file on "q" writes the audio it
// still holds, which ffmpeg ended by force never wrote.
constexpr double kMinNewSeconds = 1.0;

std::expected<void, IoError> write_text(const std::filesystem::path& path,
                                        const std::string& text) {
  // The work folder lies in the download folder, where others may write.
  auto file = open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!file) return std::unexpected(file.error());
  if (auto w = write_all(file->fd(), text); !w) return std::unexpected(w.error());
  return file->close();
}

bool ends_with_hevc(const std::vector<std::string>& signature) {
  for (const auto& line : signature) {
    if (line.ends_with(": hevc")) return true;
  }
  return false;
}

// Merges one group into part_N.mp4 in the work folder and checks the result.
std::expected<std::filesystem::path, std::string> merge_group(const Recorder& r, const Group& group,
                                                              std::size_t number) {
  const auto& dir = r.dir();
  const std::string part_name = "part_" + std::to_string(number) + ".mp4";
  const auto part = dir / part_name;
  const auto list = dir / (part_name + ".txt");

  std::vector<std::string> names;
  std::uint64_t expected = 0;
  for (const auto& s : group) {
    names.push_back(s.name);
    expected += s.count.packets;
  }
  if (auto written = write_text(list, write_concat_list(names)); !written) {
    return std::unexpected(written.error().message());
  }

  Command command = ffmpeg_command(r.config.ffmpeg_path);
  auto args = ffmpeg_merge_args(list, part_name, ends_with_hevc(group.front().count.signature));
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.cwd = dir;
  auto started = Process::start(command);
  if (!started) {
    (void)remove_file(list);
    return std::unexpected("cannot run ffmpeg: " + started.error().error.message());
  }
  ByteTail tail = make_error_tail();
  started->read_stderr(tail_reader(tail));
  auto status = started->wait();
  if (!status) return std::unexpected(status.error().error.message());
  (void)remove_file(list);
  if (!status->success()) {
    return std::unexpected("ffmpeg failed (" + status->text() + "): " + stderr_tail(tail));
  }

  auto check = count_packets(r.config.ffmpeg_path, part);
  if (!check) return std::unexpected(check.error().message());
  if (!check->status.success() ||
      media_types(check->signature) != media_types(group.front().count.signature) ||
      check->packets < expected) {
    return std::unexpected("the merged file is incomplete (" + std::to_string(check->packets) +
                           " of " + std::to_string(expected) + " packets)");
  }
  return part;
}

}  // namespace

std::expected<FinalizedRecording, std::string> finalize_recording(const Recorder& r) {
  const auto& dir = r.dir();
  std::vector<std::pair<std::string, std::string>> kept;  // name, reason
  std::deque<Group> queue;
  SeenPackets seen;
  // Segments that bring nothing the recording does not already hold: they
  // are left out of the merge and go with the merged ones.
  std::vector<std::string> repeats;

  for (const auto& name : r.segments) {
    // Bytes of the packets that no earlier segment holds, and the latest
    // prints of this one.
    std::uint64_t unseen = 0;
    std::map<std::uint64_t, double> unseen_seconds;  // by stream
    bool timed = true;                               // every new packet has a duration
    bool repeats_some = false;
    std::uint64_t printed = 0;
    std::deque<std::uint64_t> latest;
    auto count = count_packets(r.config.ffmpeg_path, dir / name, [&](const PacketPrint& p) {
      ++printed;
      if (seen.holds(p.key)) {
        repeats_some = true;
      } else {
        unseen += p.size;
        unseen_seconds[p.stream] += p.seconds;
        timed = timed && p.seconds > 0;
      }
      latest.push_back(p.key);
      if (latest.size() > SeenPackets::kMaxPackets) latest.pop_front();
    });
    if (!count) return std::unexpected("cannot read " + name + ": " + count.error().message());
    if (count->packets == 0 || !count->status.success()) {
      kept.emplace_back(name, "unreadable");
      continue;
    }
    // Only a segment whose every packet has a print can be judged a repeat.
    if (printed == count->packets) {
      bool brief = timed && std::all_of(unseen_seconds.begin(), unseen_seconds.end(),
                                        [](const auto& s) { return s.second < kMinNewSeconds; });
      if (repeats_some && (unseen < kMinNewBytes || brief)) {
        repeats.push_back(name);
        continue;
      }
      seen.remember(std::move(latest));
    }
    if (!queue.empty() && queue.back().front().count.signature == count->signature) {
      queue.back().push_back({name, std::move(*count)});
    } else {
      queue.push_back(Group{{name, std::move(*count)}});
    }
  }

  std::vector<std::filesystem::path> merged;
  std::vector<std::string> merged_names;
  while (!queue.empty()) {
    Group group = std::move(queue.front());
    queue.pop_front();
    auto part = merge_group(r, group, merged.size());
    if (part) {
      merged.push_back(*part);
      for (const auto& s : group) merged_names.push_back(s.name);
      continue;
    }
    (void)remove_file(dir / ("part_" + std::to_string(merged.size()) + ".mp4"));
    if (group.size() >= 2) {
      // One bad segment should not cost the others: merge them one by one.
      for (auto it = group.rbegin(); it != group.rend(); ++it) queue.push_front(Group{*it});
    } else {
      kept.emplace_back(group.front().name, part.error());
    }
  }

  if (merged.empty()) return std::unexpected(kept.empty() ? std::string() : kept.back().second);

  // The parts reach the disk before they take their final names, and the
  // names before any segment goes: live media cannot be fetched again.
  for (const auto& part : merged) {
    if (auto synced = sync_file(part); !synced) {
      for (const auto& p : merged) (void)remove_file(p);
      return std::unexpected(synced.error().message());
    }
  }

  // Place the parts under the first number whose names are all free.
  std::vector<std::filesystem::path> targets;
  for (std::uint32_t n = 0;; ++n) {
    const std::string base = numbered_name(r.recording_name, n);
    targets.clear();
    for (std::size_t i = 0; i < merged.size(); ++i) {
      targets.push_back(r.config.output_dir /
                        (i == 0 ? base + ".mp4" : base + "_part" + std::to_string(i + 1) + ".mp4"));
    }
    // Each part moves with one no-replace rename, so a crash never leaves an
    // empty file under a final name. When a later name is taken, the parts
    // already placed go back to the work folder and the next number is tried.
    std::size_t placed = 0;
    std::optional<IoError> failure;
    for (; placed < merged.size(); ++placed) {
      if (auto moved = place_file(merged[placed], targets[placed]); !moved) {
        failure = moved.error();
        break;
      }
    }
    if (!failure) break;
    std::optional<IoError> undo_failure;
    for (std::size_t i = 0; i < placed; ++i) {
      if (::rename(targets[i].c_str(), merged[i].c_str()) != 0 && !undo_failure)
        undo_failure = IoError::last();
    }
    if (failure->code == EEXIST && !undo_failure) continue;
    for (const auto& part : merged) (void)remove_file(part);
    return std::unexpected((undo_failure ? *undo_failure : *failure).message());
  }

  if (auto synced = sync_folder(r.config.output_dir); !synced) {
    for (const auto& target : targets) (void)remove_file(target);
    return std::unexpected(synced.error().message());
  }

  for (const auto& name : merged_names) (void)remove_file(dir / name);
  for (const auto& name : repeats) (void)remove_file(dir / name);
  std::error_code ec;
  std::filesystem::remove(dir, ec);  // only when empty

  FinalizedRecording done;
  for (const auto& target : targets) done.size += record::file_size(target);
  done.main_file = targets.front();
  done.files = targets;
  done.merged_segments = merged_names.size();
  if (!kept.empty()) {
    done.note = std::to_string(kept.size()) + " segment(s) could not be merged and are kept in " +
                path_to_text(dir) + ": " + kept.front().second;
  }
  return done;
}

}  // namespace qmv::record
