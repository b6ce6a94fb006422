#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qmv/core/cancel.hpp"
#include "qmv/core/channel.hpp"
#include "qmv/core/io.hpp"
#include "qmv/record/judging.hpp"
#include "qmv/record/types.hpp"

namespace qmv::record {

// The state of one recording, shared by the entry, the loop and the merge,
// one at a time.
struct Recorder {
  using Clock = std::chrono::steady_clock;

  RecordConfig config;
  RecordOptions options;
  std::string recording_name;
  // Each kept segment, read and judged beside the recording, in order.
  Judging judging;
  std::optional<std::filesystem::path> work_dir;
  Clock::time_point started = Clock::now();
  Channel<RecordProgress> progress;
  // The bytes of the kept segments that will be in the recording: what a
  // source sent again is not counted once its segment is judged.
  std::uint64_t recorded_bytes = 0;
  std::uint32_t segment_counter = 0;

  // Offers a message without waiting; a full or closed channel drops it.
  void report_progress(RecordPhase phase, std::uint64_t bytes, std::uint64_t speed) const;

  // Chooses the recording name from the live answer and creates the work
  // folder. Only while work_dir is absent.
  std::expected<void, RecordError> prepare_dir(const Live& live);

  // The work folder; only after prepare_dir succeeded (else the program aborts).
  const std::filesystem::path& dir() const;
};

// A title or channel name made usable as a file name (possibly empty).
std::string sanitize_recording_name(std::string_view text);

// "name" for 0, else "name (n)".
std::string numbered_name(std::string_view name, std::uint32_t n);

// An I/O error as the recorder's Write error.
RecordError record_io_error(const IoError& error);

struct LoopEnd {
  enum class Kind {
    Stopped,
    NotLive,
    GaveUp,
  };
  Kind kind = Kind::Stopped;
  std::optional<RecordError> error;  // for GaveUp: the last failure
};

// Records until stopped, not live or out of attempts. A fatal error (Ffmpeg
// or Write, without kept) ends it early.
std::expected<LoopEnd, RecordError> record_session(Recorder& recorder, const Resolver& resolver,
                                                   const CancelToken& cancel);

// The wait before the next attempt: reconnect_base doubled for each further
// consecutive failure or not-live answer (the larger count, at most 16
// doublings), never longer than reconnect_cap.
Duration reconnect_delay(const RecordConfig& config, std::uint32_t failures,
                         std::uint32_t not_live);

// A file's length, 0 when it cannot be read.
std::uint64_t file_size(const std::filesystem::path& path);

// The merge step's result is the recording's own; record_live only puts the
// early end's note in front of the merge's note.
using FinalizedRecording = RecordingOutput;

// Segments merged together, in order: each is readable.
using MergeGroup = std::vector<const SegmentPlan*>;

// Merges one group into part_<number>.mp4 in the work folder, each segment
// without what its plan leaves out, and checks that the file holds every
// packet kept.
std::expected<std::filesystem::path, std::string> merge_group(const Recorder& recorder,
                                                              const MergeGroup& group,
                                                              std::size_t number);

// Merges the kept segments into checked MP4 files in the output folder.
// Never deletes a segment unless it is inside a placed final file.
std::expected<FinalizedRecording, std::string> finalize_recording(const Recorder& recorder);

}  // namespace qmv::record
