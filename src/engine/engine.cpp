#include "engine/engine.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/helpers.hpp"
#include "engine/job.hpp"
#include "qmv/core/io.hpp"
#include "qmv/core/task.hpp"
#include "qmv/core/text.hpp"
#include "qmv/store/settings_keys.hpp"

namespace qmv::engine {

namespace {

constexpr std::uint64_t kDefaultLimit = 3;
constexpr std::uint64_t kMaxLimit = 10;
constexpr std::uint32_t kAllRows = std::numeric_limits<std::uint32_t>::max();

std::uint64_t clamp_limit(std::uint64_t n) {
  return std::clamp<std::uint64_t>(n, 1, kMaxLimit);
}

std::uint64_t read_limit(const std::optional<nlohmann::json>& stored) {
  if (!stored) return kDefaultLimit;
  if (stored->is_number_unsigned()) return clamp_limit(stored->get<std::uint64_t>());
  if (stored->is_number_integer() && stored->get<std::int64_t>() >= 0) {
    return clamp_limit(static_cast<std::uint64_t>(stored->get<std::int64_t>()));
  }
  return kDefaultLimit;
}

}  // namespace

std::shared_ptr<Engine> Engine::create(EngineConfig config) {
  return std::shared_ptr<Engine>(new Engine(std::move(config)));
}

std::string Engine::next_id() {
  std::int64_t ms = config_.id_clock ? config_.id_clock() : now_ms();
  unsigned __int128 clock = ms > 0 ? static_cast<unsigned __int128>(ms) : 0;
  std::lock_guard lock(mutex_);
  state_.last_id = clock > state_.last_id + 1 ? clock : state_.last_id + 1;
  return decimal_text(state_.last_id);
}

std::expected<Item, std::string> Engine::enqueue(Item item, const std::string& stored_id) {
  std::lock_guard lock(mutex_);
  if (state_.closing) return std::unexpected(std::string(kClosingText));
  if (!stored_id.empty() && state_.removed.contains(stored_id)) {
    return std::unexpected(std::string(kNoItemText));
  }
  bool queued = std::any_of(state_.queue.begin(), state_.queue.end(),
                            [&](const Item& q) { return q.id == item.id; });
  if (queued || state_.running.contains(item.id)) {
    return std::unexpected(std::string(kAlreadyRunningText));
  }
  if (auto saved = config_.store.upsert_item(item); !saved) {
    return std::unexpected(saved.error().message());
  }
  Item announced = item;
  announced.updated_at = now_ms();
  config_.emitter.call(ProgressEvent{std::move(announced), std::nullopt});
  if (item.kind == Kind::live) {
    // Should no thread be available, the item stays queued in the store and
    // the next start admits it again.
    (void)start_job(state_, item);
  } else {
    state_.queue.push_back(item);
    pump(state_);
  }
  return item;
}

void Engine::pump(EngineState& state) {
  auto current = settings();
  std::uint64_t limit = current ? current->max_concurrent : 1;
  while (!state.closing) {
    auto downloads = std::count_if(state.running.begin(), state.running.end(),
                                   [](const auto& entry) { return !entry.second.is_recording; });
    if (static_cast<std::uint64_t>(downloads) >= limit) return;
    if (state.queue.empty()) return;
    Item next = std::move(state.queue.front());
    state.queue.pop_front();
    if (auto unstarted = start_job(state, std::move(next))) {
      // No thread to run it on: it waits at the front for the next pump.
      state.queue.push_front(std::move(*unstarted));
      return;
    }
  }
}

std::optional<Item> Engine::start_job(EngineState& state, Item item) {
  CancelToken stop;
  CancelToken done;
  state.running.insert_or_assign(item.id, RunningJob{stop, done, item.kind == Kind::live});
  // The item stays here until the thread has taken it over, so that it is
  // not lost when no thread can be made.
  auto handed = std::make_shared<Item>(std::move(item));
  try {
    std::thread([engine = shared_from_this(), handed, stop, done]() mutable {
      job_task(std::move(engine), std::move(*handed), std::move(stop), std::move(done));
    }).detach();
    return std::nullopt;
  } catch (const std::system_error& e) {
    // A running entry without a task would hold its slot and keep remove_item
    // and shutdown waiting forever.
    std::fprintf(stderr, "cannot start the job for %s: %s\n", handed->id.c_str(), e.what());
    state.running.erase(handed->id);
    done.cancel();
    return std::move(*handed);
  }
}

void Engine::job_task(std::shared_ptr<Engine> engine, Item item, CancelToken stop,
                      CancelToken done) {
  std::string id = item.id;
  try {
    run_job(engine, std::move(item), stop);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "job %s failed: %s\n", id.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "job %s failed\n", id.c_str());
  }
  std::lock_guard lock(engine->mutex_);
  engine->state_.running.erase(id);
  done.cancel();
  try {
    engine->pump(engine->state_);
  } catch (...) {
    // The next job end, admission or settings change pumps again.
  }
}

void Engine::stop(const std::string& id) {
  std::lock_guard lock(mutex_);
  stop_locked(state_, id);
}

void Engine::stop_locked(EngineState& state, const std::string& id) {
  if (auto job = state.running.find(id); job != state.running.end()) {
    job->second.stop_token.cancel();
    return;
  }
  auto queued = std::find_if(state.queue.begin(), state.queue.end(),
                             [&](const Item& q) { return q.id == id; });
  if (queued == state.queue.end()) return;
  Item item = std::move(*queued);
  state.queue.erase(queued);
  item.status = ItemStatus::canceled;
  save_and_emit(item);
}

void Engine::save_and_emit(const Item& item) {
  if (auto saved = config_.store.upsert_item(item); !saved) {
    std::fprintf(stderr, "%s\n",
                 fmt::format("cannot save {}: {}", item.id, saved.error().message()).c_str());
  }
  Item announced = item;
  announced.updated_at = now_ms();
  config_.emitter.call(ProgressEvent{std::move(announced), std::nullopt});
}

void Engine::emit_progress(const Item& item, const Progress& progress) const {
  Item copy = item;
  copy.updated_at = now_ms();
  config_.emitter.call(ProgressEvent{std::move(copy), progress});
}

std::expected<Item, std::string> Engine::start(NewItem request) {
  auto link = check_link(request.url);
  if (!link) return std::unexpected(link.error());
  bool known = true;
  if (request.kind == Kind::video) known = parse_quality(request.quality).has_value();
  if (request.kind == Kind::audio) known = parse_audio_format(request.quality).has_value();
  if (!known) return std::unexpected(fmt::format("Unknown quality or format: {}", request.quality));

  Item item;
  item.id = next_id();
  item.source_url = std::move(*link);
  item.title = request.title.value_or("");
  item.author = request.author.value_or("");
  item.thumbnail = request.thumbnail.value_or("");
  item.platform = request.platform.value_or("");
  item.kind = request.kind;
  item.quality = std::move(request.quality);
  item.status = ItemStatus::queued;
  item.created_at = now_ms();
  item.updated_at = 0;
  return enqueue(std::move(item));
}

std::expected<Item, std::string> Engine::retry(const std::string& id) {
  auto found = item(id);
  if (!found) return std::unexpected(found.error());
  Item retried = std::move(*found);
  if (retried.status == ItemStatus::done || retried.file_path) {
    retried.id = next_id();
    retried.created_at = now_ms();
  }
  retried.quality = normalize_quality(retried.kind, retried.quality);
  retried.status = ItemStatus::queued;
  retried.file_path.reset();
  retried.size_bytes.reset();
  retried.error.reset();
  return enqueue(std::move(retried), id);
}

std::expected<Item, std::string> Engine::item(const std::string& id) {
  auto items = config_.store.list_items(kAllRows, 0, std::nullopt);
  if (!items) return std::unexpected(items.error().message());
  for (auto& stored : *items) {
    if (stored.id == id) return std::move(stored);
  }
  return std::unexpected(std::string(kNoItemText));
}

std::expected<Settings, std::string> Engine::settings() {
  auto dir = config_.store.get_setting(kDefaultOutputDirKey);
  if (!dir) return std::unexpected(dir.error().message());
  auto limit = config_.store.get_setting(kMaxConcurrentDownloadsKey);
  if (!limit) return std::unexpected(limit.error().message());
  Settings settings;
  if (*dir && (*dir)->is_string()) {
    settings.output_dir = (*dir)->get<std::string>();
  } else {
    settings.output_dir = path_to_text(config_.default_output_dir);
  }
  settings.max_concurrent = read_limit(*limit);
  return settings;
}

std::expected<Settings, std::string> Engine::set_settings(Settings settings) {
  if (!is_full_folder_path(settings.output_dir)) {
    return std::unexpected(std::string("Choose a full folder path."));
  }
  std::error_code ec;
  std::filesystem::create_directories(settings.output_dir, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("Cannot use this folder: {}", IoError::from_errno(ec.value()).message()));
  }
  if (auto r = config_.store.set_setting(kDefaultOutputDirKey, settings.output_dir); !r) {
    return std::unexpected(r.error().message());
  }
  if (auto r = config_.store.set_setting(kMaxConcurrentDownloadsKey,
                                         clamp_limit(settings.max_concurrent));
      !r) {
    return std::unexpected(r.error().message());
  }
  {
    std::lock_guard lock(mutex_);
    pump(state_);
  }
  return this->settings();
}

std::expected<bool, std::string> Engine::import_legacy(std::string_view json) {
  auto guard = config_.store.get_setting(kLegacyImportKey);
  if (!guard) return std::unexpected(guard.error().message());
  if (*guard) return (*guard)->is_boolean() && (*guard)->get<bool>();
  auto report = config_.store.import_legacy(json);
  if (!report) return std::unexpected(report.error().message());
  bool ok = !report->malformed;
  if (auto r = config_.store.set_setting(kLegacyImportKey, ok); !r) {
    return std::unexpected(r.error().message());
  }
  return ok;
}

std::expected<Info, std::string> Engine::info(std::string_view url) const {
  auto link = check_link(url);
  if (!link) return std::unexpected(link.error());
  auto answer = config_.api.info(*link);
  if (!answer) return std::unexpected(answer.error().message());
  return std::move(*answer);
}

std::expected<void, std::string> Engine::remove_item(const std::string& id) {
  // A retry or a restart of the same item may admit it again while its job
  // is awaited: stop and wait again until no job of the id runs or waits.
  // The row goes in that same locked section, and the id is marked, so that
  // an admission that read the row before cannot store it again.
  for (;;) {
    CancelToken done;
    {
      std::lock_guard lock(mutex_);
      stop_locked(state_, id);
      auto job = state_.running.find(id);
      if (job == state_.running.end()) {
        auto removed = config_.store.remove_item(id);
        if (!removed) return std::unexpected(removed.error().message());
        state_.removed.insert(id);
        return {};
      }
      done = job->second.done_token;
    }
    done.wait();
  }
}

namespace {

// Removes what interrupted downloads and yt-dlp runs left directly in the
// download folder. Every failure is ignored: a leftover that stays does no harm.
void remove_leftovers(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  static constexpr std::string_view kMuxingExts[] = {"mp4", "m4v", "mov", "mkv", "webm",
                                                     "ts",  "flv", "mp3", "m4a", "opus"};
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    std::string name = path_to_text(entry.filename());
    if (name.starts_with(".qmv-ytdlp-")) {
      std::error_code ignored;
      if (fs::is_directory(fs::symlink_status(entry, ignored))) fs::remove_all(entry, ignored);
      continue;
    }
    if (!name.ends_with(".meta")) continue;
    std::string partial = name.substr(0, name.size() - 5);
    if (!partial.ends_with(".part")) continue;
    auto text = read_file(entry);
    if (!text) continue;
    if (!text->starts_with("qmv-fetch 1\n") || lossy_utf8(*text) != *text) continue;
    // Names built from the entry's own bytes, so that names that are not
    // valid text are still found.
    std::string raw = entry.filename().native();
    std::string raw_partial = raw.substr(0, raw.size() - 5);
    for (auto ext : kMuxingExts) {
      (void)remove_file(folder / (raw_partial + ".muxing." + std::string(ext)));
    }
    (void)remove_file(folder / raw_partial);
    (void)remove_file(entry);
  }
}

}  // namespace

std::expected<void, std::string> Engine::recover() {
  if (auto current = settings()) remove_leftovers(std::filesystem::path(current->output_dir));
  auto queued = config_.store.list_items(kAllRows, 0, ItemStatus::queued);
  if (!queued) return std::unexpected(queued.error().message());
  for (auto it = queued->rbegin(); it != queued->rend(); ++it) {
    std::string stored_id = it->id;
    auto admitted = enqueue(std::move(*it), stored_id);
    // An item removed meanwhile is simply not admitted.
    if (!admitted && admitted.error() != kNoItemText) return std::unexpected(admitted.error());
  }
  return {};
}

void Engine::shutdown() {
  std::vector<RunningJob> jobs;
  {
    std::lock_guard lock(mutex_);
    state_.closing = true;
    for (const auto& entry : state_.running) jobs.push_back(entry.second);
  }
  for (const auto& job : jobs) job.stop_token.cancel();
  auto deadline = CancelToken::Clock::now() + config_.shutdown_deadline;
  for (const auto& job : jobs) {
    if (!job.done_token.wait_until(deadline)) return;
  }
}

bool Engine::is_closing() {
  std::lock_guard lock(mutex_);
  return state_.closing;
}

std::size_t Engine::running_count() {
  std::lock_guard lock(mutex_);
  return state_.running.size();
}

std::size_t Engine::queued_count() {
  std::lock_guard lock(mutex_);
  return state_.queue.size();
}

}  // namespace qmv::engine
