#include "qmv/core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "qmv/core/text.hpp"

extern char** environ;

namespace qmv {

namespace {

// One owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct PipePair {
  Fd read;
  Fd write;
};

std::expected<PipePair, IoError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::last());
  return PipePair{Fd(fds[0]), Fd(fds[1])};
}

// Written to a pipe the child has closed, a write must fail with EPIPE
// instead of ending this whole process. A flag rather than a once-lock: a
// copy made by fork must never find it held by a thread it does not have.
std::atomic<bool> sigpipe_ignored{false};

void ignore_sigpipe_once() {
  if (sigpipe_ignored.load()) return;
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
  sigpipe_ignored.store(true);
}

std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : command.env) {
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : command.env) env.push_back(name + "=" + value);
  return env;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

ExitStatus status_from_siginfo(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus::exited(info.si_status);
  return ExitStatus::signalled(info.si_status);
}

ExitStatus status_from_wait(int st) {
  if (WIFSIGNALED(st)) return ExitStatus::signalled(WTERMSIG(st));
  return ExitStatus::exited(WEXITSTATUS(st));
}

ProcessError io_error(IoError e) {
  return ProcessError{ProcessError::Kind::io, {}, std::move(e)};
}

}  // namespace

std::string exit_code_text(std::uint32_t code) {
  if (code & 0x80000000u) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", code);
    return std::string("exit code: 0x") + buf;
  }
  return "exit code: " + std::to_string(code);
}

std::string ExitStatus::text() const {
  if (kind == Kind::exited) return exit_code_text(static_cast<std::uint32_t>(code));
  std::string t = "killed by signal " + std::to_string(code);
  if (const char* abbrev = ::sigabbrev_np(code)) t += std::string(" (SIG") + abbrev + ")";
  return t;
}

std::string ProcessError::message() const {
  switch (kind) {
    case Kind::start:
      return "cannot run " + program + ": " + error.message();
    case Kind::io:
      return error.message();
    case Kind::timed_out:
      return "timed out";
    case Kind::cancelled:
      return "cancelled";
  }
  return error.message();
}

struct Output {
  Fd fd;
  OutputReader reader;
};

namespace {
void release_group(pid_t group);
}  // namespace

struct Process::Impl {
  pid_t pid = -1;
  Fd pidfd;
  Fd in;
  Output out;
  Output err;
  std::optional<ExitStatus> status;
  bool reaped = false;
  std::unique_ptr<char[]> buffer;
  static constexpr std::size_t kBufferSize = 64 * 1024;

  ~Impl() {
    if (!reaped) reap_tree();
  }

  // Kill before reaping: while the leader is an unreaped zombie its id
  // cannot be reused, so the group id still names our tree.
  void reap_tree() {
    if (reaped || pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    release_group(pid);
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid && !status) status = status_from_wait(st);
    reaped = true;
    pidfd.reset();
  }

  // Looks for an exit without reaping the child.
  void poll_exit() {
    if (status || reaped) return;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      status = status_from_siginfo(info);
      pidfd.reset();
    }
  }

  // Reads what one pipe has now. Returns an error only for a failed read;
  // the pipe is then closed as if it had ended.
  std::expected<void, IoError> drain(Output& o) {
    // A few chunks per wake-up, so that the token is looked at often even
    // while a child writes without pause.
    for (int round = 0; round < 4; ++round) {
      ssize_t n = ::read(o.fd.get(), buffer.get(), kBufferSize);
      if (n > 0) {
        if (o.reader.data)
          o.reader.data(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
      IoError e = n < 0 ? IoError::last() : IoError{};
      o.fd.reset();
      if (o.reader.end) o.reader.end();
      if (n < 0) return std::unexpected(e);
      return {};
    }
    return {};
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

namespace {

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
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int stdio[3] = {-1, -1, -1};  // placed at 0, 1 and 2; each is 3 or above
  int report = -1;              // close-on-exec; gets errno when the program cannot run
  pid_t parent = -1;
  int max_fd = 1024;  // for closing descriptors one by one on an old kernel
  // The guard's pipe (close-on-exec), where the child names its process
  // group before it runs the program; -1 for the guard itself.
  int guard = -1;
  // For the guard, which must outlive this process: a go-between makes it
  // on inner_stack and ends at once, so init adopts it, and it gets no
  // parent-death signal.
  bool detached = false;
  char* inner_stack = nullptr;
};

// "+" or "-" and a process group's id, with a line end, in buf; returns
// where the text starts. Safe in a child that shares the app's memory.
QMV_CHILD_CODE char* group_line(char sign, pid_t group, char (&buf)[24]) {
  char* at = buf + sizeof buf;
  *--at = '\n';
  auto id = static_cast<unsigned long>(group);
  do {
    *--at = static_cast<char>('0' + id % 10);
    id /= 10;
  } while (id != 0);
  *--at = sign;
  return at;
}

// One write of a few bytes to a pipe is never split or mixed with another
// thread's: many threads and children share the guard's pipe without a lock.
QMV_CHILD_CODE int write_group_line(int fd, char sign, pid_t group) {
  char buf[24];
  const char* line = group_line(sign, group, buf);
  const auto size = static_cast<std::size_t>(buf + sizeof buf - line);
  for (;;) {
    if (::write(fd, line, size) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// The paths to try for a program, as a PATH search does: a program without
// a slash is looked for in each folder of this process's PATH in turn (an
// empty entry is the child's working folder).
std::vector<std::string> program_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = ::getenv("PATH");
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    auto colon = dirs.find(':');
    auto dir = dirs.substr(0, colon);
    out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

QMV_CHILD_CODE void close_from(int first, int last_or_max, int max_fd) {
  if (first > last_or_max) return;
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last_or_max),
                0u) == 0)
    return;
  for (int fd = first; fd <= last_or_max && fd < max_fd; ++fd) ::close(fd);
}

[[noreturn]] QMV_CHILD_CODE void fail_in_child(int report, int error) {
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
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
  if (::setpgid(0, 0) != 0) fail_in_child(plan.report, errno);
  if (!plan.detached) {
    // The child dies with the app, whatever ends the app. Should the app
    // have died before this line, the child now belongs to another parent
    // and the signal would never come: it ends at once instead.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(plan.report, errno);
    if (::getppid() != plan.parent) ::_exit(127);
    // The parent-death signal reaches this child alone. The guard kills
    // the whole group once the app has gone; told before the program runs,
    // it knows the group before anything can join it.
    if (plan.guard >= 0) {
      if (int error = write_group_line(plan.guard, '+', ::getpid()))
        fail_in_child(plan.report, error);
    }
  }
  for (int target = 0; target < 3; ++target) {
    if (::dup2(plan.stdio[target], target) < 0) fail_in_child(plan.report, errno);
  }
  // Nothing beyond the standard streams reaches the program, not even
  // descriptors that other code opened without close-on-exec.
  close_from(3, plan.report - 1, plan.max_fd);
  close_from(plan.report + 1, INT_MAX, plan.max_fd);
  if (plan.cwd && ::chdir(plan.cwd) != 0) fail_in_child(plan.report, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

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

// A descriptor numbered 3 or above, so that placing the standard streams in
// the child cannot overwrite another one it still needs.
std::expected<Fd, IoError> above_stdio(Fd fd) {
  if (fd.get() >= 3) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(IoError::last());
  return Fd(moved);
}

// The highest descriptor number a child may have to close one by one.
int max_fd() {
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  if (open_max <= 0) return 1024;
  return static_cast<int>(std::min<long>(open_max, std::numeric_limits<int>::max()));
}

// Waits until a child has run its program or failed to, reading the pipe
// whose write end the child holds until then: 0, or the errno it reported.
int await_exec(const Fd& report) {
  int error = 0;
  std::size_t got = 0;
  while (got < sizeof error) {
    ssize_t n = ::read(report.get(), reinterpret_cast<char*>(&error) + got, sizeof error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return 0;
  return got < sizeof error ? EIO : error;
}

// The guard: a small program that outlives the app by a moment. It reads
// the ids of the children's process groups, "+" as each child starts and
// "-" once its group is dead, and when the pipe ends (the app is gone, by
// whatever cause) it kills every group it still holds, then ends itself.
// It runs in a group of its own, so no signal from a terminal reaches it,
// and ignores the signals that end the app, so that it is still there when
// it is needed.
constexpr const char* kGuardScript = R"(trap '' HUP INT QUIT TERM TSTP TTIN TTOU
live=
while read -r id; do
  case $id in
    +*) live="$live ${id#+}" ;;
    -*) kept=
        for g in $live; do [ "$g" = "${id#-}" ] || kept="$kept $g"; done
        live=$kept ;;
  esac
done
for g in $live; do kill -s KILL -- "-$g"; done
)";

class Launcher;

// Guards making a launcher and starting a guard. A fork holds it across
// the fork (see before_fork), so that no other thread holds it in the copy.
std::mutex creation_mu;
std::atomic<Launcher*> current_launcher{nullptr};

// Every child is made by this one thread, which lives as long as the app.
// Linux sends the parent-death signal when the thread that made a child
// ends, not only when the app does; a child started from a short-lived
// thread (a job, a command request) would otherwise die with that thread.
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
    auto* made = new Launcher(static_cast<char*>(stack));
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

  // Makes a child that runs the plan; the child's id, or errno.
  std::expected<pid_t, int> start_child(const ChildPlan& plan) {
    Request request{&plan};
    std::unique_lock lock(mu_);
    queue_.push_back(&request);
    wake_.notify_all();
    done_.wait(lock, [&] { return request.done; });
    if (request.pid < 0) return std::unexpected(request.error);
    return request.pid;
  }

  // Tells the guard that a group is dead. Called after the group was
  // killed and before its leader is reaped: until then the id cannot name
  // another group, and once the leader is reaped the guard no longer holds it.
  void release(pid_t group) {
    const int guard = guard_.load();
    if (guard >= 0 && owner_ == ::getpid()) (void)write_group_line(guard, '-', group);
  }

  // In a copy made by fork: the original's guard must see its pipe end when
  // the original ends, whatever the copy does.
  void abandon_in_copy() {
    if (const int guard = guard_.load(); guard >= 0) ::close(guard);
  }

 private:
  // Room for the child's few frames until it runs its program; the guard's
  // go-between uses the upper half, the guard the lower one.
  static constexpr std::size_t kStackSize = 256 * 1024;

  explicit Launcher(char* stack) : stack_(stack) {}

  QMV_CHILD_CODE static int child_main(void* arg) {
    const auto& plan = *static_cast<const ChildPlan*>(arg);
    if (plan.detached) {
      if (::clone(guard_main, plan.inner_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, arg) < 0)
        fail_in_child(plan.report, errno);
      ::_exit(0);
    }
    exec_child(plan);
  }

  QMV_CHILD_CODE static int guard_main(void* plan) {
    exec_child(*static_cast<const ChildPlan*>(plan));
  }

  struct Request {
    const ChildPlan* plan;
    pid_t pid = -1;
    int error = 0;
    bool done = false;
  };

  void loop() {
    // Signals for the app go to its other threads, and none can reach a
    // child before it has reset its handlers.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Request* request = queue_.front();
      queue_.pop_front();
      lock.unlock();
      pid_t pid = -1;
      int error = ensure_guard();
      if (error == 0) {
        ChildPlan plan = *request->plan;
        plan.guard = guard_.load();
        // The child shares this process's memory and this thread waits
        // until it has run its program (or failed to), as posix_spawn
        // does: no page of a large app is copied, and the app's other
        // threads never stumble on copy-on-write pages. It runs on a stack
        // of its own and writes nothing but its own frames and this
        // thread's errno.
        pid = ::clone(child_main, stack_ + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
        error = errno;
      }
      lock.lock();
      request->pid = pid;
      request->error = error;
      request->done = true;
      done_.notify_all();
    }
  }

  // Starts the guard before the first child, and again should it have
  // ended (only a kill from outside ends it while the app runs): 0, or the
  // errno of the failed start.
  int ensure_guard() {
    if (const int guard = guard_.load(); guard >= 0) {
      // A pipe that nobody reads any more reports an error to its writer.
      pollfd p{guard, POLLOUT, 0};
      if (::poll(&p, 1, 0) >= 0 && (p.revents & POLLERR) == 0) return 0;
    }
    // No fork happens meanwhile (see before_fork): a copy finds either no
    // end of the new pipe or only the write end, in guard_, which it closes.
    std::lock_guard lock(creation_mu);
    return start_guard();
  }

  int start_guard() {
    auto pipe = make_pipe();
    if (!pipe) return pipe.error().code;
    auto read_end = above_stdio(std::move(pipe->read));
    if (!read_end) return read_end.error().code;
    auto write_end = above_stdio(std::move(pipe->write));
    if (!write_end) return write_end.error().code;
    // The number stays the same for the launcher's life, so that a thread
    // releasing a group never writes to a descriptor that was reused.
    if (const int guard = guard_.load(); guard >= 0) {
      if (::dup3(write_end->get(), guard, O_CLOEXEC) < 0) return errno;
    } else {
      guard_.store(write_end->release());
    }
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return errno;
    auto null_out = above_stdio(Fd(null));
    if (!null_out) return null_out.error().code;
    auto report = make_pipe();
    if (!report) return report.error().code;
    auto report_write = above_stdio(std::move(report->write));
    if (!report_write) return report_write.error().code;

    const char* const candidates[] = {"/bin/sh", nullptr};
    const char* const argv[] = {"sh", "-c", kGuardScript, nullptr};
    const char* const envp[] = {nullptr};
    ChildPlan plan;
    plan.candidates = candidates;
    plan.argv = const_cast<char* const*>(argv);
    plan.envp = const_cast<char* const*>(envp);
    // Holds no folder of the app's in use.
    plan.cwd = "/";
    plan.stdio[0] = read_end->get();
    plan.stdio[1] = plan.stdio[2] = null_out->get();
    plan.report = report_write->get();
    plan.parent = ::getpid();
    plan.max_fd = max_fd();
    plan.detached = true;
    plan.inner_stack = stack_ + kStackSize / 2;
    const pid_t between =
        ::clone(child_main, stack_ + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    const int clone_error = errno;
    report_write->reset();
    if (between < 0) return clone_error;
    // Once the go-between has ended, the guard runs its program or has
    // failed to.
    const int error = await_exec(report->read);
    while (::waitpid(between, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error;
  }

  const pid_t owner_ = ::getpid();
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Request*> queue_;
  char* stack_;
  // The write end of the guard's pipe; this process alone holds it.
  std::atomic<int> guard_{-1};
};

void release_group(pid_t group) {
  Launcher* launcher = current_launcher.load();
  if (launcher) launcher->release(group);
}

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

std::expected<Process, ProcessError> Process::start(const Command& command) {
  ignore_sigpipe_once();
  const std::string program = command.program.string();
  auto fail = [&](IoError e) {
    return std::unexpected(
        ProcessError{ProcessError::Kind::start, path_to_text(command.program), e});
  };
  if (program.empty()) return fail(IoError::from_errno(ENOENT));
  Launcher* launcher = Launcher::get();
  if (!launcher) return fail(IoError::from_errno(EAGAIN));

  auto impl = std::make_unique<Impl>();
  impl->buffer = std::make_unique<char[]>(Impl::kBufferSize);
  ChildPlan plan;
  // Child ends of the pipes and the null device: closed here once the child
  // has its copies.
  std::array<Fd, 3> child_ends;
  const std::array<Stdio, 3> modes{command.in, command.out, command.err};
  for (std::size_t target = 0; target < 3; ++target) {
    Fd child_end;
    if (modes[target] == Stdio::null) {
      int fd = ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return fail(IoError::last());
      child_end = Fd(fd);
    } else {
      auto p = make_pipe();
      if (!p) return fail(p.error());
      if (target == 0) {
        child_end = std::move(p->read);
        impl->in = std::move(p->write);
      } else {
        child_end = std::move(p->write);
        // The parent polls its ends; reads must never block.
        ::fcntl(p->read.get(), F_SETFL, ::fcntl(p->read.get(), F_GETFL) | O_NONBLOCK);
        (target == 1 ? impl->out : impl->err).fd = std::move(p->read);
      }
    }
    auto lifted = above_stdio(std::move(child_end));
    if (!lifted) return fail(lifted.error());
    child_ends[target] = std::move(*lifted);
    plan.stdio[target] = child_ends[target].get();
  }

  std::vector<std::string> arg_storage;
  arg_storage.reserve(command.args.size() + 1);
  arg_storage.push_back(program);
  for (const auto& a : command.args) arg_storage.push_back(a);
  std::vector<char*> argv;
  for (auto& a : arg_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  plan.argv = argv.data();
  auto env_storage = child_environment(command);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  plan.envp = envp.data();
  const auto candidate_storage = program_candidates(program);
  std::vector<const char*> candidates;
  for (const auto& c : candidate_storage) candidates.push_back(c.c_str());
  candidates.push_back(nullptr);
  plan.candidates = candidates.data();
  const std::string cwd = command.cwd ? command.cwd->string() : std::string();
  if (command.cwd) plan.cwd = cwd.c_str();
  plan.parent = ::getpid();
  plan.max_fd = max_fd();

  // A freshly written executable can still be open for writing in a child
  // that another thread is forking; that passes within moments.
  for (int attempt = 0;; ++attempt) {
    // Stays empty when the program runs: its write end closes on exec.
    auto report = make_pipe();
    if (!report) return fail(report.error());
    auto report_write = above_stdio(std::move(report->write));
    if (!report_write) return fail(report_write.error());
    plan.report = report_write->get();
    auto forked = launcher->start_child(plan);
    report_write->reset();
    if (!forked) return fail(IoError::from_errno(forked.error()));
    const pid_t pid = *forked;
    const int error = await_exec(report->read);
    if (error == 0) {
      impl->pid = pid;
      impl->pidfd = Fd(open_pidfd(pid));
      return Process(std::move(impl));
    }
    // The child ended without running the program (alone in its group,
    // which the guard may hold): reap it.
    release_group(pid);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (error != ETXTBSY || attempt >= 20) return fail(IoError::from_errno(error));
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * (attempt + 1)));
  }
}

pid_t Process::pid() const {
  return impl_ ? impl_->pid : -1;
}

void Process::read_stdout(OutputReader reader) {
  if (impl_) impl_->out.reader = std::move(reader);
}

void Process::read_stderr(OutputReader reader) {
  if (impl_) impl_->err.reader = std::move(reader);
}

std::expected<void, IoError> Process::write_stdin(std::string_view data) {
  if (!impl_ || !impl_->in) return std::unexpected(IoError::from_errno(EBADF));
  return write_all(impl_->in.get(), data);
}

void Process::close_stdin() {
  if (impl_) impl_->in.reset();
}

std::optional<ExitStatus> Process::status() const {
  if (!impl_) return std::nullopt;
  return impl_->status;
}

std::expected<ExitStatus, ProcessError> Process::wait() {
  return wait_until(Clock::time_point::max());
}

std::expected<ExitStatus, ProcessError> Process::wait_until(Clock::time_point deadline) {
  // A token of its own: one shared by every waiting thread would put its
  // lock in the way of a copy made by fork.
  return wait(CancelToken(), deadline);
}

std::expected<ExitStatus, ProcessError> Process::wait(const CancelToken& cancel,
                                                      Clock::time_point deadline) {
  if (!impl_) return std::unexpected(io_error(IoError::from_errno(ECHILD)));
  Impl& p = *impl_;
  const CancelEvent event(cancel);
  if (event.fd() < 0) return std::unexpected(io_error(IoError::from_errno(event.error())));
  std::optional<IoError> read_error;
  for (;;) {
    if (cancel.is_cancelled())
      return std::unexpected(ProcessError{ProcessError::Kind::cancelled, {}, {}});
    p.poll_exit();
    if (read_error) return std::unexpected(io_error(*read_error));
    if (p.status && !p.out.fd && !p.err.fd) return *p.status;
    auto now = Clock::now();
    if (now >= deadline)
      return std::unexpected(ProcessError{ProcessError::Kind::timed_out, {}, {}});

    std::array<pollfd, 4> fds{};
    std::size_t count = 0;
    auto add = [&](int fd) {
      fds[count++] = pollfd{fd, POLLIN, 0};
      return count - 1;
    };
    const std::size_t ev_at = add(event.fd());
    std::size_t out_at = SIZE_MAX, err_at = SIZE_MAX;
    if (p.out.fd) out_at = add(p.out.fd.get());
    if (p.err.fd) err_at = add(p.err.fd.get());
    const bool need_exit = !p.status;
    if (need_exit && p.pidfd) add(p.pidfd.get());

    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      timeout = static_cast<int>(std::min<long long>(left, 60'000));
    }
    // Without a pidfd the exit is only found by looking again.
    if (need_exit && !p.pidfd) timeout = timeout < 0 ? 10 : std::min(timeout, 10);

    int n = ::poll(fds.data(), count, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(IoError::last()));
    }
    (void)ev_at;
    for (auto [at, output] : {std::pair{out_at, &p.out}, std::pair{err_at, &p.err}}) {
      if (at == SIZE_MAX || fds[at].revents == 0 || !output->fd) continue;
      if (auto r = p.drain(*output); !r && !read_error) read_error = r.error();
    }
  }
}

std::expected<void, IoError> Process::kill() {
  if (!impl_ || impl_->reaped) return {};
  if (::kill(impl_->pid, SIGKILL) != 0) return std::unexpected(IoError::last());
  return {};
}

void Process::kill_tree() {
  if (impl_) impl_->reap_tree();
}

std::expected<RunResult, ProcessError> run(const Command& command, const RunLimits& limits) {
  auto started = Process::start(command);
  if (!started) return std::unexpected(started.error());
  Process& proc = *started;
  RunResult result{ExitStatus{}, ByteTail(limits.tail_bytes), ByteTail(limits.tail_bytes)};
  proc.read_stdout(tail_reader(result.out));
  proc.read_stderr(tail_reader(result.err));
  // Nothing to write: the child sees the end of its input at once.
  proc.close_stdin();
  auto status = proc.wait(limits.cancel, limits.deadline);
  if (!status) {
    proc.kill_tree();
    return std::unexpected(status.error());
  }
  result.status = *status;
  return result;
}

}  // namespace qmv
