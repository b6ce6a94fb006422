#include "child.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>

#include "guard.hpp"

namespace qmv::detail {
namespace {

QMV_CHILD_CODE void close_range_of(int first, int last, int max_fd) {
  if (first > last) return;
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0u) ==
      0)
    return;
  for (int fd = first; fd <= last && fd < max_fd; ++fd) ::close(fd);
}

// Closes every descriptor from 3 on but keep_a and keep_b (-1 for none).
QMV_CHILD_CODE void close_all_but(int keep_a, int keep_b, int max_fd) {
  const int low = keep_a < keep_b ? keep_a : keep_b;
  const int high = keep_a < keep_b ? keep_b : keep_a;
  int from = 3;
  for (int keep : {low, high}) {
    if (keep < from) continue;
    close_range_of(from, keep - 1, max_fd);
    from = keep + 1;
  }
  close_range_of(from, INT_MAX, max_fd);
}

// Runs in the new child. The launcher thread blocks every signal, so no
// handler of the app runs here; handlers go back to their defaults (SIGPIPE,
// which the app ignores, too) before the mask is cleared.
[[noreturn]] QMV_CHILD_CODE void exec_child(const ChildPlan& plan) {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (sig == SIGPIPE || (old.sa_handler != SIG_IGN && old.sa_handler != SIG_DFL)) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  // A session of its own, and so a process group of its own whose id is the
  // child's: the whole tree can be killed at once. Not merely a group: when
  // the app ends, a stopped group in the app's session would be orphaned,
  // and the kernel would hang it up and continue it (SIGHUP, SIGCONT) before
  // the guard could act.
  if (::setsid() < 0) fail_in_child(plan.report, errno);
  if (plan.guard >= 0) {
    // The guard kills the whole group once the app has gone; told before
    // the program runs, it knows the group before anything can join it. A
    // guard that cannot take it now is replaced, and the replacement told.
    if (!announce_group(plan.guard)) *plan.unannounced = true;
    // Closed before the child can be stopped by the app's end (below): a
    // stopped child holding the app's end of the channel would keep the
    // guard from seeing that end close.
    ::close(plan.guard);
  }
  if (plan.death_signal != 0) {
    // Sent when the app ends, whatever ends it. With a guard the child
    // stops at once and stays, with its group's id, until the guard has
    // killed the group (see the guard program). Should the app have died
    // before this line, the child now belongs to another parent and the
    // signal would never come: it ends at once instead.
    if (::prctl(PR_SET_PDEATHSIG, plan.death_signal) != 0) fail_in_child(plan.report, errno);
    if (::getppid() != plan.parent) ::_exit(127);
  }
  for (int target = 0; target < 3; ++target) {
    if (::dup2(plan.stdio[target], target) < 0) fail_in_child(plan.report, errno);
  }
  // Nothing beyond the standard streams reaches the program, not even
  // descriptors that other code opened without close-on-exec.
  close_all_but(plan.report, plan.program, plan.max_fd);
  if (plan.cwd && ::chdir(plan.cwd) != 0) fail_in_child(plan.report, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (plan.program >= 0) {
    ::syscall(SYS_execveat, plan.program, "", plan.argv, plan.envp, AT_EMPTY_PATH);
    fail_in_child(plan.report, errno);
  }
  // Like a PATH search: a folder where the program is missing or may not be
  // run is passed over; any other failure ends the search.
  int error = ENOENT;
  bool denied = false;
  for (const char* const* candidate = plan.candidates; *candidate; ++candidate) {
    ::execve(*candidate, plan.argv, plan.envp);
    error = errno;
    if (error == EACCES) {
      denied = true;
      continue;
    }
    if (error == ENOENT || error == ENOTDIR || error == ESTALE || error == ENODEV ||
        error == ETIMEDOUT)
      continue;
    fail_in_child(plan.report, error);
  }
  fail_in_child(plan.report, denied ? EACCES : error);
}

}  // namespace

[[noreturn]] QMV_CHILD_CODE void fail_in_child(int report, int error) {
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

QMV_CHILD_CODE int child_main(void* plan) {
  exec_child(*static_cast<const ChildPlan*>(plan));
}

int await_exec(int report) {
  int error = 0;
  std::size_t got = 0;
  while (got < sizeof error) {
    ssize_t n = ::read(report, reinterpret_cast<char*>(&error) + got, sizeof error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return 0;
  return got < sizeof error ? EIO : error;
}

int max_fd() {
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  if (open_max <= 0) return 1024;
  return static_cast<int>(std::min<long>(open_max, std::numeric_limits<int>::max()));
}

}  // namespace qmv::detail
