// Runs as the first process of a fresh process-id namespace (started under
// `unshare --user --map-root-user --pid --fork --mount-proc`), where it
// chooses the id the next process gets. It starts HOST (the take-over host,
// with SHIM loaded), whose first child's group a guard takes over, then cuts
// the host off from that guard: no release reaches it and no new guard can
// start. The host ends the child and reaps it, so the guard never learns that
// the group is gone; the child's id goes to an unrelated program that starts
// a session of its own. Once the guard has looked at what it holds since
// then, the host is killed. Prints "spared" when nothing reached the
// unrelated program, "killed" when the guard stopped or killed it.
//
//   qmv_lost_release_probe HOST SHIM
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "qmv/test/processes.hpp"

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::printf("cannot probe: %s\n", why.c_str());
  std::fflush(stdout);
  std::_Exit(2);
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void create(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create " + path);
  ::close(fd);
}

// One of a process's files in /proc, or empty once it is gone.
std::string proc_file(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether the process has begun to end (PF_EXITING among the flags of its
// stat line, the sixth field after the state).
bool ending(pid_t pid) {
  const std::string stat = proc_file(pid, "stat");
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return true;
  char state = 0;
  int parent, group, session, tty, terminal_group;
  unsigned flags = 0;
  if (std::sscanf(stat.c_str() + name_end + 1, " %c %d %d %d %d %d %u", &state, &parent, &group,
                  &session, &tty, &terminal_group, &flags) != 7)
    return true;
  constexpr unsigned kExiting = 0x4;
  return (flags & kExiting) != 0;
}

// A signal mask from a status line ("SigPnd:", "ShdPnd:"), in hex.
unsigned long long mask(const std::string& status, const char* name) {
  const auto at = status.find(std::string("\n") + name);
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + std::strlen(name) + 1, nullptr, 16);
}

// Whether anything reached the program: it ended, is stopped or ending, or a
// stop or a kill waits for it. Asked once whoever could send one has ended,
// so nothing is still on its way.
bool touched(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG | WUNTRACED) != 0) return true;
  const std::string text = proc_file(pid, "status");
  const auto state = text.find("\nState:\t");
  if (state == std::string::npos || text[state + 8] != 'S' || ending(pid)) return true;
  const unsigned long long pending = mask(text, "SigPnd:") | mask(text, "ShdPnd:");
  const unsigned long long stop_or_kill = (1ull << (SIGKILL - 1)) | (1ull << (SIGSTOP - 1));
  return (pending & stop_or_kill) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail("usage: qmv_lost_release_probe HOST SHIM");
  // Adopts what its children leave behind, as the first process does anyway.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail("cannot adopt orphans");
  ::alarm(120);
  char dir_template[] = "/tmp/qmv-lost-release-XXXXXX";
  if (!::mkdtemp(dir_template)) fail("mkdtemp");
  const std::string dir = dir_template;

  int out[2];
  if (::pipe(out) != 0) fail("pipe");
  const pid_t host = ::fork();
  if (host == 0) {
    ::dup2(out[1], 1);
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    // The shim comes before the sanitizer's runtime, which then must not
    // insist on being first.
    const std::string asan = std::string(sanitizer ? sanitizer : "") + ":verify_asan_link_order=0";
    ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
    ::setenv("LD_PRELOAD", argv[2], 1);
    ::setenv("QMV_GUARD_CUT_OFF", (dir + "/cut").c_str(), 1);
    ::execl(argv[1], argv[1], "--end", (dir + "/end").c_str(), (dir + "/go").c_str(), "/bin/sleep",
            "1000", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(out[1]);
  const std::string line = read_line(out[0]);
  if (line.empty()) fail("the host printed no id");
  const pid_t leader = std::stoi(line);
  create(dir + "/go");
  if (read_line(out[0]) != "taken") fail("the host's child was not taken over");

  // The host's guard: adopted by this process once its go-between ended.
  const pid_t guard = qmv::test::new_child({host, leader}, std::chrono::seconds(10));
  if (guard < 0) fail("no guard");

  create(dir + "/cut");
  create(dir + "/end");
  if (read_line(out[0]) != "ended") fail("the host did not end its child");

  // An unrelated program takes the leader's id and starts a session of its
  // own, whose id is its own.
  {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << leader - 1;
  }
  const pid_t unrelated = ::fork();
  if (unrelated == 0) {
    ::setsid();
    for (;;) ::pause();
  }
  if (unrelated != leader) {
    ::kill(unrelated, SIGKILL);
    fail("the id was not reused");
  }
  const auto started = qmv::test::start_ticks(unrelated);
  if (!started) fail("no start for the unrelated program");

  // The guard looks at what it holds at least every tenth of a second, and
  // at any wake-up once a look is due: it has looked since the program
  // started once the clock is a tenth of a second past the start's next tick
  // and the guard went to sleep twice more.
  const long per_tenth = ::sysconf(_SC_CLK_TCK) / 10;
  while (qmv::test::boot_ticks() <= *started + 1 + static_cast<unsigned long long>(per_tenth))
    ::usleep(5000);
  const long slept = qmv::test::sleeps(guard);
  for (long now = slept; now < slept + 2; now = qmv::test::sleeps(guard)) {
    if (now < 0) fail("the guard ended before the host");
    ::usleep(5000);
  }

  ::kill(host, SIGKILL);
  ::waitpid(host, nullptr, 0);
  int status = 0;
  while (::waitpid(guard, &status, 0) < 0) {
  }
  const bool spared = !touched(unrelated);
  std::printf("%s\n", spared ? "spared" : "killed");
  std::fflush(stdout);
  ::kill(unrelated, SIGKILL);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
