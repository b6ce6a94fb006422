#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "qmv/core/io.hpp"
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

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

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
    remove_quietly(list);
    return std::unexpected("cannot run ffmpeg: " + started.error().error.message());
  }
  ByteTail tail = make_error_tail();
  started->read_stderr(tail_reader(tail));
  auto status = started->wait();
  if (!status) return std::unexpected(status.error().error.message());
  remove_quietly(list);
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

  for (const auto& name : r.segments) {
    auto count = count_packets(r.config.ffmpeg_path, dir / name);
    if (!count) return std::unexpected("cannot read " + name + ": " + count.error().message());
    if (count->packets == 0 || !count->status.success()) {
      kept.emplace_back(name, "unreadable");
      continue;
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
    remove_quietly(dir / ("part_" + std::to_string(merged.size()) + ".mp4"));
    if (group.size() >= 2) {
      // One bad segment should not cost the others: merge them one by one.
      for (auto it = group.rbegin(); it != group.rend(); ++it) queue.push_front(Group{*it});
    } else {
      kept.emplace_back(group.front().name, part.error());
    }
  }

  if (merged.empty()) return std::unexpected(kept.empty() ? std::string() : kept.back().second);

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
    for (const auto& part : merged) remove_quietly(part);
    return std::unexpected((undo_failure ? *undo_failure : *failure).message());
  }

  for (const auto& name : merged_names) remove_quietly(dir / name);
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
