#include "qmv/fetch/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qmv::fetch {

namespace {
constexpr std::string_view kNotRegular = "not a regular file";
}

bool is_foreign_file_error(const IoError& error) {
  return error.code == ELOOP || (error.code == 0 && error.text == kNotRegular);
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, IoError> FileHandle::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  // Linux releases the descriptor even when close reports an error.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(IoError::last());
  return {};
}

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

std::expected<FileHandle, IoError> open_regular(const std::filesystem::path& path, int flags,
                                                int mode) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(IoError::last());
  FileHandle handle(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::plain(std::string(kNotRegular)));
  // O_NONBLOCK only kept open() from waiting on a FIFO; regular files ignore
  // it, but drop it so reads and writes behave in the ordinary way.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
    return std::unexpected(IoError::last());
  return handle;
}

std::expected<std::string, IoError> read_regular(const std::filesystem::path& path,
                                                 std::size_t max_bytes) {
  auto file = open_regular(path, O_RDONLY);
  if (!file) return std::unexpected(file.error());
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(file->fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes)
      return std::unexpected(IoError::plain("file too large"));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace qmv::fetch
