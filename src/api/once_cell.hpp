#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace qmv {

// A value that is set at most once: later sets leave the first value in
// place. Safe to set and read from any thread.
template <class T>
class OnceCell {
 public:
  // True when this call stored the value.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }

  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  bool is_set() const {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace qmv
