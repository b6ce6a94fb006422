// The guard that ends every child's process group once this process has
// gone, tried from outside: stopped, killed, and left with an id that an
// unrelated program took over. This test program adopts orphaned
// descendants (it is a child subreaper), so that the guards of this process
// and of the hosts it starts become its children and can be found.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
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

  // Waits until a child of this process shows up that is not among known.
  static pid_t new_child(const std::vector<pid_t>& known, Clock::duration limit = 10s) {
    const auto give_up = Clock::now() + limit;
    do {
      for (pid_t child : child_processes(::getpid()))
        if (std::find(known.begin(), known.end(), child) == known.end()) return child;
      std::this_thread::sleep_for(10ms);
    } while (Clock::now() < give_up);
    return -1;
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

// The guard killed from outside (the out-of-memory killer, a user) while a
// child runs, then the host killed: the child and the program it started
// must still go with the host.
TEST_F(Guard, ChildrenStartedBeforeTheGuardWasKilledDieWithTheHost) {
  qmv::test::TempDir dir;
  const auto pid_file = dir / "grandchild";
  std::vector<pid_t> known = child_processes(::getpid());
  Command host(
      QMV_HOLD_CHILD,
      {"/bin/sh", "-c", "sleep 100 & echo $! > '" + pid_file.string() + "'; exec sleep 100"});
  host.out = Stdio::pipe;
  auto p = Process::start(host);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  std::string line;
  p->read_stdout(qmv::line_reader([&](std::string_view l) { line = l; }));
  const auto give_up = Clock::now() + 20s;
  while ((line.empty() || qmv::test::read_all(pid_file).find('\n') == std::string::npos) &&
         Clock::now() < give_up)
    (void)p->wait_until(Clock::now() + 20ms);
  ASSERT_FALSE(line.empty());
  const pid_t child = std::stoi(line);
  const pid_t grandchild = std::stoi(qmv::test::read_all(pid_file));
  known.push_back(p->pid());

  const pid_t host_guard = new_child(known);
  ASSERT_GT(host_guard, 0) << "the host has no guard";
  known.push_back(host_guard);
  ASSERT_EQ(::kill(host_guard, SIGKILL), 0);
  ASSERT_EQ(::waitpid(host_guard, nullptr, 0), host_guard);
  // A replacement shows up here too; a host that does not bring one up is
  // killed all the same once the wait is over.
  const pid_t replacement = new_child(known, 5s);

  ASSERT_FALSE(process_gone(child));
  ASSERT_FALSE(process_gone(grandchild));
  ASSERT_TRUE(p->kill().has_value());
  EXPECT_TRUE(process_gone_within(child, 5s));
  EXPECT_TRUE(process_gone_within(grandchild, 5s));
  EXPECT_GT(replacement, 0) << "no guard replaced the killed one";
  (void)p->wait();
  for (pid_t left : {child, grandchild})
    if (!process_gone(left)) ::kill(left, SIGKILL);
  if (replacement > 0) {
    EXPECT_TRUE(process_gone_within(replacement, 5s));
  }
}

// Once the host is dead, a group's id may have passed to an unrelated
// program that leads a group of its own; the guard must leave it alone.
// Tried in a process-id namespace of its own, where the next id can be
// chosen: a guard held stopped while its host and the host's child end,
// and the child's id given to another program.
TEST_F(Guard, KillsNoGroupWhoseIdWasReused) {
  Command probe("unshare", {"--user", "--map-root-user", "--pid", "--fork", "--mount-proc",
                            QMV_REUSE_PROBE, QMV_HOLD_CHILD});
  probe.out = probe.err = Stdio::pipe;
  qmv::RunLimits limits;
  limits.deadline = Clock::now() + 180s;
  auto r = qmv::run(probe, limits);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const std::string out = r->out.bytes();
  if (out.find("spared") == std::string::npos && out.find("killed") == std::string::npos &&
      out.find("cannot probe") == std::string::npos)
    GTEST_SKIP() << "no process-id namespace here: " << r->err.bytes();
  EXPECT_EQ(out, "spared\n") << r->err.bytes();
}

}  // namespace
