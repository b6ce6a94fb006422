// Loaded into a host with LD_PRELOAD by the guard test: the host's first try
// to start its guard fails, as where the memory file the guard runs from is
// refused for a while; later tries succeed.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

extern "C" int memfd_create(const char* name, unsigned int flags) {
  static std::atomic<bool> refused{false};
  if (name && std::strcmp(name, "qmv-guard") == 0 && !refused.exchange(true)) {
    errno = EPERM;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_memfd_create, name, flags));
}
