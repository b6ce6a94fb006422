#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <expected>
#include <utility>

#include "qmv/core/io.hpp"

// Owned descriptors, for the launcher and the processes it starts.
namespace qmv::detail {

// One owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct PipePair {
  Fd read;
  Fd write;
};

inline std::expected<PipePair, IoError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::last());
  return PipePair{Fd(fds[0]), Fd(fds[1])};
}

// A descriptor numbered 3 or above, so that placing the standard streams in
// a child cannot overwrite another one it still needs.
inline std::expected<Fd, IoError> above_stdio(Fd fd) {
  if (fd.get() >= 3) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(IoError::last());
  return Fd(moved);
}

}  // namespace qmv::detail
