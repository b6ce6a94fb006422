/*
 * Tests RestartBudget as a sliding window. With RestartBudget(3, 1min), take(t) succeeds while
 * fewer than three accepted takes lie in the minute before t. Refused takes are not recorded, and
 * clear() forgets the accepted ones.
 */
#include "shell/restart_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using qmv::shell::RestartBudget;
using namespace std::chrono_literals;

// Three starts a minute: asked at these seconds, which are allowed.
TEST(RestartBudget, AFewStartsInAShortWhileThenNone) {
  struct Case {
    const char* name;
    std::vector<int> asked_at;
    std::vector<bool> allowed;
  };
  // An accepted take stops counting a full minute after it was made: with takes at 0, 30 and 59, a
  // fourth at 60 is allowed, but one at 59 is refused. After a quiet hour, 3600 to 3602 are
  // allowed and 3603 is the fourth within that minute.
  const Case cases[] = {
      {"three at once", {0, 0, 0}, {true, true, true}},
      {"the fourth at once", {0, 0, 0, 0}, {true, true, true, false}},
      {"refused ones do not count", {0, 1, 2, 3, 4, 60}, {true, true, true, false, false, true}},
      {"a minute after the first it counts no more", {0, 30, 59, 60}, {true, true, true, true}},
      {"just short of a minute", {0, 30, 40, 59}, {true, true, true, false}},
      {"spread out, never refused",
       {0, 25, 50, 75, 100, 125, 150},
       {true, true, true, true, true, true, true}},
      {"a burst after a quiet hour",
       {0, 1, 2, 3600, 3601, 3602, 3603},
       {true, true, true, true, true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestartBudget budget(3, 1min);
    const auto start = RestartBudget::Clock::time_point{} + 1h;
    std::vector<bool> allowed;
    for (int second : c.asked_at)
      allowed.push_back(budget.take(start + std::chrono::seconds(second)));
    EXPECT_EQ(allowed, c.allowed);
  }
}

TEST(RestartBudget, ClearedByTheUserGivesTheTriesBack) {
  RestartBudget budget(3, 1min);
  const auto now = RestartBudget::Clock::time_point{} + 1h;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.take(now));
  EXPECT_FALSE(budget.take(now));
  budget.clear();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.take(now));
  EXPECT_FALSE(budget.take(now));
}

}  // namespace
