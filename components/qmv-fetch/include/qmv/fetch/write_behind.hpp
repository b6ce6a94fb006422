#pragma once

#include <cstdint>

namespace qmv::fetch {

// Starts the disk write of a file's data while more of it is still being
// written, so that the fsync at the end finds little left to do. Every
// `step` bytes written, write-back of that stretch begins; before going on,
// it waits until the stretch before the previous one has been written out,
// which keeps at most about three steps of a download in memory waiting for
// the disk. The wait is as long as the disk needs for a step or two: far
// below the stall limit for any disk faster than a few hundred KiB/s.
// It only ever starts or awaits write-back: what reaches the disk is decided
// by the fsync, which also reports any write error, so a failure here just
// ends the early start.
class WriteBehind {
 public:
  static constexpr std::uint64_t kPage = 4096;
  static constexpr std::uint64_t kStep = 4u << 20;  // a multiple of kPage

  // Write-back of fd's data starts from `from`, the first byte this writer adds.
  WriteBehind(int fd, std::uint64_t from, std::uint64_t step = kStep);

  // The file's data now reaches up to `end`.
  void wrote(std::uint64_t end);

 private:
  int fd_;
  std::uint64_t first_;    // the page where this writer's bytes begin
  std::uint64_t started_;  // write-back began for the bytes before this
  std::uint64_t step_;
};

}  // namespace qmv::fetch
