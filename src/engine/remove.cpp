// Removing an item: its job is stopped and awaited before the row goes.

#include "engine/engine.hpp"

namespace qmv::engine {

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
        if (state_.admissions > 0) state_.removed.insert(id);
        return {};
      }
      done = job->second.done_token;
    }
    done.wait();
  }
}

}  // namespace qmv::engine
