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
//
// A group taken over from a time when no guard could run is the exception:
// its leader is killed with the app, so its id may be free by the time this
// program looks. Its processes are found by proof instead (see
// end_taken_over), and the proof rests on nothing but what this program saw
// of the leader itself: a release that never arrived (the app could neither
// reach this program nor start another) cannot turn it against a program
// that took the id later.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "guard_protocol.hpp"

namespace {

namespace protocol = qmv::guard_protocol;

struct Group {
  pid_t id;
  int leader;  // a pidfd
  bool taken_over;
  // A taken-over group's moment on the boot clock, in nanoseconds, at which
  // its leader had not yet been reaped; -1 for none yet.
  long long leader_held_at;
};

struct Message {
  char sign = 0;
  pid_t id = 0;
  long long held_at = -1;  // a taken-over group's moment, if any
  int fd = -1;             // the pidfd that came with it, if any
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
    char* space = std::strchr(text + 1, ' ');
    if (space) {
      *space = '\0';
      char* end = nullptr;
      errno = 0;
      const long long at = std::strtoll(space + 1, &end, 10);
      if (errno == 0 && end != space + 1 && *end == '\0' && at >= 0) out.held_at = at;
    }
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

// How often the leaders of taken-over groups are looked at, at the least.
constexpr long long kLookNs = 100'000'000;

long long boot_clock_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_BOOTTIME, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Moves each taken-over group's moment on to now where its leader is still
// running. The clock is read first: a leader that has not ended after that
// reading cannot have been reaped before it, so its id was the group's all
// along. A leader that has ended may be reaped at any time: its group's
// moment stays where it was, whatever the app does or says later.
void look_at_leaders(std::vector<Group>& groups) {
  const long long now = boot_clock_ns();
  for (Group& g : groups)
    if (g.taken_over && !ended(g.leader, 0)) g.leader_held_at = now;
}

// What /proc says of a process.
struct Seen {
  char state = 0;
  pid_t group = 0;
  pid_t session = 0;
  unsigned long long start = 0;  // clock ticks since boot
};

bool see(pid_t pid, Seen& out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  // The name in parentheses may hold anything; the fields follow the last ')'.
  const char* at = std::strrchr(text, ')');
  if (!at || at[1] != ' ') return false;
  at += 2;
  out.state = *at;
  char* end = nullptr;
  // Fields 4 to 22: the parent, the group, the session, ..., the start.
  unsigned long long field[19] = {};
  at += 1;
  for (auto& value : field) {
    value = std::strtoull(at, &end, 10);
    if (end == at) return false;
    at = end;
  }
  out.group = static_cast<pid_t>(field[1]);
  out.session = static_cast<pid_t>(field[2]);
  out.start = field[18];
  return true;
}

// Ends what is left of a taken-over group once the app has gone. Its leader
// made a session of its own, whose id is the group's, and had not been
// reaped at held_at (on the boot clock): until then no other process could
// take the id, nor start a session under it. So every process of that
// session that started before held_at is the group's, and is stopped
// through a pidfd, which names no other process. Once one of them stands
// stopped in the group, the group's id cannot pass to another, and the whole
// group goes, with any process it started since.
void end_taken_over(pid_t id, long long held_at) {
  if (held_at < 0) return;
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) return;
  const auto before = static_cast<unsigned long long>(held_at) /
                      (1'000'000'000ull / static_cast<unsigned long long>(ticks_per_second));
  struct Held {
    pid_t pid;
    int pidfd;
  };
  std::vector<Held> held;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      const pid_t pid = qmv::guard_protocol::parse_id(entry->d_name);
      if (pid < 2) continue;
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (pidfd < 0) continue;
      Seen seen;
      // Read after the pidfd was opened, and the process still there after
      // the read: what was read is the pidfd's process.
      if (!see(pid, seen) || ended(pidfd, 0) || seen.session != id || seen.start >= before) {
        ::close(pidfd);
        continue;
      }
      ::syscall(SYS_pidfd_send_signal, pidfd, SIGSTOP, nullptr, 0u);
      held.push_back({pid, pidfd});
    }
    ::closedir(proc);
  }
  bool group_held = false;
  for (const Held& h : held) {
    for (int look = 0; look < 200 && !group_held; ++look) {
      Seen seen;
      if (ended(h.pidfd, 0) || !see(h.pid, seen) || ended(h.pidfd, 0)) break;
      if (seen.state == 'T' && seen.group == id) group_held = true;
      if (!group_held) ::usleep(1000);
    }
    if (group_held) break;
  }
  if (group_held) ::kill(-id, SIGKILL);
  for (const Held& h : held) {
    ::syscall(SYS_pidfd_send_signal, h.pidfd, SIGKILL, nullptr, 0u);
    ::close(h.pidfd);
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
      groups.push_back({m.id, m.fd, false, -1});
    } else if (m.sign == protocol::kTakenOver && m.fd >= 0) {
      groups.push_back({m.id, m.fd, true, m.held_at});
    } else if (m.fd >= 0) {
      ::close(m.fd);
    }
  };
  auto taken_over = [&] {
    for (const Group& g : groups)
      if (g.taken_over) return true;
    return false;
  };

  // Runs until the app's end closes or the app has ended, whichever comes
  // first: a child of the app that was stopped before it ran its program
  // may still hold that end open, with nothing left to close it. While a
  // taken-over group is held, its leader is looked at on a clock, however
  // many messages come between: a program the group gains is proven its own
  // only by a look after the program started.
  long long next_look = 0;
  Message m;
  for (;;) {
    int wait_ms = -1;
    if (taken_over()) {
      const long long now = boot_clock_ns();
      if (now >= next_look) {
        look_at_leaders(groups);
        next_look = now + kLookNs;
      }
      wait_ms = static_cast<int>((next_look - now + 999'999) / 1'000'000);
    }
    pollfd watched[2] = {{0, POLLIN, 0}, {app, POLLIN, 0}};
    const int n = ::poll(watched, app >= 0 ? 2 : 1, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) continue;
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

  // A last look: a leader killed with the app may not have ended yet.
  look_at_leaders(groups);
  // The app's end closes before the kernel sends its children their
  // parent-death signal: wait until the app has ended completely. An app
  // that replaced its own program (the end closes on exec) still runs: its
  // children go all the same, after a while.
  if (app >= 0) (void)ended(app, 5000);
  for (const Group& g : groups) {
    if (g.taken_over) {
      end_taken_over(g.id, g.leader_held_at);
      continue;
    }
    if (ended(g.leader, 0)) continue;
    ::kill(-g.id, SIGKILL);
    // Also a leader that moved to another group.
    ::syscall(SYS_pidfd_send_signal, g.leader, SIGKILL, nullptr, 0u);
  }
  return 0;
}
