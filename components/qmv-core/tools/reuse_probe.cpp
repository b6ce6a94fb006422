// Runs as the first process of a fresh process-id namespace (started under
// `unshare --user --map-root-user --pid --fork --mount-proc`), where it
// chooses the id the next process gets. It starts HOLD_CHILD, whose child
// leads a process group, stops that host's guard, kills the host and the
// leader, gives the leader's id to an unrelated process group, then lets the
// guard go on. It prints "spared" when the unrelated group outlived the
// guard, "killed" when the guard killed it.
//
//   qmv_reuse_probe HOLD_CHILD
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "qmv/test/processes.hpp"

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::printf("cannot probe: %s\n", why.c_str());
  std::fflush(stdout);
  std::_Exit(2);
}

void wait_until(bool (*done)(pid_t), pid_t pid, const char* what) {
  for (int i = 0; i < 2000; ++i) {
    if (done(pid)) return;
    ::usleep(5000);
  }
  fail(what);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) fail("usage: qmv_reuse_probe HOLD_CHILD");
  // Adopts what its children leave behind, as the first process does anyway.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail("cannot adopt orphans");
  ::alarm(120);

  int out[2];
  if (::pipe(out) != 0) fail("pipe");
  const pid_t host = ::fork();
  if (host == 0) {
    ::dup2(out[1], 1);
    ::execl(argv[1], argv[1], "/bin/sleep", "1000", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  if (line.empty()) fail("the host printed no id");
  const pid_t leader = std::stoi(line);

  // The host's guard: adopted by this process once its go-between ended.
  const pid_t guard = qmv::test::new_child({host, leader}, std::chrono::seconds(10));
  if (guard < 0) fail("no guard");
  ::kill(guard, SIGSTOP);
  wait_until(qmv::test::process_stopped, guard, "the guard did not stop");

  // The host dies; its leader is gone too (killed by its parent-death signal
  // or from here) and reaped by this process, which init is here.
  ::kill(host, SIGKILL);
  ::waitpid(host, nullptr, 0);
  ::kill(leader, SIGKILL);
  if (::waitpid(leader, nullptr, 0) != leader) fail("the leader was not reaped here");

  // An unrelated program takes the leader's id and leads a group of its own.
  {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << leader - 1;
  }
  const pid_t unrelated = ::fork();
  if (unrelated == 0) {
    ::setpgid(0, 0);
    for (;;) ::pause();
  }
  if (unrelated != leader) {
    ::kill(unrelated, SIGKILL);
    fail("the id was not reused");
  }
  ::setpgid(unrelated, unrelated);

  ::kill(guard, SIGCONT);
  int status = 0;
  while (::waitpid(guard, &status, 0) < 0) {
  }
  // A kill the guard sent before it ended lands within moments.
  bool spared = true;
  for (int i = 0; i < 400 && spared; ++i) {
    spared = ::waitpid(unrelated, &status, WNOHANG) == 0;
    if (spared) ::usleep(5000);
  }
  std::printf("%s\n", spared ? "spared" : "killed");
  std::fflush(stdout);
  ::kill(unrelated, SIGKILL);
  return 0;
}
