// The guard that ends every child's process group once this process has
// gone, tried from outside: stopped, killed, and left with an id that an
// unrelated program took over. This test program adopts orphaned
// descendants (it is a child subreaper), so that the guards of this process
// and of the hosts it starts become its children and can be found.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qmv/core/process.hpp"
#include "qmv/test/processes.hpp"
#include "qmv/test/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using qmv::Command;
using qmv::Process;
using qmv::Stdio;
using qmv::test::child_processes;
using qmv::test::new_child;
using qmv::test::process_gone;
using qmv::test::process_gone_within;
using Clock = std::chrono::steady_clock;

class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // This process's own guard exists from here on.
    ASSERT_TRUE(qmv::run(Command("true")).has_value());
  }
  // Reaps what was adopted (guards that were killed, grandchildren).
  void TearDown() override {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
};

// A guard that stopped reading (SIGSTOP, a debugger, a frozen cgroup) must
// never hold up a start or the end of a Process: far more children than
// its channel can announce come and go while it is stopped. Most of them
// fail to run their program, which announces and releases a group like any
// other start, only sooner.
TEST_F(Guard, AStoppedGuardHoldsUpNothing) {
  qmv::test::TempDir dir;
  const pid_t guard = new_child({});
  ASSERT_GT(guard, 0) << "no guard";
  ASSERT_EQ(::kill(guard, SIGSTOP), 0);

  constexpr int kChildren = 6000;
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  auto worker = std::async(std::launch::async, [&] {
    for (int i = 0; i < kChildren; ++i) {
      if (i % 100 == 0) {
        auto p = Process::start(Command("true"));
        if (!p || !p->wait()) ++failed;
      } else if (Process::start(Command(dir / "missing"))) {
        ++failed;
      }
      ++done;
    }
  });
  // Generous for a busy machine: a start takes about a millisecond.
  const bool finished = worker.wait_for(240s) == std::future_status::ready;
  const int done_in_time = done;
  // Lets a held-up worker go on, so that the test ends either way.
  ::kill(guard, SIGKILL);
  worker.wait();
  EXPECT_TRUE(finished) << "held up after " << done_in_time << " of " << kChildren << " children";
  EXPECT_EQ(failed, 0);

  // The guard in charge now still ends a child's group with this process:
  // a child started from here is announced to it.
  auto after = Process::start(Command("true"));
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_TRUE(after->wait().has_value());
}

// How many pidfds the process holds.
int held_pidfds(pid_t pid) {
  int count = 0;
  std::error_code ec;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.native().find("pidfd") != std::string::npos) ++count;
  }
  return count;
}

// Bounds for waits on a condition: reached only when something is broken,
// never on a busy machine. The programs the tests start outlive them by far.
constexpr auto kLongWait = 120s;

// The guard killed from outside (the out-of-memory killer, a user) while a
// child runs, then the host killed: the child and the program it started
// must still go with the host.
TEST_F(Guard, ChildrenStartedBeforeTheGuardWasKilledDieWithTheHost) {
  qmv::test::TempDir dir;
  const auto pid_file = dir / "grandchild";
  std::vector<pid_t> known = child_processes(::getpid());
  Command host(
      QMV_HOLD_CHILD,
      {"/bin/sh", "-c", "sleep 1000 & echo $! > '" + pid_file.string() + "'; exec sleep 1000"});
  host.out = Stdio::pipe;
  host.err = Stdio::pipe;
  auto p = Process::start(host);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  std::string line;
  std::string said;  // the host's standard error, told when the test fails
  p->read_stdout(qmv::line_reader([&](std::string_view l) { line = l; }));
  p->read_stderr({[&](std::string_view bytes) { said += bytes; }, [] {}});
  const auto give_up = Clock::now() + kLongWait;
  while ((line.empty() || qmv::test::read_all(pid_file).find('\n') == std::string::npos) &&
         Clock::now() < give_up)
    (void)p->wait_until(Clock::now() + 20ms);
  ASSERT_FALSE(line.empty()) << said;
  const pid_t child = std::stoi(line);
  const pid_t grandchild = std::stoi(qmv::test::read_all(pid_file));
  known.push_back(p->pid());

  const pid_t host_guard = new_child(known, kLongWait);
  ASSERT_GT(host_guard, 0) << "the host has no guard; it said: " << said;
  known.push_back(host_guard);
  ASSERT_EQ(::kill(host_guard, SIGKILL), 0);
  ASSERT_EQ(::waitpid(host_guard, nullptr, 0), host_guard);
  // A replacement shows up here too, and is told the child's group soon
  // after: it then holds a pidfd of the host and one of the child.
  const pid_t replacement = new_child(known, kLongWait);
  const auto give_up_telling = Clock::now() + kLongWait;
  while (replacement > 0 && held_pidfds(replacement) < 2 && Clock::now() < give_up_telling)
    std::this_thread::sleep_for(10ms);

  ASSERT_FALSE(process_gone(child));
  ASSERT_FALSE(process_gone(grandchild));
  ASSERT_TRUE(p->kill().has_value());
  (void)p->wait();
  EXPECT_TRUE(process_gone_within(child, kLongWait)) << said;
  EXPECT_TRUE(process_gone_within(grandchild, kLongWait)) << said;
  EXPECT_GT(replacement, 0) << "no guard replaced the killed one; the host said: " << said;
  for (pid_t left : {child, grandchild})
    if (!process_gone(left)) ::kill(left, SIGKILL);
  if (replacement > 0) {
    EXPECT_TRUE(process_gone_within(replacement, kLongWait)) << said;
  }
}

// Waits until done() holds, for at most kLongWait; false if it never did.
template <typename Done>
bool eventually(Done done) {
  const auto give_up = Clock::now() + kLongWait;
  while (!done() && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
  return done();
}

// A host whose first child starts while no guard can, and whose next one
// brings up a guard that takes the first child's group over (see
// take_over_host.cpp), with what it prints.
class TakeOverHost {
 public:
  // What the host does once the child was taken over: nothing more, or start
  // a short program every 20 ms until killed.
  enum class Then { wait, keep_busy };

  TakeOverHost(Then then, const std::filesystem::path& go, std::vector<std::string> child) {
    std::vector<std::string> args;
    if (then == Then::keep_busy) args.push_back("--busy");
    args.push_back(go.string());
    for (auto& arg : child) args.push_back(std::move(arg));
    Command host(QMV_TAKE_OVER_HOST, std::move(args));
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    // The shim comes before the sanitizer's runtime, which then must not
    // insist on being first.
    host.env = {
        {"LD_PRELOAD", QMV_REFUSE_GUARD},
        {"ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") + ":verify_asan_link_order=0"}};
    host.out = Stdio::pipe;
    host.err = Stdio::pipe;
    auto started = Process::start(host);
    if (!started) {
      said = started.error().message();
      return;
    }
    process.emplace(std::move(*started));
    process->read_stdout(qmv::line_reader([this](std::string_view l) { lines.emplace_back(l); }));
    process->read_stderr({[this](std::string_view bytes) { said += bytes; }, [] {}});
  }

  // Waits until done() holds, reading what the host prints meanwhile; false
  // if it never did.
  template <typename Done>
  bool wait_for(Done done) {
    const auto give_up = Clock::now() + kLongWait;
    while (!done() && Clock::now() < give_up) (void)process->wait_until(Clock::now() + 20ms);
    return done();
  }

  // Lets the host's guard start, which takes the child's group over (the
  // first start was refused); whether it told so.
  bool let_guard_take_over(qmv::test::TempDir& dir) {
    if (said.find("the guard of child processes cannot start") != 0) return false;
    dir.write("go", "");
    return wait_for([&] { return lines.size() >= 2; }) && lines[1] == "taken";
  }

  // Waits until the guard has looked at the groups it holds after the
  // process started. It looks at least every tenth of a second, and at any
  // wake-up once a look is due: so it has, once the boot clock is a tenth of
  // a second past the tick after the start and the guard went to sleep twice
  // more.
  bool guard_looked_since(pid_t guard, pid_t process_id) {
    const auto started = qmv::test::start_ticks(process_id);
    if (!started) return false;
    const auto tenth = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK) / 10);
    if (!wait_for([&] { return qmv::test::boot_ticks() > *started + 1 + tenth; })) return false;
    const long slept = qmv::test::sleeps(guard);
    return slept >= 0 && wait_for([&] { return qmv::test::sleeps(guard) >= slept + 2; });
  }

  std::optional<Process> process;
  std::vector<std::string> lines;
  std::string said;  // its standard error, told when a test fails
};

// Process ids written one a line by a shell, once all count are there.
std::vector<pid_t> ids_in(const std::filesystem::path& file, std::size_t count) {
  std::vector<pid_t> ids;
  std::istringstream in(qmv::test::read_all(file));
  for (std::string line; std::getline(in, line) && !in.eof();) ids.push_back(std::stoi(line));
  if (ids.size() < count) ids.clear();
  return ids;
}

// A child started while no guard could run ends with the host by the
// kernel's parent-death signal alone, which kills it rather than stopping
// it. A guard that comes up later (at the latest with the host's next
// child) takes its group over, and must end the programs the child started
// all the same, though the child itself is gone and reaped by the time the
// guard acts (held here: the guard is stopped until then).
TEST_F(Guard, AGroupTakenOverByALaterGuardDiesWithTheHost) {
  qmv::test::TempDir dir;
  const auto pid_file = dir / "grandchild";
  std::vector<pid_t> known = child_processes(::getpid());
  TakeOverHost host(
      TakeOverHost::Then::wait, dir / "go",
      {"/bin/sh", "-c", "sleep 1000 & echo $! > '" + pid_file.string() + "'; exec sleep 1000"});
  ASSERT_TRUE(host.process.has_value()) << host.said;
  ASSERT_TRUE(host.wait_for([&] { return !host.lines.empty() && !ids_in(pid_file, 1).empty(); }))
      << host.said;
  const pid_t child = std::stoi(host.lines[0]);
  const pid_t grandchild = ids_in(pid_file, 1)[0];
  known.push_back(host.process->pid());
  ASSERT_TRUE(host.let_guard_take_over(dir)) << host.said;
  const pid_t host_guard = new_child(known, kLongWait);
  ASSERT_GT(host_guard, 0) << "the host has no guard; it said: " << host.said;

  // The guard proves the grandchild its own by a start before a moment it
  // saw the child still running: stopped only once it has looked after the
  // grandchild's start.
  ASSERT_TRUE(host.guard_looked_since(host_guard, grandchild));
  ASSERT_EQ(::kill(host_guard, SIGSTOP), 0);
  ASSERT_TRUE(host.wait_for([&] { return qmv::test::process_stopped(host_guard); }));

  ASSERT_TRUE(host.process->kill().has_value());
  (void)host.process->wait();
  // Adopted here once the host is gone: reaped, so that its id is free.
  EXPECT_EQ(::waitpid(child, nullptr, 0), child);
  ASSERT_FALSE(process_gone(grandchild));
  ASSERT_EQ(::kill(host_guard, SIGCONT), 0);
  EXPECT_TRUE(process_gone_within(grandchild, kLongWait)) << host.said;
  EXPECT_TRUE(process_gone_within(host_guard, kLongWait)) << host.said;
  for (pid_t left : {child, grandchild, host_guard})
    if (!process_gone(left)) ::kill(left, SIGKILL);
}

// The same while the host starts a child every 20 ms, so that a message
// wakes the guard before each of its looks falls due: the looks come all
// the same. The taken-over child adds programs to its group once the guard
// holds it; only a look after their start proves them the group's.
TEST_F(Guard, ProgramsJoiningATakenOverGroupDieWithABusyHost) {
  qmv::test::TempDir dir;
  const auto joined = dir / "joined";
  const auto join = dir / "join";
  std::vector<pid_t> known = child_processes(::getpid());
  TakeOverHost host(TakeOverHost::Then::keep_busy, dir / "go",
                    {"/bin/sh", "-c",
                     "while [ ! -e '" + join.string() + "' ]; do sleep 0.01; done; " +
                         "for i in 1 2 3; do sleep 1000 & echo $! >> '" + joined.string() +
                         "'; done; exec sleep 1000"});
  ASSERT_TRUE(host.process.has_value()) << host.said;
  ASSERT_TRUE(host.wait_for([&] { return !host.lines.empty(); })) << host.said;
  const pid_t child = std::stoi(host.lines[0]);
  known.push_back(host.process->pid());
  ASSERT_TRUE(host.let_guard_take_over(dir)) << host.said;
  const pid_t host_guard = new_child(known, kLongWait);
  ASSERT_GT(host_guard, 0) << "the host has no guard; it said: " << host.said;

  dir.write("join", "");
  ASSERT_TRUE(host.wait_for([&] { return !ids_in(joined, 3).empty(); })) << host.said;
  const std::vector<pid_t> members = ids_in(joined, 3);
  ASSERT_TRUE(host.guard_looked_since(host_guard, members.back()));
  ASSERT_EQ(::kill(host_guard, SIGSTOP), 0);
  ASSERT_TRUE(host.wait_for([&] { return qmv::test::process_stopped(host_guard); }));

  ASSERT_TRUE(host.process->kill().has_value());
  (void)host.process->wait();
  EXPECT_EQ(::waitpid(child, nullptr, 0), child);
  for (pid_t member : members) ASSERT_FALSE(process_gone(member));
  ASSERT_EQ(::kill(host_guard, SIGCONT), 0);
  auto survivors = [&] {
    return std::count_if(members.begin(), members.end(),
                         [](pid_t member) { return !process_gone(member); });
  };
  EXPECT_TRUE(eventually([&] { return survivors() == 0; }))
      << survivors() << " of " << members.size() << " survived; the host said: " << host.said;
  EXPECT_TRUE(process_gone_within(host_guard, kLongWait)) << host.said;
  for (pid_t left : members)
    if (!process_gone(left)) ::kill(left, SIGKILL);
  if (!process_gone(host_guard)) ::kill(host_guard, SIGKILL);
}

// What a probe printed as the first process of a process-id namespace of
// its own, where it chooses the next id and where a kill of every process
// reaches no further.
struct Probe {
  bool ran = false;  // false where no such namespace can be made
  std::string out;
  std::string err;
};

Probe probe_in_namespace(std::vector<std::string> args) {
  Command probe("unshare", {"--user", "--map-root-user", "--pid", "--fork", "--mount-proc"});
  for (auto& arg : args) probe.arg(std::move(arg));
  probe.out = probe.err = Stdio::pipe;
  qmv::RunLimits limits;
  limits.deadline = Clock::now() + 180s;
  auto r = qmv::run(probe, limits);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  if (!r) return {true, {}, {}};
  Probe got{false, r->out.bytes(), r->err.bytes()};
  for (const char* answer : {"spared", "killed", "cannot probe"})
    got.ran = got.ran || got.out.find(answer) != std::string::npos;
  return got;
}

// Once the host is dead, a group's id may have passed to an unrelated
// program that leads a group of its own; the guard must leave it alone.
// Tried in a process-id namespace of its own, where the next id can be
// chosen: a guard held stopped while its host and the host's child end,
// and the child's id given to another program.
TEST_F(Guard, KillsNoGroupWhoseIdWasReused) {
  const Probe probe = probe_in_namespace({QMV_REUSE_PROBE, QMV_HOLD_CHILD});
  if (!probe.ran) GTEST_SKIP() << "no process-id namespace here: " << probe.err;
  EXPECT_EQ(probe.out, "spared\n") << probe.err;
}

// A release the guard never got (it was stopped from outside until its
// queue filled, and no new guard could start), then the group's id passed
// to an unrelated program that starts a session of its own: the guard must
// leave that program alone when the host ends.
TEST_F(Guard, KillsNoProgramThatTookTheIdOfAGroupWhoseReleaseWasLost) {
  const Probe probe =
      probe_in_namespace({QMV_LOST_RELEASE_PROBE, QMV_TAKE_OVER_HOST, QMV_REFUSE_GUARD});
  if (!probe.ran) GTEST_SKIP() << "no process-id namespace here: " << probe.err;
  EXPECT_EQ(probe.out, "spared\n") << probe.err;
}

// No id below 2 names a group: the kill of group -1 would reach every
// process of the user, and group 0 is the guard's own.
TEST_F(Guard, NamesNoGroupBelowTwo) {
  const Probe probe = probe_in_namespace({QMV_LOW_ID_PROBE, QMV_GUARD});
  if (!probe.ran) GTEST_SKIP() << "no process-id namespace here: " << probe.err;
  EXPECT_EQ(probe.out, "spared\n") << probe.err;
}

// The app killed while a child it starts has told the guard of itself but
// not yet run its program, and is stopped there, still holding the app's
// end of the guard's channel: the guard must act all the same, once the app
// has ended.
TEST_F(Guard, AChildStoppedBeforeItsProgramRunsDiesWithTheHost) {
  Command host(QMV_HOLD_CHILD, {"/bin/sleep", "100"});
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  // The shim comes before the sanitizer's runtime, which then must not
  // insist on being first.
  host.env = {
      {"LD_PRELOAD", QMV_STOP_AFTER_ANNOUNCE},
      {"ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") + ":verify_asan_link_order=0"}};
  auto p = Process::start(host);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  pid_t held = -1;
  const auto give_up = Clock::now() + 20s;
  while (held < 0 && Clock::now() < give_up) {
    for (pid_t child : child_processes(p->pid()))
      if (qmv::test::process_stopped(child)) held = child;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(held, 0) << "no child of the host stopped after it told the guard of itself";

  ASSERT_TRUE(p->kill().has_value());
  (void)p->wait();
  EXPECT_TRUE(process_gone_within(held, 20s));
  if (!process_gone(held)) ::kill(held, SIGKILL);
}

// Refuses one system call to this process and every thread and child it
// makes from here on, as a sandbox's filter does.
bool refuse_system_call(long call) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Where the system refuses what the guard needs (a sandbox's filter,
// vm.memfd_noexec=2), children still run, each ended by the kernel when this
// process ends, and the process says once on standard error what is weaker
// and why. Tried in a copy of this process, which has no guard yet.
TEST_F(Guard, ChildrenRunWhenTheGuardCannotStart) {
  const std::string told =
      "the guard of child processes cannot start (Operation not permitted (os error 1)): a "
      "program this app runs still ends with the app, but the programs it starts in turn may "
      "keep running after the app is killed\n";
  const std::pair<long, const char*> refused[] = {
      {SYS_memfd_create, "memfd_create"},
      {SYS_execveat, "execveat"},
      {SYS_pidfd_open, "pidfd_open"},
  };
  constexpr int kNoFilter = 2;
  for (const auto& [call, name] : refused) {
    SCOPED_TRACE(name);
    qmv::test::TempDir dir;
    const auto err = dir / "stderr";
    int ids[2];
    ASSERT_EQ(::pipe(ids), 0);
    const pid_t copy = ::fork();
    ASSERT_GE(copy, 0);
    if (copy == 0) {
      ::alarm(60);  // a hang ends the copy instead of the test run
      const int out = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || ::dup2(out, 2) < 0) ::_exit(1);
      if (!refuse_system_call(call)) ::_exit(kNoFilter);
      auto failed = [](const qmv::ProcessError& e) {
        std::fprintf(stderr, "%s\n", e.message().c_str());
        ::_exit(1);
      };
      for (int i = 0; i < 3; ++i) {
        auto r = qmv::run(Command("true"));
        if (!r) failed(r.error());
        if (!r->status.success()) ::_exit(1);
      }
      auto sleeper = Process::start(Command("sleep", {"100"}));
      if (!sleeper) failed(sleeper.error());
      const pid_t id = sleeper->pid();
      if (::write(ids[1], &id, sizeof id) != sizeof id) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ids[1]);
    pid_t sleeper = -1;
    const bool got = ::read(ids[0], &sleeper, sizeof sleeper) == sizeof sleeper;
    ::close(ids[0]);
    ::kill(copy, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(copy, &status, 0), copy);
    if (!got && WIFEXITED(status) && WEXITSTATUS(status) == kNoFilter)
      GTEST_SKIP() << "no system-call filter here";
    EXPECT_TRUE(got) << "children did not run: " << qmv::test::read_all(err);
    if (!got) continue;
    EXPECT_TRUE(process_gone_within(sleeper, 20s)) << "a child outlived its app";
    EXPECT_EQ(qmv::test::read_all(err), told);
    if (!process_gone(sleeper)) ::kill(sleeper, SIGKILL);
  }
}

}  // namespace
