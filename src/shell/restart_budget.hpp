#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace qmv::shell {

// How often something that keeps failing is started again: at most `tries`
// times within any stretch of `within`. Past that it stays down until the
// user asks for it.
class RestartBudget {
 public:
  using Clock = std::chrono::steady_clock;

  RestartBudget(std::size_t tries, Clock::duration within) : tries_(tries), within_(within) {}

  // Whether a start again at `now` is within the budget; a start allowed is
  // counted.
  bool take(Clock::time_point now);
  // Forgets the starts counted: the user asked for one.
  void clear() { starts_.clear(); }

 private:
  std::size_t tries_;
  Clock::duration within_;
  std::deque<Clock::time_point> starts_;  // the counted starts, oldest first
};

}  // namespace qmv::shell
