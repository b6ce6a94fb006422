// Starts PROGRAM while its guard cannot start (the guard test loads a shim
// that refuses the first try), prints the program's process id, and once
// GO_FILE exists starts another program, which brings a guard up: the guard
// takes the first program's group over. Then prints "taken" and
//   - keeps the first program until killed;
//   - with --busy, also starts a short program every 20 ms until killed, so
//     that the guard is never left a tenth of a second without a message;
//   - with --end FILE, once FILE exists ends the first program's group and
//     reaps its leader, prints "ended", and waits to be killed.
//
//   qmv_take_over_host [--busy | --end FILE] GO_FILE PROGRAM [ARG...]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "qmv/core/process.hpp"

namespace {

void wait_for_file(const char* path) {
  std::error_code ec;
  while (!std::filesystem::exists(path, ec)) ::usleep(10000);
}

bool run_short_program() {
  auto ran = qmv::run(qmv::Command("true"));
  if (!ran) std::fprintf(stderr, "cannot start true: %s\n", ran.error().message().c_str());
  return ran.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  bool busy = false;
  const char* end_file = nullptr;
  int at = 1;
  if (at < argc && std::strcmp(argv[at], "--busy") == 0) {
    busy = true;
    ++at;
  } else if (at + 1 < argc && std::strcmp(argv[at], "--end") == 0) {
    end_file = argv[at + 1];
    at += 2;
  }
  if (argc - at < 2) {
    std::fprintf(stderr,
                 "usage: qmv_take_over_host [--busy | --end FILE] GO_FILE PROGRAM [ARG...]\n");
    return 2;
  }
  const char* go_file = argv[at];
  qmv::Command command(argv[at + 1]);
  for (int i = at + 2; i < argc; ++i) command.arg(argv[i]);
  auto held = qmv::Process::start(command);
  if (!held) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[at + 1], held.error().message().c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>(held->pid()));
  std::fflush(stdout);
  wait_for_file(go_file);
  if (!run_short_program()) return 1;
  std::printf("taken\n");
  std::fflush(stdout);
  if (busy) {
    for (;;) {
      if (!run_short_program()) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (end_file) {
    wait_for_file(end_file);
    held->kill_tree();
    std::printf("ended\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  (void)held->wait();
  return 0;
}
