// Starts and waits for /bin/true many times while this process holds a
// given amount of touched memory, as a large app does, and prints the time
// per child in key=value form. Usage: process_bench [starts] [megabytes]
// (defaults 300 and 200).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "qmv/core/process.hpp"

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::atoi(argv[1]) : 300;
  const long megabytes = argc > 2 ? std::atol(argv[2]) : 200;
  std::vector<char> ballast(static_cast<std::size_t>(megabytes) << 20, 1);
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < starts; ++i) {
    auto ran = qmv::run(qmv::Command("/bin/true"));
    if (!ran || !ran->status.success()) {
      std::fprintf(stderr, "run %d failed\n", i);
      return 1;
    }
  }
  const double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started)
          .count() /
      starts;
  std::printf("process_start_wait_us=%.0f starts=%d ballast_mb=%ld\n", us, starts, megabytes);
  return ballast.empty() || ballast.back() == 1 ? 0 : 2;
}
