#include "qmv/core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
// instead of ending this whole process.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

// Owns the spawn attribute and file-action objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  SpawnSetup() {
    actions_ok = posix_spawn_file_actions_init(&actions) == 0;
    attr_ok = posix_spawnattr_init(&attr) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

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

std::expected<Process, ProcessError> Process::start(const Command& command) {
  ignore_sigpipe_once();
  const std::string program = command.program.string();
  auto fail = [&](IoError e) {
    return std::unexpected(
        ProcessError{ProcessError::Kind::start, path_to_text(command.program), e});
  };
  if (program.empty()) return fail(IoError::from_errno(ENOENT));

  SpawnSetup setup;
  if (!setup.actions_ok || !setup.attr_ok) return fail(IoError::from_errno(ENOMEM));
  auto* fa = &setup.actions;

  auto impl = std::make_unique<Impl>();
  impl->buffer = std::make_unique<char[]>(Impl::kBufferSize);
  // Child ends of the pipes: closed here once the child has its copies.
  Fd child_in, child_out, child_err;
  const std::array<std::pair<Stdio, int>, 3> streams{
      {{command.in, 0}, {command.out, 1}, {command.err, 2}}};
  for (auto [mode, target] : streams) {
    int rc = 0;
    if (mode == Stdio::null) {
      rc = posix_spawn_file_actions_addopen(fa, target, "/dev/null",
                                            target == 0 ? O_RDONLY : O_WRONLY, 0);
    } else {
      auto p = make_pipe();
      if (!p) return fail(p.error());
      Fd& child_end = target == 0 ? child_in : target == 1 ? child_out : child_err;
      if (target == 0) {
        child_end = std::move(p->read);
        impl->in = std::move(p->write);
      } else {
        child_end = std::move(p->write);
        // The parent polls its ends; reads must never block.
        ::fcntl(p->read.get(), F_SETFL, ::fcntl(p->read.get(), F_GETFL) | O_NONBLOCK);
        (target == 1 ? impl->out : impl->err).fd = std::move(p->read);
      }
      rc = posix_spawn_file_actions_adddup2(fa, child_end.get(), target);
    }
    if (rc != 0) return fail(IoError::from_errno(rc));
  }
  // Nothing beyond the standard streams reaches the child, not even
  // descriptors that other code opened without close-on-exec.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(fa, 3); rc != 0)
    return fail(IoError::from_errno(rc));
  if (command.cwd) {
    if (int rc = posix_spawn_file_actions_addchdir_np(fa, command.cwd->c_str()); rc != 0)
      return fail(IoError::from_errno(rc));
  }

  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &mask);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> arg_storage;
  arg_storage.reserve(command.args.size() + 1);
  arg_storage.push_back(program);
  for (const auto& a : command.args) arg_storage.push_back(a);
  std::vector<char*> argv;
  for (auto& a : arg_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_storage = child_environment(command);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  const bool search_path = program.find('/') == std::string::npos;
  pid_t pid = -1;
  int rc = 0;
  // A freshly written executable can still be open for writing in a child
  // that another thread is forking; that passes within moments.
  for (int attempt = 0;; ++attempt) {
    rc = search_path
             ? posix_spawnp(&pid, program.c_str(), fa, &setup.attr, argv.data(), envp.data())
             : posix_spawn(&pid, program.c_str(), fa, &setup.attr, argv.data(), envp.data());
    if (rc != ETXTBSY || attempt >= 20) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * (attempt + 1)));
  }
  if (rc != 0) return fail(IoError::from_errno(rc));
  impl->pid = pid;
  impl->pidfd = Fd(open_pidfd(pid));
  return Process(std::move(impl));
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
  while (!data.empty()) {
    ssize_t n = ::write(impl_->in.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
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
  static const CancelToken never;
  return wait(never, deadline);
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

std::expected<RunResult, ProcessError> run(const Command& command, const RunOptions& options) {
  auto started = Process::start(command);
  if (!started) return std::unexpected(started.error());
  Process& proc = *started;
  RunResult result{ExitStatus{}, ByteTail(options.tail_bytes), ByteTail(options.tail_bytes)};
  proc.read_stdout(tail_reader(result.out));
  proc.read_stderr(tail_reader(result.err));
  // Nothing to write: the child sees the end of its input at once.
  proc.close_stdin();
  auto status = proc.wait(options.cancel, options.deadline);
  if (!status) {
    proc.kill_tree();
    return std::unexpected(status.error());
  }
  result.status = *status;
  return result;
}

}  // namespace qmv
