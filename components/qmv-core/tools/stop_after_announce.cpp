// Loaded into a host with LD_PRELOAD by the guard test: a child of the host
// that has just told the guard of itself stops there, before it runs its
// program, where the app's end could catch any child for a moment.
#include <dlfcn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "guard_protocol.hpp"

namespace {

using SendMsg = ssize_t (*)(int, const msghdr*, int);

// Whether the message announces the calling process itself: a child's
// announcement, not the launcher's hand-over of live groups.
bool announces_caller(const msghdr* msg) {
  if (!msg || msg->msg_iovlen < 1 || msg->msg_iov[0].iov_len < 2) return false;
  const auto* text = static_cast<const char*>(msg->msg_iov[0].iov_base);
  return text[0] == qmv::guard_protocol::kGroup &&
         qmv::guard_protocol::parse_id({text + 1, msg->msg_iov[0].iov_len - 1}) == ::getpid();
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
