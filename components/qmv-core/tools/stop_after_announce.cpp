// Loaded into a host with LD_PRELOAD by the guard test: a child of the host
// that has just told the guard of itself stops there, before it runs its
// program, where the app's end could catch any child for a moment.
#include <dlfcn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

#include "guard_protocol.hpp"

namespace {

using SendMsg = ssize_t (*)(int, const msghdr*, int);

// Whether the message announces the calling process itself: a child's
// announcement, not the launcher's hand-over of live groups.
bool announces_caller(const msghdr* msg) {
  if (!msg || msg->msg_iovlen < 1 || msg->msg_iov[0].iov_len < 2) return false;
  const auto* text = static_cast<const char*>(msg->msg_iov[0].iov_base);
  if (text[0] != qmv::guard_protocol::kGroup) return false;
  long id = 0;
  for (std::size_t at = 1; at < msg->msg_iov[0].iov_len; ++at) id = id * 10 + (text[at] - '0');
  return id == ::getpid();
}

}  // namespace

extern "C" ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
  // Looked up at the app's first message (its own, to a new guard), long
  // before any child sends one.
  static const auto real = reinterpret_cast<SendMsg>(::dlsym(RTLD_NEXT, "sendmsg"));
  const ssize_t sent = real(fd, msg, flags);
  // Not raise(): a child that shares the app's memory would find the
  // thread of the app that made it there.
  if (sent >= 0 && announces_caller(msg)) ::kill(::getpid(), SIGSTOP);
  return sent;
}
