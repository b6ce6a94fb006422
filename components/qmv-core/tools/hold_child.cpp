// Starts a program from a thread that ends at once, prints the program's
// process id and keeps the program until killed: the lifetime test kills
// this host and looks whether the program went with it.
#include <cstdio>
#include <optional>
#include <thread>

#include "qmv/core/process.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qmv_hold_child PROGRAM [ARG...]\n");
    return 2;
  }
  qmv::Command command(argv[1]);
  for (int i = 2; i < argc; ++i) command.arg(argv[i]);
  std::optional<qmv::Process> held;
  std::thread starter([&] {
    auto started = qmv::Process::start(command);
    if (started) held.emplace(std::move(*started));
  });
  starter.join();
  if (!held) {
    std::fprintf(stderr, "cannot start %s\n", argv[1]);
    return 1;
  }
  std::printf("%d\n", static_cast<int>(held->pid()));
  std::fflush(stdout);
  (void)held->wait();
  return 0;
}
