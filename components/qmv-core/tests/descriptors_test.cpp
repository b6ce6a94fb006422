// A process that has run out of descriptors still gets error values from
// every layer, never an exception or a crash.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "qmv/core/cancel.hpp"
#include "qmv/core/http.hpp"
#include "qmv/core/process.hpp"
#include "qmv/test/fake_backend.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Lowers the descriptor limit and takes every free descriptor below it.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    low.rlim_cur = std::min<rlim_t>(old_.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held_.push_back(fd);
    }
  }
  ~NoFreeDescriptors() { release(); }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

  void release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }

 private:
  rlimit old_{};
  std::vector<int> held_;
};

TEST(OutOfDescriptors, EveryLayerAnswersWithAnError) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer runtime checks memory through a pipe of its own; without
  // free descriptors it reports objects as invalid that are not.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime takes for itself";
#endif
  const std::string refused = "http://127.0.0.1:" + std::to_string(qmv::test::refused_port()) + "/";
  auto client = qmv::http::Client::create();
  ASSERT_TRUE(client.has_value());
  qmv::Command sleeper("sleep", {"100"});
  auto running = qmv::Process::start(sleeper);
  ASSERT_TRUE(running.has_value());

  NoFreeDescriptors exhausted;
  qmv::CancelToken token;

  const qmv::CancelEvent event(token);
  EXPECT_EQ(event.fd(), -1);
  EXPECT_EQ(event.error(), EMFILE);

  qmv::Command piped("true");
  piped.out = qmv::Stdio::pipe;
  auto start = qmv::Process::start(piped);
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().kind, qmv::ProcessError::Kind::start);
  EXPECT_EQ(start.error().message(), "cannot run true: Too many open files (os error 24)");

  auto wait = running->wait(token, Clock::now() + 50ms);
  ASSERT_FALSE(wait.has_value());
  EXPECT_EQ(wait.error().message(), "Too many open files (os error 24)");

  auto fetched = client->fetch(qmv::http::Request::get(refused));
  EXPECT_FALSE(fetched.has_value());

  // With descriptors back, the same objects work again.
  exhausted.release();
  auto later = running->wait(token, Clock::now() + 50ms);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().kind, qmv::ProcessError::Kind::timed_out);
  running->kill_tree();
  EXPECT_EQ(running->status(), qmv::ExitStatus::signalled(9));
}

}  // namespace
