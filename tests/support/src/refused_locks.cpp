/*
 * Overrides flock for the test program. It fails every call with a chosen errno, or exclusive
 * locks on read-only descriptors with EBADF, else calls the real flock.
 */
#include "qmv/test/refused_locks.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace qmv::test {

std::atomic<int> locks_refused_with{0};
std::atomic<bool> exclusive_locks_need_write{false};

}  // namespace qmv::test

extern "C" int flock(int fd, int operation) {
  // RTLD_NEXT finds the C library's flock behind this one.
  static const auto real = reinterpret_cast<int (*)(int, int)>(::dlsym(RTLD_NEXT, "flock"));
  if (const int error = qmv::test::locks_refused_with.load()) {
    errno = error;
    return -1;
  }
  if (qmv::test::exclusive_locks_need_write.load() && (operation & LOCK_EX) != 0 &&
      (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
    errno = EBADF;
    return -1;
  }
  return real(fd, operation);
}
