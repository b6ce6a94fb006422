#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace qmv {

namespace detail {
struct CancelState;
}

// A cancellation token. Copies share one state; cancel() is final. A child
// token is cancelled together with its parent but never the other way round.
class CancelToken {
 public:
  using Clock = std::chrono::steady_clock;

  // Keeps an on_cancel() callback registered for as long as it lives.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void reset();

   private:
    friend class CancelToken;
    std::shared_ptr<detail::CancelState> state_;
    std::uint64_t id_ = 0;
  };

  CancelToken();

  void cancel() const;
  bool is_cancelled() const;

  // Block until cancelled or the time is up; true when cancelled.
  bool wait_for(Clock::duration d) const;
  bool wait_until(Clock::time_point t) const;
  void wait() const;

  CancelToken child() const;

  // fn runs once, in the cancelling thread (or at once when already
  // cancelled). It must only set flags or write to a descriptor, never take a
  // lock. Destroying the registration guarantees fn is not running and will
  // not run.
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

  bool same_as(const CancelToken& other) const { return state_ == other.state_; }

 private:
  std::shared_ptr<detail::CancelState> state_;
};

// An eventfd that becomes readable when a token is cancelled, for poll() loops.
// Never throws: when no descriptor can be made (the process is out of them)
// fd() is -1 and error() holds the errno, for the caller to report.
class CancelEvent {
 public:
  explicit CancelEvent(const CancelToken& token);
  ~CancelEvent();
  CancelEvent(const CancelEvent&) = delete;
  CancelEvent& operator=(const CancelEvent&) = delete;
  int fd() const { return fd_; }
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
  CancelToken::Registration reg_;
};

}  // namespace qmv
