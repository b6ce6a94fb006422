#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

// What runs in a new child between clone and its program, and what the
// parent needs to hand it over.
namespace qmv::detail {

// The child runs on a stack the address sanitizer does not know of: its
// code stays out of the sanitizer's bookkeeping.
#if defined(__SANITIZE_ADDRESS__)
#define QMV_CHILD_CODE __attribute__((no_sanitize_address))
#else
#define QMV_CHILD_CODE
#endif

// Everything a child needs until it runs its program, prepared beforehand:
// the app has many threads, and the child shares the app's memory, so it may
// only make async-signal-safe calls (no allocation, no locks) until then.
struct ChildPlan {
  const char* const* candidates = nullptr;  // the program's paths to try in order; null-ended
  int program = -1;                         // or the program itself, opened
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int stdio[3] = {-1, -1, -1};  // placed at 0, 1 and 2; each is 3 or above
  int report = -1;              // close-on-exec; gets errno when the program cannot run
  pid_t parent = -1;
  int max_fd = 1024;  // for closing descriptors one by one on an old kernel
  // Sent to the child by the kernel when the app ends, whatever ends it:
  // SIGSTOP while a guard kills the child's group then, SIGKILL when none
  // can, 0 for none at all (the guard itself, which must outlive the app).
  int death_signal = SIGKILL;
  // The guard's channel (close-on-exec), where the child announces its
  // process group before it runs the program; -1 for none.
  int guard = -1;
  // Set by the child when the guard could not take its announcement.
  bool* unannounced = nullptr;
};

// A pidfd (close-on-exec) of a process that cannot have been reaped
// meanwhile (this one, or an unreaped child), or -1.
QMV_CHILD_CODE inline int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
}

// Runs in the new child made by clone with CLONE_VM | CLONE_VFORK: puts the
// plan in place and runs the program, or reports the errno to plan.report
// and ends.
QMV_CHILD_CODE int child_main(void* plan);

// Reports the errno to report and ends the child.
[[noreturn]] QMV_CHILD_CODE void fail_in_child(int report, int error);

// Waits until a child has run its program or failed to, reading the pipe
// whose write end the child holds until then: 0, or the errno it reported.
int await_exec(int report);

// The highest descriptor number a child may have to close one by one.
int max_fd();

}  // namespace qmv::detail
