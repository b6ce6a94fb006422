#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "qmv/core/cancel.hpp"

namespace qmv {

// A bounded multi-producer channel. Copies share one queue. Workers offer
// progress with try_send (dropped when full or closed); the reader drains it
// with receive until the channel is closed and empty.
template <class T>
class Channel {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Channel(std::size_t capacity = 8) : s_(std::make_shared<State>()) {
    s_->capacity = capacity == 0 ? 1 : capacity;
  }

  // False when the channel is full or closed; the message is dropped.
  bool try_send(T value) const {
    std::lock_guard lock(s_->mu);
    if (s_->closed || s_->queue.size() >= s_->capacity) return false;
    s_->queue.push_back(std::move(value));
    s_->readable.notify_one();
    return true;
  }

  // Waits for room; false when the channel is closed or the token cancelled.
  bool send(T value, const CancelToken& cancel) const {
    auto reg = cancel.on_cancel([s = s_.get()] { s->wake_senders(); });
    std::unique_lock lock(s_->mu);
    s_->writable.wait(lock, [&] {
      return s_->closed || cancel.is_cancelled() || s_->queue.size() < s_->capacity;
    });
    if (s_->closed || cancel.is_cancelled()) return false;
    s_->queue.push_back(std::move(value));
    s_->readable.notify_one();
    return true;
  }

  // Blocks until a message arrives; nullopt once closed and drained.
  std::optional<T> receive() const { return receive_until(Clock::time_point::max()); }

  // nullopt when the deadline passes first, or once closed and drained.
  std::optional<T> receive_until(Clock::time_point deadline) const {
    std::unique_lock lock(s_->mu);
    auto ready = [&] { return !s_->queue.empty() || s_->closed; };
    if (deadline == Clock::time_point::max()) {
      s_->readable.wait(lock, ready);
    } else if (!s_->readable.wait_until(lock, deadline, ready)) {
      return std::nullopt;
    }
    if (s_->queue.empty()) return std::nullopt;
    T value = std::move(s_->queue.front());
    s_->queue.pop_front();
    s_->writable.notify_one();
    return value;
  }

  std::optional<T> receive_for(Clock::duration d) const { return receive_until(Clock::now() + d); }

  void close() const {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->readable.notify_all();
    s_->writable.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }

  std::size_t size() const {
    std::lock_guard lock(s_->mu);
    return s_->queue.size();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable readable;
    std::condition_variable writable;
    std::deque<T> queue;
    std::size_t capacity = 8;
    bool closed = false;
    // Runs in a cancelling thread. Taking the lock for a moment closes the
    // gap between a sender's look at the token and its sleep, in which a
    // bare notify would be lost. Safe: no token lock is taken under mu.
    void wake_senders() {
      { std::lock_guard lock(mu); }
      writable.notify_all();
    }
  };
  std::shared_ptr<State> s_;
};

}  // namespace qmv
