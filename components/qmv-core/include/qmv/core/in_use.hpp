#pragma once

#include "qmv/core/io.hpp"

namespace qmv {

// The lock that tells whether a file or folder is in use: held by the work
// that uses it (a download's side file, a yt-dlp run's folder), asked by
// whatever would take it over or remove it (the choice of a download's
// names, the start-up sweep, of this instance or of another one on the same
// folder). An exclusive flock() on a close-on-exec descriptor of its own,
// taken without waiting, so it goes when its holder ends, however it ends.
//
// Only another holder means in use. A file system that gives no lock
// (ENOLCK from a network mount whose lock service does not answer,
// EOPNOTSUPP, EINVAL, EBADF, ...) means that nobody can tell: work goes on
// without the lock, and nothing is taken over or removed on a guess.
class InUseLock {
 public:
  enum class State {
    held,         // ours until this lock is dropped
    in_use,       // another holder has it
    gone,         // it lost its name: whoever removed it held the lock then
    cannot_tell,  // no lock can be had here; error() says why
  };

  // The lock of what is open at fd. A file must be open for writing: some
  // file systems refuse an exclusive lock on a file open for reading only.
  static InUseLock take(int fd);

  State state() const { return state_; }
  bool held() const { return state_ == State::held; }
  // Why nobody can tell; empty in the other states.
  const IoError& error() const { return error_; }
  // The descriptor the lock is held on (-1 unless held); the lock goes
  // when it closes.
  int fd() const { return handle_.fd(); }

 private:
  InUseLock(State state, FileHandle handle, IoError error)
      : state_(state), handle_(std::move(handle)), error_(std::move(error)) {}

  State state_;
  FileHandle handle_;
  IoError error_;
};

}  // namespace qmv
