#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qmv/record/replays.hpp"

// Reading and judging each finished segment beside the recording: reading
// a long segment back takes seconds, and a source that keeps no back-buffer
// would lose those seconds of broadcast if the next run waited for it.
namespace qmv::record {

class Judging {
 public:
  Judging() = default;
  ~Judging();
  Judging(const Judging&) = delete;
  Judging& operator=(const Judging&) = delete;

  // Queues a finished segment of the work folder; returns at once.
  void add(const std::filesystem::path& ffmpeg, const std::filesystem::path& dir, std::string name,
           std::uint64_t size, std::optional<std::int64_t> source_start_us,
           std::vector<std::uint64_t> pieces);

  // The bytes that will be in the recording as far as it is judged, with
  // the segments still waiting counted whole.
  std::uint64_t recorded_bytes() const;

  // Waits until every queued segment is judged.
  const Replays& finish() const;

 private:
  struct Job {
    std::filesystem::path ffmpeg;
    std::filesystem::path dir;
    std::string name;
    std::uint64_t size;
    std::optional<std::int64_t> source_start_us;
    std::vector<std::uint64_t> pieces;
  };
  void work();

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::deque<Job> queue_;
  bool busy_ = false;
  std::uint64_t waiting_bytes_ = 0;
  Replays replays_;
  std::thread worker_;
};

}  // namespace qmv::record
