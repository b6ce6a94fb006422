#pragma once

// Shared pieces of the download tests: a context on test time-outs, content
// that is easy to tell apart, the progress a download offered, and a fixture
// serving one file.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "qmv/core/cancel.hpp"
#include "qmv/core/channel.hpp"
#include "qmv/fetch/context.hpp"
#include "qmv/test/http_server.hpp"
#include "qmv/test/temp_dir.hpp"

namespace qmv::fetch::test {

// Bytes that differ at every position modulo a large prime, so a shifted or
// repeated piece never compares equal to the source.
inline std::string pattern(std::size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  std::uint32_t x = 2166136261u ^ seed;
  for (std::size_t i = 0; i < size; ++i) {
    x = (x ^ static_cast<std::uint32_t>(i)) * 16777619u;
    out[i] = static_cast<char>('a' + (x >> 24) % 26);
  }
  return out;
}

// The stall limit stays well above what a busy machine can hold a loopback
// transfer back; tests of the stall watchdog pass a short one.
inline FetchContext make_context(
    ProgressSender sender, CancelToken cancel = {},
    std::chrono::milliseconds stall = std::chrono::milliseconds(10'000),
    std::chrono::milliseconds backoff = std::chrono::milliseconds(10)) {
  auto context = build_client(std::chrono::milliseconds(5000), stall, backoff, std::move(sender),
                              std::move(cancel));
  if (!context) std::abort();
  return std::move(*context);
}

inline std::vector<FetchProgress> drain(const ProgressSender& channel) {
  std::vector<FetchProgress> out;
  while (auto p = channel.receive_for(std::chrono::milliseconds(0))) out.push_back(*p);
  return out;
}

// Polls until `ready` holds; false when it still does not after a minute,
// so a broken test fails instead of hanging.
template <class Pred>
bool eventually(Pred ready, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The file's length, 0 while it does not exist.
inline std::uintmax_t size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// A server offering `content` at /v with the validator "e1", a scratch
// folder, and the channel and cancel token a download reports to.
class ServedVideo : public ::testing::Test {
 protected:
  ServedVideo(std::size_t content_size, std::size_t channel_capacity)
      : channel(channel_capacity), content(pattern(content_size)) {}

  void SetUp() override { serve(content); }

  // Offers bytes at /v from now on.
  void serve(std::string bytes) {
    content = std::move(bytes);
    server.put("/v", qmv::test::ServedFile{content, "\"e1\"", "", "video/mp4"});
  }

  qmv::test::HttpServer server;
  qmv::test::TempDir dir;
  ProgressSender channel;
  CancelToken cancel;
  std::string content;
};

}  // namespace qmv::fetch::test
