#pragma once

#include <cstdio>
#include <exception>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace qmv {

// A task is a thread whose result is collected by join(). An exception never
// escapes it: join() then yields nullopt ("the task ended without a result").
template <class T>
class Task {
 public:
  Task() = default;
  Task(std::thread t, std::future<std::optional<T>> f)
      : thread_(std::move(t)), result_(std::move(f)) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (thread_.joinable()) thread_.join();
      thread_ = std::move(other.thread_);
      result_ = std::move(other.result_);
    }
    return *this;
  }
  ~Task() {
    if (thread_.joinable()) thread_.join();
  }

  bool joinable() const { return thread_.joinable(); }

  std::optional<T> join() {
    if (thread_.joinable()) thread_.join();
    if (!result_.valid()) return std::nullopt;
    return result_.get();
  }

 private:
  std::thread thread_;
  std::future<std::optional<T>> result_;
};

namespace detail {
struct Unit {};

inline void report_task_failure(const char* what) {
  std::fprintf(stderr, "task failed: %s\n", what);
}

// Runs f; an exception becomes nullopt. A void f yields a Unit.
template <class F>
auto run_guarded(F& f) {
  using R = std::invoke_result_t<F&>;
  using V = std::conditional_t<std::is_void_v<R>, Unit, R>;
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      return std::optional<V>(Unit{});
    } else {
      return std::optional<V>(f());
    }
  } catch (const std::exception& e) {
    report_task_failure(e.what());
  } catch (...) {
    report_task_failure("unknown exception");
  }
  return std::optional<V>();
}
}  // namespace detail

// Starts f on its own thread. For a void f the task's value is a Unit.
template <class F>
auto spawn(F f) {
  using V = typename decltype(detail::run_guarded(f))::value_type;
  std::promise<std::optional<V>> promise;
  auto future = promise.get_future();
  try {
    std::thread t([f = std::move(f), p = std::move(promise)]() mutable {
      p.set_value(detail::run_guarded(f));
    });
    return Task<V>(std::move(t), std::move(future));
  } catch (const std::system_error& e) {
    // No thread could be made: the task ends without a result, like one
    // that failed, instead of throwing at the caller.
    detail::report_task_failure(e.what());
    std::promise<std::optional<V>> none;
    none.set_value(std::nullopt);
    return Task<V>(std::thread(), none.get_future());
  }
}

// Starts f on a thread nobody joins (fire and forget). When no thread can be
// made, f does not run and the failure is reported.
// Returns false when no thread could be made.
template <class F>
bool spawn_detached(F f) {
  try {
    std::thread([f = std::move(f)]() mutable { detail::run_guarded(f); }).detach();
    return true;
  } catch (const std::system_error& e) {
    detail::report_task_failure(e.what());
    return false;
  }
}

}  // namespace qmv
