#include "qmv/test/processes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace qmv::test {
namespace {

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

bool process_gone(pid_t pid) {
  Stat stat;
  return !read_stat(std::to_string(pid), stat) || stat.state == 'Z' || stat.state == 'X';
}

bool process_gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool process_stopped(pid_t pid) {
  Stat stat;
  return read_stat(std::to_string(pid), stat) && (stat.state == 'T' || stat.state == 't');
}

std::vector<pid_t> child_processes(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    Stat stat;
    if (read_stat(name, stat) && stat.parent == parent && stat.state != 'Z' && stat.state != 'X')
      out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

}  // namespace qmv::test
