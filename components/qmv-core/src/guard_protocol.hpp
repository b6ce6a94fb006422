#pragma once

// What the launcher tells the guard, one message each on a SOCK_SEQPACKET
// socket: a sign, then a process id in decimal.
//   "=<id>" with a pidfd: the app itself, sent first.
//   "+<id>" with a pidfd: a child leading process group <id>, sent by the
//           child before it runs its program, or by the launcher when it
//           hands its live groups to a new guard.
//   "-<id>": that group was killed; its leader is about to be reaped.
// The app's end of the socket closes when the app has gone, however it went;
// the guard also watches the app's pidfd, since a child caught before it ran
// its program may keep a copy of that end open.
namespace qmv::guard_protocol {

inline constexpr char kApp = '=';
inline constexpr char kGroup = '+';
inline constexpr char kReleased = '-';
// The longest message: a sign and a process id.
inline constexpr int kMaxMessage = 24;

}  // namespace qmv::guard_protocol
