// Runs as the first process of a fresh process-id namespace (started under
// `unshare --user --map-root-user --pid --fork`), where a kill meant for
// every process reaches only the namespace's own. It runs the guard program
// on a channel of its own, names groups 1, 0 and -1 to it, each with a
// pidfd of a live program, then ends the app's stand-in and closes the
// channel. It prints "spared" when a bystander that nothing named and the
// named program outlived the guard, "killed" when not.
//
//   qmv_low_id_probe GUARD
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "guard_protocol.hpp"

namespace {

namespace protocol = qmv::guard_protocol;

[[noreturn]] void fail(const std::string& why) {
  std::printf("cannot probe: %s\n", why.c_str());
  std::fflush(stdout);
  std::_Exit(2);
}

pid_t idle_program() {
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    ::setsid();
    for (;;) ::pause();
  }
  return pid;
}

void send_to(int channel, char sign, const std::string& id, pid_t with) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, with, 0u));
  if (pidfd < 0) fail("pidfd_open");
  const std::string text = sign + id;
  if (protocol::send_text(channel, text.data(), text.size(), pidfd, 0) < 0) fail("sendmsg");
  ::close(pidfd);
}

bool alive(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) fail("usage: qmv_low_id_probe GUARD");
  // Outside a namespace of its own a kill of every process would reach the
  // user's whole session.
  if (::getpid() != 1) fail("not the first process of a process-id namespace");
  ::alarm(60);

  const pid_t bystander = idle_program();
  const pid_t named = idle_program();
  const pid_t app = idle_program();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair");
  const pid_t guard = ::fork();
  if (guard < 0) fail("fork");
  if (guard == 0) {
    ::setsid();
    ::dup2(pair[1], 0);
    ::execl(argv[1], "qmv-guard", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(pair[1]);
  send_to(pair[0], protocol::kApp, std::to_string(app), app);
  for (const char* id : {"1", "0", "-1"}) send_to(pair[0], protocol::kGroup, id, named);
  ::kill(app, SIGKILL);
  ::waitpid(app, nullptr, 0);
  ::close(pair[0]);
  int status = 0;
  if (::waitpid(guard, &status, 0) != guard) fail("the guard was not reaped here");
  // A kill the guard sent before it ended lands within moments.
  bool spared = true;
  for (int i = 0; i < 200 && spared; ++i) {
    spared = alive(bystander) && alive(named);
    if (spared) ::usleep(5000);
  }
  std::printf("%s\n", spared ? "spared" : "killed");
  std::fflush(stdout);
  ::kill(bystander, SIGKILL);
  ::kill(named, SIGKILL);
  return 0;
}
