/*
 * Exercises qmv::CancelToken and qmv::CancelEvent through their public interface: copies share one
 * cancelled state, waits return early on cancel, and cancellation flows from parent to child only.
 * on_cancel callbacks run exactly once in the cancelling thread, or at once if the token is
 * already cancelled, and a Registration's lifetime decides whether its callback may run. Threaded
 * tests use wide time limits so they fail only when a wait misses the cancellation, and
 * CancelEvent is checked by polling its file descriptor.
 */
#include "qmv/core/cancel.hpp"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A zero timeout makes poll return immediately, so this only samples the descriptor's current
// state.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(CancelToken, CopiesShareOneFinalState) {
  qmv::CancelToken a;
  auto b = a;
  qmv::CancelToken other;
  EXPECT_TRUE(a.same_as(b));
  EXPECT_FALSE(a.same_as(other));
  EXPECT_FALSE(b.is_cancelled());
  a.cancel();
  EXPECT_TRUE(b.is_cancelled());
  b.cancel();  // a second cancel changes nothing
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_FALSE(other.is_cancelled());
  // Once cancelled, even a zero or past deadline reports true.
  EXPECT_TRUE(a.wait_for(0s));
  EXPECT_TRUE(b.wait_until(Clock::now() - 1s));
}

TEST(CancelToken, WaitReturnsEarlyOnCancel) {
  qmv::CancelToken token;
  auto start = Clock::now();
  EXPECT_FALSE(token.wait_for(30ms));
  // An uncancelled wait_for returns false and lasts at least its full duration.
  EXPECT_GE(Clock::now() - start, 30ms);

  // The lambda holds a copy of the token; because copies share state, cancelling it wakes the wait
  // below.
  auto canceller = std::async(std::launch::async, [token] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  start = Clock::now();
  EXPECT_TRUE(token.wait_for(60s));
  EXPECT_LT(Clock::now() - start, 30s);
  canceller.get();

  qmv::CancelToken plain;
  auto waiter = std::async(std::launch::async, [plain] { plain.wait(); });
  // The cancel may land before or after the waiter starts waiting; either way wait() has to
  // return.
  plain.cancel();
  EXPECT_EQ(waiter.wait_for(30s), std::future_status::ready);
}

TEST(CancelToken, ChildFollowsParentNotTheOtherWay) {
  qmv::CancelToken parent;
  auto child = parent.child();
  auto grandchild = child.child();
  auto sibling = parent.child();

  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  parent.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(parent.child().is_cancelled());  // born of a cancelled parent

  // A child that went away leaves nothing behind that would break the parent.
  qmv::CancelToken p2;
  { auto gone = p2.child(); }
  p2.cancel();
  EXPECT_TRUE(p2.is_cancelled());
}

TEST(CancelToken, OnCancelRunsOnceInTheCancellingThread) {
  qmv::CancelToken token;
  std::atomic<int> runs{0};
  std::thread::id ran_on;
  auto reg = token.on_cancel([&] {
    ++runs;
    ran_on = std::this_thread::get_id();
  });
  EXPECT_EQ(runs, 0);
  std::thread::id canceller_id;
  std::thread t([&] {
    canceller_id = std::this_thread::get_id();
    token.cancel();
    // The repeated cancel must not run the callback again, so runs stays at 1.
    token.cancel();
  });
  t.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, canceller_id);

  // Already cancelled: at once, here.
  bool now = false;
  auto late = token.on_cancel([&] { now = true; });
  EXPECT_TRUE(now);
}

TEST(CancelToken, DroppedRegistrationNeverRuns) {
  qmv::CancelToken token;
  bool dropped = false, reset = false, moved = false;
  {
    auto reg = token.on_cancel([&] { dropped = true; });
  }
  auto r2 = token.on_cancel([&] { reset = true; });
  r2.reset();
  auto r3 = token.on_cancel([&] { moved = true; });
  // Only the moved-to Registration now governs the callback, and it is still alive at the cancel,
  // so the callback runs.
  qmv::CancelToken::Registration kept = std::move(r3);
  token.cancel();
  EXPECT_FALSE(dropped);
  EXPECT_FALSE(reset);
  EXPECT_TRUE(moved);
}

TEST(CancelToken, DroppingARegistrationWaitsForItsRunningCallback) {
  qmv::CancelToken token;
  std::atomic<bool> started{false}, finished{false};
  auto reg = token.on_cancel([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread t([&] { token.cancel(); });
  while (!started) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(finished);
  t.join();
}

TEST(CancelToken, ManyThreads) {
  qmv::CancelToken token;
  constexpr int kThreads = 8;
  std::atomic<int> runs{0}, woke{0};
  std::vector<qmv::CancelToken::Registration> regs;
  for (int i = 0; i < 100; ++i) regs.push_back(token.on_cancel([&] { ++runs; }));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Even threads only wait; odd threads register a callback and a child, wait on the child,
      // which wakes once any cancel reaches the token, then cancel too.
      if (i % 2 == 0) {
        if (token.wait_for(60s)) ++woke;
      } else {
        // Registrations and children made while others cancel.
        auto c = token.child();
        auto r = token.on_cancel([&] { ++runs; });
        c.wait_for(60s);
        token.cancel();
      }
    });
  }
  token.cancel();
  for (auto& t : threads) t.join();
  // Every waiter wakes, since the main thread's cancel reaches all of them.
  EXPECT_EQ(woke, kThreads / 2);
  // The 100 above plus one for each registering thread, whether it came
  // before or after the cancel.
  EXPECT_EQ(runs, 100 + kThreads / 2);
}

TEST(CancelEvent, ReadableOnceCancelled) {
  qmv::CancelToken token;
  qmv::CancelEvent event(token);
  ASSERT_GE(event.fd(), 0);
  EXPECT_FALSE(readable(event.fd()));
  token.cancel();
  EXPECT_TRUE(readable(event.fd()));

  // Events made after the cancel, or for a child of the cancelled token, are readable at once.
  qmv::CancelEvent late(token);
  EXPECT_TRUE(readable(late.fd()));
  qmv::CancelEvent of_child(token.child());
  EXPECT_TRUE(readable(of_child.fd()));
}

}  // namespace
