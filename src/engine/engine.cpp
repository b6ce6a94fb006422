// The scheduler: item ids, admission, the start of jobs under the limit,
// their end, stop, and the events of an item.

#include "engine/engine.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "engine/job.hpp"

namespace qmv::engine {

namespace {

// The decimal digits of a 128-bit number.
std::string decimal_text(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace

std::shared_ptr<Engine> Engine::create(EngineConfig config, EngineOptions options) {
  return std::shared_ptr<Engine>(new Engine(std::move(config), std::move(options)));
}

std::string Engine::next_id() {
  std::int64_t ms = options_.id_clock();
  unsigned __int128 clock = ms > 0 ? static_cast<unsigned __int128>(ms) : 0;
  std::lock_guard lock(mutex_);
  state_.last_id = clock > state_.last_id + 1 ? clock : state_.last_id + 1;
  return decimal_text(state_.last_id);
}

Engine::Admission::Admission(Engine& engine) : engine_(engine) {
  std::lock_guard lock(engine_.mutex_);
  ++engine_.state_.admissions;
}

Engine::Admission::~Admission() {
  std::lock_guard lock(engine_.mutex_);
  if (--engine_.state_.admissions == 0) engine_.state_.removed.clear();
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

std::size_t Engine::running_count() {
  std::lock_guard lock(mutex_);
  return state_.running.size();
}

std::size_t Engine::queued_count() {
  std::lock_guard lock(mutex_);
  return state_.queue.size();
}

}  // namespace qmv::engine
