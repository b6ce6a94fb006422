// Starts PROGRAM while its guard cannot start (the guard test loads a shim
// that refuses the first try), prints the program's process id, and once
// GO_FILE exists starts another program, which brings a guard up: the guard
// takes the first program's group over. Then prints "taken" and keeps the
// first program until killed.
//
//   qmv_take_over_host GO_FILE PROGRAM [ARG...]
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "qmv/core/process.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qmv_take_over_host GO_FILE PROGRAM [ARG...]\n");
    return 2;
  }
  qmv::Command command(argv[2]);
  for (int i = 3; i < argc; ++i) command.arg(argv[i]);
  auto held = qmv::Process::start(command);
  if (!held) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[2], held.error().message().c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>(held->pid()));
  std::fflush(stdout);
  std::error_code ec;
  while (!std::filesystem::exists(argv[1], ec)) ::usleep(10000);
  auto later = qmv::run(qmv::Command("true"));
  if (!later) {
    std::fprintf(stderr, "cannot start true: %s\n", later.error().message().c_str());
    return 1;
  }
  std::printf("taken\n");
  std::fflush(stdout);
  (void)held->wait();
  return 0;
}
