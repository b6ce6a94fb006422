// Exit: the engine closes, and every running job is stopped and awaited
// under one deadline.

#include "engine/engine.hpp"

#include <vector>

namespace qmv::engine {

void Engine::shutdown() {
  std::vector<RunningJob> jobs;
  {
    std::lock_guard lock(mutex_);
    state_.closing = true;
    for (const auto& entry : state_.running) jobs.push_back(entry.second);
  }
  for (const auto& job : jobs) job.stop_token.cancel();
  auto deadline = CancelToken::Clock::now() + options_.shutdown_deadline;
  for (const auto& job : jobs) {
    if (!job.done_token.wait_until(deadline)) return;
  }
}

bool Engine::is_closing() {
  std::lock_guard lock(mutex_);
  return state_.closing;
}

}  // namespace qmv::engine
