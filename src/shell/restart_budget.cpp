#include "shell/restart_budget.hpp"

namespace qmv::shell {

bool RestartBudget::take(Clock::time_point now) {
  // Starts longer ago than the stretch no longer count.
  while (!starts_.empty() && now - starts_.front() >= within_) starts_.pop_front();
  if (starts_.size() >= tries_) return false;
  starts_.push_back(now);
  return true;
}

}  // namespace qmv::shell
