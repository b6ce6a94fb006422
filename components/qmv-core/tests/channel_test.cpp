/*
 * Tests a bounded channel shared between threads. try_send drops a message when the queue is full
 * or closed. send blocks for room until it succeeds, its CancelToken is cancelled, or the channel
 * is closed. receive and its timed forms wait for a message, and return nullopt once the channel
 * is closed and empty. Blocking calls run on std::async threads, and waits capped at 30 s turn a
 * hang into a failed test rather than a stuck run.
 */
#include "qmv/core/channel.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qmv/core/cancel.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Channel, TrySendDropsWhenFullOrClosed) {
  qmv::Channel<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_FALSE(ch.try_send(3));  // dropped, not queued
  EXPECT_EQ(ch.size(), 2u);
  // Receiving frees a slot, so the next try_send succeeds again, and messages come out in the
  // order they were sent.
  EXPECT_EQ(ch.receive(), 1);
  EXPECT_TRUE(ch.try_send(4));
  EXPECT_EQ(ch.receive(), 2);
  EXPECT_EQ(ch.receive(), 4);
  ch.close();
  EXPECT_FALSE(ch.try_send(5));
  EXPECT_EQ(ch.receive(), std::nullopt);

  qmv::Channel<int> tiny(0);  // a capacity of 0 still holds one message
  EXPECT_TRUE(tiny.try_send(1));
  EXPECT_FALSE(tiny.try_send(2));
}

TEST(Channel, CopiesShareTheQueue) {
  qmv::Channel<std::string> a(8);
  auto b = a;
  ASSERT_TRUE(b.try_send("x"));
  EXPECT_EQ(a.receive(), "x");
  b.close();
  EXPECT_TRUE(a.is_closed());
}

TEST(Channel, SendWaitsForRoom) {
  qmv::Channel<int> ch(1);
  qmv::CancelToken token;
  ASSERT_TRUE(ch.try_send(1));
  auto sent = std::async(std::launch::async, [&] { return ch.send(2, token); });
  // The single slot still holds 1, so send must still be blocked after 100 ms; the receive below
  // is what lets it finish.
  EXPECT_EQ(sent.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(ch.receive(), 1);
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(ch.receive(), 2);
}

TEST(Channel, SendEndsOnCancelOrClose) {
  qmv::Channel<int> ch(1);
  ASSERT_TRUE(ch.try_send(1));
  qmv::CancelToken token;
  auto cancelled = std::async(std::launch::async, [&] { return ch.send(2, token); });
  // The sleep gives the sender time to block before the cancel, though nothing guarantees that it
  // has.
  std::this_thread::sleep_for(50ms);
  token.cancel();
  ASSERT_EQ(cancelled.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(cancelled.get());
  // A cancelled token never sends, even with room.
  EXPECT_EQ(ch.receive(), 1);
  // The channel is now empty, so only the token can make this fail, and size 0 shows nothing was
  // queued.
  EXPECT_FALSE(ch.send(3, token));
  EXPECT_EQ(ch.size(), 0u);

  ASSERT_TRUE(ch.try_send(1));
  auto closed = std::async(std::launch::async, [&] { return ch.send(2, qmv::CancelToken()); });
  std::this_thread::sleep_for(50ms);
  ch.close();
  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(closed.get());
}

TEST(Channel, CancelNeverStrandsABlockedSender) {
  // The cancel may land between the sender's check and its sleep; it must
  // still wake up. Repeated so that the window is hit.
  for (int i = 0; i < 500; ++i) {
    qmv::Channel<int> ch(1);
    ASSERT_TRUE(ch.try_send(0));
    qmv::CancelToken token;
    auto sent = std::async(std::launch::async, [&] { return ch.send(1, token); });
    // This cancel races the sender's first check, so over 500 runs some land before and some
    // during its wait.
    token.cancel();
    ASSERT_EQ(sent.wait_for(30s), std::future_status::ready) << "iteration " << i;
    EXPECT_FALSE(sent.get());
  }
}

TEST(Channel, ReceiveUntilDeadline) {
  qmv::Channel<int> ch(1);
  auto start = Clock::now();
  EXPECT_EQ(ch.receive_until(start + 50ms), std::nullopt);
  EXPECT_GE(Clock::now() - start, 50ms);
  // A zero timeout on an empty channel returns nullopt at once instead of waiting.
  EXPECT_EQ(ch.receive_for(0ms), std::nullopt);

  auto late = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(50ms);
    ch.try_send(7);
  });
  EXPECT_EQ(ch.receive_for(30s), 7);
  late.get();
}

TEST(Channel, CloseDrainsThenEnds) {
  qmv::Channel<int> ch(8);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ch.try_send(i));
  ch.close();
  EXPECT_EQ(ch.receive(), 0);
  EXPECT_EQ(ch.receive(), 1);
  // A timed receive, like receive, still hands out messages queued before close.
  EXPECT_EQ(ch.receive_for(1s), 2);
  EXPECT_EQ(ch.receive(), std::nullopt);

  qmv::Channel<int> idle(8);
  auto waiting = std::async(std::launch::async, [&] { return idle.receive(); });
  std::this_thread::sleep_for(50ms);
  idle.close();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::nullopt);
}

TEST(Channel, ManyProducersLoseNothingWithSend) {
  qmv::Channel<int> ch(8);
  qmv::CancelToken token;
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      // Each value is unique in 0..7999, for example t=3 and i=1999 give 7999. With 8000 messages
      // and room for 8, producers must block repeatedly.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ch.send(t * kEach + i, token));
    });
  }
  std::vector<int> seen(kThreads * kEach, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto v = ch.receive_for(30s);
    ASSERT_TRUE(v.has_value());
    ++seen[*v];
  }
  // The join comes after every message is received, because until then producers may be blocked
  // waiting for the consumer.
  for (auto& p : producers) p.join();
  for (int count : seen) EXPECT_EQ(count, 1);
  EXPECT_EQ(ch.size(), 0u);
}

}  // namespace
