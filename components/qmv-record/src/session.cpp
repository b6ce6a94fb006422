#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qmv/core/io.hpp"
#include "qmv/core/process.hpp"
#include "qmv/core/task.hpp"
#include "qmv/record/ffmpeg.hpp"
#include "qmv/record/recorder.hpp"

namespace qmv::record {

namespace {

using Clock = std::chrono::steady_clock;

// A segment smaller than this holds no usable media.
constexpr std::uint64_t kMinSegmentBytes = 2048;
constexpr auto kCheckInterval = std::chrono::seconds(1);
// When the segment did not grow for io_timeout, ffmpeg is given at most
// this long to finish: a source that stopped answering normally ends the run
// from inside well before (ffmpeg's own read time-out), so this is the last
// resort for a source that still trickles or a reader that hangs.
constexpr Duration kStallGrace = std::chrono::seconds(2);

Clock::time_point deadline_after(Duration d) {
  auto now = Clock::now();
  if (d.count() <= 0) return now;
  if (d > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

struct SessionEnd {
  enum class Kind {
    Dropped,
    QuickDrop,
    Stopped,
    Failed,
  };
  Kind kind;
  std::string text;
};

// One lookup, raced against the token and bounded by the lookup time limit.
// The call runs on a thread of its own so that it can be dropped unfinished.
struct LookupResult {
  enum class Kind {
    Answer,
    Stopped,
    TimedOut,
  };
  Kind kind;
  LookupOutcome outcome;
};

LookupResult run_lookup(const Resolver& resolver, const CancelToken& cancel, Duration limit) {
  struct Shared {
    std::mutex mu;
    std::optional<LookupOutcome> outcome;
  };
  auto shared = std::make_shared<Shared>();
  CancelToken call = cancel.child();
  // Fires on the answer, and with the recorder's token.
  CancelToken ready = cancel.child();
  spawn_detached([resolver, call, ready, shared] {
    auto outcome = resolver(call);
    {
      std::lock_guard lock(shared->mu);
      shared->outcome = std::move(outcome);
    }
    ready.cancel();
  });
  if (auto deadline = deadline_after(limit); deadline == Clock::time_point::max()) {
    ready.wait();
  } else {
    ready.wait_until(deadline);
  }
  if (cancel.is_cancelled()) {
    call.cancel();
    return {LookupResult::Kind::Stopped, LookupOutcome::cancelled()};
  }
  std::lock_guard lock(shared->mu);
  if (!shared->outcome) {
    call.cancel();
    return {LookupResult::Kind::TimedOut, LookupOutcome::cancelled()};
  }
  return {LookupResult::Kind::Answer, std::move(*shared->outcome)};
}

// How ffmpeg is asked to finish its file. It reads "q" between packets; a
// run whose source stalled sits in its input reader and never gets there,
// while an interrupt ends the run as soon as the reader returns.
enum class Ask {
  quit,
  interrupt,
};

// Asks ffmpeg to finish its file, and ends it when it does not within the
// grace (or at once for a grace of 0).
std::expected<ExitStatus, IoError> stop_ffmpeg(Process& process, Duration grace, Ask ask) {
  if (grace.count() > 0) {
    if (ask == Ask::quit) {
      (void)process.write_stdin("q");
    } else if (!process.status()) {
      // Not reaped yet (only this thread waits for it): the pid is still its.
      (void)::kill(process.pid(), SIGINT);
    }
    auto status = process.wait_until(deadline_after(grace));
    if (status) return *status;
  }
  // The whole group: a helper the program started must not keep the error
  // pipe open after it is gone.
  process.kill_tree();
  auto status = process.wait();
  if (status) return *status;
  if (auto seen = process.status()) return *seen;
  return std::unexpected(status.error().error);
}

// Writes 1 MiB to learn whether the disk still takes data.
std::expected<void, IoError> probe_disk(const std::filesystem::path& dir) {
  auto path = dir / "write_test";
  // The work folder lies in the download folder, where others may write.
  auto file = open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!file) return std::unexpected(file.error());
  const std::string zeros(1 << 20, '\0');
  std::optional<IoError> failure;
  if (auto w = write_all(file->fd(), zeros); !w) failure = w.error();
  if (!failure && ::fsync(file->fd()) != 0 && errno != EINVAL) failure = IoError::last();
  if (auto closed = file->close(); !closed && !failure) failure = closed.error();
  (void)remove_file(path);
  if (failure) return std::unexpected(*failure);
  return {};
}

std::uint64_t speed_of(std::uint64_t growth, Clock::duration since) {
  double seconds = std::max(std::chrono::duration<double>(since).count(), 0.001);
  double speed = static_cast<double>(growth) / seconds;
  if (!(speed > 0)) return 0;
  if (speed >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(speed);
}

// One ffmpeg run recording one stream into a new segment.
std::expected<SessionEnd, RecordError> record_stream(Recorder& r, const Stream& stream,
                                                     const CancelToken& cancel) {
  r.segment_counter += 1;
  char name_buf[32];
  std::snprintf(name_buf, sizeof name_buf, "seg_%04u", static_cast<unsigned>(r.segment_counter));
  std::string name = std::string(name_buf) + ".ts";
  auto path = r.dir() / name;

  auto args = ffmpeg_record_args(stream, path, r.config.io_timeout);
  if (!args) return SessionEnd{SessionEnd::Kind::Failed, args.error()};

  Command command = ffmpeg_command(r.config.ffmpeg_path);
  command.args.insert(command.args.end(), args->begin(), args->end());
  command.in = Stdio::pipe;
  auto started = Process::start(command);
  if (!started) return std::unexpected(RecordError::ffmpeg(started.error().error.message()));
  Process& process = *started;
  RunReport report;
  process.read_stderr(run_report_reader(report));

  const auto start = Clock::now();
  auto last_growth = start;
  auto next_tick = start;  // the first check at once
  std::uint64_t last_size = 0;
  bool user_stop = false;
  bool stalled = false;
  std::expected<ExitStatus, IoError> exit = ExitStatus{};

  for (;;) {
    auto waited = process.wait(cancel, next_tick);
    if (waited) {
      exit = *waited;
      break;
    }
    const auto kind = waited.error().kind;
    if (kind == ProcessError::Kind::cancelled) {
      user_stop = true;
      // With nothing written yet there is no file to finish properly.
      exit =
          stop_ffmpeg(process, last_size == 0 ? Duration::zero() : r.config.stop_grace, Ask::quit);
      break;
    }
    if (kind != ProcessError::Kind::timed_out) {
      exit = std::unexpected(waited.error().error);
      process.kill_tree();
      break;
    }
    auto now = Clock::now();
    next_tick = now + kCheckInterval;
    std::uint64_t size = record::file_size(path);
    if (size > last_size) {
      // A source delivers in bursts (a whole playlist segment at once): the
      // growth took the time since the last growth, not since the last check.
      r.recorded_bytes = r.judging.recorded_bytes();
      // The first growth of a run is what the source held back for a new
      // connection (a live playlist's last segments at once): its rate is
      // not the broadcast's, so no speed is told for it.
      r.report_progress(RecordPhase::Recording, r.recorded_bytes + size,
                        last_size == 0 ? 0 : speed_of(size - last_size, now - last_growth));
      last_size = size;
      last_growth = now;
    } else if (now - last_growth >= r.config.io_timeout) {
      stalled = true;
      exit = stop_ffmpeg(process, std::min(r.config.stop_grace, kStallGrace), Ask::interrupt);
      break;
    }
  }

  const std::string summary = stderr_tail(report.errors).str();
  const std::uint64_t size = record::file_size(path);
  const bool kept = size >= kMinSegmentBytes;
  if (kept) {
    // Judged beside the next run: the reconnect never waits for it.
    r.judging.add(r.config.ffmpeg_path, r.dir(), name, size, report.source_start_us,
                  std::move(report.pieces));
    r.recorded_bytes = r.judging.recorded_bytes();
  } else {
    (void)remove_file(path);
  }

  if (user_stop) return SessionEnd{SessionEnd::Kind::Stopped, {}};
  if ((!exit || !exit->success()) && !stalled) {
    if (auto disk = probe_disk(r.dir()); !disk) {
      return std::unexpected(RecordError::write(disk.error().message()));
    }
    if (summary.find("No space left on device") != std::string::npos) {
      return std::unexpected(RecordError::write("No space left on device"));
    }
  }
  if (kept) {
    bool quick = last_growth - start < r.options.drop_window;
    return SessionEnd{quick ? SessionEnd::Kind::QuickDrop : SessionEnd::Kind::Dropped, {}};
  }
  if (stalled) return SessionEnd{SessionEnd::Kind::Failed, "the stream sent no data"};
  return SessionEnd{SessionEnd::Kind::Failed, summary.empty() ? "the stream is empty" : summary};
}

}  // namespace

Duration reconnect_delay(const RecordConfig& config, std::uint32_t failures,
                         std::uint32_t not_live) {
  std::uint32_t n = std::max(failures, not_live);
  std::uint32_t e = std::min<std::uint32_t>(n == 0 ? 0 : n - 1, 16);
  auto base = config.reconnect_base.count();
  auto cap = config.reconnect_cap.count();
  std::int64_t factor = std::int64_t{1} << e;
  if (base > cap / factor) return config.reconnect_cap;
  return Duration(base * factor);
}

std::expected<LoopEnd, RecordError> record_session(Recorder& r, const Resolver& resolver,
                                                   const CancelToken& cancel) {
  r.report_progress(RecordPhase::Connecting, 0, 0);
  std::uint32_t failures = 0;
  std::uint32_t not_live = 0;
  std::uint64_t quick_drops = 0;
  Live live;

  for (;;) {
    // Lookup. A failed attempt leaves failed_with set.
    std::optional<RecordError> failed_with;
    bool went_live = false;
    auto lookup = run_lookup(resolver, cancel, r.options.lookup_timeout);
    if (lookup.kind == LookupResult::Kind::Stopped || cancel.is_cancelled()) {
      return LoopEnd{LoopEnd::Kind::Stopped, {}};
    }
    if (lookup.kind == LookupResult::Kind::TimedOut) {
      failed_with = RecordError::resolve("timed out");
    } else if (const std::string* failure = lookup.outcome.failure()) {
      failed_with = RecordError::resolve(*failure);
    } else if (lookup.outcome.is_cancelled()) {
      // Only the time limit cancels a call while the recorder still waits.
      failed_with = RecordError::resolve("timed out");
    } else {
      const Live* found = lookup.outcome.found_live();
      if (!found || !found->is_live) {
        not_live += 1;
        if (not_live >= r.config.not_live_limit) return LoopEnd{LoopEnd::Kind::NotLive, {}};
      } else {
        not_live = 0;
        live = *found;
        went_live = true;
        if (!r.work_dir) {
          if (auto made = r.prepare_dir(live); !made) return std::unexpected(made.error());
        }
      }
    }

    if (went_live) {
      // Streams of the attempt, starting after those that kept dropping.
      std::vector<Stream> streams = live.streams;
      if (!streams.empty()) {
        std::rotate(streams.begin(), streams.begin() + quick_drops % streams.size(), streams.end());
      }
      std::string attempt_error = "no stream links";
      std::optional<SessionEnd> ended;
      for (const auto& stream : streams) {
        auto run = record_stream(r, stream, cancel);
        if (!run) return std::unexpected(run.error());
        if (run->kind == SessionEnd::Kind::Failed) {
          attempt_error = run->text;
          continue;
        }
        ended = *run;
        break;
      }
      if (!ended) {
        failed_with = RecordError::record(attempt_error);
      } else if (ended->kind == SessionEnd::Kind::Stopped) {
        return LoopEnd{LoopEnd::Kind::Stopped, {}};
      } else if (ended->kind == SessionEnd::Kind::Dropped) {
        failures = 0;
        quick_drops = 0;
      } else {
        quick_drops += 1;
        failed_with = RecordError::record("the stream keeps dropping");
      }
    }

    if (failed_with) {
      failures += 1;
      if (failures >= r.config.failure_limit) {
        return LoopEnd{LoopEnd::Kind::GaveUp, std::move(failed_with)};
      }
    }

    r.report_progress(RecordPhase::Reconnecting, r.recorded_bytes, 0);
    if (cancel.wait_for(std::chrono::duration_cast<Clock::duration>(
            reconnect_delay(r.config, failures, not_live)))) {
      return LoopEnd{LoopEnd::Kind::Stopped, {}};
    }
  }
}

}  // namespace qmv::record
