#include "qmv/core/task.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(Task, JoinGivesTheValue) {
  auto task = qmv::spawn([] { return std::string("done"); });
  EXPECT_TRUE(task.joinable());
  EXPECT_EQ(task.join(), "done");
  EXPECT_EQ(task.join(), std::nullopt);  // the value is given once

  std::atomic<bool> ran{false};
  auto unit = qmv::spawn([&] { ran = true; });
  EXPECT_TRUE(unit.join().has_value());
  EXPECT_TRUE(ran);
}

TEST(Task, ExceptionBecomesNoValue) {
  testing::internal::CaptureStderr();
  auto thrown = qmv::spawn([]() -> int { throw std::runtime_error("boom"); });
  auto odd = qmv::spawn([]() -> int { throw 42; });
  EXPECT_EQ(thrown.join(), std::nullopt);
  EXPECT_EQ(odd.join(), std::nullopt);
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("boom"), std::string::npos);
}

TEST(Task, DestructionAndReassignmentJoin) {
  std::atomic<int> done{0};
  {
    auto t = qmv::spawn([&] {
      std::this_thread::sleep_for(50ms);
      ++done;
    });
  }
  EXPECT_EQ(done, 1);
  auto t = qmv::spawn([&] {
    std::this_thread::sleep_for(50ms);
    ++done;
  });
  std::promise<void> gate;
  t = qmv::spawn([&, go = gate.get_future()] {
    go.wait();
    ++done;
  });
  EXPECT_EQ(done, 2);  // the first task was joined by the assignment
  gate.set_value();
  t.join();
  EXPECT_EQ(done, 3);
  qmv::Task<int> empty;
  EXPECT_FALSE(empty.joinable());
  EXPECT_EQ(empty.join(), std::nullopt);
}

TEST(Task, DetachedRunsAndSwallowsExceptions) {
  std::promise<int> p;
  auto f = p.get_future();
  qmv::spawn_detached([&p] { p.set_value(5); });
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get(), 5);

  testing::internal::CaptureStderr();
  std::promise<void> reached;
  auto r = reached.get_future();
  qmv::spawn_detached([&reached] {
    reached.set_value();
    throw std::runtime_error("detached failure");
  });
  ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
  std::this_thread::sleep_for(50ms);
  testing::internal::GetCapturedStderr();
}

}  // namespace
