/*
 * Cancellation tokens that share one state. cancel marks the state once, runs every registered
 * callback under the state's recursive lock and wakes waiters on its condition variable. on_cancel
 * registers a callback and returns a Registration whose reset or destruction erases it; on an
 * already cancelled token the callback runs at once and the Registration stays empty. A child's
 * state links to its parent's through a callback holding the child weakly. CancelEvent exposes
 * cancellation as an eventfd for polling loops.
 */
#include "qmv/core/cancel.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>

namespace qmv {
namespace detail {

struct CancelState {
  // Recursive: a callback may drop the last reference to a child token, whose
  // destructor then unregisters from this very state.
  std::recursive_mutex mu;
  std::condition_variable_any cv;
  std::atomic<bool> cancelled{false};
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // A child keeps its registration in the parent alive.
  CancelToken::Registration parent_link;

  void cancel() {
    std::lock_guard lock(mu);
    // exchange makes every later cancel return at once, so callbacks run at most once.
    if (cancelled.exchange(true)) return;
    // Callbacks run under the state's own lock so that a Registration being
    // destroyed in another thread waits for them to finish.
    auto pending = std::move(callbacks);
    // Leaves the moved-from map empty, so a Registration reset from inside a callback erases
    // nothing.
    callbacks.clear();
    for (auto& [id, fn] : pending) fn();
    cv.notify_all();
  }
};

}  // namespace detail

CancelToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancelToken::Registration::~Registration() {
  reset();
}

void CancelToken::Registration::reset() {
  if (state_) {
    std::lock_guard lock(state_->mu);
    state_->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

CancelToken::CancelToken() : state_(std::make_shared<detail::CancelState>()) {}

void CancelToken::cancel() const {
  state_->cancel();
}

bool CancelToken::is_cancelled() const {
  return state_->cancelled.load();
}

bool CancelToken::wait_until(Clock::time_point t) const {
  std::unique_lock lock(state_->mu);
  // True when cancelled, false when t passed first.
  return state_->cv.wait_until(lock, t, [&] { return state_->cancelled.load(); });
}

bool CancelToken::wait_for(Clock::duration d) const {
  return wait_until(Clock::now() + d);
}

void CancelToken::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->cancelled.load(); });
}

CancelToken CancelToken::child() const {
  CancelToken c;
  std::weak_ptr<detail::CancelState> weak = c.state_;
  // A strong capture would form a cycle: the parent's map holds this callback, and the child's
  // state holds parent_link back into the parent.
  c.state_->parent_link = on_cancel([weak] {
    if (auto s = weak.lock()) s->cancel();
  });
  return c;
}

CancelToken::Registration CancelToken::on_cancel(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mu);
    // The check and insert share the lock with cancel: a callback is either moved out by cancel or
    // sees the flag and runs below.
    if (!state_->cancelled.load()) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  // Runs outside the lock, on the caller's thread.
  fn();
  return reg;
}

CancelEvent::CancelEvent(const CancelToken& token) {
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) {
    // fd_ stays negative, and no callback is registered.
    error_ = errno;
    return;
  }
  int fd = fd_;
  reg_ = token.on_cancel([fd] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });
}

CancelEvent::~CancelEvent() {
  // Unregisters before closing, so the callback cannot write to a closed or reused descriptor.
  reg_.reset();
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qmv
