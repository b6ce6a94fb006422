/*
 * Exercises Process, Command, run and the stream helpers by starting /bin/sh scripts and standard
 * tools as real children. Process::start returns either a Process or a ProcessError. read_stdout
 * and read_stderr attach sinks that receive a piped stream's bytes while wait or wait_until runs,
 * and a CancelToken or a deadline can end such a wait early. The tests cover start failures,
 * exit-status texts, flowing output, writing to stdin, the SIGPIPE disposition a child gets,
 * killing and reaping whole trees, and lifetimes across threads, kills of the host and forks. run
 * collects capped tails, while LineSplitter and ByteTail are fed chunks directly.
 */
#include "qmv/core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qmv/test/fake_tool.hpp"
#include "qmv/test/processes.hpp"
#include "qmv/test/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using qmv::Command;
using qmv::ExitStatus;
using qmv::Process;
using qmv::ProcessError;
using qmv::Stdio;
using Clock = std::chrono::steady_clock;
using qmv::test::process_gone;
using qmv::test::process_gone_within;

// The whole script is one argument after -c, so the shell parses it and the test needs no extra
// quoting.
Command sh(std::string script) {
  return Command("/bin/sh", {"-c", std::move(script)});
}

// Collects lines of both outputs.
struct Lines {
  std::vector<std::string> out;
  std::vector<std::string> err;
  // Both lambdas capture this, so a Lines must outlive every wait that can still deliver lines to
  // it.
  void attach(Process& p, qmv::LineOptions options = {}) {
    p.read_stdout(qmv::line_reader([this](std::string_view l) { out.emplace_back(l); }, options));
    p.read_stderr(qmv::line_reader([this](std::string_view l) { err.emplace_back(l); }, options));
  }
};

// Waits in short slices until pred holds, as a caller with a timer does.
template <class Pred>
bool pump_until(Process& p, Pred pred, Clock::duration limit = 20s) {
  // Each 20 ms wait_until slice gives the Process a chance to pass output to the readers. If the
  // child has ended, pred is checked once more, since no further output can come. Any error other
  // than timed_out gives up, as does passing the overall limit.
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    auto r = p.wait_until(Clock::now() + 20ms);
    if (r) return pred();
    if (r.error().kind != ProcessError::Kind::timed_out) return false;
  }
  return true;
}

// A missing path or a name not found on PATH gives ENOENT, a folder or a non-executable file gives
// EACCES, and a missing working folder also gives ENOENT. The message always names the program and
// then the OS text.
TEST(ProcessStart, FailureNamesProgramAndOsError) {
  qmv::test::TempDir dir;
  auto plain = dir.write("plain.txt", "not a program");
  struct Case {
    Command command;
    std::string program;
    std::string os_text;
  };
  // The program itself exists here. Only the folder is missing, yet the message still names
  // /bin/true.
  Command in_missing_dir("/bin/true");
  in_missing_dir.cwd = dir / "no-such-folder";
  const Case cases[] = {
      {Command(dir / "missing-tool"), (dir / "missing-tool").string(),
       "No such file or directory (os error 2)"},
      {Command("qmv-no-such-program-on-path"), "qmv-no-such-program-on-path",
       "No such file or directory (os error 2)"},
      {Command(dir.path()), dir.path().string(), "Permission denied (os error 13)"},
      {Command(plain), plain.string(), "Permission denied (os error 13)"},
      {in_missing_dir, "/bin/true", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto p = Process::start(c.command);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().kind, ProcessError::Kind::start);
    EXPECT_EQ(p.error().error.message(), c.os_text);
    EXPECT_EQ(p.error().message(), "cannot run " + c.program + ": " + c.os_text);
  }
}

TEST(ProcessStatus, ExitCodesAndSignalsHaveTheirOwnTexts) {
  struct Case {
    std::string script;
    ExitStatus status;
    std::string text;
    bool success;
  };
  // In the kill cases the shell signals itself through $$. The status is then signalled rather
  // than exited, and its text names the signal.
  const Case cases[] = {
      {"exit 0", ExitStatus::exited(0), "exit code: 0", true},
      {"exit 3", ExitStatus::exited(3), "exit code: 3", false},
      {"exit 255", ExitStatus::exited(255), "exit code: 255", false},
      {"kill -9 $$", ExitStatus::signalled(9), "killed by signal 9 (SIGKILL)", false},
      {"kill -TERM $$", ExitStatus::signalled(15), "killed by signal 15 (SIGTERM)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto p = Process::start(sh(c.script));
    ASSERT_TRUE(p.has_value()) << p.error().message();
    auto st = p->wait();
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(*st, c.status);
    EXPECT_EQ(st->text(), c.text);
    EXPECT_EQ(st->success(), c.success);
    // status() after wait repeats what wait returned.
    EXPECT_EQ(p->status(), c.status);
  }
  // These expectations show that codes with the top bit set print as lowercase hex, while
  // 0x7fffffff prints in decimal.
  EXPECT_EQ(qmv::exit_code_text(0x80000001u), "exit code: 0x80000001");
  EXPECT_EQ(qmv::exit_code_text(0xC0000005u), "exit code: 0xc0000005");
  EXPECT_EQ(qmv::exit_code_text(0x7fffffffu), "exit code: 2147483647");
}

TEST(ProcessOutput, LinesOfBothStreamsWithCrAndFinalLine) {
  // An lf, a crlf and a lone cr each end a line. The trailing "d" and "e2" have no end and must
  // still arrive, once the streams close.
  auto cmd = sh("printf 'a\\nb\\r\\nc\\rd' ; printf 'e1\\ne2' >&2");
  cmd.out = cmd.err = Stdio::pipe;
  auto p = Process::start(cmd);
  ASSERT_TRUE(p.has_value());
  Lines lines;
  lines.attach(*p);
  ASSERT_TRUE(p->wait().has_value());
  EXPECT_THAT(lines.out, testing::ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(lines.err, testing::ElementsAre("e1", "e2"));
}

TEST(ProcessOutput, LinesArriveWhileTheChildRuns) {
  // exec makes sleep the child itself. Output is therefore seen while the child is still running.
  auto cmd = sh("echo first; exec sleep 100");
  cmd.out = Stdio::pipe;
  auto p = Process::start(cmd);
  ASSERT_TRUE(p.has_value());
  Lines lines;
  lines.attach(*p);
  ASSERT_TRUE(pump_until(*p, [&] { return !lines.out.empty(); }));
  EXPECT_EQ(lines.out.front(), "first");
  EXPECT_FALSE(p->status().has_value());
  // kill_tree leaves a signalled status at once, so no further wait is needed.
  p->kill_tree();
  EXPECT_EQ(p->status(), ExitStatus::signalled(SIGKILL));
}

TEST(ProcessOutput, OverlongLinesComeInCappedPieces) {
  // 200000 bytes without a line end, then a short line.
  auto cmd = sh("head -c 200000 /dev/zero | tr '\\0' x; echo; echo tail");
  cmd.out = Stdio::pipe;
  auto p = Process::start(cmd);
  ASSERT_TRUE(p.has_value());
  std::vector<std::size_t> sizes;
  p->read_stdout(qmv::line_reader([&](std::string_view l) { sizes.push_back(l.size()); },
                                  {.max_line = 65536}));
  ASSERT_TRUE(p->wait().has_value());
  // 200000 bytes split into pieces of 65536 give three full pieces and 3392 left over. "tail" then
  // comes as a line of 4 bytes.
  EXPECT_THAT(sizes, testing::ElementsAre(65536, 65536, 65536, 3392, 4));
}

TEST(ProcessOutput, TenMegabytesOnStderrDoNotStallStdout) {
  // stderr fills its pipe many times over while the caller only cares for
  // stdout; both must flow.
  auto cmd = sh("echo start; head -c 10485760 /dev/zero >&2; echo done");
  cmd.out = cmd.err = Stdio::pipe;
  auto p = Process::start(cmd);
  ASSERT_TRUE(p.has_value());
  std::vector<std::string> out;
  // No reader is attached to stderr here, yet the child must finish. The unread stderr pipe is
  // therefore still drained.
  p->read_stdout(qmv::line_reader([&](std::string_view l) { out.emplace_back(l); }));
  auto st = p->wait(qmv::CancelToken(), Clock::now() + 120s);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(st->success());
  EXPECT_THAT(out, testing::ElementsAre("start", "done"));

  auto counted = sh("head -c 10485760 /dev/zero >&2; echo done");
  counted.out = counted.err = Stdio::pipe;
  auto q = Process::start(counted);
  ASSERT_TRUE(q.has_value());
  std::size_t bytes = 0;
  bool ended = false;
  // A raw sink takes a data callback and an end callback. Every byte of the 10 MiB must be
  // counted, and the end callback must run.
  q->read_stderr({[&](std::string_view b) { bytes += b.size(); }, [&] { ended = true; }});
  ASSERT_TRUE(q->wait(qmv::CancelToken(), Clock::now() + 120s).has_value());
  EXPECT_EQ(bytes, 10485760u);
  EXPECT_TRUE(ended);
}

TEST(ProcessInput, EchoThroughCat) {
  Command cmd("cat");
  cmd.in = cmd.out = Stdio::pipe;
  auto p = Process::start(cmd);
  ASSERT_TRUE(p.has_value());
  Lines lines;
  lines.attach(*p);
  ASSERT_TRUE(p->write_stdin("hello\nworld\n").has_value());
  // Closing stdin gives cat its end of input. Without it, cat would keep waiting and the wait
  // would run into its 60 s deadline.
  p->close_stdin();
  auto st = p->wait(qmv::CancelToken(), Clock::now() + 60s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->success());
  EXPECT_THAT(lines.out, testing::ElementsAre("hello", "world"));
}

TEST(ProcessInput, QuitOnQWithStdinStillOpen) {
  // Like a recorder asking its tool to finish: one byte, no line end.
  auto cmd = sh("c=$(head -c 1); [ \"$c\" = q ] && exit 5; exit 1");
  cmd.in = Stdio::pipe;
  auto p = Process::start(cmd);
  ASSERT_TRUE(p.has_value());
  // head -c 1 blocks until one byte comes, so the child must still be running after 100 ms.
  auto early = p->wait_until(Clock::now() + 100ms);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().kind, ProcessError::Kind::timed_out);
  // One byte without a line end, and stdin stays open: the script sees "q" and exits with 5.
  ASSERT_TRUE(p->write_stdin("q").has_value());
  auto st = p->wait_until(Clock::now() + 60s);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(*st, ExitStatus::exited(5));
}

TEST(ProcessInput, WritingToAChildThatStoppedReadingIsAnError) {
  // true exits without reading anything, so its end of the pipe is closed once the wait returns.
  Command cmd("true");
  cmd.in = Stdio::pipe;
  auto p = Process::start(cmd);
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->wait().has_value());
  // SIGPIPE is ignored in this process, so this returns instead of killing it.
  auto w = p->write_stdin(std::string(1 << 20, 'x'));
  ASSERT_FALSE(w.has_value());
  // EPIPE reported as an error value. A second write after close_stdin must fail too, not crash.
  EXPECT_EQ(w.error().message(), "Broken pipe (os error 32)");
  p->close_stdin();
  EXPECT_FALSE(p->write_stdin("q").has_value());
}

TEST(ProcessSignals, ChildGetsDefaultSigpipe) {
  // Started after this process ignores SIGPIPE; the child must not inherit that.
  auto cmd = sh("grep SigIgn /proc/self/status");
  cmd.out = Stdio::pipe;
  auto r = qmv::run(cmd);
  ASSERT_TRUE(r.has_value());
  auto text = r->out.bytes();
  auto hex = text.substr(text.find(':') + 1);
  auto ignored = std::stoull(hex, nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << text;
}

TEST(ProcessTree, KillTreeEndsGrandchildren) {
  // The shell backgrounds a sleep, prints its pid ($!) and waits, so the grandchild's pid is the
  // first output line.
  auto cmd = sh("sleep 100 & echo $!; wait");
  cmd.out = Stdio::pipe;
  auto p = Process::start(cmd);
  ASSERT_TRUE(p.has_value());
  Lines lines;
  lines.attach(*p);
  ASSERT_TRUE(pump_until(*p, [&] { return !lines.out.empty(); }));
  pid_t grandchild = std::stoi(lines.out.front());
  ASSERT_FALSE(process_gone(grandchild));
  pid_t child = p->pid();
  p->kill_tree();
  EXPECT_EQ(p->status(), ExitStatus::signalled(SIGKILL));
  // The grandchild is a separate process, so its end is awaited rather than checked at once.
  EXPECT_TRUE(process_gone_within(grandchild, 30s));
  // Reaped: no zombie is left behind.
  EXPECT_EQ(::kill(child, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// The thread that starts a child may end long before the child is done with:
// the child stays as long as its Process does.
TEST(ProcessLifetime, ChildOutlivesTheThreadThatStartedIt) {
  // The starter thread ends right after start, and the Process is moved out to outlive it.
  std::optional<Process> held;
  std::thread starter([&] {
    auto p = Process::start(Command("sleep", {"100"}));
    if (p) held.emplace(std::move(*p));
  });
  starter.join();
  ASSERT_TRUE(held.has_value());
  // A 300 ms wait must time out: the child is still running after its starting thread is gone.
  auto early = held->wait_until(Clock::now() + 300ms);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().kind, ProcessError::Kind::timed_out);
  EXPECT_FALSE(process_gone(held->pid()));
  held->kill_tree();
  EXPECT_EQ(held->status(), ExitStatus::signalled(SIGKILL));
}

// Killed outright, a host has no chance to end its children: they must go
// with it by themselves, also one started from a thread that has ended, and
// so must the programs such a child started in turn (as a downloader starts
// a converter), which no parent-death signal reaches.
TEST(ProcessLifetime, ChildAndItsOwnChildrenDieWhenTheHostIsKilled) {
  qmv::test::TempDir dir;
  const auto pid_file = dir / "grandchild";
  // The pid of the host's child is read from the host's first output line, and the grandchild's
  // pid from the file the shell writes.
  Command host(
      QMV_HOLD_CHILD,
      {"/bin/sh", "-c", "sleep 100 & echo $! > '" + pid_file.string() + "'; exec sleep 100"});
  host.out = Stdio::pipe;
  auto p = Process::start(host);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  Lines lines;
  lines.attach(*p);
  // The pid file is only parsed once it holds a newline, so a half-written pid is never read.
  ASSERT_TRUE(pump_until(*p, [&] {
    return !lines.out.empty() && qmv::test::read_all(pid_file).find('\n') != std::string::npos;
  }));
  const pid_t child = std::stoi(lines.out.front());
  const pid_t grandchild = std::stoi(qmv::test::read_all(pid_file));
  // Still there once its starting thread is gone.
  std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(process_gone(child));
  ASSERT_FALSE(process_gone(grandchild));
  // Only the host is killed. The shell and its background sleep must then go within 2 s without
  // being signalled here.
  ASSERT_TRUE(p->kill().has_value());
  EXPECT_TRUE(process_gone_within(child, 2s));
  EXPECT_TRUE(process_gone_within(grandchild, 2s));
  (void)p->wait();
  // Survivors are killed so that a failing run leaves no sleeps behind.
  for (pid_t left : {child, grandchild})
    if (!process_gone(left)) ::kill(left, SIGKILL);
}

// A copy of this process made by fork alone (no exec) has none of its
// threads, yet starts children like the original.
TEST(ProcessLifetime, AForkedCopyStartsChildrenToo) {
  // Children are started once in the original first, so the copy is made from a process that has
  // already started some.
  ASSERT_TRUE(qmv::run(Command("true")).has_value());  // the original's launcher exists
  pid_t copy = ::fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) {
    ::alarm(60);  // a hang ends the copy instead of the test run
    auto r = qmv::run(Command("true"));
    ::_exit(r && r->status.success() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(copy, &status, 0), copy);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Also when other threads were starting children at the moment of the
// fork: nothing the copy needs may stay held by a thread it does not have.
TEST(ProcessLifetime, ForkedCopiesStartChildrenWhileOtherThreadsDo) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer's allocator has locks of its own that fork does not take
  // first: a copy made while another thread allocates can hang in it.
  GTEST_SKIP() << "the sanitizer runtime's allocator is not safe across fork";
#endif
  // Four threads keep starting and reaping true while the main thread forks 300 copies. Each copy
  // runs one child under a 5 s alarm.
  constexpr int kCopies = 300;
  std::atomic<bool> stop{false};
  std::vector<std::thread> starters;
  for (int i = 0; i < 4; ++i) {
    starters.emplace_back([&] {
      while (!stop) {
        auto p = Process::start(Command("true"));
        if (p) (void)p->wait();
      }
    });
  }
  int hung = 0;
  int failed = 0;
  for (int i = 0; i < kCopies; ++i) {
    const pid_t copy = ::fork();
    // A failed fork stops the loop and counts as a failure.
    if (copy < 0) {
      ++failed;
      break;
    }
    if (copy == 0) {
      ::alarm(5);  // a hang ends the copy instead of the test run
      auto r = qmv::run(Command("true"));
      ::_exit(r && r->status.success() ? 0 : 1);
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it, so the status is always that of the copy.
    while (::waitpid(copy, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by SIGALRM means the copy hung. Any other non-zero end counts as a failure.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
      ++hung;
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      ++failed;
  }
  // The starters are stopped and joined before the counts are checked.
  stop = true;
  for (auto& t : starters) t.join();
  EXPECT_EQ(hung, 0) << "of " << kCopies << " copies";
  EXPECT_EQ(failed, 0) << "of " << kCopies << " copies";
}

TEST(ProcessTree, DestructorKillsAndReapsTheTree) {
  qmv::test::TempDir dir;
  auto pids = dir / "pids";
  pid_t child = -1;
  {
    // Without an & of its own the shell waits on the sleep, so only the destructor at the end of
    // this scope ends the tree.
    auto p = Process::start(sh("sleep 100 & echo $! > '" + pids.string() + "'; wait"));
    ASSERT_TRUE(p.has_value());
    child = p->pid();
    auto end = Clock::now() + 20s;
    while (qmv::test::read_all(pids).find('\n') == std::string::npos && Clock::now() < end)
      std::this_thread::sleep_for(10ms);
  }
  auto text = qmv::test::read_all(pids);
  ASSERT_NE(text.find('\n'), std::string::npos);
  pid_t grandchild = std::stoi(text);
  // Both the grandchild's end and the child's reaping are checked after the Process is gone.
  EXPECT_TRUE(process_gone_within(grandchild, 30s));
  EXPECT_EQ(::kill(child, 0), -1);
}

TEST(ProcessWait, CancellationEndsTheWaitPromptly) {
  auto p = Process::start(Command("sleep", {"100"}));
  ASSERT_TRUE(p.has_value());
  qmv::CancelToken token;
  // The token is captured by copy. Cancelling that copy still ends the wait below, so copies share
  // one state.
  std::thread canceller([token] {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  auto started = Clock::now();
  auto r = p->wait(token);
  auto took = Clock::now() - started;
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProcessError::Kind::cancelled);
  EXPECT_EQ(r.error().message(), "cancelled");
  // The child sleeps for 100 s, so a return within 3 s shows that cancellation, not the exit,
  // ended the wait.
  EXPECT_LT(took, 3s);
  // The caller decides how the child ends; it still runs.
  EXPECT_FALSE(p->status().has_value());
  EXPECT_FALSE(process_gone(p->pid()));
  p->kill_tree();
  EXPECT_EQ(p->status(), ExitStatus::signalled(SIGKILL));

  // A token cancelled beforehand wins over an exit that already happened.
  auto q = Process::start(Command("true"));
  ASSERT_TRUE(q.has_value());
  ASSERT_TRUE(q->wait().has_value());
  // The same token, already cancelled, is given to a wait on a child that has already been reaped:
  // cancelled is returned anyway.
  auto again = q->wait(token);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ProcessError::Kind::cancelled);
}

TEST(ProcessWait, CancellationWhileOutputFloods) {
  auto cmd = sh("exec yes");
  cmd.out = Stdio::pipe;
  auto p = Process::start(cmd);
  ASSERT_TRUE(p.has_value());
  qmv::CancelToken token;
  std::size_t lines = 0;
  // The reader itself cancels after 100000 lines. The wait must notice even though yes keeps the
  // pipe full.
  p->read_stdout(qmv::line_reader([&](std::string_view) {
    if (++lines == 100000) token.cancel();
  }));
  auto r = p->wait(token, Clock::now() + 120s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProcessError::Kind::cancelled);
  // kill_tree ends yes, which would otherwise run on.
  p->kill_tree();
}

TEST(ProcessRun, CollectsTailsAndStatus) {
  // stdout gets "out\n", 4 bytes. stderr gets 100000 e then END, 100003 bytes in all. The exit
  // code 4 is still a result, not an error.
  auto cmd = sh("echo out; head -c 100000 /dev/zero | tr '\\0' e >&2; printf END >&2; exit 4");
  cmd.out = cmd.err = Stdio::pipe;
  qmv::RunLimits limits;
  limits.tail_bytes = 4096;
  auto r = qmv::run(cmd, limits);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, ExitStatus::exited(4));
  EXPECT_EQ(r->out.bytes(), "out\n");
  EXPECT_FALSE(r->out.truncated());
  EXPECT_EQ(r->err.bytes().size(), 4096u);
  EXPECT_TRUE(r->err.truncated());
  // The tail keeps the last 4096 bytes: 4093 e followed by END.
  EXPECT_EQ(r->err.bytes(), std::string(4093, 'e') + "END");
}

TEST(ProcessRun, DeadlineAndCancellationKillTheTree) {
  qmv::test::TempDir dir;
  auto pid_file = dir / "pid";
  auto script = "sleep 100 & echo $! > '" + pid_file.string() + "'; wait";

  qmv::RunLimits short_deadline;
  // After only 300 ms the shell may not yet have written the pid file, so its grandchild is only
  // checked if the file is filled.
  short_deadline.deadline = Clock::now() + 300ms;
  auto timed = qmv::run(sh(script), short_deadline);
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error().kind, ProcessError::Kind::timed_out);
  EXPECT_EQ(timed.error().message(), "timed out");
  auto text = qmv::test::read_all(pid_file);
  if (!text.empty()) {
    EXPECT_TRUE(process_gone_within(std::stoi(text), 30s));
  }

  // Cancelled once the grandchild exists, so that its end can be checked.
  std::filesystem::remove(pid_file);
  qmv::CancelToken token;
  // The canceller waits until a full pid is in the file, so the grandchild surely exists when the
  // run is cancelled.
  std::thread canceller([token, pid_file] {
    const auto give_up = Clock::now() + 20s;
    while (qmv::test::read_all(pid_file).find('\n') == std::string::npos &&
           Clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    token.cancel();
  });
  qmv::RunLimits with_token;
  with_token.cancel = token;
  auto cancelled = qmv::run(sh(script), with_token);
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, ProcessError::Kind::cancelled);
  text = qmv::test::read_all(pid_file);
  ASSERT_NE(text.find('\n'), std::string::npos);
  EXPECT_TRUE(process_gone_within(std::stoi(text), 30s));
}

TEST(ProcessStart, ArgumentsReachTheProgramVerbatim) {
  qmv::test::TempDir dir;
  auto args_file = dir / "args";
  auto tool = qmv::test::write_recording_script(dir.path(), "tool", args_file, "exit 0\n");
  // Spaces, quotes, $HOME, an empty string, a newline, a glob, a semicolon and percent signs must
  // each arrive unchanged, since no shell sits in between.
  const std::vector<std::string> args{"plain",      "with space", "it's", "$HOME",         "",
                                      "two\nlines", "*",          ";",    "--format=%(x)s"};
  // Running twice checks that calls are added to the record one by one, not overwritten.
  for (int i = 0; i < 2; ++i) {
    auto r = qmv::run(Command(tool, args));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->status.success());
  }
  auto calls = qmv::test::read_calls(args_file);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], args);
  EXPECT_EQ(calls[1], args);
  EXPECT_TRUE(qmv::test::read_calls(dir / "never-written").empty());
}

TEST(ProcessStart, WorkingFolderAndEnvironment) {
  qmv::test::TempDir dir;
  auto cmd = sh("pwd; echo \"$QMV_PROBE\"; echo \"${HOME:+home set}\"");
  cmd.cwd = dir.path();
  // HOME is set to an empty value, so ${HOME:+home set} expands to nothing. This shows that an
  // empty value is passed, not dropped.
  cmd.env = {{"QMV_PROBE", "value one"}, {"HOME", ""}};
  cmd.out = Stdio::pipe;
  auto p = Process::start(cmd);
  ASSERT_TRUE(p.has_value());
  Lines lines;
  lines.attach(*p);
  ASSERT_TRUE(p->wait().has_value());
  ASSERT_EQ(lines.out.size(), 3u);
  // canonical on both sides, since pwd may print the folder through a symlink.
  EXPECT_EQ(std::filesystem::canonical(lines.out[0]), std::filesystem::canonical(dir.path()));
  EXPECT_EQ(lines.out[1], "value one");
  EXPECT_EQ(lines.out[2], "");
}

TEST(ProcessStart, NoDescriptorIsInherited) {
  // A descriptor opened without close-on-exec, as careless library code does.
  int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // F_DUPFD does not copy close-on-exec, so the duplicate at 100 or above is inheritable unless
  // the start closes it.
  int leaked = ::fcntl(opened, F_DUPFD, 100);
  ::close(opened);
  ASSERT_GE(leaked, 100);
  Command cmd("ls", {"-1", "/proc/self/fd"});
  cmd.in = cmd.out = cmd.err = Stdio::pipe;
  auto p = Process::start(cmd);
  ASSERT_TRUE(p.has_value());
  Lines lines;
  lines.attach(*p);
  p->close_stdin();
  ASSERT_TRUE(p->wait().has_value());
  ::close(leaked);
  // 0 to 2, and the listing's own handle on the folder.
  EXPECT_THAT(lines.out, testing::IsSubsetOf({"0", "1", "2", "3"}));
  EXPECT_THAT(lines.out, testing::IsSupersetOf({"0", "1", "2"}));
}

TEST(LineSplitter, CutsStreamsIntoLines) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    qmv::LineOptions options;
    std::vector<std::string> lines;
  };
  // "piece then its end" gives "abc" and then an empty line, because the newline ends a new, empty
  // piece. With ends kept, the end bytes count towards max_line: "abcdef\n" at 4 gives "abcd" and
  // "ef\n". A cr and an lf fed in separate chunks still form one end.
  const Case cases[] = {
      {"lf, crlf and cr", {"a\nb\r\nc\rd"}, {}, {"a", "b", "c", "d"}},
      {"crlf split across reads", {"a\r", "\nb\n"}, {}, {"a", "b"}},
      {"empty lines stay", {"\n\n"}, {}, {"", ""}},
      {"no line after a final end", {"x\n"}, {}, {"x"}},
      {"lf only keeps lone cr", {"a\rb\r\nc"}, {.cr_ends_line = false}, {"a\rb", "c"}},
      {"pieces of max_line", {"abcdefg\n"}, {.max_line = 3}, {"abc", "def", "g"}},
      {"piece then its end", {"abc\n"}, {.max_line = 3}, {"abc", ""}},
      {"ends kept", {"a\nb\r\nc\rd"}, {.keep_line_ends = true}, {"a\n", "b\r\n", "c\r", "d"}},
      {"ends count to the limit",
       {"abcdef\n"},
       {.max_line = 4, .cr_ends_line = false, .keep_line_ends = true},
       {"abcd", "ef\n"}},
      {"byte by byte", {"h", "i", "\r", "\n", "y", "o"}, {}, {"hi", "yo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    qmv::LineSplitter s([&](std::string_view l) { got.emplace_back(l); }, c.options);
    for (const auto& chunk : c.chunks) s.feed(chunk);
    // finish passes on a trailing line that has no end of its own.
    s.finish();
    EXPECT_EQ(got, c.lines);
  }
}

TEST(LineSplitter, LfOnlyWithEndsKeptReproducesTheStream) {
  // The reading a tool-output parser relies on: pieces of at most 65536
  // bytes that join back into exactly the bytes read.
  std::string stream = std::string(70000, 'x') + "\nshort\r\n" + std::string(65535, 'y') + "\n" +
                       std::string(65536, 'z') + "\nend";
  std::vector<std::string> got;
  qmv::LineSplitter s([&](std::string_view l) { got.emplace_back(l); },
                      {.max_line = 65536, .cr_ends_line = false, .keep_line_ends = true});
  // Fed in 8192-byte chunks, so lines and pieces cross chunk edges.
  for (std::size_t i = 0; i < stream.size(); i += 8192)
    s.feed(std::string_view(stream).substr(i, 8192));
  s.finish();
  std::vector<std::size_t> sizes;
  std::string joined;
  for (auto& l : got) {
    sizes.push_back(l.size());
    joined += l;
  }
  // The 70000 x give 65536, then 4464 x with "\n" make 4465. "short\r\n" stays one line of 7, as
  // cr does not end lines here. 65535 y with "\n" fill exactly 65536. The 65536 z fill a piece,
  // leaving "\n" alone at 1, and "end" is 3.
  EXPECT_THAT(sizes, testing::ElementsAre(65536, 4465, 7, 65536, 65536, 1, 3));
  EXPECT_EQ(joined, stream);
}

TEST(ByteTail, KeepsTheLatestBytes) {
  struct Case {
    std::vector<std::string> appends;
    std::string bytes;
    bool truncated;
  };
  // Capacity 4: exactly 4 bytes is not truncated, while any dropped byte sets truncated. When one
  // append alone exceeds the capacity, only its last bytes are kept. Empty appends leave the tail
  // empty.
  const Case cases[] = {
      {{"ab", "cd"}, "abcd", false}, {{"abcd"}, "abcd", false},      {{"abcde"}, "bcde", true},
      {{"ab", "cde"}, "bcde", true}, {{"a", "bcdef"}, "cdef", true}, {{"", ""}, "", false},
  };
  for (const auto& c : cases) {
    qmv::ByteTail tail(4);
    for (const auto& a : c.appends) tail.append(a);
    EXPECT_EQ(tail.bytes(), c.bytes);
    EXPECT_EQ(tail.truncated(), c.truncated);
  }
}

}  // namespace
