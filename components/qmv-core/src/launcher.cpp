#include "launcher.hpp"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "fd.hpp"
#include "guard.hpp"

namespace qmv::detail {
namespace {

class Launcher;

// Guards making a launcher and starting a guard. A fork holds it across
// the fork (see before_fork), so that no other thread holds it in the copy.
std::mutex creation_mu;
std::atomic<Launcher*> current_launcher{nullptr};

// Every child is made by this one thread, which lives as long as the app.
// Linux sends the parent-death signal when the thread that made a child
// ends, not only when the app does; a child started from a short-lived
// thread (a job, a command request) would otherwise be stopped with that
// thread.
class Launcher {
 public:
  // The launcher, started on first use; nullptr while no thread can be made.
  static Launcher* get() {
    std::lock_guard lock(creation_mu);
    // Never destroyed: its thread runs until the app ends. A copy of this
    // process made by fork alone has the launcher's memory but not its
    // thread: it gets a launcher of its own.
    Launcher* launcher = current_launcher.load();
    if (launcher && launcher->owner_ == ::getpid()) return launcher;
    void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return nullptr;
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
      ::munmap(stack, kStackSize);
      return nullptr;
    }
    auto* made = new Launcher(static_cast<char*>(stack), std::move(wake));
    try {
      std::thread([made] { made->loop(); }).detach();
    } catch (const std::system_error&) {
      delete made;
      ::munmap(stack, kStackSize);
      return nullptr;
    }
    current_launcher.store(made);
    return made;
  }

  std::expected<pid_t, int> start_child(const ChildPlan& plan) {
    Request request{&plan};
    std::unique_lock lock(mu_);
    queue_.push_back(&request);
    wake();
    done_.wait(lock, [&] { return request.done; });
    if (request.pid < 0) return std::unexpected(request.error);
    return request.pid;
  }

  void release(pid_t group) {
    if (owner_ != ::getpid()) return;
    std::lock_guard lock(guard_mu_);
    std::erase_if(live_, [group](const LiveGroup& live) { return live.id == group; });
    guard_.release(group);
    if (guard_.needs_care()) wake();
  }

  // In a copy made by fork: the original's guard must see its channel end
  // when the original ends, whatever the copy does.
  void abandon_in_copy() { guard_.abandon_in_copy(); }

 private:
  // Room for the child's few frames until it runs its program; the guard's
  // go-between uses the upper half, the guard the lower one.
  static constexpr std::size_t kStackSize = 256 * 1024;

  Launcher(char* stack, Fd wake)
      : stack_(stack), wake_(std::move(wake)), guard_(stack, kStackSize) {}

  struct Request {
    const ChildPlan* plan;
    pid_t pid = -1;
    int error = 0;
    bool done = false;
  };

  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  void loop() {
    // Signals for the app go to its other threads, and none can reach a
    // child before it has reset its handlers.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    bool watch_guard = true;
    for (;;) {
      Request* request = next_request();
      if (!request) {
        wait_for_work(watch_guard);
        request = next_request();
      }
      // The one place the guard is looked after: before every child, and
      // whenever it has ended or could not take a message.
      const int guard_error = keep_guard();
      watch_guard = guard_error == 0;
      if (request) serve(*request, guard_error);
    }
  }

  Request* next_request() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return nullptr;
    Request* request = queue_.front();
    queue_.pop_front();
    return request;
  }

  // Until a request comes, the guard cannot take messages, or the guard
  // ends: a guard killed from outside is replaced at once, not at the next
  // start, so that the children already running stay guarded. After a
  // failed start only a wake-up ends the wait, so that an ended guard does
  // not keep this thread busy.
  void wait_for_work(bool watch_guard) {
    const bool watch = watch_guard && guard_.pidfd() >= 0;
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {guard_.pidfd(), POLLIN, 0}};
    ::poll(fds, watch ? 2 : 1, -1);
    std::uint64_t count;
    (void)!::read(wake_.get(), &count, sizeof count);
  }

  void serve(Request& request, int guard_error) {
    ChildPlan plan = *request.plan;
    bool unannounced = false;
    if (guard_error == 0) {
      // Read here only: this thread alone changes the guard.
      plan.guard = guard_.channel();
      plan.unannounced = &unannounced;
      plan.death_signal = SIGSTOP;
    } else {
      // Children still run, each ended by the kernel when the app ends.
      plan.guard = -1;
      plan.death_signal = SIGKILL;
      tell_unguarded(guard_error);
    }
    // The child shares this process's memory and this thread waits until
    // it has run its program (or failed to), as posix_spawn does: no page
    // of a large app is copied, and the app's other threads never stumble
    // on copy-on-write pages. It runs on a stack of its own and writes
    // nothing but its own frames, the flag and this thread's errno.
    const pid_t pid =
        ::clone(child_main, stack_ + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    const int error = errno;
    if (pid > 0) {
      std::lock_guard lock(guard_mu_);
      live_.push_back({pid, guard_error != 0});
      // A replacement, started at once, learns of the child with the other
      // live groups.
      if (unannounced) {
        guard_.missed();
        wake();
      }
    }
    std::lock_guard lock(mu_);
    request.pid = pid;
    request.error = error;
    request.done = true;
    done_.notify_all();
  }

  // Says once what a child started without a guard lacks, and why.
  void tell_unguarded(int guard_error) {
    if (told_unguarded_) return;
    told_unguarded_ = true;
    std::fprintf(stderr,
                 "the guard of child processes cannot start (%s): a program this app runs still "
                 "ends with the app, but the programs it starts in turn may keep running after "
                 "the app is killed\n",
                 IoError::from_errno(guard_error).message().c_str());
  }

  // 0, or the errno of a guard that could not be started.
  int keep_guard() {
    // No fork happens meanwhile (see before_fork): a copy finds either none
    // of a new guard's descriptors or only the channel, which it closes.
    std::lock_guard creation(creation_mu);
    std::lock_guard lock(guard_mu_);
    return guard_.keep(live_);
  }

  const pid_t owner_ = ::getpid();
  std::mutex mu_;
  std::condition_variable done_;
  std::deque<Request*> queue_;
  char* stack_;
  Fd wake_;
  // The guard, and the groups of the children not yet released.
  std::mutex guard_mu_;
  Guard guard_;
  std::vector<LiveGroup> live_;
  bool told_unguarded_ = false;  // this thread's own
};

void before_fork() {
  creation_mu.lock();
}

void after_fork_in_parent() {
  creation_mu.unlock();
}

// The copy has none of the other threads: every lock it needs must be free
// in it, and the launcher it inherited is of no use to it.
void after_fork_in_copy() {
  if (Launcher* launcher = current_launcher.load()) launcher->abandon_in_copy();
  creation_mu.unlock();
}

[[maybe_unused]] const int fork_handlers =
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_copy);

}  // namespace

std::expected<pid_t, int> start_child(const ChildPlan& plan) {
  Launcher* launcher = Launcher::get();
  if (!launcher) return std::unexpected(EAGAIN);
  return launcher->start_child(plan);
}

void release_group(pid_t group) {
  if (Launcher* launcher = current_launcher.load()) launcher->release(group);
}

}  // namespace qmv::detail
