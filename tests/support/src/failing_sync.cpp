#include "qmv/test/failing_sync.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>

namespace qmv::test {

std::atomic<bool> folder_sync_fails{false};

}  // namespace qmv::test

extern "C" int fsync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  struct stat st {};
  if (qmv::test::folder_sync_fails.load() && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}
