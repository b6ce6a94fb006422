/*
 * Runs one live recording from start to finished file. It checks that ffmpeg can be run, fixes the
 * ffmpeg and output paths, records through record_session, waits for the judge, then merges the
 * judged segments with finalize_recording. Errors raised once segments were judged name the work
 * folder, so what was kept can be found.
 */
#include "qmv/record/record.hpp"

#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "qmv/core/paths.hpp"
#include "qmv/core/process.hpp"
#include "qmv/record/ffmpeg.hpp"
#include "qmv/record/recorder.hpp"

namespace qmv::record {

namespace {

// Runs ffmpeg -version once, so a missing or broken binary fails the recording before the session
// starts.
std::expected<void, RecordError> probe_ffmpeg(const std::filesystem::path& ffmpeg) {
  Command command = ffmpeg_command(ffmpeg);
  command.arg("-version");
  command.err = Stdio::null;
  auto result = run(command);
  if (!result) return std::unexpected(RecordError::ffmpeg(result.error().error.message()));
  if (!result->status.success()) {
    return std::unexpected(
        RecordError::ffmpeg("`ffmpeg -version` failed (" + result->status.text() + ")"));
  }
  return {};
}

}  // namespace

std::expected<RecordingOutput, RecordError> record_live(RecordConfig config, Resolver resolver,
                                                        Channel<RecordProgress> progress,
                                                        CancelToken cancel, RecordOptions options) {
  // A bare program name is left for the search path; anything with a folder
  // is fixed against the current folder now, before any run changes folder.
  auto components = std::distance(config.ffmpeg_path.begin(), config.ffmpeg_path.end());
  // A bare "ffmpeg" has one component and is left as is; "bin/ffmpeg" or "/usr/bin/ffmpeg" has
  // more and is made absolute.
  if (components > 1) {
    auto absolute = absolute_path(config.ffmpeg_path);
    if (!absolute) return std::unexpected(RecordError::ffmpeg(absolute.error().message()));
    config.ffmpeg_path = *absolute;
  }
  if (auto probed = probe_ffmpeg(config.ffmpeg_path); !probed) {
    return std::unexpected(probed.error());
  }
  auto output_dir = absolute_path(config.output_dir);
  if (!output_dir) return std::unexpected(record_io_error(output_dir.error()));
  config.output_dir = *output_dir;

  Recorder r;
  r.config = std::move(config);
  r.options = options;
  r.started = Recorder::Clock::now();
  r.progress = std::move(progress);

  auto end = record_session(r, resolver, cancel);

  // finish() blocks until every queued segment has been judged; an empty plan list means no
  // segment reached the judge.
  if (r.judging.finish().plans().empty()) {
    // work_dir is read directly because dir() aborts when no folder was ever made.
    if (r.work_dir) {
      std::error_code ec;
      std::filesystem::remove(*r.work_dir, ec);  // only when empty
    }
    if (!end) return std::unexpected(end.error());
    switch (end->kind) {
      case LoopEnd::Kind::NotLive:
        return std::unexpected(RecordError::not_live());
      case LoopEnd::Kind::Stopped:
        return std::unexpected(RecordError::nothing_recorded());
      case LoopEnd::Kind::GaveUp:
        return std::unexpected(*end->error);
    }
  }

  if (!end) {
    RecordError error = end.error();
    error.set_kept(r.dir());
    return std::unexpected(error);
  }
  std::optional<std::string> early;
  // A session that gave up after recording still yields a file; its error becomes a note placed in
  // front of the merge's own note.
  if (end->kind == LoopEnd::Kind::GaveUp && end->error) {
    early = "recording ended early: " + end->error->message();
  }

  // The judge has had every segment by now: the bytes it leaves out go.
  r.recorded_bytes = r.judging.recorded_bytes();
  r.report_progress(RecordPhase::Processing, r.recorded_bytes, 0);
  // Whatever stops the merge, the segments stay and the error names them.
  std::expected<FinalizedRecording, std::string> finished;
  // An exception from the merge is turned into an MP4 error like any other failure, so the work
  // folder is still named.
  try {
    finished = finalize_recording(r);
  } catch (const std::exception& e) {
    finished = std::unexpected(std::string(e.what()));
  }
  if (!finished) return std::unexpected(RecordError::mp4(finished.error(), r.dir()));

  RecordingOutput output = std::move(*finished);
  if (early && output.note) {
    output.note = *early + "; " + *output.note;
  } else if (early) {
    output.note = early;
  }
  r.report_progress(RecordPhase::Finished, output.size, 0);
  return output;
}

}  // namespace qmv::record
