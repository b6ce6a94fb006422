#include "guard.hpp"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "guard_protocol.hpp"

namespace qmv::detail {

// The guard program, built with the library (see guard/embed.cmake).
extern const unsigned char kGuardProgram[];
extern const std::size_t kGuardProgramSize;

namespace {

namespace protocol = qmv::guard_protocol;

// A sign and an id, in buf; returns the text's length. Safe in a child that
// shares the app's memory.
QMV_CHILD_CODE std::size_t message_text(char sign, pid_t id, char (&buf)[protocol::kMaxMessage]) {
  char digits[protocol::kMaxMessage];
  std::size_t count = 0;
  auto rest = static_cast<unsigned long>(id);
  do {
    digits[count++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  std::size_t at = 0;
  buf[at++] = sign;
  while (count > 0) buf[at++] = digits[--count];
  return at;
}

// One message, with pidfd attached unless it is -1; false when the channel
// could not take it at once. A message is never split or mixed with another
// thread's or child's, so all of them share the channel without a lock.
QMV_CHILD_CODE bool send_message(int channel, char sign, pid_t id, int pidfd) {
  char text[protocol::kMaxMessage];
  const std::size_t size = message_text(sign, id, text);
  for (;;) {
    if (protocol::send_text(channel, text, size, pidfd, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
      return true;
    if (errno != EINTR) return false;
  }
}

// Announces a process with a pidfd of its own; the process must be this
// one or an unreaped child, so that the id cannot name another.
bool announce(int channel, char sign, pid_t id) {
  Fd pidfd(open_pidfd(id));
  return pidfd && send_message(channel, sign, id, pidfd.get());
}

// Hands a group started without a guard over to one, with a moment at which
// its leader had not been reaped (a live group's leader is reaped only after
// its release): the guard proves the group's processes by it (see the guard
// program), however late it reads the message.
bool announce_taken_over(int channel, pid_t id) {
  Fd pidfd(open_pidfd(id));
  if (!pidfd) return false;
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  char text[protocol::kMaxMessage];
  const int size =
      std::snprintf(text, sizeof text, "%c%d %lld", protocol::kTakenOver, static_cast<int>(id),
                    static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
  for (;;) {
    if (protocol::send_text(channel, text, static_cast<std::size_t>(size), pidfd.get(),
                            MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
      return true;
    if (errno != EINTR) return false;
  }
}

// The guard program as a file in memory, to run from there.
Fd program_in_memory() {
  // Newer kernels refuse to run a memory file not made executable.
  constexpr unsigned kExec = 0x10;  // MFD_EXEC
  int fd = ::memfd_create("qmv-guard", MFD_CLOEXEC | MFD_ALLOW_SEALING | kExec);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create("qmv-guard", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  Fd program(fd);
  if (!program) return program;
  std::size_t done = 0;
  while (done < kGuardProgramSize) {
    const ssize_t n = ::write(program.get(), kGuardProgram + done, kGuardProgramSize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fd();
    done += static_cast<std::size_t>(n);
  }
  ::fcntl(program.get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
  return program;
}

// The guard must outlive this process: a go-between makes it on a stack of
// its own and ends at once, so that init adopts it. It shares this
// process's descriptors, so the pidfd of the guard it gets is this
// process's own.
struct GoBetween {
  const ChildPlan* guard;
  char* stack;
  int pidfd = -1;
};

QMV_CHILD_CODE int go_between_main(void* arg) {
  auto& between = *static_cast<GoBetween*>(arg);
  if (::clone(child_main, between.stack, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD,
              const_cast<ChildPlan*>(between.guard), &between.pidfd) < 0)
    fail_in_child(between.guard->report, errno);
  ::_exit(0);
}

}  // namespace

QMV_CHILD_CODE bool announce_group(int channel) {
  const pid_t self = ::getpid();
  const int pidfd = open_pidfd(self);
  if (pidfd < 0) return false;
  const bool sent = send_message(channel, protocol::kGroup, self, pidfd);
  ::close(pidfd);
  return sent;
}

bool Guard::needs_care() const {
  if (!channel_ || unusable_) return true;
  pollfd p{pidfd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

int Guard::keep(const std::vector<LiveGroup>& live) {
  if (!needs_care()) return 0;
  // The new guard first, so that there is never a moment without one.
  Started fresh;
  if (int error = start(fresh)) return error;
  for (const LiveGroup& group : live) {
    // A new guard reads at once; a wait here is for one that cannot even
    // take the live groups, and ends all the same.
    while (!(group.killed_with_app ? announce_taken_over(fresh.channel.get(), group.id)
                                   : announce(fresh.channel.get(), protocol::kGroup, group.id))) {
      pollfd p{fresh.channel.get(), POLLOUT, 0};
      if (errno != EAGAIN || ::poll(&p, 1, 1000) <= 0) {
        const int error = errno == 0 ? EAGAIN : errno;
        ::syscall(SYS_pidfd_send_signal, fresh.pidfd.get(), SIGKILL, nullptr, 0u);
        return error;
      }
    }
  }
  // A SIGKILL takes effect before the killed process runs another
  // instruction, so the old guard never sees its channel end.
  if (pidfd_) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0u);
  channel_ = std::move(fresh.channel);
  pidfd_ = std::move(fresh.pidfd);
  channel_number_.store(channel_.get());
  unusable_ = false;
  return 0;
}

void Guard::release(pid_t group) {
  if (channel_ && !send_message(channel_.get(), protocol::kReleased, group, -1)) unusable_ = true;
}

void Guard::abandon_in_copy() {
  if (const int channel = channel_number_.load(); channel >= 0) ::close(channel);
}

int Guard::start(Started& out) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return errno;
  auto ours = above_stdio(Fd(pair[0]));
  auto theirs = above_stdio(Fd(pair[1]));
  if (!ours) return ours.error().code;
  if (!theirs) return theirs.error().code;
  // Queued before the guard runs: the app itself comes first.
  if (!announce(ours->get(), protocol::kApp, ::getpid())) return errno ? errno : EAGAIN;
  Fd program = program_in_memory();
  if (!program) return errno;
  auto moved = above_stdio(std::move(program));
  if (!moved) return moved.error().code;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return errno;
  auto null_out = above_stdio(Fd(null));
  if (!null_out) return null_out.error().code;
  auto report = make_pipe();
  if (!report) return report.error().code;
  auto report_write = above_stdio(std::move(report->write));
  if (!report_write) return report_write.error().code;

  const char* const argv[] = {"qmv-guard", nullptr};
  const char* const envp[] = {nullptr};
  ChildPlan plan;
  plan.program = moved->get();
  plan.argv = const_cast<char* const*>(argv);
  plan.envp = const_cast<char* const*>(envp);
  // Holds no folder of the app's in use.
  plan.cwd = "/";
  plan.stdio[0] = theirs->get();
  plan.stdio[1] = plan.stdio[2] = null_out->get();
  plan.report = report_write->get();
  plan.max_fd = max_fd();
  plan.death_signal = 0;
  // The go-between's frames go in the upper half of the stack, the guard's
  // in the lower one.
  GoBetween between{&plan, stack_ + stack_size_ / 2};
  const pid_t made = ::clone(go_between_main, stack_ + stack_size_,
                             CLONE_VM | CLONE_VFORK | CLONE_FILES | SIGCHLD, &between);
  const int clone_error = errno;
  report_write->reset();
  if (made < 0) return clone_error;
  // Once the go-between has ended, the guard runs its program or has
  // failed to.
  const int error = await_exec(report->read.get());
  while (::waitpid(made, nullptr, 0) < 0 && errno == EINTR) {
  }
  Fd pidfd(between.pidfd);
  if (error != 0) return error;
  if (!pidfd) return ESRCH;
  out.channel = std::move(*ours);
  out.pidfd = std::move(pidfd);
  return 0;
}

}  // namespace qmv::detail
