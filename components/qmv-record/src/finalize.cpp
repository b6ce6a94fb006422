#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>
#include <system_error>
#include <vector>

#include "qmv/core/io.hpp"
#include "qmv/core/paths.hpp"
#include "qmv/core/process.hpp"
#include "qmv/core/text.hpp"
#include "qmv/record/ffmpeg.hpp"
#include "qmv/record/recorder.hpp"

namespace qmv::record {

namespace {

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

// How an ffmpeg run in the work folder failed, in the merge's words, and
// whether it had ended (a run that could not be waited for leaves its list
// file behind).
struct RunFailure {
  std::string text;
  bool ended = true;
};

std::expected<void, RunFailure> run_ffmpeg(const Recorder& r,
                                           const std::vector<std::string>& args) {
  Command command = ffmpeg_command(r.config.ffmpeg_path);
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.cwd = r.dir();
  auto started = Process::start(command);
  if (!started) {
    return std::unexpected(RunFailure{"cannot run ffmpeg: " + started.error().error.message()});
  }
  ByteTail tail = make_error_tail();
  started->read_stderr(tail_reader(tail));
  auto status = started->wait();
  if (!status) return std::unexpected(RunFailure{status.error().error.message(), false});
  if (!status->success()) {
    return std::unexpected(
        RunFailure{"ffmpeg failed (" + status->text() + "): " + stderr_tail(tail).str()});
  }
  return {};
}

// The streams of a segment (one for each "#media_type N:" line of its
// signature) that keep packets once head_cut is applied.
std::vector<std::uint32_t> streams_keeping_packets(const SegmentPlan& s,
                                                   const std::vector<StreamStart>& head_cut) {
  std::vector<std::uint32_t> kept;
  const auto streams = static_cast<std::uint32_t>(media_types(s.count->signature).size());
  for (std::uint32_t stream = 0; stream < streams; ++stream) {
    auto cut = std::find_if(head_cut.begin(), head_cut.end(),
                            [&](const StreamStart& start) { return start.stream == stream; });
    if (cut == head_cut.end() || cut->from_us) kept.push_back(stream);
  }
  return kept;
}

// The files a merge reads: each segment, or for one whose tail or start is
// left out a copy of the rest of it (named in `cuts`), and the packets they
// hold.
std::expected<std::uint64_t, std::string> merge_inputs(const Recorder& r, const MergeGroup& group,
                                                       std::vector<ConcatEntry>& entries,
                                                       std::vector<std::filesystem::path>& cuts) {
  std::uint64_t packets = 0;
  const std::vector<StreamStart> whole_start;
  for (const SegmentPlan* s : group) {
    // The group's first segment keeps its start. The concat demuxer takes
    // its streams' settings from the first file, and a stream of it holding
    // no packet has none to give; and the merge drops the pictures a first
    // file holds before its first keyframe, which a cut start may leave. This
    // is rare: the segment before it holds that start and is merged with it,
    // unless a failed merge took the group apart.
    const auto& head_cut = s == group.front() ? whole_start : s->head_cut;
    if (!s->outpoint_us && head_cut.empty()) {
      entries.push_back({s->name, std::nullopt});
      packets += s->count->packets;
      continue;
    }
    const std::string cut = "cut_" + s->name;
    cuts.push_back(r.dir() / cut);
    if (auto ran = run_ffmpeg(r, ffmpeg_cut_args(s->name, s->outpoint_us, head_cut, cut)); !ran) {
      return std::unexpected(ran.error().text);
    }
    // What the copy really holds is what the merged file must hold.
    auto count = count_packets(r.config.ffmpeg_path, r.dir() / cut, {},
                               streams_keeping_packets(*s, head_cut));
    if (!count) return std::unexpected(count.error().message());
    if (!count->status.success() || count->packets == 0) {
      return std::unexpected("cannot cut " + s->name);
    }
    entries.push_back({cut, s->join_us});
    packets += count->packets;
  }
  return packets;
}

}  // namespace

std::expected<std::filesystem::path, std::string> merge_group(const Recorder& r,
                                                              const MergeGroup& group,
                                                              std::size_t number) {
  const auto& dir = r.dir();
  const std::string part_name = "part_" + std::to_string(number) + ".mp4";
  const auto part = dir / part_name;
  const auto list = dir / (part_name + ".txt");

  std::vector<ConcatEntry> entries;
  std::vector<std::filesystem::path> cuts;
  auto remove_cuts = [&] {
    for (const auto& cut : cuts) (void)remove_file(cut);
  };
  auto expected = merge_inputs(r, group, entries, cuts);
  if (!expected) {
    remove_cuts();
    return std::unexpected(expected.error());
  }
  if (auto written = write_text(list, write_concat_list(entries)); !written) {
    remove_cuts();
    return std::unexpected(written.error().message());
  }

  auto merged = run_ffmpeg(
      r, ffmpeg_merge_args(list, part_name, ends_with_hevc(group.front()->count->signature)));
  remove_cuts();
  if (merged || merged.error().ended) (void)remove_file(list);
  if (!merged) return std::unexpected(merged.error().text);

  auto check = count_packets(r.config.ffmpeg_path, part);
  if (!check) return std::unexpected(check.error().message());
  if (!check->status.success() ||
      media_types(check->signature) != media_types(group.front()->count->signature) ||
      check->packets < *expected) {
    return std::unexpected("the merged file is incomplete (" + std::to_string(check->packets) +
                           " of " + std::to_string(*expected) + " packets)");
  }
  return part;
}

std::expected<FinalizedRecording, std::string> finalize_recording(const Recorder& r) {
  const auto& dir = r.dir();
  std::vector<std::pair<std::string, std::string>> kept;  // name, reason
  std::deque<MergeGroup> queue;
  // Segments proven to hold only what other segments hold are left out of
  // the merge and go with the merged ones.
  std::vector<std::string> repeats;

  const Replays& replays = r.judging.finish();
  const auto& plans = replays.plans();
  for (const auto& plan : plans) {
    const auto& name = plan.name;
    if (!plan.count) {
      return std::unexpected("cannot read " + name + ": " + plan.count.error().message());
    }
    if (!plan.readable()) {
      kept.emplace_back(name, "unreadable");
      continue;
    }
    if (plan.repeat) {
      repeats.push_back(name);
      continue;
    }
    if (!queue.empty() && queue.back().front()->count->signature == plan.count->signature) {
      queue.back().push_back(&plan);
    } else {
      queue.push_back(MergeGroup{&plan});
    }
  }

  std::vector<std::filesystem::path> merged;
  std::vector<std::string> merged_names;
  while (!queue.empty()) {
    MergeGroup group = std::move(queue.front());
    queue.pop_front();
    auto part = merge_group(r, group, merged.size());
    if (part) {
      merged.push_back(*part);
      for (const SegmentPlan* s : group) merged_names.push_back(s->name);
      continue;
    }
    (void)remove_file(dir / ("part_" + std::to_string(merged.size()) + ".mp4"));
    if (group.size() >= 2) {
      // One bad segment should not cost the others: merge them one by one.
      for (auto it = group.rbegin(); it != group.rend(); ++it) queue.push_front(MergeGroup{*it});
    } else {
      kept.emplace_back(group.front()->name, part.error());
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
  if (auto left_out = replays.note()) {
    done.note = done.note ? *done.note + "; " + *left_out : *left_out;
  }
  return done;
}

}  // namespace qmv::record
