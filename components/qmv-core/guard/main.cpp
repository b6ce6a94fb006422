// The guard: a small program that outlives the app by a moment. Its
// standard input is a socket from the app's launcher, which names every
// child's process group and sends a pidfd of the group's leader with it (see
// guard_protocol.hpp). When the app's end closes or the app has ended (the
// app is gone, by whatever cause) it kills every group it still holds whose
// leader is still there, then ends itself.
//
// Why a kill never reaches an unrelated group: a process group's id is its
// leader's process id, and the kernel hands no id out again while any
// process (running, stopped or a zombie) still has it as its id or its
// group's id. A leader that has not ended therefore keeps its group's id
// from being reused. Each child stops (SIGSTOP is its parent-death signal)
// when the app ends, and this program waits until the app has fully ended
// before it looks, so every leader has been sent that signal by then: a
// stopped leader cannot end by itself, so nothing can free the id between
// the look at the leader's pidfd and the kill. A leader that had already
// ended may have been reaped by its new parent and its id taken: its group
// is left alone.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "guard_protocol.hpp"

namespace {

namespace protocol = qmv::guard_protocol;

struct Group {
  pid_t id;
  int leader;  // a pidfd
};

struct Message {
  char sign = 0;
  pid_t id = 0;
  int fd = -1;  // the pidfd that came with it, if any
};

enum class Received { message, none_yet, closed };

// The next message, or none when wait is false and nothing is queued.
Received receive(Message& out, bool wait) {
  char text[protocol::kMaxMessage];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  for (;;) {
    iovec iov{text, sizeof text - 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(0, &msg, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !wait && errno == EAGAIN) return Received::none_yet;
    if (n <= 0) return Received::closed;
    out = Message{};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
          c->cmsg_len == CMSG_LEN(sizeof(int)))
        std::memcpy(&out.fd, CMSG_DATA(c), sizeof(int));
    }
    text[n] = '\0';
    out.sign = text[0];
    out.id = protocol::parse_id(text + 1);
    return Received::message;
  }
}

// Whether the process behind a pidfd has ended (a zombie counts as ended).
bool ended(int pidfd, int wait_ms) {
  pollfd p{pidfd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    return n != 0;
  }
}

}  // namespace

int main() {
  // The signals that end the app, from a terminal or a session, must leave
  // this program running: it is needed just then. It runs in a process group
  // of its own, so no terminal signal reaches it anyway.
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE})
    ::signal(sig, SIG_IGN);
  ::prctl(PR_SET_NAME, "qmv-guard");
  // A pidfd for every child that runs at once.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  int app = -1;
  std::vector<Group> groups;
  // Takes in one message. A group id below 2 is refused: the kill of group
  // -1 would reach every process this user may signal, and group 0 is this
  // program's own.
  auto take = [&](const Message& m) {
    if (m.sign != protocol::kApp && m.id < 2) {
      if (m.fd >= 0) ::close(m.fd);
      return;
    }
    if (m.sign == protocol::kApp && m.fd >= 0 && app < 0) {
      app = m.fd;
      return;
    }
    auto held = groups.begin();
    while (held != groups.end() && held->id != m.id) ++held;
    if (held != groups.end()) {
      ::close(held->leader);
      *held = groups.back();
      groups.pop_back();
    }
    if (m.sign == protocol::kGroup && m.fd >= 0) {
      groups.push_back({m.id, m.fd});
    } else if (m.fd >= 0) {
      ::close(m.fd);
    }
  };

  // Runs until the app's end closes or the app has ended, whichever comes
  // first: a child of the app that was stopped before it ran its program
  // may still hold that end open, with nothing left to close it.
  Message m;
  for (;;) {
    pollfd watched[2] = {{0, POLLIN, 0}, {app, POLLIN, 0}};
    const int n = ::poll(watched, app >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    // A message, the end, or a poll that failed: read, as without a pidfd.
    if (n < 0 || watched[0].revents != 0) {
      if (receive(m, true) != Received::message) break;
      take(m);
      continue;
    }
    // The app has ended: what it and its children sent is queued by now.
    while (receive(m, false) == Received::message) take(m);
    break;
  }

  // The app's end closes before the kernel sends its children their
  // parent-death signal: wait until the app has ended completely. An app
  // that replaced its own program (the end closes on exec) still runs: its
  // children go all the same, after a while.
  if (app >= 0) (void)ended(app, 5000);
  for (const Group& g : groups) {
    if (ended(g.leader, 0)) continue;
    ::kill(-g.id, SIGKILL);
    // Also a leader that moved to another group.
    ::syscall(SYS_pidfd_send_signal, g.leader, SIGKILL, nullptr, 0u);
  }
  return 0;
}
