#include "qmv/core/in_use.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace qmv {

InUseLock InUseLock::take(int fd) {
  auto cannot_tell = [](IoError error) {
    return InUseLock(State::cannot_tell, FileHandle(), std::move(error));
  };
  // A descriptor of its own: the lock belongs to the open file description,
  // and closing the caller's descriptor must not end it.
  FileHandle own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own) return cannot_tell(IoError::last());
  if (::flock(own.fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return InUseLock(State::in_use, FileHandle(), IoError{});
    return cannot_tell(IoError::last());
  }
  struct stat st {};
  if (::fstat(own.fd(), &st) != 0) return cannot_tell(IoError::last());
  // Removed between its opening and the lock: what it was is gone.
  if (st.st_nlink == 0) return InUseLock(State::gone, FileHandle(), IoError{});
  return InUseLock(State::held, std::move(own), IoError{});
}

}  // namespace qmv
