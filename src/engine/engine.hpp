#pragma once

// The engine behind every command and every download job: the queue, the
// running jobs, item ids and the closing flag under one mutex, and the fixed
// collaborators handed over at start.

#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "engine/config.hpp"
#include "engine/outcome.hpp"
#include "engine/progress.hpp"
#include "engine/state.hpp"
#include "engine/workers.hpp"
#include "qmv/core/cancel.hpp"
#include "qmv/model/backend.hpp"
#include "qmv/model/item.hpp"
#include "qmv/model/settings.hpp"
#include "qmv/model/start_request.hpp"
#include "qmv/store/store.hpp"

namespace qmv::engine {

inline constexpr std::string_view kClosingText = "The app is closing.";
inline constexpr std::string_view kAlreadyRunningText = "This item is already running.";
inline constexpr std::string_view kNoItemText = "This item is no longer in the list.";
inline constexpr std::string_view kInterruptedText = "interrupted";
// An item whose job ended by an exception: this, then the exception's text.
inline constexpr std::string_view kJobStoppedText = "This item stopped unexpectedly";

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  static std::shared_ptr<Engine> create(EngineConfig config, EngineOptions options = {});

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const EngineConfig& config() const { return config_; }
  Store& store() { return config_.store; }
  const ApiClient& api() const { return config_.api; }
  const Workers& workers() const { return options_.workers; }

  std::string next_id();
  // Saves, announces and schedules a queued item (live items start at once).
  // stored_id names the stored row the item comes from (a retry, a start-up
  // admission); once remove_item has removed that row, the admission is
  // refused rather than bringing the row back.
  std::expected<Item, std::string> enqueue(Item item, const std::string& stored_id = {});
  void stop(const std::string& id);

  // Saves the item (a failure only goes to standard error) and announces it.
  void save_and_emit(const Item& item);
  // Sends one progress step of a job's item; nothing is saved.
  void emit_progress(const Item& item, const Progress& progress) const;

  std::expected<Item, std::string> start(NewItem request);
  std::expected<Item, std::string> retry(const std::string& id);
  std::expected<Item, std::string> item(const std::string& id);

  std::expected<Settings, std::string> settings();
  std::expected<Settings, std::string> set_settings(Settings settings);
  std::expected<bool, std::string> import_legacy(std::string_view json);

  std::expected<Info, std::string> info(std::string_view url) const;

  // Stops the item, waits without limit for its job to end, then deletes it.
  std::expected<void, std::string> remove_item(const std::string& id);

  // Start-up: removes leftovers of interrupted work in the download folder and
  // admits the stored queued items again, oldest first.
  std::expected<void, std::string> recover();
  // Exit: admits nothing more, stops every job and waits for them under one deadline.
  void shutdown();

  bool is_closing();
  // Ids of the running jobs and of the queue, for tests and diagnostics.
  std::size_t running_count();
  std::size_t queued_count();

 private:
  // list_items' limit that reads every row.
  static constexpr std::uint32_t kAllRows = std::numeric_limits<std::uint32_t>::max();

  Engine(EngineConfig config, EngineOptions options)
      : config_(std::move(config)), options_(std::move(options)) {}

  void pump(EngineState& state);
  // The download folders that a change of the setting left since the last
  // start: work interrupted there is swept at the next start. Only full
  // paths, each once, the most recent ones up to a bound.
  std::vector<std::string> left_output_dirs();
  std::expected<void, std::string> remember_left_output_dir(const std::string& folder);
  void forget_left_output_dirs();
  // stop, with the engine mutex held.
  void stop_locked(EngineState& state, const std::string& id);
  // Gives the item back when no task could be started for it.
  [[nodiscard]] std::optional<Item> start_job(EngineState& state, Item item);
  static void job_task(std::shared_ptr<Engine> engine, Item item, CancelToken stop,
                       CancelToken done);

  // Holds an admission of stored rows open from before their read until
  // they are queued, so that a removal meanwhile is seen (EngineState::removed).
  class Admission {
   public:
    explicit Admission(Engine& engine);
    ~Admission();
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

   private:
    Engine& engine_;
  };

  EngineConfig config_;
  EngineOptions options_;
  std::mutex mutex_;
  EngineState state_;
};

}  // namespace qmv::engine
