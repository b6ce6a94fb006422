// The test suite's fake backend as a program of its own, for runs of the
// real app by hand: prints its base address, then serves until killed.

#include <unistd.h>

#include <cstdio>

#include "qmv/test/fake_backend.hpp"

int main() {
  qmv::test::FakeBackend backend;
  std::printf("%s\n", backend.base().c_str());
  std::fflush(stdout);
  for (;;) pause();
}
