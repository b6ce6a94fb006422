/*
 * Reads recorded segments one at a time on a single worker thread and passes each reading to the
 * replay judge, with the queue, the waiting byte count and the judge all guarded by mu_; add
 * starts the worker when it is idle, and finish waits for it to drain the queue.
 */
#include "qmv/record/judging.hpp"

#include <exception>
#include <utility>

namespace qmv::record {

Judging::~Judging() {
  // The queue is worked off first: a segment's reading is a short child run.
  (void)finish();
  if (worker_.joinable()) worker_.join();
}

void Judging::add(const std::filesystem::path& ffmpeg, const std::filesystem::path& dir,
                  std::string name, std::uint64_t size,
                  std::optional<std::int64_t> source_start_us,
                  std::vector<std::uint64_t> pieces) {
  std::lock_guard lock(mu_);
  queue_.push_back(Job{ffmpeg, dir, std::move(name), size, source_start_us, std::move(pieces)});
  waiting_bytes_ += size;
  // A worker that cleared busy_ has already left its loop, so this join only reaps it before a new
  // one starts.
  if (!busy_) {
    busy_ = true;
    if (worker_.joinable()) worker_.join();
    worker_ = std::thread([this] { work(); });
  }
}

void Judging::work() {
  std::unique_lock lock(mu_);
  while (!queue_.empty()) {
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // Name and size are set before the read, so a segment whose read throws still reaches the
    // judge under its own name and size.
    SegmentRead read;
    read.name = job.name;
    read.size = job.size;
    try {
      read = read_segment(job.ffmpeg, job.dir, job.name, job.source_start_us);
      read.pieces = std::move(job.pieces);
    } catch (const std::exception& e) {
      // Judged unread: the segment is kept as it is.
      read.count = std::unexpected(IoError::plain(e.what()));
    }
    lock.lock();
    replays_.judge(std::move(read));
    // Subtracted under the same lock as the judging, so recorded_bytes counts each segment either
    // as waiting or as judged, never both or neither.
    waiting_bytes_ -= job.size;
    changed_.notify_all();
  }
  busy_ = false;
  changed_.notify_all();
}

std::uint64_t Judging::recorded_bytes() const {
  std::lock_guard lock(mu_);
  return replays_.kept_bytes() + waiting_bytes_;
}

const Replays& Judging::finish() const {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return !busy_; });
  return replays_;
}

}  // namespace qmv::record
