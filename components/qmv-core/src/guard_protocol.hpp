#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <string_view>

#include "child.hpp"

// What the launcher tells the guard, one message each on a SOCK_SEQPACKET
// socket: a sign, then a process id in decimal.
//   "=<id>" with a pidfd: the app itself, sent first.
//   "+<id>" with a pidfd: a child leading process group <id>, sent by the
//           child before it runs its program, or by the launcher when it
//           hands its live groups to a new guard.
//   "*<id> <ns>" with a pidfd: a child leading process group <id> that was
//           started while no guard could run, sent by the launcher when a
//           guard takes it over, with a moment on the boot clock (in
//           nanoseconds) at which the leader had not been reaped. Its leader
//           is killed, not stopped, when the app ends, so the group may have
//           lost it by the time the guard acts.
//   "-<id>": that group was killed; its leader is about to be reaped.
// The app's end of the socket closes when the app has gone, however it went;
// the guard also watches the app's pidfd, since a child caught before it ran
// its program may keep a copy of that end open.
namespace qmv::guard_protocol {

inline constexpr char kApp = '=';
inline constexpr char kGroup = '+';
inline constexpr char kTakenOver = '*';
inline constexpr char kReleased = '-';
// The longest message: a sign, a process id and a moment.
inline constexpr int kMaxMessage = 48;

// A process id written in decimal; 0 for anything else.
inline pid_t parse_id(std::string_view text) {
  long id = 0;
  for (const char c : text) {
    if (c < '0' || c > '9' || id > 100'000'000) return 0;
    id = id * 10 + (c - '0');
  }
  return static_cast<pid_t>(id);
}

// Sends text as one message, with pidfd attached unless it is -1, and
// returns what sendmsg returns with flags. Safe in a child that shares the
// app's memory: no library call but sendmsg, and none of the sanitizers'
// bookkeeping.
QMV_CHILD_CODE inline ssize_t send_text(int channel, const char* text, std::size_t size, int pidfd,
                                        int flags) {
  iovec iov{const_cast<char*>(text), size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (pidfd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    *reinterpret_cast<int*>(CMSG_DATA(c)) = pidfd;
  }
  return ::sendmsg(channel, &msg, flags);
}

}  // namespace qmv::guard_protocol
