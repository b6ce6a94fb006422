#include "qmv/core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "child.hpp"
#include "fd.hpp"
#include "launcher.hpp"
#include "qmv/core/text.hpp"

extern char** environ;

namespace qmv {

namespace {

using detail::above_stdio;
using detail::ChildPlan;
using detail::Fd;
using detail::make_pipe;
using detail::release_group;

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

}  // namespace

std::expected<Process, ProcessError> Process::start(const Command& command) {
  ignore_sigpipe_once();
  const std::string program = command.program.string();
  auto fail = [&](IoError e) {
    return std::unexpected(
        ProcessError{ProcessError::Kind::start, path_to_text(command.program), e});
  };
  if (program.empty()) return fail(IoError::from_errno(ENOENT));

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
  plan.max_fd = detail::max_fd();

  // A freshly written executable can still be open for writing in a child
  // that another thread is forking; that passes within moments.
  for (int attempt = 0;; ++attempt) {
    // Stays empty when the program runs: its write end closes on exec.
    auto report = make_pipe();
    if (!report) return fail(report.error());
    auto report_write = above_stdio(std::move(report->write));
    if (!report_write) return fail(report_write.error());
    plan.report = report_write->get();
    auto forked = detail::start_child(plan);
    report_write->reset();
    if (!forked) return fail(IoError::from_errno(forked.error()));
    const pid_t pid = *forked;
    const int error = detail::await_exec(report->read.get());
    if (error == 0) {
      impl->pid = pid;
      impl->pidfd = Fd(detail::open_pidfd(pid));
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
