// Loaded into a host with LD_PRELOAD by the guard test: the host's first try
// to start its guard fails, as where the memory file the guard runs from is
// refused for a while; later tries succeed. Once the file named by
// QMV_GUARD_CUT_OFF exists, the host is cut off from its guard: no guard can
// start any more, and the guard cannot take a release (as when it was stopped
// from outside until its queue filled).
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "guard_protocol.hpp"

namespace {

bool cut_off() {
  const char* file = std::getenv("QMV_GUARD_CUT_OFF");
  return file && ::access(file, F_OK) == 0;
}

bool is_release(const msghdr* msg) {
  return msg && msg->msg_iovlen >= 1 && msg->msg_iov[0].iov_len >= 1 &&
         static_cast<const char*>(msg->msg_iov[0].iov_base)[0] == qmv::guard_protocol::kReleased;
}

}  // namespace

extern "C" int memfd_create(const char* name, unsigned int flags) {
  static std::atomic<bool> refused{false};
  if (name && std::strcmp(name, "qmv-guard") == 0 && (!refused.exchange(true) || cut_off())) {
    errno = EPERM;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_memfd_create, name, flags));
}

extern "C" ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
  if (is_release(msg) && cut_off()) {
    errno = EAGAIN;
    return -1;
  }
  return static_cast<ssize_t>(::syscall(SYS_sendmsg, fd, msg, flags));
}
