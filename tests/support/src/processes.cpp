/*
 * Inspects processes through Linux /proc for tests: whether a pid has ended or is stopped, when it
 * started in clock ticks, how often it has slept, and which live children this or another process
 * has. Each file is read with one read() into a fixed buffer. The waiting helpers poll these
 * checks with short sleeps until a time limit passes.
 */
#include "qmv/test/processes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

namespace qmv::test {
namespace {

// Only the two fields read_stat parses: the state letter and the parent pid.
struct Stat {
  char state = 0;
  int parent = 0;
};

// The state and parent of /proc/<pid>/stat; none once the process is gone.
// Read with plain calls: the process may end during the read, which a
// stream reports by throwing.
bool read_stat(const std::string& pid, Stat& out) {
  const int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return false;
  const std::string text(buf, static_cast<std::size_t>(n));
  // They follow the command name, which may itself hold ")".
  auto close = text.rfind(')');
  return close != std::string::npos &&
         std::sscanf(text.c_str() + close + 1, " %c %d", &out.state, &out.parent) == 2;
}

}  // namespace

// An unreaped zombie (Z) or dead (X) process still has a /proc entry but counts as gone, and so
// does any pid whose stat cannot be read.
bool process_gone(pid_t pid) {
  Stat stat;
  return !read_stat(std::to_string(pid), stat) || stat.state == 'Z' || stat.state == 'X';
}

// Checks before the deadline test, so a process that has already ended gives true even when the
// limit is zero; otherwise it polls every 10 ms.
bool process_gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Returns the process start time in clock ticks since boot, comparable with boot_ticks. The buffer
// keeps one byte free for the terminating NUL that strchr needs.
std::optional<unsigned long long> start_ticks(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  const char* at = std::strrchr(buf, ')');
  if (!at) return std::nullopt;
  // The start is the 20th field after the name.
  unsigned long long start = 0;
  // The first space after ')' precedes the state field, so after 20 spaces at points at the space
  // before the start-time field.
  for (int field = 0; field < 20 && at; ++field) at = std::strchr(at + 1, ' ');
  if (!at || std::sscanf(at + 1, "%llu", &start) != 1) return std::nullopt;
  return start;
}

// Gives the current time since boot in the same units as start_ticks. At 100 ticks per second, for
// example, nanoseconds are divided by 10,000,000, so subtracting a start value gives the process
// age in ticks.
unsigned long long boot_ticks() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto per_second = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
  return static_cast<unsigned long long>(now.tv_sec) * per_second +
         static_cast<unsigned long long>(now.tv_nsec) / (1'000'000'000ull / per_second);
}

// Returns the count of voluntary context switches, or -1 when it cannot be read; the count rises
// each time the process blocks.
long sleeps(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[8192];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // The leading newline matches the start of a line, so the nonvoluntary_ctxt_switches line is not
  // taken by mistake.
  const char* at = std::strstr(buf, "\nvoluntary_ctxt_switches:");
  long count = -1;
  if (!at || std::sscanf(at, "\nvoluntary_ctxt_switches: %ld", &count) != 1) return -1;
  return count;
}

bool process_stopped(pid_t pid) {
  Stat stat;
  // T is a stop by signal and t is a stop under tracing.
  return read_stat(std::to_string(pid), stat) && (stat.state == 'T' || stat.state == 't');
}

std::vector<pid_t> child_processes(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  // On an iteration error ec is set and the list comes back empty. A process that ends between
  // listing and reading fails read_stat and is skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    Stat stat;
    if (read_stat(name, stat) && stat.parent == parent && stat.state != 'Z' && stat.state != 'X')
      out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// Meant to be given the children that existed before a spawn. It returns the first child of this
// process not among them, polling every 5 ms, or -1 once the limit passes.
pid_t new_child(const std::vector<pid_t>& known, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (pid_t child : child_processes(::getpid())) {
      if (std::find(known.begin(), known.end(), child) == known.end()) return child;
    }
    if (std::chrono::steady_clock::now() >= give_up) return -1;
    ::usleep(5000);
  }
}

}  // namespace qmv::test
