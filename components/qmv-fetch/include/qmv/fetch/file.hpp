#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "qmv/core/io.hpp"

namespace qmv::fetch {

// An owned file descriptor.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now, reporting the error close() gives.
  std::expected<void, IoError> close();

 private:
  int fd_ = -1;
};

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

// The partial and side files live in a folder that other programs may write
// to. They are opened without following a link and must be regular files, so
// a planted link cannot redirect our writes and a FIFO cannot block us.
// Opening never waits; a name that is a link fails with ELOOP, any other
// kind of file with "not a regular file".
std::expected<FileHandle, IoError> open_regular(const std::filesystem::path& path, int flags,
                                                int mode = 0644);

// The error of open_regular for a name that is not ours to use: a link, or
// a file that is not a regular file.
bool is_foreign_file_error(const IoError& error);

// Reads a regular file (see open_regular); fails when it holds more than max_bytes.
std::expected<std::string, IoError> read_regular(const std::filesystem::path& path,
                                                 std::size_t max_bytes);

}  // namespace qmv::fetch
