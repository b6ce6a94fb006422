/*
 * Runs one job for an item and writes its end state back. run_job marks the item running, saves
 * and announces it, then sends live items to record_item and every other kind to download_item,
 * and finally turns the Outcome into item fields with apply_outcome before saving again. The
 * download road resolves the source, tries the direct links, resolves once more after an HTTP 403,
 * tries the backend's stream proxy, then yt-dlp, and, when the answer was not direct, a last
 * direct download of the absolute address. Each worker runs through drive, whose channel turns its
 * messages into progress events of the item. After every failed step the stop token is read again,
 * so a stop ends as cancelled, never as a failure or a further fallback.
 */
#include "engine/job.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "api/live_lookup.hpp"
#include "engine/forward.hpp"
#include "engine/job_texts.hpp"
#include "qmv/core/channel.hpp"
#include "qmv/core/io.hpp"
#include "qmv/core/shown_text.hpp"
#include "qmv/core/text.hpp"
#include "qmv/model/quality.hpp"

namespace qmv::engine {

namespace {

// The room each worker's progress channel is made with in drive.
constexpr std::size_t kChannelRoom = 8;

// A worker that ends by an exception is a task that ended without a result,
// which counts as this I/O error.
IoError task_failed() {
  return IoError::plain("background task failed");
}

// A worker's error sentence as the item shows it. It is shown whole: the
// outside texts in it (a tool's last lines, a server's words) were bounded
// where they were taken, and a path is as long as the system lets it be.
ShownText shown_error(std::string_view sentence) {
  return shown_text(sentence, {.max_bytes = kWhole});
}

// Runs one worker with a progress channel of its own, each message becoming
// an event of the item, until the worker's result is there; none when the
// worker ended by an exception.
template <class Msg, class Work, class ToProgress>
auto drive(Engine& engine, const Item& item, Work work, ToProgress to_progress) {
  // The same channel goes to the worker, which writes to it, and to run_forwarding, which reads it
  // on this thread.
  Channel<Msg> channel(kChannelRoom);
  return run_forwarding(
      channel, [work = std::move(work), channel]() mutable { return work(channel); },
      [&](const Msg& message) { engine.emit_progress(item, to_progress(message)); });
}

// Only the main and audio phases have names of their own; any other phase value is shown as
// processing.
Phase fetch_phase(std::uint8_t phase) {
  switch (phase) {
    case fetch::kPhaseMain:
      return Phase::downloading;
    case fetch::kPhaseAudio:
      return Phase::audio;
    default:
      return Phase::processing;
  }
}

// Processing and Finished both show as processing; the return after the switch covers a value
// outside the listed enumerators.
Phase record_phase(record::RecordPhase phase) {
  switch (phase) {
    case record::RecordPhase::Connecting:
      return Phase::connecting;
    case record::RecordPhase::Recording:
      return Phase::recording;
    case record::RecordPhase::Reconnecting:
      return Phase::reconnecting;
    case record::RecordPhase::Processing:
    case record::RecordPhase::Finished:
      return Phase::processing;
  }
  return Phase::processing;
}

// Matches the exact, case-sensitive text "HTTP 403" anywhere in any reason.
bool mentions_403(const std::vector<std::string>& reasons) {
  for (const auto& reason : reasons) {
    if (reason.find("HTTP 403") != std::string::npos) return true;
  }
  return false;
}

// Null both on success and on a fetch error of another kind (a stop, an I/O error), so only a
// DownloadFailed error lets download_item go on to a fallback.
const fetch::FetchError::DownloadFailed* download_failure(
    const std::expected<fetch::FetchedFile, fetch::FetchError>& result) {
  return result ? nullptr : result.error().get_if<fetch::FetchError::DownloadFailed>();
}

}  // namespace

// Runs on the job's own task; the item is a copy, so every change reaches others only through
// save_and_emit.
void run_job(const std::shared_ptr<Engine>& engine, Item item, const CancelToken& stop) {
  // Set before the first save so that the item is announced as running.
  item.status = ItemStatus::running;
  // An exception from any step (the backend call, the installer, a worker's
  // forwarding) still ends the item with a state of its own: left "running",
  // it would stay so until the next start, and stop could not end it.
  auto unexpected = [&](std::string_view what) {
    std::fprintf(stderr, "job %s failed: %.*s\n", item.id.c_str(), static_cast<int>(what.size()),
                 what.data());
    return Outcome::failed(shown_error(fmt::format("{}: {}", kJobStoppedText, what)));
  };
  Outcome outcome = Outcome::cancelled();
  try {
    engine->save_and_emit(item);
    outcome = item.kind == Kind::live ? record_item(*engine, item, stop)
                                      : download_item(*engine, item, stop);
  } catch (const std::exception& e) {
    outcome = unexpected(e.what());
  } catch (...) {
    outcome = unexpected("unknown error");
  }
  // Always reached, whether the steps returned or threw, so every job ends with a saved final
  // state.
  apply_outcome(item, std::move(outcome), *engine);
  engine->save_and_emit(item);
}

// Returns the backend's answer, or the Outcome that ends the job: cancelled on a stop, else failed
// with the backend's message.
std::variant<Resolved, Outcome> resolve_source(Engine& engine, const Item& item,
                                               const CancelToken& stop) {
  bool audio = item.kind == Kind::audio;
  // Audio items always ask with "audio" and "max"; other kinds pass "auto" and the item's own
  // quality.
  ResolveRequest request{item.source_url, audio ? "audio" : "auto", audio ? "max" : item.quality,
                         "best"};
  // Checked before the call, so a job stopped while queued makes no backend request.
  if (stop.is_cancelled()) return Outcome::cancelled();
  auto answer = engine.workers().resolve(engine.api(), request, stop);
  if (answer) return std::move(*answer);
  // A call cut short by the stop may end with a failure of its own: a stop
  // is never a failure, and never leads on to a fallback.
  if (answer.error().is_cancelled() || stop.is_cancelled()) return Outcome::cancelled();
  return Outcome::failed(answer.error().message());
}

// Returns the first outcome that saved a file, a stop, or a final failure; otherwise a failure
// joining the messages of the attempts that failed.
Outcome download_item(Engine& engine, const Item& item, const CancelToken& stop) {
  auto first = resolve_source(engine, item, stop);
  if (auto* outcome = std::get_if<Outcome>(&first)) return std::move(*outcome);
  Resolved current = std::get<Resolved>(std::move(first));
  // Allows at most one second resolve per job, so a link that keeps answering 403 cannot loop.
  bool resolved_again = false;
  // The direct attempt's failure, kept for the message once the proxy failed too.
  std::optional<fetch::FetchError> proxy_failure;

  // Runs only for a direct answer; after a second resolve the loop checks direct again, and an
  // answer that is no longer direct goes to yt-dlp with no proxy_failure kept.
  while (current.direct) {
    auto direct =
        direct_download(engine, item, current, direct_links(current), current.audioUrl, stop);
    const auto* failed = download_failure(direct);
    if (!failed) return fetch_outcome(std::move(direct));
    if (stop.is_cancelled()) return Outcome::cancelled();
    // Copied because the proxy attempt below replaces the error that failed points into.
    std::vector<std::string> reasons = failed->reasons;

    if (!resolved_again && mentions_403(reasons)) {
      resolved_again = true;
      auto again = resolve_source(engine, item, stop);
      if (auto* answer = std::get_if<Resolved>(&again)) {
        current = std::move(*answer);
        continue;
      }
      // A failed second resolve falls through to the proxy with the first answer.
      if (std::get<Outcome>(again).is_cancelled()) return Outcome::cancelled();
      // A failed second resolve is not reported: the proxy gets the first answer.
    }

    std::string name = output_file_name(item, current);
    auto main_link = engine.api().stream_url(current.url, name);
    std::optional<std::string> audio_link;
    // The proxy is tried only when the main stream link and, if there is an audio track, its audio
    // link could both be made; otherwise it is skipped.
    bool proxy_usable = main_link.has_value();
    if (current.audioUrl) {
      auto audio = engine.api().stream_url(*current.audioUrl, name);
      if (audio) audio_link = std::move(*audio);
      proxy_usable = proxy_usable && audio.has_value();
    }
    if (proxy_usable) {
      auto proxied =
          direct_download(engine, item, current, {*main_link}, std::move(audio_link), stop);
      // Any proxy result other than a DownloadFailed error, an I/O error included, ends the road
      // through fetch_outcome.
      if (!download_failure(proxied)) return fetch_outcome(std::move(proxied));
      if (stop.is_cancelled()) return Outcome::cancelled();
    }
    // Holds the direct attempt's reasons, not the proxy's, whether the proxy failed or was
    // skipped.
    proxy_failure = fetch::FetchError::download_failed(std::move(reasons));
    // Leaves the loop, which thus runs at most twice: once, and once more after a second resolve.
    break;
  }

  Outcome ytdlp = ytdlp_attempt(engine, item, current, stop);
  const auto* ytdlp_failure = ytdlp.failure();
  if (!ytdlp_failure) return ytdlp;
  if (stop.is_cancelled()) return Outcome::cancelled();
  // A final failure, such as a misplaced finished file, is returned as it is, with no direct
  // attempt after it.
  if (ytdlp_failure->is_final) return ytdlp;
  const std::string& message = ytdlp_failure->message.str();
  // With direct reasons "A" and a yt-dlp message "B" the item shows the direct error's message,
  // then "; B".
  if (proxy_failure) return Outcome::failed(shown_error(proxy_failure->message() + "; " + message));

  // Reached only when the answer was not direct: one link, the absolute form of the resolved
  // address, with no audio link.
  auto last = direct_download(engine, item, current, {engine.api().absolute_url(current.url)},
                              std::nullopt, stop);
  if (download_failure(last)) {
    if (stop.is_cancelled()) return Outcome::cancelled();
    return Outcome::failed(shown_error(last.error().message() + "; " + message));
  }
  return fetch_outcome(std::move(last));
}

// Saved sets done, the path and the size; Failed sets failed with any kept path; a stop is
// canceled, or failed with "interrupted" while the engine is closing.
void apply_outcome(Item& item, Outcome outcome, Engine& engine) {
  if (auto* saved = std::get_if<Outcome::Saved>(&outcome.value)) {
    item.status = ItemStatus::done;
    item.file_path = path_to_text(saved->path);
    constexpr auto kMaxSize = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // A size above the largest signed 64-bit value is stored as unknown rather than wrapped to a
    // negative number.
    item.size_bytes = saved->size <= kMaxSize
                          ? std::optional<std::int64_t>(static_cast<std::int64_t>(saved->size))
                          : std::nullopt;
    // A saved outcome's note, such as the other files of a recording, becomes the error text of a
    // done item.
    item.error = std::move(saved->note);
  } else if (auto* failed = std::get_if<Outcome::Failed>(&outcome.value)) {
    item.status = ItemStatus::failed;
    item.file_path =
        failed->kept ? std::optional<std::string>(path_to_text(*failed->kept)) : std::nullopt;
    item.error = std::move(failed->message);
  } else if (engine.is_closing()) {
    item.status = ItemStatus::failed;
    item.error = shown_text(kInterruptedText);
  } else {
    item.status = ItemStatus::canceled;
  }
}

std::expected<fetch::FetchedFile, fetch::FetchError> direct_download(
    Engine& engine, const Item& item, const Resolved& resolved, std::vector<std::string> links,
    std::optional<std::string> audio_link, const CancelToken& stop) {
  // Settings are read at every attempt, so each one writes to the download folder set at that
  // moment.
  auto settings = engine.settings();
  if (!settings) return std::unexpected(fetch::FetchError::invalid_request(settings.error()));

  fetch::FetchRequest request;
  request.links = std::move(links);
  request.output = std::filesystem::path(settings->output_dir) / output_file_name(item, resolved);
  request.ffmpeg = engine.config().ffmpeg_path;
  request.audio_link = std::move(audio_link);
  request.headers = request_headers(resolved);
  request.audio_headers = resolved.audioHeaders ? *resolved.audioHeaders : fetch::TextMap{};
  request.audio_only = item.kind == Kind::audio;
  request.keep_partial = false;

  // Kept apart because the request is moved into the worker; a worker that ends by an exception is
  // reported as an I/O error on this path.
  const std::filesystem::path output = request.output;
  auto result = drive<fetch::FetchProgress>(
      engine, item,
      [&fetch_direct = engine.workers().fetch_direct, request = std::move(request),
       stop](const fetch::ProgressSender& channel) mutable {
        return fetch_direct(std::move(request), channel, stop);
      },
      [](const fetch::FetchProgress& message) {
        // Download progress carries no elapsed seconds.
        return Progress{fetch_phase(message.phase), message.downloaded, message.total,
                        message.speed, std::nullopt};
      });
  if (!result) return std::unexpected(fetch::FetchError::io(output, task_failed()));
  return std::move(*result);
}

// A stop, even one reported as an error, is cancelled; only an I/O error carries a kept file path
// into the failure.
Outcome fetch_outcome(std::expected<fetch::FetchedFile, fetch::FetchError> result) {
  if (result) return Outcome::saved(std::move(result->path), result->size);
  if (result.error().is_cancelled()) return Outcome::cancelled();
  // A finished file that stayed at its name is where the user is sent.
  const auto* io = result.error().get_if<fetch::FetchError::Io>();
  return Outcome::failed(shown_error(result.error().message()), io ? io->kept : std::nullopt);
}

Outcome ytdlp_attempt(Engine& engine, const Item& item, const Resolved& resolved,
                      const CancelToken& stop) {
  // Hands yt-dlp the backend's source address when it gave one, otherwise the link the user
  // entered.
  std::string link = resolved.sourceUrl ? *resolved.sourceUrl : item.source_url;
  // Announced before the installer runs, which may take long when yt-dlp must be fetched first.
  engine.emit_progress(item, Progress{Phase::preparing, 0, std::nullopt, 0, std::nullopt});
  if (stop.is_cancelled()) return Outcome::cancelled();

  const EngineConfig& config = engine.config();
  auto executable = engine.workers().ensure_ytdlp(config.data_dir, config.manifest_url,
                                                  config.updater_pubkey, stop);
  if (!executable) {
    if (executable.error().is_cancelled() || stop.is_cancelled()) return Outcome::cancelled();
    return Outcome::failed(shown_error(executable.error().message()));
  }

  auto settings = engine.settings();
  if (!settings) return Outcome::failed(shown_error(settings.error()));

  ytdlp::RunOptions options;
  options.executable = std::move(*executable);
  options.ffmpeg_path = config.ffmpeg_path;
  options.url = std::move(link);
  options.output_dir = std::filesystem::path(settings->output_dir);
  options.audio = item.kind == Kind::audio;
  // The item's one quality text is read both ways; a text that names no audio format falls back to
  // mp3, one that names no quality to max.
  options.audio_format = parse_audio_format(item.quality).value_or(AudioFormat::mp3);
  options.quality = parse_quality(item.quality).value_or(DownloadQuality::max);

  auto result = drive<ytdlp::YtdlpEvent>(
      engine, item,
      [&run_ytdlp = engine.workers().run_ytdlp, options = std::move(options),
       stop](const ytdlp::YtdlpEventSender& channel) mutable {
        return run_ytdlp(std::move(options), stop, channel);
      },
      [](const ytdlp::YtdlpEvent& event) {
        // Events other than progress show as processing with zero counts.
        Progress progress{Phase::processing, 0, std::nullopt, 0, std::nullopt};
        if (event.kind == ytdlp::YtdlpEvent::Kind::Progress) {
          progress.phase = event.progress.audio_only ? Phase::audio : Phase::downloading;
          progress.downloaded = event.progress.downloaded;
          progress.total = event.progress.total;
          // A missing speed is shown as zero.
          progress.speed_bps = event.progress.speed.value_or(0);
        }
        return progress;
      });
  // A worker that ended by an exception is reported with the same I/O error text as a failed
  // direct download.
  if (!result) return Outcome::failed(shown_error(ytdlp::YtdlpError::io(task_failed()).message()));
  if (*result) return Outcome::saved(std::move((*result)->path), (*result)->size);
  const ytdlp::YtdlpError& error = result->error();
  if (error.is_cancelled() || stop.is_cancelled()) return Outcome::cancelled();
  // For this kind the user reads "yt-dlp failed: " followed by the last "ERROR: " line of the
  // tool's output, or the status when there is none.
  if (error.kind() == ytdlp::YtdlpError::Kind::Failed) {
    return Outcome::failed(
        shown_error("yt-dlp failed: " + ytdlp_error_text(error.tail(), error.status_text()).str()));
  }
  // A failed placing is final: the media is here, where the user is sent,
  // and a download that followed would leave a second copy of it.
  if (error.kept()) return Outcome::final_failure(shown_error(error.message()), *error.kept());
  return Outcome::failed(shown_error(error.message()));
}

Outcome record_item(Engine& engine, const Item& item, const CancelToken& stop) {
  // The lookup and the recorder share this token, made from the job's stop by child().
  CancelToken record_token = stop.child();
  auto settings = engine.settings();
  if (!settings) return Outcome::failed(shown_error(settings.error()));

  const EngineConfig& config = engine.config();
  record::RecordConfig record_config;
  record_config.output_dir = std::filesystem::path(settings->output_dir);
  record_config.ffmpeg_path = config.ffmpeg_path;
  // Fixed recorder timings and limits; none of them comes from the settings.
  record_config.reconnect_base = std::chrono::seconds(2);
  record_config.reconnect_cap = std::chrono::seconds(30);
  record_config.io_timeout = std::chrono::seconds(30);
  record_config.stop_grace = std::chrono::seconds(10);
  record_config.not_live_limit = 3;
  record_config.failure_limit = 20;

  LiveLookup lookup(engine.api(), item.source_url, record_token);
  record::Resolver resolver = lookup;

  const std::filesystem::path output_dir = record_config.output_dir;
  // The highest byte count seen; it decides whether the download folder is named as kept when the
  // worker ends by an exception.
  std::uint64_t recorded = 0;
  auto result = drive<record::RecordProgress>(
      engine, item,
      [&record_live = engine.workers().record_live, record_config = std::move(record_config),
       resolver = std::move(resolver),
       record_token](const Channel<record::RecordProgress>& channel) mutable {
        return record_live(std::move(record_config), std::move(resolver), channel, record_token);
      },
      [&recorded](const record::RecordProgress& message) {
        recorded = std::max(recorded, message.bytes);
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(message.elapsed).count();
        // A negative elapsed time is shown as zero seconds.
        return Progress{record_phase(message.phase), message.bytes, message.total, message.speed,
                        static_cast<std::uint64_t>(seconds > 0 ? seconds : 0)};
      });
  if (!result) {
    // Whatever it recorded stays in its work folder, which lies in the
    // download folder: the user is sent there.
    auto error = record::RecordError::write(
        task_failed().message(), recorded > 0 ? std::optional(output_dir) : std::nullopt);
    return Outcome::failed(shown_error(error.message()), error.kept());
  }
  if (*result) {
    record::RecordingOutput& output = **result;
    std::vector<std::string> notes;
    if (output.note) notes.push_back(*output.note);
    // Files after the first are named in the note; a note "N" with files a, b and c reads "N; also
    // saved: b, c".
    if (output.files.size() > 1) {
      std::vector<std::filesystem::path> others(output.files.begin() + 1, output.files.end());
      auto names = other_file_names(others);
      if (!names.empty()) {
        std::string joined;
        for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
        notes.push_back("also saved: " + joined);
      }
    }
    std::optional<std::string> note;
    for (const auto& part : notes) note = note ? *note + "; " + part : part;
    return Outcome::saved(std::move(output.main_file), output.size,
                          note ? std::optional(shown_error(*note)) : std::nullopt);
  }

  const record::RecordError& error = result->error();
  switch (error.kind()) {
    // Nothing recorded is a failure only when the live lookup refused the link; otherwise it
    // counts as a stop.
    case record::RecordError::Kind::NothingRecorded:
      if (auto refusal = lookup.fatal_message()) return Outcome::failed(std::move(*refusal));
      return Outcome::cancelled();
    // These kinds may leave files behind, so the kept path from the error goes with the failure.
    case record::RecordError::Kind::Ffmpeg:
    case record::RecordError::Kind::Write:
    case record::RecordError::Kind::Mp4:
      return Outcome::failed(shown_error(error.message()), error.kept());
    // Any other kind fails without a kept path.
    default:
      return Outcome::failed(shown_error(error.message()));
  }
}

}  // namespace qmv::engine
