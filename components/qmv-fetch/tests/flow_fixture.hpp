#pragma once

// Shared pieces of the download tests: a context on short time-outs, content
// that is easy to tell apart, and the progress a download offered.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "qmv/core/cancel.hpp"
#include "qmv/core/channel.hpp"
#include "qmv/fetch/context.hpp"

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

inline FetchContext make_context(
    ProgressSender sender, CancelToken cancel = {},
    std::chrono::milliseconds stall = std::chrono::milliseconds(2000),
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

}  // namespace qmv::fetch::test
