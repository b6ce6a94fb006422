#include "qmv/fetch/write_behind.hpp"

#include <fcntl.h>

#include <algorithm>

namespace qmv::fetch {

WriteBehind::WriteBehind(int fd, std::uint64_t from, std::uint64_t step)
    : fd_(fd), first_(from / kPage * kPage), started_(first_), step_(step) {}

void WriteBehind::wrote(std::uint64_t end) {
  for (;;) {
    // Stretches end on multiples of the step, so no page is shared by two.
    const std::uint64_t stop = (started_ / step_ + 1) * step_;
    if (fd_ < 0 || end < stop) return;
    bool ok = ::sync_file_range(fd_, static_cast<off_t>(started_),
                                static_cast<off_t>(stop - started_), SYNC_FILE_RANGE_WRITE) == 0;
    // The stretch before the previous one: two stay in flight, so the disk
    // has the next one queued while the oldest is waited for.
    if (ok && started_ >= first_ + step_) {
      const std::uint64_t wait_end = started_ - step_;
      if (wait_end > first_) {
        const std::uint64_t wait_from = std::max(first_, wait_end - step_);
        ok = ::sync_file_range(fd_, static_cast<off_t>(wait_from),
                               static_cast<off_t>(wait_end - wait_from),
                               SYNC_FILE_RANGE_WAIT_BEFORE) == 0;
      }
    }
    // A file system that cannot do this still has its fsync.
    if (!ok) fd_ = -1;
    started_ = stop;
  }
}

}  // namespace qmv::fetch
